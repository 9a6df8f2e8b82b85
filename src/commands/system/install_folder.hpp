// The install folder: the default one a first run gets, the check that a picked
// folder is acceptable, and whether a patched folder still holds the client.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tamsel {

// The client executable's file name inside the install folder.
inline constexpr std::string_view kClientExecutable = "Quenmoor.exe";

// The user's local application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share; nullopt when neither can be determined.
std::optional<std::filesystem::path> local_data_folder();

// Command: keeps a set folder; otherwise stores (and creates) GameFiles inside the
// launcher's local data folder. Replies the public settings; fails with the save's text.
std::expected<nlohmann::ordered_json, std::string> ensure_install_path();

// Command: true when a patched install folder no longer holds the client
// executable as a file (logged at WARN); false when nothing was patched yet.
bool install_missing();

// Success, or the refusal text for a folder the player picked: not a full path, the
// root, inside one of the system's own folders (the resolved path is compared:
// "That's inside the system folder {}. Pick a different folder."), or an existing
// folder the player cannot write (the system's text).
std::expected<void, std::string> validate_install_folder(const std::string& path);

// The checks of the folder's place alone, with the same texts: not the root, not inside
// a system folder once the links of its deepest existing folder are resolved. For a
// folder about to be made.
std::expected<void, std::string> validate_install_folder_place(const std::string& path);

// The same checks, with the same texts, on an install folder open as `fd`: the path
// the descriptor resolves to (links swapped in since the choice included) must not be
// the root or inside a system folder, and the player must be able to write it. Where
// /proc is missing, `path` (the stored one) is judged by name instead.
std::expected<void, std::string> validate_open_install_folder(int fd, const std::string& path);

// The comparison form of a folder path: trailing separators removed.
std::string normalize_folder_path(std::string_view path);

// True when `normalized` (already normalised) is `folder` or lies below it, by
// whole path components.
bool is_inside_folder(std::string_view normalized, std::string_view folder);

} // namespace tamsel
