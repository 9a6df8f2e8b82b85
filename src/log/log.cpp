#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

namespace tamsel::log {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> roaming_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".config";
    return std::nullopt;
}

std::string local_time_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return buf;
}

// Rotation and append happen under one lock so that two threads seeing the limit
// at once cannot both rename (the second would replace the fresh .old file).
std::mutex write_lock;

}  // namespace

std::optional<fs::path> settings_folder() {
    auto base = roaming_folder();
    if (!base) return std::nullopt;
    fs::path dir = *base / "tamsel-launcher";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    return dir;
}

std::optional<fs::path> log_file_path() {
    auto dir = settings_folder();
    if (!dir) return std::nullopt;
    return *dir / "launcher.log";
}

void write_log(std::string_view level, std::string_view message) {
    try {
        auto path = log_file_path();
        if (!path) return;
        std::string line = "[" + local_time_text() + "] [" + std::string(level) + "] " +
                           text::sanitize_log_text(message, 8000) + "\n";

        std::lock_guard lock(write_lock);
        struct stat st {};
        if (::stat(path->c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAbove) {
            fs::path old = *path;
            old += ".old";
            ::rename(path->c_str(), old.c_str());
        }
        const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // One write per line, so another process appending to the same file never
        // lands inside it; continue a partial write, stop on one that takes nothing.
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    } catch (...) {
        // The log never fails its caller.
    }
}

}  // namespace tamsel::log
