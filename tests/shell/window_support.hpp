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
        fs::path fd_file = dir / "display";
        int fd = ::open(fd_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        std::string fd_text = std::to_string(fd);
        // Xvfb writes the display number it picked to the file descriptor.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0",
                                      screen,          "-nolisten",  "tcp"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn(&xvfb_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        wait_for([&] { return read_text(fd_file).find('\n') != std::string::npos; }, 90s);
        ::close(fd);
        std::string number = read_text(fd_file);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        name_ = ":" + number;
        // openbox is ready once it owns the screen's window-manager selection. On a busy
        // machine it now and then gives up on a display that has only just started ("Failed
        // to open the display"); without it nothing takes the keyboard focus, so it is
        // started again. One that runs but is slow is waited for, not replaced.
        for (int attempt = 0; attempt < 5; ++attempt) {
            wm_ = std::make_unique<Child>(
                std::vector<std::string>{"/usr/bin/openbox"},
                std::vector<std::pair<std::string, std::optional<std::string>>>{{"DISPLAY", name_}},
                dir / "openbox.log");
            bool ready = false;
            wait_for(
                [&] {
                    ready = xdotool("getactivewindow 2>&1").find("XGetWindowProperty") == std::string::npos;
                    return ready || wm_->wait(0ms).has_value();
                },
                90s);
            if (ready || !wm_->wait(0ms))
                break;
            std::this_thread::sleep_for(200ms);
        }
        std::this_thread::sleep_for(300ms);
    }
    ~VirtualDisplay() {
        wm_.reset();
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

    std::string xdotool(const std::string& args) const {
        return run_capture("DISPLAY=" + name_ + " xdotool " + args);
    }
    void screenshot(const fs::path& png) const {
        run_capture("DISPLAY=" + name_ + " import -window root " + png.string());
    }

private:
    pid_t xvfb_ = -1;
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
        ASSERT_FALSE(display_->name().empty());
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
