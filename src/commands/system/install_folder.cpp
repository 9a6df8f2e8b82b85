#include "commands/system/install_folder.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "config/config.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Folders inside which the client is known to fail, with the sentence that refuses
// them. Linux has no such system folders for a user's game files; the check stays
// so the table is the one place to name one.
struct ProtectedFolder {
    std::string_view path;
    std::string_view refusal;
};
constexpr std::array<ProtectedFolder, 0> kProtectedFolders{};

std::string path_text(const fs::path& p) {
    return text::to_utf8_lossy(p.native());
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
    settings.client_install_path = path_text(folder);
    log::write_log("INFO", "Chose default install path: " + settings.client_install_path);
    if (auto saved = config::save_config(settings); !saved)
        return std::unexpected(saved.error());
    return config::to_json(config::public_config(settings));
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
    // "/", "//", "/." and the like all name the root of the file system.
    if (fs::path(path).lexically_normal().relative_path().empty()) {
        return std::unexpected("Pick a folder, not a whole drive.");
    }
    std::string resolved = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    std::string normalized = normalize_folder_path(resolved);
    for (const ProtectedFolder& p : kProtectedFolders) {
        if (is_inside_folder(normalized, p.path))
            return std::unexpected(std::string(p.refusal));
    }
    return {};
}

} // namespace tamsel
