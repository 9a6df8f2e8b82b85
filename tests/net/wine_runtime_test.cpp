// The Wine step of Play against the test world's content host, with a published build
// whose Wine program only marks the prefix as made (the real Wine has its own tests).
#include "commands/runtime/wine_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/runtime/runtime_folders.hpp"
#include "config/config.hpp"
#include "support/recording_app.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/varied_bytes.hpp"
#include "world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsel::runtime;
namespace fixture = tamsel::testing::runtime_fixture;
using nlohmann::ordered_json;
using tamsel::testing::read_file;

// The exact text the step returns when no usable build is on disk and none can be installed; the
// last part of the index test compares against it verbatim, while the actual cause goes only to
// the log.
const std::string kFallbackText = "Couldn't download the Windows compatibility layer (Wine) the game needs. "
                                  "Check your internet connection and "
                                  "try again.";

// The exact text returned to a second caller of ensure_wine_runtime or reset_wine while another
// run holds the Wine step; the concurrency test compares both errors against it.
const std::string kBusyText = "Another launcher is preparing Wine. Wait for it to finish first.";

// A build whose Wine program makes a "prefix" by writing its registry file.
std::vector<fixture::Member> marking_build() {
    // The script creates system.reg only when its first argument is wineboot, so system.reg
    // appears in the prefix only if the step ran wineboot with WINEPREFIX set to that folder. Any
    // other call exits 0 and does nothing.
    return {fixture::executable("bin/wine",
                                "#!/bin/sh\n[ \"$1\" = wineboot ] && : > \"$WINEPREFIX/system.reg\"\n"
                                "exit 0\n")};
}

// Each test gets its own temporary home, recorders for events, opener and picker, and a list of
// the waits the runtime asked for. Config, log and data files of one test therefore never reach
// another.
class WineRuntimeTest : public tamsel::test::WorldTest {
protected:
    // The tests expect the step's runtime folder, its download files and the Wine prefix all below
    // this folder.
    fs::path data() const { return home_.root() / "data" / "tamsel-launcher"; }

    // Every call rewrites the index, signature and archive on the content host. Later cases rely
    // on this to replace a good index with a renamed, older, foreign-platform or archive-less one.
    fixture::Published publish(const fixture::IndexSpec& spec = {}) {
        return fixture::publish_runtime(world().content(), home_.root() / "publish", spec, marking_build());
    }

    // Room for a slow TLS set-up on a loaded machine.
    static constexpr tamsel::net::HttpTimeouts kRoomy{.connect = 60s, .read = 60s};
    // For a host that never answers, where running into the time-out is the point: the
    // test then waits one second, not a production-length limit stretched by the load.
    static constexpr tamsel::net::HttpTimeouts kShort{.connect = 1s, .read = 1s};

    // The sleeper records each back-off instead of sleeping, so retry cases compare waits_ against
    // an exact sequence and finish without real delays.
    RuntimeSeams seams(tamsel::net::HttpTimeouts timeouts) {
        RuntimeSeams s;
        s.sleeper = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
        s.timeouts = timeouts;
        return s;
    }

    // A fresh AppHandle is built on every call over the same recorders, so events from successive
    // runs pile up in events_ until a test clears them.
    std::expected<WineLaunch, std::string> run(tamsel::net::HttpTimeouts timeouts = kRoomy) {
        tamsel::AppHandle app{events_, opener_, picker_};
        return ensure_wine_runtime(app, seams(timeouts));
    }

