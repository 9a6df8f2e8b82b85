// The real window under a private X server: the bridge fixture page run in the
// test host, and the launcher program itself with a fixture page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "window_support.hpp"

namespace tamsel::testing {
namespace {

class WindowTest : public DisplayTest {
protected:
    // The id of the launcher's window, once it is mapped.
    std::string find_window() const {
        std::string id;
        wait_for(
            [&] {
                id = display_->xdotool("search --onlyvisible --name '^Quenmoor: Tamsel$' 2>/dev/null");
                return !id.empty();
            },
            90s);
        if (auto nl = id.find('\n'); nl != std::string::npos)
            id.resize(nl);
        return id;
    }
};

// The web process the launcher `parent` started for its page, or -1.
pid_t web_process_of(pid_t parent) {
    pid_t found = -1;
    wait_for(
        [&] {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                std::string stat = read_text(entry.path() / "stat");
                auto open = stat.find('('), close = stat.rfind(')');
                if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
                    continue;
                std::string name = stat.substr(open + 1, close - open - 1);
                if (!name.starts_with("WebKitWebProc"))
                    continue;
                if (std::atoi(stat.c_str() + close + 4) == parent) {
                    found = std::atoi(entry.path().filename().c_str());
                    return true;
                }
            }
            return false;
        },
        30s);
    return found;
}

std::vector<nlohmann::json> reports(const std::string& output) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("REPORT "))
            out.push_back(nlohmann::json::parse(line.substr(7)));
    }
    return out;
}

TEST_F(WindowTest, BridgeFixturePassesEveryCheckAndRefusesWhatIsNotGranted) {
    Child host({TAMSEL_SHELL_HOST}, env(), root_ / "host.out");
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(wait_for(
        [&] { return host.output().find("still here after navigating away") != std::string::npos; }, 90s))
        << host.output();
    display_->screenshot(root_ / "bridge.png");

    const std::vector<std::string> expected{
        "echo round trip",
        "rejects with the bare text",
        "refuses nope",
        "refuses Echo",
        "refuses framework:window|set_size",
        "refuses framework:process|exit",
        "refuses framework:dialog|message",
        "refuses framework:webview|internal_toggle_devtools",
        "version",
        "update check asks the content host",
        "installs only an update it offered",
        "events from worker threads arrive in order, before the reply",
        "unlisten stops delivery",
        "panic_sync is answered as a failure",
        "panic_async is answered as a failure",
        "malformed messages change nothing",
        "internals are hidden and frozen",
        "inline script blocked",
        "eval blocked",
        "fetch to a network host blocked",
        "own image served as png",
        "foreign image blocked",
        "style sheet served as css",
        "inline style attribute applies",
        "violations seen",
        "unknown path falls back to index.html",
        "permission requests denied",
        "window.open refused",
        "script dialogs show nothing",
        "checks done",
        "still here after navigating away",
    };
    auto got = reports(host.output());
    for (const std::string& name : expected) {
        auto it = std::find_if(got.begin(), got.end(), [&](const auto& r) { return r["name"] == name; });
        ASSERT_NE(it, got.end()) << "no report for: " << name;
        EXPECT_TRUE((*it)["ok"].get<bool>()) << name << ": " << (*it)["detail"].dump();
    }
    EXPECT_EQ(got.size(), expected.size()) << host.output();

    // One page load of our own; the navigation away never started loading.
    std::string out = host.output();
    EXPECT_NE(out.find("PAGE Started tamsel://localhost/index.html"), std::string::npos) << out;
    EXPECT_NE(out.find("PAGE Finished tamsel://localhost/index.html"), std::string::npos) << out;
    EXPECT_EQ(out.find("example.org"), std::string::npos) << out;
    // Both panics went through the crash hook, and the window kept running.
    std::string log = log_text();
    EXPECT_NE(log.find("[ERROR] launcher crashed: panicked at "), std::string::npos) << log;
    EXPECT_NE(log.find("a synchronous command broke"), std::string::npos) << log;
    EXPECT_NE(log.find("an asynchronous command broke"), std::string::npos) << log;
    EXPECT_FALSE(host.wait(0ms).has_value());
}

