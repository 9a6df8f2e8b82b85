// Play end to end in the test world: login at the site service, the patch from the
// content host, the Wine runtime, the session refresh, the stand-in client started
// through Debian's Wine, and each way the sequence can stop, with the launch stages
// the page sees. The Wine tests share one prepared prefix and take turns with it.
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "commands/runtime/runtime_folders.hpp"
#include "commands/session/play.hpp"
#include "commands/session/session.hpp"
#include "config/config.hpp"
#include "deployment.hpp"
#include "main/dispatcher.hpp"
#include "net/signed_manifest.hpp"
#include "support/fake_discord.hpp"
#include "support/recording_app.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_home.hpp"
#include "world.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::GameFile;
using namespace std::chrono_literals;

// Both the login and the pre-launch session refresh hit this path on the site service.
// login_requests() counts them on the fault server.
constexpr const char* kLoginPath = "/api/auth/login";

class PlayTest : public test::WorldTest {
protected:
    testing::TempHome home;
    testing::RecordingApp app;
    AppState state;
    TaskPools pools;
    // The dispatcher is declared after state, app and pools because its initialiser uses them, and
    // members are built in declaration order.
    Dispatcher dispatcher{state, app.handle(), pools};
    const fs::path install = home.root() / "Game";
    std::atomic<int> presence_starts = 0;
    std::atomic<int> presence_stops = 0;

