#include "commands/session/session.hpp"

#include <string>

#include "log/log.hpp"

namespace tamsel {

void logout(AppState& state) { state.set_session(SessionState{}); }

void log_from_frontend(std::string_view level, std::string_view message) {
    const std::string_view kept = (level == "ERROR" || level == "WARN" || level == "INFO") ? level : "INFO";
    log::write_log(kept, "[ui] " + text::sanitize_log_text(message, 2000));
}

}  // namespace tamsel
