// The launcher's self-update: the release description on the content host, the
// comparison with the running version, the download of the new program file with the
// one download engine, its minisign check with the updater key, and its installation
// over the running program file; then the relaunch into it.
//
// The release description ("launcher-latest.json") names the newest release:
//
//   {"version": "0.2.20", "date": "2026-12-13", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "size": 123, "sha256": "…",
//                                   "signature": "<base64 of the .minisig file>"}}}
//
// The description itself is not signed: what decides is the package's signature,
// whose trusted comment must read "tamsel-launcher {version} {platform}", so an older
// signed package cannot be passed off as a newer release or another platform's.
// Plain C++: nothing here touches the window; the shell's updater plugin calls it.
// Every step is written to the launcher log as it happens (INFO) and every failure with
// its sentence (ERROR), so a player's log tells how far an update got.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "net/http.hpp"

namespace tamsel::updater {

// The largest release description read; a longer answer fails the check.
inline constexpr std::uint64_t kMaxDescriptionBytes = 64 * 1024;

// The largest launcher package accepted. The description is not signed, so its size is
// the content host's word: without a bound it could fill the player's disk beside the
// program (twice: the download and the copy that is installed) before the signature
// refuses the package. The launcher is about 3 MiB (39 MiB with its debug information);
// even a build carrying its whole web engine stays far below this.
inline constexpr std::uint64_t kMaxPackageBytes = 256 * 1024 * 1024;

// A version as dotted decimal numbers ("0.2.19"). Missing trailing parts count as 0.
struct Version {
    std::vector<std::uint64_t> parts;
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Fails with "invalid version \"{text}\": expected numbers separated by dots".
std::expected<Version, std::string> parse_version(std::string_view text);

// One offered release for this platform, as the check found it.
struct Release {
    std::string version;
    std::string date;
    std::string notes;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string signature; // base64 of the minisign signature file
};

// What the updater works with: fixed in the program, passed in by its caller.
struct UpdaterSettings {
    std::string endpoint;        // the release description's URL
    std::string public_key;      // base64 of the minisign .pub file (the updater key)
    std::string current_version; // the running launcher's version
    std::string platform_key;    // "linux-x86_64"
    net::HostList allowed_hosts; // where the description and the package may come from
};

// Reads a release description. nullopt when its version is not newer than
// `settings.current_version`; otherwise the release for `settings.platform_key`.
// Fails with the JSON reader's text ("invalid release description: {}"), a version's
// text, "the release {} has no package for {}", "the release's package size is 0",
// "the release's package of {size} bytes is larger than the {kMaxPackageBytes} bytes a
// launcher package may have", "the release's sha256 is not 64 hexadecimal digits" or the
// URL policy's refusal.
std::expected<std::optional<Release>, std::string> read_release_description(std::string_view document,
                                                                            const UpdaterSettings& settings);

// Fetches the description from `settings.endpoint` (at most kMaxDescriptionBytes) and
// reads it as above. Fails with "could not check for updates: {}" around the fetch's
// text, or with the reader's text. Logs the release it offers, or the failure.
std::expected<std::optional<Release>, std::string> check_for_update(net::HttpClient& client,
                                                                    const UpdaterSettings& settings);

// The download's events for the page: Started once with the first bytes (the size the
// description announced), Progress for every piece, Finished when all bytes are there.
struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind;
    std::uint64_t bytes = 0; // Started: the announced total; Progress: this piece
};
using DownloadEvents = std::function<void(const DownloadEvent&)>;

// Checks the package whose BLAKE2b-512 digest is `prehash` (what a prehashed minisign
// signature signs) against the minisign signature of `release` with the updater key: a
// prehashed signature by that key whose trusted comment is exactly
// "tamsel-launcher {release.version} {platform_key}". Fails with one sentence, such as
// "the update's signature was made with another key", "the update's signature is a
// legacy signature; only prehashed signatures are accepted", "the update's signature
// does not match: refusing to install it" or "the update is signed for \"{comment}\",
// not for {version} on {platform}".
std::expected<void, std::string> verify_package(const std::array<std::uint8_t, 64>& prehash,
                                                const Release& release, const UpdaterSettings& settings);

// Downloads the release's package next to `program` (the file it replaces), under a name
// of its own so that launchers updating at the same time never share a download, copies it
// in pieces to a fresh file there, hashing exactly the bytes copied, checks their size,
// SHA-256 and signature, makes the copy executable, flushes it and renames it over
// `program`; memory stays small whatever the package's size. A size above
// kMaxPackageBytes is refused before any request, with the reader's text. On any failure `program` is left as
// it was and no temporary file stays behind; downloads and copies that launchers which
// died while updating left beside it (older than file_io::kStaleTemporaryAge, and not held
// by a running download) are removed first. Fails with the download's texts, "could not
// read the downloaded update: {}", "integrity check failed: sha256 {}, the release
// announces {}", verify_package's texts or "could not replace {}: {}". A folder that
// cannot be written fails with the system's text (for example "could not create … :
// Read-only file system"). Logs the start with the version, the download with its URL
// and size, its verified end, the signature check and the replaced program, or the failure.
std::expected<void, std::string> download_and_install(net::HttpClient& client, const Release& release,
                                                      const UpdaterSettings& settings,
                                                      const std::filesystem::path& program,
                                                      const DownloadEvents& on_event);

// The program file an update replaces and a relaunch starts: $APPIMAGE when set (the
// image, not its mount), else the running executable. Read once, at the first call, so
// that it still names the file after an update has replaced it.
const std::filesystem::path& launcher_program();

// The arguments this process was started with, without the program itself.
std::vector<std::string> launcher_arguments();

// Starts `program` with `args` in a new session (so it outlives this process and its
// terminal), inheriting this process's environment. The child's pid, or
// "could not find the launcher's program file" for an empty `program` or
// "could not restart the launcher: {}" with the system's text. Logs the relaunch (program
// and pid) or the failure.
std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

} // namespace tamsel::updater
