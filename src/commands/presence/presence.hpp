// The player's rich presence in the Discord desktop client while a game client that
// the launcher started is running.
#pragma once

#include <memory>

namespace tamsel::presence {

struct StopChannel;

// The sending end of a presence thread's stop channel. Move-only; dropping it
// stops the thread as a sent message does.
class PresenceStop {
public:
    explicit PresenceStop(std::shared_ptr<StopChannel> channel);
    PresenceStop(PresenceStop&&) noexcept;
    PresenceStop& operator=(PresenceStop&&) noexcept;
    ~PresenceStop();

    // Tells the presence thread to clear the presence and end; false when the thread
    // has already ended.
    bool send();

private:
    std::shared_ptr<StopChannel> channel_;
};

// Takes the presence start time, starts the (detached) presence thread and returns at
// once, without waiting for Discord. Never fails; trouble reaching Discord is logged
// by the thread.
PresenceStop start_presence();

}  // namespace tamsel::presence
