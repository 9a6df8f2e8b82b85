// The SHA-256 of an installed file, for the full check of the patch run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tamsel::patcher {

// The file's SHA-256 as 64 lowercase hexadecimal digits, or nullopt when the file
// cannot be opened or read to its end. Reads in 1 MiB blocks, so memory stays constant.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

} // namespace tamsel::patcher
