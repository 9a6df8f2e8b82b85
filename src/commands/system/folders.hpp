// Folders and links the page may ask to show: the install folder, the client's
// and the launcher's log folders, and the six fixed web pages. The page never
// passes a path or an address; all of them come from the settings, the log's own
// path or the deployment's link table.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace tamsel {

// Hands a folder path or an address to the system opener; fails with its text.
std::expected<void, std::string> open_with_shell(AppHandle& app, const std::string& target, bool is_folder);

// Opens an existing folder (links followed): "folder does not exist: {}" or
// "failed to open folder: {}".
std::expected<void, std::string> open_folder(AppHandle& app, const std::string& path);

// Commands.
std::expected<void, std::string> open_install_folder(AppHandle& app);
std::expected<void, std::string> open_client_logs(AppHandle& app);
std::expected<void, std::string> open_launcher_logs(AppHandle& app);
// `link` is one of the link names (the dispatcher has checked it); "failed to open link: {}".
std::expected<void, std::string> open_link(AppHandle& app, std::string_view link);

} // namespace tamsel
