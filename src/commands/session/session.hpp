// The page's commands that touch the session and the launcher log.
#pragma once

#include <string_view>

#include "commands/session/state.hpp"

namespace tamsel {

// Empties the session (credentials, session id, launch arguments) in one step.
void logout(AppState& state);

// Writes a page message as "[ui] {}" at ERROR, WARN or INFO (any other level is INFO),
// the message cut at 2000 characters.
void log_from_frontend(std::string_view level, std::string_view message);

}  // namespace tamsel
