/*
 * Turns the shared verified download's byte counts into `runtime-progress` events.
 * download_runtime_archive sends a zero-byte "downloading" event, then gives
 * download_verified_file a callback that feeds a DownloadMeter. The meter adds each chunk to its
 * running total and sends at most one event per kEventSpacing, carrying the average speed since
 * the meter was built. The clock is passed in, so spacing and speed depend only on what that
 * function returns.
 */
#include "commands/runtime/runtime_download.hpp"

#include <limits>

namespace tamsel::runtime {
namespace {
constexpr std::chrono::milliseconds kEventSpacing{150};
} // namespace

nlohmann::ordered_json to_json(const RuntimeProgress& progress) {
    nlohmann::ordered_json j;
    j["stage"] = progress.stage;
    j["bytes"] = progress.bytes;
    j["total"] = progress.total;
    j["bytes_per_sec"] = progress.bytes_per_sec;
    return j;
}

void emit_runtime_progress(EventSink& events, std::string_view stage, std::uint64_t bytes,
                           std::uint64_t total, std::uint64_t bytes_per_sec) {
    events.emit(kRuntimeProgressEvent,
                to_json(RuntimeProgress{std::string(stage), bytes, total, bytes_per_sec}));
}

std::uint64_t average_speed(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
    // The 1 ms floor keeps a zero or negative elapsed time from dividing by zero: 5000 bytes after
    // 0 ns count as 5000 / 0.001 = 5,000,000 bytes per second.
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    const double speed = static_cast<double>(bytes) / seconds;
    // 2^64 as a double; anything at or above it does not fit.
    if (speed >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(speed);
}

// last_event_ starts one second before started_, so the first count() is always at least 150 ms
// past it and sends an event.
DownloadMeter::DownloadMeter(EventSink& events, std::uint64_t total, MonotonicClock now)
    : events_(events), total_(total), now_(std::move(now)), started_(now_()),
      last_event_(started_ - std::chrono::seconds(1)) {}

void DownloadMeter::count(std::uint64_t added) {
    counted_ += added;
    const auto now = now_();
    // Bytes are counted even when no event goes out: after an event at 0 ms, a chunk at 100 ms
    // only adds to counted_, and one at 160 ms sends the combined total.
    if (now - last_event_ < kEventSpacing)
        return;
    last_event_ = now;
    emit_runtime_progress(events_, "downloading", counted_, total_, average_speed(counted_, now - started_));
}

std::expected<void, std::string> download_runtime_archive(net::HttpClient& client, const RuntimeBuild& build,
                                                          const std::filesystem::path& target,
                                                          EventSink& events, const MonotonicClock& now,
                                                          const integrity::Sleeper& sleeper) {
    DownloadMeter meter(events, build.size_bytes, now);
    emit_runtime_progress(events, "downloading", 0, build.size_bytes, 0);
    return integrity::download_verified_file(
        client, build.url, target, build.size_bytes, build.sha256,
        [&meter](std::uint64_t added) { meter.count(added); }, sleeper);
}

} // namespace tamsel::runtime
