/*
 * Runs prepare_wine_prefix, setup_wine_prefix, wine_environment and reset_wine against shell
 * scripts written at the wine and wineserver paths inside a TempHome. Each script writes its
 * arguments and its environment to files at the temporary root and then runs the action the test
 * gives it. Tests read those files, the progress stages in RecordingEvents and the launcher log to
 * learn what ran and with which variables. The PrefixSeams tests shorten the poll and the limits,
 * or supply a clock that jumps, so each timeout ends well inside the 30 s the tests allow.
 * reset_wine is checked for its two refusals and for deleting the prefix without reaching through
 * its symlinks.
 */
#include "commands/runtime/wine_prefix.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/runtime/wine_runtime.hpp"
#include "config/config.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsel::runtime;
using tamsel::testing::read_file;
using tamsel::testing::write_file;

// Stand-ins for the Wine build's two programs: shell scripts that write down how they
// were called into the folder above the prefix, then do what the case needs.
class WinePrefixSetUp : public ::testing::Test {
protected:
    // Runs before each TEST_F here. The matching TearDown removes the variable so it does not leak
    // into later suites in the same process.
    void SetUp() override {
        ::setenv("WINEDEBUG", "warn+all", 1); // the launcher's own value must not reach Wine
    }
    void TearDown() override { ::unsetenv("WINEDEBUG"); }

    // The prefix and the build are kept apart under the temporary root, so cases can delete either
    // one alone.
    fs::path prefix() const { return home_.root() / "data" / "tamsel-launcher" / "prefix"; }
    // wineserver is written as a sibling of this path, in build/bin, because that is where the
    // code under test looks for it.
    fs::path wine() const { return home_.root() / "build" / "bin" / "wine"; }
    // Record files sit at the root, outside both the prefix and the build, so removing those
    // between cases leaves the records in place.
    fs::path record(const std::string& name) const { return home_.root() / name; }

    // The generated script prints each argument on its own line into <name>-args and dumps env
    // into <name>-env. For example, wine wineboot --init leaves "wineboot\n--init\n". Without
    // owner_all the script has no execute bit and could not be started.
    void script(const fs::path& at, const std::string& name, const std::string& action) {
        write_file(at, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record(name + "-args").string() +
                           "'\nenv > '" + record(name + "-env").string() + "'\n" + action + "\n");
        fs::permissions(at, fs::perms::owner_all);
    }
    void fake_wine(const std::string& action) { script(wine(), "wine", action); }
    void fake_wineserver(const std::string& action) {
        script(wine().parent_path() / "wineserver", "wineserver", action);
    }

    // Each call reads every event recorded so far, not only new ones. Any event other than
    // runtime-progress fails the test.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events_.events()) {
            EXPECT_EQ(name, "runtime-progress");
            out.push_back(payload["stage"]);
        }
        return out;
    }

    // Each test gets a fresh TempHome, so no prefix, log or record carries over between tests.
    tamsel::testing::TempHome home_;
    tamsel::testing::RecordingEvents events_;
};

TEST_F(WinePrefixSetUp, WinebootAndWineserverRunWithTheFourWineVariables) {
    // The code under test treats system.reg in the prefix as proof that wineboot finished, so a
    // successful run has to create it.
    fake_wine("touch \"$WINEPREFIX/system.reg\"");
    fake_wineserver("exit 0");
    ASSERT_TRUE(prepare_wine_prefix(events_, wine(), prefix()).has_value());

    EXPECT_EQ(stages(), std::vector<std::string>{"preparing"});
    EXPECT_EQ(read_file(record("wine-args")), "wineboot\n--init\n");
    EXPECT_EQ(read_file(record("wineserver-args")), "-w\n");
    // Both programs must get all four variables. The trailing newline in each expected line keeps
    // a longer value from passing as a match.
    for (const char* name : {"wine-env", "wineserver-env"}) {
        const std::string env = read_file(record(name));
        for (const std::string& line :
             {"WINEPREFIX=" + prefix().string() + "\n", std::string("WINEDEBUG=-all\n"),
              std::string("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d\n"),
              std::string(
                  "WINE_D3D_CONFIG=csmt=0x1,renderer=gl,shader_backend=glsl,strict_shader_math=0\n")}) {
            EXPECT_NE(env.find(line), std::string::npos) << name << " lacks " << line;
        }
    }
    EXPECT_NE(read_file(home_.log_file()).find("Creating the Wine folder at " + prefix().string()),
              std::string::npos);

    // Order counts as well as content: WINEPREFIX comes first, then the three fixed settings.
    const auto vars = wine_environment(prefix());
    ASSERT_EQ(vars.size(), 4u);
    EXPECT_EQ(vars[0], (std::pair<std::string, std::string>{"WINEPREFIX", prefix().string()}));
    EXPECT_EQ(vars[1].first, "WINEDEBUG");
    EXPECT_EQ(vars[2].first, "WINEDLLOVERRIDES");
    EXPECT_EQ(vars[3].first, "WINE_D3D_CONFIG");
}

