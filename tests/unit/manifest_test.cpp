/*
 * Exercises the manifest module in its four stages. parse_manifest reads the JSON and reports
 * errors with a line and column. normalize_manifest_path builds the key used to compare paths.
 * check_manifest_freshness refuses a missing, rolled-back or expired serial and expiry.
 * validate_manifest_entries checks each entry's path, checksum, URL and size against an install
 * folder and a host allowlist, then returns one target path per entry. The ManifestEntries fixture
 * gives every test a fresh temporary folder whose install subfolder is never created, so a test
 * can see that checking leaves the disk untouched.
 */
#include "commands/integrity/manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tamsel::integrity;

// The allowlist holds one host, and only an exact match passes: a subdomain of it is refused.
constexpr std::array<std::string_view, 1> kHosts = {"cdn.example.test"};
// 64 lower-case hex digits, the only checksum shape validation accepts; parsing alone takes any
// string.
const std::string kSha(64, 'a');

TEST(ManifestReader, ReadsEveryFieldAndSkipsUnknownKeys) {
    // Key order is free, and unknown keys of any type (nested objects, arrays, null) are skipped.
    // The largest 64-bit size is read exactly, and the path keeps its backslash untouched.
    const auto manifest = parse_manifest(R"({
  "comment": {"any": ["thing", 1]},
  "files": [
    {"path": "bin\\Game.exe", "sha256": "AB", "download_url": "https://cdn.example.test/a", "size_bytes": 18446744073709551615, "note": null},
    {"size_bytes": 0, "download_url": "u", "sha256": "s", "path": "b"}
  ],
  "expires_at": "2030-01-01T00:00:00Z",
  "manifest_version": 7,
  "client_version": "1.2.3"
}
)");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->client_version, "1.2.3");
    EXPECT_EQ(manifest->manifest_version, 7u);
    EXPECT_EQ(manifest->expires_at, "2030-01-01T00:00:00Z");
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0].path, "bin\\Game.exe");
    // The parser keeps "AB" as given; the length and digit checks on sha256 belong to
    // validate_manifest_entries.
    EXPECT_EQ(manifest->files[0].sha256, "AB");
    EXPECT_EQ(manifest->files[0].download_url, "https://cdn.example.test/a");
    EXPECT_EQ(manifest->files[0].size_bytes, 18446744073709551615u);
    EXPECT_EQ(manifest->files[1].path, "b");
}

TEST(ManifestReader, OptionalFieldsMayBeAbsentOrNull) {
    struct Case {
        const char* document;
        std::uint64_t version;
        bool has_expiry;
    };
    // A missing manifest_version reads as 0, and an expires_at of null counts the same as an
    // absent one. Blank space of any of the four JSON kinds is allowed before and after the
    // document.
    const std::vector<Case> cases = {
        {R"({"client_version":"1","files":[]})", 0, false},
        {R"({"client_version":"1","files":[],"expires_at":null})", 0, false},
        {R"({"client_version":"1","files":[],"manifest_version":3,"expires_at":"x"})", 3, true},
        {" \t\r\n{\"client_version\":\"1\",\"files\":[]} \t\r\n", 0, false},
    };
    for (const auto& c : cases) {
        const auto manifest = parse_manifest(c.document);
        ASSERT_TRUE(manifest.has_value()) << c.document << ": " << manifest.error();
        EXPECT_EQ(manifest->manifest_version, c.version) << c.document;
        EXPECT_EQ(manifest->expires_at.has_value(), c.has_expiry) << c.document;
        EXPECT_TRUE(manifest->files.empty());
    }
}

