// The road back from the game: the watcher that waits for a started client to end,
// and the Character Select request the client leaves in its options file when the
// player wants the launcher to start it again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "commands/system/child_process.hpp"

namespace tamsel {

// The options file the client writes its request into, in the install folder.
inline constexpr std::string_view kUserOptionsFile = "UserOptions.ini";

// Reads the request from "{install_dir}/UserOptions.ini": true when the
// [TamselLauncher] section holds ReturnToCharacterSelect=1. Every request line of
// the section is removed (the file is rewritten through a temporary file, keeping
// its line endings). Never fails: an unreadable or non-UTF-8 file gives false and is
// left alone, and a failed rewrite is ignored.
bool take_return_to_character_select(const std::string& install_dir);

// What the watcher of one client owns.
struct ClientWatch {
    pid_t client = 0;
    // Tells the presence thread the client has ended (one call, then dropped).
    std::move_only_function<void()> stop_presence;
    std::string install_dir;
    std::string executable;
    // Called at most once, when the player chose Character Select.
    std::move_only_function<void()> on_exit;
    // How the client is waited for; a seam for tests.
    std::function<std::expected<ChildExit, std::string>(pid_t)> wait = wait_child;
};

// Thread body: waits for the client with no time limit, stops the presence, takes
// the Character Select request (INFO line and `on_exit` when present), then logs
// INFO "{exe} exited after {s:.1}s with status: {status}", or WARN "Couldn't wait on
// {exe}: {error}" when the wait failed. Never throws: an exception from any step or
// callback is a panic (logged once by the crash hook) that ends only the watch.
void watch_client_exit(ClientWatch watch);

} // namespace tamsel
