#include "commands/integrity/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/file_io.hpp"
#include "util/text.hpp"

namespace tamsel::integrity {

namespace {

constexpr std::size_t kWriteBlockBytes = 1024 * 1024;
// How far a file grows between two write-back requests: long runs for the device, and
// little left over for the final flush.
constexpr std::uint64_t kWriteBackBytes = 8 * 1024 * 1024;
// Blocks the hashing thread may lag behind the receiving one: enough to ride out a slow
// write, little memory.
constexpr std::size_t kBlocksInFlight = 4;
static_assert(kCreatedAtFlushBytes < kWriteBlockBytes, "a file held in memory never reaches a write");

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::string path_text(const std::filesystem::path& path) {
    return text::quoted(path.native());
}

std::string write_failed(std::string_view why) {
    return "write failed: " + std::string(why);
}

// A locked ".part" file of its own, or "could not create {}: {}".
std::expected<int, std::string> create_part_at(int dir_fd, const std::string& name,
                                               const std::filesystem::path& shown) {
    auto fd = file_io::create_locked_at(dir_fd, name, 0644);
    if (fd)
        return fd;
    const std::string why =
        fd.error() == file_io::kHeldByAnother ? "another download of this file is running" : fd.error();
    return std::unexpected("could not create " + path_text(shown) + ": " + why);
}

std::string_view trim_white_space(std::string_view s) {
    if (text::is_valid_utf8(s))
        return text::trim(s);
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
        s.remove_suffix(1);
    return s;
}

// Bytes 32 to 126 and tab: anything else in a Content-Range value makes it unreadable.
bool is_visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 32 || c > 126))
            return false;
    }
    return true;
}

// A running SHA-256 that cannot be set up is a broken OpenSSL, not a download failure.
void start_sha256(evp_md_ctx_st* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be started");
}

void update_sha256(evp_md_ctx_st* ctx, std::string_view bytes) {
    if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

struct AttemptFailure {
    bool retryable = false;
    std::string error_text;
};

} // namespace

const Sleeper& real_sleeper() {
    static const Sleeper sleeper = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    return sleeper;
}

std::string part_name(std::string_view name) {
    constexpr std::size_t kNameMax = 255;
    constexpr std::string_view kSuffix = ".part";
    if (name.size() + kSuffix.size() <= kNameMax)
        return std::string(name) + std::string(kSuffix);
    // A name of 251 to 255 bytes is valid but leaves no room for the suffix. The digest
    // keeps two long names with the same beginning apart.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(name.substr(0, 200)) + "~" + text::hex_lower(digest, 8) + std::string(kSuffix);
}

std::filesystem::path part_path(const std::filesystem::path& target) {
    const auto& text = target.native();
    const auto slash = text.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return std::filesystem::path(text.substr(0, start) + part_name(std::string_view(text).substr(start)));
}

std::optional<std::uint64_t> parse_content_range(std::string_view value) {
    value = trim_white_space(value);
    if (value.size() < 6 || !value.starts_with("bytes "))
        return std::nullopt;
    std::string_view piece = value.substr(6);
    piece = piece.substr(0, piece.find('-'));
    piece = trim_white_space(piece);
    if (piece.empty() || piece == "+")
        return std::nullopt;
    if (piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t position = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), position);
    if (ec != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return position;
}

PartFileGuard::~PartFileGuard() {
    if (kept)
        return;
    // unlink, not remove: a folder that happens to bear the name is not ours to delete.
    if (owner >= 0) {
        if (file_io::names_file_at(dir_fd, path.native(), owner))
            (void)::unlinkat(dir_fd, path.c_str(), 0);
        return;
    }
    file_io::remove_unheld_at(dir_fd, path.native());
}

void PartWriter::HasherFree::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

