/*
 * Tests the migration that blanks a GameCrashUrl value naming a retired host, with kHost passed in
 * as that host. blank_dead_crash_url works on a single line and reports any change through its
 * flag. migrate_crash_url processes ClientConfig.ini and then ClientConfig_stage.ini in an install
 * folder, rewrites a file only when a line changed, logs each rewrite, and returns whether
 * anything changed. Later tests check that a failed write leaves the files whole and stops, that a
 * link at the temporary name is replaced, and that entries which are not regular files are
 * skipped.
 */
#include "commands/system/game_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using tamsel::testing::read_file;
using tamsel::testing::TempHome;
using tamsel::testing::write_file;
namespace fs = std::filesystem;

namespace {
// Passed to every call as the host whose crash URL is to be blanked.
constexpr std::string_view kHost = "dead.tamsel.test";
}

// The key match ignores case and leading white space, but = must follow the key directly; the host
// match is case-sensitive and may appear anywhere in the value; a matching line becomes exactly
// GameCrashUrl=, dropping its indentation and the key's own spelling.
TEST(CrashUrlLine, BlanksOnlyTheKeyNamingTheRetiredHost) {
    struct Case {
        const char* what;
        std::string line;
        std::string out;
    };
    const Case cases[] = {
        {"indented, lower-case key", "  \tgamecrashurl=https://dead.tamsel.test/report", "GameCrashUrl="},
        {"host anywhere in the value", "GameCrashUrl=x dead.tamsel.test y", "GameCrashUrl="},
        {"other host", "GameCrashUrl=https://crash.elsewhere.test", "GameCrashUrl=https://crash.elsewhere.test"},
        {"host in another case", "GameCrashUrl=https://DEAD.tamsel.test", "GameCrashUrl=https://DEAD.tamsel.test"},
        {"commented", ";GameCrashUrl=https://dead.tamsel.test", ";GameCrashUrl=https://dead.tamsel.test"},
        {"blank before =", "GameCrashUrl =https://dead.tamsel.test", "GameCrashUrl =https://dead.tamsel.test"},
        {"non-ASCII in the key's bytes", "G\xc3\xa4meCrashUrl=dead.tamsel.test", "G\xc3\xa4meCrashUrl=dead.tamsel.test"},
        {"byte-order mark is not white space", "\xef\xbb\xbfGameCrashUrl=dead.tamsel.test",
         "\xef\xbb\xbfGameCrashUrl=dead.tamsel.test"},
        {"ideographic space is white space", "\xe3\x80\x80GameCrashUrl=dead.tamsel.test", "GameCrashUrl="},
        {"too short", "GameCrashUrl", "GameCrashUrl"},
    };
    // changed must be set exactly when the output differs from the input, so an untouched line
    // never marks its file for rewriting.
    for (const Case& c : cases) {
        bool changed = false;
        EXPECT_EQ(system::blank_dead_crash_url(c.line, changed, kHost), c.out) << c.what;
        EXPECT_EQ(changed, c.out != c.line) << c.what;
    }
}

// When a file is rewritten, LF-only input keeps LF, any CRLF makes every break CRLF, a lone CR is
// not a break, and the final newline, or its absence, is kept. Files that are not valid UTF-8,
// including UTF-16, are left alone.
TEST(CrashUrlMigration, KeepsLineBreakStyleAndFinalNewline) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;  // equal to `in`: the file is not rewritten
    };
    const std::string dead = "GameCrashUrl=https://dead.tamsel.test/r";
    const Case cases[] = {
        {"LF with final newline", "[A]\n" + dead + "\nX=1\n", "[A]\nGameCrashUrl=\nX=1\n"},
        {"LF without final newline", "[A]\n" + dead, "[A]\nGameCrashUrl="},
        {"CRLF", "[A]\r\n" + dead + "\r\nX=1\r\n", "[A]\r\nGameCrashUrl=\r\nX=1\r\n"},
        {"mixed becomes CRLF", "[A]\n" + dead + "\r\nX=1\n", "[A]\r\nGameCrashUrl=\r\nX=1\r\n"},
        {"two final line breaks keep the empty line", dead + "\n\n", "GameCrashUrl=\n\n"},
        {"lone CR stays in its line", "A=1\rB\n" + dead + "\n", "A=1\rB\nGameCrashUrl=\n"},
        {"nothing to change: mixed breaks untouched", "[A]\r\nX=1\nGameCrashUrl=https://ok.test\n",
         "[A]\r\nX=1\nGameCrashUrl=https://ok.test\n"},
        {"not UTF-8", "[A]\n\xe9\n" + dead + "\n", "[A]\n\xe9\n" + dead + "\n"},
        {"UTF-16", std::string("\xff\xfeG\0a\0", 6) + dead, std::string("\xff\xfeG\0a\0", 6) + dead},
    };
    // Each case gets its own home, so the log holds only that case's lines.
    for (const Case& c : cases) {
        TempHome home;
        const fs::path dir = home.root() / "install";
        write_file(dir / "ClientConfig.ini", c.in);
        auto r = system::migrate_crash_url(dir.string(), kHost);
        ASSERT_TRUE(r) << c.what;
        // The result says whether the file changed, and the log line naming the file must appear
        // only then.
        EXPECT_EQ(*r, c.in != c.out) << c.what;
        EXPECT_EQ(read_file(dir / "ClientConfig.ini"), c.out) << c.what;
        // The log file may not exist at all when nothing was logged.
        const std::string log = fs::exists(home.log_file()) ? read_file(home.log_file()) : "";
        EXPECT_EQ(log.find("Migrated dead GameCrashUrl out of " + (dir / "ClientConfig.ini").string()) !=
                      std::string::npos,
                  c.in != c.out)
            << c.what;
    }
}

