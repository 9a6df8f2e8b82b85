// The resumable, verified download against real servers: nginx for correct answers
// (Content-Length, Range, 206, 416), the fault server for cut and stalled bodies, wrong
// Content-Range values, runs of 5xx and oversize bodies. Retry waits go through a
// recording sleeper, except in the one test that keeps the real wait.
#include "commands/integrity/download.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deployment.hpp"
#include "net/endpoints.hpp"
#include "support/sha256.hpp"
#include "support/varied_bytes.hpp"
#include "util/text.hpp"
#include "world.hpp"

namespace tamsel::integrity {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// Both servers answer under this one host; kFileUrl is the path every fault script below is keyed
// to.
const std::string kContent(deployment::kContentHost);
const std::string kFileUrl = "https://" + kContent + "/files/game.bin";

using testing::sha256_hex;
using testing::varied_bytes;

// Reads the whole file as raw bytes so it can be compared byte for byte with what was published.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds up the counts handed to on_progress; the uint64_t start value makes the sum 64-bit. Tests
// expect it to equal the file size, meaning each byte is reported once across all attempts.
std::uint64_t sum(const std::vector<std::uint64_t>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// Each test runs against the test world's servers; the install folder is removed first so no
// target or ".part" file from an earlier test is found.
class DownloadTest : public test::WorldTest {
protected:
    void SetUp() override {
        test::WorldTest::SetUp();
        fs::remove_all(install_dir());
    }

    // The game file as both servers serve it.
    std::string publish(std::size_t size) {
        // The returned bytes are what tests hash for the expected sha256 and compare the target
        // against.
        auto bytes = varied_bytes(size);
        world().put("files/game.bin", bytes);
        return bytes;
    }

    fs::path install_dir() const { return world().dir() / "install"; }
    // The target sits in a "data" folder that does not exist after SetUp, so each plain download
    // also has to make its parent folder.
    fs::path target() const { return install_dir() / "data" / "game.bin"; }

    // Collected by download() instead of acted on, so a test can check every count and every wait
    // after the run.
    struct Run {
        std::expected<void, std::string> result;
        std::vector<std::uint64_t> progress; // every n handed to on_progress
        std::vector<milliseconds> waits;     // every retry wait, in order
    };

    // Builds a fresh client per call with a 15 s connect time-out and the given read time-out; a
    // short read time-out is what turns a stalled body into a failed attempt. Throws when no
    // client can be made, since nothing below can run without one.
    Run download(std::uint64_t size, const std::string& sha256, milliseconds read = milliseconds(15000),
                 const std::string& url = kFileUrl, const fs::path& where = {}) {
        auto client = net::make_http_client(net::allowed_content_hosts(),
                                            {.connect = std::chrono::seconds(15), .read = read});
        if (!client)
            throw std::runtime_error(client.error());
        Run run;
        const auto on_progress = [&](std::uint64_t n) { run.progress.push_back(n); };
        // The recording sleeper returns at once, so runs that retry five times take no real time;
        // WaitsARealSecondBeforeTheFirstRetry is the one place the wait is real.
        const auto sleeper = [&](milliseconds w) { run.waits.push_back(w); };
        // An empty path stands for the default target.
        const fs::path file = where.empty() ? target() : where;
        if (!in_memory) {
            run.result = download_verified_file(**client, url, file, size, sha256, on_progress, sleeper);
            return run;
        }
        // As a patch run with flushing threads receives a small file: into memory, its
        // ".part" file made only by the flush.
        fs::create_directories(file.parent_path());
        // The in-memory receive names the file by a descriptor of its folder plus a file name, so
        // the folder is made and opened here; the final true asks for the in-memory mode.
        const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto received = receive_verified_file_at(**client, url, dir, file.filename().native(), file, size,
                                                 sha256, on_progress, sleeper, true);
        ::close(dir);
        if (!received) {
            run.result = std::unexpected(received.error());
            return run;
        }
        // Nothing may reach the disk before the flush, not even an empty ".part" file.
        EXPECT_FALSE(received->part_file_created());
        EXPECT_FALSE(fs::exists(part_path(file))) << "made before its flush";
        // The check comes first and the rename only after it succeeds, so the target is never
        // replaced by bytes that did not match the size and hash.
        run.result = received->flush_and_check();
        if (run.result)
            run.result = received->replace_target();
        return run;
    }

    // Whether download() receives the file into memory first.
    bool in_memory = false;

    // The fault server answers for the content host from now on.
    void script(const json& answers) const {
        // script() maps the one path to a list of answers, handed out one per request in order,
        // with "times" repeating an entry.
        world().route(deployment::kContentHost, test::Server::Fault);
        world().script({{"/files/game.bin", answers}});
    }

    // "none" marks a request without a Range header, so a fresh start and a resume can be told
    // apart, for example {"none", "bytes=1800-"}.
    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> ranges;
        for (const auto& r : world().fault_requests())
            ranges.push_back(r.header("range").value_or("none"));
        return ranges;
    }
};

// The retry waits the download is expected to use, in order; five entries mean at most five
// retries, so a file that keeps failing costs six requests, as the cases below count.
const std::vector<milliseconds> kAllWaits{milliseconds(1000), milliseconds(3000), milliseconds(6000),
                                          milliseconds(10000), milliseconds(20000)};

// Each case runs the same download against one answer sequence and checks the outcome, the waits,
// the request count and that no ".part" file stays behind.
TEST_F(DownloadTest, AnswersAreJudgedAsTheServerGivesThem) {
    const std::size_t size = 2000;
    // Where a case scripts fewer answers than it counts requests, as in "599 counts as a server
    // error", its expectations rely on the last scripted answer being repeated.
    struct Case {
        const char* what;
        json answers;       // null: nginx serves the file
        std::string path;   // on the content host
        std::uint64_t size; // expected by the caller
        std::string error;  // "" for success; a text ending in "..." gives only its start
        std::vector<milliseconds> waits;
        std::size_t requests; // to the fault server (0 for nginx)
    } cases[] = {
        {"nginx, whole file", nullptr, "/files/game.bin", size, "", {}, 0},
        {"nginx ignoring ranges, whole file", nullptr, "/norange/files/game.bin", size, "", {}, 0},
        {"nginx, missing file", nullptr, "/files/nothing.bin", size, "server returned 404 Not Found", {}, 0},
        {"nginx, file longer than expected",
         nullptr,
         "/files/game.bin",
         size - 1,
         "server reports 2000 bytes, manifest expects 1999",
         {},
         0},
        {"nginx, file shorter than expected",
         nullptr,
         "/files/game.bin",
         size + 1,
         "server reports 2000 bytes, manifest expects 2001",
         {},
         0},
        {"whole file", {{{"file", "files/game.bin"}}}, "", size, "", {}, 1},
        {"no Content-Length, body until close",
         {{{"file", "files/game.bin"}, {"length", "none"}}},
         "",
         size,
         "",
         {},
         1},
        {"chunked in small pieces",
         {{{"file", "files/game.bin"}, {"length", "chunked"}, {"chunk_size", 100}}},
         "",
         size,
         "",
         {},
         1},
        {"206 to the first request, which never asks for a range",
         {{{"file", "files/game.bin"}, {"status", 206}}, {{"file", "files/game.bin"}}},
         "",
         size,
         "server returned 206 Partial Content without being asked for part of the file",
         {},
         1},
        {"404 is final",
         {{{"status", 404}}, {{"file", "files/game.bin"}}},
         "",
         size,
         "server returned 404 Not Found",
         {},
         1},
        {"304 is final", {{{"status", 304}}}, "", size, "server returned 304 Not Modified", {}, 1},
        {"416 to the first request is final",
         {{{"status", 416}}},
         "",
         size,
         "server returned 416 Range Not Satisfiable",
         {},
         1},
        {"500, then the file",
         {{{"status", 500}}, {{"file", "files/game.bin"}}},
         "",
         size,
         "",
         {kAllWaits[0]},
         2},
        {"408 and 429, then the file",
         {{{"status", 408}}, {{"status", 429}}, {{"file", "files/game.bin"}}},
         "",
         size,
         "",
         {kAllWaits[0], kAllWaits[1]},
         3},
        {"five 503, then the file: the fifth retry still runs",
         {{{"status", 503}, {"times", 5}}, {{"file", "files/game.bin"}}},
         "",
         size,
         "",
         kAllWaits,
         6},
        {"six 503: the sixth failure ends it with its own text",
         {{{"status", 503}, {"times", 5}},
          {{"status", 503}, {"reason", "Busy"}},
          {{"file", "files/game.bin"}}},
         "",
         size,
         "server returned 503 Service Unavailable",
         kAllWaits,
         6},
        {"599 counts as a server error",
         {{{"status", 599}}},
         "",
         size,
         "server returned 599 <unknown status code>",
         kAllWaits,
         6},
        {"connection dropped before any answer, then the file",
         {{{"drop", true}}, {{"file", "files/game.bin"}}},
         "",
         size,
         "",
         {kAllWaits[0]},
         2},
        {"connection always dropped",
         {{{"drop", true}}},
         "",
         size,
         "request failed: error sending request for ...",
         kAllWaits,
         6},
        {"announced length differs from the expected size",
         {{{"file", "files/game.bin"}, {"length", 1500}}},
         "",
         size,
         "server reports 1500 bytes, manifest expects 2000",
         {},
         1},
        {"body one byte longer than expected, without a length",
         {{{"body_size", size + 1}, {"length", "none"}}},
         "",
         size,
         "server sent more than the 2000 bytes the manifest allows",
         {},
         1},
        {"body ends early every time",
         {{{"file", "files/game.bin"}, {"length", "none"}, {"cut_after", 1200}, {"range", false}}},
         "",
         size,
         "download interrupted: received 1200 of 2000 bytes",
         kAllWaits,
         6},
        {"right size, wrong bytes",
         {{{"body_size", size}, {"fill", "z"}}},
         "",
         size,
         "integrity check failed: sha256 " + sha256_hex(std::string(size, 'z')) + ", manifest expects ...",
         {},
         1},
    };
    // Each case starts from a reset world so earlier scripts, routes and request logs cannot leak
    // into it.
    for (const auto& c : cases) {
        world().reset();
        const auto bytes = publish(size);
        // Nginx cases use their own path, such as "/norange/..." or a missing file; scripted cases
        // go to kFileUrl because only that path is scripted.
        std::string url = "https://" + kContent + c.path;
        if (!c.answers.is_null()) {
            script(c.answers);
            url = kFileUrl;
        }
        // The expected hash is always that of the published bytes, so "right size, wrong bytes"
        // fails only at the hash check.
        const auto run = download(c.size, sha256_hex(bytes), milliseconds(15000), url);
        if (c.error.empty()) {
            ASSERT_TRUE(run.result) << c.what << ": " << run.result.error();
            EXPECT_EQ(read_file(target()), bytes) << c.what;
            // Retries and restarts must not report any byte twice: the counts sum to the size.
            EXPECT_EQ(sum(run.progress), size) << c.what;
        } else {
            ASSERT_FALSE(run.result) << c.what;
            // A trailing "..." marks an error whose tail varies, such as the transport's own
            // message or the expected hash; only the part before it is compared.
            if (c.error.ends_with("..."))
                EXPECT_TRUE(run.result.error().starts_with(c.error.substr(0, c.error.size() - 3)))
                    << c.what << ": " << run.result.error();
            else
                EXPECT_EQ(run.result.error(), c.error) << c.what;
            // The target did not exist before, so a failed download must not have created it.
            EXPECT_FALSE(fs::exists(target())) << c.what;
        }
        EXPECT_FALSE(fs::exists(part_path(target()))) << c.what;
        // Final answers like 404, 304 or a size mismatch are expected with no wait at all, while
        // retryable ones list each wait taken.
        EXPECT_EQ(run.waits, c.waits) << c.what;
        EXPECT_EQ(world().fault_requests().size(), c.requests) << c.what;
        // Clears the target so the next case again starts with no file.
        fs::remove_all(install_dir());
    }
}

// Two edge cases: the expected hash given in upper case still matches, and a zero-byte file still
// produces an empty target.
TEST_F(DownloadTest, ExpectedHashMatchesInAnyLetterCaseAndAnEmptyFileIsFetched) {
    const auto bytes = publish(3000);
    std::string upper = sha256_hex(bytes);
    // The cast to unsigned char keeps std::toupper defined for every char value.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto run = download(3000, upper);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(read_file(target()), bytes);

    world().put("files/empty.bin", "");
    const auto empty_target = install_dir() / "empty.bin";
    // Expected size 0 with the sha256 of the empty string; this target sits directly in
    // install_dir.
    run = download(0, sha256_hex(""), milliseconds(15000), "https://" + kContent + "/files/empty.bin",
                   empty_target);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(fs::is_regular_file(empty_target));
    EXPECT_EQ(fs::file_size(empty_target), 0u);
    // With no bytes received the callback is never called, not even once with 0.
    EXPECT_TRUE(run.progress.empty()) << "no bytes, no progress";
}

// Each way a body can break after 1800 bytes is run twice, writing straight to the ".part" file
// and receiving into memory, and must end in one resume from byte 1800.
TEST_F(DownloadTest, ResumesAtTheByteItHoldsAfterABrokenBody) {
    const std::size_t size = 5000;
    struct Case {
        const char* what;
        json first; // the answer that breaks off after 1800 bytes
        milliseconds read;
    } cases[] = {
        {"connection cut", {{"file", "files/game.bin"}, {"cut_after", 1800}}, milliseconds(15000)},
        {"connection cut in a chunked body",
         {{"file", "files/game.bin"}, {"cut_after", 1800}, {"length", "chunked"}},
         milliseconds(15000)},
        {"server stalls past the read time-out",
         {{"file", "files/game.bin"}, {"stall_after", 1800}, {"stall_seconds", 20}},
         // Long enough for a TLS set-up under the sanitizers on a loaded machine.
         milliseconds(6000)},
    };
    for (const auto& c : cases)
        for (const bool memory : {false, true}) {
            SCOPED_TRACE(memory ? "received into memory" : "received into its file");
            // The fixture flag switches download() between the two receive paths.
            in_memory = memory;
            world().reset();
            const auto bytes = publish(size);
            // The second answer serves the file and honours the Range header, so the resumed
            // request gets bytes 1800 to 4999.
            script({c.first, {{"file", "files/game.bin"}}});
            const auto run = download(size, sha256_hex(bytes), c.read);
            ASSERT_TRUE(run.result) << c.what << ": " << run.result.error();
            // The resume asks from exactly the number of bytes held, 1800, not from zero.
            EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none", "bytes=1800-"})) << c.what;
            // The broken body counts as one failed attempt and costs the first wait, 1 s.
            EXPECT_EQ(run.waits, std::vector<milliseconds>{milliseconds(1000)}) << c.what;
            EXPECT_EQ(read_file(target()), bytes) << c.what << ": the hash went on across the attempts";
            EXPECT_EQ(sum(run.progress), size) << c.what;
            EXPECT_FALSE(fs::exists(part_path(target()))) << c.what;
        }
}

// After a cut at 1800 the resumed request is answered in a way that does not continue at byte
// 1800; the download must throw its partial bytes away and still end with the right file.
TEST_F(DownloadTest, ResumedAnswersThatDoNotContinueTheFileRestartIt) {
    const std::size_t size = 5000;
    struct Case {
        const char* what;
        json second; // the answer to "Range: bytes=1800-"
        std::vector<std::string> ranges;
        std::vector<milliseconds> waits;
    } cases[] = {
        {"200 with the whole file: restarted in the same attempt",
         {{"file", "files/game.bin"}, {"range", false}},
         {"none", "bytes=1800-"},
         {milliseconds(1000)}},
        {"206 without Content-Range",
         {{"file", "files/game.bin"}, {"content_range", nullptr}},
         {"none", "bytes=1800-", "none"},
         {milliseconds(1000), milliseconds(3000)}},
        {"206 starting elsewhere",
         {{"file", "files/game.bin"}, {"content_range", "bytes 1700-4999/5000"}},
         {"none", "bytes=1800-", "none"},
         {milliseconds(1000), milliseconds(3000)}},
        {"206 with an unsatisfied range",
         {{"file", "files/game.bin"}, {"content_range", "bytes */5000"}},
         {"none", "bytes=1800-", "none"},
         {milliseconds(1000), milliseconds(3000)}},
        {"206 with a right position but a control character in the value",
         {{"file", "files/game.bin"}, {"content_range", "bytes 1800-4999/5000\x7f"}},
         {"none", "bytes=1800-", "none"},
         {milliseconds(1000), milliseconds(3000)}},
    };
    // A plain 200 is taken as a fresh copy in the same attempt, so only one wait; a 206 with a
    // missing, wrong, unsatisfied or malformed Content-Range fails that attempt, which costs a
    // second wait of 3 s and a third request without a Range header.
    for (const auto& c : cases)
        for (const bool memory : {false, true}) {
            SCOPED_TRACE(memory ? "received into memory" : "received into its file");
            in_memory = memory;
            world().reset();
            const auto bytes = publish(size);
            // Small, spaced pieces so the progress of the new transfer shows how it catches up.
            script({{{"file", "files/game.bin"},
                     {"cut_after", 1800},
                     {"chunk_size", 600},
                     {"chunk_delay_ms", 5}},
                    c.second,
                    {{"file", "files/game.bin"}, {"chunk_size", 700}, {"chunk_delay_ms", 5}}});
            // The third scripted answer only matters for the 206 cases; the 200 case finishes on
            // the second.
            const auto run = download(size, sha256_hex(bytes));
            ASSERT_TRUE(run.result) << c.what << ": " << run.result.error();
            EXPECT_EQ(ranges_asked(), c.ranges) << c.what;
            EXPECT_EQ(run.waits, c.waits) << c.what;
            EXPECT_EQ(read_file(target()), bytes) << c.what << ": the hash started afresh with the file";
            // Bytes fetched a second time are never reported again: the counts add up to the size.
            EXPECT_EQ(sum(run.progress), size) << c.what;
            // A zero count would be a report with nothing new, which the callback never gets.
            for (auto n : run.progress)
                EXPECT_GT(n, 0u) << c.what;
        }
}

TEST_F(DownloadTest, ProgressAfterARestartReportsOnlyTheExcessOverTheHighestCount) {
    // Pieces of 1000 while the first transfer reaches 3000, then a restart with pieces of
    // 1300: the second transfer passes 3000 at 3900, so it reports 900 there and then its
    // pieces. The pauses between pieces keep the transport from joining them.
    const auto bytes = publish(6500);
    script({{{"file", "files/game.bin"}, {"cut_after", 3000}, {"chunk_size", 1000}, {"chunk_delay_ms", 40}},
            {{"file", "files/game.bin"}, {"range", false}, {"chunk_size", 1300}, {"chunk_delay_ms", 40}}});
    // The first transfer sends 1000-byte pieces and is cut at 3000; the second is a full 200
    // resend in 1300-byte pieces.
    const auto run = download(6500, sha256_hex(bytes));
    ASSERT_TRUE(run.result) << run.result.error();
    // Traced: 1000, 1000, 1000 from the first transfer; the second reaches 1300 and 2600 without a
    // report, 3900 gives 3900 - 3000 = 900, then 5200 and 6500 give 1300 each, 6500 in all.
    EXPECT_EQ(run.progress, (std::vector<std::uint64_t>{1000, 1000, 1000, 900, 1300, 1300}));
}

// A resumed answer must announce exactly the bytes still missing; here 1800 held plus a
// Content-Length of 3000 makes 4800, which is a final error, not a retry.
TEST_F(DownloadTest, ResumedAnswerWithAWrongLengthIsFinal) {
    const auto bytes = publish(5000);
    script(
        {{{"file", "files/game.bin"}, {"cut_after", 1800}}, {{"file", "files/game.bin"}, {"length", 3000}}});
    const auto run = download(5000, sha256_hex(bytes));
    ASSERT_FALSE(run.result);
    // The reported size adds the held bytes to the announced length, so the text compares
    // whole-file sizes.
    EXPECT_EQ(run.result.error(), "server reports 4800 bytes, manifest expects 5000");
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none", "bytes=1800-"}));
    EXPECT_FALSE(fs::exists(part_path(target())));
}

// A 416 to the resumed request ends the download; only the wait before that request is taken.
TEST_F(DownloadTest, RangeNotSatisfiableAfterACutIsFinal) {
    const auto bytes = publish(5000);
    script({{{"file", "files/game.bin"}, {"cut_after", 1800}}, {{"status", 416}}});
    const auto run = download(5000, sha256_hex(bytes));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "server returned 416 Range Not Satisfiable");
    EXPECT_EQ(run.waits, std::vector<milliseconds>{milliseconds(1000)});
    EXPECT_FALSE(fs::exists(part_path(target())));
}

