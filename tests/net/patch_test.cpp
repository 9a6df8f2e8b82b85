// The patch run against the content host of the test world: the events the page sees,
// the log lines, and what ends up in the install folder. The clock is frozen unless a
// test steps it, so the throttled events are exactly predictable.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/patcher/patcher.hpp"
#include "commands/system/install_folder.hpp"
#include "signed_manifest.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"
#include "world.hpp"

namespace tamsel::patcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::GameFile;
using testing::kManifestUrl;
using testing::ManifestSpec;
using testing::read_file;
using testing::write_file;

// A clock that moves `step` forward on every reading.
struct SteppingClock {
    // How far each reading moves the clock.
    std::chrono::milliseconds step;
    // Shared so every copy of the clock moves one time point, and so the const call can still move
    // it; with a 25 ms step, readings give 25, 50, 75 ms past the start.
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>();
    std::chrono::steady_clock::time_point operator()() const { return *at += step; }
};

// A clock that never moves, no retry waits, and the given number of hashing threads.
PatchSeams frozen(unsigned hash_threads = 1) {
    // The seams every test starts from, before changing a member.
    PatchSeams seams;
    // A zero step makes every reading the same, so durations are 0 and the log says "in 0ms".
    seams.now = SteppingClock{std::chrono::milliseconds(0)};
    // Retry waits return at once.
    seams.sleeper = [](std::chrono::milliseconds) {};
    seams.hash_threads = hash_threads;
    return seams;
}

// An event as a compact line: stage, file, files_done/files_total and, when
// downloading, file_bytes/file_total and overall_bytes/overall_total.
std::string brief(const ordered_json& e) {
    // For example "downloading a.bin 0/1 0/10 0/10", or "done  0/0" with two blanks because the
    // file is empty.
    std::string out = e["stage"].get<std::string>() + " " + e["file"].get<std::string>() + " " +
                      std::to_string(e["files_done"].get<std::uint64_t>()) + "/" +
                      std::to_string(e["files_total"].get<std::uint64_t>());
    if (e["stage"] == "downloading") {
        out += " " + std::to_string(e["file_bytes"].get<std::uint64_t>()) + "/" +
               std::to_string(e["file_total"].get<std::uint64_t>()) + " " +
               std::to_string(e["overall_bytes"].get<std::uint64_t>()) + "/" +
               std::to_string(e["overall_total"].get<std::uint64_t>());
    }
    return out;
}

// Each test runs the patcher against the world's content host, into an install folder inside its
// own home, with the page's events recorded.
class PatchTest : public test::WorldTest {
protected:
    testing::TempHome home;
    testing::RecordingApp app;
    // Not const: a test may point it elsewhere before calling patch, which reads it on each call.
    fs::path install = home.root() / "Game Files";

    // Runs one patch with the fixture's recorder and install folder; `known` is the version the
    // launcher believes installed, `floor` the lowest manifest version accepted.
    std::expected<PatchOutcome, std::string> patch(std::optional<std::string> known = std::nullopt,
                                                   std::uint64_t floor = 0, PatchSeams seams = frozen(),
                                                   std::string url = kManifestUrl) {
        return patch_game_files({.app = app.events,
                                 .manifest_url = std::move(url),
                                 .install_dir = install.string(),
                                 .known_version = std::move(known),
                                 .min_manifest_version = floor},
                                seams);
    }

    std::vector<std::string> events() const {
        std::vector<std::string> out;
        // Every recorded event must be a "patch-progress" event.
        for (const auto& [name, payload] : app.events.events()) {
            EXPECT_EQ(name, "patch-progress");
            out.push_back(brief(payload));
        }
        return out;
    }

    // The log as "LEVEL message" lines, without the time stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::stringstream in(read_file(home.log_file()));
        for (std::string line; std::getline(in, line);) {
            const auto level = line.find("] [");
            const auto end = line.find("] ", level + 3);
            out.push_back(line.substr(level + 3, end - level - 3) + " " + line.substr(end + 2));
        }
        return out;
    }

    // The known version as the log prints it: None when absent, Some("x") when given.
    std::string start_line(const std::string& known = "None") const {
        return "INFO Patch check starting, manifest=" + kManifestUrl + ", known_version=" + known;
    }
    void put_installed(const std::string& path, const std::string& content) const {
        write_file(install / path, content);
    }
    std::string installed(const std::string& path) const { return read_file(install / path); }
};

