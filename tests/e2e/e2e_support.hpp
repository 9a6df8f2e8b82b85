// The real launcher in the test world, under a private X server with a window
// manager, driven only by real input events (xdotool): where the controls are comes
// from the page's layout at the window's size (tests/e2e/layout.mjs), what happened
// from the launcher's log, its settings file and the files it wrote. Screenshots of
// every step stay in the build tree as the run's artefacts.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/window_support.hpp"
#include "world.hpp"

namespace tamsel::testing {

// A control's box in the page, in page pixels.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

class EndToEndTest : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (HasFatalFailure())
            return;
        world_ = test::World::open();
        ASSERT_TRUE(world_) << "run this test inside tests/world/run-in-world";
        world_->reset();
        // The prepared local deployment, copied so that a test may add to it.
        fs::copy(TAMSEL_E2E_DEPLOYMENT "/content", world_->content(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::ifstream layout(TAMSEL_E2E_LAYOUT);
        ASSERT_TRUE(layout) << "no layout at " TAMSEL_E2E_LAYOUT;
        layout_ = nlohmann::json::parse(layout);

        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        shots_ = fs::path(TAMSEL_E2E_SHOTS) / (std::string(info->test_suite_name()) + "." + info->name());
        std::error_code ec;
        fs::remove_all(shots_, ec);
        fs::create_directories(shots_);
    }

    void TearDown() override {
        if (HasFailure()) {
            shot("failure");
            std::ofstream(shots_ / "launcher.log") << log_text();
        }
        launcher_.reset();
        DisplayTest::TearDown();
    }

    const test::World& world() const { return *world_; }

    // Starts the launcher and waits until its window shows the page.
    void start_launcher(const fs::path& program = TAMSEL_LAUNCHER) {
        launcher_ = std::make_unique<Child>(std::vector<std::string>{program.string()}, env(),
                                            root_ / "launcher.out");
        ASSERT_TRUE(launcher_->started());
        attach_window(0);
    }

    // Finds the launcher's window, once the log shows a page started after the first
    // `from` bytes, and takes its place on the screen.
    void attach_window(std::size_t from) {
        ASSERT_TRUE(wait_for(
            [&] {
                window_ = find_window("^Quenmoor: Tamsel$");
                return !window_.empty();
            },
            120s))
            << (launcher_ ? launcher_->output() : "");
        ASSERT_TRUE(wait_log_from(from, "[INFO] [ui] page started", 120s)) << log_text();
        auto g = window_geometry(*display_, window_);
        ASSERT_TRUE(g);
        // The layout was measured at the window's size.
        ASSERT_EQ(g->width, 1000);
        ASSERT_EQ(g->height, 630);
        origin_ = *g;
    }

    // A control's box in a page state of the layout ("home", "logged-in", "settings", ...).
    Box box(std::string_view state, std::string_view control) const {
        const auto& b = layout_.at(std::string(state)).at(std::string(control));
        return {b.at("x").get<int>(), b.at("y").get<int>(), b.at("width").get<int>(),
                b.at("height").get<int>()};
    }

    // A real click on the middle of a control.
    void click(std::string_view state, std::string_view control) {
        const Box b = box(state, control);
        click_at(b.x + b.width / 2, b.y + b.height / 2);
    }
    void click_at(int page_x, int page_y) {
        display_->xdotool("mousemove --sync " + std::to_string(origin_.x + page_x) + " " +
                          std::to_string(origin_.y + page_y) + " click 1");
    }

    // Types into the focused field, as key presses.
    void type(std::string_view text) {
        std::string quoted = "'";
        for (char c : text)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        display_->xdotool("type --delay 60 -- " + quoted);
    }
    void key(std::string_view keys) { display_->xdotool("key --delay 60 " + std::string(keys)); }

    // Clicks a text field and waits until it shows the focus (its border turns green):
    // the window hands mouse and key events to the page in two queues of their own, so
    // keys typed before the click has been taken could reach another element.
    // Afterwards the test moves on with keys only (Tab, Return), which stay in order.
    void focus_field(std::string_view state, std::string_view control) {
        click(state, control);
        const Box b = box(state, control);
        bool focused = wait_for(
            [&] {
                for (int dx = -1; dx <= 2; ++dx) {
                    auto [r, g, bl] = pixel(b.x + dx, b.y + b.height / 2);
                    if (g > r + 40 && g > bl + 40)
                        return true;
                }
                return false;
            },
            60s);
        ASSERT_TRUE(focused) << control << " did not take the focus";
        key("ctrl+a BackSpace");
    }

    // Logs in through the form and waits until Play shows green.
    void log_in(std::string_view name, std::string_view password) {
        focus_field("home", "username");
        type(name);
        key("Tab ctrl+a BackSpace");
        type(password);
        const std::size_t mark = log_size();
        key("Tab Tab Return");
        ASSERT_TRUE(wait_log_from(mark, "[INFO] [ui] Login succeeded")) << log_text();
        ASSERT_TRUE(wait_green("logged-in", "play-btn"));
    }

    // The first visible window whose name matches the pattern, or "".
    std::string find_window(const std::string& pattern) const {
        std::string id = display_->xdotool("search --onlyvisible --name '" + pattern + "' 2>/dev/null");
        return id.substr(0, id.find('\n'));
    }

    // Waits for a log line holding `needle` after the first `from` bytes of the log;
    // returns where that line ends, or nothing.
    std::optional<std::size_t> wait_log_from(std::size_t from, std::string_view needle,
                                             std::chrono::milliseconds limit = 120s) const {
        std::optional<std::size_t> end;
        wait_for(
            [&] {
                std::string log = log_text();
                if (from > log.size())
                    return false;
                auto at = log.find(needle, from);
                if (at == std::string::npos)
                    return false;
                auto eol = log.find('\n', at);
                end = eol == std::string::npos ? log.size() : eol + 1;
                return true;
            },
            limit);
        return end;
    }
    bool wait_log(std::string_view needle, std::chrono::milliseconds limit = 120s) const {
        return wait_log_from(0, needle, limit).has_value();
    }
    std::size_t log_size() const { return log_text().size(); }

    nlohmann::json settings() const {
        std::ifstream in(root_ / "config" / "tamsel-launcher" / "config.json");
        if (!in)
            return nullptr;
        return nlohmann::json::parse(in, nullptr, false);
    }

    // The colour the player sees at a point of the page, as red, green and blue.
    std::array<int, 3> pixel(int page_x, int page_y) const {
        std::string out = run_capture("DISPLAY=" + display_->name() + " import -window root -crop 1x1+" +
                                      std::to_string(origin_.x + page_x) + "+" +
                                      std::to_string(origin_.y + page_y) + " txt:- 2>/dev/null");
        std::array<int, 3> rgb{-1, -1, -1};
        auto at = out.find(": (");
        if (at != std::string::npos)
            std::sscanf(out.c_str() + at + 3, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
        return rgb;
    }
    // Whether a button shows the page's green (enabled) face, read just inside its
    // left end where no label is drawn; a disabled button is grey.
    bool looks_green(std::string_view state, std::string_view control) const {
        const Box b = box(state, control);
        auto [r, g, bl] = pixel(b.x + 12, b.y + b.height / 2);
        return g > r + 40 && g > bl + 40;
    }
    // Waits until the window shows a button green (or not); the page repaints on its
    // own time, which on a loaded machine comes well after the log line.
    bool wait_green(std::string_view state, std::string_view control, bool green = true) const {
        return wait_for([&] { return looks_green(state, control) == green; }, 60s);
    }

    // The brightest grey level (0 to 1) the player sees in a rectangle of the page:
    // text on the page's dark panels is light.
    double brightest(int page_x, int page_y, int width, int height) const {
        std::string out =
            run_capture("DISPLAY=" + display_->name() + " import -window root -crop " +
                        std::to_string(width) + "x" + std::to_string(height) + "+" +
                        std::to_string(origin_.x + page_x) + "+" + std::to_string(origin_.y + page_y) +
                        " -colorspace gray -format '%[fx:maxima]' info: 2>/dev/null");
        return out.empty() ? -1 : std::atof(out.c_str());
    }

    // Whether the content host has answered a GET of the path with 200.
    bool content_served(std::string_view path) const {
        for (const auto& r : world().nginx_requests())
            if (r.request.starts_with("GET " + std::string(path) + " ") && r.status == 200)
                return true;
        return false;
    }
    // Whether the site host has been asked for the path (the query left out).
    bool site_asked(std::string_view path) const {
        for (const auto& r : world().fault_requests())
            if (r.target.substr(0, r.target.find('?')) == path)
                return true;
        return false;
    }

    // A screenshot of the whole display, numbered in the order taken.
    void shot(std::string_view name) {
        char number[16];
        std::snprintf(number, sizeof number, "%02d-", ++shots_taken_);
        display_->screenshot(shots_ / (number + std::string(name) + ".png"));
    }

    std::unique_ptr<Child> launcher_;
    std::string window_;
    Geometry origin_;

private:
    std::optional<test::World> world_;
    nlohmann::json layout_;
    fs::path shots_;
    int shots_taken_ = 0;
};

} // namespace tamsel::testing