// Only the stage file exists here: it is migrated once, and a second run finds nothing to change,
// returns false and appends nothing to the log.
TEST(CrashUrlMigration, MigratesTheStageFileAloneAndOnlyOnce) {
    TempHome home;
    const fs::path dir = home.root() / "install";
    write_file(dir / "ClientConfig_stage.ini", "GameCrashUrl=https://dead.tamsel.test\n");
    auto first = system::migrate_crash_url(dir.string(), kHost);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    EXPECT_EQ(read_file(dir / "ClientConfig_stage.ini"), "GameCrashUrl=\n");
    const std::string log = read_file(home.log_file());
    auto second = system::migrate_crash_url(dir.string(), kHost);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(read_file(home.log_file()), log);
    // A missing install folder must not be an error; EXPECT_TRUE on an expected only checks that
    // it holds a value, whatever that bool is.
    EXPECT_TRUE(system::migrate_crash_url((home.root() / "missing").string(), kHost));
}

TEST(CrashUrlMigration, AFailedWriteKeepsTheFileWholeAndStops) {
    TempHome home;
    const fs::path dir = home.root() / "install";
    const std::string content = "GameCrashUrl=https://dead.tamsel.test\nKeep=1\n";
    write_file(dir / "ClientConfig.ini", content);
    write_file(dir / "ClientConfig_stage.ini", content);
    // The temporary file cannot be written whole: the write fails before anything is replaced.
    std::expected<bool, std::string> r;
    {
        // While limit is in scope, writes past 16 bytes fail with the text "File too large"; the
        // rewritten content "GameCrashUrl=\nKeep=1\n" is 21 bytes long. The inner block lifts the
        // limit again before the files are read back.
        tamsel::testing::FileSizeLimit limit(16);
        r = system::migrate_crash_url(dir.string(), kHost);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large");
    EXPECT_EQ(read_file(dir / "ClientConfig.ini"), content);
    EXPECT_EQ(read_file(dir / "ClientConfig_stage.ini"), content);  // the next file is not processed
}

// A link to victim stands at ClientConfig.ini.tmp; the migration must replace that link rather
// than write through it, and must leave nothing at the .tmp name afterwards.
TEST(CrashUrlMigration, ALinkPlantedAtTheTemporaryNameIsReplacedNotWrittenThrough) {
    TempHome home;
    const fs::path dir = home.root() / "install";
    const fs::path victim = home.root() / "bashrc";
    write_file(victim, "export PATH=/usr/bin\n");
    write_file(dir / "ClientConfig.ini", "GameCrashUrl=https://dead.tamsel.test\n");
    fs::create_symlink(victim, dir / "ClientConfig.ini.tmp");
    auto r = system::migrate_crash_url(dir.string(), kHost);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_file(victim), "export PATH=/usr/bin\n");
    EXPECT_EQ(read_file(dir / "ClientConfig.ini"), "GameCrashUrl=\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ClientConfig.ini.tmp")));
}

// A folder, a FIFO and a link to a device each stand at ClientConfig.ini; opening a FIFO for
// reading would wait for a writer and /dev/zero never reaches end of file, so these must be
// skipped, and the stage file must still be migrated.
TEST(CrashUrlMigration, SkipsWhatIsNotARegularFileWithoutBlocking) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path&);
    };
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    for (const Case& c : cases) {
        TempHome home;
        const fs::path dir = home.root() / "install";
        fs::create_directories(dir);
        c.plant(dir / "ClientConfig.ini");
        write_file(dir / "ClientConfig_stage.ini", "GameCrashUrl=https://dead.tamsel.test\n");
        auto r = system::migrate_crash_url(dir.string(), kHost);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_TRUE(*r) << c.what << ": the next file is still migrated";
        EXPECT_EQ(read_file(dir / "ClientConfig_stage.ini"), "GameCrashUrl=\n") << c.what;
    }
}