TEST_F(PatchTest, EmptyManifestSendsOnlyTheDoneEvent) {
    // No files, with a client version and manifest version of its own.
    testing::publish(world(), {}, {.client_version = "2.0", .manifest_version = 9});
    auto outcome = patch();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->client_version, "2.0");
    EXPECT_EQ(outcome->manifest_version, 9u);
    EXPECT_EQ(events(), (std::vector<std::string>{"done  0/0"}));
    // Every member, in order, as the page receives it.
    EXPECT_EQ(app.events.events().at(0).second.dump(),
              R"({"file":"","files_done":0,"files_total":0,"stage":"done","message":null,"overall_bytes":0,)"
              R"("overall_total":0,"file_bytes":0,"file_total":0,"bytes_per_sec":0})");
    EXPECT_EQ(
        log_lines(),
        (std::vector<std::string>{
            start_line(), "INFO Patch check complete in 0ms: client_version=2.0, 0 of 0 files downloaded"}));
    // The install folder is made even when nothing is installed.
    EXPECT_TRUE(fs::is_directory(install));
}

TEST_F(PatchTest, CurrentFilesAreHashedAndKeptOnOneOrSeveralThreads) {
    std::vector<GameFile> files;
    // Forty files of 1000 to 1039 bytes, so data/f39.bin has 1039.
    for (int i = 0; i < 40; ++i)
        files.push_back({"data/f" + std::to_string(i) + ".bin", std::string(1000 + i, 'a' + i % 26)});
    testing::publish(world(), files);
    for (unsigned threads : {1u, 4u}) {
        // Rewritten on each pass, since the first pass repaired the last file.
        for (const GameFile& f : files)
            put_installed(f.path, f.content);
        // The last one has the right size but other bytes: only its hash finds it.
        put_installed(files.back().path, std::string(files.back().content.size(), '#'));
        // The log and the events are cleared so each thread count is judged alone.
        fs::remove(home.log_file());
        app.events.clear();
        // Known version 0.9 differs from the manifest's 1.0.0, so every file is hashed.
        auto outcome = patch(std::string("0.9"), 0, frozen(threads));
        ASSERT_TRUE(outcome) << outcome.error();
        // The frozen clock lets only the first checking event through; then the one repair is
        // announced at its start and end, and done counts all 40 files.
        EXPECT_EQ(events(), (std::vector<std::string>{
                                "checking data/f0.bin 0/40", "downloading data/f39.bin 0/1 0/1039 0/1039",
                                "downloading data/f39.bin 1/1 1039/1039 1039/1039", "done  40/40"}))
            << threads << " threads";
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{
                      start_line("Some(\"0.9\")"), "INFO Downloaded data/f39.bin (1039 bytes)",
                      "INFO Patch check complete in 0ms: client_version=1.0.0, 1 of 40 files downloaded"}));
        EXPECT_EQ(installed(files.back().path), files.back().content);
    }
}

TEST_F(PatchTest, MatchingVersionComparesSizesOnly) {
    const std::vector<GameFile> files = {
        {"bin/same-size.dll", "right content"},
        {"bin/other-size.dll", "the right content, longer"},
        {"bin/missing.dll", "fetched"},
    };
    testing::publish(world(), files);
    put_installed("bin/same-size.dll", "wrong content");
    put_installed("bin/other-size.dll", "short");
    // The known version matches the manifest, so only sizes are compared.
    auto outcome = patch(std::string("1.0.0"));
    ASSERT_TRUE(outcome) << outcome.error();

    // Same size but wrong bytes: kept, as sizes alone can't find it.
    EXPECT_EQ(installed("bin/same-size.dll"), "wrong content");
    EXPECT_EQ(installed("bin/other-size.dll"), files[1].content);
    EXPECT_EQ(installed("bin/missing.dll"), "fetched");
    // Download counts run over the two files fetched, and the overall total is 25 + 7 = 32 bytes.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "checking bin/same-size.dll 0/3",
                            "downloading bin/other-size.dll 0/2 0/25 0/32",
                            "downloading bin/other-size.dll 1/2 25/25 25/32",
                            "downloading bin/missing.dll 1/2 0/7 25/32",
                            "downloading bin/missing.dll 2/2 7/7 32/32",
                            "done  3/3",
                        }));
    EXPECT_EQ(
        log_lines(),
        (std::vector<std::string>{
            start_line("Some(\"1.0.0\")"),
            "INFO Repairing bin/other-size.dll: local size 5 does not match expected 25",
            "INFO Downloaded bin/other-size.dll (25 bytes)", "INFO Downloaded bin/missing.dll (7 bytes)",
            "INFO Patch check complete in 0ms: client_version=1.0.0, 2 of 3 files downloaded"}));
    // Manifest, signature and both files on one connection.
    const auto requests = world().nginx_requests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].connection, requests[0].connection);
    EXPECT_EQ(requests[3].connection_requests, 4);
}

