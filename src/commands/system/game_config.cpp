#include "commands/system/game_config.hpp"

#include <array>
#include <filesystem>
#include <vector>

#include "deployment.hpp"
#include "log/log.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace tamsel::system {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "GameCrashUrl=";

std::string_view skip_leading_white_space(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return {};
    // trim() also cuts the end; keep the end, drop only the start.
    return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

// Far above any real configuration file; what is larger is not one.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

}  // namespace

std::string blank_dead_crash_url(std::string_view line, bool& changed, std::string_view retired_host) {
    const std::string_view rest = skip_leading_white_space(line);
    if (rest.size() >= kKey.size() && text::equals_ignore_ascii_case(rest.substr(0, kKey.size()), kKey) &&
        rest[kKey.size() - 1] == '=' && rest.find(retired_host) != std::string_view::npos) {
        changed = true;
        return std::string(kKey);
    }
    return std::string(line);
}

std::expected<bool, std::string> migrate_crash_url(std::string_view install_path) {
    return migrate_crash_url(install_path, deployment::kRetiredCrashHost);
}

std::expected<bool, std::string> migrate_crash_url(std::string_view install_path, std::string_view retired_host) {
    bool any = false;
    for (const char* name : {"ClientConfig.ini", "ClientConfig_stage.ini"}) {
        const fs::path path = fs::path(std::string(install_path)) / name;
        // Anything but a readable regular file (a folder, a FIFO, a device) is not the
        // game's configuration and is left alone; reading never blocks.
        auto read = file_io::read_regular_file(path, kMaxConfigBytes);
        if (!read) continue;
        const std::string content = std::move(*read);
        if (!text::is_valid_utf8(content)) continue;

        const std::string_view br = content.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        const bool final_newline = !content.empty() && content.back() == '\n';
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < content.size()) {
            const std::size_t nl = content.find('\n', start);
            if (nl == std::string::npos) {
                lines.push_back(content.substr(start));
                break;
            }
            std::size_t end = nl;
            if (end > start && content[end - 1] == '\r') --end;
            lines.push_back(content.substr(start, end - start));
            start = nl + 1;
        }
        bool changed = false;
        for (std::string& line : lines) line = blank_dead_crash_url(line, changed, retired_host);
        if (!changed) continue;

        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += br;
            out += lines[i];
        }
        if (final_newline) out += br;
        // Through a temporary of this write's own: a planted link is never written
        // through, and another writer's file is never taken.
        if (auto written = file_io::replace_file(path, out); !written) return std::unexpected(written.error());
        log::write_log("INFO", "Migrated dead GameCrashUrl out of " + text::to_utf8_lossy(path.string()));
        any = true;
    }
    return any;
}

}  // namespace tamsel::system
