// Where the Wine builds and the prefix live, how a build is recognised as complete,
// and how a verified archive becomes an installed build.
//
// Layout under the launcher's local data folder <data>:
//   runtime/                      the runtime root
//   runtime/download.tar.xz       the archive, from its download until it is unpacked
//   runtime/<16 hex digits>/      one build folder, named by its digest's first digits
//   runtime/<name>.unpacking/     where an archive is unpacked before it moves into place
//   prefix/                       the game's Wine prefix
// A build folder is ready when its marker `.tamsel-runtime-ready` holds the build's whole
// SHA-256 (written last, after the folder is in place) and its Wine program is a file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/runtime/runtime_index.hpp"
#include "config/config.hpp"

namespace tamsel::runtime {

inline constexpr std::string_view kReadyMarker = ".tamsel-runtime-ready";
inline constexpr std::string_view kArchiveName = "download.tar.xz";

// <local data folder>/tamsel-launcher, or "no local data folder available on this
// system". Creates nothing.
std::expected<std::filesystem::path, std::string> data_folder();

// <data>/runtime/<first 16 digits of the build's sha256, lower case>; data_folder's text
// on failure. Creates nothing.
std::expected<std::filesystem::path, std::string> runtime_dir_for(const RuntimeBuild& build);

// True when the build folder's marker holds the build's sha256 (white space at the ends
// and letter case ignored) and `wine_bin` is a file.
bool runtime_build_ready(const std::filesystem::path& build_folder, const RuntimeBuild& build,
                         const std::filesystem::path& wine_bin);

// The stored `runtime_wine_bin` when it is a file inside a build folder that once became
// ready under <data>/runtime (the nearest folder above it with a marker); nullopt
// otherwise. A stored path with a ".." component is refused: the settings file must not
// be able to point the launcher at a program elsewhere on the disk.
std::optional<std::filesystem::path> find_installed_runtime(const config::LauncherConfig& settings);

// Unpacks `archive` into "<build folder name>.unpacking" under `runtime_root`, checks that
// the Wine program is there, moves it into `build_folder`, writes the marker, removes every
// other build folder and logs INFO "Wine runtime {} installed at {}". The archive is
// deleted once tar has run; the staging folder is gone after every failure. Fails with
// "could not create {}: {}", tar's texts (see unpack_runtime), the path check's text,
// "the Wine archive has no {}", "could not move the Wine runtime into place: {}" or
// "could not write {}: {}".
std::expected<void, std::string> install_runtime_build(const RuntimeBuild& build,
                                                       const std::filesystem::path& build_folder,
                                                       const std::filesystem::path& runtime_root,
                                                       const std::filesystem::path& archive);

// Runs the system's GNU tar ("/usr/bin/tar", else "/bin/tar") on the xz archive into
// `target`, keeping the archive's owners and permission bits out of play; tar itself
// refuses members that would land outside `target`. Fails with "could not run tar: {}"
// or "unpacking the Wine runtime failed: {tar's standard error, trimmed}".
std::expected<void, std::string> unpack_runtime(const std::filesystem::path& archive,
                                                const std::filesystem::path& target);

// Removes every folder in `runtime_root` except `keep` (staging left-overs included);
// files stay. Errors are ignored.
void remove_old_runtimes(const std::filesystem::path& runtime_root, const std::filesystem::path& keep);

} // namespace tamsel::runtime
