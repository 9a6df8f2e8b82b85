/*
 * Speaks the Discord client's local IPC framing over a Unix stream socket.
 * DiscordIpcClient::connect walks ipc_socket_candidates, opens a fresh socket for each path with
 * make_socket and connect_to, then sends the handshake frame and reads the reply with read_exact.
 * set_activity, clear_activity and send_close_frame only write frames through write_frame. The
 * descriptor fd_ is the only state: it is -1 whenever no connection is held, and write_frame
 * refuses to send then, so connect must succeed first. Every failure comes back as a text, built
 * by io_error_text for socket errors.
 */
#include "commands/presence/discord_ipc.hpp"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace tamsel::presence {

namespace fs = std::filesystem;

namespace {

// Appends the lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads bytes 3 down to 0, shifting the value up each time, so bytes[0] ends as the lowest byte:
// 04 03 02 01 gives 0x01020304. `bytes` must hold at least 4.
std::uint32_t get_le32(std::string_view bytes) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return v;
}

timeval to_timeval(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    // A zero time-out would mean "block for ever" to the kernel.
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1;
    return tv;
}

// A socket with both time-outs set; -1 when it cannot be made.
int make_socket(std::chrono::milliseconds io_timeout) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval tv = to_timeval(io_timeout);
    // On Unix sockets the send time-out also bounds a connect to a listener whose
    // backlog is full.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connect_to(int fd, const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // The zeroed address leaves a NUL after the copied path only if the path is shorter than
    // sun_path, so one byte is kept spare.
    if (p.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, p.data(), p.size());
    // A connect interrupted by a signal is tried again; any other failure, such as no listener at
    // this path, ends the attempt on this socket.
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

std::string io_error_text(std::string_view what, int err) {
    // Both the socket time-outs and read_exact's own deadline surface as EAGAIN, so they read as a
    // time-out rather than as a system error.
    if (err == EAGAIN || err == EWOULDBLOCK)
        return std::string(what) + " the Discord IPC socket timed out";
    return std::string(what) + " the Discord IPC socket failed: " + std::strerror(err);
}

} // namespace

std::string frame_header(Opcode opcode, std::uint32_t length) {
    std::string out;
    out.reserve(8);
    // Opcode first, then length, each little-endian: Frame with a 10-byte payload gives 01 00 00
    // 00 0A 00 00 00.
    put_le32(out, static_cast<std::uint32_t>(opcode));
    put_le32(out, length);
    return out;
}

FrameHeader parse_frame_header(std::string_view bytes) {
    return FrameHeader{get_le32(bytes.substr(0, 4)), get_le32(bytes.substr(4, 4))};
}

std::string handshake_payload(std::string_view application_id) {
    return nlohmann::json{{"client_id", application_id}, {"v", 1}}.dump();
}

std::string set_activity_payload(const nlohmann::json& activity, std::int64_t pid, std::string_view nonce) {
    const nlohmann::json message{
        {"args", {{"activity", activity}, {"pid", pid}}},
        {"cmd", "SET_ACTIVITY"},
        {"nonce", nonce},
    };
    return message.dump();
}

std::string new_nonce() {
    // sodium_init only prepares the generator; randombytes_buf reads the kernel's
    // random source either way.
    [[maybe_unused]] static const bool sodium_ready = sodium_init() >= 0;
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // Forcing these bits makes the 13th hex digit always 4 and the 17th one of 8, 9, a or b; a
    // random 0xAB at index 6 becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // A hyphen goes before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes, that
        // is 8-4-4-4-12 digits: 32 digits and 4 hyphens fill the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0f]);
    }
    return out;
}

std::vector<fs::path> ipc_socket_candidates() {
    std::vector<fs::path> bases;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(name);
        // A relative folder would depend on wherever the launcher was started from.
        if (value != nullptr && value[0] == '/')
            bases.emplace_back(value);
    }
    bases.emplace_back("/tmp");

    std::vector<fs::path> out;
    for (const auto& base : bases) {
        for (const fs::path& folder :
             {base, base / "app" / "com.discordapp.Discord", base / "snap.discord"}) {
            for (int n = 0; n < 10; ++n) {
                fs::path candidate = (folder / ("discord-ipc-" + std::to_string(n))).lexically_normal();
                // Normalising first lets equal paths compare equal: TMP=/tmp and the /tmp fallback
                // give the same names, and only the first, earlier in try order, is kept.
                if (std::find(out.begin(), out.end(), candidate) == out.end())
                    out.push_back(std::move(candidate));
            }
        }
    }
    return out;
}