TEST_F(DownloadTest, BodyBrokenAfterItsLastByteGoesStraightToTheChecks) {
    // A chunked body that has every byte but not its end: asking again for "bytes=5000-"
    // would draw 416 from the (correct) server and lose a complete file.
    const std::size_t size = 5000;
    struct Case {
        const char* what;
        json first;
        milliseconds read;
        std::string sha256; // "" for the file's own
        std::string error;
    } cases[] = {
        {"cut after the last byte",
         {{"file", "files/game.bin"}, {"length", "chunked"}, {"cut_after", size}},
         milliseconds(15000),
         "",
         ""},
        {"stalled after the last byte",
         {{"file", "files/game.bin"}, {"length", "chunked"}, {"stall_after", size}, {"stall_seconds", 20}},
         milliseconds(6000),
         "",
         ""},
        {"cut after the last byte, but the bytes are wrong",
         {{"file", "files/game.bin"}, {"length", "chunked"}, {"cut_after", size}},
         milliseconds(15000),
         std::string(64, '0'),
         "integrity check failed: sha256 "},
    };
    for (const auto& c : cases) {
        world().reset();
        const auto bytes = publish(size);
        script({c.first, {{"file", "files/game.bin"}}});
        // An empty sha256 in the case means the published file's own hash; the third case uses 64
        // zeros, so its bytes fail the check.
        const auto run = download(size, c.sha256.empty() ? sha256_hex(bytes) : c.sha256, c.read);
        if (c.error.empty()) {
            ASSERT_TRUE(run.result) << c.what << ": " << run.result.error();
            EXPECT_EQ(read_file(target()), bytes) << c.what;
        } else {
            ASSERT_FALSE(run.result) << c.what;
            // Only the start is compared because the rest holds the computed and expected hashes.
            EXPECT_TRUE(run.result.error().starts_with(c.error)) << c.what << ": " << run.result.error();
            EXPECT_FALSE(fs::exists(target())) << c.what;
        }
        // A body with all 5000 bytes is checked as it stands: one request, no wait and no
        // "bytes=5000-" request, whether the check passes or fails.
        EXPECT_EQ(world().fault_requests().size(), 1u) << c.what;
        EXPECT_TRUE(run.waits.empty()) << c.what;
        EXPECT_FALSE(fs::exists(part_path(target()))) << c.what;
        fs::remove_all(install_dir());
    }
}

