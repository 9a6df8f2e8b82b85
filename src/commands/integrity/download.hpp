// The resumable, verified download of one file: bytes go to "{target}.part", an
// interrupted transfer resumes with a Range request within the same call (or restarts),
// failed attempts are retried with growing waits, the SHA-256 is computed while writing,
// and only a file of the expected size and hash is flushed and renamed over the target.
// Writes nothing to the log; callers log the outcome.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace tamsel::integrity {

inline constexpr std::array<std::uint64_t, 5> DOWNLOAD_RETRY_DELAYS_MS{1000, 3000, 6000, 10000, 20000};

// Waits between attempts. Tests replace it; the program uses real_sleeper().
using Sleeper = std::function<void(std::chrono::milliseconds)>;
const Sleeper& real_sleeper();

// The path with ".part" appended to its whole text.
std::filesystem::path part_path(const std::filesystem::path& target);

// The first byte position of a Content-Range value ("bytes 100-199/200"), or nullopt.
std::optional<std::uint64_t> parse_content_range(std::string_view value);

// Deletes the file at `path` when destroyed, unless `kept` was set.
struct PartFileGuard {
    explicit PartFileGuard(std::filesystem::path p) : path(std::move(p)) {}
    PartFileGuard(const PartFileGuard&) = delete;
    PartFileGuard& operator=(const PartFileGuard&) = delete;
    ~PartFileGuard();
    std::filesystem::path path;
    bool kept = false;
};

// Called with n > 0 each time the bytes in the file pass the highest count reached
// before in this download (n is the excess), after those bytes are hashed and written.
using DownloadProgress = std::function<void(std::uint64_t)>;

std::expected<void, std::string> download_verified_file(net::HttpClient& client, std::string_view url,
                                                        const std::filesystem::path& target,
                                                        std::uint64_t expected_size,
                                                        std::string_view expected_sha256,
                                                        const DownloadProgress& on_progress,
                                                        const Sleeper& sleeper = real_sleeper());

}  // namespace tamsel::integrity
