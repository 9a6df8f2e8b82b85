/*
 * Drives the Dispatcher through a CommandFixture and through `make_call`, whose `reply` is a
 * future filled by the call's `respond` callback. Commands are found by exact name, and their
 * arguments are checked before any handler runs. The reset_wine tests build a fake Wine runtime in
 * the temporary home, with a wineserver script that blocks on a FIFO. That lets the test see the
 * reset reply wait for it while other commands still answer. UpdateClaim tests check that only one
 * claim sets `AppState::update_running` and that ending a claim clears it, even after a panic. The
 * panic test checks the crash log and that the pool keeps running.
 */
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/panic.hpp"
#include "config/config.hpp"
#include "support/command_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::testing;
using json = nlohmann::ordered_json;

namespace {

using Fixture = CommandFixture;

} // namespace

// Names that differ from a real command only by case, blanks, a prefix or a suffix must make
// `invoke_handler` return false without ever calling `respond`. Only the exact "logout" is
// dispatched, as the final call returning a null JSON value shows.
TEST(Dispatcher, MatchesNamesExactly) {
    Fixture f;
    for (const char* name : {"Logout", "logout ", " logout", "LOGOUT", "", "log", "get_public_config_"}) {
        bool answered = false;
        CommandCall c{name, json::object(), [&](Reply) { answered = true; }};
        EXPECT_FALSE(f.dispatcher.invoke_handler(std::move(c))) << name;
        EXPECT_FALSE(answered) << name;
    }
    EXPECT_EQ(f.call("logout").value(), nullptr);
}

