// The settings file config.json in the launcher's settings folder: the record, its
// built-in defaults (from the deployment), load (never fails, pins the endpoint URLs
// and the game server, checks the language) and save (temporary file, flushed, renamed).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tamsel::config {

struct LauncherConfig {
    std::string server_host;
    std::uint16_t login_port = 0;
    std::uint16_t gateway_port = 0;
    std::string client_install_path;
    std::string manifest_url;
    std::string news_feed_url;
    std::string game_language;
    std::string remembered_username;
    std::string wiki_api_url;
    std::string website_url;
    std::string last_patched_version;
    std::uint64_t min_manifest_version = 0;
    std::string runtime_wine_bin;
    std::uint64_t min_runtime_version = 0;

    bool operator==(const LauncherConfig&) const = default;
};

struct PublicConfig {
    std::string client_install_path;
    std::string remembered_username;
    bool has_patched = false;
    bool uses_wine = false;
};

LauncherConfig default_config();
std::string default_wiki_api_url();
std::string default_website_url();

// How long a save waits for another launcher's save lock: long enough for any real save,
// short enough that a stopped launcher holds up the window only briefly.
inline constexpr std::chrono::milliseconds kSaveLockWait{5000};
inline constexpr std::string_view kSettingsBusy =
    "The settings could not be saved: another launcher has been saving them for too long. "
    "Close other launchers and try again.";

// Full path of config.json; nullopt when there is no settings folder.
std::optional<std::filesystem::path> config_path();

// Always a record: the file's, or the defaults when it is missing, unreadable, not a
// regular file (read without blocking, at most 1 MiB) or invalid.
LauncherConfig load_config();
// Under the save lock (one save at a time in this launcher; across launchers through
// flock on config.json.lock), writes a temporary of its own ("config.json.tmp.XXXXXX",
// created exclusively, links never followed), flushes it to disk and renames it over
// config.json, so a load sees the old file or the new one. A config.json that exists
// but would load as the defaults is first renamed to config.json.bad (one generation),
// with one WARN line. Another launcher's lock is waited for at most `lock_wait` (an INFO
// line when the wait begins); then the save fails with kSettingsBusy. A lock file that
// cannot be opened or locked is logged (WARN) and the save goes on under the mutex alone.
std::expected<void, std::string> save_config(const LauncherConfig& config,
                                             std::chrono::milliseconds lock_wait = kSaveLockWait);

// Loads the settings, lets `change` edit them and saves them when they differ, all
// under the save lock, so whatever another writer saved before stays. For every
// read-change-save: a copy kept across a long step would undo others' changes. The
// settings as they now stand, or the save's text (kSettingsBusy when another launcher
// held the lock for longer than `lock_wait`).
std::expected<LauncherConfig, std::string> update_config(const std::function<void(LauncherConfig&)>& change,
                                                         std::chrono::milliseconds lock_wait = kSaveLockWait);

// The exact text save_config writes.
std::string config_to_text(const LauncherConfig& config);
// Strict reading of a settings text; the reason when it is not a valid record.
std::expected<LauncherConfig, std::string> config_from_text(std::string_view text);

PublicConfig public_config(const LauncherConfig& config);
nlohmann::ordered_json to_json(const PublicConfig& p);

// Commands.
PublicConfig get_public_config();
// `lock_wait` bounds the wait for another launcher's settings lock, as in update_config.
std::expected<void, std::string> set_remembered_username(std::string_view username,
                                                         std::chrono::milliseconds lock_wait = kSaveLockWait);

} // namespace tamsel::config