    // Any event other than runtime-progress fails the expectation, but its payload is still
    // collected, so the stage checks that follow still run.
    std::vector<ordered_json> payloads() const {
        std::vector<ordered_json> out;
        for (const auto& [name, payload] : events_.events()) {
            EXPECT_EQ(name, "runtime-progress");
            out.push_back(payload);
        }
        return out;
    }
    // Only the stage names, for checks about order that ignore byte counts.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& p : payloads())
            out.push_back(p["stage"]);
        return out;
    }
    std::string log() const { return read_file(home_.log_file()); }

    // Requests for paths below /wine/ that nginx has answered so far (at least `at_least`).
    std::vector<std::string> wine_requests(std::size_t at_least = 0) const {
        std::vector<std::string> out;
        for (const auto& r : world().nginx_requests(at_least))
            out.push_back(r.request);
        return out;
    }

    tamsel::testing::TempHome home_;
    tamsel::testing::RecordingEvents events_;
    tamsel::testing::RecordingOpener opener_;
    tamsel::testing::ScriptedPicker picker_;
    // Filled by the sleeper in seams(); the fault test clears it before each case.
    std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(WineRuntimeTest, FirstRunInstallsAndPreparesThenASecondRunOnlyReadsTheIndex) {
    const auto published = publish();
    const auto first = run();
    ASSERT_TRUE(first.has_value()) << first.error();
    const fs::path folder = data() / "runtime" / published.folder();
    EXPECT_EQ(first->wine_bin, folder / "bin" / "wine");
    EXPECT_EQ(first->prefix, data() / "prefix");
    EXPECT_TRUE(fs::is_regular_file(data() / "prefix" / "system.reg"));
    // The ready marker holds the archive's published sha256, which is how a later run recognises
    // the build as complete.
    EXPECT_EQ(read_file(folder / kReadyMarker), published.sha256);
    // After a successful install neither the finished download nor its partial file is left in the
    // runtime folder.
    EXPECT_FALSE(fs::exists(data() / "runtime" / "download.tar.xz"));
    EXPECT_FALSE(fs::exists(data() / "runtime" / "download.tar.xz.part"));

    const auto events = payloads();
    // There are at least four events: the zero-byte download start, unpacking, preparing and
    // ready. The number of downloading events in between depends on how the bytes arrive.
    ASSERT_GE(events.size(), 4u);
    const std::uint64_t size = published.size();
    EXPECT_EQ(events.front(),
              (ordered_json{{"stage", "downloading"}, {"bytes", 0}, {"total", size}, {"bytes_per_sec", 0}}));
    // This covers only the events between the first and the last three. The test is written as i +
    // 3 < size so it cannot underflow: with exactly 4 events, 1 + 3 < 4 is false and the loop does
    // nothing.
    for (std::size_t i = 1; i + 3 < events.size(); ++i) {
        EXPECT_EQ(events[i]["stage"], "downloading");
        EXPECT_EQ(events[i]["total"], size);
    }
    // Unpacking reports the whole archive as done, with bytes equal to total and equal to the
    // published size.
    EXPECT_EQ(events[events.size() - 3],
              (ordered_json{{"stage", "unpacking"}, {"bytes", size}, {"total", size}, {"bytes_per_sec", 0}}));
    EXPECT_EQ(events[events.size() - 2],
              (ordered_json{{"stage", "preparing"}, {"bytes", 0}, {"total", 0}, {"bytes_per_sec", 0}}));
    EXPECT_EQ(events.back(),
              (ordered_json{{"stage", "ready"}, {"bytes", 0}, {"total", 0}, {"bytes_per_sec", 0}}));

    const auto settings = tamsel::config::load_config();
    // 7 is the serial of the default index; the later tests treat it as the accepted floor.
    EXPECT_EQ(settings.min_runtime_version, 7u);
    EXPECT_EQ(settings.runtime_wine_bin, first->wine_bin.string());
    EXPECT_NE(log().find("[INFO] Installing Wine runtime 8.0-test (" + std::to_string(size) + " bytes)"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("[INFO] Wine runtime 8.0-test installed at " + folder.string()), std::string::npos);
    EXPECT_NE(log().find("[INFO] Creating the Wine folder at " + (data() / "prefix").string()),
              std::string::npos);

    // The first run made at least three requests below /wine/: the index, its signature and the
    // archive. `before` fixes that count, so the second run's requests can be picked out by index.
    const std::size_t before = wine_requests(3).size();
    events_.clear();
    // The config text is captured before the second run so the test can show that a run which
    // finds nothing new leaves the file untouched, byte for byte.
    const auto config_before = read_file(home_.config_file());
    const auto second = run();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->wine_bin, first->wine_bin);
    EXPECT_EQ(stages(), std::vector<std::string>{"ready"});
    // The test waits for two more requests and then asserts exactly two more. The second run
    // fetched the index and signature again but not the archive.
    const auto requests = wine_requests(before + 2);
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before], "GET /wine/runtime.json HTTP/1.1");
    EXPECT_EQ(requests[before + 1], "GET /wine/runtime.json.sig HTTP/1.1");
    EXPECT_EQ(read_file(home_.config_file()), config_before);

    // A new index with another version text but the same archive keeps the build.
    fixture::IndexSpec renamed;
    // The serial rises to 8 but the archive and its hash stay the same. The floor therefore moves
    // to 8, yet the marker still matches and only "ready" is emitted.
    renamed.version = "8.0-renamed";
    renamed.runtime_version = 8;
    publish(renamed);
    events_.clear();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(stages(), std::vector<std::string>{"ready"});
    EXPECT_EQ(tamsel::config::load_config().min_runtime_version, 8u);

    // A ready build whose Wine program went missing is installed again.
    fs::remove(folder / "bin" / "wine");
    // With bin/wine gone the build no longer counts as ready even though its marker is intact, so
    // this run downloads and unpacks again.
    events_.clear();
    ASSERT_TRUE(run().has_value());
    // A fresh install into a prepared prefix: no "preparing".
    const auto reinstall = stages();
    // At least downloading, unpacking and ready are expected. The system.reg left from the first
    // run means wineboot is not run again.
    ASSERT_GE(reinstall.size(), 3u);
    EXPECT_EQ(reinstall.front(), "downloading");
    EXPECT_EQ(std::vector<std::string>(reinstall.end() - 2, reinstall.end()),
              (std::vector<std::string>{"unpacking", "ready"}));
    EXPECT_TRUE(fs::is_regular_file(folder / "bin" / "wine"));
}

