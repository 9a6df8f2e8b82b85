// Child processes: the environment the Wine road's programs inherit, and a real
// spawned child showing its environment, working folder, streams, session and that
// none of the launcher's descriptors reach it.
#include "commands/system/child_process.hpp"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::optional<std::string> kNoMount;

// Sets the variables for one test and puts back what stood there before.
class ScopedEnv {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::optional<std::string> value_of(const EnvironmentList& env, const std::string& name) {
    for (const auto& [n, v] : env)
        if (n == name)
            return v;
    return std::nullopt;
}

} // namespace

TEST(ChildEnvironment, DropsMountEntriesAndAppImageVariables) {
    struct Case {
        const char* what;
        EnvironmentList env;
        std::optional<std::string> mount;
        std::vector<EnvChange> changes;
    };
    const std::string bad = "/opt/\xff/.mount_x"; // not UTF-8
    const Case cases[] = {
        {"mount entry and empty entry both go",
         {{"PATH", "/usr/bin:/tmp/.mount_ab12/usr/bin::/bin"}},
         kNoMount,
         {{"PATH", "/usr/bin:/bin"}}},
        {"a list left empty is removed, not set to an empty text",
         {{"LD_LIBRARY_PATH", "/tmp/.mount_ab12/usr/lib"}},
         kNoMount,
         {{"LD_LIBRARY_PATH", std::nullopt}}},
        {"only empty entries besides the mount entry count as nothing left",
         {{"XDG_DATA_DIRS", ":/tmp/.mount_q/share:"}},
         kNoMount,
         {{"XDG_DATA_DIRS", std::nullopt}}},
        {"two colons in a row without a mount entry pass unchanged",
         {{"PATH", "/usr/bin::/bin"}},
         kNoMount,
         {}},
        {"a single folder value inside a mount is removed",
         {{"GSETTINGS_SCHEMA_DIR", "/tmp/.mount_zz/usr/share/glib-2.0/schemas"}},
         kNoMount,
         {{"GSETTINGS_SCHEMA_DIR", std::nullopt}}},
        {"AppImage variables pass when no mount folder is known",
         {{"APPDIR", "/tmp/.mount_ab12"},
          {"APPIMAGE", "/home/p/t.AppImage"},
          {"ARGV0", "t"},
          {"OWD", "/home/p"}},
         kNoMount,
         {}},
        {"AppImage variables go when the mount folder is known, whatever their value",
         {{"APPDIR", "/tmp/.mount_ab12"},
          {"APPIMAGE", "/home/p/t.AppImage"},
          {"ARGV0", "t"},
          {"OWD", "/home/p"}},
         "/tmp/.mount_ab12",
         {{"APPDIR", std::nullopt},
          {"APPIMAGE", std::nullopt},
          {"ARGV0", std::nullopt},
          {"OWD", std::nullopt}}},
        {"entries beginning with the known mount folder go even without the marker",
         {{"PATH", "/run/img/usr/bin:/usr/bin"}},
         "/run/img",
         {{"PATH", "/usr/bin"}}},
        {"AppImage names are case-sensitive",
         {{"appdir", "/tmp/.mount_ab12"}},
         "/tmp/.mount_ab12",
         {{"appdir", std::nullopt}}},
        {"a value that is not UTF-8 is never changed",
         {{"PATH", bad}, {"APPDIR", "/run/img/\xff"}},
         "/run/img",
         {}},
        {"a name that is not UTF-8 is still examined",
         {{"X\xff", "/tmp/.mount_a/bin:/bin"}},
         kNoMount,
         {{"X\xff", "/bin"}}},
        {"order follows the environment, untouched variables give no change",
         {{"HOME", "/home/p"}, {"PYTHONPATH", "/tmp/.mount_a/py"}, {"PATH", "/tmp/.mount_a/bin:/bin"}},
         kNoMount,
         {{"PYTHONPATH", std::nullopt}, {"PATH", "/bin"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitized_environment(c.env, c.mount), c.changes) << c.what;
    }
}

TEST(ChildEnvironment, SanitizedCommandAppliesTheChangesAndLaterVariablesWin) {
    // The test program itself lies below the folder, so the launcher counts as
    // running from an image mounted there.
    const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
    ScopedEnv env;
    env.set("APPDIR", exe_dir);
    env.set("APPIMAGE", "/home/p/t.AppImage");
    env.set("TAMSEL_TEST_LIST", exe_dir + "/lib:/usr/lib");
    env.set("WINEDEBUG", "/tmp/.mount_x/whatever");
    ASSERT_EQ(appimage_mount_dir(), exe_dir);

    ChildCommand command = sanitized_command("/usr/bin/wine");
    EXPECT_EQ(command.program, "/usr/bin/wine");
    EXPECT_TRUE(command.args.empty());
    EXPECT_FALSE(command.working_dir);
    EXPECT_FALSE(value_of(command.environment, "APPDIR"));
    EXPECT_FALSE(value_of(command.environment, "APPIMAGE"));
    EXPECT_EQ(value_of(command.environment, "TAMSEL_TEST_LIST"), "/usr/lib");
    EXPECT_FALSE(value_of(command.environment, "WINEDEBUG"));
    EXPECT_EQ(value_of(command.environment, "HOME"),
              std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt);

    command.set_env("WINEDEBUG", "-all");
    command.set_env("TAMSEL_TEST_LIST", "/x");
    EXPECT_EQ(value_of(command.environment, "WINEDEBUG"), "-all");
    EXPECT_EQ(value_of(command.environment, "TAMSEL_TEST_LIST"), "/x");

    // Not below the folder: no image, so nothing is known to remove.
    env.set("APPDIR", "/nonexistent/elsewhere");
    EXPECT_FALSE(appimage_mount_dir());
    env.set("APPDIR", exe_dir + "x"); // a sibling whose name only starts the same
    EXPECT_FALSE(appimage_mount_dir());
}

TEST(ChildProcess, ChildGetsItsEnvironmentFolderNullStreamsAndNoLauncherDescriptor) {
    TempHome home;
    const fs::path work = home.root() / "work dir";
    fs::create_directories(work);
    // A descriptor opened without close-on-exec, as a careless library might.
    int leaky = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaky, 3);

    ChildCommand command;
    command.program = "/bin/sh";
    // Only shell built-ins before the first redirection, so the shell itself opens
    // nothing while it looks at its own descriptors.
    command.args = {"-c",
                    "for n in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 "
                    "29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 "
                    "58 59 60 61 62 63 64; do [ -e /proc/$$/fd/$n ] && open=\"$open $n\"; "
                    "[ /proc/$$/fd/$n -ef /dev/null ] && null=\"$null $n\"; done; "
                    "echo \"open:$open null:$null\" > fds; pwd > cwd; env > env; cat /proc/$$/stat > stat"};
    command.environment = {{"PATH", "/usr/bin:/bin"}, {"ONLY_THIS", "yes it is"}};
    command.working_dir = work;
    command.null_streams = true;
    command.new_session = true;
    auto pid = spawn_child(command);
    ::close(leaky);
    ASSERT_TRUE(pid) << pid.error();
    auto exit = wait_child(*pid);
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_TRUE(exit->success()) << exit->describe();

    EXPECT_EQ(read_file(work / "cwd"), work.string() + "\n");
    const std::string env = read_file(work / "env");
    EXPECT_NE(env.find("ONLY_THIS=yes it is\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("XDG_CONFIG_HOME="), std::string::npos) << "the launcher's own environment leaked";

    // Exactly 0, 1 and 2, all on the null device.
    EXPECT_EQ(read_file(work / "fds"), "open: 0 1 2 null: 0 1 2\n");

    // Field 6 of stat is the session: the child leads its own.
    std::istringstream stat(read_file(work / "stat").substr(read_file(work / "stat").rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    stat >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, std::to_string(*pid));
}

TEST(ChildProcess, ExitIsDescribedAsStatusOrSignal) {
    struct Case {
        const char* what;
        std::string script;
        bool success;
        std::string text;
    };
    const Case cases[] = {
        {"clean exit", "exit 0", true, "exit status: 0"},
        {"failing exit", "exit 3", false, "exit status: 3"},
        {"killed", "kill -9 $$", false, "signal: 9"},
    };
    for (const Case& c : cases) {
        ChildCommand command;
        command.program = "/bin/sh";
        command.args = {"-c", c.script};
        auto exit = run_child(command, std::chrono::seconds(20));
        ASSERT_TRUE(exit) << c.what << ": " << exit.error();
        EXPECT_EQ(exit->success(), c.success) << c.what;
        EXPECT_EQ(exit->describe(), c.text) << c.what;
    }
}

TEST(ChildProcess, RunPastItsLimitIsKilledWithItsGroupAndNamed) {
    TempHome home;
    ChildCommand command;
    command.program = "/bin/sh";
    // The helper in the background would outlive a kill of the shell alone.
    command.args = {"-c", "sleep 60 & echo $! > helper; wait"};
    command.working_dir = home.root();
    command.new_session = true;
    // On a busy machine the shell can be killed before it has started the helper; then
    // there is no helper to look for, and the run is tried again with a longer limit.
    const struct {
        std::chrono::milliseconds limit;
        const char* text;
    } tries[] = {{300ms, "sh did not finish within 0.3 seconds"},
                 {3000ms, "sh did not finish within 3 seconds"},
                 {30000ms, "sh did not finish within 30 seconds"}};
    std::string helper_text;
    for (const auto& t : tries) {
        fs::remove(home.root() / "helper");
        auto started = std::chrono::steady_clock::now();
        auto exit = run_child(command, t.limit);
        ASSERT_FALSE(exit);
        EXPECT_EQ(exit.error(), t.text);
        // Far below the helper's minute, with room for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, t.limit + std::chrono::seconds(20));
        helper_text = read_file(home.root() / "helper");
        if (helper_text.find('\n') != std::string::npos)
            break;
    }
    ASSERT_NE(helper_text.find('\n'), std::string::npos) << "the shell never started its helper";
    const pid_t helper = std::stoi(helper_text);
    // The helper was killed with the group; it is reaped by init shortly after.
    bool gone = false;
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !gone && std::chrono::steady_clock::now() < give_up;) {
        std::string stat = read_file("/proc/" + std::to_string(helper) + "/stat");
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone)
            ::usleep(10000);
    }
    EXPECT_TRUE(gone);
}

TEST(ChildProcess, ProgramThatCannotStartCarriesTheSystemText) {
    ChildCommand command;
    command.program = "/nonexistent/program";
    auto pid = spawn_child(command);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), "No such file or directory");
    auto run = run_child(command, std::chrono::seconds(1));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "No such file or directory");
}
