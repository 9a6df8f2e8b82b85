/*
 * Reads a manifest document into Manifest and checks it in separate steps. parse_manifest only
 * checks the JSON shape. check_manifest_freshness refuses a missing, older or expired version.
 * validate_manifest_entries maps each entry to a target path under the install folder after
 * checking its path, uniqueness, hash, URL and the running size total. Validation stops at the
 * first bad entry and returns either one error text or every target, in entry order.
 */
#include "commands/integrity/manifest.hpp"

#include <limits>
#include <unordered_set>

#include "commands/integrity/rfc3339.hpp"
#include "commands/integrity/safe_path.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace tamsel::integrity {
namespace {

// The temporary-file suffix of downloads: a manifest file of that name would be
// overwritten by, or mistaken for, the download of another entry.
constexpr std::string_view kPartSuffix = ".part";

// Only the length and the digit set are checked, and either letter case is accepted: a
// 63-character string or one containing 'g' is refused. The text is not lowercased here.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// The policy's refusal of a download URL, or nothing when it may be requested.
std::expected<void, std::string> check_download_url(std::string_view url, net::HostList allowed_hosts) {
    // Only whether the policy accepts the URL matters: the parsed form is dropped and its error
    // text is passed on unchanged.
    const auto parsed = net::parse_allowed_url(url, allowed_hosts);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return {};
}

} // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view document) {
    Manifest manifest;
    // Each element of "files" is read into a fresh ManifestEntry and appended only after all four
    // required fields have been read; an item that fails is not appended, and its error goes back
    // to the array reader.
    const auto read_entry = [&manifest](const json::Value& item) -> std::expected<void, std::string> {
        ManifestEntry entry;
        json::Record record("struct ManifestEntry");
        record.required("path", json::read_string(entry.path))
            .required("sha256", json::read_string(entry.sha256))
            .required("download_url", json::read_string(entry.download_url))
            .required("size_bytes", json::read_u64(entry.size_bytes));
        if (auto read = record.read(item); !read) {
            return read;
        }
        manifest.files.push_back(std::move(entry));
        return {};
    };
    json::Record record("struct Manifest");
    // manifest_version and expires_at may be absent at parse time; check_manifest_freshness then
    // treats version 0 as missing and refuses an absent expires_at.
    record.required("client_version", json::read_string(manifest.client_version))
        .optional("manifest_version", json::read_u64(manifest.manifest_version))
        .optional("expires_at", json::read_optional_string(manifest.expires_at))
        .required("files", json::read_array(read_entry));
    if (auto read = json::read_document(document, record); !read) {
        return std::unexpected(read.error());
    }
    return manifest;
}

// Only backslashes and ASCII A–Z are changed: "Data\\Game.PAK" becomes "data/game.pak". Other
// bytes stay as they are, so only ASCII case and separator differences make two paths equal.
std::string normalize_manifest_path(std::string_view path) {
    std::string key(path);
    for (char& c : key) {
        if (c == '\\') {
            c = '/';
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

std::expected<void, std::string> check_manifest_freshness(const Manifest& manifest,
                                                          std::uint64_t min_manifest_version,
                                                          std::chrono::system_clock::time_point now) {
    // The checks run in a fixed order (missing version, rollback, missing expiry, unreadable date,
    // expiry), and only the first that applies is reported.
    if (manifest.manifest_version == 0) {
        return std::unexpected(std::string("manifest has no manifest_version"));
    }
    if (manifest.manifest_version < min_manifest_version) {
        return std::unexpected("manifest_version " + std::to_string(manifest.manifest_version) +
                               " is older than the " + std::to_string(min_manifest_version) +
                               " already installed: refusing to roll back");
    }
    if (!manifest.expires_at) {
        return std::unexpected(std::string("manifest has no expires_at"));
    }
    const auto expires = parse_rfc3339(*manifest.expires_at);
    if (!expires) {
        return std::unexpected("manifest expires_at is invalid: " + expires.error());
    }
    // The comparison is strict: a manifest whose expiry equals `now` still passes.
    if (to_instant(*expires) < to_instant(now)) {
        return std::unexpected("manifest expired at " + format_date_time(*expires) +
                               "; the content server needs a freshly signed manifest");
    }
    return {};
}

std::expected<std::vector<std::filesystem::path>, std::string>
validate_manifest_entries(const std::filesystem::path& install_dir, std::span<const ManifestEntry> entries,
                          net::HostList allowed_hosts) {
    std::vector<std::filesystem::path> targets;
    targets.reserve(entries.size());
    std::unordered_set<std::string> keys;
    keys.reserve(entries.size());
    // The progress counters add every size up in 64 bits; a list that does not fit would
    // show totals that wrapped around.
    std::uint64_t total_size = 0;
    for (const auto& entry : entries) {
        auto target = validate_relative_path(install_dir, entry.path);
        if (!target) {
            return std::unexpected(target.error());
        }
        // The suffix and duplicate checks use the folded key, not the raw path: "Data\\X.bin" and
        // "data/x.bin" count as the same file, and "FILE.PART" is refused.
        std::string key = normalize_manifest_path(entry.path);
        if (key.ends_with(kPartSuffix)) {
            return std::unexpected("manifest path " + text::quoted(entry.path) +
                                   " uses the reserved .part suffix");
        }
        if (!keys.insert(std::move(key)).second) {
            return std::unexpected("manifest lists " + text::quoted(entry.path) + " more than once");
        }
        if (!is_sha256_hex(entry.sha256)) {
            return std::unexpected("manifest entry " + text::quoted(entry.path) + " has an invalid sha256");
        }
        if (auto allowed = check_download_url(entry.download_url, allowed_hosts); !allowed) {
            return std::unexpected("manifest entry " + text::quoted(entry.path) + ": " + allowed.error());
        }
        // The size is compared against the room left before it is added, so total_size never
        // wraps. With total = max − 5, an entry of 5 bytes passes and brings the total to max,
        // while an entry of 6 bytes fails.
        if (entry.size_bytes > std::numeric_limits<std::uint64_t>::max() - total_size) {
            return std::unexpected("manifest entry " + text::quoted(entry.path) +
                                   " makes the file sizes add up to more than 64 bits");
        }
        total_size += entry.size_bytes;
        targets.push_back(std::move(*target));
    }
    // targets[i] is the validated path of entries[i], because every entry either pushes exactly
    // one target or ends the call.
    return targets;
}

} // namespace tamsel::integrity
