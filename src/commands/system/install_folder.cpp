#include "commands/system/install_folder.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "config/config.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The system's own folders: programs, libraries, devices, kernel views, system-wide
// settings and the system's variable data. Game files there would change the system
// (as root) or fail later with a bare system text. A user's games may live anywhere
// else, such as /home, /opt, /srv, /mnt, /media or /tmp.
constexpr std::array<std::string_view, 14> kSystemFolders{"/bin",   "/boot",  "/dev",    "/etc",  "/lib",
                                                          "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                                          "/sbin",  "/sys",   "/usr",    "/var"};

// User places that lie inside a system folder on common systems: /var/home holds the
// home folders of image-based desktops, /run/media the mounted removable drives, and
// /var/tmp is the lasting temporary folder every user may write.
constexpr std::array<std::string_view, 3> kUserFoldersInside{"/var/home", "/var/tmp", "/run/media"};

std::string path_text(const fs::path& p) {
    return text::to_utf8_lossy(p.native());
}

// The refusal for a folder whose links are all resolved, when it lies inside a system folder.
std::optional<std::string> system_folder_refusal(const std::string& resolved) {
    const std::string normalized = normalize_folder_path(resolved);
    for (const std::string_view folder : kUserFoldersInside) {
        if (is_inside_folder(normalized, folder))
            return std::nullopt;
    }
    for (const std::string_view folder : kSystemFolders) {
        if (is_inside_folder(normalized, folder))
            return "That's inside the system folder " + std::string(folder) + ". Pick a different folder.";
    }
    return std::nullopt;
}

// The folder's path with its links resolved, or the refusal of its place: the root, or
// inside a system folder. The deepest folder that exists is resolved and the rest
// appended, so a link into a system folder is caught also when the folder is yet to be made.
std::expected<std::string, std::string> resolve_folder_place(const std::string& path) {
    // "/", "//", "/." and the like all name the root of the file system.
    if (fs::path(path).lexically_normal().relative_path().empty()) {
        return std::unexpected("Pick a folder, not a whole drive.");
    }
    std::string resolved = path;
    fs::path existing = fs::path(path).lexically_normal();
    fs::path rest;
    while (existing.has_relative_path()) {
        if (char* real = ::realpath(existing.c_str(), nullptr)) {
            resolved = (rest.empty() ? fs::path(real) : fs::path(real) / rest).string();
            std::free(real);
            break;
        }
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    if (auto refused = system_folder_refusal(resolved))
        return std::unexpected(std::move(*refused));
    return resolved;
}

} // namespace

std::optional<fs::path> local_data_folder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return fs::path(home) / ".local" / "share";
    }
    return std::nullopt;
}

std::expected<nlohmann::ordered_json, std::string> ensure_install_path() {
    config::LauncherConfig settings = config::load_config();
    if (!settings.client_install_path.empty())
        return config::to_json(config::public_config(settings));
    auto base = local_data_folder();
    if (!base)
        return std::unexpected("no local data dir available on this OS");
    fs::path folder = *base / "tamsel-launcher" / "GameFiles";
    std::error_code ec;
    fs::create_directories(folder, ec); // a failure shows later, when the folder is used
    // A folder the player chose meanwhile stays.
    auto saved = config::update_config([&](config::LauncherConfig& now) {
        if (!now.client_install_path.empty())
            return;
        now.client_install_path = path_text(folder);
        log::write_log("INFO", "Chose default install path: " + now.client_install_path);
    });
    if (!saved)
        return std::unexpected(saved.error());
    return config::to_json(config::public_config(*saved));
}

bool install_missing() {
    config::LauncherConfig settings = config::load_config();
    if (settings.last_patched_version.empty())
        return false;
    std::error_code ec;
    if (fs::is_regular_file(fs::path(settings.client_install_path) / kClientExecutable, ec))
        return false;
    log::write_log("WARN", "Install folder no longer contains Quenmoor.exe (renamed, moved, or deleted?)");
    return true;
}

std::string normalize_folder_path(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return std::string(path);
}

bool is_inside_folder(std::string_view normalized, std::string_view folder) {
    std::string f = normalize_folder_path(folder);
    if (f.empty())
        return false;
    if (normalized == f)
        return true;
    return normalized.size() > f.size() && normalized.starts_with(f) && normalized[f.size()] == '/';
}

std::expected<void, std::string> validate_install_folder(const std::string& path) {
    if (!fs::path(path).is_absolute())
        return std::unexpected("Pick a full folder path.");
    auto resolved = resolve_folder_place(path);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    // A folder the player cannot write fails every download; say so now, in the
    // system's words. A folder that does not exist yet is judged when it is made.
    if (::access(resolved->c_str(), W_OK | X_OK) != 0 && errno != ENOENT)
        return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<void, std::string> validate_install_folder_place(const std::string& path) {
    if (auto resolved = resolve_folder_place(path); !resolved)
        return std::unexpected(std::move(resolved.error()));
    return {};
}

std::expected<void, std::string> validate_open_install_folder(int fd, const std::string& path) {
    // The kernel's name for the open folder is the one every write of the run goes to,
    // whatever links stood in the stored path when it was opened.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length > 0 && static_cast<std::size_t>(length) < target.size() && target[0] == '/') {
        const std::string resolved(target.data(), static_cast<std::size_t>(length));
        if (fs::path(resolved).relative_path().empty())
            return std::unexpected("Pick a folder, not a whole drive.");
        if (auto refused = system_folder_refusal(resolved))
            return std::unexpected(std::move(*refused));
    } else if (auto valid = validate_install_folder(path); !valid) {
        // Without /proc the stored path is judged by name, as the choice judged it.
        return valid;
    }
    if (::faccessat(fd, ".", W_OK | X_OK, 0) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

} // namespace tamsel
