// The signed patch manifest: its JSON form and the checks that run on it after
// its signature has been verified, in this order: read, freshness, entries.
//
// The manifest lists every game client file with its path below the install
// folder, size, SHA-256 and download URL, the client version it describes, a
// serial that never goes backwards, and an expiry time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/url_policy.hpp"

namespace tamsel::integrity {

struct ManifestEntry {
    std::string path; // relative to the install folder, "/" or "\" separated
    std::string sha256;
    std::string download_url;
    std::uint64_t size_bytes = 0;
};

struct Manifest {
    std::string client_version;
    std::uint64_t manifest_version = 0; // 0 when absent
    std::optional<std::string> expires_at;
    std::vector<ManifestEntry> files;
};

// Reads one manifest document. Unknown keys are skipped; a listed key given twice,
// a missing required key, a value of another type or text after the document fails
// with the JSON reader's text, such as "missing field `files` at line 1 column 30".
std::expected<Manifest, std::string> parse_manifest(std::string_view document);

// The comparison key of a manifest path: "\" turned into "/", ASCII capitals lowered.
std::string normalize_manifest_path(std::string_view path);

// Refuses a manifest without a serial, older than `min_manifest_version`, without a
// readable expiry, or expired before `now` (equal passes). Fails with the text for the player.
std::expected<void, std::string> check_manifest_freshness(const Manifest& manifest,
                                                          std::uint64_t min_manifest_version,
                                                          std::chrono::system_clock::time_point now);

// The target path of every entry below `install_dir`, in manifest order, or the text of
// the first entry whose path is unsafe, reserved (".part"), listed twice, whose sha256
// is not 64 hexadecimal digits, whose download URL the policy refuses for `allowed_hosts`,
// or whose size takes the sum of the sizes beyond 64 bits ("manifest entry {} makes the
// file sizes add up to more than 64 bits").
std::expected<std::vector<std::filesystem::path>, std::string>
validate_manifest_entries(const std::filesystem::path& install_dir, std::span<const ManifestEntry> entries,
                          net::HostList allowed_hosts);

} // namespace tamsel::integrity
