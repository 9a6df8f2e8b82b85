// The resumable, verified download of one file: bytes go to "{target}.part" (see part_name), an
// interrupted transfer resumes with a Range request within the same call (or restarts),
// failed attempts are retried with growing waits, the SHA-256 is computed while writing,
// and only a file of the expected size and hash is flushed and renamed over the target.
// Each download owns its ".part" file from creation to rename: it holds an exclusive
// flock on it, never removes a ".part" file another download holds (in this launcher or
// another), and renames only the very file it wrote and checked.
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
// when destroyed, unless `kept` was set: with `owner` set, only while the name is still
// the file open there; without, only a file that no other download holds.
struct PartFileGuard {
    explicit PartFileGuard(std::filesystem::path p, int dir = AT_FDCWD) : path(std::move(p)), dir_fd(dir) {}
    PartFileGuard(const PartFileGuard&) = delete;
    PartFileGuard& operator=(const PartFileGuard&) = delete;
    ~PartFileGuard();
    std::filesystem::path path;
    int dir_fd = AT_FDCWD;
    int owner = -1;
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
    // Creates the file `name` in the open folder `dir_fd` exclusively and holds it locked
    // until the writer closes (see file_io::create_locked_at), after removing whatever
    // non-folder entry stood there, never following a link. Fails with "could not create
    // {}: {}", `shown` (the path as texts show it) in quoted form; the reason is "another
    // download of this file is running" when another download holds the name.
    static std::expected<PartWriter, std::string> create_at(int dir_fd, const std::string& name,
                                                            const std::filesystem::path& shown);
    // A writer without a file: every byte appended stays in memory (hashed) until
    // create_file_at gives it one. For bodies well below a mebibyte only.
    static PartWriter in_memory();
    // Gives a writer made by in_memory its file, as create_at makes it; the bytes held so
    // far are written by the next write_out or sync.
    std::expected<void, std::string> create_file_at(int dir_fd, const std::string& name,
                                                    const std::filesystem::path& shown);
    bool has_file() const { return part_file_ >= 0; }
    // The open file's descriptor, -1 without a file.
    int descriptor() const { return part_file_; }

    PartWriter(PartWriter&& other) noexcept;
    PartWriter& operator=(PartWriter&&) = delete;
    ~PartWriter();

    // Adds `bytes` to `received` and to the file's running SHA-256 and writes them at the
    // end of the file. Small pieces are gathered into large writes; once the file outgrows
    // one block, hashing and writing move to a thread of the writer's own, fed in order,
    // so a large body is received, hashed and written at the same time. The failure of a
    // write, "write failed: {}", may therefore show at a later append, at write_out or at
    // sync. Every few MiB written, starts (does not wait for) the write-back of that
    // region, so sync has little left to do.
    std::expected<void, std::string> append(std::string_view bytes);
    // Hashes and writes everything appended so far and waits for it; the file then holds
    // no buffer. Fails with "write failed: {}". Without a file it does nothing.
    std::expected<void, std::string> write_out();
    // write_out, then asks the device to start writing back what it has not been asked
    // for yet, without waiting. Fails with "write failed: {}".
    std::expected<void, std::string> start_write_back();
    // write_out, then forces the file's data to the storage device. Fails with "write failed: {}".
    std::expected<void, std::string> sync();
    // Closes the file (errors are not reported: a successful sync came before).
    void close();
    // The SHA-256 of everything written since the file was last emptied, as 64 lowercase
    // hex digits. Ends the running hash: call once, after the last append and a sync.
    std::string finish_sha256_hex();

    std::uint64_t received = 0;
    std::uint64_t reported = 0;

private:
    friend std::expected<void, std::string> restart_part_file(PartWriter& writer);
    struct HasherFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    // The bytes handed to the file since it was last emptied, and how many of them the
    // device has been asked to write back; set `off` once the file refuses write-back
    // requests (the final flush then does it all).
    struct WriteBack {
        std::uint64_t written = 0;
        std::uint64_t started = 0;
        bool off = false;
    };
    class Background;
    PartWriter(int fd, std::unique_ptr<evp_md_ctx_st, HasherFree> hasher);
    static std::expected<void, std::string> write_block(int fd, std::string_view bytes,
                                                        WriteBack& write_back);
    // Starts (never waits for) the write-back of what was written since the last request.
    static void request_write_back(int fd, WriteBack& write_back);
    std::expected<void, std::string> write_pending();
    std::expected<void, std::string> stop_background();
    std::unique_ptr<evp_md_ctx_st, HasherFree> hasher_;
    int part_file_ = -1;
    // Counted in `received`, not yet handed to the file; already hashed unless the
    // background thread runs, which hashes each block as it writes it.
    std::string pending_;
    WriteBack write_back_;
    std::unique_ptr<Background> background_;
};