// Keeps a run in the middle of its archive download: the first event with downloaded
// bytes holds the receiving thread until release().
class HoldingEvents : public tamsel::EventSink {
public:
    // Only downloading events with bytes above zero matter. std::exchange sets in_flight_ and
    // returns its old value, so only the first such event blocks. It signals the waiting test and
    // parks the downloading thread; wait_for releases mutex_ while it waits, so release() can get
    // in. Later events return at once.
    void emit(std::string_view, const ordered_json& payload) override {
        if (payload["stage"] != "downloading" || payload["bytes"] == 0)
            return;
        std::unique_lock lock(mutex_);
        if (std::exchange(in_flight_, true))
            return;
        changed_.notify_all();
        // The limit only keeps a broken run from hanging; nothing waits for it to pass.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    }
    // This returns true only if the first run reached the middle of its download. It returns false
    // if done() came first or the 60 seconds passed, so the test still releases and joins rather
    // than hanging.
    bool wait_in_flight() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return in_flight_ || done_; }) &&
               in_flight_;
    }
    // This wakes the download parked in emit so the first run can finish its install.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // The first thread calls this after ensure_wine_runtime returns, so wait_in_flight stops
    // waiting when the run ended, or failed, before any bytes arrived.
    void done() {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool in_flight_ = false, released_ = false, done_ = false;
};

// Two launchers pressing Play on a fresh machine: the second meets the first in the
// middle of its download. (flock sets two open folders of one process apart as it does
// two processes.)
TEST_F(WineRuntimeTest, ASecondLauncherInTheWineStepFailsAtOnceAndTheFirstInstallsASoundBuild) {
    const auto published = publish();
    HoldingEvents holding;
    // The "not run" placeholders remain if the first run never reached the held point. The
    // assertions below then fail with a readable reason.
    std::expected<WineLaunch, std::string> first = std::unexpected(std::string("not run"));
    std::thread first_thread([&] {
        tamsel::AppHandle app{holding, opener_, picker_};
        first = ensure_wine_runtime(app, seams(kRoomy));
        holding.done();
    });
    const bool in_flight = holding.wait_in_flight();
    std::expected<WineLaunch, std::string> second = std::unexpected(std::string("not run"));
    std::expected<void, std::string> reset = std::unexpected(std::string("not run"));
    // The competing calls are made only while the first run is parked mid-download, so they are
    // certain to meet the held step.
    if (in_flight) {
        second = run();
        // Nor may another launcher remove the prefix the step is about to prepare.
        tamsel::AppState other_launcher;
        reset = tamsel::runtime::reset_wine(other_launcher, [] { return false; });
    }
    // release() comes before join() on every path; otherwise a parked first run would keep join()
    // waiting for the full 60-second limit.
    holding.release();
    first_thread.join();

    // The assertions come after join(). A gtest ASSERT returns from the test, and a still-joinable
    // std::thread would call std::terminate when destroyed.
    ASSERT_TRUE(in_flight) << (first ? "" : first.error());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kBusyText);
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error(), kBusyText);
    // events_ belongs to the refused run, which reported no progress; the first run's events went
    // to `holding`.
    EXPECT_TRUE(events_.events().empty());

    ASSERT_TRUE(first.has_value()) << first.error();
    const fs::path folder = data() / "runtime" / published.folder();
    EXPECT_EQ(first->wine_bin, folder / "bin" / "wine");
    EXPECT_EQ(read_file(folder / kReadyMarker), published.sha256);
    // member-0 is the archive's first member, the marking build's bin/wine. Matching it shows the
    // first run's files were not mixed with anything from the refused calls.
    EXPECT_EQ(read_file(folder / "bin" / "wine"),
              read_file(home_.root() / "publish" / "archive" / "member-0"));
    EXPECT_TRUE(fs::is_regular_file(data() / "prefix" / "system.reg"));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(data() / "runtime"))
        left.push_back(entry.path());
    // The runtime folder holds nothing but the installed build: no download, no partial file and
    // no second folder.
    EXPECT_EQ(left, std::vector<fs::path>{folder});
    EXPECT_EQ(tamsel::config::load_config().runtime_wine_bin, first->wine_bin.string());

    // Once the first is done the step is free again.
    const auto again = run();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->wine_bin, first->wine_bin);
}

