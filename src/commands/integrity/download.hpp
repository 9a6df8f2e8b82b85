// The resumable, verified download of one file: bytes go to "{target}.part" (see part_name), an
// interrupted transfer resumes with a Range request within the same call (or restarts),
// failed attempts are retried with growing waits, the SHA-256 is computed while writing,
// and only a file of the expected size and hash is flushed and renamed over the target.
// Writes nothing to the log; callers log the outcome.
#pragma once

#include <fcntl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

struct evp_md_ctx_st;

namespace tamsel::integrity {

inline constexpr std::array<std::uint64_t, 5> DOWNLOAD_RETRY_DELAYS_MS{1000, 3000, 6000, 10000, 20000};

// Waits between attempts. Tests replace it; the program uses real_sleeper() (an empty
// Sleeper waits for real too).
using Sleeper = std::function<void(std::chrono::milliseconds)>;
const Sleeper& real_sleeper();

// The name of the ".part" file of a file named `name`: the name with ".part" appended,
// or, when that would pass the file-name limit of 255 bytes, the first 200 bytes of the
// name, "~", 16 hex digits of the name's SHA-256 and ".part". Manifest names never end
// in ".part", so a part name never collides with a listed file.
std::string part_name(std::string_view name);

// The target's path with its last component replaced by part_name of it; for every name
// that leaves room for the suffix, the path with ".part" appended to its whole text.
std::filesystem::path part_path(const std::filesystem::path& target);

// The first byte position of a Content-Range value ("bytes 100-199/200"), or nullopt.
std::optional<std::uint64_t> parse_content_range(std::string_view value);

// Deletes the file at `path` (relative to the open folder `dir_fd` when one is given)
// when destroyed, unless `kept` was set.
struct PartFileGuard {
    explicit PartFileGuard(std::filesystem::path p, int dir = AT_FDCWD) : path(std::move(p)), dir_fd(dir) {}
    PartFileGuard(const PartFileGuard&) = delete;
    PartFileGuard& operator=(const PartFileGuard&) = delete;
    ~PartFileGuard();
    std::filesystem::path path;
    int dir_fd = AT_FDCWD;
    bool kept = false;
};

// The open ".part" file of one download: every byte handed to it since it was last
// emptied has gone through its running SHA-256, and `received` counts them (it is also
// where the next Range request starts). `reported` is the highest `received` handed to the
// progress callback in this download; emptying the file does not lower it.
class PartWriter {
public:
    // Opens `part` for writing, creating it or cutting it to zero length; a link at the
    // name is refused, not followed. Downloads use create_at.
    // Fails with "could not create {}: {}" (the path in quoted form, the system's reason).
    static std::expected<PartWriter, std::string> create(const std::filesystem::path& part);
    // Creates the file `name` in the open folder `dir_fd` exclusively, after removing
    // whatever non-folder entry stood there, never following a link. Fails with "could
    // not create {}: {}", `shown` (the path as texts show it) in quoted form.
    static std::expected<PartWriter, std::string> create_at(int dir_fd, const std::string& name,
                                                            const std::filesystem::path& shown);

    PartWriter(PartWriter&& other) noexcept;
    PartWriter& operator=(PartWriter&&) = delete;
    ~PartWriter();

    // Hashes `bytes`, adds them to `received` and writes them at the end of the file;
    // small pieces are gathered into large writes, so the failure of a write, "write
    // failed: {}", may show at a later append or at sync. Every few MiB written, starts
    // (does not wait for) the write-back of that region, so sync has little left to do.
    std::expected<void, std::string> append(std::string_view bytes);
    // Writes what is still gathered and forces the file's data to the storage device.
    // Fails with "write failed: {}".
    std::expected<void, std::string> sync();
    // Closes the file (errors are not reported: a successful sync came before).
    void close();
    // The SHA-256 of everything written since the file was last emptied, as 64 lowercase
    // hex digits. Ends the running hash: call once, after the last append.
    std::string finish_sha256_hex();

    std::uint64_t received = 0;
    std::uint64_t reported = 0;

private:
    friend std::expected<void, std::string> restart_part_file(PartWriter& writer);
    struct HasherFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    PartWriter(int fd, std::unique_ptr<evp_md_ctx_st, HasherFree> hasher);
    std::expected<void, std::string> write_all(std::string_view bytes);
    std::expected<void, std::string> write_pending();
    void start_write_back();
    std::unique_ptr<evp_md_ctx_st, HasherFree> hasher_;
    int part_file_ = -1;
    // Hashed and counted in `received`, not yet handed to the file.
    std::string pending_;
    // Bytes handed to the file since it was last emptied, and how many of them the
    // device has been asked to write back.
    std::uint64_t written_ = 0;
    std::uint64_t write_back_started_ = 0;
    // Set once the file refuses write-back requests; the final flush then does it all.
    bool write_back_off_ = false;
};

// Empties the file and starts the hash and `received` afresh (`reported` stays, so bytes
// fetched a second time are not reported again). Fails with "write failed: {}" and then
// leaves the writer as it was.
std::expected<void, std::string> restart_part_file(PartWriter& writer);

// Called with n > 0 each time the bytes in the file pass the highest count reached
// before in this download (n is the excess), after those bytes are hashed and handed
// to the file's writer.
using DownloadProgress = std::function<void(std::uint64_t)>;

// Downloads `url` (checked by the caller; sent as given) with `client` to `target`, which
// afterwards holds a complete file of `expected_size` bytes whose SHA-256 is
// `expected_sha256` (any letter case), or is left as it was. A ".part" file found at the
// start is deleted, never resumed. Answers 5xx, 408 and 429, lost connections and cut
// bodies are retried after the waits of DOWNLOAD_RETRY_DELAYS_MS (at most five retries);
// a cut body resumes with "Range: bytes=N-". A body that broke off after its last expected
// byte goes straight to the checks. Fails with one sentence: "could not create folder: {}",
// "could not create {}: {}", "request failed: {}", "server returned {}", "server returned
// {} without being asked for part of the file", "server resumed at the wrong place",
// "server reports {} bytes, manifest expects {}", "download interrupted: {}",
// "download interrupted: received {} of {} bytes", "server sent more than the {} bytes
// the manifest allows", "write failed: {}", "integrity check failed: sha256 {}, manifest
// expects {}" or "could not replace {}: {}". The ".part" file is gone after every failure,
// also when `on_progress` or `sleeper` throws.
std::expected<void, std::string>
download_verified_file(net::HttpClient& client, std::string_view url, const std::filesystem::path& target,
                       std::uint64_t expected_size, std::string_view expected_sha256,
                       const DownloadProgress& on_progress, const Sleeper& sleeper = real_sleeper());

// The same download into the file `name` of the open folder `dir_fd`, which stays open
// for the call. The ".part" file is created, written, flushed and renamed over `name`
// through that descriptor, so a link swapped into the folder's path at any time cannot
// redirect a byte. `shown` is the target's path as the failure texts show it; the folder
// is not created here, so "could not create folder: {}" does not occur.
std::expected<void, std::string>
download_verified_file_at(net::HttpClient& client, std::string_view url, int dir_fd, const std::string& name,
                          const std::filesystem::path& shown, std::uint64_t expected_size,
                          std::string_view expected_sha256, const DownloadProgress& on_progress,
                          const Sleeper& sleeper = real_sleeper());

} // namespace tamsel::integrity
