// The game client's own configuration files, where the launcher owns a key: a
// GameCrashUrl entry that still names the retired crash-report host is blanked.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tamsel::system {

// The text that replaces `line`: exactly "GameCrashUrl=" when the line (after its
// leading white space) starts with that key in any ASCII case and names the retired
// host; otherwise the line unchanged. Sets `changed` when it blanks the line.
std::string blank_dead_crash_url(std::string_view line, bool& changed, std::string_view retired_host);

// Blanks such lines in ClientConfig.ini and ClientConfig_stage.ini of the install
// folder, keeping each file's line-break style and final-newline state. Names that are
// missing, unreadable, not a regular file (a folder, a FIFO, a device) or not UTF-8 are
// skipped, without blocking. A rewrite goes through a temporary file of its own
// ("{name}.tmp.XXXXXX", created exclusively, links never followed) and a rename, so a
// failed write never shortens the player's file and two rewrites at once never take
// each other's file. Returns whether any file was rewritten, or the first write
// error's text.
std::expected<bool, std::string> migrate_crash_url(std::string_view install_path);
std::expected<bool, std::string> migrate_crash_url(std::string_view install_path, std::string_view retired_host);

}  // namespace tamsel::system
