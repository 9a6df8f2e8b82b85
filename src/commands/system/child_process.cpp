/*
 * Builds and starts the launcher's child processes. current_environment reads environ,
 * appimage_mount_dir confirms the AppImage folder through /proc/self/exe, and
 * sanitized_environment turns both into EnvChange edits that sanitized_command applies to a new
 * ChildCommand. spawn_child passes a command to posix_spawn; wait_child reaps it, while run_child
 * polls against a deadline and kills the child once the deadline passes.
 */
#include "commands/system/child_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/text.hpp"

extern char** environ;

namespace tamsel {

namespace {

// These are removed only when appimage_mount_dir is known; without it, they are left untouched
// rather than treated as path lists.
constexpr std::array<std::string_view, 4> kAppImageVariables = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};
// Matched anywhere in an entry, so entries of any AppImage mount are caught even when the
// launcher's own mount folder is unknown.
constexpr std::string_view kMountMarker = "/.mount_";

std::string os_text(int err) {
    return std::strerror(err);
}

bool is_appimage_variable(std::string_view name) {
    return std::find(kAppImageVariables.begin(), kAppImageVariables.end(), name) != kAppImageVariables.end();
}

// True when `path` is `folder` or lies below it, compared component by component so
// that /tmp/.mount_ab does not count as lying below /tmp/.mount_a.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    // Walks only the folder's components, so path may have extra trailing ones:
    // /tmp/.mount_a/usr/bin/x lies below /tmp/.mount_a, while /tmp/.mount_ab/x fails at the
    // .mount_ab component.
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty())
            continue; // the trailing "" of "/a/b/"
        if (p == path.end() || *p != *f)
            return false;
        ++p;
    }
    return true;
}

} // namespace

std::vector<EnvChange> sanitized_environment(const EnvironmentList& environment,
                                             const std::optional<std::string>& appimage_mount_dir) {
    std::vector<EnvChange> changes;
    for (const auto& [name, value] : environment) {
        if (!text::is_valid_utf8(value))
            continue;
        if (text::is_valid_utf8(name) && is_appimage_variable(name)) {
            // The variable is skipped either way, so an AppImage variable is never edited as a
            // path list.
            if (appimage_mount_dir)
                changes.push_back({name, std::nullopt});
            continue;
        }
        auto is_mount_entry = [&](std::string_view entry) {
            if (entry.find(kMountMarker) != std::string_view::npos)
                return true;
            // A plain text prefix test against the raw APPDIR string, not the component walk used
            // by lies_below.
            return appimage_mount_dir && entry.starts_with(*appimage_mount_dir);
        };
        // Every variable is treated as a colon list, and one with no mount entry gives no change.
        // For example, "/tmp/.mount_x/usr/bin:/usr/bin" becomes "/usr/bin".
        std::vector<std::string_view> entries = text::split(value, ':');
        if (std::none_of(entries.begin(), entries.end(), is_mount_entry))
            continue;
        std::string kept;
        bool any = false;
        for (std::string_view entry : entries) {
            // Empty entries are dropped only from lists being rewritten, because untouched lists
            // were already skipped above.
            if (entry.empty() || is_mount_entry(entry))
                continue;
            if (any)
                kept += ':';
            kept += entry;
            any = true;
        }
        // A list with nothing left is removed rather than set to an empty string.
        if (any)
            changes.push_back({name, std::move(kept)});
        else
            changes.push_back({name, std::nullopt});
    }
    return changes;
}

std::vector<EnvChange> sanitized_environment() {
    return sanitized_environment(current_environment(), appimage_mount_dir());
}

EnvironmentList current_environment() {
    EnvironmentList list;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::size_t eq = text.find('=');
        // Entries without '=' or with an empty name are skipped; the value starts after the first
        // '=', so it may itself contain '='.
        if (eq == std::string_view::npos || eq == 0)
            continue;
        list.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return list;
}

std::optional<std::string> appimage_mount_dir() {
    const char* appimage = std::getenv("APPIMAGE");
    const char* appdir = std::getenv("APPDIR");
    // Both APPIMAGE and a non-empty APPDIR are required before the filesystem is consulted.
    if (!appimage || !appdir || !*appdir)
        return std::nullopt;
    std::error_code ec;
    // The running program's real path; if it cannot be read, the mount folder counts as unknown.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    std::filesystem::path folder = std::filesystem::weakly_canonical(appdir, ec);
    if (ec || !folder.is_absolute())
        return std::nullopt;
    if (!lies_below(self.lexically_normal(), folder))
        return std::nullopt;
    // Returns APPDIR as written, not the canonical folder, so the prefix test in
    // sanitized_environment compares against that text.
    return std::string(appdir);
}

void ChildCommand::set_env(const std::string& name, const std::string& value) {
    for (auto& [n, v] : environment) {
        // The first entry with the name is replaced in place, keeping the list's order; a new name
        // is appended.
        if (n == name) {
            v = value;
            return;
        }
    }
    environment.emplace_back(name, value);
}