TEST_F(WindowTest, LauncherStartsCentredUndecoratedAndLogsBannerAndPageLoads) {
    Child launcher({TAMSEL_LAUNCHER_FIXTURE}, env(), root_ / "launcher.out");
    ASSERT_TRUE(wait_for([&] { return log_text().find("[ui] ready") != std::string::npos; }, 120s))
        << log_text();
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    auto g = window_geometry(*display_, window);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 1000);
    EXPECT_EQ(g->height, 630);
    // Centred with no frame around it: the client area itself sits in the middle.
    EXPECT_EQ(g->x, (VirtualDisplay::kWidth - 1000) / 2);
    EXPECT_EQ(g->y, (VirtualDisplay::kHeight - 630) / 2);
    display_->screenshot(root_ / "launcher.png");

    std::istringstream lines(log_text());
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line.substr(line.find("] [") + 2));
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], "[INFO] Tamsel Launcher 0.1.0 starting (linux x86_64)");
    EXPECT_EQ(all[1], "[INFO] page Started: tamsel://localhost/index.html");
    EXPECT_EQ(all[2], "[INFO] page Finished: tamsel://localhost/index.html");
    // The page's first command reached the real dispatcher and made the default folder.
    fs::path games = root_ / "data" / "tamsel-launcher" / "GameFiles";
    EXPECT_NE(log_text().find("[ui] ready " + games.string()), std::string::npos);
    EXPECT_TRUE(fs::is_directory(games));
}

TEST_F(WindowTest, WindowKeepsItsMinimumSizeAndResizesFromItsEdges) {
    Child launcher({TAMSEL_LAUNCHER_FIXTURE}, env(), root_ / "launcher.out");
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for([&] { return log_text().find("[ui] ready") != std::string::npos; }, 120s));

    struct Case {
        const char* what;
        int w, h;
        int want_w, want_h;
    };
    for (const Case& c : {Case{"smaller than the minimum", 500, 300, 800, 504},
                          Case{"larger without limit", 1400, 900, 1400, 900},
                          Case{"back to the start", 1000, 630, 1000, 630}}) {
        display_->xdotool("windowsize " + window + " " + std::to_string(c.w) + " " + std::to_string(c.h));
        std::optional<Geometry> g;
        wait_for(
            [&] {
                g = window_geometry(*display_, window);
                return g && g->width == c.want_w && g->height == c.want_h;
            },
            90s);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->width, c.want_w) << c.what;
        EXPECT_EQ(g->height, c.want_h) << c.what;
    }

    // Dragging the right edge makes the window wider.
    auto before = *window_geometry(*display_, window);
    int edge_x = before.x + before.width - 2, edge_y = before.y + before.height / 2;
    display_->xdotool("mousemove " + std::to_string(edge_x) + " " + std::to_string(edge_y) +
                      " sleep 0.2 mousedown 1 sleep 0.2 mousemove " + std::to_string(edge_x + 60) + " " +
                      std::to_string(edge_y) + " sleep 0.2 mousemove " + std::to_string(edge_x + 120) + " " +
                      std::to_string(edge_y) + " sleep 0.2 mouseup 1");
    std::optional<Geometry> after;
    wait_for(
        [&] {
            after = window_geometry(*display_, window);
            return after && after->width > before.width + 60;
        },
        90s);
    ASSERT_TRUE(after);
    EXPECT_GT(after->width, before.width + 60);
    EXPECT_EQ(after->height, before.height);
}

