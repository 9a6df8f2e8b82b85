// The runtime archive's download and the `runtime-progress` events that tell the page
// where the Wine step stands.
//
// The archive goes through the launcher's one resumable, verified download (the same
// retries, resume and checks as the game files); this module adds the meter that turns
// its progress into at most one "downloading" event per 150 ms, with the average speed
// since the download started.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "commands/integrity/download.hpp"
#include "commands/runtime/runtime_index.hpp"
#include "net/http.hpp"

namespace tamsel::runtime {

inline constexpr std::string_view kRuntimeProgressEvent = "runtime-progress";

// The payload of `runtime-progress`; stage is "downloading", "unpacking", "preparing"
// or "ready".
struct RuntimeProgress {
    std::string stage;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes_per_sec = 0;
};

// Keys in the order the page expects: stage, bytes, total, bytes_per_sec.
nlohmann::ordered_json to_json(const RuntimeProgress& progress);

// Sends one `runtime-progress` event; never retried.
void emit_runtime_progress(EventSink& events, std::string_view stage, std::uint64_t bytes,
                           std::uint64_t total, std::uint64_t bytes_per_sec);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Counts the archive's bytes and sends "downloading" events: the first counted chunk
// always sends one, later ones at most every 150 ms.
class DownloadMeter {
public:
    DownloadMeter(EventSink& events, std::uint64_t total, MonotonicClock now);
    // `added` bytes went past the highest count reached so far.
    void count(std::uint64_t added);
    std::uint64_t counted() const { return counted_; }

private:
    EventSink& events_;
    std::uint64_t total_;
    MonotonicClock now_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_event_;
    std::uint64_t counted_ = 0;
};

// Whole bytes per second for `bytes` after `elapsed` (at least 1 ms counted), cut toward
// zero and saturated at the largest 64-bit value.
std::uint64_t average_speed(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// Downloads the build's archive from its url to `target`, accepted only at its exact
// size and SHA-256, sending "downloading" (0 of size_bytes) first and then the meter's
// events. Fails with the download's sentence (see download_verified_file); the caller
// puts "Wine download failed: " before it.
std::expected<void, std::string> download_runtime_archive(net::HttpClient& client, const RuntimeBuild& build,
                                                          const std::filesystem::path& target,
                                                          EventSink& events, const MonotonicClock& now,
                                                          const integrity::Sleeper& sleeper);

} // namespace tamsel::runtime