// Calls download_verified_file directly so its sleeper can fail the test on any retry.
TEST_F(DownloadTest, OversizeBodyIsRefusedBeforeAnyBytePastTheSize) {
    // Pieces of 1000, spaced so each arrives alone: the third piece would pass 2500, so it is
    // neither hashed, written nor reported.
    script({{{"body_size", 4000}, {"length", "none"}, {"chunk_size", 1000}, {"chunk_delay_ms", 40}}});
    auto client = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(client);
    std::vector<std::uint64_t> progress;
    // The expected hash is of 2500 'a' bytes; the expected error shows the body is refused on its
    // size instead.
    const auto result = download_verified_file(
        **client, kFileUrl, target(), 2500, sha256_hex(std::string(2500, 'a')),
        [&](std::uint64_t n) { progress.push_back(n); },
        [](milliseconds) { FAIL() << "an oversize body is not retried"; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "server sent more than the 2500 bytes the manifest allows");
    // The pieces reach 1000 and 2000; the third would reach 3000, past 2500, so it is refused
    // whole rather than reported in part.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{1000, 1000}));
    EXPECT_FALSE(fs::exists(part_path(target())));
}

// A ".part" file from an earlier run holds bytes this download did not receive, so it is removed
// and the file fetched from byte 0: one request, no Range.
TEST_F(DownloadTest, LeftoverPartFileIsDeletedNotResumed) {
    const auto bytes = publish(3000);
    script({{{"file", "files/game.bin"}}});
    fs::create_directories(target().parent_path());
    // The leftover holds the file's true first 1000 bytes, so a resume would even produce the
    // right file; the test still expects a fresh start.
    std::ofstream(part_path(target()), std::ios::binary) << bytes.substr(0, 1000);
    const auto run = download(3000, sha256_hex(bytes));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(ranges_asked(), std::vector<std::string>{"none"});
    EXPECT_EQ(read_file(target()), bytes);
    EXPECT_FALSE(fs::exists(part_path(target())));
}

// A symbolic link at the ".part" name pointing outside the folder must be replaced by a new file
// rather than followed.
TEST_F(DownloadTest, ALinkPlantedAtThePartNameIsRemovedNotWrittenThrough) {
    const auto bytes = publish(3000);
    script({{{"file", "files/game.bin"}}});
    fs::create_directories(target().parent_path());
    const auto victim = target().parent_path().parent_path() / "victim";
    std::ofstream(victim, std::ios::binary) << "keep";
    fs::create_symlink(victim, part_path(target()));
    const auto run = download(3000, sha256_hex(bytes));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(read_file(target()), bytes);
    EXPECT_EQ(read_file(victim), "keep");
    // symlink_status looks at the link itself; exists() would follow it to the victim, which still
    // exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part_path(target()))));
}

// Another download (in this launcher or another one) holds its ".part" file locked from
// creation to rename.
TEST_F(DownloadTest, APartFileAnotherDownloadHoldsIsNeitherTakenNorRemoved) {
    // Another download is played by an open descriptor holding an exclusive, non-blocking flock on
    // an existing ".part" file.
    const auto bytes = publish(3000);
    const fs::path part = part_path(target());
    fs::create_directories(target().parent_path());
    std::ofstream(part, std::ios::binary) << "another download's bytes";
    const int holder = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string busy =
        "could not create " + text::quoted(part.native()) + ": another download of this file is running";

    // The download gives up at once with the busy text, before any byte is reported, and leaves
    // the other download's file as it was.
    const auto run = download(3000, sha256_hex(bytes));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), busy);
    EXPECT_TRUE(run.progress.empty());
    EXPECT_EQ(read_file(part), "another download's bytes");

    // A small file received into memory meets the holder at its flush.
    auto client = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(client);
    const int dir = ::open(target().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // The in-memory receive succeeds because it does not touch the ".part" name; the lock is only
    // met when flush_and_check creates the file.
    auto received = receive_verified_file_at(
        **client, kFileUrl, dir, "game.bin", target(), 3000, sha256_hex(bytes), {}, [](milliseconds) {},
        true);
    ::close(dir);
    ASSERT_TRUE(received) << received.error();
    const auto flushed = received->flush_and_check();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), busy);
    // Assigning an error destroys the held receive object, so the checks below see what its
    // destruction leaves: the holder's file intact and no target.
    received = std::unexpected(std::string("dropped"));
    EXPECT_EQ(read_file(part), "another download's bytes");
    EXPECT_FALSE(fs::exists(target()));

    // Once its holder is gone it is a leftover like any other.
    ::close(holder);
    // Closing the holder's descriptor drops its flock, so this run finds an unlocked leftover,
    // removes it and fetches the file.
    const auto after = download(3000, sha256_hex(bytes));
    ASSERT_TRUE(after.result) << after.result.error();
    EXPECT_EQ(read_file(target()), bytes);
    EXPECT_FALSE(fs::exists(part));
}

