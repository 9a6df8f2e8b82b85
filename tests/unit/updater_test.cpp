// The self-update's pure parts: version order, and the relaunch's new process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_home.hpp"
#include "updater/updater.hpp"

namespace tamsel::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterVersionTest, DottedNumbersCompareNumerically) {
    struct Case {
        const char* lower;
        const char* higher;
    } ordered[] = {
        {"0.2.19", "0.2.20"}, {"0.2.20", "0.10.0"}, {"0.2.19", "0.10.0"}, {"0.9", "0.10"},
        {"1.0.0", "1.0.1"},   {"0.2.19", "1"},      {"1.2", "1.2.1"},     {"0.0.0", "0.0.0.1"},
    };
    for (const Case& c : ordered) {
        auto a = parse_version(c.lower);
        auto b = parse_version(c.higher);
        ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
        EXPECT_LT(*a, *b) << c.lower << " < " << c.higher;
        EXPECT_GT(*b, *a) << c.higher << " > " << c.lower;
    }
    // A missing trailing part counts as zero.
    EXPECT_EQ(*parse_version("1.2"), *parse_version("1.2.0"));
    EXPECT_EQ(*parse_version("0.2.019"), *parse_version("0.2.19"));
}

TEST(UpdaterVersionTest, AnythingButDottedNumbersIsRefused) {
    for (const char* bad : {"", ".", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1.2 ", " 1.2", "1,2", "+1",
                            "-1.0", "99999999999999999999999.1", "1.2.3\n"}) {
        auto v = parse_version(bad);
        ASSERT_FALSE(v) << '"' << bad << '"';
        EXPECT_NE(v.error().find("expected numbers separated by dots"), std::string::npos) << v.error();
    }
}

TEST(UpdaterRelaunchTest, StartsTheProgramWithItsArgumentsInANewSession) {
    testing::TempHome home;
    const fs::path dir = fs::temp_directory_path() / ("tamsel-relaunch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path marker = dir / "marker";
    const fs::path program = dir / "stand-in";
    {
        // Writes its own pid, its session id and its arguments, one per line.
        std::ofstream out(program);
        out << "#!/bin/sh\n"
               "{ echo $$; cut -d' ' -f6 /proc/$$/stat; for a in \"$@\"; do echo \"$a\"; done; } > '"
            << marker.string() << ".tmp'\nmv '" << marker.string() << ".tmp' '" << marker.string() << "'\n";
    }
    fs::permissions(program, fs::perms(0755));

    auto pid = start_detached(program, {"--flag", "two words", ""});
    ASSERT_TRUE(pid) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    ASSERT_TRUE(fs::exists(marker));
    std::ifstream in(marker);
    std::string own, session, a1, a2, a3;
    std::getline(in, own);
    std::getline(in, session);
    std::getline(in, a1);
    std::getline(in, a2);
    std::getline(in, a3);
    EXPECT_EQ(own, std::to_string(*pid));
    EXPECT_EQ(session, own) << "the new program leads a session of its own";
    EXPECT_EQ(a1, "--flag");
    EXPECT_EQ(a2, "two words");
    EXPECT_EQ(a3, "");
    EXPECT_NE(testing::read_file(home.log_file())
                  .find("[INFO] Relaunching " + program.string() + " (pid " + own + ")\n"),
              std::string::npos)
        << testing::read_file(home.log_file());
    fs::remove_all(dir);
}

TEST(UpdaterRelaunchTest, AProgramThatCannotStartIsReportedAndLogged) {
    const struct {
        const char* program;
        const char* error;
    } cases[] = {
        {"/nonexistent/tamsel-launcher", "could not restart the launcher: No such file or directory"},
        {"", "could not find the launcher's program file"},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        auto pid = start_detached(c.program, {});
        ASSERT_FALSE(pid) << c.program;
        EXPECT_EQ(pid.error(), c.error);
        EXPECT_NE(
            testing::read_file(home.log_file()).find("[ERROR] Relaunch failed: " + std::string(c.error)),
            std::string::npos)
            << c.program << ": " << testing::read_file(home.log_file());
    }
}

} // namespace
} // namespace tamsel::updater
