// A newer signed release on the content host: the blocking popup at start-up,
// "Update now" pressed with the mouse, the program file replaced, and the relaunch
// into the new version.
#include "e2e_support.hpp"

#include <cstdlib>

namespace tamsel::testing {
namespace {

using UpdateEndToEnd = EndToEndTest;

TEST_F(UpdateEndToEnd, ANewerSignedReleaseIsInstalledAndTheLauncherRestartsAsIt) {
    // The launcher in a folder of its own, as installed; the release is the same
    // program built as the next version, signed with the updater key.
    const fs::path program = root_ / "app" / "tamsel-launcher";
    fs::create_directories(program.parent_path());
    fs::copy_file(TAMSEL_LAUNCHER, program);
    const std::string release = std::string(TAMSEL_SOURCE_DIR) + "/scripts/release.sh --key '" +
                                TAMSEL_DEPLOY_KEY_DIR + "/updater.key' --version 0.2.20 --program '" +
                                TAMSEL_LAUNCHER_NEXT + "' --out '" + world().content().string() +
                                "' >/dev/null";
    ASSERT_EQ(std::system(release.c_str()), 0) << release;

    start_launcher(program);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_green("home", "upd-btn")) << "no update popup\n" << log_text();
    shot("popup");

    const std::size_t mark = log_size();
    click("home", "upd-btn");
    // The old process ends itself once the new one has started.
    EXPECT_EQ(launcher_->wait(180s), std::optional<int>(0)) << log_text();
    EXPECT_EQ(read_text(program), read_text(TAMSEL_LAUNCHER_NEXT));
    ASSERT_TRUE(wait_log_from(mark, "Tamsel Launcher 0.1.0 starting", 120s)) << log_text();
    attach_window(mark);
    ASSERT_FALSE(HasFatalFailure());

    // The new version starts up and checks again; its settings view names it.
    auto checks = [&] {
        std::size_t n = 0;
        for (const auto& r : world().nginx_requests())
            n += r.request.starts_with("GET /launcher-latest.json ") ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(wait_for([&] { return checks() >= 2; }, 120s)) << log_text();
    ASSERT_TRUE(wait_green("home", "login-btn")) << log_text();
    click("home", "nav-settings");
    EXPECT_TRUE(wait_green("settings", "check-updates-btn"));
    shot("settings-after-update"); // reads "Launcher Version 0.2.20"
    EXPECT_EQ(log_text().find("Launcher update failed"), std::string::npos) << log_text();

    // The relaunched launcher is no child of this test: its close button ends it.
    click("home", "close-btn");
    EXPECT_TRUE(wait_for([&] { return find_window("^Quenmoor: Tamsel$").empty(); }, 60s));
}

} // namespace
} // namespace tamsel::testing