TEST_F(WineRuntimeTest, TheInstalledBuildCarriesOnWhenTheIndexCannotBeHadOrTrusted) {
    publish();
    const auto installed = run();
    ASSERT_TRUE(installed.has_value()) << installed.error();

    // Only the silent-host case uses kShort; the others keep the roomy default so a slow machine
    // does not turn them into time-outs.
    struct Case {
        std::string name;
        std::function<void()> spoil;
        std::string cause;
        tamsel::net::HttpTimeouts timeouts = kRoomy;
    };
    const std::vector<Case> cases = {
        {"index missing", [&] { fs::remove(world().content() / "wine" / "runtime.json"); },
         "server returned 404 Not Found"},
        {"index changed after signing",
         [&] {
             const fs::path index = world().content() / "wine" / "runtime.json";
             std::string text = read_file(index);
             // One space after the first brace changes the bytes but not the JSON meaning. Only
             // the signature check can reject it.
             text.insert(text.find('{') + 1, " ");
             tamsel::testing::write_file(index, text);
         },
         "Wine runtime description signature does not match: refusing to use this Wine runtime description"},
        {"older serial",
         [&] {
             // An index signed with serial 3 is below the accepted floor of 7.
             fixture::IndexSpec old;
             old.runtime_version = 3;
             publish(old);
         },
         "Wine runtime description 3 is older than the 7 already accepted: refusing to roll back"},
        {"content host silent",
         [&] { world().route(tamsel::deployment::kContentHost, tamsel::test::Server::Silent); },
         "request failed: ", kShort},
    };
    // Each case resets the world and republishes the good index before spoiling it, so spoils
    // never add up. The build installed before the loop stays on disk throughout.
    for (const Case& c : cases) {
        world().reset();
        publish();
        c.spoil();
        events_.clear();
        const auto result = run(c.timeouts);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        EXPECT_EQ(result->wine_bin, installed->wine_bin) << c.name;
        EXPECT_EQ(stages(), std::vector<std::string>{"ready"}) << c.name;
        // In every case the warning names the cause, yet the run still succeeds with the installed
        // build.
        EXPECT_NE(log().find("[WARN] Could not check the Wine runtime: " + c.cause), std::string::npos)
            << c.name << "\n"
            << log();
        // A refused or unreachable index never moves the floor.
        EXPECT_EQ(tamsel::config::load_config().min_runtime_version, 7u) << c.name;
    }

    // Without a usable build the step fails; only the log names the cause. The content
    // host is still silent from the last case, hence the short time-outs.
    fs::remove_all(data() / "runtime");
    events_.clear();
    // runtime_wine_bin in the config still names the removed build, but the run fails anyway, so
    // that setting alone does not count as a usable build.
    const auto failed = run(kShort);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), kFallbackText);
    // The failure emits no progress event.
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(WineRuntimeTest, ATrustedIndexWithoutThisPlatformEndsTheStepWithoutFallingBack) {
    publish();
    ASSERT_TRUE(run().has_value());
    fixture::IndexSpec other;
    // The index is trusted and newer, but it lists only macOS, so the step stops with a platform
    // message instead of keeping the installed build.
    other.platform = "macos";
    other.runtime_version = 9;
    publish(other);
    const auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "No Wine runtime is published for " + std::string(tamsel::deployment::kPlatformKey) + " yet.");
    // The floor stays at 7 even though this index carries serial 9.
    EXPECT_EQ(tamsel::config::load_config().min_runtime_version, 7u);
}

