// The page's commands that touch the session and the launcher log.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/session/state.hpp"

namespace tamsel {

struct LoginReply {
    bool success = false;
    std::string message;
};
nlohmann::ordered_json to_json(const LoginReply& reply);

// Checks the input, asks the login service for a session and stores a granted one
// (credentials, session id, launch arguments) in one locked step; after a granted
// login the game configuration migration runs on the install folder, if one is set.
// Fails only when no usable answer came (policy refusal, client, transport).
std::expected<LoginReply, std::string> login(AppState& state, std::string_view username, std::string_view password);

// Empties the session (credentials, session id, launch arguments) in one step.
void logout(AppState& state);

// Writes a page message as "[ui] {}" at ERROR, WARN or INFO (any other level is INFO),
// the message cut at 2000 characters.
void log_from_frontend(std::string_view level, std::string_view message);

}  // namespace tamsel
