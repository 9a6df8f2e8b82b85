// A stand-in for the Discord desktop client's IPC socket: a Unix stream socket at a
// path of the test's choosing, served by one thread. It speaks the frame format
// (opcode and length as 4-byte little-endian numbers, then the payload), answers the
// handshake in the way the test asks, and records every frame it receives.
//
// A test points the launcher at it through XDG_RUNTIME_DIR:
//
//     FakeDiscord discord(dir / "discord-ipc-0");
//     ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
//     ... start the presence ...
//     ASSERT_TRUE(discord.wait_for_frames(2, 5s));
//
// Put it in the test's own temporary folder, never straight in /tmp: the launcher
// also looks in /tmp, so a socket there would reach every other test running at the
// same time.
//
// The frame codec here is written separately from the launcher's on purpose, so a
// fault in one does not hide in the other.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamsel::testing {

class FakeDiscord {
public:
    enum class Mode {
        Answer,      // reply to the handshake with `reply`, then read frames until the peer closes
        CloseAtOnce, // accept and close straight away
        NeverAnswer, // read the handshake, never reply, hold the connection open
        Trickle,     // like Answer, but the reply goes out one byte every 50 ms
    };

    struct Frame {
        std::uint32_t opcode = 0;
        std::string payload;
        int connection = 0; // 1 for the first accepted connection, and so on
    };

    // A well-formed frame: header then payload.
    static std::string frame(std::uint32_t opcode, std::string_view payload) {
        std::string out;
        for (std::uint32_t v : {opcode, static_cast<std::uint32_t>(payload.size())})
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        out.append(payload);
        return out;
    }

    // What a running Discord client answers to a handshake.
    static std::string ready_reply() {
        return frame(1, R"({"cmd":"DISPATCH","data":{"v":1,"user":{"id":"1","username":"player"}},)"
                        R"("evt":"READY","nonce":null})");
    }

    explicit FakeDiscord(std::filesystem::path socket_path, Mode mode = Mode::Answer,
                         std::string reply = ready_reply())
        : path_(std::move(socket_path)), mode_(mode), reply_(std::move(reply)) {
        std::filesystem::create_directories(path_.parent_path());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            throw std::runtime_error("fake Discord: cannot listen at " + path_.string());
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeDiscord() { stop(); }
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    // Goes away like a Discord client that quits: drops the connection and the socket.
    // The socket's name goes first, so a client that reconnects as soon as its
    // connection drops finds no socket, rather than a listener about to close, which
    // would fail it with a reset or a time-out depending on how the threads run.
    void stop() {
        if (!thread_.joinable())
            return;
        std::filesystem::remove(path_);
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // Waits until at least `n` frames have arrived; false after `limit`.
    bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    }

    // Waits until at least `n` connections were accepted; false after `limit`.
    bool wait_for_connections(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return connections_ >= n; });
    }

    // Waits until the peer has closed connection number `n`; false after `limit`.
    bool wait_for_closed(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return closed_ >= n; });
    }

    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

    const std::filesystem::path& path() const { return path_; }

private:
    // Waits for `fd` to be readable; false when the fake is being stopped.
    bool readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 && (fds[1].revents & POLLIN) == 0;
        }
    }

    // Reads exactly `n` bytes; false on end of stream, error or stop.
    bool read_exact(int fd, std::string& out, std::size_t n) {
        out.assign(n, '\0');
        for (std::size_t done = 0; done < n;) {
            if (!readable(fd))
                return false;
            const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    bool read_frame(int fd, int connection) {
        std::string header, payload;
        if (!read_exact(fd, header, 8))
            return false;
        auto le32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (int i = 3; i >= 0; --i)
                v = (v << 8) | static_cast<unsigned char>(header[at + i]);
            return v;
        };
        if (!read_exact(fd, payload, le32(4)))
            return false;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(Frame{le32(0), std::move(payload), connection});
        }
        changed_.notify_all();
        return true;
    }

    void serve_connection(int fd, int connection) {
        if (mode_ == Mode::CloseAtOnce)
            return;
        if (!read_frame(fd, connection))
            return; // the handshake
        if (mode_ == Mode::Answer || mode_ == Mode::Trickle) {
            if (mode_ == Mode::Answer) {
                (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            } else {
                for (char c : reply_) {
                    pollfd wake{wake_[0], POLLIN, 0};
                    if (::poll(&wake, 1, 50) != 0 || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                        return;
                }
            }
            while (read_frame(fd, connection)) {
            }
        } else {
            // Never answer: hold on until the peer gives up or the fake is stopped.
            std::string ignored;
            while (read_exact(fd, ignored, 1)) {
            }
        }
    }

    void serve() {
        for (;;) {
            if (!readable(listen_fd_))
                return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int connection = 0;
            {
                std::lock_guard lock(mutex_);
                connection = ++connections_;
            }
            changed_.notify_all();
            serve_connection(fd, connection);
            ::close(fd);
            {
                std::lock_guard lock(mutex_);
                ++closed_;
            }
            changed_.notify_all();
        }
    }

    std::filesystem::path path_;
    Mode mode_;
    std::string reply_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    int connections_ = 0;
    int closed_ = 0;
};

} // namespace tamsel::testing
