// The safety check of a relative path received from the network before anything
// is written under a local folder.
//
// The files serve a Windows program (run natively or under Wine), so the Windows
// rules apply on every system: no drive, stream, wildcard or device name, no
// component ending in a dot or a blank. A path may not leave its folder and may
// not pass through an existing symbolic link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamsel::integrity {

inline constexpr std::size_t kMaxRelativePathBytes = 1024;

// `base` joined with the components of `relative` ("/" or "\" separated). Reads
// metadata only. Fails with "unsafe manifest path {quoted relative}: {reason}".
std::expected<std::filesystem::path, std::string> validate_relative_path(const std::filesystem::path& base,
                                                                         std::string_view relative);

} // namespace tamsel::integrity
