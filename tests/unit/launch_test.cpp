// Starting the game client: the command line it gets, the server settings that may
// reach it, the log line that hides the session, the checks and the wait before the
// start. A small script stands in for the client on the direct road; the road
// through Wine is covered by the Wine tests with the stand-in client.
#include "commands/system/launch.hpp"

#include <atomic>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "deployment.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Upper-cases ASCII letters only. Other bytes pass unchanged, so a host name in capitals differs
// from the listed one only in case.
std::string text_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Joins n copies of s; an n of 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// A private install folder with a script standing in for the client: it appends its
// working folder and arguments to record.txt. Its name is unique to this process, so
// clients that other tests run at the same time are never taken for a previous one.
struct ScriptClient {
    // Gives each client its own root and log file; log() reads that file.
    TempHome home;
    // The space in the folder name checks that the working folder reaches the client whole, as the
    // cwd line in record.txt shows.
    fs::path dir = home.root() / "Game Files";
    std::string executable = "Probe" + std::to_string(::getpid()) + ".exe";
    // Atomic because the presence callbacks may run on a thread other than the test's while the
    // test reads the counts.
    std::atomic<int> presence_starts = 0;
    std::atomic<int> presence_stops = 0;

    // body runs after the record is written to record.tmp and before the rename, so record.txt
    // appears only once the arguments and any extra work are both done. Because of the rename,
    // record() never reads a half-written file.
    explicit ScriptClient(std::string_view body = "") {
        fs::create_directories(dir);
        write_file(dir / executable,
                   "#!/bin/sh\n"
                   "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > record.tmp\n" +
                       std::string(body) + "\nmv record.tmp record.txt\n");
        // owner_all gives the script the execute bit it needs to be started.
        fs::permissions(dir / executable, fs::perms::owner_all);
    }
    // es_419 maps to locale 15. The session id carries +, / and =, so the tests can check both
    // that it is passed exactly and that it is masked in the log.
    LaunchRequest request() {
        return LaunchRequest{
            .install_dir = dir.string(),
            .executable = executable,
            .server_host = "game.tamsel.test",
            .login_port = 6112,
            .game_language = "es_419",
            .session_id = "s3cr3t+Tok/en=",
        };
    }
    // Counts each presence start and hands back a stop function that counts stops. Tests use this
    // to check that one start is matched by one stop and that a failed launch starts none.
    LaunchSeams seams() {
        LaunchSeams s;
        s.start_presence = [this]() -> std::move_only_function<void()> {
            ++presence_starts;
            return [this] { ++presence_stops; };
        };
        return s;
    }
    // Polls every 10 ms until record.txt exists; an empty string means the script did not finish
    // within the limit.
    std::string record(std::chrono::seconds limit = 20s) {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until;) {
            if (fs::exists(dir / "record.txt"))
                return read_file(dir / "record.txt");
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }
    std::string log() const { return read_file(home.log_file()); }
    // The exit watcher's last line, once the client has ended.
    bool wait_for_exit_line(std::chrono::seconds limit = 20s) {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until;) {
            if (log().find(executable + " exited after") != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

} // namespace

// Only exact, case-sensitive codes map. Wrong case, an unknown code, an empty string and a
// trailing space all fall back to 8.
TEST(LocaleCode, MapsExactLanguageCodesAndFallsBackToEight) {
    const std::pair<const char*, int> cases[] = {
        {"de_DE", 2},   {"fr_FR", 3}, {"en_GB", 4}, {"ja_JP", 5}, {"en_US", 8}, {"es_ES", 9},
        {"es_419", 15}, {"en_us", 8}, {"DE_de", 8}, {"pt_BR", 8}, {"", 8},      {"es_419 ", 8},
    };
    for (const auto& [language, code] : cases)
        EXPECT_EQ(locale_code(language), code) << language;
}

// Only an argument that starts with SessionId=, in exactly that case, is masked, and its whole
// value is replaced, even an empty one. format_launch_args masks each argument that way and joins
// them with single spaces; an empty list gives an empty string.
TEST(LaunchLogForm, HidesTheWholeSessionArgumentOnly) {
    EXPECT_EQ(mask_session_arg("SessionId=abc"), "SessionId=***");
    EXPECT_EQ(mask_session_arg("SessionId="), "SessionId=***");
    EXPECT_EQ(mask_session_arg("SessionIdx=abc"), "SessionIdx=abc");
    EXPECT_EQ(mask_session_arg("sessionid=abc"), "sessionid=abc");
    EXPECT_EQ(mask_session_arg("x SessionId=abc"), "x SessionId=abc");
    EXPECT_EQ(format_launch_args({"Internationalization:Locale=8", "Server=h:1", "SessionId=tok", "A=b"}),
              "Internationalization:Locale=8 Server=h:1 SessionId=*** A=b");
    EXPECT_EQ(format_launch_args({}), "");
}

// In these cases a token is accepted only when its key is one of the two listed ones in exactly
// that case. Its value must be an http or https URL without user or password whose host, ignoring
// case, equals a deployment host name; port, path and query are free. An accepted token passes
// byte for byte, and each token lands in exactly one of the two lists.
TEST(ServerLaunchArgs, AcceptsOnlyKnownKeysWithHttpAddressesOnTheDeploymentHosts) {
    const std::string site(deployment::kSiteHost), content(deployment::kContentHost),
        game(deployment::kGameHost);
    struct Case {
        const char* what;
        std::string token;
        bool accepted;
    };
    const Case cases[] = {
        {"https on the site host", "Portrait:UploadUrl=https://" + site + "/upload", true},
        {"http on the game host", "AssetDelivery:IndirectServerAddress=http://" + game + "/", true},
        {"port, path and query are free",
         "AssetDelivery:IndirectServerAddress=https://" + content + ":8443/a/b?c=d=e", true},
        {"host in capitals", "Portrait:UploadUrl=HTTPS://" + text_upper(site) + "/", true},
        {"no equals sign", "Portrait:UploadUrl", false},
        {"key in other case", "portrait:uploadurl=https://" + site + "/", false},
        {"another key", "Debug:Server=https://" + site + "/", false},
        {"empty value", "Portrait:UploadUrl=", false},
        {"double quote", "Portrait:UploadUrl=https://" + site + "/\"x", false},
        {"not a URL", "Portrait:UploadUrl=just-text", false},
        {"relative URL", "Portrait:UploadUrl=/upload", false},
        {"scheme ftp", "Portrait:UploadUrl=ftp://" + site + "/", false},
        {"user name", "Portrait:UploadUrl=https://me@" + site + "/", false},
        {"password", "Portrait:UploadUrl=https://:pw@" + site + "/", false},
        {"host outside the list", "Portrait:UploadUrl=https://other.tamsel.test/", false},
        {"host that only ends like a listed one", "Portrait:UploadUrl=https://evil" + site + "/", false},
        {"an address instead of a name", "Portrait:UploadUrl=https://127.0.0.1/", false},
    };
    for (const Case& c : cases) {
        const FilteredLaunchArgs r = filter_server_launch_args(c.token);
        EXPECT_EQ(r.accepted.size(), c.accepted ? 1u : 0u) << c.what;
        EXPECT_EQ(r.rejected.size(), c.accepted ? 0u : 1u) << c.what;
        if (c.accepted && !r.accepted.empty()) {
            EXPECT_EQ(r.accepted[0], c.token) << c.what << ": passed unchanged";
        }
        if (!c.accepted && !r.rejected.empty()) {
            EXPECT_EQ(r.rejected[0], c.token) << c.what;
        }
    }
}

// Tokens are split at ASCII white space and at several multibyte white-space characters, and both
// the accepted and the rejected tokens keep their input order. A rejected token is cut to 200
// characters, counted as characters and not bytes, so the 998-byte X= token becomes 2 + 198 × 2 =
// 398 bytes.
TEST(ServerLaunchArgs, SplitsAtUnicodeWhiteSpaceKeepsOrderAndCutsTheLogForm) {
    const std::string good1 = "Portrait:UploadUrl=https://" + std::string(deployment::kSiteHost) + "/u";
    const std::string good2 =
        "AssetDelivery:IndirectServerAddress=https://" + std::string(deployment::kContentHost) + "/a";
    const std::string long_bad = "X=" + repeat("\xc3\xa9", 498); // 500 characters, 998 bytes
    // The separators include leading white space, a blank line and multibyte ones between tokens;
    // the final run of VT, FF and CR trails the last token and adds nothing.
    const std::string text = " \t" + good2 + "\n\nbad1\xe3\x80\x80" + good1 + "\xc2\xa0" + long_bad +
                             "\xe2\x80\xa8" + "bad2\xc2\x85\v\f\r";
    const FilteredLaunchArgs r = filter_server_launch_args(text);
    EXPECT_EQ(r.accepted, (std::vector<std::string>{good2, good1}));
    ASSERT_EQ(r.rejected.size(), 3u);
    EXPECT_EQ(r.rejected[0], "bad1");
    EXPECT_EQ(r.rejected[1], "X=" + repeat("\xc3\xa9", 198)); // 200 characters
    EXPECT_EQ(r.rejected[2], "bad2");

    // Input holding nothing, or only white space, yields no tokens at all.
    for (const char* blank : {"", "   ", "\t\n\xe3\x80\x80"}) {
        const FilteredLaunchArgs none = filter_server_launch_args(blank);
        EXPECT_TRUE(none.accepted.empty() && none.rejected.empty()) << blank;
    }
    // A zero-width space is no white space: it stays inside the token.
    EXPECT_EQ(filter_server_launch_args("a\xe2\x80\x8b"
                                        "b")
                  .rejected,
              (std::vector<std::string>{"a\xe2\x80\x8b"
                                        "b"}));
}

// A process counts as the client when any of its arguments, after the last / or \, equals the name
// ignoring case. A longer name, or a name inside a longer argument, does not match.
TEST(ClientRunning, FindsAProcessByTheBaseNameOfAnyArgument) {
    // The pid in the name keeps processes from test runs happening at the same time out of the
    // match.
    const std::string unique = "Probe" + std::to_string(::getpid()) + "Running.exe";
    struct Case {
        const char* what;
        std::string argument;
        bool found;
    };
    const Case cases[] = {
        {"Windows path in other case", "C:\\Games\\" + text_upper(unique), true},
        {"Unix path", "/opt/game/" + unique, true},
        {"bare name", unique, true},
        {"name with more after it", unique + ".bak", false},
        {"name with more before it", "x" + unique, false},
        {"name inside a longer argument", "--exe=" + unique + "x", false},
    };
    for (const Case& c : cases) {
        ChildCommand command;
        command.program = "/bin/sh";
        command.args = {"-c", "sleep 30; true", c.argument}; // the last one is the shell's $0
        // A new session makes the shell the leader of its own group, so killing the negated pid
        // below ends the shell and its sleep together.
        command.new_session = true;
        auto pid = spawn_child(command);
        ASSERT_TRUE(pid) << pid.error();
        // Right after the start the child may not have become the shell yet: wait until
        // its command line is the shell's, however long a busy machine takes.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             read_file("/proc/" + std::to_string(*pid) + "/cmdline").find("sleep 30; true") ==
                 std::string::npos &&
             std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(is_client_running(unique), c.found) << c.what;
        ::kill(-*pid, SIGKILL);
        (void)wait_child(*pid);
    }
    // With every shell killed and reaped, nothing may match any more.
    EXPECT_FALSE(is_client_running(unique));
}

// The launcher's own arguments come first: locale, then server host and port, then the session.
// The accepted server tokens follow in input order, while Bogus=1 and the ftp URL are dropped with
// one warning each, both logged before the Launching line.
TEST(LaunchClient, StartsTheClientWithItsArgumentsAndLogsTheSessionHidden) {
    ScriptClient client;
    // A request left by an earlier session must be gone before the client starts.
    write_file(client.dir / "UserOptions.ini", "[TamselLauncher]\nReturnToCharacterSelect=1\n");
    const std::string site(deployment::kSiteHost), content(deployment::kContentHost);
    const std::string up = "Portrait:UploadUrl=https://" + site + "/up";
    const std::string asset = "AssetDelivery:IndirectServerAddress=https://" + content + ":8443/x?y=1";
    LaunchRequest request = client.request();
    request.launch_arguments =
        "Bogus=1 " + up + "\tPortrait:UploadUrl=ftp://" + site + "/\xe3\x80\x80" + asset;
    std::atomic<int> exits = 0;
    request.on_exit = [&] { ++exits; };

    ASSERT_TRUE(launch_client(std::move(request), client.seams()));
    EXPECT_EQ(client.record(), "cwd=" + client.dir.string() +
                                   "\n"
                                   "arg=Internationalization:Locale=15\n"
                                   "arg=Server=game.tamsel.test:6112\n"
                                   "arg=SessionId=s3cr3t+Tok/en=\n"
                                   "arg=" +
                                   up + "\narg=" + asset + "\n");
    // Waiting for the exit line lets the watcher finish, so the presence stop and the cleared
    // UserOptions.ini can be checked without racing it.
    ASSERT_TRUE(client.wait_for_exit_line());
    EXPECT_EQ(client.presence_starts, 1);
    EXPECT_EQ(client.presence_stops, 1);
    EXPECT_EQ(exits, 0) << "the stale request restarted the client";
    // The stale request was stripped from UserOptions.ini, leaving only its section header.
    EXPECT_EQ(read_file(client.dir / "UserOptions.ini"), "[TamselLauncher]\n");

    const std::string log = client.log();
    // The raw session appears nowhere in the log, including the Launching line.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    const auto warn1 = log.find("[WARN] Ignoring launch argument from server: Bogus=1\n");
    const auto warn2 =
        log.find("[WARN] Ignoring launch argument from server: Portrait:UploadUrl=ftp://" + site + "/\n");
    const auto launching = log.find("[INFO] Launching " + (client.dir / client.executable).string() +
                                    " with args: Internationalization:Locale=15 Server=game.tamsel.test:6112 "
                                    "SessionId=*** " +
                                    up + " " + asset + "\n");
    ASSERT_NE(warn1, std::string::npos) << log;
    ASSERT_NE(warn2, std::string::npos) << log;
    ASSERT_NE(launching, std::string::npos) << log;
    EXPECT_LT(warn1, warn2);
    EXPECT_LT(warn2, launching);
    EXPECT_NE(log.find("[INFO] " + client.executable + " exited after "), std::string::npos) << log;
    // The watcher writes the status line once the script ends with code 0.
    EXPECT_NE(log.find("s with status: exit status: 0\n"), std::string::npos) << log;
}

// The first twenty rejected tokens are logged one by one, and beyond that one summary line gives
// the rest. For 200000 rejected tokens that is 20 lines plus a summary of 200000 − 20 = 199980.
TEST(LaunchClient, AFloodOfRejectedArgumentsLogsTheFirstTwentyAndACount) {
    const std::string up = "Portrait:UploadUrl=https://" + std::string(deployment::kSiteHost) + "/up";
    struct Case {
        std::size_t rejected;
        std::string summary; // "" when every rejected token has its own line
    };
    const Case cases[] = {
        {20, ""},
        {21, "Ignoring 1 more launch arguments from server, not logged one by one"},
        {200'000, "Ignoring 199980 more launch arguments from server, not logged one by one"},
    };
    for (const Case& c : cases) {
        ScriptClient client;
        LaunchRequest request = client.request();
        std::string arguments;
        // Each Bogus key is unknown, so every such token is rejected; the trailing space separates
        // it from the next token.
        for (std::size_t i = 0; i < c.rejected; ++i)
            arguments += "Bogus" + std::to_string(i) + "=1 ";
        request.launch_arguments = arguments + up; // an accepted one after the flood
        ASSERT_TRUE(launch_client(std::move(request), client.seams())) << c.rejected;
        // The accepted token after the flood still reaches the client as its last argument.
        EXPECT_TRUE(client.record().ends_with("arg=" + up + "\n")) << c.rejected;
        ASSERT_TRUE(client.wait_for_exit_line()) << c.rejected;

        std::vector<std::string> warnings;
        std::istringstream log(client.log());
        for (std::string line; std::getline(log, line);) {
            // Keeps only the text after the 7-character [WARN] tag, so the comparison ignores
            // whatever comes before it on the line.
            if (const auto at = line.find("[WARN] "); at != std::string::npos)
                warnings.push_back(line.substr(at + 7));
        }
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < std::min<std::size_t>(c.rejected, 20); ++i)
            expected.push_back("Ignoring launch argument from server: Bogus" + std::to_string(i) + "=1");
        if (!c.summary.empty())
            expected.push_back(c.summary);
        EXPECT_EQ(warnings, expected) << c.rejected;
    }
}

// Neither a missing launch_arguments nor one holding only white space adds arguments or warnings.
// pt_BR has no code of its own and gets 8.
TEST(LaunchClient, WithoutServerArgumentsTheClientGetsTheThreeLauncherArguments) {
    for (std::optional<std::string> arguments :
         {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
        ScriptClient client;
        LaunchRequest request = client.request();
        request.game_language = "pt_BR";
        request.launch_arguments = arguments;
        ASSERT_TRUE(launch_client(std::move(request), client.seams()));
        EXPECT_EQ(client.record(),
                  "cwd=" + client.dir.string() +
                      "\narg=Internationalization:Locale=8\narg=Server=game.tamsel.test:6112\n"
                      "arg=SessionId=s3cr3t+Tok/en=\n");
        ASSERT_TRUE(client.wait_for_exit_line());
        EXPECT_EQ(client.log().find("[WARN]"), std::string::npos) << client.log();
    }
}

// The executable is checked before the session. A missing session fails without any log entry,
// while the other failures are logged as errors. A directory in the executable's place passes the
// existence check but cannot be started, and in no case is the presence started or on_exit called.
TEST(LaunchClient, ChecksComeInOrderAndNoFailureStartsAnything) {
    struct Case {
        const char* what;
        bool remove_client;
        bool folder_instead;
        std::string session;
        std::string error_start;
        bool logged_error;
    };
    const Case cases[] = {
        {"missing client wins over a missing session", true, false, "", "client executable not found at ",
         true},
        {"missing client", true, false, "tok", "client executable not found at ", true},
        {"no session", false, false, "", "No active session. Log in before launching.", false},
        {"a folder in the client's place passes the check but cannot start", true, true, "tok",
         "failed to launch client: Permission denied", true},
    };
    for (const Case& c : cases) {
        ScriptClient client;
        if (c.remove_client)
            fs::remove(client.dir / client.executable);
        if (c.folder_instead)
            fs::create_directory(client.dir / client.executable);
        LaunchRequest request = client.request();
        request.session_id = c.session;
        bool called = false;
        request.on_exit = [&] { called = true; };
        auto result = launch_client(std::move(request), client.seams());
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
        // The not-found message names the executable's full path.
        if (c.error_start.starts_with("client executable")) {
            EXPECT_EQ(result.error(),
                      "client executable not found at " + (client.dir / client.executable).string());
        }
        const std::string log = client.log();
        if (c.logged_error) {
            EXPECT_NE(log.find("[ERROR] " + result.error() + "\n"), std::string::npos) << c.what << log;
        } else {
            EXPECT_EQ(log, "") << c.what;
        }
        EXPECT_EQ(client.presence_starts, 0) << c.what;
        EXPECT_FALSE(called);
    }
}

// A process or thread limit reached at the wrong moment: without a watcher no client
// is started (it would run unwatched: the presence never stopped, the restart lost, the
// next Play refused), Play hears a sentence, and the next try starts the client.
TEST(LaunchClient, AWatcherThatCannotStartFailsTheLaunchBeforeTheClientStarts) {
    ScriptClient client;
    LaunchSeams seams = client.seams();
    int tries = 0;
    // The seam fails the way std::thread reports a resource limit. The system's text for EAGAIN
    // appears in parentheses at the end of the error.
    seams.start_thread = [&](std::function<void()>) -> std::thread {
        ++tries;
        throw std::system_error(EAGAIN, std::generic_category());
    };
    LaunchRequest request = client.request();
    bool called = false;
    request.on_exit = [&] { called = true; };
    auto result = launch_client(std::move(request), seams);
    ASSERT_FALSE(result);
    const std::string text =
        "failed to launch client: could not start the thread that waits for it to end (Resource temporarily "
        "unavailable)";
    EXPECT_EQ(result.error(), text);
    EXPECT_EQ(tries, 1);
    EXPECT_NE(client.log().find("[ERROR] " + text + "\n"), std::string::npos) << client.log();
    // No Launching line means the client was never started.
    EXPECT_EQ(client.log().find("Launching"), std::string::npos) << client.log();
    EXPECT_EQ(client.presence_starts, 0);
    EXPECT_FALSE(called);

    // The default seams start the watcher again, so the same folder launches normally on the next
    // try.
    ASSERT_TRUE(launch_client(client.request(), client.seams()));
    EXPECT_NE(client.record(), "");
    ASSERT_TRUE(client.wait_for_exit_line());
    EXPECT_EQ(client.presence_starts, 1);
    EXPECT_EQ(client.presence_stops, 1);
}

// launch_client first waits while client_running reports the executable, checking again after each
// recheck_pause. It gives up once previous_client_wait has passed.
TEST(LaunchClient, WaitsForAPreviousClientAndGivesUpAtTheDeadline) {
    {
        // Gone after three checks: the launch goes on without a warning.
        ScriptClient client;
        LaunchSeams seams = client.seams();
        int checks = 0;
        seams.client_running = [&](const std::string& exe) {
            EXPECT_EQ(exe, client.executable);
            // True for checks 1 to 3 and false on the fourth, which is why exactly four checks are
            // expected.
            return ++checks <= 3;
        };
        seams.recheck_pause = 5ms;
        ASSERT_TRUE(launch_client(client.request(), seams));
        EXPECT_EQ(checks, 4);
        EXPECT_NE(client.record(), "");
        ASSERT_TRUE(client.wait_for_exit_line());
        const std::string log = client.log();
        EXPECT_NE(log.find("[INFO] " + client.executable +
                           " still running from a previous session, waiting for it to exit\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
    }
    {
        // Never gone: a warning and the failure once the deadline has passed, nothing started.
        ScriptClient client;
        LaunchSeams seams = client.seams();
        int checks = 0;
        // Every check reports the client as still running.
        seams.client_running = [&](const std::string&) { return ++checks > 0; };
        seams.previous_client_wait = 200ms;
        seams.recheck_pause = 20ms;
        const auto started = std::chrono::steady_clock::now();
        auto result = launch_client(client.request(), seams);
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string text =
            client.executable +
            " is still shutting down from your last session. Wait a few seconds and click Play again.";
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), text);
        // The failure comes no earlier than the 200 ms deadline. With 20 ms pauses, at least 3
        // checks is only a loose lower bound.
        EXPECT_GE(took, 200ms);
        EXPECT_GE(checks, 3);
        EXPECT_NE(client.log().find("[WARN] " + text + "\n"), std::string::npos) << client.log();
        EXPECT_EQ(client.log().find("Launching"), std::string::npos);
        // No record.tmp shows that the script never ran at all, not merely that it did not finish.
        EXPECT_FALSE(fs::exists(client.dir / "record.tmp"));
        EXPECT_EQ(client.presence_starts, 0);
    }
}

// The script appends the return request to UserOptions.ini. After the client ends, the launcher
// strips the file back to its section header, logs the restart and calls on_exit once.
TEST(LaunchClient, ClientAskingForCharacterSelectCallsOnExitOnce) {
    ScriptClient client("printf '[TamselLauncher]\\nReturnToCharacterSelect=1\\n' >> UserOptions.ini");
    LaunchRequest request = client.request();
    std::promise<void> restarted;
    std::atomic<int> calls = 0;
    request.on_exit = [&] {
        ++calls;
        // A second call would make set_value throw, so the promise together with the count catches
        // a repeated call.
        restarted.set_value();
    };
    ASSERT_TRUE(launch_client(std::move(request), client.seams()));
    ASSERT_EQ(restarted.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(client.wait_for_exit_line());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(read_file(client.dir / "UserOptions.ini"), "[TamselLauncher]\n");
    EXPECT_NE(client.log().find("[INFO] Player chose Character Select in game; starting the client again\n"),
              std::string::npos);
}

// on_exit throws inside the exit watcher. The crash is logged as an error line, and the test
// process keeps running to read it.
TEST(LaunchClient, APanicInTheExitWatcherEndsOnlyThatThread) {
    ScriptClient client("printf '[TamselLauncher]\\nReturnToCharacterSelect=1\\n' >> UserOptions.ini");
    LaunchRequest request = client.request();
    request.on_exit = [] { throw std::runtime_error("restart refused"); };
    ASSERT_TRUE(launch_client(std::move(request), client.seams()));
    // The process is still here to see the crash line, which is logged once.
    std::string log;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        log = client.log();
        // In the crash text the newline appears as backslash and n, so the message follows that
        // pair on the same log line.
        if (log.find("\\nrestart refused\n") != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    const auto crash = log.find("[ERROR] launcher crashed: panicked at ");
    ASSERT_NE(crash, std::string::npos) << log;
    // Searching again past the first match shows the crash is logged only once.
    EXPECT_EQ(log.find("[ERROR] launcher crashed", crash + 1), std::string::npos) << log;
    EXPECT_NE(log.find(":\\nrestart refused\n", crash), std::string::npos) << log;
}
