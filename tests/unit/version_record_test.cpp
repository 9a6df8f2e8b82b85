// The version record after a finished patch: what is written, what is left alone,
// and that it is taken from the settings as they are at the end of the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "commands/session/update.hpp"
#include "config/config.hpp"
#include "support/temp_home.hpp"

namespace tamsel {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

constexpr std::string_view kChanged = "the folder changed";

ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(VersionRecord, RecordsANewVersionOrAHigherSerialOnly) {
    struct Case {
        const char* what;
        std::string recorded;
        std::uint64_t floor;
        patcher::PatchOutcome outcome;
        bool written;
        std::string version_after;
        std::uint64_t floor_after;
    } cases[] = {
        {"first patch", "", 0, {"1.0", 5}, true, "1.0", 5},
        {"same version, same serial", "1.0", 5, {"1.0", 5}, false, "1.0", 5},
        {"same version, higher serial", "1.0", 5, {"1.0", 7}, true, "1.0", 7},
        {"new version, lower serial keeps the floor", "1.0", 7, {"1.1", 6}, true, "1.1", 7},
        {"version differing only in case is new", "v1.0", 5, {"V1.0", 5}, true, "V1.0", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        config::LauncherConfig settings = config::load_config();
        settings.client_install_path = "/games/tamsel";
        settings.last_patched_version = c.recorded;
        settings.min_manifest_version = c.floor;
        ASSERT_TRUE(config::save_config(settings));
        const ino_t before = inode_of(home.config_file());

        ASSERT_TRUE(record_patched_version("/games/tamsel", c.outcome, kChanged));
        const config::LauncherConfig after = config::load_config();
        EXPECT_EQ(after.last_patched_version, c.version_after);
        EXPECT_EQ(after.min_manifest_version, c.floor_after);
        // The save writes a new file and renames it into place.
        EXPECT_EQ(inode_of(home.config_file()) != before, c.written);
    }
}

TEST(VersionRecord, KeepsWhatOtherCommandsSavedDuringTheRun) {
    TempHome home;
    config::LauncherConfig settings = config::load_config();
    settings.client_install_path = "/games/tamsel";
    ASSERT_TRUE(config::save_config(settings));

    // Saved by other commands while the patch ran.
    ASSERT_TRUE(config::set_remembered_username("aria"));
    ASSERT_TRUE(record_patched_version("/games/tamsel", {"2.0", 3}, kChanged));
    config::LauncherConfig after = config::load_config();
    EXPECT_EQ(after.remembered_username, "aria");
    EXPECT_EQ(after.last_patched_version, "2.0");
    EXPECT_EQ(after.min_manifest_version, 3u);

    // A folder chosen during the run: the patch was for the old one, so nothing is
    // recorded, and the caller hears of it rather than calling the new folder up to date.
    after.client_install_path = "/games/elsewhere";
    after.last_patched_version.clear();
    ASSERT_TRUE(config::save_config(after));
    const ino_t before = inode_of(home.config_file());
    auto recorded = record_patched_version("/games/tamsel", {"3.0", 9}, kChanged);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), kChanged);
    EXPECT_EQ(inode_of(home.config_file()), before);
    EXPECT_EQ(config::load_config().last_patched_version, "");
    EXPECT_EQ(config::load_config().client_install_path, "/games/elsewhere");
}

// Names in the settings folder other than the settings, their lock and the log.
std::vector<std::string> stray_files(const TempHome& home) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(home.folder())) {
        const std::string name = entry.path().filename().string();
        if (name != "config.json" && name != "config.json.lock" && name != "launcher.log")
            out.push_back(name);
    }
    return out;
}

// A login's remembered name and an update's version record saved at the same time, as
// two threads of one launcher or two launchers, while a third thread keeps loading.
// Each save waits for the other's lock far longer than any save takes, so a busy machine
// that stalls the holder does not pass for a save that never got the lock.
TEST(VersionRecord, SavesAtTheSameTimeAllLandAndALoadNeverSeesAPartialFile) {
    constexpr std::chrono::minutes kPatientLockWait{2};
    struct Case {
        const char* what;
        bool two_processes;
        int saves;
    };
    for (const Case c : {Case{"two threads", false, 2000}, Case{"two processes", true, 500}}) {
        SCOPED_TRACE(c.what);
        TempHome home;
        config::LauncherConfig start = config::load_config();
        start.client_install_path = "/games/tamsel";
        ASSERT_TRUE(config::save_config(start));

        std::atomic<int> failures = 0;
        std::mutex first_error_lock;
        std::string first_error;
        auto failed = [&](const std::string& why) {
            ++failures;
            std::lock_guard lock(first_error_lock);
            if (first_error.empty())
                first_error = why;
        };
        auto save_names = [&] {
            for (int i = 0; i < c.saves; ++i)
                if (auto saved =
                        config::set_remembered_username("player" + std::to_string(i), kPatientLockWait);
                    !saved)
                    failed(saved.error());
        };
        // Forked before any other thread runs, so the child holds no lock taken by one.
        pid_t child = -1;
        if (c.two_processes) {
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                save_names();
                ::_exit(failures == 0 ? 0 : 1);
            }
        }
        std::atomic<bool> writing = true;
        std::atomic<int> loads = 0;
        std::atomic<int> defaults = 0;
        std::thread reader([&] {
            while (writing) {
                defaults += config::load_config().client_install_path.empty();
                ++loads;
            }
        });
        std::thread names;
        if (!c.two_processes)
            names = std::thread(save_names);
        for (int i = 0; i < c.saves; ++i) {
            const patcher::PatchOutcome outcome{"1." + std::to_string(i), static_cast<std::uint64_t>(i + 1)};
            auto saved = record_patched_version("/games/tamsel", outcome, kChanged, kPatientLockWait);
            if (!saved)
                failed(saved.error());
        }
        if (names.joinable())
            names.join();
        int status = 0;
        if (child > 0) {
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a save in the other process failed";
        }
        writing = false;
        reader.join();

        EXPECT_EQ(failures, 0) << first_error;
        EXPECT_EQ(defaults, 0) << "of " << loads << " loads";
        const config::LauncherConfig after = config::load_config();
        EXPECT_EQ(after.client_install_path, "/games/tamsel");
        EXPECT_EQ(after.remembered_username, "player" + std::to_string(c.saves - 1));
        EXPECT_EQ(after.last_patched_version, "1." + std::to_string(c.saves - 1));
        EXPECT_EQ(after.min_manifest_version, static_cast<std::uint64_t>(c.saves));
        // Neither config.json.bad nor any temporary is left.
        EXPECT_EQ(stray_files(home), std::vector<std::string>{});
    }
}

} // namespace
} // namespace tamsel
