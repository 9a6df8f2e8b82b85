// The one managed application state: the player's session behind a plain lock,
// and the flag that keeps two game-file runs apart. Nothing here is ever saved.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace tamsel {

struct Credentials {
    std::string username; // trimmed, as sent to the login service
    std::string password; // as typed

    bool operator==(const Credentials&) const = default;
};

struct SessionState {
    std::optional<Credentials> credentials;
    std::optional<std::string> session_id;
    std::optional<std::string> launch_arguments;
};

class AppState {
public:
    // A copy of the session, taken under the lock.
    SessionState session() const;
    // Replaces the whole session in one locked step (a granted login, logout).
    void set_session(SessionState s);
    // Replaces session id and launch arguments together, keeping the credentials (a
    // granted refresh), but only while the stored credentials are still `used`, the
    // ones the refresh was made with: a logout or another login meanwhile wins. True
    // when the session was stored.
    bool set_refreshed_session(const Credentials& used, std::string session_id,
                               std::optional<std::string> launch_arguments);

    std::atomic<bool> update_running{false};

private:
    mutable std::mutex session_lock_;
    SessionState session_;
};

// The claim on `update_running`: one compare-and-set at the start of a run, and
// released on every way out when the guard goes (call release() before replying).
class UpdateClaim {
public:
    static std::optional<UpdateClaim> claim(AppState& app);
    UpdateClaim(UpdateClaim&& other) noexcept;
    UpdateClaim& operator=(UpdateClaim&&) = delete;
    UpdateClaim(const UpdateClaim&) = delete;
    ~UpdateClaim();
    void release();

private:
    explicit UpdateClaim(AppState& app) : app_(&app) {}
    AppState* app_;
};

} // namespace tamsel
