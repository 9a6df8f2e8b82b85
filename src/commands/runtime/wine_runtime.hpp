// The Wine runtime step of Play: the signed runtime index, the runtime build for this
// platform under the data folder, and the game's Wine prefix.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "commands/integrity/download.hpp"
#include "commands/runtime/wine_prefix.hpp"
#include "commands/session/state.hpp"
#include "commands/system/child_process.hpp"
#include "net/http.hpp"

namespace tamsel::runtime {

// What the launch step needs to start the game client through Wine.
struct WineLaunch {
    std::filesystem::path wine_bin; // the Wine program of the installed build
    std::filesystem::path prefix;   // the game's Wine prefix folder
};

// Prepares the runtime build and the prefix, sending `runtime-progress` events through
// `app`, and hands back what the launch needs; or one sentence for the player. A
// blocking call, made from the Play command's task.
std::expected<WineLaunch, std::string> ensure_wine_runtime(AppHandle app);

// The clocks, waits and time-outs of one run; tests shorten them.
struct RuntimeSeams {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> utc_now = [] {
        return std::chrono::system_clock::now();
    };
    integrity::Sleeper sleeper = integrity::real_sleeper();
    net::HttpTimeouts timeouts{};
    PrefixSeams prefix{};
};

// What a Wine step says while another launcher's Wine step holds the runtime folder.
inline constexpr std::string_view kRuntimeBusy =
    "Another launcher is preparing Wine. Wait for it to finish first.";

// The same road with replaced clocks and waits. In order: the platform key ("This
// system isn't supported yet (macOS, or 64-bit Linux, is needed)."), the runtime folder
// <data>/runtime made and locked for the whole step (kRuntimeBusy at once while another
// launcher holds it; "could not create {}: {}", "could not open {}: {}", "could not lock
// {}: {}"), the signed index
// (on any failure: WARN "Could not check the Wine runtime: {}" and the build the
// settings name, else "Couldn't download the Windows compatibility layer (Wine) the game
// needs. Check your internet connection and try again."), the platform's entry ("No Wine
// runtime is published for {} yet."), the floor saved, the build reused when ready or
// else downloaded ("Wine download failed: {}") and installed, `runtime_wine_bin` saved,
// the prefix prepared, and "ready".
std::expected<WineLaunch, std::string> ensure_wine_runtime(AppHandle app, const RuntimeSeams& seams);

// The address of the signed index on the content host; the signature is at "{}.sig".
std::string runtime_index_url();

// Command: throws the game's Wine prefix away (without following links out of it) so
// that the next Play prepares a fresh one; game files and runtime builds stay. Wine's
// server of the prefix is stopped first ("wineserver -k" of the installed build, at
// most 10 s), so nothing writes into the folder while it goes. A blocking call, made
// from the command's task. Claims `update_running` for the whole reset (refused with
// "Wait for the current update to finish first." while it is taken), so Play and
// updates are refused until it is done; refused with "Close the game before resetting
// Wine." while `client_running()` says the game client runs. Fails with "could not
// remove {}: {}" or the data folder's text.
std::expected<void, std::string> reset_wine(AppState& state, const std::function<bool()>& client_running);

// The four variables the Wine programs get on top of `sanitized_command`, in this
// order: WINEPREFIX (the prefix path), WINEDEBUG, WINEDLLOVERRIDES, WINE_D3D_CONFIG.
EnvironmentList wine_environment(const std::filesystem::path& prefix);

} // namespace tamsel::runtime
