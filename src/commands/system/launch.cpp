/*
 * Launching the game client and the checks around it. launch_client verifies the executable and
 * session, polls through the seams until a previous client has ended, clears any stale Character
 * Select request, and builds the arguments: locale, server, session and the allowlisted server
 * tokens. It then starts a detached watcher thread and spawns the client, directly or through
 * Wine, in its own session. Finally it hands the ClientWatch to that thread through a promise.
 * is_client_running scans /proc command lines, and every logged argument list has its SessionId
 * masked.
 */
#include "commands/system/launch.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "commands/presence/presence.hpp"
#include "commands/system/exit_watch.hpp"
#include "deployment.hpp"
#include "log/log.hpp"
#include "net/url.hpp"
#include "util/text.hpp"

namespace tamsel {

namespace {

struct LocaleEntry {
    std::string_view language;
    int code;
};
// Game language to the client's locale number, matched exactly: "es_419" gives 15, while an
// unlisted "it_IT" falls back to kDefaultLocale.
constexpr std::array<LocaleEntry, 7> kLocales{{
    {"de_DE", 2},
    {"fr_FR", 3},
    {"en_GB", 4},
    {"ja_JP", 5},
    {"en_US", 8},
    {"es_ES", 9},
    {"es_419", 15},
}};
constexpr int kDefaultLocale = 8;

// Keys are compared exactly, so case matters: "portrait:uploadurl=..." is rejected.
constexpr std::array<std::string_view, 2> kAllowedLaunchArgKeys = {"Portrait:UploadUrl",
                                                                   "AssetDelivery:IndirectServerAddress"};
constexpr std::array<std::string_view, 3> kAllowedLaunchArgHosts = {
    deployment::kSiteHost, deployment::kGameHost, deployment::kContentHost};
// A rejected token is logged cut to at most 200 code points, via first_chars.
constexpr std::size_t kRejectedLogChars = 200;
// Rejected tokens logged one by one; the rest are only counted, so a server that sends
// thousands cannot rotate away the log lines a player's report needs.
constexpr std::size_t kRejectedLogLines = 20;

// Whether one server token may reach the client's command line.
bool accept_launch_token(std::string_view token) {
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view key = token.substr(0, eq);
    const std::string_view value = token.substr(eq + 1);
    if (std::find(kAllowedLaunchArgKeys.begin(), kAllowedLaunchArgKeys.end(), key) ==
        kAllowedLaunchArgKeys.end())
        return false;
    // The value must be non-empty and hold no double quote before it is parsed at all.
    if (value.empty() || value.find('"') != std::string_view::npos)
        return false;
    auto url = net::parse_url(value);
    if (!url)
        return false;
    if (url->scheme != "https" && url->scheme != "http")
        return false;
    if (!url->username.empty() || !url->password.empty())
        return false;
    if (!url->host || url->host->empty())
        return false;
    // Only the host is checked, ignoring ASCII case, against the three deployment hosts; port and
    // path may be anything.
    return std::any_of(
        kAllowedLaunchArgHosts.begin(), kAllowedLaunchArgHosts.end(),
        [&](std::string_view host) { return text::equals_ignore_ascii_case(*url->host, host); });
}

// The first `limit` code points of well-formed UTF-8 `s`.
std::string first_chars(std::string_view s, std::size_t limit) {
    // Each step passes one lead byte and then every continuation byte (10xxxxxx), so the cut falls
    // on a code point boundary. For "é!" (C3 A9 21) with limit 1, at ends at 2.
    std::size_t at = 0;
    for (std::size_t n = 0; n < limit && at < s.size(); ++n) {
        ++at;
        while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::string(s.substr(0, at));
}

std::string_view base_name(std::string_view arg) {
    // Both '/' and '\' count as separators, so "C:\Games\client.exe" gives "client.exe".
    const std::size_t sep = arg.find_last_of("/\\");
    return sep == std::string_view::npos ? arg : arg.substr(sep + 1);
}

// Whether the NUL-separated command line of one process names the executable.
bool command_line_names(std::string_view cmdline, std::string_view executable) {
    std::size_t start = 0;
    while (start < cmdline.size()) {
        // Each NUL-separated argument's base name is compared, not only the first, so a client
        // started as a Wine argument is found too.
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos)
            end = cmdline.size();
        if (text::equals_ignore_ascii_case(base_name(cmdline.substr(start, end - start)), executable))
            return true;
        start = end + 1;
    }
    return false;
}

std::string read_cmdline(int proc_fd, const char* pid) {
    const std::string name = std::string(pid) + "/cmdline";
    // The path is opened relative to the /proc directory descriptor. A process that has just ended
    // fails here and yields an empty text, which matches nothing.
    int fd = ::openat(proc_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; end of file or an error ends the loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Reading stops once more than 1 MiB is gathered.
        if (out.size() > 1 << 20)
            break; // no real command line is this long
    }
    ::close(fd);
    return out;
}

} // namespace

int locale_code(std::string_view game_language) {
    for (const LocaleEntry& entry : kLocales) {
        if (entry.language == game_language)
            return entry.code;
    }
    return kDefaultLocale;
}

std::string mask_session_arg(std::string_view arg) {
    // Only a token that starts exactly with "SessionId=" is masked; the match is case-sensitive.
    if (arg.starts_with("SessionId="))
        return "SessionId=***";
    return std::string(arg);
}

std::string format_launch_args(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& arg : args) {
        if (!out.empty())
            out += ' ';
        out += mask_session_arg(arg);
    }
    return out;
}

