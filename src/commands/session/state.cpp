/*
 * Implements AppState's locked session access and UpdateClaim, a move-only guard that holds
 * update_running from a winning compare-and-set until release or destruction.
 */
#include "commands/session/state.hpp"

namespace tamsel {

SessionState AppState::session() const {
    std::lock_guard lock(session_lock_);
    return session_;
}

void AppState::set_session(SessionState s) {
    std::lock_guard lock(session_lock_);
    session_ = std::move(s);
}

bool AppState::set_refreshed_session(const Credentials& used, std::string session_id,
                                     std::optional<std::string> launch_arguments) {
    std::lock_guard lock(session_lock_);
    // An empty optional never equals used, so a refresh that finishes after a logout is dropped.
    if (session_.credentials != used)
        return false;
    session_.session_id = std::move(session_id);
    session_.launch_arguments = std::move(launch_arguments);
    return true;
}

std::optional<UpdateClaim> UpdateClaim::claim(AppState& app) {
    bool expected = false;
    // Only the caller that finds false and swaps in true wins; a concurrent second claim gets
    // nullopt.
    if (!app.update_running.compare_exchange_strong(expected, true)) {
        return std::nullopt;
    }
    return UpdateClaim(app);
}

UpdateClaim::UpdateClaim(UpdateClaim&& other) noexcept : app_(other.app_) {
    other.app_ = nullptr;
}

UpdateClaim::~UpdateClaim() {
    release();
}

void UpdateClaim::release() {
    // Nulling app_ makes release idempotent, so the destructor after an explicit release does
    // nothing.
    if (app_ != nullptr) {
        app_->update_running.store(false);
        app_ = nullptr;
    }
}

} // namespace tamsel
