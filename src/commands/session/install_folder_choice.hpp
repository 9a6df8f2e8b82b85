// The command that lets the player pick another install folder.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/session/state.hpp"
#include "app/app.hpp"

namespace tamsel {

// Opens the folder picker (unless an update runs), checks the pick and stores it;
// a changed folder forgets the patched version. Replies the folder text, or null
// when nothing was picked.
std::expected<nlohmann::ordered_json, std::string> choose_install_folder(AppHandle& app, AppState& state);

} // namespace tamsel