// Hashes and writes the blocks of a large body in order on a thread of its own, so the
// receiving thread only copies bytes: on one thread, the SHA-256 of a large download costs
// about a third of its time. It uses the writer's file and hash state, which the writer
// leaves alone until finish() has returned.
class PartWriter::Background {
public:
    Background(int fd, evp_md_ctx_st* hasher, WriteBack write_back)
        : fd_(fd), hasher_(hasher), write_back_(write_back), thread_([this] { run(); }) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // Drops what is still queued; the block in hand is finished first.
    ~Background() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Queues `block` and leaves an empty buffer in its place; waits while the thread is
    // kBlocksInFlight blocks behind. Fails with the first write failure.
    std::expected<void, std::string> submit(std::string& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kBlocksInFlight || failed(); });
        if (auto failure = take_failure(); !failure)
            return failure;
        queue_.push_back(std::move(block));
        if (spare_.empty()) {
            block = std::string();
            block.reserve(kWriteBlockBytes);
        } else {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        changed_.notify_all();
        return {};
    }

    // Waits until every queued block is hashed and written; yields where the write-back
    // stands, or the first write failure.
    std::expected<WriteBack, std::string> finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || failed(); });
        if (auto failure = take_failure(); !failure)
            return std::unexpected(failure.error());
        return write_back_;
    }

private:
    bool failed() const { return error_.has_value() || thrown_ != nullptr; }
    // A broken OpenSSL surfaces on the receiving thread, as it did when hashing there.
    std::expected<void, std::string> take_failure() {
        if (thrown_)
            std::rethrow_exception(std::exchange(thrown_, nullptr));
        if (error_)
            return std::unexpected(*error_);
        return {};
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            std::string block = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // After a failure the rest is only drained: the download is failing anyway.
            const bool skip = failed();
            lock.unlock();
            std::expected<void, std::string> wrote;
            std::exception_ptr thrown;
            if (!skip) {
                try {
                    update_sha256(hasher_, block);
                    wrote = write_block(fd_, block, write_back_);
                } catch (...) {
                    thrown = std::current_exception();
                }
            }
            block.clear();
            lock.lock();
            busy_ = false;
            if (thrown)
                thrown_ = thrown;
            else if (!wrote)
                error_ = wrote.error();
            if (spare_.size() < kBlocksInFlight)
                spare_.push_back(std::move(block));
            changed_.notify_all();
        }
    }

    const int fd_;
    evp_md_ctx_st* const hasher_;
    WriteBack write_back_; // the thread's own while it runs
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;
    std::optional<std::string> error_;
    std::exception_ptr thrown_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

PartWriter::PartWriter(int fd, std::unique_ptr<evp_md_ctx_st, HasherFree> hasher)
    : hasher_(std::move(hasher)), part_file_(fd) {}

PartWriter::PartWriter(PartWriter&& other) noexcept
    : received(other.received), reported(other.reported), hasher_(std::move(other.hasher_)),
      part_file_(std::exchange(other.part_file_, -1)), pending_(std::move(other.pending_)),
      write_back_(other.write_back_), background_(std::move(other.background_)) {}

PartWriter::~PartWriter() {
    close();
}

std::expected<PartWriter, std::string> PartWriter::create(const std::filesystem::path& part) {
    std::unique_ptr<evp_md_ctx_st, HasherFree> hasher(EVP_MD_CTX_new());
    if (!hasher)
        throw std::bad_alloc();
    start_sha256(hasher.get());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected("could not create " + path_text(part) + ": " + system_text(errno));
    return PartWriter(fd, std::move(hasher));
}

std::expected<PartWriter, std::string> PartWriter::create_at(int dir_fd, const std::string& name,
                                                             const std::filesystem::path& shown) {
    std::unique_ptr<evp_md_ctx_st, HasherFree> hasher(EVP_MD_CTX_new());
    if (!hasher)
        throw std::bad_alloc();
    start_sha256(hasher.get());
    auto fd = create_part_at(dir_fd, name, shown);
    if (!fd)
        return std::unexpected(fd.error());
    return PartWriter(*fd, std::move(hasher));
}

