#include "commands/system/exit_watch.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/panic.hpp"
#include "log/log.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kSection = "[TamselLauncher]";
constexpr std::string_view kRequestKey = "ReturnToCharacterSelect";
// The player's options file is small; anything far larger is not one we should rewrite.
constexpr std::size_t kOptionsFileCap = 16 * 1024 * 1024;

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r')
            --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

} // namespace

bool take_return_to_character_select(const std::string& install_dir) {
    const std::filesystem::path file = std::filesystem::path(install_dir) / kUserOptionsFile;
    auto content = file_io::read_regular_file(file, kOptionsFileCap);
    if (!content || !text::is_valid_utf8(*content))
        return false;

    const std::string_view ending = content->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    bool in_section = false;
    bool removed = false;
    bool requested = false;
    std::string kept;
    for (std::string_view line : split_lines(*content)) {
        std::string_view trimmed = text::trim(line);
        if (trimmed.starts_with('[')) {
            in_section = text::equals_ignore_ascii_case(trimmed, kSection);
        } else if (in_section) {
            std::size_t eq = trimmed.find('=');
            if (eq != std::string_view::npos &&
                text::equals_ignore_ascii_case(text::trim(trimmed.substr(0, eq)), kRequestKey)) {
                removed = true;
                if (text::trim(trimmed.substr(eq + 1)) == "1")
                    requested = true;
                continue;
            }
        }
        kept += line;
        kept += ending;
    }
    // Only a file that held a request is written; the rewrite goes through a temporary
    // file and a rename, so a failed write never shortens the player's options.
    if (removed)
        (void)file_io::replace_file(file, kept);
    return requested;
}

namespace {

void watch_unguarded(ClientWatch& watch) {
    const auto started = std::chrono::steady_clock::now();
    auto exit = watch.wait(watch.client);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (watch.stop_presence) {
        watch.stop_presence();
        watch.stop_presence = nullptr;
    }
    if (take_return_to_character_select(watch.install_dir)) {
        log::write_log("INFO", "Player chose Character Select in game; starting the client again");
        if (watch.on_exit) {
            auto on_exit = std::move(watch.on_exit);
            watch.on_exit = nullptr;
            on_exit();
        }
    }
    if (!exit) {
        log::write_log("WARN", "Couldn't wait on " + watch.executable + ": " + exit.error());
    } else {
        char run_time[32];
        std::snprintf(run_time, sizeof run_time, "%.1f", seconds);
        log::write_log("INFO",
                       watch.executable + " exited after " + run_time + "s with status: " + exit->describe());
    }
}

} // namespace

void watch_client_exit(ClientWatch watch) {
    // The watcher runs on a thread of its own: a failure in it, the player's restart
    // included, ends that thread only, never the launcher.
    (void)run_guarded([&] { watch_unguarded(watch); });
}

} // namespace tamsel
