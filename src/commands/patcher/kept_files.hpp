// Which installed files the patch run keeps whatever the manifest says, the
// size-only test used when the installed version is the manifest's, and the
// removal of files older installs left behind.
//
// Every rule compares path keys (see normalize_manifest_path): "\" read as "/",
// ASCII capitals lowered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tamsel::patcher {

// True for the player's own files (settings, histories), kept once they exist.
bool is_user_file(std::string_view manifest_path);

// True for files the game client rewrites itself (logs, caches, uninstaller), kept once they exist.
bool is_client_generated_file(std::string_view manifest_path);

// True when the file must be downloaded: it is missing, or it is neither a user nor a
// client-generated file and its size differs from `expected_size`.
bool needs_download_by_size(std::string_view manifest_path, std::uint64_t expected_size,
                            std::optional<std::uint64_t> installed_size);

// Deletes version.dll, version_o.dll and discord_presence.log directly in `install_dir`
// when they are regular files; logs each removal (INFO) or failure (WARN). Never fails.
void remove_obsolete_files(const std::filesystem::path& install_dir);

// The same in the open install folder `install_fd`, so a folder swapped in under the
// install folder's name meanwhile is not touched.
void remove_obsolete_files_at(int install_fd);

} // namespace tamsel::patcher
