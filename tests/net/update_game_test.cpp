// The update command end to end: the claim that keeps two runs apart, the refusal
// without an install folder, and the version record in the settings.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/session/update.hpp"
#include "config/config.hpp"
#include "main/dispatcher.hpp"
#include "signed_manifest.hpp"
#include "support/recording_app.hpp"
#include "support/stopped_lock_holder.hpp"
#include "support/temp_home.hpp"
#include "world.hpp"

namespace tamsel {
namespace {

using nlohmann::json;
using testing::GameFile;

class UpdateGameTest : public test::WorldTest {
protected:
    testing::TempHome home;
    testing::RecordingApp app;
    AppState state;
    TaskPools pools;
    Dispatcher dispatcher{state, app.handle(), pools};
    const std::string install = (home.root() / "Game").string();

    void set_install_path(const std::string& path) const {
        config::LauncherConfig settings = config::load_config();
        settings.client_install_path = path;
        ASSERT_TRUE(config::save_config(settings));
    }

    Reply call() {
        auto c = testing::make_call("update_game");
        EXPECT_TRUE(dispatcher.invoke_handler(std::move(c.call)));
        return c.reply.get();
    }

    // Holds the manifest's answer back until the test releases it, so a run is in
    // progress for as long as the test needs, however slow the machine.
    void publish_held(const std::vector<GameFile>& files) const {
        testing::publish(world(), files);
        world().route(deployment::kContentHost, test::Server::Fault);
        json routes = {{"/manifest.json", {{{"file", "manifest.json"}, {"hold_until", "manifest"}}}},
                       {"/manifest.json.sig", {{{"file", "manifest.json.sig"}}}}};
        for (const GameFile& f : files)
            routes["/files/" + f.path] = {{{"file", "files/" + f.path}}};
        world().script(routes);
    }

    void wait_for_first_request() const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (world().fault_requests().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(world().fault_requests().empty());
    }
};

TEST_F(UpdateGameTest, NeedsAnInstallFolderAndNoLogin) {
    const Reply refused = call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Set your client install path under Settings first.");
    EXPECT_FALSE(state.update_running.load());
    EXPECT_TRUE(world().nginx_requests().empty());

    // Logged out, with a folder: the patch runs and its version is recorded.
    testing::publish(world(), {{"a.bin", "a"}}, {.client_version = "3.1", .manifest_version = 12});
    set_install_path(install);
    const Reply done = call();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, nullptr);
    EXPECT_EQ(testing::read_file(std::filesystem::path(install) / "a.bin"), "a");
    const config::LauncherConfig after = config::load_config();
    EXPECT_EQ(after.last_patched_version, "3.1");
    EXPECT_EQ(after.min_manifest_version, 12u);
    EXPECT_FALSE(state.update_running.load());

    // The next run is given the recorded version: sizes only, nothing fetched but the manifest.
    ASSERT_TRUE(call());
    const std::string log = testing::read_file(home.log_file());
    EXPECT_NE(log.find("known_version=None"), std::string::npos);
    EXPECT_NE(log.find("known_version=Some(\"3.1\")"), std::string::npos);
    EXPECT_EQ(world().nginx_requests(5).size(), 5u);
}

TEST_F(UpdateGameTest, SecondRunIsRefusedWhileOneRunsAndTheRecordKeepsNewerSettings) {
    publish_held({{"a.bin", "a"}});
    set_install_path(install);
    auto first = testing::make_call("update_game");
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(first.call)));
    wait_for_first_request();
    EXPECT_TRUE(state.update_running.load());

    const Reply second = call();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "An update is already running. Wait for it to finish.");
    EXPECT_TRUE(state.update_running.load());
    // Saved by another command while the run waits for the manifest.
    ASSERT_TRUE(config::set_remembered_username("aria"));

    world().release("manifest");
    const Reply done = first.reply.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(state.update_running.load());
    const config::LauncherConfig after = config::load_config();
    EXPECT_EQ(after.remembered_username, "aria");
    EXPECT_EQ(after.last_patched_version, "1.0.0");
    EXPECT_EQ(after.min_manifest_version, 5u);
}

TEST_F(UpdateGameTest, FolderChangedDuringTheRunGetsNoRecordAndFailuresReleaseTheClaim) {
    publish_held({{"a.bin", "a"}});
    set_install_path(install);
    auto first = testing::make_call("update_game");
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(first.call)));
    wait_for_first_request();
    const std::string elsewhere = (home.root() / "Elsewhere").string();
    set_install_path(elsewhere);

    world().release("manifest");
    const Reply done = first.reply.get();
    ASSERT_FALSE(done) << "the new folder is not up to date";
    EXPECT_EQ(done.error(), "The install folder changed during the update. Run the update again.");
    const config::LauncherConfig after = config::load_config();
    EXPECT_EQ(after.client_install_path, elsewhere);
    EXPECT_EQ(after.last_patched_version, "");
    EXPECT_EQ(after.min_manifest_version, 0u);

    // A failed run replies with the patch run's text and leaves the flag free.
    world().script({{"/manifest.json", {{{"status", 503}}}}});
    const Reply failed = call();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to fetch manifest: server returned 503 Service Unavailable");
    EXPECT_FALSE(state.update_running.load());
}

// Another launcher picks another folder while this one's record waits for the settings
// lock (that launcher holds it): the update fails as one whose folder changed during
// the run, instead of calling the new folder up to date. The record's wait is long
// enough that the test, not the machine's speed, decides when that launcher lets go.
TEST_F(UpdateGameTest, FolderChangedWhileTheRecordWaitsForTheLockFailsTheUpdate) {
    constexpr std::chrono::minutes kPatientLockWait{2};
    publish_held({{"a.bin", "a"}});
    set_install_path(install);
    const std::string waiting = "[INFO] Another launcher is saving the settings; waiting for it";
    testing::StoppedLockHolder other(home.folder() / "config.json.lock");
    ASSERT_TRUE(other.holding());
    AppHandle handle = app.handle();
    auto run = std::async(std::launch::async, [&] { return update_game(handle, state, kPatientLockWait); });
    wait_for_first_request();
    world().release("manifest");

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (testing::read_file(home.log_file()).find(waiting) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(testing::read_file(home.log_file()).find(waiting), std::string::npos)
        << "the record never waited for the lock";
    // What the other launcher saves under its lock.
    config::LauncherConfig theirs = config::load_config();
    const std::string elsewhere = (home.root() / "Elsewhere").string();
    theirs.client_install_path = elsewhere;
    testing::write_file(home.config_file(), config::config_to_text(theirs));
    other.let_go();

    const auto done = run.get();
    ASSERT_FALSE(done) << "the new folder was never patched";
    EXPECT_EQ(done.error(), kFolderChangedDuringUpdate);
    const config::LauncherConfig after = config::load_config();
    EXPECT_EQ(after.client_install_path, elsewhere);
    EXPECT_EQ(after.last_patched_version, "");
    EXPECT_FALSE(state.update_running.load());
}

} // namespace
} // namespace tamsel
