// The version record after a finished patch: what is written, what is left alone,
// and that it is taken from the settings as they are at the end of the run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/session/update.hpp"
#include "config/config.hpp"
#include "support/temp_home.hpp"

namespace tamsel {
namespace {

using testing::TempHome;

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

        ASSERT_TRUE(record_patched_version("/games/tamsel", c.outcome));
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
    ASSERT_TRUE(record_patched_version("/games/tamsel", {"2.0", 3}));
    config::LauncherConfig after = config::load_config();
    EXPECT_EQ(after.remembered_username, "aria");
    EXPECT_EQ(after.last_patched_version, "2.0");
    EXPECT_EQ(after.min_manifest_version, 3u);

    // A folder chosen during the run: the patch was for the old one, so nothing is recorded.
    after.client_install_path = "/games/elsewhere";
    after.last_patched_version.clear();
    ASSERT_TRUE(config::save_config(after));
    const ino_t before = inode_of(home.config_file());
    ASSERT_TRUE(record_patched_version("/games/tamsel", {"3.0", 9}));
    EXPECT_EQ(inode_of(home.config_file()), before);
    EXPECT_EQ(config::load_config().last_patched_version, "");
    EXPECT_EQ(config::load_config().client_install_path, "/games/elsewhere");
}

} // namespace
} // namespace tamsel