// An existing system.reg marks the prefix as ready. The wine script would create "ran" if it were
// called, and the absent log file shows that nothing was logged either.
TEST_F(WinePrefixSetUp, APreparedPrefixRunsNothingAndSendsNothing) {
    fake_wine("touch '" + record("ran").string() + "'");
    write_file(prefix() / "system.reg", "WINE REGISTRY");
    ASSERT_TRUE(prepare_wine_prefix(events_, wine(), prefix()).has_value());
    EXPECT_FALSE(fs::exists(record("ran")));
    EXPECT_TRUE(events_.events().empty());
    EXPECT_FALSE(fs::exists(home_.log_file()));
}

// Each case rebuilds its scripts from scratch. A case where wine or wineserver is nullopt leaves
// that program absent. Errors are matched by their start only, because the rest, such as the exit
// status, varies.
TEST_F(WinePrefixSetUp, OutcomesOfTheTwoWinePrograms) {
    struct Case {
        std::string name;
        std::optional<std::string> wine;       // nullopt: no Wine program at all
        std::optional<std::string> wineserver; // nullopt: none beside it
        std::string error_start;               // empty: success
        bool wineserver_ran;
    };
    const std::vector<Case> cases = {
        {"wineboot fails", "exit 3", "exit 0", "setting up Wine failed (", false},
        {"no system.reg after a good run", "exit 0", "exit 0",
         "setting up Wine did not finish (no system.reg)", true},
        {"no wineserver beside Wine", "touch \"$WINEPREFIX/system.reg\"", std::nullopt, "", false},
        {"a failing wineserver is ignored", "touch \"$WINEPREFIX/system.reg\"", "exit 9", "", true},
        {"no Wine program", std::nullopt, std::nullopt, "could not start Wine: ", false},
    };
    for (const Case& c : cases) {
        // The previous case's scripts, registry and wineserver record are cleared, so a case
        // cannot pass on leftovers.
        fs::remove_all(home_.root() / "build");
        fs::remove_all(prefix());
        fs::remove(record("wineserver-args"));
        if (c.wine)
            fake_wine(*c.wine);
        if (c.wineserver)
            fake_wineserver(*c.wineserver);
        const auto prepared = prepare_wine_prefix(events_, wine(), prefix());
        if (c.error_start.empty()) {
            EXPECT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error();
        } else {
            ASSERT_FALSE(prepared.has_value()) << c.name;
            EXPECT_TRUE(prepared.error().starts_with(c.error_start)) << c.name << ": " << prepared.error();
        }
        EXPECT_EQ(fs::exists(record("wineserver-args")), c.wineserver_ran) << c.name;
    }
    // The comma operator writes the failing script first and then prepares. The prefix left by the
    // last case has no system.reg, so wineboot runs and its exit status 3 must show in the error.
    const auto failed = (fake_wine("exit 3"), prepare_wine_prefix(events_, wine(), prefix()));
    EXPECT_NE(failed.error().find('3'), std::string::npos) << failed.error();
}