PartWriter PartWriter::in_memory() {
    std::unique_ptr<evp_md_ctx_st, HasherFree> hasher(EVP_MD_CTX_new());
    if (!hasher)
        throw std::bad_alloc();
    start_sha256(hasher.get());
    return PartWriter(-1, std::move(hasher));
}

std::expected<void, std::string> PartWriter::create_file_at(int dir_fd, const std::string& name,
                                                            const std::filesystem::path& shown) {
    auto fd = create_part_at(dir_fd, name, shown);
    if (!fd)
        return std::unexpected(fd.error());
    part_file_ = *fd;
    return {};
}

// Left alone, the kernel writes a large download back late, and the fsync before the
// rename then waits for most of the file. Asking for the write-back of each region as it
// completes lets the device work while the rest arrives. Only the start is asked for,
// never a wait: the download does not stall on the device, and a write failure stays on
// the file's record for that fsync to report.
std::expected<void, std::string> PartWriter::write_block(int fd, std::string_view bytes,
                                                         WriteBack& write_back) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(write_failed(system_text(errno)));
        }
        if (wrote == 0)
            return std::unexpected(write_failed("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        write_back.written += static_cast<std::uint64_t>(wrote);
    }
    if (write_back.written - write_back.started >= kWriteBackBytes)
        request_write_back(fd, write_back);
    return {};
}

void PartWriter::request_write_back(int fd, WriteBack& write_back) {
    if (write_back.off || write_back.written == write_back.started)
        return;
    if (::sync_file_range(fd, static_cast<off_t>(write_back.started),
                          static_cast<off_t>(write_back.written - write_back.started),
                          SYNC_FILE_RANGE_WRITE) != 0) {
        // A file system or file kind without it: the final flush does all the work.
        write_back.off = true;
        return;
    }
    write_back.started = write_back.written;
}

std::expected<void, std::string> PartWriter::write_pending() {
    auto wrote = write_block(part_file_, pending_, write_back_);
    pending_.clear();
    return wrote;
}

std::expected<void, std::string> PartWriter::stop_background() {
    if (!background_)
        return {};
    auto state = background_->finish();
    background_.reset();
    if (!state)
        return std::unexpected(state.error());
    write_back_ = *state;
    return {};
}

std::expected<void, std::string> PartWriter::append(std::string_view bytes) {
    received += bytes.size();
    if (part_file_ < 0) {
        update_sha256(hasher_.get(), bytes);
        pending_.append(bytes);
        return {};
    }
    if (background_) {
        pending_.append(bytes);
        if (pending_.size() >= kWriteBlockBytes)
            return background_->submit(pending_);
        return {};
    }
    update_sha256(hasher_.get(), bytes);
    // The transport hands over one TLS record (16 KiB) at a time; gathering them into
    // blocks of a mebibyte cuts the write calls, which are a good part of the cost.
    std::expected<void, std::string> wrote;
    if (pending_.empty() && bytes.size() >= kWriteBlockBytes) {
        wrote = write_block(part_file_, bytes, write_back_);
    } else {
        pending_.append(bytes);
        if (pending_.size() < kWriteBlockBytes)
            return {};
        wrote = write_pending();
    }
    // A body past its first block is worth a thread of its own; a small file never
    // pays for one.
    if (wrote)
        background_ = std::make_unique<Background>(part_file_, hasher_.get(), write_back_);
    return wrote;
}

std::expected<void, std::string> PartWriter::write_out() {
    if (part_file_ < 0)
        return {};
    std::expected<void, std::string> wrote;
    if (background_) {
        if (!pending_.empty())
            wrote = background_->submit(pending_);
        if (auto stopped = stop_background(); wrote && !stopped)
            wrote = std::move(stopped);
    } else {
        wrote = write_pending();
    }
    // A written-out file waiting for its flush holds no buffer.
    std::string().swap(pending_);
    return wrote;
}

