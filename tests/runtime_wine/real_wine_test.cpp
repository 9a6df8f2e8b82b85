// The whole Wine step with a published build that hands over to Debian's Wine: the
// download, the unpacking, a real "wineboot --init", a Windows program started through
// the result as the launch step starts the client, the second Play that reuses both,
// and Reset Wine followed by a Play that prepares the prefix again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/runtime/wine_runtime.hpp"
#include "commands/session/state.hpp"
#include "commands/system/child_process.hpp"
#include "support/recording_app.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_home.hpp"
#include "world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsel::runtime;
namespace fixture = tamsel::testing::runtime_fixture;
using tamsel::testing::read_file;

class RealWineTest : public tamsel::test::WorldTest {
protected:
    RealWineTest() { ::setenv("TAMSEL_TEST_WINE_ERRORS", wine_errors().c_str(), 1); }
    ~RealWineTest() override { ::unsetenv("TAMSEL_TEST_WINE_ERRORS"); }

    fs::path data() const { return home_.root() / "data" / "tamsel-launcher"; }
    // What Wine and its server wrote to their error output so far.
    fs::path wine_errors() const { return home_.root() / "wine-errors.txt"; }
    std::string wine_said() const { return "\nWine said:\n" + read_file(wine_errors()); }

    std::expected<WineLaunch, std::string> play() {
        events_.clear();
        tamsel::AppHandle app{events_, opener_, picker_};
        return ensure_wine_runtime(app);
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events_.events())
            out.push_back(payload["stage"]);
        return out;
    }

    tamsel::testing::TempHome home_;
    tamsel::testing::RecordingEvents events_;
    tamsel::testing::RecordingOpener opener_;
    tamsel::testing::ScriptedPicker picker_;
};

TEST_F(RealWineTest, PlayInstallsTheBuildAndPreparesAPrefixThenReusesBothUntilWineIsReset) {
    fixture::publish_runtime(world().content(), home_.root() / "publish");

    const auto first = play();
    ASSERT_TRUE(first.has_value()) << first.error() << wine_said();
    const auto first_stages = stages();
    ASSERT_GE(first_stages.size(), 4u);
    EXPECT_EQ(first_stages.front(), "downloading");
    EXPECT_EQ(std::vector<std::string>(first_stages.end() - 3, first_stages.end()),
              (std::vector<std::string>{"unpacking", "preparing", "ready"}));
    EXPECT_TRUE(fs::is_regular_file(first->prefix / "system.reg"));
    EXPECT_TRUE(fs::is_directory(first->prefix / "drive_c" / "windows"));

    // A Windows program started through the result the way the launch step starts the
    // client: the build's Wine program, the sanitized command, the four Wine variables.
    const fs::path out = home_.root() / "started.txt";
    tamsel::ChildCommand command = tamsel::sanitized_command(first->wine_bin);
    std::string windows_path = "Z:" + out.string();
    for (char& c : windows_path)
        if (c == '/')
            c = '\\';
    command.args = {"cmd", "/c", "echo started> " + windows_path};
    for (const auto& [name, value] : wine_environment(first->prefix))
        command.set_env(name, value);
    command.null_streams = true;
    const auto ran = tamsel::run_child(command, 180s);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->success()) << ran->describe() << wine_said();
    EXPECT_EQ(read_file(out).substr(0, 7), "started");

    const std::size_t before = world().nginx_requests(3).size();
    const auto second = play();
    ASSERT_TRUE(second.has_value()) << second.error() << wine_said();
    EXPECT_EQ(second->wine_bin, first->wine_bin);
    EXPECT_EQ(stages(), std::vector<std::string>{"ready"});
    EXPECT_EQ(world().nginx_requests(before + 2).size(), before + 2);

    tamsel::AppState state;
    const auto reset = reset_wine(state, [] { return false; });
    ASSERT_TRUE(reset.has_value()) << reset.error();
    EXPECT_FALSE(fs::exists(first->prefix));
    EXPECT_TRUE(fs::is_regular_file(first->wine_bin));

    const auto third = play();
    ASSERT_TRUE(third.has_value()) << third.error() << wine_said();
    EXPECT_EQ(stages(), (std::vector<std::string>{"preparing", "ready"}));
    EXPECT_TRUE(fs::is_regular_file(third->prefix / "system.reg"));
}

} // namespace