// The second download starts while the first is in flight and stays in flight itself
// until the first has finished: before, the second took the name of the first's ".part"
// file, and the first renamed the second's few bytes over the target as verified.
TEST_F(DownloadTest, TwoDownloadsOfOneTargetNeverReportBytesTheyDidNotVerify) {
    // Both downloads share target and hash; the flags and the condition variable order them so the
    // second starts while the first is parked inside its first progress call.
    const auto bytes = publish(60000);
    const std::string sha256 = sha256_hex(bytes);
    std::mutex mutex;
    std::condition_variable changed;
    bool first_in_flight = false, second_in_flight = false, first_done = false, second_done = false;
    // Sets a flag under the mutex and wakes every waiter, so a thread blocked in await re-checks
    // its condition.
    const auto mark = [&](bool& flag) {
        {
            std::lock_guard lock(mutex);
            flag = true;
        }
        changed.notify_all();
    };
    // The limit only keeps a broken run from hanging; nothing waits for it to pass.
    const auto await = [&](const std::function<bool()>& ready) {
        std::unique_lock lock(mutex);
        // Returns whether the condition held; false only after 60 s without it.
        return changed.wait_for(lock, std::chrono::seconds(60), ready);
    };
    // Neither download is expected to retry, so its sleeper does nothing.
    const auto no_retry = [](milliseconds) {};
    auto first_client = net::make_http_client(net::allowed_content_hosts());
    auto second_client = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(first_client && second_client);

    std::expected<void, std::string> first, second;
    std::string first_found; // the target when the first reports, the second still held
    std::thread first_thread([&] {
        // held belongs to this thread, so only the first progress report of each download blocks.
        bool held = false;
        first = download_verified_file(
            **first_client, kFileUrl, target(), bytes.size(), sha256,
            [&](std::uint64_t) {
                // std::exchange returns the old value: the first call sees false and goes on to
                // block; later calls return at once.
                if (std::exchange(held, true))
                    return;
                mark(first_in_flight);
                // The first download holds its ".part" file here until the second either reports
                // bytes or has returned.
                EXPECT_TRUE(await([&] { return second_in_flight || second_done; }));
            },
            no_retry);
        // Read right after the first download returns, so anything the second put at the target
        // would show here.
        first_found = read_file(target());
        mark(first_done);
    });
    // The second only starts once the first is inside its progress callback, so their runs
    // overlap.
    EXPECT_TRUE(await([&] { return first_in_flight || first_done; }));
    bool held = false;
    second = download_verified_file(
        **second_client, kFileUrl, target(), bytes.size(), sha256,
        [&](std::uint64_t) {
            if (std::exchange(held, true))
                return;
            mark(second_in_flight);
            // If the second ever reported bytes, it would hold there until the first finished.
            EXPECT_TRUE(await([&] { return first_done; }));
        },
        no_retry);
    // Marking second_done releases the first thread, which is still waiting if the second never
    // reported.
    mark(second_done);
    first_thread.join();

    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first_found.size(), bytes.size());
    EXPECT_TRUE(first_found == bytes);
    EXPECT_EQ(read_file(target()), bytes);
    // The second must fail on the first's lock with the busy text.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "could not create " + text::quoted(part_path(target()).native()) +
                                  ": another download of this file is running");
    // The first renamed its ".part" file away and the second made none.
    EXPECT_FALSE(fs::exists(part_path(target())));
}

