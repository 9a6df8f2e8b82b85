// The road back from the game: the Character Select request in the client's options
// file, and the watcher that waits for a real child to end.
#include "commands/system/exit_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::testing;
namespace fs = std::filesystem;

namespace {

// Each instance makes its own temporary home with a "Game Files" folder. `inode()` lets a test
// tell whether the options file was replaced by a new file.
struct OptionsFolder {
    TempHome home;
    fs::path dir = home.root() / "Game Files";
    fs::path file = dir / "UserOptions.ini";
    OptionsFolder() { fs::create_directories(dir); }
    ino_t inode() const {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_ino;
    }
};

} // namespace

// The answer is true when a ReturnToCharacterSelect line in the TamselLauncher section has the
// value exactly "1". Section and key compare without case, and blanks around the sign and value
// are trimmed, including white space outside ASCII. Every such line is removed whatever its value,
// so "0" and "1" together still give true. If any line ends in CRLF, all lines are rewritten with
// CRLF plus a final ending; otherwise endings and indentation stay as they were.
TEST(CharacterSelectRequest, IsTakenFromItsSectionAndRemovedKeepingTheRest) {
    struct Case {
        const char* what;
        std::string before;
        bool answer;
        std::string after;
    };
    const Case cases[] = {
        {"plain request", "[TamselLauncher]\nReturnToCharacterSelect=1\n", true, "[TamselLauncher]\n"},
        {"small letters and blanks around the sign", "[tamsellauncher]\n  returntocharacterselect =  1 \n",
         true, "[tamsellauncher]\n"},
        {"value 0 is no request but the line goes", "[TamselLauncher]\nReturnToCharacterSelect=0\nA=b\n",
         false, "[TamselLauncher]\nA=b\n"},
        {"value true", "[TamselLauncher]\nReturnToCharacterSelect=true\n", false, "[TamselLauncher]\n"},
        {"value 1 1", "[TamselLauncher]\nReturnToCharacterSelect=1 1\n", false, "[TamselLauncher]\n"},
        {"empty value", "[TamselLauncher]\nReturnToCharacterSelect=\n", false, "[TamselLauncher]\n"},
        {"two lines, 0 and 1", "[TamselLauncher]\nReturnToCharacterSelect=0\nReturnToCharacterSelect=1\n",
         true, "[TamselLauncher]\n"},
        {"CRLF file is rewritten with CRLF everywhere and a final ending",
         "[Video]\r\nWidth=1920\n[TamselLauncher]\r\nReturnToCharacterSelect=1\r\n  Keep = me", true,
         "[Video]\r\nWidth=1920\r\n[TamselLauncher]\r\n  Keep = me\r\n"},
        {"indentation and a lone CR inside a line survive",
         "\t[Audio]\n  Volume = 7\r x\n[TamselLauncher]\nReturnToCharacterSelect=1", true,
         "\t[Audio]\n  Volume = 7\r x\n[TamselLauncher]\n"},
        {"unicode white space trims the line",
         "\xe3\x80\x80[TamselLauncher]\xc2\xa0\nReturnToCharacterSelect\xe2\x80\x83=\xe2\x80\x83"
         "1\n",
         true, "\xe3\x80\x80[TamselLauncher]\xc2\xa0\n"},
    };
    for (const Case& c : cases) {
        OptionsFolder f;
        write_file(f.file, c.before);
        EXPECT_EQ(take_return_to_character_select(f.dir.string()), c.answer) << c.what;
        EXPECT_EQ(read_file(f.file), c.after) << c.what;
        // Every rewrite must leave no temporary file behind.
        EXPECT_FALSE(fs::exists(f.dir / "UserOptions.ini.tmp")) << c.what;
    }
}

// When there is no removable request, the call returns false and the file keeps its content and
// inode. That covers a request outside the section, a header line with more text after it, a file
// that is not UTF-8 and a file with no request. A missing file also gives false and is not
// created.
TEST(CharacterSelectRequest, FilesWithoutARequestInTheSectionAreNeverWritten) {
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"request before the header", "ReturnToCharacterSelect=1\n[TamselLauncher]\nA=1\n"},
        {"request in another section", "[Other]\nReturnToCharacterSelect=1\n"},
        {"request after a later header", "[TamselLauncher]\n[Next]\nReturnToCharacterSelect=1\n"},
        {"a comment after the header does not open it",
         "[TamselLauncher] ; mine\nReturnToCharacterSelect=1\n"},
        {"not UTF-8", "[TamselLauncher]\nReturnToCharacterSelect=1\n\xff\n"},
        {"no request at all", "[TamselLauncher]\nOther=1"},
    };
    for (const Case& c : cases) {
        OptionsFolder f;
        write_file(f.file, c.content);
        const ino_t before = f.inode();
        EXPECT_FALSE(take_return_to_character_select(f.dir.string())) << c.what;
        EXPECT_EQ(read_file(f.file), c.content) << c.what;
        EXPECT_EQ(f.inode(), before) << c.what << ": the file was rewritten";
    }
    OptionsFolder missing;
    EXPECT_FALSE(take_return_to_character_select(missing.dir.string()));
    EXPECT_FALSE(fs::exists(missing.file));
}

