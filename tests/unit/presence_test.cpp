/*
 * Tests the Discord rich-presence code in two layers. The first covers the wire pieces: handshake
 * and SET_ACTIVITY text, the eight-byte frame header, nonce shape, start-time rounding, and the
 * order of socket paths tried. The second runs presence_loop or start_presence against a
 * FakeDiscord listening on a Unix socket inside a temporary runtime folder. Those tests check the
 * frames received and the "Discord presence" lines of the launcher log. The Presence fixture
 * points XDG_RUNTIME_DIR at that folder through EnvGuard, and LoopRun owns the loop's thread,
 * stopping and joining it when it ends.
 */
#include "commands/presence/presence.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/presence/discord_ipc.hpp"
#include "commands/presence/presence_loop.hpp"
#include "deployment.hpp"
#include "support/fake_discord.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::presence;
using namespace std::chrono_literals;
using tamsel::testing::FakeDiscord;
using tamsel::testing::read_file;
using tamsel::testing::TempHome;
namespace fs = std::filesystem;

namespace {

const std::string kSite = "https://" + std::string(deployment::kSiteHost);
const std::string kAppId(deployment::kDiscordApplicationId);
// Lower-case hex in 8-4-4-4-12 groups, with a version digit of 4 and a variant digit of 8, 9, a or
// b.
const std::regex kNonceShape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The exact compact text expected for the activity, with keys in ascending order and `start`
// written as a bare number.
std::string expected_activity(std::uint64_t start) {
    return R"({"assets":{"large_image":")" + kSite +
           R"(/assets/logo.png","large_text":"Quenmoor: Tamsel"},)" +
           R"("buttons":[{"label":"Play Quenmoor: Tamsel","url":")" + kSite + R"("}],)" +
           R"("details":"Adventuring the world","timestamps":{"start":)" + std::to_string(start) + "}}";
}

// The command text with its nonce, which must have the version-4 form, cut out.
std::string without_nonce(const std::string& payload) {
    // Anchored at the end: the nonce must be the command's last member, directly before its
    // closing brace.
    static const std::regex nonce_member(R"x(,"nonce":"([^"]*)"\}$)x");
    std::smatch m;
    if (!std::regex_search(payload, m, nonce_member))
        return "no nonce in " + payload;
    if (!std::regex_match(m[1].str(), kNonceShape))
        return "bad nonce in " + payload;
    // Cuts from the comma before "nonce" and closes the object again, so {"cmd":"X","nonce":"…"}
    // becomes {"cmd":"X"}.
    return payload.substr(0, static_cast<std::size_t>(m.position(0))) + "}";
}

// The SET_ACTIVITY command as without_nonce leaves it. The pid is this test process's own, because
// the loop runs in-process.
std::string set_activity_text(const std::string& activity) {
    return R"({"args":{"activity":)" + activity + R"(,"pid":)" + std::to_string(::getpid()) +
           R"(},"cmd":"SET_ACTIVITY"})";
}

// Sets or unsets environment variables for one test and puts them back afterwards.
class EnvGuard {
public:
    // Only the first change to a name records its earlier value, or its absence. Later calls for
    // the same name keep that record, so the destructor restores the state from before the guard
    // touched it.
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Restores every variable this guard touched, unsetting those that did not exist before.
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Keyed by variable name; nullopt means the variable was unset before the first change.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Runs presence_loop on a thread of its own, as start_presence does, but with the
// test's waits; the destructor stops it and joins.
class LoopRun {
public:
    // channel_ is declared, and so built, before stop_ and thread_, so the stop end and the
    // channel exist before the loop's thread starts. Once the loop returns, the thread closes the
    // receiver, which is what finish watches for.
    LoopRun(std::uint64_t start_time, PresenceTimings timings)
        : channel_(std::make_shared<StopChannel>()), stop_(channel_), thread_([this, start_time, timings] {
              presence_loop(start_time, *channel_, timings, kAppId);
              channel_->close_receiver();
          }) {}
    ~LoopRun() { finish(); }

    // Sends the stop and waits for the loop to end; false when it did not end in time.
    bool finish(std::chrono::milliseconds limit = 10s) {
        // Already finished: there is nothing to stop or join.
        if (!thread_.joinable())
            return true;
        // Polls receiver_gone under the channel's mutex every 5 ms until `limit` passes.
        stop_.send();
        const auto until = std::chrono::steady_clock::now() + limit;
        bool ended = false;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(channel_->mutex);
                ended = channel_->receiver_gone;
            }
            if (ended)
                break;
            std::this_thread::sleep_for(5ms);
        }
        // The thread is joined even after a time-out, so finish returns only once the loop has
        // ended. The result only tells whether that happened within `limit`.
        thread_.join();
        return ended;
    }

private:
    std::shared_ptr<StopChannel> channel_;
    PresenceStop stop_;
    std::thread thread_;
};

