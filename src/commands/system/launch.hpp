// Starting the game client for one Play: the checks before the start, the wait for a
// client left over from an earlier session, the client's command line with the
// filtered server settings, the log line with the session id hidden, and the start
// through Wine with the presence and the exit watcher handed the running client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/runtime/wine_runtime.hpp"
#include "commands/system/child_process.hpp"

namespace tamsel {

// The client's locale number for a settings language code (exact match; 8 otherwise).
int locale_code(std::string_view game_language);

// The log form of a command line: arguments joined with one blank, each passed
// through `mask_session_arg`.
std::string format_launch_args(const std::vector<std::string>& args);

// "SessionId=***" for an argument beginning with "SessionId=", else the argument.
std::string mask_session_arg(std::string_view arg);

struct FilteredLaunchArgs {
    std::vector<std::string> accepted; // the tokens as the server sent them, in order
    std::vector<std::string> rejected; // the log form of each rejected token
};

// Splits the server's launch arguments at Unicode white space and keeps the tokens
// that set Portrait:UploadUrl or AssetDelivery:IndirectServerAddress to an http(s)
// address without credentials on one of the deployment's hosts. A rejected token's
// log form is its first 200 characters.
FilteredLaunchArgs filter_server_launch_args(std::string_view launch_arguments);

// True when a process runs one of whose command-line arguments has `executable` as
// its base name (ASCII case ignored; "/" and "\" both separate). Scans /proc; false
// when it cannot tell.
bool is_client_running(const std::string& executable);

// The presence starter of the real launcher: starts the presence thread and gives
// the call that stops it.
std::move_only_function<void()> start_client_presence();

// What `launch_client` calls out to; the defaults are the real ones, tests replace
// them to shorten the wait or to stand in for the presence.
struct LaunchSeams {
    std::function<bool(const std::string&)> client_running = is_client_running;
    std::chrono::milliseconds previous_client_wait{10'000};
    std::chrono::milliseconds recheck_pause{300};
    // Starts the presence for the running client; gives the call that stops it.
    std::function<std::move_only_function<void()>()> start_presence = start_client_presence;
    // Starts the client's exit watcher; throws std::system_error when no thread can be had.
    std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };
};

struct LaunchRequest {
    std::string install_dir;
    std::string executable;
    std::string server_host;
    std::uint16_t login_port = 0;
    std::string game_language;
    std::string session_id; // empty when there is no session
    std::optional<std::string> launch_arguments = {};
    std::optional<runtime::WineLaunch> wine_launch = {};
    std::move_only_function<void()> on_exit = {}; // for a Character Select exit
};

// Starts the client and hands it to a detached exit watcher; never waits for it to
// end. Fails with "client executable not found at {path}", "No active session. Log
// in before launching.", "{exe} is still shutting down from your last session. Wait a
// few seconds and click Play again.", "failed to launch client: could not start the
// thread that waits for it to end ({system text})" (nothing is started then) or
// "failed to launch client: {error}". Blocking:
// may wait up to the previous-client limit. Rejected server arguments are logged at
// WARN, the first 20 one by one and the rest as one line with their number.
std::expected<void, std::string> launch_client(LaunchRequest request, const LaunchSeams& seams = {});

} // namespace tamsel