FilteredLaunchArgs filter_server_launch_args(std::string_view launch_arguments) {
    FilteredLaunchArgs result;
    // The arguments come from the server as text; a text that is not UTF-8 is read
    // with its bad bytes as U+FFFD, which no accepted token can contain anyway.
    const std::string text = text::to_utf8_lossy(launch_arguments);
    const auto points = text::decode_utf8(text);
    // If decoding fails, no token is accepted or rejected.
    if (!points)
        return result;
    std::string token;
    // Empty tokens are dropped, so runs of white space never produce empty entries.
    auto finish = [&] {
        if (token.empty())
            return;
        if (accept_launch_token(token))
            result.accepted.push_back(token);
        else
            result.rejected.push_back(first_chars(token, kRejectedLogChars));
        token.clear();
    };
    for (char32_t cp : *points) {
        // Tokens are split on any white space, with no quoting, so no accepted token contains a
        // space.
        if (text::is_white_space(cp)) {
            finish();
        } else {
            text::append_utf8(token, cp);
        }
    }
    finish();
    return result;
}

bool is_client_running(const std::string& executable) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    const int proc_fd = ::dirfd(proc);
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        // Only all-digit entries in /proc are processes; "self" and the other names are skipped.
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // A process that ends while we look simply has no command line any more.
        if (command_line_names(read_cmdline(proc_fd, entry->d_name), executable)) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::move_only_function<void()> start_client_presence() {
    // Presence starts now; the returned callable sends once on the stop handle and ignores the
    // result.
    return [stop = presence::start_presence()]() mutable { (void)stop.send(); };
}

