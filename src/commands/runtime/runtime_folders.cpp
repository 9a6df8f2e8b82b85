/*
 * Manages the Wine builds on disk: locating the data folder and a build's folder, deciding whether
 * a build is ready, trusting a stored Wine path only inside a marked build under the runtime root,
 * and installing a verified archive. install_runtime_build unpacks into a staging folder through
 * unpack_runtime, which runs the system tar with its standard error captured. It then checks for
 * the Wine program, renames the staging folder into place, writes the ready marker last and prunes
 * the other build folders. Failures come back as sentences; only a finished install is logged.
 */
#include "commands/runtime/runtime_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/integrity/safe_path.hpp"
#include "commands/system/child_process.hpp"
#include "commands/system/install_folder.hpp"
#include "log/log.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tamsel::runtime {
namespace {

// The marker is read with this cap; the digest it must hold is 64 characters.
constexpr std::size_t kMarkerReadLimit = 4096;
// tar's complaints are a few lines; a pathological archive could make it write far
// more, so only the start is kept (the rest is still read, so tar never blocks).
constexpr std::size_t kTarErrorKeep = 64 * 1024;

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::string quoted(const fs::path& p) {
    return text::quoted(p.native());
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec); // removes links, never what they point at
}

// True when `inner` is `outer` or lies below it, by whole components as written.
bool within(const fs::path& inner, const fs::path& outer) {
    // Purely lexical, with no links resolved: with outer "/d/runtime", "/d/runtime/abc/bin" is
    // within and "/d/runtime2" is not, since "runtime2" differs from "runtime" as a whole
    // component. The empty last component of "/d/runtime/" is skipped.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end())
            break; // a trailing separator
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

struct Captured {
    int raw_status = 0;
    std::string error_output;
};

// Runs `command` with standard input and output on the null device and its standard
// error read whole (up to kTarErrorKeep kept), waiting for it without a time limit.
std::expected<Captured, std::string> run_capturing_errors(const ChildCommand& command) {
    int pipe_fds[2];
    // Both ends are close-on-exec; the child still gets the write end as descriptor 2, because
    // dup2 clears that flag on the copy.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(system_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

    // argv[0] is the program path, then the arguments; the strings live in argv_text so the char
    // pointers stay valid through posix_spawn.
    std::vector<std::string> argv_text{command.program.string()};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment is exactly command.environment, not this process's.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : command.environment)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(system_text(spawned));
    }
    Captured out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            // Once kTarErrorKeep bytes are kept, room is 0 and later chunks are read and dropped:
            // with 65,000 kept and 8192 read, 536 are appended.
            const std::size_t room = kTarErrorKeep - std::min(kTarErrorKeep, out.error_output.size());
            out.error_output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        // Only EINTR retries the read; end-of-file or any other error ends reading.
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(pipe_fds[0]);
    for (;;) {
        // raw_status is left raw; the caller decides between a normal exit and a signal.
        if (::waitpid(pid, &out.raw_status, 0) == pid)
            return out;
        if (errno != EINTR)
            return std::unexpected(system_text(errno));
    }
}

} // namespace

std::expected<fs::path, std::string> data_folder() {
    auto base = local_data_folder();
    if (!base)
        return std::unexpected(std::string("no local data folder available on this system"));
    return *base / "tamsel-launcher";
}

std::expected<fs::path, std::string> runtime_dir_for(const RuntimeBuild& build) {
    auto data = data_folder();
    if (!data)
        return std::unexpected(data.error());
    // The folder is named by the digest's first 16 characters, lower-cased: a digest beginning
    // "ABCDEF0123456789" gives runtime/abcdef0123456789.
    return *data / "runtime" / text::ascii_lower(std::string_view(build.sha256).substr(0, 16));
}

bool runtime_build_ready(const fs::path& build_folder, const RuntimeBuild& build, const fs::path& wine_bin) {
    auto marker = file_io::read_regular_file(build_folder / kReadyMarker, kMarkerReadLimit);
    if (!marker || !text::is_valid_utf8(*marker))
        return false;
    // The trimmed marker must match the digest's length and then its characters ignoring case; an
    // unreadable or non-UTF-8 marker means not ready.
    const std::string_view digest = text::trim(*marker);
    if (digest.size() != build.sha256.size() || !text::equals_ignore_ascii_case(digest, build.sha256))
        return false;
    return is_file(wine_bin);
}

std::optional<fs::path> find_installed_runtime(const config::LauncherConfig& settings) {
    if (settings.runtime_wine_bin.empty())
        return std::nullopt;
    const fs::path stored(settings.runtime_wine_bin);
    // Refusing ".." before normalising means lexically_normal cannot climb out of a folder, so the
    // containment check below sees where the path really points.
    for (const auto& part : stored) {
        if (part == "..")
            return std::nullopt;
    }
    const fs::path walked = stored.lexically_normal();
    std::optional<fs::path> marker_folder;
    // Walks up from the stored path itself until a folder holding the marker is found, stopping at
    // the root or at the empty parent of a relative path. For /d/runtime/abc/bin/wine it checks
    // bin/wine, then bin, then abc.
    for (fs::path step = walked;; step = step.parent_path()) {
        if (is_file(step / kReadyMarker)) {
            marker_folder = step;
            break;
        }
        if (step == step.parent_path() || step.empty())
            break;
    }
    if (!marker_folder)
        return std::nullopt;
    auto data = data_folder();
    if (!data)
        return std::nullopt;
    // Only the marker's presence is checked here, not its contents; the folder holding it must lie
    // under <data>/runtime.
    if (!within(*marker_folder, (*data / "runtime").lexically_normal()))
        return std::nullopt;
    if (!is_file(stored))
        return std::nullopt;
    // The stored path is returned as written, not its normalised form.
    return stored;
}

