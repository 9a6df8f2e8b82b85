// The whole self-update road in the launcher program itself: a launcher built as
// 0.2.19 in a folder of its own, a signed 0.2.20 release on the test world's content
// host, the popup at start-up, "Update now" (the popup's button has the keyboard
// focus), the replaced program file and the relaunch into the new version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "deployment.hpp"
#include "net/signed_manifest.hpp"
#include "shell/window_support.hpp"
#include "world.hpp"

namespace tamsel::testing {
namespace {

const std::string kPackage = "launcher/0.2.20/linux-x86_64/tamsel-launcher";

class SelfUpdateWindowTest : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (HasFatalFailure())
            return;
        world_ = test::World::open();
        ASSERT_TRUE(world_) << "run this test inside tests/world/run-in-world";
        world_->reset();
        app_ = root_ / "app";
        fs::create_directories(app_);
        program_ = app_ / "tamsel-launcher";
        fs::copy_file(TAMSEL_LAUNCHER, program_);
        // The release: the 0.2.20 build, signed and described by the release script.
        const std::string command = std::string(TAMSEL_SOURCE_DIR) + "/scripts/release.sh --key '" +
                                    std::string(TAMSEL_DEPLOY_KEY_DIR) + "/updater.key' --version 0.2.20" +
                                    " --program '" + TAMSEL_LAUNCHER_NEXT + "' --out '" +
                                    world().content().string() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    const test::World& world() const { return *world_; }

    Env env() const {
        Env e = DisplayTest::env();
        e.emplace_back("APPIMAGE", std::nullopt);
        return e;
    }

    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : world().nginx_requests())
            n += r.request == "GET " + path + " HTTP/1.1" ? 1 : 0;
        return n;
    }

    // Starts the launcher, waits for its start-up check to open the popup, and
    // presses Enter on the popup's focused "Update now".
    void start_and_update(std::unique_ptr<Child>& launcher) {
        launcher = std::make_unique<Child>(std::vector<std::string>{program_.string()}, env(),
                                           root_ / "launcher.out");
        ASSERT_TRUE(launcher->started());
        ASSERT_TRUE(wait_for([&] { return requests_for("/launcher-latest.json") >= 1; }, 180s)) << log_text();
        std::string window;
        ASSERT_TRUE(wait_for(
            [&] {
                window = display_->xdotool("search --onlyvisible --name '^Quenmoor: Tamsel$' 2>/dev/null");
                return !window.empty();
            },
            180s));
        window.resize(window.find('\n'));
        // The check's answer reaches the page and the popup opens some time after the
        // request; on a busy machine that can take a minute, and nothing outside the page
        // tells when. Until the package is asked for (nginx logs it once the whole answer
        // has gone out), Enter is pressed again now and then, up to a deadline rather than
        // a count of tries: before the popup opens it lands on the empty login form, which
        // asks nothing of the test world, and while the download runs the popup's button
        // is disabled.
        const auto give_up = std::chrono::steady_clock::now() + 300s;
        bool asked = false;
        for (bool first = true; !asked && std::chrono::steady_clock::now() < give_up; first = false) {
            std::this_thread::sleep_for(1500ms);
            if (first)
                display_->screenshot(root_ / "popup.png");
            display_->xdotool("windowactivate --sync " + window + " key Return");
            asked = wait_for([&] { return requests_for("/" + kPackage) >= 1; }, 10s);
        }
        ASSERT_TRUE(asked) << log_text();
    }

    std::optional<test::World> world_;
    fs::path app_;
    fs::path program_;
};

TEST_F(SelfUpdateWindowTest, UpdateNowReplacesTheProgramAndRelaunchesIntoTheNewVersion) {
    std::unique_ptr<Child> launcher;
    start_and_update(launcher);
    // The old process ends itself once the new one is started.
    EXPECT_EQ(launcher->wait(180s), std::optional<int>(0)) << log_text();
    EXPECT_EQ(read_text(program_), read_text(TAMSEL_LAUNCHER_NEXT));
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The relaunched program started and checked again, and found nothing newer than
    // itself: the package was fetched once, by the old launcher.
    ASSERT_TRUE(wait_for(
        [&] {
            std::string log = log_text();
            return log.find("Tamsel Launcher 0.1.0 starting") !=
                       log.rfind("Tamsel Launcher 0.1.0 starting") &&
                   requests_for("/launcher-latest.json") >= 2;
        },
        180s))
        << log_text();
    std::this_thread::sleep_for(1500ms);
    display_->screenshot(root_ / "relaunched.png");
    EXPECT_EQ(requests_for("/" + kPackage), 1u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(app_))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"tamsel-launcher"});
    EXPECT_EQ(log_text().find("Launcher update failed"), std::string::npos) << log_text();
    // The old launcher wrote each step of the road, in order, before it ended.
    const std::string log = log_text();
    const std::string steps[] = {
        "[INFO] Launcher update 0.2.20 offered (running ",
        "[INFO] Installing launcher update 0.2.20 over " + program_.string(),
        "[INFO] Downloading https://" + std::string(deployment::kContentHost) + "/" + kPackage + " (",
        "[INFO] Downloaded ",
        "[INFO] Launcher update signature verified: ",
        "[INFO] Replaced " + program_.string() + " with launcher 0.2.20",
        "[INFO] Relaunching " + program_.string() + " (pid ",
    };
    std::size_t at = 0;
    for (const std::string& step : steps) {
        at = log.find(step, at);
        ASSERT_NE(at, std::string::npos) << "no \"" << step << "\" in order in\n" << log;
    }
}

TEST_F(SelfUpdateWindowTest, ATamperedPackageLeavesTheOldProgramAndShowsTheFailure) {
    // One byte changed after signing; the description's size and hash follow it, so
    // only the signature can tell.
    std::string tampered = read_text(world().content() / kPackage);
    tampered[tampered.size() / 2] ^= 1;
    world().put(kPackage, tampered);
    auto description = nlohmann::json::parse(read_text(world().content() / "launcher-latest.json"));
    description["platforms"][std::string(deployment::kPlatformKey)]["sha256"] = sha256_hex(tampered);
    world().put("launcher-latest.json", description.dump());

    std::unique_ptr<Child> launcher;
    start_and_update(launcher);
    ASSERT_TRUE(wait_for(
        [&] { return log_text().find("[ERROR] [ui] Launcher update failed: ") != std::string::npos; }, 180s))
        << log_text();
    EXPECT_NE(log_text().find("[ERROR] [ui] Launcher update failed: the update's signature does not match: "
                              "refusing to install it"),
              std::string::npos)
        << log_text();
    // The updater's own line, beside the page's.
    EXPECT_NE(log_text().find("[ERROR] Launcher update failed: the update's signature does not match: "
                              "refusing to install it"),
              std::string::npos)
        << log_text();
    display_->screenshot(root_ / "failed.png");
    EXPECT_FALSE(launcher->wait(0ms).has_value()) << "the old launcher keeps running";
    EXPECT_EQ(read_text(program_), read_text(TAMSEL_LAUNCHER));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(app_))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"tamsel-launcher"});
}

} // namespace
} // namespace tamsel::testing