TEST_F(PatchTest, AnyOtherVersionHashesAndRepairsWrongContent) {
    const std::vector<GameFile> files = {{"a.bin", "good bytes"}};
    testing::publish(world(), files, {.client_version = "V1.0"});
    // Absent, or equal only when letter case or a trailing blank is ignored.
    for (const std::optional<std::string>& known :
         {std::optional<std::string>(), std::optional<std::string>("v1.0"),
          std::optional<std::string>("V1.0 ")}) {
        put_installed("a.bin", "evil bytes");
        app.events.clear();
        auto outcome = patch(known);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(installed("a.bin"), "good bytes") << known.value_or("none");
        EXPECT_EQ(events().size(), 4u);
    }
    // Upper-case digits in the manifest match a lower-case local hash: nothing to fetch.
    auto document = testing::manifest_document(files);
    std::string upper = testing::sha256_hex("good bytes");
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    document["files"][0]["sha256"] = upper;
    world().put("manifest.json", document.dump());
    // Re-signed after the edit, since the signature covers the exact text.
    world().put("manifest.json.sig", testing::sign(world().dir() / "signing", document.dump()));
    app.events.clear();
    ASSERT_TRUE(patch());
    // The hash comparison ignores letter case, so nothing is fetched.
    EXPECT_EQ(events(), (std::vector<std::string>{"checking a.bin 0/1", "done  1/1"}));
}

TEST_F(PatchTest, PlayerAndClientFilesStayAndObsoleteFilesGo) {
    const std::vector<GameFile> files = {
        {"ClientConfig.ini", "shipped settings"},
        {"Logs/client.txt", "shipped log"},
        {"UserOptions.ini", "shipped options"},
        {"game.exe", "game"},
    };
    testing::publish(world(), files);
    // The player's game config and log differ from the shipped ones, and UserOptions.ini is
    // absent.
    put_installed("ClientConfig.ini", "player's own settings, any size");
    put_installed("Logs/client.txt", "");
    put_installed("game.exe", "game");
    put_installed("version.dll", "old hook");
    // A folder of that name stays; no error is raised for it.
    fs::create_directories(install / "version_o.dll"); // a folder of that name stays
    auto outcome = patch();
    ASSERT_TRUE(outcome) << outcome.error();
    // The player's config and log are kept whatever their content; only the absent options file is
    // fetched and version.dll is removed.
    EXPECT_EQ(installed("ClientConfig.ini"), "player's own settings, any size");
    EXPECT_EQ(installed("Logs/client.txt"), "");
    EXPECT_EQ(installed("UserOptions.ini"), "shipped options");
    EXPECT_FALSE(fs::exists(install / "version.dll"));
    EXPECT_TRUE(fs::is_directory(install / "version_o.dll"));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  start_line(), "INFO Removed obsolete file version.dll",
                  "INFO Downloaded UserOptions.ini (15 bytes)",
                  "INFO Patch check complete in 0ms: client_version=1.0.0, 1 of 4 files downloaded"}));
}

TEST_F(PatchTest, FailedDownloadStopsTheRunAndLeavesLaterFilesAlone) {
    const std::vector<GameFile> files = {
        {"1.bin", "one"},  {"2.bin", "two"},  {"3.bin", "three", "", true},
        {"4.bin", "four"}, {"5.bin", "five"},
    };
    testing::publish(world(), files);
    for (const GameFile& f : files)
        put_installed(f.path, "stale");
    auto outcome = patch();
    const std::string failure = "download failed for 3.bin: server returned 404 Not Found";
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), failure);
    // Files before the failing one were replaced; it and every later file stay stale.
    EXPECT_EQ(installed("1.bin"), "one");
    EXPECT_EQ(installed("2.bin"), "two");
    for (const char* untouched : {"3.bin", "4.bin", "5.bin"})
        EXPECT_EQ(installed(untouched), "stale");
    // No part file is left from the failed download.
    EXPECT_FALSE(fs::exists(install / "3.bin.part"));
    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    // The last event: 2 of 5 files done, 0 of 3.bin's 5 bytes, and 6 of the 3 + 3 + 5 + 4 + 4 = 19
    // overall.
    EXPECT_EQ(seen.back(), "downloading 3.bin 2/5 0/5 6/19");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{start_line(), "INFO Downloaded 1.bin (3 bytes)",
                                                     "INFO Downloaded 2.bin (3 bytes)", "ERROR " + failure}));
}