    // The client and one data file, published by the content host.
    std::vector<GameFile> game(bool with_client = true) const {
        // Leaving out the client publishes only the data file, so the patch succeeds but no
        // executable is there to start.
        std::vector<GameFile> files = {{"data/a.pak", "pak"}};
        if (with_client)
            files.push_back({"Quenmoor.exe", testing::read_file(TAMSEL_STANDIN_CLIENT)});
        return files;
    }
    void set_install_path(const std::string& path) const {
        config::LauncherConfig settings = config::load_config();
        settings.client_install_path = path;
        ASSERT_TRUE(config::save_config(settings));
    }
    void log_in(const std::string& name = "aria", const std::string& password = "correct horse") {
        auto reply = login(state, name, password);
        ASSERT_TRUE(reply && reply->success) << (reply ? reply->message : reply.error());
    }
    // Wine as the runtime step would give it, on the prefix the Wine tests share.
    PlaySeams seams(std::string wine_error = "") {
        PlaySeams s;
        // The Wine step is replaced: with an error text it fails with that text, otherwise it
        // returns the system Wine on the shared prefix with no download.
        s.ensure_wine_runtime = [wine_error](AppHandle) -> std::expected<runtime::WineLaunch, std::string> {
            if (!wine_error.empty())
                return std::unexpected(wine_error);
            return runtime::WineLaunch{"/usr/bin/wine", TAMSEL_WINE_PREFIX};
        };
        // Each start is counted, and the returned stopper counts its call, so tests can check that
        // starts and stops come in pairs.
        s.launch.start_presence = [this]() -> std::move_only_function<void()> {
            ++presence_starts;
            return [this] { ++presence_stops; };
        };
        return s;
    }
    // Launch-stage payloads are plain strings; events with any other name are skipped.
    std::vector<std::string> launch_stages() const {
        std::vector<std::string> stages;
        for (const auto& [name, payload] : app.events.events())
            if (name == "launch-stage")
                stages.push_back(payload.get<std::string>());
        return stages;
    }
    std::size_t events_named(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : app.events.events())
            n += e.first == name;
        return n;
    }
    std::string log() const { return testing::read_file(home.log_file()); }
    // The arguments of each finished run of the stand-in client.
    std::vector<std::vector<std::string>> client_runs() const {
        std::vector<std::vector<std::string>> runs;
        std::istringstream in(testing::read_file(install / "standin-record.txt"));
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) {
            if (line == "[run]")
                args.clear();
            if (line.starts_with("arg="))
                args.push_back(line.substr(4));
            if (line == "end")
                runs.push_back(args);
        }
        return runs;
    }
    bool client_exited() const {
        // The log is polled every 50 ms for up to 90 s, waiting for the launcher's exit line for
        // the client.
        for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
            if (log().find("[INFO] Quenmoor.exe exited after ") != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::size_t login_requests() const {
        std::size_t n = 0;
        for (const auto& r : world().fault_requests())
            n += r.target == kLoginPath;
        return n;
    }
};

TEST_F(PlayTest, PatchesPreparesWineRefreshesAndStartsTheClientThroughThePage) {
    // The runtime as the content host publishes it; the prefix is the shared one.
    testing::runtime_fixture::publish_runtime(world().content(), home.root() / "runtime-scratch");
    const fs::path data = runtime::data_folder().value();
    fs::create_directories(data);
    // The symlink puts the shared, already prepared prefix where the real Wine step looks for it.
    fs::create_directory_symlink(TAMSEL_WINE_PREFIX, data / "prefix");
    testing::publish(world(), game(), {.client_version = "4.2", .manifest_version = 31});
    set_install_path(install.string());
    log_in();
    // The login's session id is kept so the test can show that the refresh replaced it.
    const std::string first_session = state.session().session_id.value();

    auto c = testing::make_call("play");
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(c.call)));
    const Reply reply = c.reply.get();
    ASSERT_TRUE(reply) << reply.error() << "\n" << log();
    EXPECT_EQ(*reply, nullptr);
    EXPECT_FALSE(state.update_running.load());

    // The page saw the patch, the runtime, then exactly the two launch stages.
    EXPECT_GT(events_named("patch-progress"), 0u);
    EXPECT_GT(events_named("runtime-progress"), 0u);
    EXPECT_EQ(launch_stages(), (std::vector<std::string>{"refreshing", "starting"}));
    // Runs of equal event names are collapsed, so the result shows the three phases ran one after
    // another without interleaving.
    std::vector<std::string> order;
    for (const auto& e : app.events.events())
        if (order.empty() || order.back() != e.first)
            order.push_back(e.first);
    EXPECT_EQ(order, (std::vector<std::string>{"patch-progress", "runtime-progress", "launch-stage"}));

    const config::LauncherConfig settings = config::load_config();
    EXPECT_EQ(settings.last_patched_version, "4.2");
    EXPECT_EQ(settings.min_manifest_version, 31u);

    // Login and refresh both asked the site; the client got the refreshed session.
    EXPECT_EQ(login_requests(), 2u);
    const std::string refreshed = state.session().session_id.value();
    EXPECT_NE(refreshed, first_session);
    ASSERT_TRUE(client_exited()) << log();
    const auto runs = client_runs();
    ASSERT_EQ(runs.size(), 1u);
    // aria's login carries two launch arguments the client may take, after the launcher's
    // own, and one it may not, which only the log names.
    EXPECT_EQ(runs[0], (std::vector<std::string>{"Internationalization:Locale=8",
                                                 "Server=" + std::string(deployment::kGameHost) + ":" +
                                                     std::to_string(deployment::kLoginPort),
                                                 "SessionId=" + refreshed,
                                                 "Portrait:UploadUrl=https://" +
                                                     std::string(deployment::kSiteHost) + "/api/portraits",
                                                 "AssetDelivery:IndirectServerAddress=https://" +
                                                     std::string(deployment::kContentHost) + "/assets"}));
    const std::string text = log();
    // Neither session id appears in the log; the argument is logged masked as SessionId=***.
    EXPECT_EQ(text.find(refreshed), std::string::npos) << text;
    EXPECT_EQ(text.find(first_session), std::string::npos) << text;
    EXPECT_NE(text.find("SessionId=***"), std::string::npos) << text;
    EXPECT_NE(text.find("[WARN] Ignoring launch argument from server: Graphics:Quality=High\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Ignoring launch argument from server: Portrait"), std::string::npos) << text;
    EXPECT_EQ(text.find("Ignoring launch argument from server: AssetDelivery"), std::string::npos) << text;
}

