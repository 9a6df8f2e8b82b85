/*
 * Prepares the game's Wine prefix once, treating the registry file system.reg as the sign that it
 * is done. prepare_wine_prefix returns at once when that file exists; otherwise it creates the
 * folder, runs setup_wine_prefix and then checks for the file again. setup_wine_prefix starts
 * wineboot and then `wineserver -w` as children with the Wine environment. It waits for each
 * through wait_bounded, which polls without blocking, sleeps between polls and kills the child
 * once its limit passes. Every clock, sleep and limit comes from the PrefixSeams passed down.
 */
#include "commands/runtime/wine_prefix.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "commands/runtime/runtime_download.hpp"
#include "commands/runtime/wine_runtime.hpp"
#include "commands/system/child_process.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tamsel::runtime {
namespace {

// Turns an errno value into the system's message text for error replies.
std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Uses the error_code overload, so an unreadable path counts as "not a file" instead of throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// An empty sleep seam means a real sleep of the same poll length.
void pause(const PrefixSeams& seams) {
    if (seams.sleep) {
        seams.sleep(seams.poll);
    } else {
        std::this_thread::sleep_for(seams.poll);
    }
}

// Starts from sanitized_command, replaces its arguments, adds the four Wine variables for this
// prefix and discards the child's output.
ChildCommand wine_command(const fs::path& program, std::vector<std::string> args, const fs::path& prefix) {
    ChildCommand command = sanitized_command(program);
    command.args = std::move(args);
    for (const auto& [name, value] : wine_environment(prefix))
        command.set_env(name, value);
    command.null_streams = true;
    return command;
}

// The child's end when it has ended; nullopt while it runs; the system's text when the
// question itself fails.
std::expected<std::optional<ChildExit>, std::string> poll_child(pid_t pid) {
    // Only EINTR repeats the question. With WNOHANG, getting the pid back means the child has
    // ended, and 0 means it still runs.
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return ChildExit{status};
        if (got == 0)
            return std::nullopt;
        if (errno != EINTR)
            return std::unexpected(system_text(errno));
    }
}

// The blocking wait after SIGKILL reaps the child so no zombie is left; only an interrupted wait
// is retried.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for `pid` up to `limit`: its end, nullopt when the limit passed (the child is
// then killed), or the system's text.
std::expected<std::optional<ChildExit>, std::string> wait_bounded(pid_t pid, std::chrono::milliseconds limit,
                                                                  const PrefixSeams& seams) {
    // The start time is taken once, so the limit covers the whole wait. Example: with poll 250 ms
    // and a limit of 300000 ms, the loop runs about 1200 times before the kill.
    const auto started = seams.now();
    for (;;) {
        auto polled = poll_child(pid);
        // Passes back both a poll failure and an ended child; only "still running" goes on to the
        // limit check.
        if (!polled || *polled)
            return polled;
        if (seams.now() - started > limit) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        pause(seams);
    }
}

} // namespace

EnvironmentList wine_environment(const fs::path& prefix) {
    return {
        {"WINEPREFIX", text::to_utf8_lossy(prefix.native())},
        {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
        {"WINE_D3D_CONFIG", "csmt=0x1,renderer=gl,shader_backend=glsl,strict_shader_math=0"},
    };
}

std::expected<void, std::string> setup_wine_prefix(const fs::path& wine_bin, const fs::path& prefix,
                                                   const PrefixSeams& seams) {
    // The Wine program runs its own wineboot with `--init` inside the prefix.
    auto boot = spawn_child(wine_command(wine_bin, {"wineboot", "--init"}, prefix));
    if (!boot)
        return std::unexpected("could not start Wine: " + boot.error());
    auto booted = wait_bounded(*boot, seams.wineboot_limit, seams);
    if (!booted)
        return std::unexpected(booted.error());
    // An empty result means the limit passed and wait_bounded has already killed wineboot.
    if (!*booted)
        return std::unexpected(std::string("setting up Wine took too long"));
    if (!(*booted)->success())
        return std::unexpected("setting up Wine failed (" + (*booted)->describe() + ")");

    // wineserver is looked for in the Wine program's own folder; when it is absent, the step
    // counts as done.
    const fs::path wineserver = wine_bin.parent_path() / "wineserver";
    if (!is_file(wineserver))
        return {};
    auto server = spawn_child(wine_command(wineserver, {"-w"}, prefix));
    if (!server)
        return {}; // the prefix may well be complete without it; system.reg decides
    auto settled = wait_bounded(*server, seams.wineserver_limit, seams);
    // Only the time limit is an error here: a failed poll or a wineserver exit still returns
    // success and leaves the verdict to the system.reg check. Example: a limit of 120000 ms gives
    // "120 seconds".
    if (settled && !*settled) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(seams.wineserver_limit).count();
        return std::unexpected("Wine was still busy after " + std::to_string(seconds) +
                               " seconds: a program may still be running in the game's Wine folder. Close it "
                               "and press Play again.");
    }
    return {};
}

std::expected<void, std::string> prepare_wine_prefix(EventSink& events, const fs::path& wine_bin,
                                                     const fs::path& prefix, const PrefixSeams& seams) {
    // A prepared prefix sends no progress event and starts no child.
    if (is_file(prefix / "system.reg"))
        return {};
    emit_runtime_progress(events, "preparing", 0, 0, 0);
    std::error_code ec;
    fs::create_directories(prefix, ec);
    if (ec)
        return std::unexpected("could not create " + text::quoted(prefix.native()) + ": " + ec.message());
    log::write_log("INFO", "Creating the Wine folder at " + text::to_utf8_lossy(prefix.native()));
    if (auto set_up = setup_wine_prefix(wine_bin, prefix, seams); !set_up)
        return set_up;
    // A wineboot that exits with success is still not trusted without the registry file.
    if (!is_file(prefix / "system.reg")) {
        return std::unexpected(std::string("setting up Wine did not finish (no system.reg)"));
    }
    return {};
}

} // namespace tamsel::runtime
