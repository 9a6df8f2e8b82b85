// The Play button's command: patch the install folder, record its version, prepare
// the Wine runtime, refresh the session with the stored credentials and start the
// game client, telling the page how far it got through `launch-stage`.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/tasks.hpp"
#include "commands/runtime/wine_runtime.hpp"
#include "commands/session/state.hpp"
#include "commands/system/launch.hpp"

namespace tamsel {

// What `play` calls out to besides the patch and the login service; the defaults are
// the real ones. Tests shorten the launch step's wait or stand in for the presence.
struct PlaySeams {
    std::function<std::expected<runtime::WineLaunch, std::string>(AppHandle)> ensure_wine_runtime =
        [](AppHandle app) { return runtime::ensure_wine_runtime(app); };
    LaunchSeams launch;
};

// The one-shot callback the exit watcher calls when the player chose Character
// Select: sends `return-to-character-select` (payload null) to the page.
std::move_only_function<void()> notify_return_to_character_select(AppHandle app);

// The blocking launch step: `launch_client` with the request, its result unchanged.
std::expected<void, std::string> launch_client_task(LaunchRequest request, const LaunchSeams& seams);

inline constexpr std::string_view kFolderChangedDuringPlay =
    "The install folder changed while the game was being prepared. Press Play again.";

// Command. Claims `update_running` ("An update is already running. Wait for it to
// finish."), needs a session ("Log in first. The client needs a valid session to
// launch correctly.") and an install folder ("Set your client install path under
// Settings first."), patches and records the version, prepares Wine, emits
// `launch-stage` "refreshing", refreshes the session (a failure is only logged at
// WARN), emits "starting" and runs the launch step on the pool for blocking work.
// The client is started only from the folder that was patched: when the settings
// name another one after the patch, the Wine step or the refresh, nothing is started
// and it fails with kFolderChangedDuringPlay. Otherwise fails with the failing step's
// text unchanged, or "launch task failed: {why}". The claim is released before the
// call returns.
std::expected<void, std::string> play(AppHandle app, AppState& state, TaskPools& pools,
                                      const PlaySeams& seams = {});

} // namespace tamsel