class Presence : public ::testing::Test {
protected:
    // Every test gets a fresh runtime folder, and the TMPDIR, TMP and TEMP variables are cleared
    // so they add no folders of their own.
    void SetUp() override {
        run_dir_ = home_.root() / "run";
        fs::create_directories(run_dir_);
        env_.set("XDG_RUNTIME_DIR", run_dir_.string());
        for (const char* name : {"TMPDIR", "TMP", "TEMP"})
            env_.set(name, std::nullopt);
    }

    // The presence's own lines of the launcher log, without their time stamps.
    std::vector<std::string> presence_log() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(home_.log_file()));
        for (std::string line; std::getline(in, line);) {
            // A line such as "[time] [INFO] Discord presence active" becomes "[INFO] Discord
            // presence active". The substring starts at the "[" after the "] " that closes the
            // time stamp.
            const auto at = line.find("] [");
            if (line.find("Discord presence") != std::string::npos && at != std::string::npos)
                out.push_back(line.substr(at + 2));
        }
        return out;
    }

    // Polls the log every 5 ms until it holds at least `lines` presence lines; false once `limit`
    // has passed.
    bool wait_for_log(std::size_t lines, std::chrono::milliseconds limit = 10s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (presence_log().size() < lines) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The one line logged when an attempt fails, with `why` in parentheses.
    static std::string unavailable(std::string_view why) {
        return "[INFO] Discord presence unavailable (" + std::string(why) +
               "); will retry while the game runs";
    }

    TempHome home_;
    EnvGuard env_;
    fs::path run_dir_;
};

} // namespace

// The handshake carries the application id and protocol version 1. A null activity is the command
// that clears the presence.
TEST(PresenceWire, HandshakeAndActivityAreCompactJsonWithKeysInAscendingOrder) {
    EXPECT_EQ(handshake_payload("1093847561029384756"), R"({"client_id":"1093847561029384756","v":1})");
    const std::string nonce = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    EXPECT_EQ(set_activity_payload(build_presence_activity(1234567890), 4321, nonce),
              R"({"args":{"activity":)" + expected_activity(1234567890) +
                  R"(,"pid":4321},"cmd":"SET_ACTIVITY","nonce":")" + nonce + R"("})");
    EXPECT_EQ(set_activity_payload(nullptr, 7, nonce),
              R"({"args":{"activity":null,"pid":7},"cmd":"SET_ACTIVITY","nonce":")" + nonce + R"("})");
}

// Eight bytes: the opcode as a little-endian 32-bit number, then the payload length the same way,
// so 0x01020304 becomes 04 03 02 01. Parsing takes even the largest length as it stands.
TEST(PresenceWire, FrameHeaderIsOpcodeThenLengthLittleEndian) {
    EXPECT_EQ(frame_header(Opcode::Close, 2), std::string("\x02\0\0\0\x02\0\0\0", 8));
    EXPECT_EQ(frame_header(Opcode::Frame, 0x01020304), std::string("\x01\0\0\0\x04\x03\x02\x01", 8));
    const FrameHeader h = parse_frame_header(std::string("\x01\0\0\0\xff\xff\xff\xff", 8));
    EXPECT_EQ(h.opcode, 1u);
    EXPECT_EQ(h.length, 0xffffffffu);
}

