// The launcher program as built, with the real page, under a private X server:
// the page's scripts load under the window's security policy, start up against
// the real native side without a page error, and the close button ends the
// program.
#include <gtest/gtest.h>

#include "shell/window_support.hpp"

namespace tamsel::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class LauncherPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tamsel-page-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        display_ = std::make_unique<VirtualDisplay>(root_);
        ASSERT_FALSE(display_->name().empty());
    }
    void TearDown() override {
        display_.reset();
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(root_, ec);
    }

    Env env() const {
        return {{"DISPLAY", display_->name()},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"HOME", root_.string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"NO_AT_BRIDGE", "1"},
                {"GSETTINGS_BACKEND", "memory"}};
    }
    std::string log_text() const { return read_text(root_ / "config" / "tamsel-launcher" / "launcher.log"); }

    fs::path root_;
    std::unique_ptr<VirtualDisplay> display_;
};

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
        30s));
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
    EXPECT_EQ(launcher.wait(30s), std::optional<int>(0)) << log_text();
}

} // namespace
} // namespace tamsel::testing