void ChildCommand::remove_env(const std::string& name) {
    std::erase_if(environment, [&](const auto& entry) { return entry.first == name; });
}

ChildCommand sanitized_command(const std::filesystem::path& program) {
    ChildCommand command;
    command.program = program;
    command.environment = current_environment();
    // The changes are computed from the same snapshot just copied into the command, so each set or
    // removal lands on it.
    for (const EnvChange& change : sanitized_environment(command.environment, appimage_mount_dir())) {
        if (change.value)
            command.set_env(change.name, *change.value);
        else
            command.remove_env(change.name);
    }
    return command;
}

namespace {

// Owns the posix_spawn attribute objects so every early return releases them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // These record which init calls succeeded, so the destructor destroys only initialized
    // objects.
    bool have_actions = false;
    bool have_attributes = false;
    ~SpawnSetup() {
        if (have_actions)
            posix_spawn_file_actions_destroy(&actions);
        if (have_attributes)
            posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

std::expected<pid_t, std::string> spawn_child(const ChildCommand& command) {
    SpawnSetup setup;
    // The posix_spawn family returns an error number instead of setting errno, so that code itself
    // is turned into text.
    if (int rc = posix_spawn_file_actions_init(&setup.actions))
        return std::unexpected(os_text(rc));
    setup.have_actions = true;
    if (int rc = posix_spawnattr_init(&setup.attributes))
        return std::unexpected(os_text(rc));
    setup.have_attributes = true;

    if (command.null_streams) {
        for (int fd : {0, 1, 2}) {
            int flags = fd == 0 ? O_RDONLY : O_WRONLY;
            if (int rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", flags, 0))
                return std::unexpected(os_text(rc));
        }
    }
    // Every descriptor the launcher opens is close-on-exec; this closes as well any a
    // library may have opened without the flag, so the child holds none of ours.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3))
        return std::unexpected(os_text(rc));
    if (command.working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str()))
            return std::unexpected(os_text(rc));
    }

    // The child starts with default signal handling and an empty mask, whatever the
    // launcher's threads block or ignore.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // With every signal in the default set, each handled or ignored signal is reset to its default
    // action in the child.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (int rc = posix_spawnattr_setflags(&setup.attributes, flags))
        return std::unexpected(os_text(rc));

    // argv and envp point into these locals, which outlive the spawn call; args is copied because
    // the command is const and exec needs non-const char pointers.
    std::string program = command.program.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> args = command.args;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    env_text.reserve(command.environment.size());
    for (const auto& [name, value] : command.environment)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // A bare name is looked up on the launcher's search path; anything with a
    // separator is taken as given.
    bool bare = program.find('/') == std::string::npos;
    // For example, "wineserver" is searched with posix_spawnp, while "/opt/wine/bin/wineserver"
    // goes straight to posix_spawn.
    int rc =
        bare
            ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data())
            : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0)
        return std::unexpected(os_text(rc));
    return pid;
}

bool ChildExit::success() const {
    // A child killed by a signal, or one that exited with a nonzero status, is not a success.
    return WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0;
}

std::string ChildExit::describe() const {
    if (WIFEXITED(raw_status))
        return "exit status: " + std::to_string(WEXITSTATUS(raw_status));
    if (WIFSIGNALED(raw_status))
        return "signal: " + std::to_string(WTERMSIG(raw_status));
    return "status: " + std::to_string(raw_status);
}

std::expected<ChildExit, std::string> wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        // Blocks until the child ends. Only EINTR retries; any other failure reports errno's text,
        // and a return of another pid reports ECHILD's text.
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid)
            return ChildExit{status};
        if (r < 0 && errno == EINTR)
            continue;
        return std::unexpected(os_text(r < 0 ? errno : ECHILD));
    }
}

std::expected<ChildExit, std::string> run_child(const ChildCommand& command,
                                                std::chrono::milliseconds limit) {
    auto pid = spawn_child(command);
    if (!pid)
        return std::unexpected(pid.error());
    // The steady clock keeps the deadline unaffected by wall-clock changes.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Pauses double from 2 ms up to a 50 ms cap: 2, 4, 8, 16, 32, 50, 50 ms and so on. With a zero
    // limit the child is polled once and then killed.
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r == *pid)
            return ChildExit{status};
        if (r < 0 && errno != EINTR)
            return std::unexpected(os_text(errno));
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    // A child in its own session leads a process group: take its helpers down with it.
    if (command.new_session)
        ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    (void)wait_child(*pid);
    // Reached only after the deadline passed, the child was killed and a reap was attempted.
    char seconds[32];
    // %g trims the seconds: a limit of 1500 ms prints 1.5, and 30000 ms prints 30.
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(limit).count());
    // Only the file name appears, so /usr/bin/tar gives "tar did not finish within 30 seconds".
    return std::unexpected(command.program.filename().string() + " did not finish within " + seconds +
                           " seconds");
}

} // namespace tamsel