TEST_F(WindowTest, DragRegionMovesTheWindowAndDoubleClickTogglesMaximise) {
    Child launcher({TAMSEL_LAUNCHER_FIXTURE}, env(), root_ / "launcher.out");
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for([&] { return log_text().find("[ui] ready") != std::string::npos; }, 120s));
    auto start = *window_geometry(*display_, window);

    // The drag begins when the page's move has reached the native side; on a loaded
    // machine that round trip can outlast the gesture, and a drag asked for after the
    // release is not begun, so the gesture is slow and is repeated (from wherever the
    // window then stands) until one of them lands.
    std::optional<Geometry> moved;
    for (int attempt = 0; attempt < 6; ++attempt) {
        start = *window_geometry(*display_, window);
        int sx = start.x + 400, sy = start.y + 20; // inside the drag strip
        display_->xdotool("mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
                          " sleep 0.3 mousedown 1 sleep 0.8 mousemove " + std::to_string(sx + 60) + " " +
                          std::to_string(sy + 40) + " sleep 0.8 mousemove " + std::to_string(sx + 120) + " " +
                          std::to_string(sy + 80) + " sleep 0.8 mouseup 1");
        if (wait_for(
                [&] {
                    moved = window_geometry(*display_, window);
                    return moved && moved->x == start.x + 120 && moved->y == start.y + 80;
                },
                15s))
            break;
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, start.x + 120);
    EXPECT_EQ(moved->y, start.y + 80);
    EXPECT_EQ(moved->width, 1000);

    // A double click on the strip toggles the window at once. (The page sees the two
    // clicks as one gesture by their X timestamps, however late it gets them.)
    auto double_click_until = [&](const std::function<bool(const Geometry&)>& done) {
        std::optional<Geometry> now;
        const Geometry at = *window_geometry(*display_, window);
        display_->xdotool("mousemove " + std::to_string(at.x + 400) + " " + std::to_string(at.y + 20) +
                          " sleep 0.2 click --repeat 2 --delay 80 1");
        wait_for(
            [&] {
                now = window_geometry(*display_, window);
                return now && done(*now);
            },
            60s);
        return now;
    };
    std::optional<Geometry> maximised =
        double_click_until([](const Geometry& g) { return g.width == VirtualDisplay::kWidth; });
    ASSERT_TRUE(maximised);
    EXPECT_EQ(maximised->width, VirtualDisplay::kWidth);
    EXPECT_EQ(maximised->height, VirtualDisplay::kHeight);
    display_->screenshot(root_ / "maximised.png");

    std::this_thread::sleep_for(600ms); // not a triple click
    std::optional<Geometry> restored = double_click_until([](const Geometry& g) { return g.width == 1000; });
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->width, 1000);
    EXPECT_EQ(restored->height, 630);
}

// The page asks for a drag when a move reaches it with the button held; on a busy
// machine that request can arrive after the button is up again. The window must then
// stay where it is: a move begun anyway has the window manager drag the window with
// the pointer until the next click, which the page never sees.
TEST_F(WindowTest, ADragAskedForAfterTheButtonIsUpMovesNothingAndTheNextDoubleClickCounts) {
    Child launcher({TAMSEL_LAUNCHER_FIXTURE}, env(), root_ / "launcher.out");
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for([&] { return log_text().find("[ui] ready") != std::string::npos; }, 120s));
    const pid_t page = web_process_of(launcher.pid());
    ASSERT_GT(page, 0);
    const Geometry start = *window_geometry(*display_, window);
    const int sx = start.x + 400, sy = start.y + 20; // inside the drag strip

    // The page's process is held still for the whole gesture, as a loaded machine may
    // hold it, so the press and the move reach the page only after the release.
    ASSERT_EQ(::kill(page, SIGSTOP), 0);
    display_->xdotool("mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
                      " mousedown 1 mousemove " + std::to_string(sx + 60) + " " + std::to_string(sy + 40) +
                      " mouseup 1");
    ASSERT_EQ(::kill(page, SIGCONT), 0);
    ASSERT_TRUE(wait_for(
        [&] { return log_text().find("[ui] moved with the button held") != std::string::npos; }, 120s));

    // The pointer wanders off and comes back; then one double click on the strip
    // maximises the window, which has not moved.
    display_->xdotool("mousemove " + std::to_string(sx + 300) + " " + std::to_string(sy + 300) +
                      " sleep 0.3 mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
                      " sleep 0.3 click --repeat 2 --delay 80 1");
    std::optional<Geometry> now;
    EXPECT_TRUE(wait_for(
        [&] {
            now = window_geometry(*display_, window);
            return now && now->width == VirtualDisplay::kWidth;
        },
        60s))
        << "the window is at " << (now ? now->x : -1) << "," << (now ? now->y : -1) << " and "
        << (now ? now->width : -1) << " wide; it was at " << start.x << "," << start.y;
}