// Each case omits, mistypes or nulls a required member, or sends bytes or an array where keyed
// members are needed. The name is known, so `invoke_handler` still returns true, and the error
// text comes back in the reply instead.
TEST(Dispatcher, RefusesBadArgumentsBeforeRunning) {
    Fixture f;
    struct Case {
        const char* command;
        // The two alternatives match the two payload forms a call may carry, JSON or raw bytes,
        // and the bytes form gets its own error text.
        std::variant<json, std::vector<std::uint8_t>> args;
        std::string error;
    };
    const Case cases[] = {
        {"log_from_frontend", json{{"level", "INFO"}},
         "invalid args `message` for command `log_from_frontend`: command log_from_frontend missing required "
         "key "
         "message"},
        {"log_from_frontend", json{{"level", 3}, {"message", "m"}},
         "invalid args `level` for command `log_from_frontend`: invalid type: integer `3`, expected a "
         "string"},
        {"log_from_frontend", json{{"level", "INFO"}, {"message", nullptr}},
         "invalid args `message` for command `log_from_frontend`: invalid type: null, expected a string"},
        {"set_remembered_username", std::vector<std::uint8_t>{1, 2},
         "invalid args `username` for command `set_remembered_username`: command set_remembered_username "
         "expected "
         "a value for key username but the IPC call used a bytes payload"},
        {"set_remembered_username", json::array(),
         "invalid args `username` for command `set_remembered_username`: command set_remembered_username "
         "missing "
         "required key username"},
    };
    for (const Case& c : cases) {
        auto call = make_call(c.command);
        call.call.args = c.args;
        // True only means the command was found; an argument failure still arrives as an error
        // Reply.
        ASSERT_TRUE(f.dispatcher.invoke_handler(std::move(call.call)));
        Reply r = call.reply.get();
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // Nothing ran: no log line, no settings file.
    EXPECT_FALSE(std::filesystem::exists(f.home.log_file()));
    // Had either handler run, log_from_frontend would have created the log file and
    // set_remembered_username the settings file.
    EXPECT_FALSE(std::filesystem::exists(f.home.config_file()));
}

// The unknown "extra" member is ignored, and the log line carries the level and a "ui" tag. The
// username " Aria " is stored trimmed, as get_public_config then shows. That reply is compared as
// dumped text, so member order counts too. A tab inside the name is refused with a user-facing
// message, not an argument error.
TEST(Dispatcher, ExtraMembersAreIgnoredAndRepliesAreJson) {
    Fixture f;
    EXPECT_EQ(f.call("log_from_frontend", json{{"level", "WARN"}, {"message", "hi"}, {"extra", 1}}).value(),
              nullptr);
    EXPECT_NE(read_file(f.home.log_file()).find("[WARN] [ui] hi"), std::string::npos);
    EXPECT_EQ(f.call("set_remembered_username", json{{"username", " Aria "}}).value(), nullptr);
    EXPECT_EQ(
        f.call("get_public_config").value().dump(),
        R"({"client_install_path":"","remembered_username":"Aria","has_patched":false,"uses_wine":true})");
    Reply bad = f.call("set_remembered_username", json{{"username", "a\tb"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid username.");
}

// Logout must clear credentials, session id and launch arguments together, not only the
// credentials.
TEST(Dispatcher, LogoutEmptiesTheWholeSession) {
    Fixture f;
    f.state.set_session(SessionState{Credentials{"aria", "pw"}, "sid", "args"});
    EXPECT_EQ(f.call("logout").value(), nullptr);
    const SessionState s = f.state.session();
    EXPECT_FALSE(s.credentials);
    EXPECT_FALSE(s.session_id);
    EXPECT_FALSE(s.launch_arguments);
}

// The removal itself is tested with a stand-in for the client check (ResetWine); here
// the real check would see any game client running on this machine.
TEST(Dispatcher, ResetWineIsACommandRefusedWhileAnUpdateRuns) {
    // Setting `update_running` by hand marks an update as in progress. reset_wine must refuse with
    // its own message and leave the prefix file in place.
    Fixture f;
    const auto prefix = f.home.root() / "data" / "tamsel-launcher" / "prefix";
    tamsel::testing::write_file(prefix / "system.reg", "WINE REGISTRY");
    f.state.update_running = true;
    Reply busy = f.call("reset_wine");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Wait for the current update to finish first.");
    EXPECT_TRUE(std::filesystem::exists(prefix / "system.reg"));
}

namespace {

// Sends one word into a FIFO that has a reader; nothing when it has none.
void say(const std::filesystem::path& fifo, std::string_view word) {
    // A nonblocking open for writing fails when no process has the FIFO open for reading, so the
    // function returns at once instead of hanging. The write's result is ignored.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)!::write(fd, word.data(), word.size());
    ::close(fd);
}

// The first word any writer sends into a FIFO this side opened for reading.
std::string first_word(int fd) {
    // Waits with no time limit until the descriptor reports an event. Any poll result other than
    // exactly one ready descriptor becomes the text "poll failed".
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) != 1)
        return "poll failed";
    char buf[64];
    // One read of at most 64 bytes. An empty read, meaning the writer closed without sending,
    // gives "nothing", so the caller's message shows which case happened.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "nothing";
}

} // namespace

// The window calls the dispatcher on its own thread, as this test does. A Wine server
// slow to stop holds up only the reset: other commands are answered meanwhile, and
// Play, updates and a second reset are refused until the prefix is gone.
TEST(Dispatcher, ResetWineWaitsForTheWineServerOffTheWindowsThread) {
    namespace fs = std::filesystem;
    Fixture f;
    const fs::path data = f.home.root() / "data" / "tamsel-launcher";
    write_file(data / "prefix" / "system.reg", "WINE REGISTRY");
    // The ready marker and wine script make a runtime tree that the saved settings point at. The
    // wineserver script in the same bin folder is what the reset runs, as the "started" check
    // below shows.
    const fs::path build = data / "runtime" / "0123456789abcdef";
    write_file(build / ".tamsel-runtime-ready", std::string(64, 'a'));
    write_file(build / "bin" / "wine", "#!/bin/sh\n");
    const fs::path news = f.home.root() / "news";
    const fs::path release = f.home.root() / "release";
    // `news` carries words from the script and from the reply wrapper to the test; `release` lets
    // the test unblock the script.
    ASSERT_EQ(::mkfifo(news.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // Holds its end of `release` before it says it started, then waits for the test. From
    // here to the release nothing may end the test early: the reset would outlive it.
    write_file(build / "bin" / "wineserver", "#!/bin/sh\nexec 3<>'" + release.string() +
                                                 "'\nprintf started > '" + news.string() +
                                                 "'\nread line <&3\n");
    // Only the owner may run the script. `exec 3<>` opens `release` for reading and writing, so
    // that open never blocks. A reader therefore exists before "started" is sent, and the final
    // `say(release, ...)` can reach it.
    fs::permissions(build / "bin" / "wineserver", fs::perms::owner_all);
    config::LauncherConfig settings = config::load_config();
    settings.runtime_wine_bin = (build / "bin" / "wine").string();
    ASSERT_TRUE(config::save_config(settings).has_value());

    // Stand-ins for the game client may run on this machine while the tests do.
    Dispatcher dispatcher{f.state, f.app.handle(), f.pools,
                          DispatcherSeams{.client_running = [](const std::string&) { return false; }}};
    // Every command called this way must be accepted by name. The helper blocks until the reply
    // arrives, so it suits only commands that answer without waiting for the script.
    auto call = [&](const char* name) {
        auto c = make_call(name);
        EXPECT_TRUE(dispatcher.invoke_handler(std::move(c.call)));
        return c.reply.get();
    };

    // Opened before the reset starts, and nonblocking so this open does not wait for a writer.
    // Holding it lets the script's `printf > news` find a reader.
    const int news_fd = ::open(news.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(news_fd, 0);
    auto reset = make_call("reset_wine");
    // After the real reply, the wrapper sends "replied" into `news`. If the reset answered before
    // it ran the wineserver, `first_word` would read "replied" instead of "started".
    reset.call.respond = [respond = std::move(reset.call.respond), news](Reply r) {
        respond(std::move(r));
        say(news, "replied");
    };
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(reset.call)));
    // A zero wait only checks readiness. The reply must still be pending right after
    // `invoke_handler` returns, which shows the reset's work left the calling thread.
    const bool answered_in_the_call =
        reset.reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    ASSERT_FALSE(answered_in_the_call) << "reset_wine held the window's thread until it was done";
    // Blocks until the script or the reply wrapper writes.
    const std::string first = first_word(news_fd);
    ::close(news_fd);
    ASSERT_EQ(first, "started") << "reset_wine answered before it stopped the Wine server";

    // While the reset waits on the script, an unrelated command is still answered.
    EXPECT_EQ(call("get_public_config").value()["uses_wine"], true);
    // Both are refused with the update-running message, showing the reset holds the same flag they
    // check.
    for (const char* run : {"play", "update_game"}) {
        const Reply refused = call(run);
        // A success is turned into "answered", so the check stays a single string comparison that
        // fails visibly if the command went through.
        EXPECT_EQ(refused ? "answered" : refused.error(),
                  "An update is already running. Wait for it to finish.")
            << run;
    }
    const Reply second = call("reset_wine");
    EXPECT_EQ(second ? "answered" : second.error(), "Wait for the current update to finish first.");
    // Until released, the reset has neither replied nor removed the prefix.
    EXPECT_NE(reset.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered early";
    EXPECT_TRUE(fs::exists(data / "prefix" / "system.reg"));

    // "go\n" ends the script's `read`; only after that may the reset remove the prefix and reply.
    say(release, "go\n");
    EXPECT_EQ(reset.reply.get().value(), nullptr);
    // `symlink_status` makes a dangling link left at the prefix path still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "prefix")));
    // The reset's claim on the update flag is released once it finishes.
    EXPECT_FALSE(f.state.update_running.load());
}

// Sixteen threads, released together by the barrier, each try to claim; exactly one may win. The
// winning claim is kept until `held.clear()`, so the flag stays set for the checks in between.
TEST(UpdateClaim, OnlyOneOfManyRacersWins) {
    AppState state;
    constexpr int kRacers = 16;
    std::barrier start(kRacers);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    std::mutex hold;
    std::vector<UpdateClaim> held;
    for (int i = 0; i < kRacers; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (auto claim = UpdateClaim::claim(state)) {
                ++wins;
                std::lock_guard lock(hold);
                // Moved into `held` under the mutex so the claim outlives its thread; letting it
                // die with the lambda would clear the flag before the checks.
                held.push_back(std::move(*claim));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(state.update_running.load());
    EXPECT_FALSE(UpdateClaim::claim(state)); // a failed claim leaves the owner's flag set
    EXPECT_TRUE(state.update_running.load());
    // Destroying the only held claim clears `update_running`.
    held.clear();
    EXPECT_FALSE(state.update_running.load());
}

// Whether a run returns an error or panics inside `run_guarded`, leaving the scope must clear
// `update_running`, so the next claim can succeed.
TEST(UpdateClaim, IsReleasedWhenARunFailsOrThrows) {
    AppState state;
    auto failing_run = [&]() -> std::expected<void, std::string> {
        auto claim = UpdateClaim::claim(state);
        if (!claim)
            return std::unexpected("An update is already running. Wait for it to finish.");
        return std::unexpected("some step failed");
    };
    EXPECT_FALSE(failing_run());
    EXPECT_FALSE(state.update_running.load());

    TempHome home;
    // `run_guarded` returns false when the body panics, and the claim made inside it is still
    // released.
    const bool ok = run_guarded([&] {
        auto claim = UpdateClaim::claim(state);
        ASSERT_TRUE(claim);
        panic("boom");
    });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(state.update_running.load());

    auto claim = UpdateClaim::claim(state);
    ASSERT_TRUE(claim);
    claim->release(); // released before the reply, then the guard's end changes nothing
    EXPECT_FALSE(state.update_running.load());
    auto next = UpdateClaim::claim(state);
    EXPECT_TRUE(next);
}

// Two tasks fail, one through `panic` and one by throwing a plain int. The third shows the pool
// reached it, and a fourth spawned afterwards shows the pool keeps serving. The log must end with
// exactly two lines: a crash line naming this source file with the message after an escaped
// newline, and one for the thrown int.
TEST(Panic, IsLoggedOnceWithItsPlaceAndEndsOnlyItsTask) {
    TempHome home;
    TaskPools pools;
    std::promise<void> after;
    pools.async.spawn([] { panic("worker failed"); });
    pools.async.spawn([] { throw 42; });
    pools.async.spawn([&] { after.set_value(); });
    after.get_future().wait();
    // The pool still runs tasks after a panic.
    std::promise<void> again;
    pools.async.spawn([&] { again.set_value(); });
    again.get_future().wait();
    // The crash lines are written before the next task starts, and the pool grows a
    // thread per waiting task, so give the two failing tasks a moment.
    std::string log;
    // Polls for up to 30 seconds until two line endings appear, because the failing tasks may
    // still be writing after the later tasks have finished.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        log = read_file(home.log_file());
        if (std::count(log.begin(), log.end(), '\n') >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.find("[ERROR] launcher crashed: panicked at "), std::string::npos);
    EXPECT_NE(log.find("dispatcher_test.cpp:"), std::string::npos);
    // The message is joined to its place by a written backslash and n, which keeps each crash on a
    // single log line.
    EXPECT_NE(log.find(":\\nworker failed"), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}
