#include "commands/integrity/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "util/file_io.hpp"
#include "util/text.hpp"

namespace tamsel::integrity {

namespace {

constexpr std::size_t kWriteBlockBytes = 1024 * 1024;
// How far a file grows between two write-back requests: long runs for the device, and
// little left over for the final flush.
constexpr std::uint64_t kWriteBackBytes = 8 * 1024 * 1024;

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::string path_text(const std::filesystem::path& path) {
    return text::quoted(path.native());
}

std::string write_failed(std::string_view why) {
    return "write failed: " + std::string(why);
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
    // unlink, not remove: a folder that happens to bear the name is not ours to delete.
    if (!kept)
        (void)::unlinkat(dir_fd, path.c_str(), 0);
}

void PartWriter::HasherFree::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

PartWriter::PartWriter(int fd, std::unique_ptr<evp_md_ctx_st, HasherFree> hasher)
    : hasher_(std::move(hasher)), part_file_(fd) {
    pending_.reserve(kWriteBlockBytes);
}

PartWriter::PartWriter(PartWriter&& other) noexcept
    : received(other.received), reported(other.reported), hasher_(std::move(other.hasher_)),
      part_file_(std::exchange(other.part_file_, -1)), pending_(std::move(other.pending_)),
      written_(other.written_), write_back_started_(other.write_back_started_),
      write_back_off_(other.write_back_off_) {}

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
    auto fd = file_io::create_exclusive_at(dir_fd, name, 0644);
    if (!fd)
        return std::unexpected("could not create " + path_text(shown) + ": " + fd.error());
    return PartWriter(*fd, std::move(hasher));
}

std::expected<void, std::string> PartWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(part_file_, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(write_failed(system_text(errno)));
        }
        if (wrote == 0)
            return std::unexpected(write_failed("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        written_ += static_cast<std::uint64_t>(wrote);
    }
    start_write_back();
    return {};
}

// Left alone, the kernel writes a large download back late, and the fsync before the
// rename then waits for most of the file. Asking for the write-back of each region as it
// completes lets the device work while the rest arrives. Only the start is asked for,
// never a wait: the download does not stall on the device, and a write failure stays on
// the file's record for that fsync to report.
void PartWriter::start_write_back() {
    if (write_back_off_ || written_ - write_back_started_ < kWriteBackBytes)
        return;
    if (::sync_file_range(part_file_, static_cast<off_t>(write_back_started_),
                          static_cast<off_t>(written_ - write_back_started_), SYNC_FILE_RANGE_WRITE) != 0) {
        // A file system or file kind without it: the final flush does all the work.
        write_back_off_ = true;
        return;
    }
    write_back_started_ = written_;
}

std::expected<void, std::string> PartWriter::write_pending() {
    auto wrote = write_all(pending_);
    pending_.clear();
    return wrote;
}

std::expected<void, std::string> PartWriter::append(std::string_view bytes) {
    if (EVP_DigestUpdate(hasher_.get(), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
    received += bytes.size();
    // The transport hands over one TLS record (16 KiB) at a time; gathering them into
    // blocks of a mebibyte cuts the write calls, which are a good part of the cost.
    if (pending_.empty() && bytes.size() >= kWriteBlockBytes)
        return write_all(bytes);
    pending_.append(bytes);
    if (pending_.size() >= kWriteBlockBytes)
        return write_pending();
    return {};
}

std::expected<void, std::string> PartWriter::sync() {
    if (auto wrote = write_pending(); !wrote)
        return wrote;
    if (::fsync(part_file_) != 0)
        return std::unexpected(write_failed(system_text(errno)));
    return {};
}

void PartWriter::close() {
    if (part_file_ >= 0)
        ::close(std::exchange(part_file_, -1));
}

std::string PartWriter::finish_sha256_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hasher_.get(), digest, &length) != 1)
        throw std::runtime_error("SHA-256 could not be finished");
    return text::hex_lower(digest, length);
}

std::expected<void, std::string> restart_part_file(PartWriter& writer) {
    if (::ftruncate(writer.part_file_, 0) != 0)
        return std::unexpected(write_failed(system_text(errno)));
    if (::lseek(writer.part_file_, 0, SEEK_SET) < 0)
        return std::unexpected(write_failed(system_text(errno)));
    writer.pending_.clear();
    writer.written_ = 0;
    writer.write_back_started_ = 0;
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

std::expected<void, std::string>
download_verified_file_at(net::HttpClient& client, std::string_view url, int dir_fd, const std::string& name,
                          const std::filesystem::path& shown, std::uint64_t expected_size,
                          std::string_view expected_sha256, const DownloadProgress& on_progress,
                          const Sleeper& sleeper) {
    const std::string part = part_name(name);
    // A ".part" file of an earlier run is never resumed: nothing says it came from this
    // URL. Creating it removes whatever stood at the name first.
    auto writer = PartWriter::create_at(dir_fd, part, part_path(shown));
    if (!writer)
        return std::unexpected(writer.error());
    PartFileGuard guard(part, dir_fd);

    for (std::size_t retries = 0;; ++retries) {
        auto attempt = run_attempt(client, url, *writer, expected_size, on_progress);
        if (attempt)
            break;
        if (!attempt.error().retryable || retries == DOWNLOAD_RETRY_DELAYS_MS.size())
            return std::unexpected(std::move(attempt.error().error_text));
        const std::chrono::milliseconds wait(DOWNLOAD_RETRY_DELAYS_MS[retries]);
        (sleeper ? sleeper : real_sleeper())(wait);
    }

    if (auto synced = writer->sync(); !synced)
        return std::unexpected(synced.error());
    writer->close();

    const std::string actual = writer->finish_sha256_hex();
    if (!text::equals_ignore_ascii_case(actual, expected_sha256))
        return std::unexpected("integrity check failed: sha256 " + actual + ", manifest expects " +
                               std::string(expected_sha256));

    if (::renameat(dir_fd, part.c_str(), dir_fd, name.c_str()) != 0)
        return std::unexpected("could not replace " + path_text(shown) + ": " + system_text(errno));
    guard.kept = true;
    return {};
}

} // namespace tamsel::integrity