TEST_F(PatchTest, RefusedManifestsWriteNothing) {
    const std::vector<GameFile> files = {{"a.bin", "a"}};
    // A properly signed document other than the one served.
    const std::string other_doc = testing::manifest_document(files, {.client_version = "other"}).dump();
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::uint64_t floor;
        std::string url;
        std::string failure;
    } cases[] = {
        {"signature of another document",
         [&] {
             testing::publish(world(), files);
             world().put("manifest.json.sig", testing::sign(world().dir() / "signing", other_doc));
         },
         0, kManifestUrl, "manifest signature does not match: refusing to use this manifest"},
        {"no signature",
         [&] {
             testing::publish(world(), files);
             fs::remove(world().content() / "manifest.json.sig");
         },
         0, kManifestUrl,
         "failed to fetch manifest signature (" + kManifestUrl + ".sig): server returned 404 Not Found"},
        {"no manifest", [] {}, 0, kManifestUrl, "failed to fetch manifest: server returned 404 Not Found"},
        {"expired", [&] { testing::publish(world(), files, {.expires_at = "2020-01-01T00:00:00Z"}); }, 0,
         kManifestUrl,
         "manifest expired at 2020-01-01 00:00:00 +00:00; the content server needs a freshly signed "
         "manifest"},
        {"older than the one installed", [&] { testing::publish(world(), files); }, 6, kManifestUrl,
         "manifest_version 5 is older than the 6 already installed: refusing to roll back"},
        {"unsafe path",
         [&] {
             testing::publish(world(), {{"../escape.bin", "x", "escape.bin"}});
         },
         0, kManifestUrl,
         "manifest rejected: unsafe manifest path \"../escape.bin\": relative path component"},
        {"not a manifest",
         [&] {
             world().put("manifest.json", "[]");
             world().put("manifest.json.sig", testing::sign(world().dir() / "signing", "[]"));
         },
         0, kManifestUrl, "failed to parse manifest: "},
        {"manifest on another host", [] {}, 0, "https://other.tamsel.test/manifest.json",
         "manifest URL rejected: refusing URL on host not in the allowlist: other.tamsel.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a clean world, no install folder, no log and no events.
        world().reset();
        fs::remove_all(install);
        fs::remove(home.log_file());
        app.events.clear();
        c.serve();
        auto outcome = patch(std::nullopt, c.floor, frozen(), c.url);
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.failure)) << outcome.error();
        // Only the start line and the error are logged.
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"INFO Patch check starting, manifest=" + c.url +
                                                             ", known_version=None",
                                                         "ERROR " + outcome.error()}));
        EXPECT_TRUE(events().empty());
        // No refusal creates the install folder.
        EXPECT_FALSE(fs::exists(install));
    }
}

TEST_F(PatchTest, InstallFolderThatCannotBeCreatedFailsWithTheSystemTextUnlogged) {
    testing::publish(world(), {});
    write_file(home.root() / "a-file", "not a folder");
    // A path whose parent is a regular file, so the folder can't be made.
    install = home.root() / "a-file" / "Game";
    auto outcome = patch();
    ASSERT_FALSE(outcome);
    // The error is the system's text, with nothing added.
    EXPECT_EQ(outcome.error(), std::make_error_code(std::errc::not_a_directory).message());
    // This failure is not logged: only the start line appears.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{start_line()}));
}

TEST_F(PatchTest, ChecksAndDownloadsAreThrottledAndTheSpeedIsSmoothed) {
    // Checking events: the clock moves `step` per examined entry, and an event is due
    // once 50 ms have passed since the last one (50 ms exactly counts).
    std::vector<GameFile> small;
    for (int i = 0; i < 10; ++i)
        small.push_back({"s" + std::to_string(i), "x"});
    testing::publish(world(), small);
    for (const GameFile& f : small)
        put_installed(f.path, "x");
    struct Case {
        int step_ms;
        std::vector<int> checked;
    } cases[] = {{0, {0}}, {25, {0, 2, 4, 6, 8}}, {10, {0, 5}}, {50, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}};
    for (const Case& c : cases) {
        app.events.clear();
        PatchSeams seams = frozen();
        seams.now = SteppingClock{std::chrono::milliseconds(c.step_ms)};
        ASSERT_TRUE(patch(std::nullopt, 0, seams));
        std::vector<int> checked;
        for (const auto& [name, e] : app.events.events())
            if (e["stage"] == "checking")
                checked.push_back(static_cast<int>(e["files_done"].get<std::uint64_t>()));
        EXPECT_EQ(checked, c.checked) << c.step_ms << " ms per reading";
    }

    // Downloading: with 150 ms between readings every received piece is a sample;
    // the estimate starts at the first sample and then moves 30 % towards each new one.
    world().reset();
    // Three MiB, 3145728 bytes, with bytes that vary by position.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7919 >> 5);
    testing::publish(world(), {{"big.pak", big}});
    app.events.clear();
    PatchSeams seams = frozen();
    seams.now = SteppingClock{std::chrono::milliseconds(150)};
    ASSERT_TRUE(patch(std::nullopt, 0, seams));
    const auto all = app.events.events();
    std::vector<ordered_json> downloading;
    for (const auto& [name, e] : all)
        if (e["stage"] == "downloading")
            downloading.push_back(e);
    // At least a start event, two samples and a final event.
    ASSERT_GE(downloading.size(), 4u);
    double estimate = 0;
    std::uint64_t mark = 0;
    // The first event (no bytes yet) and the last (checked on its own) are skipped.
    for (std::size_t i = 1; i + 1 < downloading.size(); ++i) {
        const auto& e = downloading[i];
        const std::uint64_t bytes = e["overall_bytes"].get<std::uint64_t>();
        // A single file, so the file's count equals the overall count.
        EXPECT_EQ(e["file_bytes"], bytes);
        EXPECT_GT(bytes, mark);
        const double sample = static_cast<double>(bytes - mark) / 0.15;
        // A first piece of 15000 bytes gives 100000 B/s; a next of 30000 gives a 200000 sample and
        // 0.7 × 100000 + 0.3 × 200000 = 130000.
        estimate = estimate > 0 ? 0.7 * estimate + 0.3 * sample : sample;
        EXPECT_EQ(e["bytes_per_sec"].get<std::uint64_t>(),
                  static_cast<std::uint64_t>(std::llround(estimate)));
        mark = bytes;
    }
    EXPECT_EQ(brief(downloading.back()), "downloading big.pak 1/1 3145728/3145728 3145728/3145728");
    // The final event repeats the last estimate.
    EXPECT_EQ(downloading.back()["bytes_per_sec"].get<std::uint64_t>(),
              static_cast<std::uint64_t>(std::llround(estimate)));
}

