// Another launcher stopped (Ctrl-Z) while it holds an flock: a child process that
// takes the lock on a file and stops itself until the test lets it go.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace tamsel::testing {

class StoppedLockHolder {
public:
    explicit StoppedLockHolder(const std::filesystem::path& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "L", 1);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool locked = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!locked)
            let_go();
    }
    ~StoppedLockHolder() { let_go(); }
    StoppedLockHolder(const StoppedLockHolder&) = delete;
    StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

    bool holding() const { return child_ > 0; }
    // Ends the holder; its lock is free once this returns.
    void let_go() {
        if (child_ <= 0)
            return;
        ::kill(child_, SIGKILL);
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
    }

private:
    pid_t child_ = -1;
};

} // namespace tamsel::testing