// A program that ignores the lock puts a file of its own at the ".part" name after the
// download wrote and checked its own.
TEST_F(DownloadTest, APartFileReplacedBehindTheDownloadIsNeitherRenamedNorRemoved) {
    // Both modes run: writing straight to the ".part" file, and receiving into memory then
    // flushing.
    const auto bytes = publish(3000);
    const fs::path part = part_path(target());
    auto client = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(client);
    for (const bool in_memory : {false, true}) {
        fs::remove_all(install_dir());
        fs::create_directories(target().parent_path());
        const int dir = ::open(target().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        auto received = receive_verified_file_at(
            **client, kFileUrl, dir, "game.bin", target(), 3000, sha256_hex(bytes), {}, [](milliseconds) {},
            in_memory);
        ::close(dir);
        ASSERT_TRUE(received) << received.error();
        // The checked ".part" file is then removed and a new file with other content put at its
        // name, as a program ignoring the lock could.
        auto checked = received->flush_and_check();
        ASSERT_TRUE(checked) << checked.error();
        fs::remove(part);
        std::ofstream(part, std::ios::binary) << "planted";
        // replace_target must notice the ".part" name no longer holds the file it checked and
        // refuse to rename it.
        const auto replaced = received->replace_target();
        ASSERT_FALSE(replaced) << in_memory;
        EXPECT_EQ(replaced.error(), "could not replace " + text::quoted(target().native()) +
                                        ": its part file was replaced by another program");
        // Dropping the receive object must not delete the planted file either.
        received = std::unexpected(std::string("dropped"));
        EXPECT_FALSE(fs::exists(target())) << in_memory;
        EXPECT_EQ(read_file(part), "planted") << in_memory;
    }
}

// A download that fails its hash leaves an existing target as it was; the next, correct one
// replaces it.
TEST_F(DownloadTest, TargetIsReplacedOnlyByAVerifiedFile) {
    const auto bytes = publish(3000);
    fs::create_directories(target().parent_path());
    std::ofstream(target(), std::ios::binary) << "old version";

    // A hash of 64 'a' does not match the published bytes.
    auto run = download(3000, std::string(64, 'a'));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "integrity check failed: sha256 " + sha256_hex(bytes) +
                                      ", manifest expects " + std::string(64, 'a'));
    EXPECT_EQ(read_file(target()), "old version");

    run = download(3000, sha256_hex(bytes));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(read_file(target()), bytes);
}