TEST_F(PatchTest, FlushingBehindTheNextDownloadShowsWhatOneFileAfterTheOtherShows) {
    // A dozen small files and one of several MiB (hashed on a thread of its own); then the
    // eighth spoilt three ways the flushing threads and the receiving thread each meet.
    std::vector<GameFile> files;
    for (int i = 0; i < 12; ++i)
        files.push_back(
            {"f" + std::to_string(10 + i) + ".bin", std::string(100 + i, static_cast<char>('a' + i))});
    // The fifth file becomes 5 MiB of bytes that vary by position.
    files[4].content.assign(5 << 20, '\0');
    for (std::size_t i = 0; i < files[4].content.size(); ++i)
        files[4].content[i] = static_cast<char>(i * 2654435761u >> 13);
    // The eighth file, f17.bin.
    const GameFile& spoilt = files[7];
    const std::string prefix = "download failed for " + spoilt.path + ": ";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string failure;
    } cases[] = {
        {"every file arrives", [] {}, ""},
        {"wrong bytes of the right size, found by the flushing thread",
         [&] { world().put("files/" + spoilt.path, std::string(spoilt.content.size(), '#')); },
         prefix + "integrity check failed: sha256 " +
             testing::sha256_hex(std::string(spoilt.content.size(), '#')) + ", manifest expects " +
             testing::sha256_hex(spoilt.content)},
        {"a folder in the file's place, found at its rename",
         [&] {
             fs::remove(install / spoilt.path);
             fs::create_directories(install / spoilt.path / "held");
         },
         prefix + "could not replace \"" + (install / spoilt.path).string() + "\": Is a directory"},
        {"a file the host lacks, found while the files before it may still be flushing",
         [&] { fs::remove(world().content() / "files" / spoilt.path); },
         prefix + "server returned 404 Not Found"},
        {"a folder at the file's \".part\" name, which a small file meets only at its flush",
         [&] { fs::create_directories(install / (spoilt.path + ".part") / "held"); },
         prefix + "could not create \"" + (install / spoilt.path).string() + ".part\": File exists"},
    };
    for (const Case& c : cases) {
        struct Seen {
            std::vector<std::string> events, log;
            std::string failure;
        } seen[2];
        // Run once writing on the receiving thread, once with four flushing threads; both must
        // give the same outcome.
        for (unsigned threads : {0u, 4u}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " flushing threads");
            world().reset();
            testing::publish(world(), files);
            fs::remove_all(install);
            for (const GameFile& f : files)
                put_installed(f.path, "stale");
            c.spoil();
            fs::remove(home.log_file());
            app.events.clear();
            PatchSeams seams = frozen();
            seams.flush_threads = threads;
            auto outcome = patch(std::nullopt, 0, seams);
            // Results kept per mode for the comparison after the inner loop.
            Seen& s = seen[threads ? 1 : 0];
            s = {events(), log_lines(), outcome ? "" : outcome.error()};
            EXPECT_EQ(s.failure, c.failure);
            for (std::size_t i = 0; i < files.size(); ++i) {
                // Files before the eighth are in place whether or not it fails, and later files
                // stay stale; the eighth itself isn't checked.
                if (c.failure.empty() || i < 7) {
                    EXPECT_TRUE(installed(files[i].path) == files[i].content) << files[i].path;
                } else if (i > 7) {
                    EXPECT_EQ(installed(files[i].path), "stale") << files[i].path;
                }
            }
            // No regular ".part" file is left; folders planted by a case are allowed.
            for (const auto& entry : fs::recursive_directory_iterator(install)) {
                if (entry.is_regular_file()) {
                    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
                }
            }
        }
        // Events and log lines must match exactly in both modes.
        EXPECT_EQ(seen[1].events, seen[0].events) << c.what;
        EXPECT_EQ(seen[1].log, seen[0].log) << c.what;
    }
}