TEST_F(WineRuntimeTest, TheFloorIsRaisedBeforeTheDownloadAndStaysWhenItFails) {
    fixture::IndexSpec spec;
    spec.runtime_version = 9;
    publish(spec);
    // Removing the archive makes the download fail while the index itself stays valid.
    fs::remove(world().content() / spec.archive_path);
    const auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Wine download failed: server returned 404 Not Found");
    // The floor was saved as 9 before the download started and stays even though the install
    // failed, so an index older than 9 will be refused from now on.
    EXPECT_EQ(tamsel::config::load_config().min_runtime_version, 9u);
    EXPECT_TRUE(tamsel::config::load_config().runtime_wine_bin.empty());
    EXPECT_TRUE(fs::is_directory(data() / "runtime"));
    // The runtime folder was created and left empty, with no partial download.
    EXPECT_TRUE(fs::is_empty(data() / "runtime"));
    // The only progress event is the start of the download; the failure emits none.
    EXPECT_EQ(stages(), std::vector<std::string>{"downloading"});
}

TEST_F(WineRuntimeTest, SettingsSavedDuringASlowDownloadStay) {
    // Incompressible filler keeps the archive some seconds on the content host's slow path.
    std::vector<fixture::Member> members = marking_build();
    // The member adds 16 KiB to the archive.
    members.push_back({.name = "share/filler", .content = tamsel::testing::varied_bytes(16 * 1024)});
    fixture::IndexSpec spec;
    spec.archive_path = "slow/wine/tamsel-wine-test.tar.xz";
    const auto published =
        fixture::publish_runtime(world().content(), home_.root() / "publish", spec, members);
    fixture::write_bytes(world().content() / "wine" / "tamsel-wine-test.tar.xz", published.archive);

    // These settings are saved before the run, so the step starts with a config that already has
    // values of its own.
    tamsel::config::LauncherConfig before = tamsel::config::load_config();
    before.client_install_path = "/games/first";
    before.remembered_username = "aria";
    ASSERT_TRUE(tamsel::config::save_config(before));

    // Once the first bytes are in, the player picks another folder and logs in as
    // another name, as the window's commands save them.
    std::atomic<bool> changed = false;
    // The hook runs on the downloading thread at the first event with bytes. changed.exchange
    // makes it act only once, saving a new folder and user name while the step is still
    // downloading.
    events_.on_emit = [&](std::string_view, const ordered_json& payload) {
        if (payload["stage"] != "downloading" || payload["bytes"] == 0 || changed.exchange(true))
            return;
        tamsel::config::LauncherConfig now = tamsel::config::load_config();
        now.client_install_path = "/games/second";
        EXPECT_TRUE(tamsel::config::save_config(now));
        EXPECT_TRUE(tamsel::config::set_remembered_username("ren"));
    };
    const auto result = run();
    events_.on_emit = nullptr;
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(changed);

    const auto after = tamsel::config::load_config();
    // Both changes made during the download survive alongside the step's own fields. The step's
    // final save therefore keeps what others wrote in the meantime.
    EXPECT_EQ(after.client_install_path, "/games/second");
    EXPECT_EQ(after.remembered_username, "ren");
    EXPECT_EQ(after.min_runtime_version, 7u);
    EXPECT_EQ(after.runtime_wine_bin, result->wine_bin.string());
    const auto requests = wine_requests(3);
    // The archive was fetched from the slow path given in the index.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /" + spec.archive_path + " HTTP/1.1"),
              requests.end());
}