// Failures on the local disk or path: each is final, takes no wait, and leaves no ".part" file.
TEST_F(DownloadTest, LocalFailuresLeaveNoPartFile) {
    const auto bytes = publish(200 * 1024);
    const auto base = world().dir() / "local";
    // prepare() builds the obstacle before the download; error is the exact text expected.
    struct Case {
        const char* what;
        fs::path target;
        std::function<void()> prepare;
        std::string error;
    } cases[] = {
        {"a folder stands where the file should be", base / "taken" / "game.bin",
         [&] { fs::create_directories(base / "taken" / "game.bin" / "inside"); },
         "could not replace \"" + (base / "taken" / "game.bin").string() + "\": Is a directory"},
        {"a file stands where a parent folder should be", base / "blocked" / "sub" / "game.bin",
         [&] {
             fs::create_directories(base / "blocked");
             std::ofstream(base / "blocked" / "sub") << "a file";
         },
         "could not create folder: Not a directory"},
        {"the \".part\" name is taken by a folder", base / "partdir" / "game.bin",
         [&] { fs::create_directories(base / "partdir" / "game.bin.part" / "x"); },
         "could not create \"" + (base / "partdir" / "game.bin.part").string() + "\": File exists"},
        {"the disk is full", base / "small" / "game.bin",
         [&] {
             fs::create_directories(base / "small");
             // A 64 KiB tmpfs cannot hold the 200 KiB file, so writing fails partway; without the
             // privilege to mount, the case throws and fails the test.
             if (::mount("none", (base / "small").c_str(), "tmpfs", 0, "size=64k") != 0)
                 throw std::runtime_error("could not mount a small tmpfs");
         },
         "write failed: No space left on device"},
    };
    for (const auto& c : cases) {
        c.prepare();
        // Each case uses its own folder under "local", so obstacles from earlier cases do not
        // interfere.
        const auto run = download(bytes.size(), sha256_hex(bytes), milliseconds(15000), kFileUrl, c.target);
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error(), c.error) << c.what;
        EXPECT_TRUE(run.waits.empty()) << c.what;
        // is_regular_file rather than exists, because in the "partdir" case a folder stands at the
        // ".part" name.
        EXPECT_FALSE(fs::is_regular_file(part_path(c.target))) << c.what;
    }
    // The space the refused file took is given back.
    struct statvfs small {};
    // All blocks free on the small tmpfs means the partly written ".part" file was removed, not
    // only closed.
    ASSERT_EQ(::statvfs((base / "small").c_str(), &small), 0);
    EXPECT_EQ(small.f_bfree, small.f_blocks);
    // The obstacles that are folders stay with their contents.
    EXPECT_TRUE(fs::is_directory(base / "taken" / "game.bin" / "inside"));
    EXPECT_TRUE(fs::is_directory(base / "partdir" / "game.bin.part" / "x")) << "a folder is never deleted";
    ::umount((base / "small").c_str());
}

