/*
 * Shows the game as a Discord rich presence from a detached thread for as long as the game runs.
 * start_presence records the start time, shares a StopChannel between the thread and the returned
 * PresenceStop, and runs presence_loop under run_guarded; the loop connects, sets the activity,
 * refreshes it every refresh_wait and retries failed attempts after retry_wait. PresenceStop sets
 * the channel's stopped flag when sent or destroyed, waking the loop, which then clears any
 * activity it shows. receiver_gone, set once the thread is done or could not start, lets send
 * report that no loop is listening.
 */
#include "commands/presence/presence.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/panic.hpp"
#include "commands/presence/discord_ipc.hpp"
#include "commands/presence/presence_loop.hpp"
#include "config/config.hpp"
#include "deployment.hpp"
#include "log/log.hpp"

namespace tamsel::presence {

bool StopChannel::wait_for_stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate covers a stop set before the wait began and spurious wake-ups; the result is
    // true when stopped, false when the limit passed without a stop.
    return changed.wait_for(lock, limit, [this] { return stopped; });
}

void StopChannel::close_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
}

PresenceStop::PresenceStop(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
// A moved-from PresenceStop has no channel, so its destructor signals nothing.
PresenceStop::PresenceStop(PresenceStop&&) noexcept = default;

PresenceStop& PresenceStop::operator=(PresenceStop&& other) noexcept {
    if (this != &other) {
        PresenceStop dropped(std::move(*this)); // the old channel sees its sender dropped
        channel_ = std::move(other.channel_);
    }
    return *this;
}

// Destroying the sender stops the loop even when send was never called.
PresenceStop::~PresenceStop() {
    if (!channel_)
        return;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->stopped = true;
    }
    channel_->changed.notify_all();
}

bool PresenceStop::send() {
    if (!channel_)
        return false;
    {
        std::lock_guard lock(channel_->mutex);
        // false tells the caller that no loop is left to receive the stop.
        if (channel_->receiver_gone)
            return false;
        channel_->stopped = true;
    }
    channel_->changed.notify_all();
    return true;
}

std::uint64_t presence_start_time(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Floored to whole seconds, so 1.9 s after the epoch gives 1; instants before the epoch give
    // 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

nlohmann::json build_presence_activity(std::uint64_t start_time) {
    const std::string site = config::default_website_url();
    return nlohmann::json{
        {"assets", {{"large_image", site + "/assets/logo.png"}, {"large_text", "Quenmoor: Tamsel"}}},
        {"buttons", nlohmann::json::array({{{"label", "Play Quenmoor: Tamsel"}, {"url", site}}})},
        {"details", "Adventuring the world"},
        {"timestamps", {{"start", start_time}}},
    };
}

void presence_loop(std::uint64_t start_time, StopChannel& channel, const PresenceTimings& timings,
                   std::string application_id) {
    // Only the first failure of a run of failures is logged; the flag resets after a connected
    // session ends.
    bool failure_logged = false;
    for (;;) {
        DiscordIpcClient client(application_id, timings.io_timeout);
        auto started = client.connect();
        if (started)
            started = client.set_activity(build_presence_activity(start_time));
        if (!started) {
            client.close(); // no close frame after a failed attempt
            if (!failure_logged) {
                log::write_log("INFO", "Discord presence unavailable (" + started.error() +
                                           "); will retry while the game runs");
            }
            if (channel.wait_for_stop(timings.retry_wait))
                return; // silently: nothing was shown
            failure_logged = true;
            continue;
        }

        log::write_log("INFO", "Discord presence active");
        for (;;) {
            // Between refreshes the loop waits on the channel, so a stop is seen at once rather
            // than after the rest of refresh_wait.
            if (channel.wait_for_stop(timings.refresh_wait)) {
                (void)client.clear_activity();
                (void)client.send_close_frame();
                log::write_log("INFO", "Discord presence cleared");
                client.close();
                return;
            }
            if (!client.set_activity(build_presence_activity(start_time)))
                break;
        }
        // The refresh failed: Discord probably went away. Reconnect at once, and log the
        // next run of failures afresh.
        (void)client.send_close_frame();
        client.close();
        failure_logged = false;
    }
}

PresenceStop start_presence() {
    const std::uint64_t start_time = presence_start_time(std::chrono::system_clock::now());
    auto channel = std::make_shared<StopChannel>();
    PresenceStop stop(channel);
    try {
        // The thread holds its own reference to the channel, so the channel outlives a
        // PresenceStop that is destroyed first.
        std::thread([start_time, channel] {
            run_guarded([&] {
                presence_loop(start_time, *channel, PresenceTimings{},
                              std::string(deployment::kDiscordApplicationId));
            });
            // Once the loop has returned, any later send reports false.
            channel->close_receiver();
        }).detach();
    } catch (const std::system_error& e) {
        // The presence is best effort: the game runs without it.
        channel->close_receiver();
        log::write_log("WARN", std::string("could not start the Discord presence thread: ") + e.what());
    }
    return stop;
}

} // namespace tamsel::presence
