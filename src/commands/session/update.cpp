#include "commands/session/update.hpp"

#include <algorithm>

#include "config/config.hpp"

namespace tamsel {

patcher::PatchRequest patch_request_from_settings(AppHandle app, const config::LauncherConfig& settings) {
    return patcher::PatchRequest{
        .app = app.events,
        .manifest_url = settings.manifest_url,
        .install_dir = settings.client_install_path,
        .known_version = settings.last_patched_version.empty()
                             ? std::nullopt
                             : std::optional<std::string>(settings.last_patched_version),
        .min_manifest_version = settings.min_manifest_version,
    };
}

std::expected<void, std::string> record_patched_version(const std::string& install_dir,
                                                        const patcher::PatchOutcome& outcome,
                                                        std::string_view folder_changed,
                                                        std::chrono::milliseconds lock_wait) {
    // A run can take many minutes; saving the copy loaded before it would undo a user
    // name or install folder that was saved meanwhile.
    bool same_folder = false;
    auto saved = config::update_config(
        [&](config::LauncherConfig& settings) {
            same_folder = settings.client_install_path == install_dir;
            if (!same_folder)
                return;
            settings.last_patched_version = outcome.client_version;
            settings.min_manifest_version = std::max(settings.min_manifest_version, outcome.manifest_version);
        },
        lock_wait);
    if (!saved)
        return std::unexpected(saved.error());
    // The folder now set was not patched: the caller must not say it is up to date.
    if (!same_folder)
        return std::unexpected(std::string(folder_changed));
    return {};
}

std::expected<void, std::string> update_game(AppHandle& app, AppState& state,
                                             std::chrono::milliseconds settings_lock_wait) {
    std::optional<UpdateClaim> claim = UpdateClaim::claim(state);
    if (!claim)
        return std::unexpected("An update is already running. Wait for it to finish.");

    const config::LauncherConfig settings = config::load_config();
    if (settings.client_install_path.empty()) {
        return std::unexpected("Set your client install path under Settings first.");
    }
    auto outcome = patcher::patch_game_files(patch_request_from_settings(app, settings));
    if (!outcome)
        return std::unexpected(outcome.error());
    // The player picked another folder while this one was patched: nothing is recorded,
    // and "up to date" would be untrue of the folder now set. The record itself checks
    // again under the save lock, for a change that lands just before it.
    if (config::load_config().client_install_path != settings.client_install_path)
        return std::unexpected(std::string(kFolderChangedDuringUpdate));
    return record_patched_version(settings.client_install_path, *outcome, kFolderChangedDuringUpdate,
                                  settings_lock_wait);
}

} // namespace tamsel
