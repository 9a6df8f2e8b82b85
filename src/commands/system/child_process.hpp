// Child processes of the Wine road (tar, wineboot, wineserver, the game client).
//
// When the launcher runs from an AppImage, its environment carries the image's
// variables and path-list entries inside the image's mount folder; the programs it
// starts must not inherit them. `sanitized_environment` computes the changes,
// `sanitized_command` builds a command that carries them, and `spawn_child` starts a
// command with posix_spawn (never through a shell). No descriptor of the launcher
// leaks into a child: every descriptor the launcher opens is close-on-exec.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tamsel {

// One change of a child's environment: a value sets the variable, none removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const EnvChange&) const = default;
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// The changes for `environment` (in its order, at most one per variable): path-list
// entries inside an AppImage mount ("/.mount_", or below `appimage_mount_dir` when
// known) and empty entries of such a list are dropped, a list left empty removes the
// variable; with the mount folder known, APPDIR, APPIMAGE, ARGV0 and OWD are removed.
// A value that is not valid UTF-8 is never changed.
std::vector<EnvChange> sanitized_environment(const EnvironmentList& environment,
                                             const std::optional<std::string>& appimage_mount_dir);

// The same for the launcher's own environment at the moment of the call.
std::vector<EnvChange> sanitized_environment();

// The launcher's environment, read whole, in the order the system lists it.
EnvironmentList current_environment();

// The AppImage mount folder the launcher runs from: APPDIR, when APPIMAGE is set and
// the running program lies below APPDIR; nullopt otherwise.
std::optional<std::string> appimage_mount_dir();

// A command to start: program, arguments (not counting the program itself), the whole
// environment, an optional working folder, and where the standard streams go.
struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    EnvironmentList environment;
    std::optional<std::filesystem::path> working_dir;
    bool null_streams = false;  // stdin, stdout and stderr on /dev/null
    bool new_session = false;   // setsid, so the child outlives the launcher's session

    // Sets (replacing an earlier value) or removes one variable.
    void set_env(const std::string& name, const std::string& value);
    void remove_env(const std::string& name);
};

// A command for `program` inheriting the launcher's environment with every change of
// `sanitized_environment()` applied. Callers add arguments, folder, streams and
// further variables, which then win over these changes.
ChildCommand sanitized_command(const std::filesystem::path& program);

// Starts the command; the child's pid, or "{system text}" when it cannot be started.
std::expected<pid_t, std::string> spawn_child(const ChildCommand& command);

// How a child ended, for log lines: "exit status: N" or "signal: N".
struct ChildExit {
    int raw_status = 0;  // as waitpid gives it
    bool success() const;
    std::string describe() const;
};

// Waits for the child to end; fails with the system's text.
std::expected<ChildExit, std::string> wait_child(pid_t pid);

// Starts the command and waits for it, at most `limit`; past it the child (and its
// process group when it leads one) is killed and the call fails with
// "{program name} did not finish within {N} seconds". Failures to start carry the
// system's text.
std::expected<ChildExit, std::string> run_child(const ChildCommand& command, std::chrono::milliseconds limit);

}  // namespace tamsel
