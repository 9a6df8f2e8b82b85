/*
 * Parses and checks the signed runtime index. parse_runtime_index reads the JSON tree through
 * read_record, whose field readers write straight into a RuntimeIndex and its RuntimeBuild
 * entries. verify_runtime_index checks the signature over the raw bytes before anything is parsed,
 * then the serial against the floor, the expiry and each platform's build through check_build.
 * Signature errors are reworded from "manifest" to "Wine runtime description".
 */
#include "commands/runtime/runtime_index.hpp"

#include <utility>
#include <vector>

#include "commands/integrity/minisign.hpp"
#include "commands/integrity/rfc3339.hpp"
#include "commands/integrity/safe_path.hpp"
#include "net/endpoints.hpp"
#include "net/url_policy.hpp"
#include "util/json_record.hpp"

namespace tamsel::runtime {
namespace {

struct Field {
    std::string key;
    json::FieldReader reader;
};

// Reads one record written either as an object or as the array of its values in field
// order; every field is required.
std::expected<void, std::string> read_record(const json::Value& v, const std::string& name,
                                             const std::vector<Field>& fields) {
    // The array form must hold exactly one value per field, read by position: a build may be
    // ["1.0", url, digest, 123, "bin/wine"].
    if (v.kind == json::Value::Kind::Array) {
        if (v.items.size() != fields.size()) {
            return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected " + name +
                                   " with " + std::to_string(fields.size()) + " elements" + json::at(v.end));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (auto read = fields[i].reader(v.items[i]); !read)
                return read;
        }
        return {};
    }
    // The object form hands every field to json::Record as required.
    json::Record record(name);
    for (const Field& f : fields)
        record.required(f.key, f.reader);
    return record.read(v);
}

json::FieldReader read_build(RuntimeBuild& out) {
    // The reader captures `out` by reference, so the RuntimeBuild must still exist when it runs;
    // read_platforms calls it at once on a local.
    return [&out](const json::Value& v) {
        return read_record(v, "struct RuntimeBuild",
                           {{"version", json::read_string(out.version)},
                            {"url", json::read_string(out.url)},
                            {"sha256", json::read_string(out.sha256)},
                            {"size_bytes", json::read_u64(out.size_bytes)},
                            {"wine_bin", json::read_string(out.wine_bin)}});
    };
}

json::FieldReader read_platforms(std::unordered_map<std::string, RuntimeBuild>& out) {
    return [&out](const json::Value& v) -> std::expected<void, std::string> {
        if (v.kind != json::Value::Kind::Object)
            return std::unexpected(json::invalid_type(v, "a map"));
        // Clearing first means a record read again keeps no earlier entries; insert_or_assign
        // makes a repeated platform key keep its last entry.
        out.clear();
        for (const json::Member& m : v.members) {
            RuntimeBuild build;
            if (auto read = read_build(build)(m.value); !read)
                return read;
            out.insert_or_assign(m.key, std::move(build));
        }
        return {};
    };
}

bool is_sha256_hex(std::string_view text) {
    // Exactly 64 characters, each a hex digit of either case.
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

// The signature check speaks of "the manifest"; here the document is the runtime index.
std::string renamed_for_index(std::string text) {
    constexpr std::string_view kFrom = "manifest";
    constexpr std::string_view kTo = "Wine runtime description";
    std::string out;
    std::size_t start = 0;
    // Every occurrence is replaced and the search resumes after it: "manifest signature does not
    // match" becomes "Wine runtime description signature does not match".
    for (std::size_t at = text.find(kFrom); at != std::string::npos; at = text.find(kFrom, start)) {
        out.append(text, start, at - start);
        out.append(kTo);
        start = at + kFrom.size();
    }
    out.append(text, start);
    return out;
}

std::expected<void, std::string> check_build(const RuntimeBuild& build) {
    // The first failure is returned, in this order: the address's host, the digest, the size, then
    // wine_bin's path.
    if (auto url = net::parse_allowed_url(build.url, net::allowed_content_hosts()); !url) {
        return std::unexpected(url.error());
    }
    if (!is_sha256_hex(build.sha256))
        return std::unexpected(std::string("sha256 is not a SHA-256 hex digest"));
    // The allowed size runs from 1 byte to kMaxRuntimeArchiveBytes, both included.
    if (build.size_bytes < 1 || build.size_bytes > kMaxRuntimeArchiveBytes) {
        return std::unexpected("unreasonable archive size " + std::to_string(build.size_bytes));
    }
    // "/runtime" only carries the path rules here; nothing is looked up below it that exists.
    if (auto path = integrity::validate_relative_path("/runtime", build.wine_bin); !path) {
        return std::unexpected(path.error());
    }
    return {};
}

} // namespace

std::expected<RuntimeIndex, std::string> parse_runtime_index(std::string_view document) {
    RuntimeIndex index;
    auto tree = json::parse(document);
    if (!tree)
        return std::unexpected(tree.error());
    auto read = read_record(*tree, "struct RuntimeIndex",
                            {{"runtime_version", json::read_u64(index.runtime_version)},
                             {"expires_at", json::read_string(index.expires_at)},
                             {"platforms", read_platforms(index.platforms)}});
    if (!read)
        return std::unexpected(read.error());
    return index;
}

std::expected<RuntimeIndex, std::string>
verify_runtime_index(std::string_view document, std::string_view signature, std::string_view public_key,
                     std::uint64_t floor, std::chrono::system_clock::time_point now) {
    // The signature covers the raw bytes, so the JSON reader never runs on an unsigned document.
    if (auto signed_ok = integrity::verify_manifest_signature(document, signature, public_key); !signed_ok) {
        return std::unexpected(renamed_for_index(signed_ok.error()));
    }
    auto index = parse_runtime_index(document);
    if (!index)
        return std::unexpected("Wine runtime description is invalid: " + index.error());
    if (index->runtime_version == 0) {
        return std::unexpected(std::string("Wine runtime description has no runtime_version"));
    }
    // A version equal to the floor is accepted: with floor 7, 7 and 8 pass and 6 is refused.
    if (index->runtime_version < floor) {
        return std::unexpected("Wine runtime description " + std::to_string(index->runtime_version) +
                               " is older than the " + std::to_string(floor) +
                               " already accepted: refusing to roll back");
    }
    const auto expires = integrity::parse_rfc3339(index->expires_at);
    if (!expires)
        return std::unexpected("Wine runtime description expires_at is invalid: " + expires.error());
    // Only an expiry strictly before `now` is refused; one exactly at `now` passes.
    if (integrity::to_instant(*expires) < integrity::to_instant(now)) {
        return std::unexpected("Wine runtime description expired at " +
                               integrity::format_date_time(*expires));
    }
    // Every platform's entry is checked, not only the one in use, and one bad entry refuses the
    // whole index. Map order is unspecified, so when several are bad, which one is reported can
    // vary.
    for (const auto& [platform, build] : index->platforms) {
        if (auto checked = check_build(build); !checked) {
            return std::unexpected("Wine runtime for " + platform + ": " + checked.error());
        }
    }
    return index;
}

} // namespace tamsel::runtime