std::expected<void, std::string> PartWriter::start_write_back() {
    if (auto wrote = write_out(); !wrote)
        return wrote;
    if (part_file_ >= 0)
        request_write_back(part_file_, write_back_);
    return {};
}

std::expected<void, std::string> PartWriter::sync() {
    if (auto wrote = write_out(); !wrote)
        return wrote;
    if (::fsync(part_file_) != 0)
        return std::unexpected(write_failed(system_text(errno)));
    return {};
}

void PartWriter::close() {
    background_.reset();
    if (part_file_ >= 0)
        ::close(std::exchange(part_file_, -1));
}

std::string PartWriter::finish_sha256_hex() {
    // Its failure was reported by the sync that came first.
    (void)stop_background();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hasher_.get(), digest, &length) != 1)
        throw std::runtime_error("SHA-256 could not be finished");
    return text::hex_lower(digest, length);
}

std::expected<void, std::string> restart_part_file(PartWriter& writer) {
    // The blocks already queued are written and hashed before the file and hash are
    // emptied; what is still gathered is simply dropped.
    writer.pending_.clear();
    if (auto stopped = writer.stop_background(); !stopped)
        return stopped;
    if (writer.part_file_ < 0) {
        start_sha256(writer.hasher_.get());
        writer.received = 0;
        return {};
    }
    if (::ftruncate(writer.part_file_, 0) != 0)
        return std::unexpected(write_failed(system_text(errno)));
    if (::lseek(writer.part_file_, 0, SEEK_SET) < 0)
        return std::unexpected(write_failed(system_text(errno)));
    writer.write_back_ = {};
    start_sha256(writer.hasher_.get());
    writer.received = 0;
    return {};
}

namespace {

// One request for what the file still lacks, its body appended to the file.
std::expected<void, AttemptFailure> run_attempt(net::HttpClient& client, std::string_view url,
                                                PartWriter& writer, std::uint64_t expected_size,
                                                const DownloadProgress& on_progress) {
    net::HttpRequest request{.method = "GET", .url = std::string(url)};
    if (writer.received > 0)
        request.headers.push_back({"Range", "bytes=" + std::to_string(writer.received) + "-"});

    // Set by the handlers when they stop the transfer; the client then reports Stopped.
    std::optional<AttemptFailure> refusal;
    const auto refuse = [&](bool retryable, std::string text) {
        refusal = AttemptFailure{retryable, std::move(text)};
        return false;
    };
    const auto size_mismatch = [&](std::uint64_t reported_total) {
        return refuse(false, "server reports " + std::to_string(reported_total) +
                                 " bytes, manifest expects " + std::to_string(expected_size));
    };

    auto on_head = [&](const net::HttpResponseHead& head) {
        const int status = head.status;
        if (status == 206) {
            if (writer.received == 0)
                return refuse(false, "server returned " + net::status_text(status) +
                                         " without being asked for part of the file");
            const auto range = head.header("content-range");
            std::optional<std::uint64_t> position;
            if (range && is_visible_ascii(*range))
                position = parse_content_range(*range);
            if (!position || *position != writer.received) {
                if (auto emptied = restart_part_file(writer); !emptied)
                    return refuse(false, emptied.error());
                return refuse(true, "server resumed at the wrong place");
            }
            if (const auto length = head.content_length()) {
                const std::uint64_t rest = *position > expected_size ? 0 : expected_size - *position;
                if (*length != rest)
                    return size_mismatch(*length + writer.received);
            }
            return true;
        }
        if (status >= 200 && status <= 299) {
            // The server ignored the Range and sends the whole file again.
            if (writer.received > 0) {
                if (auto emptied = restart_part_file(writer); !emptied)
                    return refuse(false, emptied.error());
            }
            if (const auto length = head.content_length(); length && *length != expected_size)
                return size_mismatch(*length);
            return true;
        }
        const bool transient = (status >= 500 && status <= 599) || status == 408 || status == 429;
        return refuse(transient, "server returned " + net::status_text(status));
    };

    auto on_body = [&](std::string_view piece) {
        // Checked before anything of the piece is hashed or written, so the file never
        // holds more than the expected size.
        if (piece.size() > expected_size - writer.received)
            return refuse(false, "server sent more than the " + std::to_string(expected_size) +
                                     " bytes the manifest allows");
        if (auto wrote = writer.append(piece); !wrote)
            return refuse(false, wrote.error());
        if (writer.received > writer.reported) {
            const std::uint64_t excess = writer.received - writer.reported;
            writer.reported = writer.received;
            if (on_progress)
                on_progress(excess);
        }
        return true;
    };

    auto sent = client.send(request, on_head, on_body);
    if (!sent) {
        const auto& error = sent.error();
        if (error.kind == net::HttpErrorKind::Stopped && refusal)
            return std::unexpected(std::move(*refusal));
        if (error.kind == net::HttpErrorKind::BodyBroken) {
            // Every expected byte is here and only the end of the answer went missing: a new
            // request for "bytes=SIZE-" would draw 416 from a correct server, so the
            // checks decide instead.
            if (writer.received == expected_size)
                return {};
            return std::unexpected(AttemptFailure{true, "download interrupted: " + error.text});
        }
        return std::unexpected(AttemptFailure{true, "request failed: " + error.text});
    }
    if (writer.received < expected_size)
        return std::unexpected(AttemptFailure{true, "download interrupted: received " +
                                                        std::to_string(writer.received) + " of " +
                                                        std::to_string(expected_size) + " bytes"});
    return {};
}

} // namespace