TEST_F(WineRuntimeTest, ArchiveDownloadFaultsAreResumedRetriedOrRefused) {
    const std::string archive = "wine/tamsel-wine-test.tar.xz";
    struct Case {
        std::string name;
        // Given the archive size, this returns the fault server's script of answers for the
        // archive, consumed in order.
        std::function<ordered_json(std::uint64_t size)> answers;
        std::string error_start; // empty: success
        std::vector<std::chrono::milliseconds> waits;
        std::size_t archive_requests;
        std::string second_range; // the Range header of the second request, when there is one
    };
    const std::vector<Case> cases = {
        {"cut in half, resumed",
         [&](std::uint64_t size) {
             // The first answer breaks off after half the bytes, and the second serves the file
             // while honouring Range. For a 1000-byte archive: 500 bytes, a 1 s wait, then Range
             // bytes=500-.
             return ordered_json::array({{{"file", archive}, {"cut_after", size / 2}}, {{"file", archive}}});
         },
         "",
         {1000ms},
         2,
         "bytes="},
        {"range ignored, fetched again",
         [&](std::uint64_t size) {
             // The second answer ignores the Range header and sends the whole file from the start;
             // the step still completes with one wait.
             return ordered_json::array(
                 {{{"file", archive}, {"cut_after", size / 2}}, {{"file", archive}, {"range", false}}});
         },
         "",
         {1000ms},
         2,
         "bytes="},
        {"always 503",
         [&](std::uint64_t) {
             // Every request gets 503. The five recorded waits of 1, 3, 6, 10 and 20 seconds sit
             // between six requests before the step gives up.
             return ordered_json::array({{{"status", 503}}});
         },
         "Wine download failed: server returned 503 Service Unavailable",
         {1000ms, 3000ms, 6000ms, 10000ms, 20000ms},
         6,
         ""},
        {"404 is not retried",
         [&](std::uint64_t) {
             // A 404 ends the download at the first request, with no wait.
             return ordered_json::array({{{"status", 404}}});
         },
         "Wine download failed: server returned 404 Not Found",
         {},
         1,
         ""},
        {"other bytes of the same size",
         [&](std::uint64_t) {
             // The impostor differs from the archive only in its last byte (see below), so size
             // and length checks pass and only the sha256 check fails.
             return ordered_json::array({{{"file", "wine/impostor"}}});
         },
         "Wine download failed: integrity check failed: sha256 ",
         {},
         1,
         ""},
        {"announced length one byte off",
         [&](std::uint64_t size) {
             // The announced Content-Length is one byte more than the published size, which is
             // refused before the body counts.
             return ordered_json::array({{{"file", archive}, {"length", size + 1}}});
         },
         "Wine download failed: server reports ",
         {},
         1,
         ""},
    };
    // Each case clears the data and config folders and resets the world, so every case is a first
    // install with no floor and no build.
    for (const Case& c : cases) {
        world().reset();
        fs::remove_all(home_.root() / "data");
        fs::remove_all(home_.root() / "config");
        waits_.clear();
        const auto published = publish();
        std::string impostor = published.archive;
        // Flipping the lowest bit of the final byte keeps the size and changes the hash.
        impostor.back() ^= 1;
        world().put("wine/impostor", impostor);
        // The content host is routed to the fault server, so every answer below comes from the
        // script.
        world().route(tamsel::deployment::kContentHost, tamsel::test::Server::Fault);
        // The index and signature are served unchanged as files; only the archive path follows the
        // case's script.
        world().script({{"/wine/runtime.json", {{{"file", "wine/runtime.json"}}}},
                        {"/wine/runtime.json.sig", {{{"file", "wine/runtime.json.sig"}}}},
                        {"/" + archive, c.answers(published.size())}});
        const auto result = run();
        if (c.error_start.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.name << ": " << result.error();
            // A failed download leaves no partial file behind to be resumed later.
            EXPECT_FALSE(fs::exists(data() / "runtime" / "download.tar.xz.part")) << c.name;
        }
        EXPECT_EQ(waits_, c.waits) << c.name;
        std::vector<tamsel::test::FaultRequest> archive_requests;
        for (const auto& r : world().fault_requests())
            if (r.target == "/" + archive)
                archive_requests.push_back(r);
        ASSERT_EQ(archive_requests.size(), c.archive_requests) << c.name;
        // The first request of every case starts from zero, with no Range header.
        EXPECT_FALSE(archive_requests[0].header("range").has_value()) << c.name;
        if (!c.second_range.empty()) {
            // The resumed request asks for everything from the cut point onward, for example
            // bytes=500- for a 1000-byte archive.
            EXPECT_EQ(archive_requests[1].header("range"),
                      "bytes=" + std::to_string(published.size() / 2) + "-")
                << c.name;
        }
    }
}

} // namespace
