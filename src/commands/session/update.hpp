// The command that brings the install folder up to date without starting the game,
// and the version record that it and the play sequence keep in the settings.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "commands/patcher/patcher.hpp"
#include "commands/session/state.hpp"
#include "config/config.hpp"

namespace tamsel {

// Claims `update_running` (refused with "An update is already running. Wait for it to
// finish."), needs an install folder ("Set your client install path under Settings
// first."), runs the patch and records its version. The claim is released before the
// caller replies. Fails with the patch run's or the save's text unchanged, and with
// kFolderChangedDuringUpdate when the install folder was changed during the run.
// `settings_lock_wait` bounds the record's wait for another launcher's settings lock.
std::expected<void, std::string>
update_game(AppHandle& app, AppState& state,
            std::chrono::milliseconds settings_lock_wait = config::kSaveLockWait);

inline constexpr std::string_view kFolderChangedDuringUpdate =
    "The install folder changed during the update. Run the update again.";

// The patch run's input from the settings: their manifest, install folder, last patched
// version (none when empty, so every file is hashed) and roll-back floor.
patcher::PatchRequest patch_request_from_settings(AppHandle app, const config::LauncherConfig& settings);

// Records a finished patch of `install_dir`: when the client version differs from the
// recorded one or the serial is above the floor, sets `last_patched_version` and raises
// `min_manifest_version`, and saves. The settings are read afresh here, so whatever
// another command saved during the run stays; when the install folder changed meanwhile
// the patch was for another folder: nothing is recorded and it fails with
// `folder_changed` (the caller's sentence). Fails with the save's text otherwise
// (kSettingsBusy when another launcher held the settings lock for longer than `lock_wait`).
std::expected<void, std::string>
record_patched_version(const std::string& install_dir, const patcher::PatchOutcome& outcome,
                       std::string_view folder_changed,
                       std::chrono::milliseconds lock_wait = config::kSaveLockWait);

} // namespace tamsel
