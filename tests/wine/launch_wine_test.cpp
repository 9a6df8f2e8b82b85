// The launch road under Debian's Wine with the stand-in client: what the client
// receives, the log line, the wait for a client still running, the restart for
// Character Select and the exit line. All tests share one prepared Wine prefix.
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/system/launch.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One run of the stand-in as it recorded itself.
struct ClientRun {
    // A Windows-style path as the client saw it; it is compared against windows_dir().
    std::string cwd;
    std::vector<std::string> args;
    // Keyed by variable name, taken from the record's env.NAME=value lines.
    std::map<std::string, std::string> env;
};

// Each instance gets its own TempHome and copies the client build into a "Game Files" folder,
// whose name includes a space. The test reads the counters while launch code updates them, and the
// atomics keep those reads race-free whichever thread the callbacks run on.
struct WineClient {
    TempHome home;
    fs::path dir = home.root() / "Game Files";
    // A name of its own, so a client another test runs is never taken for ours.
    std::string executable = "Quenmoor" + std::to_string(::getpid()) + ".exe";
    std::atomic<int> presence_starts = 0;
    std::atomic<int> presence_stops = 0;

    WineClient() {
        fs::create_directories(dir);
        fs::copy_file(TAMSEL_STANDIN_CLIENT, dir / executable);
    }
    // Writes a file the copied client reads to choose its behaviour. For example,
    // standin-exit-code.txt holding 7 makes the log report exit status 7.
    void flag(const std::string& name, std::string_view content = "") { write_file(dir / name, content); }
    // The session id holds +, / and = so tests can check it reaches the client unchanged yet never
    // appears in the log. fr_FR arrives as Internationalization:Locale=3.
    LaunchRequest request() {
        return LaunchRequest{
            .install_dir = dir.string(),
            .executable = executable,
            .server_host = "game.tamsel.test",
            .login_port = 6112,
            .game_language = "fr_FR",
            .session_id = "Wine+Session/Token=",
            .wine_launch = runtime::WineLaunch{"/usr/bin/wine", TAMSEL_WINE_PREFIX},
        };
    }
    // Every presence start increments a counter and returns a stop callback that increments
    // another, so one launch should show one of each.
    LaunchSeams seams() {
        LaunchSeams s;
        s.start_presence = [this]() -> std::move_only_function<void()> {
            ++presence_starts;
            return [this] { ++presence_stops; };
        };
        return s;
    }
    // Records run from "[run]" to "end". A block without "end" is dropped, and a new "[run]"
    // discards it. For "env.WINEDEBUG=-all", eq is 13, so the name is substr(4, 9) = "WINEDEBUG"
    // and the value is "-all".
    std::vector<ClientRun> runs() const {
        std::vector<ClientRun> runs;
        std::istringstream in(read_file(dir / "standin-record.txt"));
        std::optional<ClientRun> run;
        for (std::string line; std::getline(in, line);) {
            if (line == "[run]") {
                run.emplace();
            } else if (line == "end" && run) {
                runs.push_back(std::move(*run));
                run.reset();
            } else if (run && line.starts_with("cwd=")) {
                run->cwd = line.substr(4);
            } else if (run && line.starts_with("arg=")) {
                run->args.push_back(line.substr(4));
            } else if (run && line.starts_with("env.")) {
                const auto eq = line.find('=');
                run->env[line.substr(4, eq - 4)] = line.substr(eq + 1);
            }
        }
        return runs;
    }
    std::string log() const { return read_file(home.log_file()); }
    std::size_t count_in_log(const std::string& what) const {
        const std::string text = log();
        std::size_t n = 0;
        // Searching again from at + 1 counts overlapping matches too.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // Waits (Wine may take a while to start on a loaded machine) until `done` holds.
    template <class F> bool eventually(F done, std::chrono::seconds limit = 90s) const {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until;) {
            if (done())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    bool exited(std::size_t times) const {
        // Counts exit lines for this test's own executable name, so only its runs count.
        return eventually([&] { return count_in_log("[INFO] " + executable + " exited after ") >= times; });
    }
    // Prefixes Z: and turns slashes into backslashes. For example, /tmp/h/Game Files becomes
    // Z:\tmp\h\Game Files.
    std::string windows_dir() const {
        std::string path = "Z:" + dir.string();
        for (char& c : path)
            if (c == '/')
                c = '\\';
        return path;
    }
};

// Sets one variable of the launcher for a test and puts back the old value.
struct ScopedVariable {
    std::string name;
    // nullopt means the variable was unset, so the destructor removes it instead of setting it
    // empty.
    std::optional<std::string> old;
    ScopedVariable(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str()))
            old = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

} // namespace

TEST(WineLaunch, ClientGetsItsArgumentsFolderAndWineVariablesAndTheLogHidesTheSession) {
    WineClient client;
    client.flag("standin-exit-code.txt", "7");
    // The launcher's own values must not reach Wine: ours win, image traces go.
    ScopedVariable debug("WINEDEBUG", "+all");
    // Comes back as "/usr/bin": the entry under the .mount_ folder is removed from the list.
    ScopedVariable probe("TAMSEL_STANDIN_PROBE", "/tmp/.mount_abc/usr/bin:/usr/bin");
    LaunchRequest request = client.request();
    // The Portrait entry is kept and placed after the launcher's own arguments. Nope=1 is dropped,
    // and the drop is logged.
    request.launch_arguments = "Portrait:UploadUrl=https://www.tamsel.test/p Nope=1";

    // launch_client returns once the client has started, so the exit is awaited through the log.
    ASSERT_TRUE(launch_client(std::move(request), client.seams()));
    ASSERT_TRUE(client.exited(1)) << client.log();

    const std::vector<ClientRun> runs = client.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cwd, client.windows_dir());
    EXPECT_EQ(runs[0].args,
              (std::vector<std::string>{
                  "Internationalization:Locale=3", "Server=game.tamsel.test:6112",
                  "SessionId=Wine+Session/Token=", "Portrait:UploadUrl=https://www.tamsel.test/p"}));
    EXPECT_EQ(runs[0].env.at("WINEPREFIX"), TAMSEL_WINE_PREFIX);
    EXPECT_EQ(runs[0].env.at("WINEDEBUG"), "-all");
    EXPECT_EQ(runs[0].env.at("WINEDLLOVERRIDES"), "mscoree,mshtml=;winemenubuilder.exe=d");
    EXPECT_EQ(runs[0].env.at("WINE_D3D_CONFIG"),
              "csmt=0x1,renderer=gl,shader_backend=glsl,strict_shader_math=0");
    EXPECT_EQ(runs[0].env.at("TAMSEL_STANDIN_PROBE"), "/usr/bin");

