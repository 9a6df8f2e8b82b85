// The patch run: brings the game client's install folder in line with the signed
// manifest on the content host. It fetches and verifies the manifest, checks every
// listed file (sizes only when the installed version is the manifest's, else by
// SHA-256), downloads what is missing or wrong one file at a time on one reused
// connection (while the files already received are flushed and renamed in order behind
// it), reports to the page with `patch-progress` events and logs each step.
// Callers hold `update_running` for the whole run, so two runs of one launcher never
// overlap; the run also locks the install folder itself (flock), so neither do the runs
// of two launcher processes on one folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "commands/integrity/download.hpp"

namespace tamsel::patcher {

struct PatchRequest {
    // Used only to send `patch-progress` events.
    EventSink& app;
    std::string manifest_url;
    // The client install folder as stored in the settings.
    std::string install_dir;
    // The client version of the last completed patch; nullopt when none is recorded.
    std::optional<std::string> known_version;
    // The lowest manifest serial still accepted.
    std::uint64_t min_manifest_version = 0;
};

// What the accepted manifest says; the caller records it in the settings.
struct PatchOutcome {
    std::string client_version;
    std::uint64_t manifest_version = 0;
};

// The payload of `patch-progress`; stage is "checking", "downloading" or "done".
struct PatchProgress {
    std::string file;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::string stage;
    std::optional<std::string> message; // always null today; the page has a slot for it
    std::uint64_t overall_bytes = 0;
    std::uint64_t overall_total = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t file_total = 0;
    std::uint64_t bytes_per_sec = 0;
};

inline constexpr std::string_view kPatchProgressEvent = "patch-progress";

// The members in the order the page's code and older pages expect them.
nlohmann::ordered_json to_json(const PatchProgress& progress);

// A "downloading" payload; the speed becomes whole bytes per second (negative or NaN
// as 0, halves away from zero, saturated at the largest 64-bit value).
PatchProgress downloading_progress(std::string_view file, std::uint64_t files_done, std::uint64_t files_total,
                                   std::uint64_t overall_bytes, std::uint64_t overall_total,
                                   std::uint64_t file_bytes, std::uint64_t file_total, double speed);

// "Repairing {path}: local size {local} does not match expected {expected}".
std::string format_repair_notice(std::string_view path, std::uint64_t local_size,
                                 std::uint64_t expected_size);

// The validation's result unchanged, except that a failure T becomes
// "manifest rejected: T", which is also logged at ERROR.
std::expected<std::vector<std::filesystem::path>, std::string>
log_manifest_rejection(std::expected<std::vector<std::filesystem::path>, std::string> validated);

// The clock and waits of a run, replaceable by tests and the benchmark.
struct PatchSeams {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    integrity::Sleeper sleeper = integrity::real_sleeper();
    // Threads that hash the next files of the check phase ahead of it; 1 hashes in line.
    unsigned hash_threads = default_hash_threads();
    // Threads that flush downloaded files to the device, and rename them in queue order,
    // while the next file is received; 0 flushes and renames each file in line.
    unsigned flush_threads = kDefaultFlushThreads;
    // Starts each hashing and flushing thread; throws std::system_error when it cannot.
    std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };

    static unsigned default_hash_threads();
    // Each thread flushes whatever has arrived as one batch, whose fsyncs mostly share a
    // journal commit; a second thread takes the next batch while the first waits.
    static constexpr unsigned kDefaultFlushThreads = 2;
};

// Runs the whole patch. Fails with one text, already logged at ERROR, except the
// failure to create or open the install folder (the system's text alone, not logged).
// While another run holds the install folder it fails at once with "Wait for the
// current update to finish first.". Every download goes through a descriptor of its
// folder opened beneath the install folder without following links. A hashing or
// flushing thread that cannot start fails the run with "could not start a thread to
// check the game files: {error}" or "... to write the game files: {error}". The
// folder is judged again as the choice judges it, with its texts: where it resolves to
// once opened and locked, and, for one yet to be made, its place before it is made.
std::expected<PatchOutcome, std::string> patch_game_files(const PatchRequest& request,
                                                          const PatchSeams& seams = {});

} // namespace tamsel::patcher
