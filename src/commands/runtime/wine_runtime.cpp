#include "commands/runtime/wine_runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/integrity/fetch.hpp"
#include "commands/integrity/safe_path.hpp"
#include "commands/runtime/runtime_download.hpp"
#include "commands/runtime/runtime_folders.hpp"
#include "commands/runtime/runtime_index.hpp"
#include "config/config.hpp"
#include "deployment.hpp"
#include "log/log.hpp"
#include "net/endpoints.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tamsel::runtime {
namespace {

constexpr std::uint64_t kIndexCap = 262'144;
constexpr std::uint64_t kSignatureCap = 4'096;
constexpr std::chrono::seconds kStopServerLimit{10};

// The key of this system in the index; the deployment's key only fits the build it
// was made for.
constexpr std::string_view platform_key() {
#if defined(__linux__) && defined(__x86_64__)
    return deployment::kPlatformKey;
#else
    return {};
#endif
}

std::string path_text(const fs::path& p) {
    return text::to_utf8_lossy(p.native());
}

// The runtime folder, open and locked for a whole Wine step against the step of another
// launcher, which would download, unpack and prepare the same files at the same time.
// The lock goes with the descriptor, also when the process dies.
class RuntimeFolderLock {
public:
    explicit RuntimeFolderLock(int fd) : fd_(fd) {}
    RuntimeFolderLock(RuntimeFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RuntimeFolderLock(const RuntimeFolderLock&) = delete;
    RuntimeFolderLock& operator=(const RuntimeFolderLock&) = delete;
    ~RuntimeFolderLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_;
};

// The runtime folder, made when missing.
std::expected<fs::path, std::string> make_runtime_root() {
    auto data = data_folder();
    if (!data)
        return std::unexpected(data.error());
    fs::path root = *data / "runtime";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return std::unexpected("could not create " + text::quoted(root.native()) + ": " + ec.message());
    return root;
}

// A second launcher is told at once, as a second patch run is: waiting would leave its
// Play stuck, without a word, behind a step it can neither see nor stop, and once the
// first is done the next Play finds the build ready.
std::expected<RuntimeFolderLock, std::string> lock_runtime_folder() {
    auto made = make_runtime_root();
    if (!made)
        return std::unexpected(made.error());
    const fs::path root = std::move(*made);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("could not open " + text::quoted(root.native()) + ": " +
                               std::error_code(errno, std::system_category()).message());
    RuntimeFolderLock lock(fd);
    auto locked = file_io::try_lock(fd);
    if (!locked)
        return std::unexpected("could not lock " + text::quoted(root.native()) + ": " + locked.error());
    if (!*locked)
        return std::unexpected(std::string(kRuntimeBusy));
    return lock;
}

// The trusted index, or the reason it could not be had.
std::expected<RuntimeIndex, std::string> fetch_index(net::HttpClient& client, std::uint64_t floor,
                                                     const RuntimeSeams& seams) {
    const std::string url = runtime_index_url();
    auto document = integrity::fetch_limited(client, url, kIndexCap);
    if (!document)
        return std::unexpected(document.error());
    auto signature = integrity::fetch_limited(client, url + ".sig", kSignatureCap);
    if (!signature)
        return std::unexpected(signature.error());
    return verify_runtime_index(*document, *signature, deployment::kManifestPublicKey, floor,
                                seams.utc_now());
}

// The Wine program of the platform's build, installed now when it is not ready yet.
std::expected<fs::path, std::string> install_published_build(AppHandle& app, net::HttpClient& client,
                                                             config::LauncherConfig& settings,
                                                             const RuntimeIndex& index,
                                                             const RuntimeSeams& seams) {
    const auto entry = index.platforms.find(std::string(platform_key()));
    if (entry == index.platforms.end()) {
        return std::unexpected("No Wine runtime is published for " + std::string(platform_key()) + " yet.");
    }
    const RuntimeBuild build = entry->second;

    // Raised before anything is downloaded, so a later failure cannot reopen the way
    // back to an older index.
    if (index.runtime_version > settings.min_runtime_version) {
        settings.min_runtime_version = index.runtime_version;
        auto saved = config::update_config([&](config::LauncherConfig& now) {
            now.min_runtime_version = std::max(now.min_runtime_version, index.runtime_version);
        });
        if (!saved)
            return std::unexpected(saved.error());
    }

    auto build_folder = runtime_dir_for(build);
    if (!build_folder)
        return std::unexpected(build_folder.error());
    auto wine_bin = integrity::validate_relative_path(*build_folder, build.wine_bin);
    if (!wine_bin)
        return std::unexpected(wine_bin.error());
    if (runtime_build_ready(*build_folder, build, *wine_bin))
        return *wine_bin;

    auto made = make_runtime_root();
    if (!made)
        return std::unexpected(made.error());
    const fs::path root = std::move(*made);
    log::write_log("INFO", "Installing Wine runtime " + build.version + " (" +
                               std::to_string(build.size_bytes) + " bytes)");
    const fs::path archive = root / kArchiveName;
    if (auto downloaded =
            download_runtime_archive(client, build, archive, app.events, seams.now, seams.sleeper);
        !downloaded) {
        return std::unexpected("Wine download failed: " + downloaded.error());
    }
    emit_runtime_progress(app.events, "unpacking", build.size_bytes, build.size_bytes, 0);
    if (auto installed = install_runtime_build(build, *build_folder, root, archive); !installed) {
        return std::unexpected(installed.error());
    }
    return *wine_bin;
}

// Ends Wine's server of the prefix and every program still running in it. Left alone,
// a server lingering after the game writes its registry back into the folder being
// removed, and a half-removed prefix holding a fresh system.reg would pass for prepared.
void stop_wine_server(const fs::path& prefix) {
    const auto wine_bin = find_installed_runtime(config::load_config());
    if (!wine_bin)
        return;
    const fs::path wineserver = wine_bin->parent_path() / "wineserver";
    std::error_code ec;
    if (!fs::is_regular_file(wineserver, ec))
        return;
    ChildCommand command = sanitized_command(wineserver);
    command.args = {"-k"};
    for (const auto& [name, value] : wine_environment(prefix))
        command.set_env(name, value);
    command.null_streams = true;
    (void)run_child(command, kStopServerLimit); // a server that is not running is the usual case
}

} // namespace

std::string runtime_index_url() {
    return "https://" + std::string(deployment::kContentHost) + "/wine/runtime.json";
}

std::expected<WineLaunch, std::string> ensure_wine_runtime(AppHandle app) {
    return ensure_wine_runtime(app, {});
}

std::expected<WineLaunch, std::string> ensure_wine_runtime(AppHandle app, const RuntimeSeams& seams) {
    if (platform_key().empty()) {
        return std::unexpected(
            std::string("This system isn't supported yet (macOS, or 64-bit Linux, is needed)."));
    }
    auto lock = lock_runtime_folder();
    if (!lock)
        return std::unexpected(lock.error());
    config::LauncherConfig settings = config::load_config();
    auto client = net::make_http_client(net::allowed_content_hosts(), seams.timeouts);
    if (!client)
        return std::unexpected(client.error());

    fs::path wine_bin;
    if (auto index = fetch_index(**client, settings.min_runtime_version, seams); index) {
        auto installed = install_published_build(app, **client, settings, *index, seams);
        if (!installed)
            return std::unexpected(installed.error());
        wine_bin = std::move(*installed);
    } else {
        log::write_log("WARN", "Could not check the Wine runtime: " + index.error());
        auto fallback = find_installed_runtime(settings);
        if (!fallback) {
            return std::unexpected(
                std::string("Couldn't download the Windows compatibility layer (Wine) the game "
                            "needs. Check your internet connection and try again."));
        }
        wine_bin = std::move(*fallback);
    }

    // Only the step's own key, on the settings as they are now: the download can take
    // minutes, and a name or install folder saved meanwhile must stay.
    if (const std::string text = path_text(wine_bin); text != settings.runtime_wine_bin) {
        auto saved = config::update_config([&](config::LauncherConfig& now) { now.runtime_wine_bin = text; });
        if (!saved)
            return std::unexpected(saved.error());
    }

    auto data = data_folder();
    if (!data)
        return std::unexpected(data.error());
    const fs::path prefix = *data / "prefix";
    if (auto prepared = prepare_wine_prefix(app.events, wine_bin, prefix, seams.prefix); !prepared) {
        return std::unexpected(prepared.error());
    }
    emit_runtime_progress(app.events, "ready", 0, 0, 0);
    return WineLaunch{wine_bin, prefix};
}

std::expected<void, std::string> reset_wine(AppState& state, const std::function<bool()>& client_running) {
    // Held until the prefix is gone, so a Play or an update started meanwhile is refused
    // instead of preparing or using the folder being removed.
    std::optional<UpdateClaim> claim = UpdateClaim::claim(state);
    if (!claim)
        return std::unexpected(std::string("Wait for the current update to finish first."));
    if (client_running())
        return std::unexpected(std::string("Close the game before resetting Wine."));
    // Another launcher's Wine step may be preparing this very prefix.
    auto lock = lock_runtime_folder();
    if (!lock)
        return std::unexpected(lock.error());
    auto data = data_folder();
    if (!data)
        return std::unexpected(data.error());
    const fs::path prefix = *data / "prefix";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(prefix, ec);
    if (!fs::exists(status))
        return {};
    if (fs::is_directory(status)) {
        stop_wine_server(prefix);
        // The completion mark goes first, so a removal that fails half-way never leaves
        // a prefix that the next Play takes for prepared.
        fs::remove(prefix / "system.reg", ec);
    }
    // remove_all deletes a link it meets, never what the link points at.
    fs::remove_all(prefix, ec);
    if (ec)
        return std::unexpected("could not remove " + text::quoted(prefix.native()) + ": " + ec.message());
    return {};
}

} // namespace tamsel::runtime
