#include "util/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tamsel::file_io {
namespace {

std::string os_text(int err) { return std::strerror(err); }

}  // namespace

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The whole path in one call, or -1 with errno set (ENOSYS where the kernel or a
// sandbox lacks the call).
int openat2_beneath(int base_fd, const std::string& relative) {
    open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, base_fd, relative.c_str(), &how, sizeof how));
}

// One component after the other, never following a link: O_NOFOLLOW refuses a link as
// the opened name, and every earlier component is already an open descriptor.
std::expected<int, std::string> walk_beneath(int base_fd, std::string_view relative, bool create) {
    int fd = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(os_text(errno));
    std::size_t start = 0;
    while (start <= relative.size() && !relative.empty()) {
        const auto end = std::min(relative.find('/', start), relative.size());
        const std::string name(relative.substr(start, end - start));
        if (name.empty() || name == "." || name == "..") {
            ::close(fd);
            return std::unexpected(os_text(EXDEV));
        }
        int next = ::openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                const int err = errno;
                ::close(fd);
                return std::unexpected(os_text(err));
            }
            next = ::openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
        }
        const int err = errno;
        ::close(fd);
        if (next < 0)
            return std::unexpected(os_text(err));
        fd = next;
        start = end + 1;
    }
    return fd;
}

std::expected<int, std::string> create_exclusive_at(int dir_fd, const std::string& name, mode_t mode) {
    // A leftover (or planted) entry at the temporary name goes first; a link is
    // unlinked itself, its target is never touched. A folder there stays and makes
    // the exclusive create fail with the system's text.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return std::unexpected(os_text(errno));
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_text(errno));
    return fd;
}

std::expected<int, std::string> create_exclusive(const std::filesystem::path& path, mode_t mode) {
    return create_exclusive_at(AT_FDCWD, path.string(), mode);
}

std::expected<bool, std::string> try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return false;
        return std::unexpected(os_text(errno));
    }
}

bool names_file_at(int dir_fd, const std::string& name, int fd) {
    struct stat named {};
    struct stat open {};
    return ::fstat(fd, &open) == 0 && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

namespace {

// What stands at a name once clear_name_at is done with it.
enum class Cleared { Free, Held, Folder };

// Removes a non-folder entry at `name` unless it is a regular file another writer holds.
// The system's text when the removal fails for another reason than the entry being gone.
std::expected<Cleared, std::string> clear_name_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Cleared::Free;
    if (S_ISDIR(st.st_mode))
        return Cleared::Folder;
    if (S_ISREG(st.st_mode)) {
        // For writing (never cut), as a lock emulated by record locks (NFS) needs. A file
        // this user cannot open is no writer's of this user and is unlinked like any entry.
        const int fd =
            ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            const auto locked = try_lock(fd);
            if (locked && !*locked) {
                ::close(fd);
                return Cleared::Held;
            }
            // Taken: no writer holds it, it is a leftover. Removed while locked and only
            // while the name is still that file; a file put there meanwhile is the
            // exclusive create's to meet.
            int err = 0;
            if (locked && names_file_at(dir_fd, name, fd) && ::unlinkat(dir_fd, name.c_str(), 0) != 0)
                err = errno;
            ::close(fd);
            if (locked) {
                if (err != 0 && err != ENOENT)
                    return std::unexpected(os_text(err));
                return Cleared::Free;
            }
        }
    }
    // A link is unlinked itself, its target is never touched.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return std::unexpected(os_text(errno));
    return Cleared::Free;
}

} // namespace

void remove_unheld_at(int dir_fd, const std::string& name) {
    (void)clear_name_at(dir_fd, name);
}

std::expected<int, std::string> create_locked_at(int dir_fd, const std::string& name, mode_t mode) {
    // A round is lost only to another writer that took the name in between; a few lost
    // rounds in a row mean the name is busy.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        const auto cleared = clear_name_at(dir_fd, name);
        if (!cleared)
            return std::unexpected(cleared.error());
        if (*cleared == Cleared::Held)
            return std::unexpected(std::string(kHeldByAnother));
        const int fd =
            ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST && *cleared != Cleared::Folder)
                continue;
            return std::unexpected(os_text(errno));
        }
        // Between the create and the lock another writer may take the new file for a
        // leftover and remove it: the name must still be this file once it is locked.
        const auto locked = try_lock(fd);
        if (locked && *locked && names_file_at(dir_fd, name, fd))
            return fd;
        if (!locked && names_file_at(dir_fd, name, fd))
            ::unlinkat(dir_fd, name.c_str(), 0);
        ::close(fd);
        if (!locked)
            return std::unexpected(locked.error());
    }
    return std::unexpected(std::string(kHeldByAnother));
}