TEST_F(WinePrefixSetUp, AWinebootPastItsLimitIsKilled) {
    // exec replaces the shell with sleep, so the process the code starts is the one that sleeps
    // and gets killed. The 30 s check shows it did not wait the full 60 s.
    fake_wine("exec sleep 60");
    PrefixSeams seams;
    seams.poll = 20ms;
    seams.wineboot_limit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto prepared = setup_wine_prefix(wine(), prefix(), seams);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "setting up Wine took too long");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(WinePrefixSetUp, AWineserverThatNeverSettlesEndsTheStepWithinItsBound) {
    fake_wine("touch \"$WINEPREFIX/system.reg\"");
    fake_wineserver("exec sleep 60");
    fs::create_directories(prefix());
    // A clock that moves ten seconds on every look, so the 120 s bound passes at once.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    PrefixSeams seams;
    seams.poll = 20ms;
    seams.wineboot_limit = std::chrono::hours(100);
    seams.now = [ticks] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 * (*ticks)++);
    };
    const auto started = std::chrono::steady_clock::now();
    const auto prepared = setup_wine_prefix(wine(), prefix(), seams);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(),
              "Wine was still busy after 120 seconds: a program may still be running in the "
              "game's Wine folder. Close it and press Play again.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

} // namespace

namespace {

// The prefix holds two directory links to a folder outside it. Siblings of the prefix (runtime and
// GameFiles) must survive, as must the linked folder's contents.
TEST(ResetWine, RemovesOnlyThePrefixAndNeverFollowsItsLinks) {
    tamsel::testing::TempHome home;
    const fs::path data = home.root() / "data" / "tamsel-launcher";
    write_file(data / "prefix" / "system.reg", "WINE REGISTRY");
    write_file(data / "prefix" / "drive_c" / "users" / "note.txt", "x");
    write_file(data / "runtime" / "0123456789abcdef" / "bin" / "wine", "#!/bin/sh\n");
    write_file(data / "GameFiles" / "Quenmoor.exe", "MZ");
    const fs::path outside = home.root() / "outside";
    write_file(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, data / "prefix" / "dosdevices-z");
    fs::create_directory_symlink(outside, data / "prefix" / "drive_c" / "linked");

    tamsel::AppState state;
    state.update_running = true;
    // An update in progress refuses even though the game-running check answers false. A running
    // game refuses on its own, and after both refusals the prefix is still intact.
    auto refused = reset_wine(state, [] { return false; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Wait for the current update to finish first.");
    state.update_running = false;
    refused = reset_wine(state, [] { return true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Close the game before resetting Wine.");
    EXPECT_TRUE(fs::exists(data / "prefix" / "system.reg"));

    // The installed build's wineserver is told to end the prefix's programs first.
    const fs::path build = data / "runtime" / "0123456789abcdef";
    write_file(build / ".tamsel-runtime-ready", std::string(64, 'a'));
    // The script records its arguments followed by WINEPREFIX. The expected "-k <prefix>"
    // therefore shows wineserver was called with -k and the prefix's variable set, through the
    // build named by runtime_wine_bin.
    write_file(build / "bin" / "wineserver",
               "#!/bin/sh\necho \"$@ $WINEPREFIX\" > '" + (home.root() / "wineserver-args").string() + "'\n");
    fs::permissions(build / "bin" / "wineserver", fs::perms::owner_all);
    tamsel::config::LauncherConfig settings = tamsel::config::load_config();
    settings.runtime_wine_bin = (build / "bin" / "wine").string();
    ASSERT_TRUE(tamsel::config::save_config(settings).has_value());

    ASSERT_TRUE(reset_wine(state, [] { return false; }).has_value());
    // symlink_status makes a link left at the prefix path still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "prefix")));
    EXPECT_EQ(read_file(home.root() / "wineserver-args"), "-k " + (data / "prefix").string() + "\n");
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(data / "runtime" / "0123456789abcdef" / "bin" / "wine"));
    EXPECT_TRUE(fs::exists(data / "GameFiles" / "Quenmoor.exe"));

    // Nothing left to remove is no failure.
    EXPECT_TRUE(reset_wine(state, [] { return false; }).has_value());
}

} // namespace