TEST_F(PlayTest, EachStepThatFailsEndsTheRunWithItsTextAndReleasesTheClaim) {
    testing::publish(world(), game());
    struct Case {
        const char* what;
        bool logged_in;
        bool install_set;
        std::string wine_error;
        bool manifest_missing;
        bool client_published;
        std::string error_start;
        std::vector<std::string> stages;
    };
    const std::string client_path = (install / "Quenmoor.exe").string();
    // For "patch run fails", an empty manifest signature makes the patch fail. Its empty
    // error_start accepts any non-empty error.
    const Case cases[] = {
        {"logged out and no folder: the login comes first",
         false,
         false,
         "",
         false,
         true,
         "Log in first. The client needs a valid session to launch correctly.",
         {}},
        {"no install folder",
         true,
         false,
         "",
         false,
         true,
         "Set your client install path under Settings first.",
         {}},
        {"patch run fails", true, true, "", true, true, "", {}},
        {"Wine step fails",
         true,
         true,
         "Wine download failed: no route",
         false,
         true,
         "Wine download failed: no route",
         {}},
        {"client missing after the patch",
         true,
         true,
         "",
         false,
         false,
         "client executable not found at " + client_path,
         {"refreshing", "starting"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.events.clear();
        // The session is cleared for each case, so the cases that are not logged in really are
        // logged out.
        state.set_session({});
        fs::remove_all(install);
        set_install_path(c.install_set ? install.string() : "");
        testing::publish(world(), game(c.client_published));
        if (c.manifest_missing)
            world().put("manifest.json.sig", "");
        if (c.logged_in)
            log_in();
        const auto result = play(app.handle(), state, pools, seams(c.wine_error));
        ASSERT_FALSE(result);
        if (c.error_start.empty())
            EXPECT_FALSE(result.error().empty());
        else
            EXPECT_EQ(result.error(), c.error_start);
        // Every failing step releases the update claim.
        EXPECT_FALSE(state.update_running.load());
        EXPECT_EQ(launch_stages(), c.stages);
        // No failure starts the Discord presence.
        EXPECT_EQ(presence_starts, 0);
    }

    // A run that holds the claim keeps it; the refused one leaves it alone.
    state.update_running = true;
    const auto refused = play(app.handle(), state, pools, seams());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "An update is already running. Wait for it to finish.");
    EXPECT_TRUE(state.update_running.load());
    state.update_running = false;
}

TEST_F(PlayTest, AFolderChosenDuringThePatchOrTheWineStepGetsNothingStarted) {
    testing::publish(world(), game());
    log_in();
    // Another folder with a client of other bytes, never checked against the manifest.
    const fs::path other = home.root() / "Other";
    // The appended text makes this client differ from the published one.
    testing::write_file(other / "Quenmoor.exe", testing::read_file(TAMSEL_STANDIN_CLIENT) + "other");
    struct Case {
        const char* what;
        bool during_patch;
    };
    for (const Case c : {Case{"during the patch", true}, Case{"during the Wine step", false}}) {
        SCOPED_TRACE(c.what);
        app.events.clear();
        fs::remove_all(install);
        set_install_path(install.string());
        std::atomic<bool> chosen = false;
        // As the install-folder choice saves it.
        auto choose_other = [&] {
            // The exchange makes the choice happen only once, even though patch-progress fires
            // many times.
            if (chosen.exchange(true))
                return;
            config::LauncherConfig settings = config::load_config();
            settings.client_install_path = other.string();
            // The version is cleared as the folder choice does, since nothing was patched in the
            // new folder.
            settings.last_patched_version.clear();
            ASSERT_TRUE(config::save_config(settings));
        };
        app.events.on_emit = [&](std::string_view name, const json&) {
            if (c.during_patch && name == "patch-progress")
                choose_other();
        };
        PlaySeams s = seams();
        // The wrapper makes the choice just before running the original Wine seam, which it
        // captured by value.
        s.ensure_wine_runtime = [&, wine = s.ensure_wine_runtime](AppHandle a) {
            if (!c.during_patch)
                choose_other();
            return wine(a);
        };
        const auto result = play(app.handle(), state, pools, s);
        app.events.on_emit = nullptr;
        ASSERT_TRUE(chosen);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "The install folder changed while the game was being prepared. Press Play again.");
        // The change is detected before the refresh, so no launch stage is emitted.
        EXPECT_EQ(launch_stages(), std::vector<std::string>{});
        EXPECT_EQ(presence_starts, 0);
        EXPECT_FALSE(state.update_running.load());
        // The player's choice stands, with no version recorded for it.
        const config::LauncherConfig settings = config::load_config();
        EXPECT_EQ(settings.client_install_path, other.string());
        EXPECT_EQ(settings.last_patched_version, "");
        // Nothing was started in the chosen folder either.
        EXPECT_FALSE(fs::exists(other / "standin-record.txt"));
    }
}