    const std::string log = client.log();
    EXPECT_NE(
        log.find("[INFO] Launching " + (client.dir / client.executable).string() +
                 " through Wine (/usr/bin/wine) with args: Internationalization:Locale=3 "
                 "Server=game.tamsel.test:6112 SessionId=*** Portrait:UploadUrl=https://www.tamsel.test/p\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[WARN] Ignoring launch argument from server: Nope=1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Wine+Session"), std::string::npos) << log;
    EXPECT_NE(log.find("s with status: exit status: 7\n"), std::string::npos) << log;
    EXPECT_EQ(client.presence_starts, 1);
    EXPECT_EQ(client.presence_stops, 1);
}

TEST(WineLaunch, CharacterSelectRequestRestartsTheClientOnce) {
    WineClient client;
    client.flag("UserOptions.ini", "[Video]\r\nWidth=800\r\n");
    client.flag("standin-select.flag");
    std::promise<void> asked;
    std::atomic<int> calls = 0;
    LaunchRequest first = client.request();
    // Guarding on the first call keeps set_value from running twice on the same promise, which
    // would throw.
    first.on_exit = [&] {
        if (++calls == 1)
            asked.set_value();
    };
    ASSERT_TRUE(launch_client(std::move(first), client.seams()));
    ASSERT_EQ(asked.get_future().wait_for(90s), std::future_status::ready) << client.log();
    // The page answers the event by running Play again.
    LaunchRequest second = client.request();
    second.on_exit = [&] { ++calls; };
    ASSERT_TRUE(launch_client(std::move(second), client.seams()));
    ASSERT_TRUE(client.exited(2)) << client.log();

    EXPECT_EQ(client.runs().size(), 2u);
    // Still 1 after both runs have exited, so the second launch's on_exit was never called.
    EXPECT_EQ(calls, 1);
    // The client's request went; the player's own options stayed as they were.
    EXPECT_EQ(read_file(client.dir / "UserOptions.ini"), "[Video]\r\nWidth=800\r\n[TamselLauncher]\r\n");
    const std::string log = client.log();
    const auto select = log.find("[INFO] Player chose Character Select in game; starting the client again\n");
    const auto first_exit = log.find("[INFO] " + client.executable + " exited after ");
    ASSERT_NE(select, std::string::npos) << log;
    // The restart line must come before the first run's exit line, and it appears exactly once.
    EXPECT_LT(select, first_exit);
    EXPECT_EQ(client.count_in_log("Player chose Character Select"), 1u) << log;
}

TEST(WineLaunch, WaitsForAClientStillRunningAndGivesUpAtTheDeadline) {
    WineClient client;
    // The wait flag keeps the client running until standin-exit.flag appears.
    client.flag("standin-wait.flag");
    ASSERT_TRUE(launch_client(client.request(), client.seams()));
    ASSERT_TRUE(client.eventually([&] { return client.runs().size() == 1; })) << client.log();

    // Still running: refused after the (shortened) deadline, nothing started.
    LaunchSeams short_wait = client.seams();
    // Shortened to 1 s so the refusal comes quickly. The refused launch logs the waiting line once
    // and then the warning.
    short_wait.previous_client_wait = 1s;
    auto refused = launch_client(client.request(), short_wait);
    const std::string text =
        client.executable +
        " is still shutting down from your last session. Wait a few seconds and click Play again.";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), text);
    EXPECT_EQ(client.count_in_log("[WARN] " + text + "\n"), 1u) << client.log();
    EXPECT_EQ(client.runs().size(), 1u);

    // Told to exit while the next launch waits (once it has said so in the log, however
    // slow the machine): that launch goes on without a warning.
    const std::string waiting =
        client.executable + " still running from a previous session, waiting for it to exit";
    std::thread release([&] {
        // Waits for the second waiting line, the one from this launch and not the refused one,
        // before letting the running client exit.
        client.eventually([&] { return client.count_in_log(waiting) >= 2; });
        client.flag("standin-exit.flag");
    });
    // Without the wait flag, the second run exits by itself with status 0.
    fs::remove(client.dir / "standin-wait.flag");
    auto started = launch_client(client.request(), client.seams());
    release.join();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(client.exited(2)) << client.log();
    EXPECT_EQ(client.runs().size(), 2u);
    EXPECT_EQ(client.count_in_log(waiting), 2u);
    // The only warning is the earlier refusal. The launch that waited and then went on added none.
    EXPECT_EQ(client.count_in_log("[WARN]"), 1u) << client.log();
    EXPECT_EQ(client.count_in_log("s with status: exit status: 0\n"), 2u) << client.log();
}
