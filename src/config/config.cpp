#include "config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "deployment.hpp"
#include "log/log.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace tamsel::config {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kLanguages{"de_DE", "fr_FR", "en_GB", "ja_JP",
                                                     "en_US", "es_ES", "es_419"};

std::string https_url(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + std::string(path);
}

// The settings file is a few hundred bytes; anything past this is not one, and reading
// it whole would only hold up the window.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The record in the settings file; nullopt when the name is missing, when it cannot be
// read or is not a regular file (a folder, a FIFO, a device: opened without blocking),
// or when it is not a valid record. `present` tells the missing name from the rest.
std::optional<LauncherConfig> read_config_file(const fs::path& path, bool& present) {
    auto text = file_io::read_regular_file(path, kMaxConfigBytes);
    present = text || text.error().kind != file_io::ReadError::Kind::Missing;
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    auto parsed = config_from_text(*text);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Waits at most `wait` for an exclusive flock on `fd`, which it owns: the descriptor,
// locked, or the errno of a failed flock (0: the wait timed out, and `fd` is gone).
// flock cannot be given a time limit, so the blocking call runs on a thread of its own,
// which keeps the descriptor when the caller gives up and closes it once the lock comes.
// A blocking wait, unlike polling, is woken as soon as the holder lets go, so a launcher
// saving in a tight loop cannot starve this one. Without a thread it polls.
std::expected<int, int> wait_for_flock(int fd, std::chrono::milliseconds wait) {
    struct Shared {
        std::mutex m;
        std::condition_variable changed;
        bool done = false;
        bool abandoned = false;
        int error = 0;
        int fd = -1;
    };
    auto shared = std::make_shared<Shared>();
    shared->fd = fd;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    try {
        std::thread([shared] {
            int error = 0;
            while (::flock(shared->fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    error = errno;
                    break;
                }
            }
            std::lock_guard guard(shared->m);
            if (shared->abandoned) {
                ::close(shared->fd);
                return;
            }
            shared->done = true;
            shared->error = error;
            shared->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                return fd;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int error = errno;
                ::close(fd);
                return std::unexpected(error);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                return std::unexpected(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::unique_lock guard(shared->m);
    if (!shared->changed.wait_until(guard, deadline, [&] { return shared->done; })) {
        shared->abandoned = true;
        return std::unexpected(0);
    }
    if (shared->error != 0) {
        ::close(shared->fd);
        return std::unexpected(shared->error);
    }
    return shared->fd;
}

// One settings save at a time: between the threads of this launcher through the
// mutex, between launchers through flock on "config.json.lock". A load-change-save
// under it cannot undo another's change, and the keep-aside of an unreadable file
// never meets a writer's rename. Without a usable lock file the mutex alone holds, and
// the log says so. Another launcher stopped in the middle of a save (Ctrl-Z) must not
// freeze this one: the wait for its lock is bounded.
class SaveLock {
public:
    static std::expected<SaveLock, std::string> take(const fs::path& config, std::chrono::milliseconds wait) {
        SaveLock lock;
        fs::path name = config;
        name += ".lock";
        const std::string shown = text::to_utf8_lossy(name.string());
        lock.fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (lock.fd_ < 0) {
            log::write_log("WARN", "Could not open the settings lock " + shown + ": " + std::strerror(errno) +
                                       "; saving without it");
            return lock;
        }
        struct stat st {};
        if (::fstat(lock.fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            log::write_log("WARN",
                           "The settings lock " + shown + " is not a regular file; saving without it");
            lock.release_file();
            return lock;
        }
        if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0)
            return lock;
        const auto unlockable = [&](int error) {
            log::write_log("WARN", "Could not lock the settings lock " + shown + ": " + std::strerror(error) +
                                       "; saving without it");
        };
        if (errno != EWOULDBLOCK && errno != EINTR) {
            unlockable(errno);
            lock.release_file();
            return lock;
        }
        log::write_log("INFO", "Another launcher is saving the settings; waiting for it");
        if (auto waited = wait_for_flock(std::exchange(lock.fd_, -1), wait); waited) {
            lock.fd_ = *waited;
            return lock;
        } else if (waited.error() != 0) {
            unlockable(waited.error());
            return lock;
        }
        log::write_log("WARN", std::string(kSettingsBusy));
        return std::unexpected(std::string(kSettingsBusy));
    }
    SaveLock(SaveLock&& other) noexcept
        : guard_(std::move(other.guard_)), fd_(std::exchange(other.fd_, -1)) {}
    SaveLock& operator=(SaveLock&&) = delete;
    ~SaveLock() { release_file(); }

private:
    SaveLock() : guard_(mutex()) {}
    void release_file() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::unique_lock<std::mutex> guard_;
    int fd_ = -1;
};

std::expected<void, std::string> save_locked(const fs::path& path, const LauncherConfig& config) {
    // A file that loads as the defaults still holds the player's install folder and
    // roll-back floor; the save would lose them for good, so one generation is kept.
    // Every writer renames a whole file into place under the lock, so what is found
    // here was not left half-written by another save.
    bool present = false;
    if (!read_config_file(path, present) && present) {
        fs::path bad = path;
        bad += ".bad";
        const std::string shown = text::to_utf8_lossy(bad.string());
        if (::rename(path.c_str(), bad.c_str()) == 0) {
            log::write_log("WARN", "Settings file could not be read; kept it as " + shown);
        } else {
            log::write_log("WARN", "Settings file could not be read and could not be kept as " + shown +
                                       ": " + std::strerror(errno));
        }
    }
    // Through a temporary of this save's own, flushed before the rename: a crash must
    // never leave an empty config.json, which would silently drop the install folder
    // and the roll-back floor.
    return file_io::replace_file(path, config_to_text(config));
}

} // namespace

std::string default_wiki_api_url() {
    return https_url(deployment::kSiteHost, "/wiki/api/recent");
}
std::string default_website_url() {
    return https_url(deployment::kSiteHost, "");
}

LauncherConfig default_config() {
    LauncherConfig c;
    c.server_host = std::string(deployment::kGameHost);
    c.login_port = deployment::kLoginPort;
    c.gateway_port = deployment::kGatewayPort;
    c.manifest_url = https_url(deployment::kContentHost, "/manifest.json");
    c.news_feed_url = https_url(deployment::kContentHost, "/news.json");
    c.game_language = "en_US";
    c.wiki_api_url = default_wiki_api_url();
    c.website_url = default_website_url();
    return c;
}

std::optional<fs::path> config_path() {
    auto dir = log::settings_folder();
    if (!dir)
        return std::nullopt;
    return *dir / "config.json";
}

std::string config_to_text(const LauncherConfig& c) {
    nlohmann::ordered_json j;
    j["server_host"] = c.server_host;
    j["login_port"] = c.login_port;
    j["gateway_port"] = c.gateway_port;
    j["client_install_path"] = c.client_install_path;
    j["manifest_url"] = c.manifest_url;
    j["news_feed_url"] = c.news_feed_url;
    j["game_language"] = c.game_language;
    j["remembered_username"] = c.remembered_username;
    j["wiki_api_url"] = c.wiki_api_url;
    j["website_url"] = c.website_url;
    j["last_patched_version"] = c.last_patched_version;
    j["min_manifest_version"] = c.min_manifest_version;
    j["runtime_wine_bin"] = c.runtime_wine_bin;
    j["min_runtime_version"] = c.min_runtime_version;
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<LauncherConfig, std::string> config_from_text(std::string_view text) {
    LauncherConfig c;
    // Defaulted keys start from their defaults; required ones must come from the text.
    c.wiki_api_url = default_wiki_api_url();
    c.website_url = default_website_url();
    json::Record record("struct LauncherConfig");
    record.required("server_host", json::read_string(c.server_host))
        .required("login_port", json::read_u16(c.login_port))
        .required("gateway_port", json::read_u16(c.gateway_port))
        .required("client_install_path", json::read_string(c.client_install_path))
        .required("manifest_url", json::read_string(c.manifest_url))
        .required("news_feed_url", json::read_string(c.news_feed_url))
        .required("game_language", json::read_string(c.game_language))
        .optional("remembered_username", json::read_string(c.remembered_username))
        .optional("wiki_api_url", json::read_string(c.wiki_api_url))
        .optional("website_url", json::read_string(c.website_url))
        .optional("last_patched_version", json::read_string(c.last_patched_version))
        .optional("min_manifest_version", json::read_u64(c.min_manifest_version))
        .optional("runtime_wine_bin", json::read_string(c.runtime_wine_bin))
        .optional("min_runtime_version", json::read_u64(c.min_runtime_version));
    auto r = json::read_document(text, record);
    if (!r)
        return std::unexpected(r.error());
    return c;
}

LauncherConfig load_config() {
    LauncherConfig c = default_config();
    if (auto path = config_path()) {
        bool present = false;
        if (auto read = read_config_file(*path, present))
            c = std::move(*read);
    }

    const LauncherConfig builtin = default_config();
    const std::array<std::pair<const char*, std::string LauncherConfig::*>, 4> pinned{{
        {"manifest_url", &LauncherConfig::manifest_url},
        {"news_feed_url", &LauncherConfig::news_feed_url},
        {"wiki_api_url", &LauncherConfig::wiki_api_url},
        {"website_url", &LauncherConfig::website_url},
    }};
    for (const auto& [key, field] : pinned) {
        if (c.*field != builtin.*field) {
            log::write_log("INFO", "Re-pinning " + std::string(key) + " \"" + c.*field + "\" to \"" +
                                       builtin.*field + "\"");
            c.*field = builtin.*field;
        }
    }
    if (c.server_host != builtin.server_host || c.login_port != builtin.login_port ||
        c.gateway_port != builtin.gateway_port) {
        log::write_log("INFO", "Re-pinning stale server connection info: " + c.server_host + ":" +
                                   std::to_string(c.login_port) + " (gateway " +
                                   std::to_string(c.gateway_port) + ") -> " + builtin.server_host + ":" +
                                   std::to_string(builtin.login_port) + " (gateway " +
                                   std::to_string(builtin.gateway_port) + ")");
        c.server_host = builtin.server_host;
        c.login_port = builtin.login_port;
        c.gateway_port = builtin.gateway_port;
    }
    bool supported = false;
    for (auto lang : kLanguages)
        supported = supported || c.game_language == lang;
    if (!supported)
        c.game_language = "en_US";
    return c;
}

std::expected<void, std::string> save_config(const LauncherConfig& config,
                                             std::chrono::milliseconds lock_wait) {
    auto path = config_path();
    if (!path)
        return std::unexpected("no config dir available on this OS");
    auto lock = SaveLock::take(*path, lock_wait);
    if (!lock)
        return std::unexpected(lock.error());
    return save_locked(*path, config);
}

std::expected<LauncherConfig, std::string> update_config(const std::function<void(LauncherConfig&)>& change,
                                                         std::chrono::milliseconds lock_wait) {
    auto path = config_path();
    if (!path)
        return std::unexpected("no config dir available on this OS");
    auto lock = SaveLock::take(*path, lock_wait);
    if (!lock)
        return std::unexpected(lock.error());
    const LauncherConfig before = load_config();
    LauncherConfig after = before;
    change(after);
    if (after == before)
        return after;
    if (auto saved = save_locked(*path, after); !saved)
        return std::unexpected(saved.error());
    return after;
}

PublicConfig public_config(const LauncherConfig& c) {
    return PublicConfig{c.client_install_path, c.remembered_username, !c.last_patched_version.empty(),
                        /*uses_wine=*/true};
}

nlohmann::ordered_json to_json(const PublicConfig& p) {
    nlohmann::ordered_json j;
    j["client_install_path"] = p.client_install_path;
    j["remembered_username"] = p.remembered_username;
    j["has_patched"] = p.has_patched;
    j["uses_wine"] = p.uses_wine;
    return j;
}

PublicConfig get_public_config() {
    return public_config(load_config());
}

std::expected<void, std::string> set_remembered_username(std::string_view username,
                                                         std::chrono::milliseconds lock_wait) {
    const std::string_view name = text::trim(username);
    if (name.size() > 64 || text::has_control(name))
        return std::unexpected("Invalid username.");
    auto saved =
        update_config([&](LauncherConfig& c) { c.remembered_username = std::string(name); }, lock_wait);
    if (!saved)
        return std::unexpected(saved.error());
    return {};
}

} // namespace tamsel::config
