/*
 * Each command builds its target from the saved settings, the log file's own path or the
 * deployment link table, never from page input, then passes it to open_folder or open_with_shell,
 * which hand it to the app's opener. Folder commands first check that the target is an existing
 * directory. Every failure comes back as text in the std::expected.
 */
#include "commands/system/folders.hpp"

#include <filesystem>
#include <system_error>

#include "config/config.hpp"
#include "deployment.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace tamsel {

namespace fs = std::filesystem;

// is_folder picks open_path for folders and open_url for addresses; the opener's error text is
// passed on unchanged.
std::expected<void, std::string> open_with_shell(AppHandle& app, const std::string& target, bool is_folder) {
    return is_folder ? app.opener.open_path(target) : app.opener.open_url(target);
}

std::expected<void, std::string> open_folder(AppHandle& app, const std::string& path) {
    std::error_code ec;
    // With the error_code overload, a failed status check counts as "not a directory" instead of
    // throwing, so it gets the same refusal text.
    if (!fs::is_directory(fs::path(path), ec))
        return std::unexpected("folder does not exist: " + path);
    if (auto opened = open_with_shell(app, path, true); !opened) {
        return std::unexpected("failed to open folder: " + opened.error());
    }
    return {};
}

std::expected<void, std::string> open_install_folder(AppHandle& app) {
    config::LauncherConfig settings = config::load_config();
    if (settings.client_install_path.empty())
        return std::unexpected("No client directory set yet.");
    return open_folder(app, settings.client_install_path);
}

std::expected<void, std::string> open_client_logs(AppHandle& app) {
    config::LauncherConfig settings = config::load_config();
    if (settings.client_install_path.empty())
        return std::unexpected("Set your client directory first.");
    // The Logs folder is made first, so a client that has not logged yet still opens an empty
    // folder instead of failing.
    fs::path logs = fs::path(settings.client_install_path) / "Logs";
    std::error_code ec;
    fs::create_directories(logs, ec); // a failure shows as a missing folder below
    return open_folder(app, text::to_utf8_lossy(logs.native()));
}

std::expected<void, std::string> open_launcher_logs(AppHandle& app) {
    auto file = log::log_file_path();
    // A missing log path, or a bare file name without a parent, is refused rather than opening the
    // working folder.
    if (!file || !file->has_parent_path())
        return std::unexpected("launcher log folder not available");
    return open_folder(app, text::to_utf8_lossy(file->parent_path().native()));
}

std::expected<void, std::string> open_link(AppHandle& app, std::string_view link) {
    // Linear search by exact name; the first matching entry wins.
    for (const auto& entry : deployment::kLinks) {
        if (entry.name != link)
            continue;
        if (auto opened = open_with_shell(app, std::string(entry.url), false); !opened) {
            return std::unexpected("failed to open link: " + opened.error());
        }
        return {};
    }
    // The dispatcher admits only the six names, so this is a caller's mistake.
    return std::unexpected("failed to open link: unknown link " + std::string(link));
}

} // namespace tamsel
