/*
 * Tests the reader and the checker for the signed Wine runtime index. parse_runtime_index reads
 * JSON in object form or positional array form and reports each fault with its position.
 * verify_runtime_index checks the detached signature against the raw document before parsing, then
 * checks the serial against a floor, then the expiry against a given now, and it refuses the whole
 * index for any unsound platform entry. The helpers build documents with nlohmann::ordered_json so
 * key order stays as written, and the fixture signs each document with a key that
 * kManifestPublicKey accepts.
 */
#include "commands/runtime/runtime_index.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono;
using namespace tamsel::runtime;
namespace fixture = tamsel::testing::runtime_fixture;
using nlohmann::ordered_json;

const std::string kSha(64, 'a');
const std::string kPlatform(tamsel::deployment::kPlatformKey);
const std::string kUrl = fixture::kContentBase + "/wine/w.tar.xz";
// A 64-digit digest, an expiry in 2099 and a now of 2026-06-01 let the defaults pass every check,
// so each case changes only what it tests.
const system_clock::time_point kNow = sys_days{2026y / 6 / 1};

// Starts from a sound entry and replaces or adds only the keys given in overrides.
ordered_json entry(ordered_json overrides = ordered_json::object()) {
    ordered_json e = {
        {"version", "8.0"}, {"url", kUrl}, {"sha256", kSha}, {"size_bytes", 1000}, {"wine_bin", "bin/wine"}};
    for (const auto& [k, v] : overrides.items())
        e[k] = v;
    return e;
}

ordered_json index_with(ordered_json platforms, std::uint64_t serial = 7,
                        std::string expires = "2099-01-01T00:00:00Z") {
    return {{"runtime_version", serial}, {"expires_at", expires}, {"platforms", std::move(platforms)}};
}

class RuntimeIndexCheck : public ::testing::Test {
protected:
    std::expected<RuntimeIndex, std::string> verify(const std::string& document, std::uint64_t floor = 0,
                                                    system_clock::time_point now = kNow) {
        // Signing the exact document passed in keeps the signature valid, so the cases reach the
        // checks that come after it.
        const std::string signature = fixture::sign(home_.root() / "sign", document);
        return verify_runtime_index(document, signature, tamsel::deployment::kManifestPublicKey, floor, now);
    }
    tamsel::testing::TempHome home_;
};

TEST(RuntimeIndexReader, ReadsObjectAndArrayFormsSkipsUnknownKeysAndKeepsTheLastRepeatedPlatform) {
    // Unknown keys are skipped at any depth, and the largest 64-bit serial fits. A repeated
    // platform keeps its last entry whole, with no fields merged. The array form is positional:
    // serial, expiry, platforms; a build array lists version, url, sha256, size_bytes, wine_bin.
    // Whitespace after the document is allowed.
    const auto index = parse_runtime_index(R"({
  "note": {"any": [1, null]},
  "runtime_version": 18446744073709551615,
  "expires_at": "2030-01-01T00:00:00Z",
  "platforms": {
    "linux-x86_64": {"version": "old", "url": "u0", "sha256": "s0", "size_bytes": 1, "wine_bin": "w0"},
    "macos": ["9.1", "u1", "s1", 2, "bin/wine64"],
    "linux-x86_64": {"extra": true, "wine_bin": "w2", "size_bytes": 3, "sha256": "s2", "url": "u2", "version": "new"}
  }
}  )");
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ(index->runtime_version, 18446744073709551615u);
    EXPECT_EQ(index->expires_at, "2030-01-01T00:00:00Z");
    ASSERT_EQ(index->platforms.size(), 2u);
    EXPECT_EQ(index->platforms.at("linux-x86_64"), (RuntimeBuild{"new", "u2", "s2", 3, "w2"}));
    EXPECT_EQ(index->platforms.at("macos"), (RuntimeBuild{"9.1", "u1", "s1", 2, "bin/wine64"}));

    const auto as_array = parse_runtime_index(R"([3, "2030-01-01T00:00:00Z", {}])");
    ASSERT_TRUE(as_array.has_value()) << as_array.error();
    EXPECT_EQ(as_array->runtime_version, 3u);
    EXPECT_TRUE(as_array->platforms.empty());
}

