// The launcher program as built, with the real page, under a private X server:
// the page's scripts load under the window's security policy, start up against
// the real native side without a page error, and the close button ends the
// program.
#include <gtest/gtest.h>

#include "shell/window_support.hpp"

namespace tamsel::testing {
namespace {

using LauncherPageTest = DisplayTest;

TEST_F(LauncherPageTest, PageStartsWithoutErrorsAndTheCloseButtonEndsTheProgram) {
    Child launcher({TAMSEL_LAUNCHER}, env(), root_ / "launcher.out");
    ASSERT_TRUE(launcher.started());

    // errors.js reached the native log through the bridge, and main.js ran its
    // start-up: with no settings yet, the native side picked the default folder.
    ASSERT_TRUE(wait_for(
        [&] {
            std::string log = log_text();
            return log.find("[INFO] [ui] page started; import maps supported; ") != std::string::npos &&
                   log.find("Chose default install path: ") != std::string::npos;
        },
        90s))
        << log_text();

    std::string window;
    ASSERT_TRUE(wait_for(
        [&] {
            window = display_->xdotool("search --onlyvisible --name '^Quenmoor: Tamsel$' 2>/dev/null");
            return !window.empty();
        },
        90s));
    window.resize(window.find('\n'));
    auto g = window_geometry(*display_, window);
    ASSERT_TRUE(g);
    std::this_thread::sleep_for(1500ms); // images, font and the first paint
    display_->screenshot(root_ / "launcher.png");
    std::string log = log_text();
    EXPECT_EQ(log.find("page error"), std::string::npos) << log;
    EXPECT_EQ(log.find("page promise error"), std::string::npos) << log;

    // The close button sits at the top bar's right end: 20 px padding, 34 px wide.
    int x = g->x + g->width - 20 - 17;
    int y = g->y + 10 + 10 + 20;
    display_->xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    EXPECT_EQ(launcher.wait(90s), std::optional<int>(0)) << log_text();
}

} // namespace
} // namespace tamsel::testing