// A symlink at UserOptions.ini.tmp must not be written through. The linked file keeps its content,
// and the options file ends as a regular file with the request removed.
TEST(CharacterSelectRequest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
    OptionsFolder f;
    write_file(f.file, "[TamselLauncher]\nReturnToCharacterSelect=1\n");
    const fs::path victim = f.home.root() / "victim";
    write_file(victim, "precious");
    fs::create_symlink(victim, f.dir / "UserOptions.ini.tmp");
    EXPECT_TRUE(take_return_to_character_select(f.dir.string()));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(f.file), "[TamselLauncher]\n");
    EXPECT_FALSE(fs::is_symlink(f.file));
}

// A real /bin/sh child exiting with status 3 is watched. Presence stops first, and on_exit runs
// only after the request line is gone. The log then has the Character Select line before the exit
// line, which shows the seconds with one decimal and the status.
TEST(ClientExitWatch, StopsPresenceThenRestartsForCharacterSelectBeforeTheExitLine) {
    OptionsFolder f;
    write_file(f.file, "[TamselLauncher]\r\nReturnToCharacterSelect=1\r\n");
    std::vector<std::string> order;
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "exit 3"};
    auto pid = spawn_child(command);
    ASSERT_TRUE(pid) << pid.error();

    // The checks right after this call expect it to return only once the child has ended and both
    // callbacks have run.
    watch_client_exit(ClientWatch{
        .client = *pid,
        .stop_presence = [&] { order.push_back("presence stopped"); },
        .install_dir = f.dir.string(),
        .executable = "Quenmoor.exe",
        .on_exit = [&] { order.push_back("on_exit " + read_file(f.file)); },
    });
    // The request was gone from the file by the time the callback ran.
    EXPECT_EQ(order, (std::vector<std::string>{"presence stopped", "on_exit [TamselLauncher]\r\n"}));

    const std::string log = read_file(f.home.log_file());
    const auto select = log.find("[INFO] Player chose Character Select in game; starting the client again\n");
    ASSERT_NE(select, std::string::npos) << log;
    const auto exit_line = log.find("[INFO] Quenmoor.exe exited after ");
    ASSERT_NE(exit_line, std::string::npos) << log;
    const std::string rest = log.substr(exit_line, log.find('\n', exit_line) - exit_line);
    // One decimal, then the status.
    EXPECT_TRUE(rest.ends_with("s with status: exit status: 3")) << rest;
    // Finds the last dot before "s with status". A distance of 2 means exactly one digit lies
    // between the dot and the "s", as in "0.1s".
    const std::size_t dot = rest.rfind('.', rest.find("s with status"));
    EXPECT_EQ(rest.find("s with status") - dot, 2u) << rest;
    EXPECT_LT(select, exit_line);
}

// A failed wait is logged as a warning with its error text and writes no exit line. Presence still
// stops exactly once, and on_exit runs only when the request was in the file.
TEST(ClientExitWatch, FailedWaitIsLoggedAndStillStopsPresenceAndReadsTheRequest) {
    for (bool requested : {false, true}) {
        OptionsFolder f;
        write_file(f.file,
                   requested ? "[TamselLauncher]\nReturnToCharacterSelect=1\n" : "[TamselLauncher]\n");
        int stops = 0, exits = 0;
        // The replaced `wait` means pid 424242 is never waited on through the system.
        watch_client_exit(ClientWatch{
            .client = 424242,
            .stop_presence = [&] { ++stops; },
            .install_dir = f.dir.string(),
            .executable = "Quenmoor.exe",
            .on_exit = [&] { ++exits; },
            .wait = [](pid_t) -> std::expected<ChildExit, std::string> {
                return std::unexpected("No child processes");
            },
        });
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(exits, requested ? 1 : 0);
        const std::string log = read_file(f.home.log_file());
        EXPECT_NE(log.find("[WARN] Couldn't wait on Quenmoor.exe: No child processes\n"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("exited after"), std::string::npos) << log;
    }
}

// Whichever of wait, stop_presence or on_exit throws, watch_client_exit must not let the exception
// out. It must write exactly one crash line carrying the callback's message.
TEST(ClientExitWatch, AnExceptionFromAnyCallbackIsLoggedOnceAsAPanicAndGoesNoFurther) {
    struct Case {
        const char* what;
        bool throw_in_wait, throw_in_presence, throw_in_on_exit;
    };
    const Case cases[] = {
        {"the wait", true, false, false},
        {"the presence's stop", false, true, false},
        {"the restart for Character Select", false, false, true},
    };
    for (const Case& c : cases) {
        OptionsFolder f;
        write_file(f.file, "[TamselLauncher]\nReturnToCharacterSelect=1\n");
        auto thrower = [](bool now) {
            if (now)
                throw std::runtime_error("broken callback");
        };
        EXPECT_NO_THROW(watch_client_exit(ClientWatch{
            .client = 424242,
            .stop_presence = [&] { thrower(c.throw_in_presence); },
            .install_dir = f.dir.string(),
            .executable = "Quenmoor.exe",
            .on_exit = [&] { thrower(c.throw_in_on_exit); },
            .wait = [&](pid_t) -> std::expected<ChildExit, std::string> {
                thrower(c.throw_in_wait);
                return std::unexpected("No child processes");
            },
        })) << c.what;
        const std::string log = read_file(f.home.log_file());
        const auto crash = log.find("[ERROR] launcher crashed: panicked at ");
        ASSERT_NE(crash, std::string::npos) << c.what << log;
        // Searching again from just past the first crash line must find no second one.
        EXPECT_EQ(log.find("[ERROR] launcher crashed", crash + 1), std::string::npos) << c.what << log;
        EXPECT_NE(log.find(":\\nbroken callback\n", crash), std::string::npos) << c.what << log;
    }
}