TEST(RuntimeIndexReader, RefusesMalformedDocumentsWithTheReadersReason) {
    struct Case {
        std::string document;
        std::string error_start;
    };
    // A repeated top-level field is an error, though a repeated platform is not. The serial must
    // be a non-negative integer, platforms must be a map, arrays need exactly the field count, and
    // any text after the document is refused. Every reason ends with its line and column.
    const std::vector<Case> cases = {
        {R"({"expires_at": "x", "platforms": {}})", "missing field `runtime_version`"},
        {R"({"runtime_version": 1, "platforms": {}})", "missing field `expires_at`"},
        {R"({"runtime_version": 1, "runtime_version": 2, "expires_at": "x", "platforms": {}})",
         "duplicate field `runtime_version`"},
        {R"({"runtime_version": 1.0, "expires_at": "x", "platforms": {}})", "invalid type: floating point"},
        {R"({"runtime_version": -1, "expires_at": "x", "platforms": {}})", "invalid"},
        {R"({"runtime_version": "1", "expires_at": "x", "platforms": {}})", "invalid type: string \"1\""},
        {R"({"runtime_version": 1, "expires_at": "x", "platforms": []})",
         "invalid type: sequence, expected a map"},
        {R"({"runtime_version": 1, "expires_at": 5, "platforms": {}})", "invalid type: integer `5`"},
        {R"({"runtime_version": 1, "expires_at": "x", "platforms": {"p": {"version": "v"}}})",
         "missing field `url`"},
        {R"({"runtime_version": 1, "expires_at": "x", "platforms": {"p": 3}})",
         "invalid type: integer `3`, expected struct RuntimeBuild"},
        {R"({"runtime_version": 1, "expires_at": "x", "platforms": {"p": ["v", "u", "s", 1]}})",
         "invalid length 4, expected struct RuntimeBuild with 5 elements"},
        {R"([1, "x"])", "invalid length 2, expected struct RuntimeIndex with 3 elements"},
        {R"([1, "x", {}, 4])", "invalid length 4, expected struct RuntimeIndex with 3 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct RuntimeIndex"},
        {R"({"runtime_version": 1, "expires_at": "x", "platforms": {}} x)", "trailing characters"},
    };
    for (const Case& c : cases) {
        const auto index = parse_runtime_index(c.document);
        ASSERT_FALSE(index.has_value()) << c.document;
        EXPECT_TRUE(index.error().starts_with(c.error_start)) << c.document << "\n -> " << index.error();
        EXPECT_NE(index.error().find(" at line "), std::string::npos) << index.error();
    }
}

TEST_F(RuntimeIndexCheck, AcceptsASignedFreshIndexWithEveryPlatform) {
    // Both platforms are kept, including the second one with an upper-case digest, and an index
    // with no platforms at all is accepted too.
    const auto index = verify(
        index_with({{kPlatform, entry()}, {"other-platform", entry({{"sha256", std::string(64, 'F')}})}})
            .dump(2));
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ(index->runtime_version, 7u);
    EXPECT_EQ(index->platforms.size(), 2u);
    EXPECT_EQ(index->platforms.at(kPlatform).wine_bin, "bin/wine");

    const auto empty = verify(index_with(ordered_json::object()).dump());
    EXPECT_TRUE(empty.has_value()) << empty.error();
}

TEST_F(RuntimeIndexCheck, RefusesAnIndexTheSignatureDoesNotCoverBeforeReadingIt) {
    const std::string document = index_with({{kPlatform, entry()}}).dump();
    const std::string signature = fixture::sign(home_.root() / "sign", document);
    std::string changed = document;
    // Turns the first 8.0, the entry's version, into 9.0 after signing, so the signature covers
    // different bytes.
    changed[changed.find("8.0")] = '9';
    const auto tampered =
        verify_runtime_index(changed, signature, tamsel::deployment::kManifestPublicKey, 0, kNow);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error(),
              "Wine runtime description signature does not match: refusing to use this Wine "
              "runtime description");

    // Even a document that would not parse is refused for its signature first.
    const auto garbage =
        verify_runtime_index("not json", signature, tamsel::deployment::kManifestPublicKey, 0, kNow);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().starts_with("Wine runtime description signature does not match"))
        << garbage.error();

    const auto not_base64 =
        verify_runtime_index(document, "%%%", tamsel::deployment::kManifestPublicKey, 0, kNow);
    ASSERT_FALSE(not_base64.has_value());
    EXPECT_TRUE(not_base64.error().starts_with("Wine runtime description signature is not valid base64: "))
        << not_base64.error();
    // The message speaks of the runtime description and must not contain the word manifest, even
    // though the key used is the manifest key.
    EXPECT_EQ(not_base64.error().find("manifest"), std::string::npos) << not_base64.error();
}