std::expected<void, std::string> unpack_runtime(const fs::path& archive, const fs::path& target) {
    ChildCommand tar;
    // /bin/tar is used without checking that it exists; a missing one surfaces as a spawn failure.
    tar.program = is_file("/usr/bin/tar") ? fs::path("/usr/bin/tar") : fs::path("/bin/tar");
    tar.environment = current_environment();
    // Starts from this process's environment and applies each change: a value sets the variable,
    // no value removes it.
    for (const EnvChange& change : sanitized_environment()) {
        if (change.value) {
            tar.set_env(change.name, *change.value);
        } else {
            tar.remove_env(change.name);
        }
    }
    // Options in TAR_OPTIONS would apply too; one such as --absolute-names would let
    // members land outside the staging folder.
    tar.remove_env("TAR_OPTIONS");
    // -x extract, -J xz, -f the archive, -C the target folder.
    tar.args = {"-xJf", archive.string(), "-C", target.string(), "--no-same-owner", "--no-same-permissions"};
    auto ran = run_capturing_errors(tar);
    if (!ran)
        return std::unexpected("could not run tar: " + ran.error());
    // A tar killed by a signal counts as a failure too; the message is its kept standard error,
    // converted lossily to UTF-8 and trimmed.
    if (!WIFEXITED(ran->raw_status) || WEXITSTATUS(ran->raw_status) != 0) {
        return std::unexpected("unpacking the Wine runtime failed: " +
                               std::string(text::trim(text::to_utf8_lossy(ran->error_output))));
    }
    return {};
}

void remove_old_runtimes(const fs::path& runtime_root, const fs::path& keep) {
    std::error_code ec;
    fs::directory_iterator it(runtime_root, ec);
    if (ec)
        return;
    // Paths are collected first and removed afterwards, so the folder is not changed while it is
    // being iterated.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error ends collecting, but what was collected is still removed.
        if (ec)
            break;
        std::error_code type_ec;
        // is_directory follows links, so the is_symlink test keeps links to folders from being
        // removed.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        // Equality is by path as written, so `keep` must be spelled the same way as runtime_root /
        // name.
        if (it->path() == keep)
            continue;
        doomed.push_back(it->path());
    }
    for (const auto& p : doomed)
        remove_tree(p);
}

std::expected<void, std::string> install_runtime_build(const RuntimeBuild& build,
                                                       const fs::path& build_folder,
                                                       const fs::path& runtime_root,
                                                       const fs::path& archive) {
    // A build folder .../runtime/abcdef0123456789 stages in runtime/abcdef0123456789.unpacking; an
    // empty or non-UTF-8 name falls back to "new".
    std::string name = build_folder.filename().string();
    if (name.empty() || !text::is_valid_utf8(name))
        name = "new";
    const fs::path staging = runtime_root / (name + ".unpacking");
    // Clears left-overs from an earlier failed install before unpacking.
    remove_tree(staging);
    // Every failure from here on takes the staging folder with it.
    struct StagingGuard {
        // A reference to `staging`, which is declared before the guard and so outlives it.
        const fs::path& path;
        bool moved = false;
        ~StagingGuard() {
            if (!moved)
                remove_tree(path);
        }
    } staging_guard{staging};
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec)
        return std::unexpected("could not create " + quoted(staging) + ": " + ec.message());

    auto unpacked = unpack_runtime(archive, staging);
    // The archive is deleted whether or not tar succeeded, and a failed delete is ignored.
    fs::remove(archive, ec);
    if (!unpacked)
        return unpacked;
    // Resolves wine_bin under the staging folder with the same path rules check_build applied to
    // the index.
    auto staged_wine = integrity::validate_relative_path(staging, build.wine_bin);
    if (!staged_wine)
        return std::unexpected(staged_wine.error());
    if (!is_file(*staged_wine))
        return std::unexpected("the Wine archive has no " + build.wine_bin);
    // Any old folder of the same name is removed first, because renaming onto a non-empty
    // directory fails.
    remove_tree(build_folder);
    fs::rename(staging, build_folder, ec);
    if (ec)
        return std::unexpected("could not move the Wine runtime into place: " + ec.message());
    // The staging folder no longer exists under its name, so the guard is disarmed. If the marker
    // write then fails, the folder stays without a marker and runtime_build_ready reports it as
    // not ready.
    staging_guard.moved = true;
    const fs::path marker = build_folder / kReadyMarker;
    if (auto written = file_io::replace_file(marker, build.sha256); !written) {
        return std::unexpected("could not write " + quoted(marker) + ": " + written.error());
    }
    // Pruning runs only after the marker is written, so a failure anywhere earlier leaves the
    // other builds in place.
    remove_old_runtimes(runtime_root, build_folder);
    log::write_log("INFO", "Wine runtime " + build.version + " installed at " +
                               text::to_utf8_lossy(build_folder.native()));
    return {};
}

} // namespace tamsel::runtime
