// The Wine runtime step of Play: the signed runtime index, the runtime build for this
// platform under the data folder, and the game's Wine prefix.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "commands/system/child_process.hpp"

namespace tamsel::runtime {

// What the launch step needs to start the game client through Wine.
struct WineLaunch {
    std::filesystem::path wine_bin;  // the Wine program of the installed build
    std::filesystem::path prefix;    // the game's Wine prefix folder
};

// Prepares the runtime build and the prefix, sending `runtime-progress` events through
// `app`, and hands back what the launch needs; or one sentence for the player. A
// blocking call, made from the Play command's task.
std::expected<WineLaunch, std::string> ensure_wine_runtime(AppHandle app);

// The four variables the Wine programs get on top of `sanitized_command`, in this
// order: WINEPREFIX (the prefix path), WINEDEBUG, WINEDLLOVERRIDES, WINE_D3D_CONFIG.
EnvironmentList wine_environment(const std::filesystem::path& prefix);

}  // namespace tamsel::runtime
