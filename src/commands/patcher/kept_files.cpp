/*
 * Decides which manifest paths the patch run keeps once they exist, by checking normalized path
 * keys against fixed lists of whole keys, folder prefixes, bare file names and pack-name patterns.
 * It also deletes a few obsolete files at the top of the install folder. needs_download_by_size
 * combines both keep tests with a size comparison. remove_obsolete_files opens the folder and
 * passes the work to remove_obsolete_files_at, which resolves each name relative to a folder
 * descriptor.
 */
#include "commands/patcher/kept_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "commands/integrity/manifest.hpp"
#include "log/log.hpp"

namespace tamsel::patcher {
namespace {

// Path keys of the player's own files.
constexpr std::array<std::string_view, 10> kUserFiles = {
    "clientconfig.ini",         "clientconfig_stage.ini",
    "clientconfigoverride.ini", "clientconfigoverride_stage.ini",
    "useroptions.ini",          "preferences.dat",
    "savedclienttimers.txt",    "commandhistory.txt",
    "activityuserdata.ini",     "tcg/qvtcg.ini"};

// Folders below the install folder whose contents the client writes itself.
constexpr std::array<std::string_view, 4> kGeneratedFolders = {
    "logs/", "resources/webbrowser/", "resources/images/", "resources/security/rootstore/"};

// File names, anywhere, that the client writes itself.
constexpr std::array<std::string_view, 4> kGeneratedNames = {"chatlog.txt", "uninstall.exe",
                                                             "uninstaller.qmr", "themeparselog.txt"};

// Asset packs the client downloads itself: prefix and suffix of the file name.
constexpr std::array<std::string_view, 2> kGeneratedPackPrefixes = {"assetsw_", "assetstcgw_"};

// These are used as raw names relative to the install folder's descriptor, with no key
// normalization, so the filesystem decides how case is matched.
constexpr std::array<std::string_view, 3> kObsoleteFiles = {"version.dll", "version_o.dll",
                                                            "discord_presence.log"};

// A linear scan, because each list has only a few entries.
template <std::size_t N> bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
    for (const auto item : list) {
        if (item == key) {
            return true;
        }
    }
    return false;
}

} // namespace

// This matches the whole key, so "tcg/qvtcg.ini" counts only at that path, and
// "sub/useroptions.ini" is not a user file.
bool is_user_file(std::string_view manifest_path) {
    return contains(kUserFiles, integrity::normalize_manifest_path(manifest_path));
}

// Folder prefixes end in "/", so "logsx/a.txt" does not match "logs/". Names are tested on the
// last component. For example, "Bin\AssetsW_12.pack" becomes "bin/assetsw_12.pack", and its name
// "assetsw_12.pack" matches a pack prefix and the ".pack" suffix.
bool is_client_generated_file(std::string_view manifest_path) {
    const std::string key = integrity::normalize_manifest_path(manifest_path);
    for (const auto folder : kGeneratedFolders) {
        if (key.starts_with(folder)) {
            return true;
        }
    }
    // If there is no slash, the whole key is the file name.
    const auto slash = key.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    if (contains(kGeneratedNames, name) || name.ends_with(".log")) {
        return true;
    }
    for (const auto prefix : kGeneratedPackPrefixes) {
        if (name.starts_with(prefix) && name.ends_with(".pack")) {
            return true;
        }
    }
    return false;
}

// A missing file is always downloaded, even a user file. A kept file that exists is never
// downloaded, whatever its size. Any other file is downloaded only on a size mismatch, for example
// expected 100 and installed 0.
bool needs_download_by_size(std::string_view manifest_path, std::uint64_t expected_size,
                            std::optional<std::uint64_t> installed_size) {
    if (!installed_size) {
        return true;
    }
    if (is_user_file(manifest_path) || is_client_generated_file(manifest_path)) {
        return false;
    }
    return *installed_size != expected_size;
}

// If the folder cannot be opened, the function returns without logging; otherwise the descriptor
// is closed after the removal pass.
void remove_obsolete_files(const std::filesystem::path& install_dir) {
    const int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return; // nothing there to remove
    remove_obsolete_files_at(fd);
    ::close(fd);
}

void remove_obsolete_files_at(int install_fd) {
    for (const auto name : kObsoleteFiles) {
        const std::string file(name);
        // A link that names a regular file counts as one; unlinkat removes the link itself.
        struct stat st {};
        // Flags 0 follow links, so st describes the link's target; dangling links and anything
        // that is not a regular file are skipped.
        if (::fstatat(install_fd, file.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // ENOENT means the file disappeared between the stat and the unlink, so it is not
        // reported.
        if (::unlinkat(install_fd, file.c_str(), 0) == 0) {
            log::write_log("INFO", "Removed obsolete file " + file);
        } else if (errno != ENOENT) {
            log::write_log("WARN", "Could not remove obsolete file " + file + ": " +
                                       std::error_code(errno, std::system_category()).message());
        }
    }
}

} // namespace tamsel::patcher