TEST_F(WindowTest, ClosingEndsWithZeroWhileAnAsynchronousCommandStillWaits) {
    Child launcher({TAMSEL_LAUNCHER_FIXTURE}, env(), root_ / "launcher.out");
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for([&] { return log_text().find("[ui] ready") != std::string::npos; }, 120s));
    auto g = *window_geometry(*display_, window);

    // The folder picker opens and `choose_install_folder` waits for it.
    display_->xdotool("mousemove " + std::to_string(g.x + 160) + " " + std::to_string(g.y + 120) +
                      " click 1");
    ASSERT_TRUE(wait_for([&] { return log_text().find("[ui] choosing") != std::string::npos; }, 90s));
    ASSERT_TRUE(wait_for(
        [&] {
            std::string all = display_->xdotool("search --onlyvisible --name '.' 2>/dev/null");
            return std::count(all.begin(), all.end(), '\n') >= 2;
        },
        90s));
    display_->screenshot(root_ / "picker.png");

    // Out of the way of the close button.
    std::string picker =
        display_->xdotool("search --onlyvisible --name '^tamsel-launcher-fixture$' 2>/dev/null");
    ASSERT_FALSE(picker.empty());
    display_->xdotool("windowmove --sync " + picker.substr(0, picker.find('\n')) + " 1500 950");
    display_->xdotool("mousemove " + std::to_string(g.x + 360) + " " + std::to_string(g.y + 120) +
                      " click 1");
    auto code = launcher.wait(90s);
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(log_text().find("chose"), std::string::npos);
    EXPECT_EQ(log_text().find("launcher crashed"), std::string::npos) << log_text();
}

TEST_F(WindowTest, RelaunchEndsThisProcessAndStartsTheLauncherAgain) {
    Child launcher({TAMSEL_LAUNCHER_FIXTURE}, env(), root_ / "launcher.out");
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for([&] { return log_text().find("[ui] ready") != std::string::npos; }, 120s));
    auto g = *window_geometry(*display_, window);
    display_->xdotool("mousemove " + std::to_string(g.x + 560) + " " + std::to_string(g.y + 120) +
                      " click 1");
    auto code = launcher.wait(90s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);

    // The new process writes its own banner and loads the page again; its window
    // then closes it like any other.
    auto banners = [&] {
        std::string log = log_text();
        std::size_t n = 0;
        for (auto at = log.find("[ui] ready"); at != std::string::npos; at = log.find("[ui] ready", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return banners() == 2; }, 120s)) << log_text();
    std::string again = find_window();
    ASSERT_FALSE(again.empty());
    auto g2 = *window_geometry(*display_, again);
    display_->xdotool("mousemove " + std::to_string(g2.x + 360) + " " + std::to_string(g2.y + 120) +
                      " click 1");
    EXPECT_TRUE(wait_for(
        [&] {
            return display_->xdotool("search --onlyvisible --name '^Quenmoor: Tamsel$' 2>/dev/null").empty();
        },
        90s));
}

// No X server at all: the window cannot be built.
TEST(LauncherWithoutDisplay, ExitsWithOneAndSaysWhyInLogAndOnStandardError) {
    std::string pattern = (fs::temp_directory_path() / "tamsel-nodisplay-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    Child launcher({TAMSEL_LAUNCHER_FIXTURE},
                   {{"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"HOME", root.string()},
                    {"XDG_CONFIG_HOME", (root / "config").string()},
                    {"XDG_DATA_HOME", (root / "data").string()}},
                   root / "out");
    auto code = launcher.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    std::string err = launcher.output();
    std::string log = read_text(root / "config" / "tamsel-launcher" / "launcher.log");
    const std::string reason = "cannot open display: ";
    EXPECT_NE(err.find("error while running Tamsel Launcher: " + reason), std::string::npos) << err;
    EXPECT_NE(log.find("[ERROR] could not start the window: " + reason), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Tamsel Launcher 0.1.0 starting (linux x86_64)"), std::string::npos) << log;
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
} // namespace tamsel::testing
