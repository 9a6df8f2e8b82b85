/*
 * Checks the launcher log writer and the page-message wrapper by running them against a throwaway
 * home folder from TempHome and reading the resulting file back. The tests cover the
 * one-line-per-call format and its escaping, rotation into launcher.log.old, whole lines under
 * concurrent writers, silent loss when no log folder can be found or made, and how page messages
 * are levelled and cut.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "commands/session/session.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using tamsel::testing::read_file;
using tamsel::testing::TempHome;
using tamsel::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Splits the file on line feeds without keeping them, so a file ending in a line feed yields no
// empty last entry and the count equals the number of written lines.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(Log, WritesOneTimestampedLinePerCall) {
    TempHome home;
    log::write_log("INFO", "a\tb\nc\r");
    const std::string content = read_file(home.log_file());
    // regex_match has to cover the whole file, so the call must write exactly one line. A tab
    // becomes a single space, while a line feed and a carriage return become the two-character
    // text \n and \r. That way a message can never break into extra lines.
    const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] a b\\nc\\r\n)");
    EXPECT_TRUE(std::regex_match(content, shape)) << content;
}

TEST(Log, RotatesOnlyAboveTheLimit) {
    TempHome home;
    const fs::path old = home.folder() / "launcher.log.old";
    write_file(home.log_file(), std::string(log::kRotateAbove, 'x'));
    write_file(old, "previous generation");
    // The file holds exactly kRotateAbove bytes, so this write must not rotate: rotation needs a
    // size strictly above the limit, and the older generation stays as it was.
    log::write_log("INFO", "at the limit");
    EXPECT_EQ(read_file(old), "previous generation");
    EXPECT_GT(fs::file_size(home.log_file()), log::kRotateAbove);

    // The file is now past the limit, so this call moves it to launcher.log.old in place of the
    // older generation. It then starts a fresh file that holds only this one line.
    log::write_log("WARN", "past the limit");
    EXPECT_EQ(fs::file_size(old), log::kRotateAbove + read_file(old).substr(log::kRotateAbove).size());
    EXPECT_NE(read_file(old).find("at the limit"), std::string::npos);
    const auto fresh = lines_of(home.log_file());
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("[WARN] past the limit"), std::string::npos);
}

// Eight threads each write 200 lines carrying 300 copies of their own letter. A torn or
// interleaved write would break the letter run or change the line count.
TEST(Log, ConcurrentWritersLeaveWholeLines) {
    TempHome home;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                log::write_log("INFO", "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                           std::string(300, 'a' + t));
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = lines_of(home.log_file());
    // The file must hold 8 × 200 = 1600 lines, so no line may be lost or merged with another.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex shape(R"(\[[^\]]+\] \[INFO\] thread (\d) line \d+ ([a-h])\2{299})");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    }
}

TEST(Log, NeverFailsWithoutAFolder) {
    TempHome home;
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    const char* saved_home = std::getenv("HOME");
    const std::string keep = saved_home ? saved_home : "";
    ::unsetenv("HOME");
    // With HOME unset and a relative XDG_CONFIG_HOME there is no folder to use, so no path comes
    // back and the write that follows must return quietly.
    EXPECT_FALSE(log::log_file_path());
    log::write_log("INFO", "lost");
    ::setenv("HOME", keep.c_str(), 1);

    // A folder that cannot be created: a file stands where it should be.
    ::setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
    write_file(home.root() / "tamsel-launcher", "not a folder");
    EXPECT_FALSE(log::log_file_path());
    log::write_log("INFO", "lost too");
}

// Only the exact upper-case ERROR, WARN and INFO survive. Any other level, including lower-case
// "warn" and the empty string, is logged as INFO, and every line carries the [ui] tag.
TEST(Log, PageMessagesKeepKnownLevelsAndAreCut) {
    TempHome home;
    struct Case {
        const char* level;
        const char* written;
    };
    const Case cases[] = {{"ERROR", "ERROR"}, {"WARN", "WARN"}, {"INFO", "INFO"},
                          {"warn", "INFO"},   {"DEBUG", "INFO"}, {"", "INFO"}};
    for (const Case& c : cases) log_from_frontend(c.level, "hello");
    // 2001 characters is one past the page limit of 2000, so the message is cut to 2000 and
    // followed by "...".
    log_from_frontend("INFO", std::string(2001, 'z'));
    // Exactly 2000 characters is not over the page limit, so only the escaping and the log's own
    // limit act on this one.
    log_from_frontend("INFO", std::string(2000, '\x01'));
    const auto lines = lines_of(home.log_file());
    ASSERT_EQ(lines.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(lines[i].find("] [" + std::string(cases[i].written) + "] [ui] hello"), std::string::npos)
            << lines[i];
    }
    EXPECT_NE(lines[6].find("[ui] " + std::string(2000, 'z') + "...") , std::string::npos);
    EXPECT_EQ(lines[6].find(std::string(2001, 'z')), std::string::npos);
    // 2000 controls grow to 10000 characters: the log's own limit cuts them again.
    const std::string tail = lines[7].substr(lines[7].find("[ui] "));
    // Tag plus escaped text is 5 + 10000 = 10005 characters. This shows the log cuts the text that
    // follows the level, tag included, to 8000 and then appends three dots.
    EXPECT_EQ(tail.size(), 8000u + 3u);
    EXPECT_EQ(tail.substr(tail.size() - 3), "...");
}
