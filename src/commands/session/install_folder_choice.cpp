#include "commands/session/install_folder_choice.hpp"

#include <future>
#include <memory>

#include "commands/system/install_folder.hpp"
#include "config/config.hpp"
#include "util/text.hpp"

namespace tamsel {

std::expected<nlohmann::ordered_json, std::string> choose_install_folder(AppHandle& app, AppState& state) {
    if (state.update_running.load())
        return std::unexpected("Wait for the current update to finish first.");

    // One-shot channel: a picker that drops its callback unanswered counts as no pick.
    auto answer = std::make_shared<std::promise<std::optional<PickedFolder>>>();
    auto picked = answer->get_future();
    app.picker.pick_folder([answer](std::optional<PickedFolder> folder) {
        try {
            answer->set_value(std::move(folder));
        } catch (const std::future_error&) {
            // a second answer is ignored
        }
    });
    answer.reset();
    std::optional<PickedFolder> folder;
    try {
        folder = picked.get();
    } catch (const std::future_error&) {
        folder = std::nullopt;
    }
    if (!folder)
        return nullptr;
    if (!folder->is_local_path)
        return std::unexpected("unsupported folder: URL is not a valid path");

    // The stored path is UTF-8 text; a name changed to fit would send the files to
    // another folder than the one picked.
    if (!text::is_valid_utf8(folder->text))
        return std::unexpected(
            "That folder's name is not valid UTF-8 text. Pick or rename a different folder.");
    const std::string chosen = folder->text;
    if (auto valid = validate_install_folder(chosen); !valid)
        return std::unexpected(valid.error());

    auto saved = config::update_config([&](config::LauncherConfig& settings) {
        if (settings.client_install_path != chosen) {
            settings.client_install_path = chosen;
            settings.last_patched_version.clear();
        }
    });
    if (!saved)
        return std::unexpected(saved.error());
    return chosen;
}

} // namespace tamsel
