// The body of a presence thread: connect to the Discord client, publish the activity,
// refresh it while the game runs, retry while Discord is away, and clear it when the
// stop channel says the game has ended. start_presence runs it with the real waits;
// the waits are arguments so the loop can be driven without waiting for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/presence/presence.hpp"

namespace tamsel::presence {

// The stop channel between the exit watcher (sender, through PresenceStop) and the
// presence thread (receiver). Messages carry nothing, so one flag holds all we need:
// a message or a dropped sender both mean "stop".
struct StopChannel {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;       // a message arrived or the sender was dropped
    bool receiver_gone = false; // the presence thread has ended

    // Waits up to `limit` for a stop; true when stopped.
    bool wait_for_stop(std::chrono::milliseconds limit);
    // Marks the receiving end gone, so later sends report failure.
    void close_receiver();
};

struct PresenceTimings {
    std::chrono::milliseconds retry_wait{15'000};   // after a failed attempt
    std::chrono::milliseconds refresh_wait{30'000}; // between two sends of the activity
    std::chrono::milliseconds io_timeout{5'000};    // each connect, read or write on the socket
};

// Whole seconds since 1970-01-01 00:00:00 UTC at `now`, fraction dropped; 0 for an
// instant before that.
std::uint64_t presence_start_time(std::chrono::system_clock::time_point now);

// The activity the presence shows, always the same but for the start time.
nlohmann::json build_presence_activity(std::uint64_t start_time);

// Runs the presence for one launched client until `channel` stops it. Logs "Discord
// presence active", "Discord presence unavailable (...); will retry while the game runs"
// (once per run of failures) and "Discord presence cleared". Never throws for IPC trouble.
void presence_loop(std::uint64_t start_time, StopChannel& channel, const PresenceTimings& timings,
                   std::string application_id);

} // namespace tamsel::presence
