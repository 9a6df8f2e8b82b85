/*
 * Session commands: login checks the input, asks auth::request_session for an outcome, and either
 * turns a refusal into a failed reply or stores a granted session in AppState; logout clears the
 * session; page log lines are filtered by level before writing.
 */
#include "commands/session/session.hpp"

#include <string>

#include "commands/auth/auth.hpp"
#include "commands/system/game_config.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace tamsel {

nlohmann::ordered_json to_json(const LoginReply& reply) {
    nlohmann::ordered_json j;
    j["success"] = reply.success;
    j["message"] = reply.message;
    return j;
}

std::expected<LoginReply, std::string> login(AppState& state, std::string_view username, std::string_view password) {
    const std::string_view name = text::trim(username);
    if (name.empty() || password.empty()) return LoginReply{false, "Enter your username and password."};
    // Overlong or control-bearing input gets the generic refusal text and never reaches the login
    // service.
    if (name.size() > 64 || password.size() > 256 || text::has_control(name)) {
        return LoginReply{false, "Incorrect username or password."};
    }
    const config::LauncherConfig settings = config::load_config();
    auto outcome = auth::request_session(settings.website_url, name, password);
    // Only a missing answer becomes an error; a refusal is a normal reply with success false.
    if (!outcome) return std::unexpected(outcome.error());
    if (auto* refused = std::get_if<auth::Refused>(&*outcome)) return LoginReply{false, refused->message};

    auto& granted = std::get<auth::Granted>(*outcome);
    // The trimmed name is stored, so later refreshes compare against the same credentials that
    // were sent.
    state.set_session(SessionState{Credentials{std::string(name), std::string(password)},
                                   std::move(granted.session_id), std::move(granted.launch_arguments)});
    if (!settings.client_install_path.empty()) {
        (void)system::migrate_crash_url(settings.client_install_path);
    }
    return LoginReply{true, "Welcome back."};
}

void logout(AppState& state) { state.set_session(SessionState{}); }

void log_from_frontend(std::string_view level, std::string_view message) {
    // The match is exact, so a level of "DEBUG" or "error" is written as INFO.
    const std::string_view kept = (level == "ERROR" || level == "WARN" || level == "INFO") ? level : "INFO";
    log::write_log(kept, "[ui] " + text::sanitize_log_text(message, 2000));
}

}  // namespace tamsel