// Two hundred nonces, each of the version-4 shape and no two alike.
TEST(PresenceWire, NoncesAreFreshVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string n = new_nonce();
        EXPECT_TRUE(std::regex_match(n, kNonceShape)) << n;
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Times before 1970 give 0, and fractions of a second are dropped, so 1999 ms gives 1.
TEST(PresenceWire, StartTimeIsWholeSecondsSince1970AndZeroBefore) {
    using std::chrono::system_clock;
    const struct {
        const char* what;
        system_clock::duration since_epoch;
        std::uint64_t expected;
    } cases[] = {
        {"long before 1970", -std::chrono::hours(24 * 365), 0},
        {"half a second before 1970", -500ms, 0},
        {"the epoch itself", 0s, 0},
        {"fraction dropped", 1999ms, 1},
        {"a date in 2026", 1'797'000'000s + 999ms, 1'797'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(presence_start_time(system_clock::time_point(c.since_epoch)), c.expected) << c.what;
    }
}

// The base folders are tried in order: XDG_RUNTIME_DIR, TMPDIR with its trailing slash removed,
// then /tmp. Each base is followed by its Flatpak and Snap subfolders, and each folder by numbers
// 0 to 9, giving 9 folders × 10 = 90 paths.
TEST(PresenceWire, SocketsAreTriedPerFolderThenSandboxFoldersThenNumber) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", "/run/user/1000");
    env.set("TMPDIR", "/var/tmp/");
    env.set("TMP", "relative/tmp"); // depends on the working folder: skipped
    env.set("TEMP", "/tmp");        // the same as the last resort: not tried twice
    const auto c = ipc_socket_candidates();
    std::vector<std::string> folders;
    for (const char* base : {"/run/user/1000", "/var/tmp", "/tmp"}) {
        for (const char* sub : {"", "/app/com.discordapp.Discord", "/snap.discord"})
            folders.push_back(std::string(base) + sub);
    }
    ASSERT_EQ(c.size(), folders.size() * 10);
    for (std::size_t f = 0; f < folders.size(); ++f) {
        for (int n = 0; n < 10; ++n) {
            EXPECT_EQ(c[f * 10 + n], folders[f] + "/discord-ipc-" + std::to_string(n));
        }
    }
}

// A 20 ms refresh yields repeated activity frames on one connection. The frames are the handshake,
// at least three activity commands, the clear and the close, hence at least six.
TEST_F(Presence, PublishesRefreshesAndClearsTheActivityOnOneConnection) {
    FakeDiscord discord(run_dir_ / "discord-ipc-0");
    LoopRun run(1'700'000'123, {.retry_wait = 1h, .refresh_wait = 20ms, .io_timeout = 2s});
    ASSERT_TRUE(discord.wait_for_frames(4, 10s)); // handshake, activity and two refreshes
    ASSERT_TRUE(run.finish());
    ASSERT_TRUE(discord.wait_for_closed(1, 10s));

    const auto frames = discord.frames();
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames.front().opcode, 0u);
    EXPECT_EQ(frames.front().payload, R"({"client_id":")" + kAppId + R"(","v":1})");
    std::set<std::string> nonces;
    // Frames 1 up to the third from last are the activity and its refreshes, all with the same
    // text apart from the nonce.
    for (std::size_t i = 1; i + 2 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, 1u);
        EXPECT_EQ(without_nonce(frames[i].payload), set_activity_text(expected_activity(1'700'000'123)));
        nonces.insert(frames[i].payload);
    }
    EXPECT_EQ(nonces.size(), frames.size() - 3) << "every command has a nonce of its own";
    const auto& clear = frames[frames.size() - 2];
    EXPECT_EQ(clear.opcode, 1u);
    EXPECT_EQ(without_nonce(clear.payload), set_activity_text("null"));
    // Opcode 2 with an empty object closes the connection after the clear.
    EXPECT_EQ(frames.back().opcode, 2u);
    EXPECT_EQ(frames.back().payload, "{}");
    for (const auto& f : frames)
        EXPECT_EQ(f.connection, 1);

    // Refreshes are not logged: one line when the presence becomes active and one when it is
    // cleared.
    EXPECT_EQ(presence_log(), (std::vector<std::string>{"[INFO] Discord presence active",
                                                        "[INFO] Discord presence cleared"}));
}

// The socket sits in the Flatpak subfolder under number 3, so start_presence must search past
// folder and number 0. The start time must fall between readings taken before and after the call.
TEST_F(Presence, StartPresenceTakesTheStartTimeOnceAndStopsWhenTheSenderIsDropped) {
    FakeDiscord discord(run_dir_ / "app" / "com.discordapp.Discord" / "discord-ipc-3");
    const auto before = presence_start_time(std::chrono::system_clock::now());
    std::optional<PresenceStop> stop = start_presence();
    const auto after = presence_start_time(std::chrono::system_clock::now());
    ASSERT_TRUE(discord.wait_for_frames(2, 10s));

    const auto activity = nlohmann::json::parse(discord.frames()[1].payload);
    const auto start = activity["args"]["activity"]["timestamps"]["start"].get<std::uint64_t>();
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);

    // Dropping the only PresenceStop, without calling send, must also end the loop. Exactly four
    // frames result: handshake, activity, clear and close.
    stop.reset(); // the exit watcher dropping its end without a message
    ASSERT_TRUE(discord.wait_for_closed(1, 10s));
    const auto frames = discord.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(without_nonce(frames[2].payload), set_activity_text("null"));
    EXPECT_EQ(frames[3].opcode, 2u);
    ASSERT_TRUE(wait_for_log(2));
    EXPECT_EQ(presence_log().back(), "[INFO] Discord presence cleared");
}

// send succeeds while the presence thread runs and fails once that thread has ended, whichever
// came first. The loop keeps sending for up to ten seconds until a send fails.
TEST_F(Presence, SendReportsFailureOnceThePresenceThreadHasEnded) {
    FakeDiscord discord(run_dir_ / "discord-ipc-0");
    PresenceStop stop = start_presence();
    ASSERT_TRUE(discord.wait_for_frames(2, 10s));
    EXPECT_TRUE(stop.send());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (stop.send() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(stop.send());
}

// With a 10 ms retry wait, many attempts fail before Discord appears, yet only one "unavailable"
// line is written. The fake then appears in the Snap folder under number 9, the last number tried.
TEST_F(Presence, WithoutDiscordLogsOnceRetriesAndConnectsWhenDiscordStarts) {
    LoopRun run(1'000, {.retry_wait = 10ms, .refresh_wait = 1h, .io_timeout = 2s});
    ASSERT_TRUE(wait_for_log(1));
    std::this_thread::sleep_for(200ms); // about twenty further attempts
    EXPECT_EQ(presence_log(),
              std::vector<std::string>{unavailable("Couldn't connect to the Discord IPC socket")});

    FakeDiscord discord(run_dir_ / "snap.discord" / "discord-ipc-9");
    ASSERT_TRUE(discord.wait_for_frames(2, 10s));
    EXPECT_EQ(without_nonce(discord.frames()[1].payload), set_activity_text(expected_activity(1'000)))
        << "the elapsed time counts from the launch, not from the connection";
    ASSERT_TRUE(wait_for_log(2));
    EXPECT_EQ(presence_log()[1], "[INFO] Discord presence active");
}

// The payload is a quote, 65534 letters and a quote: exactly 65536 bytes, the largest size
// accepted.
TEST_F(Presence, AHandshakeReplyOfExactly64KiBIsAccepted) {
    FakeDiscord discord(run_dir_ / "discord-ipc-0", FakeDiscord::Mode::Answer,
                        FakeDiscord::frame(1, "\"" + std::string(64 * 1024 - 2, 'a') + "\""));
    LoopRun run(1'000, {.retry_wait = 1h, .refresh_wait = 1h, .io_timeout = 2s});
    ASSERT_TRUE(discord.wait_for_frames(2, 10s));
    ASSERT_TRUE(wait_for_log(1));
    EXPECT_EQ(presence_log(), std::vector<std::string>{"[INFO] Discord presence active"});
}

// With a one-hour retry wait, finish returning within ten seconds shows the stop interrupts the
// wait. The presence never became active, so nothing is logged as cleared.
TEST_F(Presence, StopWhileWaitingToRetryEndsSilently) {
    LoopRun run(1'000, {.retry_wait = 1h, .refresh_wait = 1h, .io_timeout = 2s});
    ASSERT_TRUE(wait_for_log(1));
    EXPECT_TRUE(run.finish(10s)) << "the stop must cut the retry wait short";
    EXPECT_EQ(presence_log(),
              std::vector<std::string>{unavailable("Couldn't connect to the Discord IPC socket")});
}

TEST_F(Presence, ReconnectsAtOnceWhenDiscordGoesAway) {
    auto first = std::make_unique<FakeDiscord>(run_dir_ / "discord-ipc-0");
    // A retry wait of an hour: only an immediate reconnection reaches the second server.
    LoopRun run(1'000, {.retry_wait = 1h, .refresh_wait = 200ms, .io_timeout = 2s});
    ASSERT_TRUE(first->wait_for_frames(2, 10s));
    // The second client is listening before the first goes, under the next number, so
    // the reconnection cannot fall into a gap between the two.
    FakeDiscord second(run_dir_ / "discord-ipc-1");
    first.reset();
    ASSERT_TRUE(second.wait_for_frames(2, 10s));
    EXPECT_EQ(without_nonce(second.frames()[1].payload), set_activity_text(expected_activity(1'000)));
    ASSERT_TRUE(run.finish());
    // The immediate reconnection logs "active" a second time but writes no "unavailable" line
    // between the two.
    EXPECT_EQ(presence_log(),
              (std::vector<std::string>{"[INFO] Discord presence active", "[INFO] Discord presence active",
                                        "[INFO] Discord presence cleared"}));
}

// A 10 ms retry wait with no Discord present after the first one goes: the first failure is logged
// once, and the later reconnection to the same path logs "active" again.
TEST_F(Presence, LogsAgainWhenDiscordQuitsAndStaysAway) {
    auto first = std::make_unique<FakeDiscord>(run_dir_ / "discord-ipc-0");
    LoopRun run(1'000, {.retry_wait = 10ms, .refresh_wait = 20ms, .io_timeout = 2s});
    ASSERT_TRUE(first->wait_for_frames(2, 10s));
    first.reset();
    ASSERT_TRUE(wait_for_log(2));
    // Further failed attempts, not logged; how many fit in depends on the machine,
    // and the log must read the same for any number of them.
    std::this_thread::sleep_for(200ms);
    FakeDiscord second(run_dir_ / "discord-ipc-0");
    ASSERT_TRUE(second.wait_for_frames(2, 10s));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(presence_log(),
              (std::vector<std::string>{
                  "[INFO] Discord presence active", unavailable("Couldn't connect to the Discord IPC socket"),
                  "[INFO] Discord presence active", "[INFO] Discord presence cleared"}));
}

TEST_F(Presence, ABrokenDiscordClientFailsTheAttemptLikeAnAbsentOne) {
    const std::string no_socket = "Couldn't connect to the Discord IPC socket";
    const struct {
        const char* what;
        FakeDiscord::Mode mode;
        std::string reply;
        std::string reason; // pattern of the one log line's reason
        // Long enough for a busy machine to schedule the fake, except where the
        // time-out is what the case is about.
        std::chrono::milliseconds io_timeout = 5s;
    } cases[] = {
        // Depending on how far the handshake got before the close.
        {"closes at once", FakeDiscord::Mode::CloseAtOnce, "",
         "the Discord client closed the IPC socket|(reading from|writing to) the Discord IPC socket failed: "
         "(Broken pipe|Connection reset by peer)"},
        {"never answers", FakeDiscord::Mode::NeverAnswer, "", "reading from the Discord IPC socket timed out",
         300ms},
        // The whole reply takes about five seconds.
        {"trickles its answer", FakeDiscord::Mode::Trickle, FakeDiscord::ready_reply(),
         "reading from the Discord IPC socket timed out", 1s},
        {"answers non-UTF-8", FakeDiscord::Mode::Answer, FakeDiscord::frame(1, "\"\xff\xfe\""),
         "the Discord client's handshake reply is not UTF-8"},
        {"answers non-JSON", FakeDiscord::Mode::Answer, FakeDiscord::frame(1, "{\"evt\":"),
         "the Discord client's handshake reply is not JSON"},
        {"announces 4 GiB", FakeDiscord::Mode::Answer, std::string("\x01\0\0\0\xff\xff\xff\xff{}", 10),
         "the Discord client announced a handshake reply of 4294967295 bytes, more than we accept"},
        {"announces one byte past 64 KiB", FakeDiscord::Mode::Answer,
         FakeDiscord::frame(1, "\"" + std::string(64 * 1024 - 1, 'a') + "\""),
         "the Discord client announced a handshake reply of 65537 bytes, more than we accept"},
    };
    // Each case fails the attempt the same way a missing socket does: one "unavailable" line whose
    // reason matches `reason`. The loop keeps retrying, as shown by three connections, and no
    // frame other than the handshake is sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Deleted before each case so that each case counts only its own log lines.
        fs::remove(home_.log_file());
        FakeDiscord discord(run_dir_ / "discord-ipc-0", c.mode, c.reply);
        {
            LoopRun run(1'000, {.retry_wait = 10ms, .refresh_wait = 1h, .io_timeout = c.io_timeout});
            ASSERT_TRUE(discord.wait_for_connections(3, 20s)) << "it keeps retrying";
            ASSERT_TRUE(run.finish());
        }
        const auto log = presence_log();
        ASSERT_EQ(log.size(), 1u) << read_file(home_.log_file());
        const std::regex line(R"(\[INFO\] Discord presence unavailable \(()" + c.reason +
                              R"()\); will retry while the game runs)");
        EXPECT_TRUE(std::regex_match(log[0], line)) << log[0];
        for (const auto& f : discord.frames())
            EXPECT_EQ(f.opcode, 0u) << "nothing but the handshake was sent";
        // Stops this fake so the next case can listen on the same path.
        discord.stop();
    }

    // A socket file nobody listens on refuses the connection.
    const fs::path refusing = run_dir_ / "discord-ipc-0";
    // A socket bound to the path without listen(), so connecting to it is refused. The attempt is
    // reported with the same reason as an absent socket.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, refusing.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::remove(home_.log_file());
    {
        LoopRun run(1'000, {.retry_wait = 10ms, .refresh_wait = 1h, .io_timeout = 100ms});
        ASSERT_TRUE(wait_for_log(1));
        // Gives time for further refused attempts, which must add no log lines.
        std::this_thread::sleep_for(100ms);
    }
    ::close(fd);
    EXPECT_EQ(presence_log(), std::vector<std::string>{unavailable(no_socket)});
}
