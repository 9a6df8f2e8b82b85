// The launcher log: launcher.log in the launcher's settings folder, one line per
// call, rotated to launcher.log.old past 1,000,000 bytes. It never fails its caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/text.hpp"

namespace tamsel::log {

inline constexpr std::uintmax_t kRotateAbove = 1'000'000;

// The launcher's own folder for settings and log: "tamsel-launcher" under
// $XDG_CONFIG_HOME (when absolute) or ~/.config. Created on every call; nullopt
// when there is no such folder or it cannot be created.
std::optional<std::filesystem::path> settings_folder();

// Full path of launcher.log, or nullopt when the log folder is not available.
std::optional<std::filesystem::path> log_file_path();

// Appends "[time] [level] message\n" (message cleaned, at most 8000 characters).
// Callable from any thread; failures are ignored.
void write_log(std::string_view level, std::string_view message);

using text::sanitize_log_text;

}  // namespace tamsel::log