// An exception from a callback passes out of the download and still leaves no ".part" file or
// target.
TEST_F(DownloadTest, CallbackThatThrowsLeavesNoPartFile) {
    const auto bytes = publish(5000);
    script({{{"file", "files/game.bin"}, {"chunk_size", 1000}, {"chunk_delay_ms", 10}}});
    auto client = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(client);
    EXPECT_THROW(download_verified_file(
                     **client, kFileUrl, target(), 5000, sha256_hex(bytes),
                     [](std::uint64_t) { throw std::runtime_error("caller gave up"); }, [](milliseconds) {}),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(part_path(target())));

    // The same when the wait before a retry is abandoned.
    script({{{"status", 503}}});
    // A single scripted 503 answers the request, so the download reaches its retry wait, where the
    // sleeper throws.
    EXPECT_THROW(download_verified_file(
                     **client, kFileUrl, target(), 5000, sha256_hex(bytes), [](std::uint64_t) {},
                     [](milliseconds) { throw std::runtime_error("caller gave up"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(part_path(target())));
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(DownloadTest, WaitsARealSecondBeforeTheFirstRetry) {
    // The one test with the program's own sleeper.
    const auto bytes = publish(3000);
    script({{{"status", 503}}, {{"file", "files/game.bin"}}});
    auto client = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    // No sleeper argument is passed, so the download's own wait applies; the empty progress
    // callback does not stop the download from succeeding.
    const auto result = download_verified_file(**client, kFileUrl, target(), 3000, sha256_hex(bytes), {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error();
    // At least 1 s, the first entry of kAllWaits, passes between the 503 and the second request.
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_EQ(world().fault_requests().size(), 2u);
    EXPECT_EQ(read_file(target()), bytes);
}

} // namespace
} // namespace tamsel::integrity
