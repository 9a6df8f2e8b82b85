// The Discord desktop client's local IPC channel, as far as the rich presence needs
// it: a Unix stream socket "discord-ipc-N" in the user's runtime or temporary folder,
// framed messages of compact JSON, and a client that connects, sets or clears one
// activity and closes.
//
// Frame: opcode (4 bytes, little-endian), payload length (4 bytes, little-endian),
// then the payload, a UTF-8 JSON text. Every JSON text we send is compact with the
// keys of each object in ascending byte order (nlohmann::json keeps them sorted).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamsel::presence {

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2 };

// Longest handshake reply we read; a larger length field fails the attempt.
inline constexpr std::uint32_t kMaxReplyLength = 64 * 1024;

// The failure text when no socket accepts a connection.
inline constexpr std::string_view kNoSocketText = "Couldn't connect to the Discord IPC socket";

// The 8-byte frame header for `opcode` and a payload of `length` bytes.
std::string frame_header(Opcode opcode, std::uint32_t length);

struct FrameHeader {
    std::uint32_t opcode = 0;
    std::uint32_t length = 0;
};
// Reads a header from its 8 bytes (`bytes` must hold exactly 8).
FrameHeader parse_frame_header(std::string_view bytes);

// {"client_id":"<id>","v":1}
std::string handshake_payload(std::string_view application_id);

// {"args":{"activity":<activity or null>,"pid":<pid>},"cmd":"SET_ACTIVITY","nonce":"<nonce>"}
std::string set_activity_payload(const nlohmann::json& activity, std::int64_t pid, std::string_view nonce);

// A new random version-4 UUID: 36 characters, lowercase hexadecimal in groups of
// 8-4-4-4-12. Drawn from the system's random source.
std::string new_nonce();

// Where a Discord client may have put its socket, in the order we try them: for each
// of $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP (when set to an absolute path) and /tmp,
// that folder, then its "app/com.discordapp.Discord" and "snap.discord" sub-folders
// (sandboxed installs), each with discord-ipc-0 to discord-ipc-9. No path twice.
std::vector<std::filesystem::path> ipc_socket_candidates();

// One connection to the Discord client. A new one is made for every attempt;
// destroying it closes the socket.
class DiscordIpcClient {
public:
    // `io_timeout` bounds every connect, read and write on the socket.
    DiscordIpcClient(std::string application_id, std::chrono::milliseconds io_timeout);
    ~DiscordIpcClient();
    DiscordIpcClient(const DiscordIpcClient&) = delete;
    DiscordIpcClient& operator=(const DiscordIpcClient&) = delete;

    // Connects to the first candidate socket that accepts, sends the handshake and
    // reads its reply (which must be UTF-8 JSON of at most kMaxReplyLength bytes).
    // Fails with kNoSocketText when no socket accepts, otherwise with the text of the
    // failed read or write or of the bad reply.
    std::expected<void, std::string> connect();

    // Sends SET_ACTIVITY with `activity`; reads no reply.
    std::expected<void, std::string> set_activity(const nlohmann::json& activity);

    // Sends SET_ACTIVITY with a null activity; reads no reply.
    std::expected<void, std::string> clear_activity();

    // Sends the close frame ({}); reads no reply. The socket stays open until close().
    std::expected<void, std::string> send_close_frame();

    // Closes the socket when it is open.
    void close();

    bool is_open() const { return fd_ >= 0; }

private:
    std::expected<void, std::string> write_frame(Opcode opcode, std::string_view payload);
    std::expected<std::string, std::string> read_exact(std::size_t n);

    std::string application_id_;
    std::chrono::milliseconds io_timeout_;
    int fd_ = -1;
};

} // namespace tamsel::presence