DiscordIpcClient::DiscordIpcClient(std::string application_id, std::chrono::milliseconds io_timeout)
    : application_id_(std::move(application_id)), io_timeout_(io_timeout) {}

DiscordIpcClient::~DiscordIpcClient() {
    close();
}

void DiscordIpcClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::expected<void, std::string> DiscordIpcClient::connect() {
    // Any earlier connection is dropped, so calling connect again starts over.
    close();
    for (const auto& path : ipc_socket_candidates()) {
        // A fresh socket for each path, so a socket whose connect failed is never reused; a socket
        // that cannot be made skips only that path.
        const int fd = make_socket(io_timeout_);
        if (fd < 0)
            continue;
        if (connect_to(fd, path)) {
            fd_ = fd;
            break;
        }
        ::close(fd);
    }
    if (fd_ < 0)
        return std::unexpected(std::string(kNoSocketText));

    if (auto sent = write_frame(Opcode::Handshake, handshake_payload(application_id_)); !sent)
        return sent;
    auto header = read_exact(8);
    if (!header)
        return std::unexpected(header.error());
    const FrameHeader h = parse_frame_header(*header);
    // Checked before read_exact, which allocates the whole length up front: a length of 100000 is
    // refused without reading its payload.
    if (h.length > kMaxReplyLength) {
        return std::unexpected("the Discord client announced a handshake reply of " +
                               std::to_string(h.length) + " bytes, more than we accept");
    }
    auto reply = read_exact(h.length);
    if (!reply)
        return std::unexpected(reply.error());
    if (!text::is_valid_utf8(*reply))
        return std::unexpected("the Discord client's handshake reply is not UTF-8");
    if (!nlohmann::json::accept(*reply))
        return std::unexpected("the Discord client's handshake reply is not JSON");
    return {};
}

std::expected<void, std::string> DiscordIpcClient::set_activity(const nlohmann::json& activity) {
    return write_frame(Opcode::Frame, set_activity_payload(activity, ::getpid(), new_nonce()));
}

std::expected<void, std::string> DiscordIpcClient::clear_activity() {
    // nullptr becomes JSON null, which the payload sends as "activity":null.
    return set_activity(nullptr);
}

std::expected<void, std::string> DiscordIpcClient::send_close_frame() {
    return write_frame(Opcode::Close, "{}");
}

std::expected<void, std::string> DiscordIpcClient::write_frame(Opcode opcode, std::string_view payload) {
    if (fd_ < 0)
        return std::unexpected("the Discord IPC socket is not open");
    // The header and the payload go out as two writes, as the Discord client expects.
    const std::string header = frame_header(opcode, static_cast<std::uint32_t>(payload.size()));
    // send may write fewer bytes than asked, so each part loops, resuming after what went out;
    // with the send time-out set, a stalled peer ends the loop with a time-out text.
    for (std::string_view part : {std::string_view(header), payload}) {
        while (!part.empty()) {
            // MSG_NOSIGNAL: a Discord client that went away must not raise SIGPIPE.
            const ssize_t n = ::send(fd_, part.data(), part.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(io_error_text("writing to", errno));
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return {};
}

std::expected<std::string, std::string> DiscordIpcClient::read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    // One deadline for the whole read, so a client that trickles a byte at a time
    // cannot stretch it either.
    const auto deadline = std::chrono::steady_clock::now() + io_timeout_;
    while (done < n) {
        // Rounding up keeps a fraction of a millisecond from becoming a zero poll: 0.3 ms left
        // polls for 1 ms. Once nothing is left, ready is 0 and the read fails as timed out.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&pfd, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(io_error_text("reading from", errno));
        if (ready == 0)
            return std::unexpected(io_error_text("reading from", EAGAIN));
        // MSG_DONTWAIT keeps recv from blocking past the deadline when poll reported readiness but
        // no data is there; EAGAIN then loops back to poll under the same deadline.
        const ssize_t got = ::recv(fd_, out.data() + done, n - done, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return std::unexpected(io_error_text("reading from", errno));
        if (got == 0)
            return std::unexpected("the Discord client closed the IPC socket");
        done += static_cast<std::size_t>(got);
    }
    return out;
}

} // namespace tamsel::presence