TEST_F(PatchTest, ASmallFileMadeAtItsFlushCountsItsBytesOnlyOnceItsFileExists) {
    // A clock that moves 150 ms a reading sends a byte count for every piece received,
    // also for files small enough to wait in memory for their flush. One file after the
    // other, a file whose ".part" file cannot be made fails before any of its bytes are
    // counted; flushing behind the next download must show the same.
    std::vector<GameFile> files;
    // Six files of 200 to 205 bytes, 1215 bytes in all.
    for (int i = 0; i < 6; ++i)
        files.push_back({"s" + std::to_string(i) + ".bin", std::string(200 + i, static_cast<char>('k' + i))});
    const std::string blocked = files[3].path;
    for (const bool block : {false, true}) {
        std::vector<std::string> seen[2];
        for (unsigned threads : {0u, 2u}) {
            SCOPED_TRACE(std::string(block ? "blocked" : "free") + ", " + std::to_string(threads) +
                         " threads");
            world().reset();
            testing::publish(world(), files);
            fs::remove_all(install);
            // A folder at s3.bin's part name makes its creation fail.
            if (block)
                fs::create_directories(install / (blocked + ".part") / "held");
            fs::remove(home.log_file());
            app.events.clear();
            PatchSeams seams = frozen();
            seams.now = SteppingClock{std::chrono::milliseconds(150)};
            seams.flush_threads = threads;
            auto outcome = patch(std::nullopt, 0, seams);
            if (block) {
                // The run stops at s3.bin, leaving neither it nor the next file installed.
                ASSERT_FALSE(outcome);
                EXPECT_EQ(outcome.error(), "download failed for " + blocked + ": could not create \"" +
                                               (install / blocked).string() + ".part\": File exists");
                EXPECT_FALSE(fs::exists(install / blocked));
                EXPECT_FALSE(fs::exists(install / files[4].path));
            } else {
                ASSERT_TRUE(outcome) << outcome.error();
                for (const GameFile& f : files)
                    EXPECT_EQ(installed(f.path), f.content) << f.path;
            }
            seen[threads ? 1 : 0] = events();
            for (const std::string& line : log_lines())
                seen[threads ? 1 : 0].push_back(line);
        }
        // The byte counts are there to be held back at all.
        EXPECT_NE(std::find(seen[0].begin(), seen[0].end(), "downloading s2.bin 2/6 202/202 603/1215"),
                  seen[0].end());
        // Flushing threads show exactly the events and log lines of writing one file after the
        // other.
        EXPECT_EQ(seen[1], seen[0]);
    }
}