// Empties the file and starts the hash and `received` afresh (`reported` stays, so bytes
// fetched a second time are not reported again). Fails with "write failed: {}" and then
// leaves the writer as it was.
std::expected<void, std::string> restart_part_file(PartWriter& writer);

// Called with n > 0 each time the bytes in the file pass the highest count reached
// before in this download (n is the excess), after those bytes are handed to the file's
// writer (which hashes and writes them in order).
using DownloadProgress = std::function<void(std::uint64_t)>;

// Files of at most this size may be received into memory, their ".part" file created
// only when they are flushed (see receive_verified_file_at).
inline constexpr std::uint64_t kCreatedAtFlushBytes = 64 * 1024;
// Whether receive_verified_file_at with `create_at_flush` holds a file of this size in memory.
inline constexpr bool held_until_flush(bool create_at_flush, std::uint64_t size) {
    return create_at_flush && size <= kCreatedAtFlushBytes;
}

// A download whose every byte has arrived and been written to its ".part" file (or, for a
// small file received with `create_at_flush`, is held in memory); what is left is the
// flush to the device, the check of the SHA-256 and the rename over the target, which
// need not happen on the thread that received it. Until replace_target succeeds,
// dropping it deletes the ".part" file.
class ReceivedFile {
public:
    ReceivedFile(ReceivedFile&&) noexcept;
    ReceivedFile& operator=(ReceivedFile&&) noexcept;
    ~ReceivedFile();

    // Creates the ".part" file if it does not exist yet, writes it and asks the device to
    // start writing it back, without waiting. Flushing several files goes fastest with
    // this called for all of them before the first flush_and_check: the fsyncs then share
    // the file system's journal commits. Fails with "could not create {}: {}" or "write
    // failed: {}"; nothing else is to be done with the file after a failure.
    std::expected<void, std::string> start_flush();
    // Creates the ".part" file if it does not exist yet and writes it, forces the data to
    // the device and checks its SHA-256. The file stays open, and locked, until the rename
    // or the drop. Fails with "could not create {}: {}", "write failed: {}" or "integrity
    // check failed: sha256 {}, manifest expects {}".
    std::expected<void, std::string> flush_and_check();
    // Whether the ".part" file has been created by now (it is from the start unless the
    // file was received into memory).
    bool part_file_created() const;
    // After flush_and_check: renames the ".part" file over the target, after checking that
    // the name is still the file this download wrote. Fails with "could not replace {}:
    // {}", the reason "its part file was replaced by another program" when it is not.
    std::expected<void, std::string> replace_target();

private:
    friend std::expected<ReceivedFile, std::string>
    receive_verified_file_at(net::HttpClient&, std::string_view, int, const std::string&,
                             const std::filesystem::path&, std::uint64_t, std::string_view,
                             const DownloadProgress&, const Sleeper&, bool);
    struct State;
    explicit ReceivedFile(std::unique_ptr<State> state);
    std::expected<void, std::string> create_part_file();
    std::unique_ptr<State> state_;
};

// Downloads `url` (checked by the caller; sent as given) with `client` to `target`, which
// afterwards holds a complete file of `expected_size` bytes whose SHA-256 is
// `expected_sha256` (any letter case), or is left as it was. A ".part" file found at the
// start is deleted, never resumed, unless another download holds it: then the call
// fails at once ("could not create {}: another download of this file is running") and
// leaves it. Answers 5xx, 408 and 429, lost connections and cut bodies are retried after
// the waits of DOWNLOAD_RETRY_DELAYS_MS (at most five retries); a cut body resumes with
// "Range: bytes=N-". A body that broke off after its last expected byte goes straight
// to the checks. Fails with one sentence: "could not create folder: {}",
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

// The reception half of download_verified_file_at: every attempt, retry and wait, up to
// a ".part" file holding all `expected_size` bytes, written out. Fails with the same texts
// before the flush; the ".part" file is then gone. The result keeps a descriptor of its
// own of the folder, so the caller may close `dir_fd` at once.
// With `create_at_flush`, a file of at most kCreatedAtFlushBytes is received into memory
// and its ".part" file is created by flush_and_check, on whichever thread runs it (which
// then also fails with "could not create {}: {}"): creating a file waits for the file
// system's journal whenever another thread's flush is committing it, and a receiving
// thread that waits for that leaves the network idle.
std::expected<ReceivedFile, std::string>
receive_verified_file_at(net::HttpClient& client, std::string_view url, int dir_fd, const std::string& name,
                         const std::filesystem::path& shown, std::uint64_t expected_size,
                         std::string_view expected_sha256, const DownloadProgress& on_progress,
                         const Sleeper& sleeper = real_sleeper(), bool create_at_flush = false);

} // namespace tamsel::integrity