std::expected<void, std::string> launch_client(LaunchRequest request, const LaunchSeams& seams) {
    const std::filesystem::path client_path = std::filesystem::path(request.install_dir) / request.executable;
    std::error_code ec;
    (void)std::filesystem::status(client_path, ec);
    if (ec || !std::filesystem::exists(client_path, ec)) {
        std::string message = "client executable not found at " + client_path.string();
        log::write_log("ERROR", message);
        return std::unexpected(message);
    }
    // The executable is checked before the session, so a missing client is reported and logged
    // first.
    if (request.session_id.empty())
        return std::unexpected("No active session. Log in before launching.");

    if (seams.client_running(request.executable)) {
        log::write_log("INFO",
                       request.executable + " still running from a previous session, waiting for it to exit");
        // Polls every recheck_pause until previous_client_wait passes: with 10 s and 500 ms, that
        // is about 21 checks before the WARN refusal.
        const auto deadline = std::chrono::steady_clock::now() + seams.previous_client_wait;
        for (;;) {
            if (!seams.client_running(request.executable))
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                std::string message = request.executable +
                                      " is still shutting down from your last session. Wait "
                                      "a few seconds and click Play again.";
                log::write_log("WARN", message);
                return std::unexpected(message);
            }
            std::this_thread::sleep_for(seams.recheck_pause);
        }
    }

    // A request left by an earlier session must not restart this client.
    (void)take_return_to_character_select(request.install_dir);

    // The fixed arguments come first, and server tokens only after them. For "fr_FR" and port 443
    // they begin "Internationalization:Locale=3" and "Server={host}:443".
    std::vector<std::string> args = {
        "Internationalization:Locale=" + std::to_string(locale_code(request.game_language)),
        "Server=" + request.server_host + ":" + std::to_string(request.login_port),
        "SessionId=" + request.session_id,
    };
    if (request.launch_arguments) {
        FilteredLaunchArgs filtered = filter_server_launch_args(*request.launch_arguments);
        // With 25 rejected tokens, 20 are logged one by one, then "Ignoring 5 more launch
        // arguments…".
        const std::size_t shown = std::min(filtered.rejected.size(), kRejectedLogLines);
        for (std::size_t i = 0; i < shown; ++i)
            log::write_log("WARN", "Ignoring launch argument from server: " + filtered.rejected[i]);
        if (filtered.rejected.size() > shown) {
            log::write_log("WARN", "Ignoring " + std::to_string(filtered.rejected.size() - shown) +
                                       " more launch arguments from server, not logged one by one");
        }
        for (std::string& accepted : filtered.accepted)
            args.push_back(std::move(accepted));
    }

    // The exit watcher is started before the client: a client must never run without
    // the thread that stops its presence, takes the Character Select request and lets
    // the next Play know it has ended. It waits for the client handed to it below, or
    // for the word that none was started.
    auto handoff = std::make_shared<std::promise<std::optional<ClientWatch>>>();
    try {
        // If the thread cannot be started, no client is spawned and the error is returned.
        std::thread watcher = seams.start_thread(
            [handed = std::make_shared<std::future<std::optional<ClientWatch>>>(handoff->get_future())] {
                std::optional<ClientWatch> watch;
                try {
                    // get throws future_error when the promise is destroyed without a value, for
                    // instance when spawn_child throws; the watcher then simply ends.
                    watch = handed->get();
                } catch (const std::future_error&) {
                    return;
                }
                // nullopt is the word that no client was started.
                if (watch)
                    watch_client_exit(std::move(*watch));
            });
        watcher.detach();
    } catch (const std::system_error& e) {
        std::string message =
            "failed to launch client: could not start the thread that waits for it to end (" +
            e.code().message() + ")";
        log::write_log("ERROR", message);
        return std::unexpected(message);
    }

    ChildCommand command;
    if (request.wine_launch) {
        log::write_log("INFO", "Launching " + client_path.string() + " through Wine (" +
                                   request.wine_launch->wine_bin.string() +
                                   ") with args: " + format_launch_args(args));
        // Through Wine, the program is the Wine binary, the client path is its first argument and
        // the environment comes from the prefix.
        command = sanitized_command(request.wine_launch->wine_bin);
        command.args.push_back(client_path.string());
        for (const auto& [name, value] : runtime::wine_environment(request.wine_launch->prefix))
            command.set_env(name, value);
    } else {
        log::write_log("INFO",
                       "Launching " + client_path.string() + " with args: " + format_launch_args(args));
        command.program = client_path;
        command.environment = current_environment();
    }
    // The launch arguments follow the client path in the Wine case, or stand alone in the direct
    // case.
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.working_dir = std::filesystem::path(request.install_dir);
    command.null_streams = true;
    // Its own session, so the client outlives the launcher and a signal to the
    // launcher's group does not reach it.
    command.new_session = true;

    auto pid = spawn_child(command);
    if (!pid) {
        // The watcher is told that no client exists, so its thread ends instead of waiting.
        handoff->set_value(std::nullopt);
        std::string message = "failed to launch client: " + pid.error();
        log::write_log("ERROR", message);
        return std::unexpected(message);
    }

    // on_exit moves from the request into the watch, so the watcher is the only holder of it.
    ClientWatch watch{
        .client = *pid,
        .stop_presence = nullptr,
        .install_dir = request.install_dir,
        .executable = request.executable,
        .on_exit = std::move(request.on_exit),
    };
    // A presence that fails to start must not leave the running client unwatched.
    try {
        // If start_presence throws, the watch is still handed over, with stop_presence left null,
        // and the exception is then rethrown to the caller.
        watch.stop_presence = seams.start_presence();
    } catch (...) {
        handoff->set_value(std::move(watch));
        throw;
    }
    handoff->set_value(std::move(watch));
    return {};
}

} // namespace tamsel