TEST_F(PlayTest, FailedRefreshIsOnlyLoggedAndTheClientGetsTheSessionOfTheLogin) {
    testing::publish(world(), game());
    set_install_path(install.string());
    log_in("tester", "tamsel");
    const std::string session = state.session().session_id.value();
    // The refresh gets a 503 whose error body is what the warning quotes.
    world().script({{kLoginPath, {{{"status", 503}, {"body", "{\"error\":\"Down for maintenance.\"}"}}}}});

    ASSERT_TRUE(play(app.handle(), state, pools, seams()));
    EXPECT_EQ(launch_stages(), (std::vector<std::string>{"refreshing", "starting"}));
    EXPECT_NE(log().find("[WARN] Session refresh before launch failed: Down for maintenance.\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(state.session().session_id, session);
    ASSERT_TRUE(client_exited()) << log();
    ASSERT_EQ(client_runs().size(), 1u);
    // Index 2 is the session argument, after the locale and server arguments.
    EXPECT_EQ(client_runs()[0].at(2), "SessionId=" + session);
}

TEST_F(PlayTest, RefreshWithoutLaunchArgumentsClearsThemAndOneWithAllowedOnesPassesThem) {
    testing::publish(world(), game());
    set_install_path(install.string());
    const std::string upload =
        "Portrait:UploadUrl=https://" + std::string(deployment::kSiteHost) + "/portrait";
    for (const bool with_arguments : {false, true}) {
        SCOPED_TRACE(with_arguments);
        fs::remove(install / "standin-record.txt");
        log_in(); // aria's login carries launch arguments
        // The first pass's refresh body has no launchArguments, so the session's launch arguments
        // are cleared even though aria's login carried some.
        json body = {{"sessionId", with_arguments ? "Refreshed2" : "Refreshed1"}};
        if (with_arguments)
            body["launchArguments"] = upload + " Evil=1";
        world().script({{kLoginPath, {{{"body", body.dump()}}}}});
        ASSERT_TRUE(play(app.handle(), state, pools, seams()));
        EXPECT_EQ(state.session().launch_arguments,
                  with_arguments ? std::optional<std::string>(upload + " Evil=1") : std::nullopt);
        ASSERT_TRUE(client_exited()) << log();
        std::vector<std::string> expected = {
            "Internationalization:Locale=8",
            "Server=" + std::string(deployment::kGameHost) + ":" + std::to_string(deployment::kLoginPort),
            with_arguments ? "SessionId=Refreshed2" : "SessionId=Refreshed1"};
        if (with_arguments)
            expected.push_back(upload);
        ASSERT_EQ(client_runs().size(), 1u);
        EXPECT_EQ(client_runs()[0], expected);
        // The log is removed so that the next pass's client_exited waits for that pass's own exit
        // line.
        std::filesystem::remove(home.log_file());
    }
}

TEST_F(PlayTest, LogoutWhileTheRefreshIsOutIsNotUndoneByIt) {
    testing::publish(world(), game());
    set_install_path(install.string());
    log_in();
    // The refresh is answered late and granted; the player logs out meanwhile: the
    // answer is held until the refresh request has arrived and the logout is done.
    const std::size_t logins = login_requests();
    // The site's login answer is held until "refresh" is released. The refresh therefore completes
    // only after the logout.
    world().script({{kLoginPath, {{{"site", "login"}, {"hold_until", "refresh"}}}}});
    // A Play that fails before its refresh must fail the test, not hold it to its limit.
    std::atomic<bool> played = false;
    std::thread logout_during_refresh([&] {
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        // The thread waits until a new login request (the refresh) arrives, until Play has
        // returned, or until 120 s have passed. It then logs out and releases the held answer.
        while (login_requests() == logins && !played && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        logout(state);
        world().release("refresh");
    });
    const auto result = play(app.handle(), state, pools, seams());
    played = true;
    logout_during_refresh.join();
    ASSERT_FALSE(result);
    // The late answer did not bring back the session that the logout cleared, and Play fails.
    EXPECT_EQ(result.error(), "No active session. Log in before launching.");
    const SessionState after = state.session();
    EXPECT_FALSE(after.credentials || after.session_id || after.launch_arguments);
    // Both stages were emitted even though the client never started.
    EXPECT_EQ(launch_stages(), (std::vector<std::string>{"refreshing", "starting"}));
    EXPECT_FALSE(fs::exists(install / "standin-record.txt"));
    EXPECT_FALSE(state.update_running.load());
}

TEST_F(PlayTest, CharacterSelectSendsTheEventAndTheNextPlayStartsTheClientAgain) {
    testing::publish(world(), game());
    set_install_path(install.string());
    log_in("tester", "tamsel");
    ASSERT_TRUE(play(app.handle(), state, pools, seams())); // installs the client
    ASSERT_TRUE(client_exited()) << log();
    fs::remove(home.log_file());
    testing::write_file(install / "standin-select.flag", "");

    ASSERT_TRUE(play(app.handle(), state, pools, seams()));
    ASSERT_TRUE(client_exited()) << log();
    EXPECT_EQ(events_named("return-to-character-select"), 1u);
    for (const auto& [name, payload] : app.events.events()) {
        if (name == "return-to-character-select") {
            EXPECT_EQ(payload, nullptr);
        }
    }
    // The page answers with Play, which starts the client again.
    fs::remove(home.log_file());
    ASSERT_TRUE(play(app.handle(), state, pools, seams()));
    ASSERT_TRUE(client_exited()) << log();
    // Three runs: the install, the one that sent the event, and the restart. Each started and
    // stopped the presence once.
    EXPECT_EQ(client_runs().size(), 3u);
    EXPECT_EQ(events_named("return-to-character-select"), 1u);
    EXPECT_EQ(presence_starts, 3);
    EXPECT_EQ(presence_stops, 3);
}

TEST_F(PlayTest, DiscordShowsThePresenceWhileTheClientRunsAndClearsItWhenItExits) {
    testing::publish(world(), game());
    set_install_path(install.string());
    log_in("tester", "tamsel");
    const fs::path run_dir = home.root() / "run";
    // The fake server listens on discord-ipc-0 in run_dir, and XDG_RUNTIME_DIR is pointed there,
    // which is where start_client_presence looks for it.
    testing::FakeDiscord discord(run_dir / "discord-ipc-0");
    ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    fs::create_directories(install);
    testing::write_file(install / "standin-wait.flag", "");

    PlaySeams real_presence = seams();
    real_presence.launch.start_presence = start_client_presence;
    ASSERT_TRUE(play(app.handle(), state, pools, real_presence)) << log();
    // Handshake, then the activity while the client runs.
    ASSERT_TRUE(discord.wait_for_frames(2, 30s)) << log();
    auto frames = discord.frames();
    const json shown = json::parse(frames[1].payload);
    EXPECT_EQ(shown["cmd"], "SET_ACTIVITY");
    EXPECT_TRUE(shown["args"]["activity"].is_object()) << frames[1].payload;
    EXPECT_EQ(log().find("Discord presence cleared"), std::string::npos);

    testing::write_file(install / "standin-exit.flag", "");
    ASSERT_TRUE(client_exited()) << log();
    ASSERT_TRUE(discord.wait_for_closed(1, 30s)) << log();
    frames = discord.frames();
    bool cleared = false;
    // Frames 0 and 1 are the handshake and the activity that was shown. Empty frames are skipped,
    // and parse with exceptions off yields a discarded value for text that is not JSON, which the
    // object check rejects.
    for (std::size_t i = 2; i < frames.size(); ++i) {
        if (frames[i].payload.empty())
            continue;
        const json message = json::parse(frames[i].payload, nullptr, false);
        if (message.is_object() && message.value("cmd", "") == "SET_ACTIVITY" &&
            message["args"]["activity"].is_null())
            cleared = true;
    }
    EXPECT_TRUE(cleared) << "no clearing SET_ACTIVITY after the client exited";
    EXPECT_NE(log().find("[INFO] Discord presence cleared\n"), std::string::npos) << log();
    ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
} // namespace tamsel