TEST(ManifestReader, RefusesWithTheReadersText) {
    struct Case {
        const char* what;
        std::string document;
        std::string error;
    };
    // For a missing field the column points at the object's closing brace: {"files":[]} is 12
    // characters long, hence column 12. For a duplicate it points at the end of the repeated key.
    // In the "files twice" case, the second "files" ends at character 40.
    const std::vector<Case> cases = {
        {"no client_version", R"({"files":[]})", "missing field `client_version` at line 1 column 12"},
        {"no files", R"({"client_version":"1"})", "missing field `files` at line 1 column 22"},
        {"keys are case-sensitive", R"({"client_version":"1","Files":[]})",
         "missing field `files` at line 1 column 33"},
        {"files twice", R"({"client_version":"1","files":[],"files":[]})",
         "duplicate field `files` at line 1 column 40"},
        {"entry field twice", R"({"client_version":"1","files":[{"path":"a","path":"b"}]})",
         "duplicate field `path` at line 1 column 49"},
        {"entry without size",
         R"({"client_version":"1","files":[{"path":"a","sha256":"s","download_url":"u"}]})",
         "missing field `size_bytes` at line 1 column 75"},
        {"document is a string", R"("manifest")",
         "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
        {"document is null", "null", "invalid type: null, expected struct Manifest at line 1 column 4"},
        {"document is an array", "[]", "invalid type: sequence, expected struct Manifest at line 1 column 2"},
        {"entry is a number", R"({"client_version":"1","files":[5]})",
         "invalid type: integer `5`, expected struct ManifestEntry at line 1 column 32"},
        {"negative size",
         R"({"client_version":"1","files":[{"path":"a","sha256":"s","download_url":"u","size_bytes":-1}]})",
         ""},
        {"fractional size",
         R"({"client_version":"1","files":[{"path":"a","sha256":"s","download_url":"u","size_bytes":1.5}]})",
         ""},
        {"size beyond 64 bits",
         R"({"client_version":"1","files":[{"path":"a","sha256":"s","download_url":"u","size_bytes":18446744073709551616}]})",
         ""},
        {"serial as a string", R"({"client_version":"1","files":[],"manifest_version":"7"})", ""},
        {"expiry as a number", R"({"client_version":"1","files":[],"expires_at":5})", ""},
        {"files as an object", R"({"client_version":"1","files":{}})", ""},
        {"text after the document", R"({"client_version":"1","files":[]} x)", ""},
        {"a second document", R"({"client_version":"1","files":[]}{})", ""},
        {"empty input", "", ""},
    };
    for (const auto& c : cases) {
        const auto manifest = parse_manifest(c.document);
        ASSERT_FALSE(manifest.has_value()) << c.what;
        // An empty expected text means only the location is checked: every refusal must still end
        // in a line and column.
        if (c.error.empty()) {
            EXPECT_NE(manifest.error().find(" at line 1 column "), std::string::npos)
                << c.what << ": " << manifest.error();
        } else {
            EXPECT_EQ(manifest.error(), c.error) << c.what;
        }
    }
}

TEST(ManifestPath, KeyTurnsBackslashesAndLowersOnlyAscii) {
    // Backslashes become forward slashes and ASCII letters are lowered; bytes outside ASCII pass
    // through unchanged.
    EXPECT_EQ(normalize_manifest_path("Bin\\Game.DLL"), "bin/game.dll");
    EXPECT_EQ(normalize_manifest_path("data/\xc3\x84pfel.BIN"), "data/\xc3\x84pfel.bin");
    EXPECT_EQ(normalize_manifest_path(""), "");
}

// Builds a manifest with no files and the given serial and expiry, so a case states only the
// fields freshness reads.
Manifest fresh(std::uint64_t version, std::optional<std::string> expires_at) {
    Manifest m;
    m.client_version = "1.0";
    m.manifest_version = version;
    m.expires_at = std::move(expires_at);
    return m;
}

TEST(ManifestFreshness, RefusesUnnumberedOlderAndExpiredManifests) {
    using namespace std::chrono;
    // Turns a calendar day and a time of day into a system_clock time point for the UTC instant
    // meant.
    const auto utc = [](sys_days day, nanoseconds time) {
        return time_point_cast<system_clock::duration>(sys_time<nanoseconds>(day) + time);
    };
    const auto now = utc(2025y / 6 / 1, 12h);
    const std::string expired_tail = "; the content server needs a freshly signed manifest";
    struct Case {
        const char* what;
        Manifest manifest;
        std::uint64_t floor;
        system_clock::time_point now;
        std::string error; // empty: fresh
    };
    // The serial check runs before the floor is looked at, so a serial of 0 is refused even with a
    // floor of 0. Expiry equal to now is still fresh, while any instant strictly after it, even 1
    // ns later, is expired. The expiry must carry an offset and must name a real day. The refusal
    // shows the expiry in its own offset, fraction included. For example, 08:00:00.250 at -03:30
    // is 11:30:00.250 UTC, before the noon of now. 08:30:00 at -03:30 is exactly noon UTC and
    // passes.
    const std::vector<Case> cases = {
        {"serial equal to the floor", fresh(5, "2025-06-02T00:00:00Z"), 5, now, ""},
        {"serial above the floor", fresh(6, "2025-06-02T00:00:00Z"), 5, now, ""},
        {"serial 0 before the floor is looked at", fresh(0, "2025-06-02T00:00:00Z"), 5, now,
         "manifest has no manifest_version"},
        {"serial 0 with floor 0", fresh(0, "2025-06-02T00:00:00Z"), 0, now,
         "manifest has no manifest_version"},
        {"serial one below the floor", fresh(4, "2025-06-02T00:00:00Z"), 5, now,
         "manifest_version 4 is older than the 5 already installed: refusing to roll back"},
        {"largest serial", fresh(18446744073709551615u, "2025-06-02T00:00:00Z"), 18446744073709551615u, now,
         ""},
        {"no expiry", fresh(5, std::nullopt), 5, now, "manifest has no expires_at"},
        {"expiry without offset", fresh(5, "2025-06-02T00:00:00"), 5, now,
         "manifest expires_at is invalid: premature end of input"},
        {"expiry with words", fresh(5, "tomorrow"), 5, now,
         "manifest expires_at is invalid: input contains invalid characters"},
        {"expiry on a day that does not exist", fresh(5, "2025-02-30T00:00:00Z"), 5, now,
         "manifest expires_at is invalid: input is out of range"},
        {"expiry equal to now", fresh(5, "2025-06-01T12:00:00Z"), 5, now, ""},
        {"expiry equal to now in another offset", fresh(5, "2025-06-01T14:00:00+02:00"), 5, now, ""},
        {"expiry one nanosecond before now", fresh(5, "2025-06-01T12:00:00Z"), 5,
         utc(2025y / 6 / 1, 12h + 1ns), "manifest expired at 2025-06-01 12:00:00 +00:00" + expired_tail},
        {"expiry one second before now", fresh(5, "2025-06-01T11:59:59Z"), 5, now,
         "manifest expired at 2025-06-01 11:59:59 +00:00" + expired_tail},
        {"expiry shown in its own offset", fresh(5, "2030-01-01T00:00:00+02:00"), 5,
         utc(2029y / 12 / 31, 22h + 30min), "manifest expired at 2030-01-01 00:00:00 +02:00" + expired_tail},
        {"expiry with a fraction", fresh(5, "2025-06-01T08:00:00.250-03:30"), 5, now,
         "manifest expired at 2025-06-01 08:00:00.250 -03:30" + expired_tail},
        {"expiry later the same instant's day elsewhere", fresh(5, "2025-06-01T08:30:00-03:30"), 5, now, ""},
    };
    for (const auto& c : cases) {
        const auto result = check_manifest_freshness(c.manifest, c.floor, c.now);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

class ManifestEntries : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX part of the pattern with a unique folder; install_ sits inside
    // it and is left uncreated.
    void SetUp() override {
        char pattern[] = "/tmp/tamsel-manifest-XXXXXX";
        dir_ = mkdtemp(pattern);
        install_ = dir_ / "install";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Builds an entry with a valid checksum, an allowed https URL and a size of 1, so each case
    // changes only the field under test.
    static ManifestEntry entry(std::string path, std::string sha256 = kSha,
                               std::string url = "https://cdn.example.test/f") {
        return ManifestEntry{std::move(path), std::move(sha256), std::move(url), 1};
    }
    static ManifestEntry sized(std::string path, std::uint64_t size) {
        auto e = entry(std::move(path));
        e.size_bytes = size;
        return e;
    }

    fs::path dir_;
    fs::path install_;
};

TEST_F(ManifestEntries, YieldsTheTargetOfEveryEntryInOrder) {
    const std::vector<ManifestEntry> entries = {
        entry("Game.exe"), entry("data\\sub/file.bin", std::string(64, 'F')),
        entry("file.parts", "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"),
        entry("x", kSha, "https://CDN.Example.Test:443/a?b#c")};
    // Each target is install_ joined with the entry's path split at both kinds of slash, in input
    // order. Upper-case hex, a host in other letter case, an explicit port 443, a query and a
    // fragment are all accepted.
    const auto targets = validate_manifest_entries(install_, entries, kHosts);
    ASSERT_TRUE(targets.has_value()) << targets.error();
    const std::vector<fs::path> expected = {install_ / "Game.exe", install_ / "data" / "sub" / "file.bin",
                                            install_ / "file.parts", install_ / "x"};
    EXPECT_EQ(*targets, expected);
    EXPECT_FALSE(fs::exists(install_)) << "checking writes nothing";

    // (2^64 − 2) + 1 = 2^64 − 1, so the running size total reaches the largest 64-bit value
    // without wrapping.
    const auto largest =
        validate_manifest_entries(install_, std::vector{sized("a", UINT64_MAX - 1), sized("b", 1)}, kHosts);
    EXPECT_TRUE(largest.has_value()) << "a total of exactly 2^64 - 1 still fits";

    const auto none = validate_manifest_entries(install_, {}, kHosts);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(ManifestEntries, ReportsTheFirstFaultyEntry) {
    struct Case {
        const char* what;
        std::vector<ManifestEntry> entries;
        std::string error;
    };
    // The earliest bad entry is reported, even if later ones are bad too. Within an entry, the
    // reserved .part suffix, matched in any letter case and even as a bare ".part", is refused
    // before the checksum is checked. A repeat is found by normalized key, so "Bin/Game.DLL" and
    // "bin\game.dll" collide. It is reported at the later entry, before that entry's bad checksum,
    // with backslashes doubled in the quoted path. Sizes of 2^63 + 2^63 wrap to 0, and that is
    // caught at the entry that overflows.
    const std::vector<Case> cases = {
        {"unsafe path, even when a later entry fails too",
         {entry("ok.bin"), entry("../x"), entry("y", "bad")},
         "unsafe manifest path \"../x\": relative path component"},
        {"reserved suffix in capitals",
         {entry("logs/chat.PART")},
         "manifest path \"logs/chat.PART\" uses the reserved .part suffix"},
        {"reserved suffix alone",
         {entry("dir/.part")},
         "manifest path \"dir/.part\" uses the reserved .part suffix"},
        {"reserved suffix before the checksum",
         {entry("a.part", "bad")},
         "manifest path \"a.part\" uses the reserved .part suffix"},
        {"same key differing in case and slashes",
         {entry("Bin/Game.DLL"), entry("bin\\game.dll")},
         "manifest lists \"bin\\\\game.dll\" more than once"},
        {"same path twice",
         {entry("a"), entry("b"), entry("a", "bad")},
         "manifest lists \"a\" more than once"},
        {"63 digits", {entry("a", std::string(63, 'a'))}, "manifest entry \"a\" has an invalid sha256"},
        {"65 digits", {entry("a", std::string(65, 'a'))}, "manifest entry \"a\" has an invalid sha256"},
        {"one g", {entry("a", std::string(63, 'a') + "g")}, "manifest entry \"a\" has an invalid sha256"},
        {"empty checksum", {entry("a", "")}, "manifest entry \"a\" has an invalid sha256"},
        {"http URL",
         {entry("a", kSha, "http://cdn.example.test/a")},
         "manifest entry \"a\": refusing non-https URL: http://cdn.example.test/a"},
        {"another host",
         {entry("a\\b", kSha, "https://evil.test/a")},
         "manifest entry \"a\\\\b\": refusing URL on host not in the allowlist: evil.test"},
        {"subdomain of the host",
         {entry("a", kSha, "https://x.cdn.example.test/a")},
         "manifest entry \"a\": refusing URL on host not in the allowlist: x.cdn.example.test"},
        {"another port",
         {entry("a", kSha, "https://cdn.example.test:8443/a")},
         "manifest entry \"a\": refusing URL with non-standard port: https://cdn.example.test:8443/a"},
        {"not a URL",
         {entry("a", kSha, "/relative")},
         "manifest entry \"a\": invalid URL \"/relative\": relative URL without a base"},
        {"two sizes of 2^63 wrap the total to 0",
         {sized("a", 1ull << 63), sized("b", 1ull << 63)},
         "manifest entry \"b\" makes the file sizes add up to more than 64 bits"},
        {"one byte past the largest total",
         {sized("a", UINT64_MAX), sized("b", 0), sized("c", 1)},
         "manifest entry \"c\" makes the file sizes add up to more than 64 bits"},
    };
    for (const auto& c : cases) {
        const auto result = validate_manifest_entries(install_, c.entries, kHosts);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
}

TEST_F(ManifestEntries, RefusesAnEntryThroughALinkInTheInstallFolder) {
    fs::create_directories(install_);
    fs::create_directories(dir_ / "elsewhere");
    // Only the filesystem shows this link. "a.bin" passes, then "data/x.bin" is refused because it
    // leads through the link out of the install folder.
    fs::create_directory_symlink(dir_ / "elsewhere", install_ / "data");
    const auto result =
        validate_manifest_entries(install_, std::vector{entry("a.bin"), entry("data/x.bin")}, kHosts);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unsafe manifest path \"data/x.bin\": goes through a symlink or junction");
}

} // namespace
