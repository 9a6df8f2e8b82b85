// The signed runtime index: a small JSON document on the content host naming, per
// platform, the one Wine build the launcher may install (its archive's address, size
// and SHA-256, its version and where the Wine program sits inside it).
//
// `verify_runtime_index` is the one check between the fetched bytes and anything the
// launcher downloads or runs: signature first, then the document, its serial against
// the accepted floor, its expiry, and every platform's entry. It touches no network,
// writes nothing and logs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamsel::runtime {

// The largest archive the launcher accepts: 2 GiB.
inline constexpr std::uint64_t kMaxRuntimeArchiveBytes = 2'147'483'648ULL;

struct RuntimeBuild {
    std::string version; // for people: shown in log lines
    std::string url;     // https address of the xz-compressed tar archive
    std::string sha256;  // 64 hex digits, either case
    std::uint64_t size_bytes = 0;
    std::string wine_bin; // the Wine program inside the unpacked archive, "/" or "\" separated

    bool operator==(const RuntimeBuild&) const = default;
};

struct RuntimeIndex {
    std::uint64_t runtime_version = 0; // 0 counts as absent
    std::string expires_at;
    std::unordered_map<std::string, RuntimeBuild> platforms;
};

// Reads the document alone (no signature, no freshness). Unknown keys are skipped, a
// field given twice is refused, a platform key given twice keeps its last entry, and
// each record may also be written as an array of its values in field order. Fails with
// the JSON reader's text, ending in " at line L column C".
std::expected<RuntimeIndex, std::string> parse_runtime_index(std::string_view document);

// The whole index when `document` is signed by `public_key` (base64 of a minisign .pub
// file), its runtime_version is not 0 and not below `floor`, it has not expired before
// `now`, and every platform's entry is sound. Otherwise the first refusal, such as
// "Wine runtime description signature does not match: refusing to use this Wine runtime
// description", "Wine runtime description is invalid: {}", "Wine runtime description has
// no runtime_version", "Wine runtime description {} is older than the {} already
// accepted: refusing to roll back", "Wine runtime description expires_at is invalid: {}",
// "Wine runtime description expired at {}" or "Wine runtime for {platform}: {reason}".
std::expected<RuntimeIndex, std::string>
verify_runtime_index(std::string_view document, std::string_view signature, std::string_view public_key,
                     std::uint64_t floor, std::chrono::system_clock::time_point now);

} // namespace tamsel::runtime