TEST(PatchProgressTest, SpeedBecomesWholeBytesPerSecond) {
    struct Case {
        double speed;
        std::uint64_t shown;
    } cases[] = {
        {0.0, 0},
        {-5.0, 0},
        {std::nan(""), 0},
        {0.49, 0},
        {0.5, 1},
        {2.5, 3},
        {1234.4999, 1234},
        {1e30, 18446744073709551615ull},
        {INFINITY, 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        // The arguments are, in order, the file, files done and total, overall bytes and total,
        // file bytes and total, and the speed, as the JSON below shows.
        const PatchProgress p = downloading_progress("f", 1, 2, 3, 4, 5, 6, c.speed);
        EXPECT_EQ(p.bytes_per_sec, c.shown) << c.speed;
        EXPECT_EQ(to_json(p).dump(), R"({"file":"f","files_done":1,"files_total":2,"stage":"downloading",)"
                                     R"("message":null,"overall_bytes":3,"overall_total":4,"file_bytes":5,)"
                                     R"("file_total":6,"bytes_per_sec":)" +
                                         std::to_string(c.shown) + "}");
    }
    // The repair line the log shows for a size mismatch.
    EXPECT_EQ(format_repair_notice("a/b.dll", 5, 25),
              "Repairing a/b.dll: local size 5 does not match expected 25");
}

// Answers the manifest and its signature from the content folder, through the fault
// server, with `file_answer` for every game file.
void serve_through_fault_server(const test::World& world, const std::vector<GameFile>& files,
                                const std::vector<nlohmann::json>& file_answers) {
    // `file_answers` must hold one answer per game file, in the same order.
    world.route(deployment::kContentHost, test::Server::Fault);
    // Manifest and signature are read from the content folder through the fault server.
    nlohmann::json routes = {{"/manifest.json", {{{"file", "manifest.json"}}}},
                             {"/manifest.json.sig", {{{"file", "manifest.json.sig"}}}}};
    for (std::size_t i = 0; i < files.size(); ++i)
        routes["/files/" + files[i].path] = nlohmann::json::array({file_answers[i]});
    world.script(routes);
}

TEST_F(PatchTest, ASecondRunOnTheSameFolderFailsAtOnceWhileTheFirstFinishes) {
    const std::vector<GameFile> files = {{"big.bin", std::string(40000, 'b')}};
    testing::publish(world(), files);
    // The first run's download is held until the second run has been tried.
    serve_through_fault_server(world(), files, {{{"file", "files/big.bin"}, {"hold_until", "download"}}});
    std::expected<PatchOutcome, std::string> first = std::unexpected("not run");
    // The first run runs on its own thread, so the second can be tried while it holds the folder.
    std::thread runner([&] { first = patch(); });
    // Wait until the first run is downloading.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Three requests (manifest, signature, file) mean the first run is downloading; waiting stops
    // after 60 s.
    while (world().fault_requests().size() < 3 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(world().fault_requests().size(), 3u);

    testing::RecordingApp second_app;
    // A second run on the same folder, with its own event recorder.
    auto second = patch_game_files({.app = second_app.events,
                                    .manifest_url = kManifestUrl,
                                    .install_dir = install.string(),
                                    .known_version = std::nullopt,
                                    .min_manifest_version = 0},
                                   frozen());
    // Released only after the second run returned, then the first is joined.
    world().release("download");
    runner.join();

    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Wait for the current update to finish first.");
    EXPECT_TRUE(second_app.events.events().empty());
    // The second run fetched nothing and sent no events.
    EXPECT_EQ(world().fault_requests().size(), 3u) << "the second run fetched nothing";
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(installed("big.bin"), files[0].content);

    // The lock goes with the run.
    auto third = patch(std::string("1.0.0"));
    ASSERT_TRUE(third) << third.error();
}

TEST_F(PatchTest, ALinkSwappedInAfterTheChecksCannotRedirectADownload) {
    const std::vector<GameFile> files = {{"a.bin", "first file"}, {"sub/b.bin", "second file"}};
    testing::publish(world(), files);
    const fs::path outside = home.root() / "outside";
    struct Case {
        const char* what;
        fs::path swapped;
        bool succeeds;
    };
    const Case cases[] = {
        // The folder of a later file: its download refuses the link.
        {"a folder in the install folder", install / "sub", false},
        // The install folder itself: the run goes on in the folder it locked.
        {"the install folder", install, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(install);
        // The place the install folder may have been moved to in an earlier case.
        fs::remove_all(fs::path(install.string() + ".moved"));
        fs::remove_all(outside);
        fs::create_directories(install / "sub");
        fs::create_directories(outside);
        // Planted when the first file's download starts, long after the paths were checked.
        serve_through_fault_server(
            world(), files,
            {{{"file", "files/a.bin"},
              {"swap_link", {{"path", c.swapped.string()}, {"target", outside.string()}}}},
             {{"file", "files/sub/b.bin"}}});
        auto outcome = patch();
        EXPECT_EQ(outcome.has_value(), c.succeeds) << c.what;
        if (!outcome) {
            EXPECT_TRUE(
                outcome.error().starts_with("download failed for sub/b.bin: could not create folder: "))
                << c.what << ": " << outcome.error();
        }
        // Whatever the outcome, nothing was written through the link.
        EXPECT_TRUE(fs::is_empty(outside)) << c.what << ": nothing was written through the link";
    }
    // In the install-folder case the original folder sits at the ".moved" name and holds the
    // second file, so the run wrote into the folder it had locked.
    EXPECT_EQ(read_file(fs::path(install.string() + ".moved") / "sub" / "b.bin"), "second file");
}

TEST_F(PatchTest, AnInstallFolderSwappedForALinkIsJudgedAgainAsTheChoiceJudgesIt) {
    const std::vector<GameFile> files = {{"a.bin", "first file"}, {"sub/b.bin", "second file"}};
    testing::publish(world(), files);
    // Another program's folder inside a system folder; /dev/shm lets any user make one.
    std::string pattern = "/dev/shm/tamsel-test-XXXXXX";
    // A folder under /dev/shm, where any user can create one, stands for a folder inside a system
    // folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    const fs::path system_place = pattern;
    // Removes that folder on every way out of the test, early asserts included.
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{system_place};
    const fs::path elsewhere = home.root() / "other disk";
    const fs::path chosen = install;
    struct Case {
        const char* what;
        fs::path link;   // replaced by a link after the choice
        fs::path target; // where the link points
        fs::path install;
        bool refused;
    };
    // A link from the install folder, or from the parent of a folder yet to be made, into /dev is
    // refused; a link to a folder in the home is accepted.
    const Case cases[] = {
        {"the install folder, to a system folder's program", chosen, system_place / "theirs", chosen, true},
        {"the parent of a folder yet to be made, to a system folder", home.root() / "Games", system_place,
         home.root() / "Games" / "Game Files", true},
        {"the install folder, to a folder the player may use", chosen, elsewhere, chosen, false},
    };
    for (const Case& c : cases) {
        for (const fs::path& p : {chosen, home.root() / "Games", elsewhere})
            fs::remove_all(p);
        for (const auto& entry : fs::directory_iterator(system_place))
            fs::remove_all(entry.path());
        fs::create_directories(c.target);
        write_file(c.target / "theirs.txt", "not the game's");
        fs::create_directories(c.link);
        install = c.install;
        // Before the swap the choice accepts the folder.
        ASSERT_TRUE(validate_install_folder(install.string())) << c.what << ": the choice takes it";
        fs::remove_all(c.link);
        // The path is replaced by a link to the target after the choice was made.
        fs::create_directory_symlink(c.target, c.link);
        fs::remove(home.log_file());

        auto outcome = patch();
        if (!c.refused) {
            ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
            EXPECT_EQ(read_file(c.target / "sub" / "b.bin"), "second file") << c.what;
            continue;
        }
        // After the swap the choice refuses the folder, and the run must fail with exactly that
        // text.
        const auto choice = validate_install_folder(install.string());
        ASSERT_FALSE(choice) << c.what;
        EXPECT_EQ(choice.error(), "That's inside the system folder /dev. Pick a different folder.");
        std::vector<std::string> there;
        for (const auto& entry : fs::recursive_directory_iterator(c.target))
            there.push_back(entry.path().lexically_relative(c.target).string());
        // The target holds only its own file.
        EXPECT_EQ(there, (std::vector<std::string>{"theirs.txt"})) << c.what << ": nothing written there";
        EXPECT_EQ(outcome ? std::string("success") : outcome.error(), choice.error()) << c.what;
        EXPECT_EQ(log_lines(), (std::vector<std::string>{start_line(), "ERROR " + choice.error()})) << c.what;
    }
}

// Starting a helper thread can fail; the run must then stop with a sentence and leave the files as
// they were.
TEST_F(PatchTest, AHelperThreadThatCannotStartFailsTheRunWithASentence) {
    std::vector<GameFile> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"f" + std::to_string(i) + ".bin", std::string(100, 'a' + i)});
    testing::publish(world(), files);
    struct Case {
        const char* what;
        bool installed; // a wrong copy of every file is there, so the check hashes them
        unsigned hash_threads;
        unsigned flush_threads;
        std::string text;
    };
    // With wrong copies installed and four hashing threads, a hashing thread fails to start; with
    // nothing installed and two flushing threads, a flushing thread does.
    const Case cases[] = {
        {"a hashing thread", true, 4, 0,
         "could not start a thread to check the game files: Resource temporarily unavailable"},
        {"a flushing thread", false, 1, 2,
         "could not start a thread to write the game files: Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        fs::remove_all(install);
        fs::create_directories(install);
        if (c.installed) {
            for (const GameFile& f : files)
                put_installed(f.path, "stale");
        }
        fs::remove(home.log_file());
        PatchSeams seams = frozen(c.hash_threads);
        seams.flush_threads = c.flush_threads;
        // Shared with the seam so the test can read how many starts were tried.
        auto starts = std::make_shared<std::atomic<int>>(0);
        // The first thread starts, the second cannot.
        seams.start_thread = [starts](std::function<void()> body) {
            // The first start succeeds and the second throws as if the system lacked resources.
            if (++*starts == 2)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
        // Known version 0.9 makes the check hash every installed file.
        auto outcome = patch(std::string("0.9"), 0, seams);
        // No start is tried after the failing one.
        EXPECT_EQ(starts->load(), 2) << c.what;
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.text) << c.what;
        EXPECT_EQ(log_lines().back(), "ERROR " + c.text) << c.what;
        for (const GameFile& f : files) {
            if (c.installed) {
                EXPECT_EQ(installed(f.path), "stale") << c.what;
            } else {
                EXPECT_FALSE(fs::exists(install / f.path)) << c.what;
            }
        }
        // Four stale files or none, so no part file is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()),
                  c.installed ? 4 : 0)
            << c.what << ": no part file is left behind";
    }
}

TEST_F(PatchTest, AFileWithALongestNameIsInstalled) {
    // A 255-character name, at the usual limit for one path component, and a neighbour differing
    // only in its last character; both must be installed as separate files.
    const std::vector<GameFile> files = {{"data/" + std::string(255, 'n'), "long name"},
                                         {"data/" + std::string(254, 'n') + "x", "a neighbour"}};
    testing::publish(world(), files);
    auto outcome = patch();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(installed(files[0].path), "long name");
    EXPECT_EQ(installed(files[1].path), "a neighbour");
    // Exactly the two files are in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(install / "data"), fs::directory_iterator()), 2)
        << "no part file is left behind";
}

} // namespace
} // namespace tamsel::patcher