struct ReceivedFile::State {
    // The folder's descriptor, the receiver's own: the rename may come after the caller
    // closed theirs. Declared first, so it is closed last.
    struct Folder {
        int fd;
        ~Folder() { ::close(fd); }
    } folder;
    // Its file stays open, and so locked, until the guard has done its work.
    PartWriter writer;
    PartFileGuard guard;
    std::string name;
    std::filesystem::path shown;
    std::string expected_sha256;
    bool created = false;
};

ReceivedFile::ReceivedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReceivedFile::ReceivedFile(ReceivedFile&&) noexcept = default;
ReceivedFile& ReceivedFile::operator=(ReceivedFile&&) noexcept = default;
ReceivedFile::~ReceivedFile() = default;

std::expected<void, std::string> ReceivedFile::create_part_file() {
    if (state_->created)
        return {};
    if (auto made = state_->writer.create_file_at(state_->folder.fd, state_->guard.path.native(),
                                                  part_path(state_->shown));
        !made)
        return made;
    state_->guard.owner = state_->writer.descriptor();
    state_->created = true;
    return {};
}

std::expected<void, std::string> ReceivedFile::start_flush() {
    if (auto made = create_part_file(); !made)
        return made;
    return state_->writer.start_write_back();
}

std::expected<void, std::string> ReceivedFile::flush_and_check() {
    PartWriter& writer = state_->writer;
    if (auto made = create_part_file(); !made)
        return made;
    if (auto synced = writer.sync(); !synced)
        return synced;
    const std::string actual = writer.finish_sha256_hex();
    if (!text::equals_ignore_ascii_case(actual, state_->expected_sha256))
        return std::unexpected("integrity check failed: sha256 " + actual + ", manifest expects " +
                               state_->expected_sha256);
    return {};
}

bool ReceivedFile::part_file_created() const {
    return state_->created;
}

std::expected<void, std::string> ReceivedFile::replace_target() {
    const int dir_fd = state_->folder.fd;
    // Under the lock no other download can remove or replace the file, so the name checked
    // here is still the file when it is renamed.
    if (!file_io::names_file_at(dir_fd, state_->guard.path.native(), state_->writer.descriptor()))
        return std::unexpected("could not replace " + path_text(state_->shown) +
                               ": its part file was replaced by another program");
    if (::renameat(dir_fd, state_->guard.path.c_str(), dir_fd, state_->name.c_str()) != 0)
        return std::unexpected("could not replace " + path_text(state_->shown) + ": " + system_text(errno));
    state_->guard.kept = true;
    state_->writer.close();
    return {};
}