std::expected<int, std::string> open_folder_beneath(int base_fd, std::string_view relative, bool create) {
    if (relative.empty())
        return walk_beneath(base_fd, relative, false);
    const int fd = openat2_beneath(base_fd, std::string(relative));
    if (fd >= 0)
        return fd;
    const int err = errno;
    // A missing folder to be made, or no openat2 here (ENOSYS; EPERM from a seccomp
    // filter; E2BIG from a kernel that knows an older form of the call): the walk does it.
    if ((err == ENOENT && create) || err == ENOSYS || err == EPERM || err == E2BIG)
        return walk_beneath(base_fd, relative, create);
    return std::unexpected(os_text(err));
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_text(errno));
        if (n == 0) return std::unexpected(os_text(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempSuffixLength = 6;

std::string random_suffix() {
    unsigned char bytes[kTempSuffixLength];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Without the kernel's randomness the clock and the thread still tell writers apart;
    // an exclusive create settles whatever collision is left.
    if (got < sizeof bytes) {
        const auto mix =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::gettid()) << 32);
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    std::string out;
    for (unsigned char b : bytes)
        out += kTempAlphabet[b % kTempAlphabet.size()];
    return out;
}

} // namespace

bool is_temporary_of(std::string_view entry, std::string_view target_name) {
    if (!entry.starts_with(target_name))
        return false;
    entry.remove_prefix(target_name.size());
    // The single fixed name that earlier versions used.
    if (entry == ".tmp")
        return true;
    if (!entry.starts_with(".tmp."))
        return false;
    entry.remove_prefix(5);
    return entry.size() == kTempSuffixLength &&
           entry.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

std::expected<TempFile, std::string> create_temporary_beside(const std::filesystem::path& target,
                                                             mode_t mode) {
    // Each writer's own name: a writer never removes another's file, so two saves (in
    // one launcher or two) cannot end up renaming each other's half-written data.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path name = target;
        name += ".tmp." + random_suffix();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return TempFile{fd, std::move(name)};
        if (errno != EEXIST)
            return std::unexpected(os_text(errno));
    }
    return std::unexpected(os_text(EEXIST));
}

void remove_stale_entries(const std::filesystem::path& folder,
                          const std::function<Staleness(std::string_view)>& judge, std::chrono::seconds min_age) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    std::vector<std::string> stale;
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(dir)) {
        const Staleness staleness = judge(entry->d_name);
        if (staleness == Staleness::Keep)
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (staleness == Staleness::Always || now - changed >= min_age)
            stale.emplace_back(entry->d_name);
    }
    for (const std::string& name : stale)
        remove_unheld_at(dir_fd, name);
    ::closedir(dir);
}

void remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age) {
    const std::string name = target.filename().string();
    remove_stale_entries(
        target.has_parent_path() ? target.parent_path() : ".",
        [&](std::string_view entry) {
            if (!is_temporary_of(entry, name))
                return Staleness::Keep;
            // Nobody writes under the old fixed name any more; a unique name is another
            // writer's until it is far older than any save takes.
            return entry.size() == name.size() + 4 ? Staleness::Always : Staleness::WhenOld;
        },
        min_age);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                              mode_t default_mode) {
    struct stat st {};
    const mode_t mode =
        (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777) : default_mode;
    auto tmp = create_temporary_beside(path, mode);
    if (!tmp)
        return std::unexpected(tmp.error());
    auto result = write_all(tmp->fd, content);
    // Flushed before the rename: a crash must never leave a short file under the name.
    if (result && ::fsync(tmp->fd) != 0)
        result = std::unexpected(os_text(errno));
    if (::close(tmp->fd) != 0 && result)
        result = std::unexpected(os_text(errno));
    if (result && ::rename(tmp->path.c_str(), path.c_str()) != 0)
        result = std::unexpected(os_text(errno));
    if (!result)
        ::unlink(tmp->path.c_str());
    // What a writer killed between its create and its rename left behind.
    remove_stale_temporaries(path, kStaleTemporaryAge);
    return result;
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::unexpected(ReadError{ReadError::Kind::Missing, os_text(err)});
        return std::unexpected(ReadError{ReadError::Kind::Other, os_text(err)});
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadError{ReadError::Kind::Other, os_text(errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::NotRegular, "not a regular file"});
    if (static_cast<std::size_t>(st.st_size) > max_bytes)
        return std::unexpected(ReadError{ReadError::Kind::TooLarge, "file is too large"});
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ReadError{ReadError::Kind::Other, os_text(errno)});
        if (n == 0) break;
        // The file may have grown since the fstat.
        if (data.size() + static_cast<std::size_t>(n) > max_bytes)
            return std::unexpected(ReadError{ReadError::Kind::TooLarge, "file is too large"});
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace tamsel::file_io