TEST_F(RuntimeIndexCheck, ChecksSerialFloorAndExpiryInOrder) {
    // 2030-01-01T00:00:00+02:00 is 2029-12-31 22:00:00 UTC.
    const system_clock::time_point expiry = sys_days{2029y / 12 / 31} + 22h;
    // Serial 0 counts as absent when the floor is 0; a serial below the floor is a roll-back, and
    // one equal to it passes. The expiry is read with parse_rfc3339 and compared to now to the
    // nanosecond: equal passes, one nanosecond later fails, and the message shows the expiry in
    // its own offset. A serial fault is reported before an unreadable expiry.
    struct Case {
        std::string name;
        std::string document;
        std::uint64_t floor;
        system_clock::time_point now;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"serial 0 with floor 0 has none", index_with(ordered_json::object(), 0).dump(), 0, kNow,
         "Wine runtime description has no runtime_version"},
        {"below the floor is a roll-back", index_with(ordered_json::object(), 4).dump(), 5, kNow,
         "Wine runtime description 4 is older than the 5 already accepted: refusing to roll back"},
        {"equal to the floor passes", index_with(ordered_json::object(), 5).dump(), 5, kNow, ""},
        {"missing expiry fails while parsing", R"({"runtime_version": 9, "platforms": {}})", 0, kNow,
         "Wine runtime description is invalid: missing field `expires_at` at line 1 column 39"},
        {"unreadable expiry", index_with(ordered_json::object(), 7, "2030-13-01T00:00:00Z").dump(), 0, kNow,
         "Wine runtime description expires_at is invalid: input is out of range"},
        {"expiry equal to now passes",
         index_with(ordered_json::object(), 7, "2030-01-01T00:00:00+02:00").dump(), 0, expiry, ""},
        {"one nanosecond later is expired",
         index_with(ordered_json::object(), 7, "2030-01-01T00:00:00+02:00").dump(), 0,
         expiry + nanoseconds(1), "Wine runtime description expired at 2030-01-01 00:00:00 +02:00"},
        {"serial checked before the expiry", index_with(ordered_json::object(), 0, "garbage").dump(), 0, kNow,
         "Wine runtime description has no runtime_version"},
    };
    for (const Case& c : cases) {
        const auto index = verify(c.document, c.floor, c.now);
        if (c.error.empty()) {
            EXPECT_TRUE(index.has_value()) << c.name << ": " << index.error();
        } else {
            ASSERT_FALSE(index.has_value()) << c.name;
            EXPECT_EQ(index.error(), c.error) << c.name;
        }
    }
}

TEST_F(RuntimeIndexCheck, RefusesTheWholeIndexForAnyUnsoundPlatformEntry) {
    const std::string prefix = "Wine runtime for " + kPlatform + ": ";
    struct Case {
        std::string name;
        ordered_json overrides;
        std::string error; // empty: accepted; else the reason after the prefix (a start of it)
    };
    // URLs must use https, the default port and the allowlisted host. The digest needs exactly 64
    // hex digits in either case. The size must be from 1 to 2147483648 bytes, so 2 GiB is allowed.
    // wine_bin must be relative with no .. components; an absolute one is refused with the reason
    // "empty path".
    const std::vector<Case> cases = {
        {"http address",
         {{"url", "http://" + std::string(tamsel::deployment::kContentHost) + "/w"}},
         "refusing non-https URL: "},
        {"other port", {{"url", fixture::kContentBase + ":8443/w"}}, "refusing URL with non-standard port: "},
        {"other host",
         {{"url", "https://other.tamsel.test/w"}},
         "refusing URL on host not in the allowlist: "},
        {"63 digits", {{"sha256", std::string(63, 'a')}}, "sha256 is not a SHA-256 hex digest"},
        {"65 digits", {{"sha256", std::string(65, 'a')}}, "sha256 is not a SHA-256 hex digest"},
        {"a g among the digits",
         {{"sha256", std::string(63, 'a') + "g"}},
         "sha256 is not a SHA-256 hex digest"},
        {"upper-case digits", {{"sha256", std::string(64, 'E')}}, ""},
        {"empty archive", {{"size_bytes", 0}}, "unreasonable archive size 0"},
        {"2 GiB exactly", {{"size_bytes", 2147483648ULL}}, ""},
        {"one byte over 2 GiB", {{"size_bytes", 2147483649ULL}}, "unreasonable archive size 2147483649"},
        {"wine_bin leaving the build",
         {{"wine_bin", "../bin/wine"}},
         "unsafe manifest path \"../bin/wine\": relative path component"},
        {"absolute wine_bin",
         {{"wine_bin", "/usr/bin/wine"}},
         "unsafe manifest path \"/usr/bin/wine\": empty path"},
    };
    for (const Case& c : cases) {
        // Each row puts its altered entry under this launcher's platform key, so the expected
        // prefix names kPlatform.
        const auto index = verify(index_with({{kPlatform, entry(c.overrides)}}).dump());
        if (c.error.empty()) {
            EXPECT_TRUE(index.has_value()) << c.name << ": " << index.error();
        } else {
            ASSERT_FALSE(index.has_value()) << c.name;
            EXPECT_TRUE(index.error().starts_with(prefix + c.error)) << c.name << ": " << index.error();
        }
    }

    // An entry for a platform this launcher never uses still rejects the document.
    const auto other =
        verify(index_with({{kPlatform, entry()}, {"macos", entry({{"size_bytes", 0}})}}).dump());
    ASSERT_FALSE(other.has_value());
    // The error names the faulty platform, macos, not this launcher's own.
    EXPECT_EQ(other.error(), "Wine runtime for macos: unreasonable archive size 0");
}

} // namespace
