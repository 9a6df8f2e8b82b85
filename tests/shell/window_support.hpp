// What the window tests need around the real window: a private X server with a
// window manager, child processes with their output in a file, and xdotool.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tamsel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `ready` every 20 ms until it holds or `limit` has passed.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// A child process; standard output and error go to one file.
class Child {
public:
    Child(std::vector<std::string> argv,
          std::vector<std::pair<std::string, std::optional<std::string>>> env_changes, fs::path output)
        : output_(std::move(output)) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [n, v] : env_changes)
                replaced = replaced || n == name;
            if (!replaced)
                env.push_back(entry);
        }
        for (const auto& [n, v] : env_changes) {
            if (v)
                env.push_back(n + "=" + *v);
        }
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string output() const { return read_text(output_); }

    // The exit code once the process has ended within `limit`; -1 for a signal.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        wait_for(
            [&] {
                if (status_)
                    return true;
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_.has_value();
            },
            limit);
        return status_;
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end and returns its standard output.
inline std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Xvfb on a free display with openbox on it, for the life of the object.
class VirtualDisplay {
public:
    static constexpr int kWidth = 1600;
    static constexpr int kHeight = 1000;

    explicit VirtualDisplay(const fs::path& dir) {
        for (int number = first_number(); number >= 0 && name_.empty(); number = next_number(number))
            start_server(dir, number);
        if (name_.empty())
            return;
        // openbox is ready once it announces what it supports on the root window: xdotool
        // then stops saying that the window manager "claims not to support" the active
        // window. On a busy machine openbox now and then gives up on a display that has
        // only just started ("Failed to open the display"); without it nothing takes the
        // keyboard focus or maximises a window, so it is started again. One that runs but
        // is slow is waited for, not replaced.
        for (int attempt = 0; attempt < 5 && !wm_ready_; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(200ms);
            wm_ = std::make_unique<Child>(
                std::vector<std::string>{"/usr/bin/openbox"},
                std::vector<std::pair<std::string, std::optional<std::string>>>{{"DISPLAY", name_}},
                dir / ("openbox-" + std::to_string(attempt) + ".log"));
            wait_for(
                [&] {
                    std::string out = xdotool("getactivewindow 2>&1");
                    wm_ready_ = !out.empty() && out.find("claims not to support") == std::string::npos &&
                                out.find("Can't open display") == std::string::npos;
                    return wm_ready_ || wm_->wait(0ms).has_value();
                },
                90s);
            if (!wm_ready_ && !wm_->wait(0ms))
                break;
        }
    }
    ~VirtualDisplay() {
        wm_.reset();
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
        if (number_lock_ >= 0)
            ::close(number_lock_);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }
    bool window_manager_ready() const { return wm_ready_; }

    std::string xdotool(const std::string& args) const {
        return run_capture("DISPLAY=" + name_ + " xdotool " + args);
    }
    void screenshot(const fs::path& png) const {
        run_capture("DISPLAY=" + name_ + " import -window root " + png.string());
    }

private:
    // Display numbers are handed out here, not by Xvfb (-displayfd alone): Xvfb finds a
    // free number by its socket in the abstract namespace, which each network namespace
    // has of its own, so a server in the test world and one outside it could take the
    // same number and then meet in /tmp, which they share (socket names, compiled
    // keymaps). A number is this process's while it holds an flock on its file in /tmp.
    static constexpr int kFirstNumber = 100, kNumbers = 900;
    static int first_number() { return kFirstNumber + static_cast<int>(::getpid() % kNumbers); }
    int next_number(int number) {
        if (++tried_ >= kNumbers)
            return -1;
        return kFirstNumber + (number - kFirstNumber + 1) % kNumbers;
    }

    // Starts Xvfb on `number` if this process can hold the number; sets name_ once the
    // server is up. A number whose server will not start (another X server has it) is
    // left for the next.
    void start_server(const fs::path& dir, int number) {
        std::string lock_path = "/tmp/.tamsel-test-display-" + std::to_string(number) + ".lock";
        int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (lock < 0)
            return;
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            return;
        }
        fs::path fd_file = dir / "display";
        int fd = ::open(fd_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        std::string fd_text = std::to_string(fd);
        // Xvfb writes the display number to the file descriptor once it is ready.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        std::vector<std::string> argv{"/usr/bin/Xvfb",
                                      ":" + std::to_string(number),
                                      "-displayfd",
                                      fd_text,
                                      "-screen",
                                      "0",
                                      screen,
                                      "-nolisten",
                                      "tcp"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        bool ended = pid < 0;
        wait_for(
            [&] {
                if (read_text(fd_file).find('\n') != std::string::npos)
                    return true;
                ended = ended || ::waitpid(pid, nullptr, WNOHANG) == pid;
                return ended;
            },
            90s);
        ::close(fd);
        if (ended || read_text(fd_file).find('\n') == std::string::npos) {
            if (!ended) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(lock);
            return;
        }
        xvfb_ = pid;
        number_lock_ = lock;
        name_ = ":" + std::to_string(number);
    }

    pid_t xvfb_ = -1;
    int number_lock_ = -1;
    int tried_ = 0;
    bool wm_ready_ = false;
    std::string name_;
    std::unique_ptr<Child> wm_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Position and size of a window, from xdotool's shell-form output.
inline std::optional<Geometry> window_geometry(const VirtualDisplay& display, const std::string& window) {
    std::string out = display.xdotool("getwindowgeometry --shell " + window);
    Geometry g;
    int found = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            g.x = value, ++found;
        if (key == "Y")
            g.y = value, ++found;
        if (key == "WIDTH")
            g.width = value, ++found;
        if (key == "HEIGHT")
            g.height = value, ++found;
    }
    if (found != 4)
        return std::nullopt;
    return g;
}

// A test with a private X server and a private home for the launcher. On a failure
// the folder is kept, with a screenshot of the display, for a look afterwards.
class DisplayTest : public ::testing::Test {
protected:
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tamsel-display-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        display_ = std::make_unique<VirtualDisplay>(root_);
        ASSERT_FALSE(display_->name().empty()) << "no X server would start";
        ASSERT_TRUE(display_->window_manager_ready()) << "openbox did not take the display";
    }
    void TearDown() override {
        if (HasFailure())
            display_->screenshot(root_ / "failure.png");
        display_.reset();
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(root_, ec);
    }

    // The launcher's environment: this display, this home, no desktop services.
    Env env() const {
        return {{"DISPLAY", display_->name()},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"HOME", root_.string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"NO_AT_BRIDGE", "1"},
                {"GSETTINGS_BACKEND", "memory"}};
    }
    fs::path log_file() const { return root_ / "config" / "tamsel-launcher" / "launcher.log"; }
    std::string log_text() const { return read_text(log_file()); }

    fs::path root_;
    std::unique_ptr<VirtualDisplay> display_;
};

} // namespace tamsel::testing