std::expected<ReceivedFile, std::string>
receive_verified_file_at(net::HttpClient& client, std::string_view url, int dir_fd, const std::string& name,
                         const std::filesystem::path& shown, std::uint64_t expected_size,
                         std::string_view expected_sha256, const DownloadProgress& on_progress,
                         const Sleeper& sleeper, bool create_at_flush) {
    const std::string part = part_name(name);
    const int own_dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (own_dir < 0)
        return std::unexpected("could not create " + path_text(part_path(shown)) + ": " + system_text(errno));
    // A ".part" file of an earlier run is never resumed: nothing says it came from this
    // URL. Creating it removes whatever stood at the name first, unless another download
    // holds it.
    const bool in_memory = held_until_flush(create_at_flush, expected_size);
    auto created = in_memory ? std::expected<PartWriter, std::string>(PartWriter::in_memory())
                             : PartWriter::create_at(own_dir, part, part_path(shown));
    if (!created) {
        ::close(own_dir);
        return std::unexpected(created.error());
    }
    // The guard is armed at once, also for a file held in memory: a failed download then
    // leaves no ".part" file behind, as when it was created first.
    auto state = std::unique_ptr<ReceivedFile::State>(new ReceivedFile::State{{own_dir},
                                                                              std::move(*created),
                                                                              PartFileGuard(part, own_dir),
                                                                              name,
                                                                              shown,
                                                                              std::string(expected_sha256),
                                                                              !in_memory});
    state->guard.owner = state->writer.descriptor();
    PartWriter& writer = state->writer;

    for (std::size_t retries = 0;; ++retries) {
        auto attempt = run_attempt(client, url, writer, expected_size, on_progress);
        if (attempt)
            break;
        if (!attempt.error().retryable || retries == DOWNLOAD_RETRY_DELAYS_MS.size())
            return std::unexpected(std::move(attempt.error().error_text));
        const std::chrono::milliseconds wait(DOWNLOAD_RETRY_DELAYS_MS[retries]);
        (sleeper ? sleeper : real_sleeper())(wait);
    }
    if (auto wrote = writer.write_out(); !wrote)
        return std::unexpected(wrote.error());
    return ReceivedFile(std::move(state));
}

std::expected<void, std::string>
download_verified_file_at(net::HttpClient& client, std::string_view url, int dir_fd, const std::string& name,
                          const std::filesystem::path& shown, std::uint64_t expected_size,
                          std::string_view expected_sha256, const DownloadProgress& on_progress,
                          const Sleeper& sleeper) {
    auto received = receive_verified_file_at(client, url, dir_fd, name, shown, expected_size, expected_sha256,
                                             on_progress, sleeper);
    if (!received)
        return std::unexpected(received.error());
    if (auto checked = received->flush_and_check(); !checked)
        return checked;
    return received->replace_target();
}

std::expected<void, std::string>
download_verified_file(net::HttpClient& client, std::string_view url, const std::filesystem::path& target,
                       std::uint64_t expected_size, std::string_view expected_sha256,
                       const DownloadProgress& on_progress, const Sleeper& sleeper) {
    std::error_code ec;
    const auto parent = target.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return std::unexpected("could not create folder: " + ec.message());
    }
    // The caller's own folder, links in it included; from here on every step goes
    // through this descriptor.
    const int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return std::unexpected("could not create folder: " + system_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{dir_fd};
    return download_verified_file_at(client, url, dir_fd, target.filename().native(), target, expected_size,
                                     expected_sha256, on_progress, sleeper);
}

} // namespace tamsel::integrity
