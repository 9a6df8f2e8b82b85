/*
 * Tests the patcher's rules for which install files are kept, its removal of obsolete files and
 * its whole-file hashing. Path classification and the size test are pure functions checked from
 * tables. The OnDisk fixture gives each test its own temporary install folder and points
 * XDG_CONFIG_HOME inside it, so remove_obsolete_files logs to a file the test can read back;
 * TearDown restores the variable and the permissions afterwards. The hash tests compare
 * file_sha256_hex with fixed digests and with sha256sum for a file spanning several blocks.
 */
#include "commands/patcher/kept_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/patcher/file_hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsel::patcher;

// Paths match regardless of case and with either separator. User files count only at the top level
// or in the tcg folder, so data/ClientConfig.ini is not a user file. Generated files match by
// folder or by name: logs only as the top-level folder, .log only as the final extension, the
// numbered pack names only with digits after the underscore and a .pack ending, and
// resources/images only for what lies under it.
TEST(KeptFiles, UserAndClientGeneratedRulesComparePathKeys) {
    struct Case {
        const char* path;
        bool user;
        bool generated;
    };
    const std::vector<Case> cases = {
        {"ClientConfig.ini", true, false},
        {"CLIENTCONFIG.INI", true, false},
        {"clientconfigoverride_stage.ini", true, false},
        {"UserOptions.ini", true, false},
        {"tcg\\QVTCG.ini", true, false},
        {"tcg/qvtcg.ini", true, false},
        {"data/ClientConfig.ini", false, false},
        {"qvtcg.ini", false, false},
        {"ClientConfig.ini.bak", false, false},
        {"Logs\\Client.txt", false, true},
        {"logs/sub/deep.bin", false, true},
        {"foo/Game.LOG", false, true},
        {".log", false, true},
        {"x/.log", false, true},
        {"x/ChatLog.txt", false, true},
        {"Uninstall.exe", false, true},
        {"a\\b\\ThemeParseLog.txt", false, true},
        {"uninstaller.qmr", false, true},
        {"AssetsW_001.pack", false, true},
        {"x/assetstcgw_2.PACK", false, true},
        {"Resources/WebBrowser/cache.bin", false, true},
        {"resources\\security\\rootstore\\roots.pem", false, true},
        {"resources/images/a.png", false, true},
        {"logsx/a.txt", false, false},
        {"x/logs/a.txt", false, false},
        {"resources/images", false, false},
        {"resources/imagesx/a.png", false, false},
        {"assetsw_001.pak", false, false},
        {"assetsw.pack", false, false},
        {"x/assetsw_1.pack.bak", false, false},
        {"game.log.txt", false, false},
        {"chatlog.txt/inner.bin", false, false},
        {"bin/game.dll", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_user_file(c.path), c.user) << c.path;
        EXPECT_EQ(is_client_generated_file(c.path), c.generated) << c.path;
    }
}

// A missing file is fetched, even one whose expected size is 0. An existing user or
// client-generated file stays whatever its size. Any other existing file is fetched only when its
// size differs, so 12 against 10 is fetched while 0 against 0 stays.
TEST(KeptFiles, SizeTestKeepsPlayerFilesOnceTheyExist) {
    struct Case {
        const char* path;
        std::uint64_t expected;
        std::optional<std::uint64_t> installed;
        bool download;
        const char* what;
    };
    const std::vector<Case> cases = {
        {"UserOptions.ini", 12, std::nullopt, true, "a missing user file is fetched"},
        {"UserOptions.ini", 12, 10, false, "a user file of another size stays"},
        {"logs/a.log", 12, 10, false, "a client-generated file of another size stays"},
        {"bin/game.dll", 12, 10, true, "another size is fetched"},
        {"bin/game.dll", 12, 12, false, "equal sizes stay"},
        {"bin/game.dll", 0, 0, false, "an empty file of size zero stays"},
        {"bin/game.dll", 0, std::nullopt, true, "a missing empty file is fetched"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_download_by_size(c.path, c.expected, c.installed), c.download) << c.what;
    }
}

class OnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array; the folder
        // it creates becomes the test's root.
        char pattern[] = "/tmp/tamsel-files-XXXXXX";
        dir_ = mkdtemp(pattern);
        // The launcher log goes to $XDG_CONFIG_HOME/tamsel-launcher/launcher.log.
        old_config_home_ = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        install_ = dir_ / "install";
        fs::create_directories(install_);
    }
    void TearDown() override {
        if (old_config_home_.empty()) {
            unsetenv("XDG_CONFIG_HOME");
        } else {
            setenv("XDG_CONFIG_HOME", old_config_home_.c_str(), 1);
        }
        // Undo what the removal-failure test does, also when it stopped half-way.
        std::error_code ec;
        // The removal-failure test leaves the install folder without write permission, which would
        // stop remove_all. The error_code overload keeps this call from throwing if the folder
        // cannot be changed.
        fs::permissions(install_, fs::perms::owner_all, ec);
        // Only root can have set the immutable flag, and remove_all cannot delete such a file
        // until the flag is cleared.
        if (geteuid() == 0) {
            std::system(
                ("chattr -i " + (install_ / "discord_presence.log").string() + " 2>/dev/null").c_str());
        }
        fs::remove_all(dir_);
    }
    // Reads the whole launcher log written under the redirected config folder; a log that was
    // never written reads as empty.
    std::string log_text() const {
        std::ifstream in(dir_ / "config" / "tamsel-launcher" / "launcher.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    fs::path install_;
    std::string old_config_home_;
};

TEST_F(OnDisk, RemovesOnlyObsoleteRegularFiles) {
    // version.dll, version_o.dll and discord_presence.log are names the remover acts on here. The
    // folder and Version.dll.bak check that a directory of such a name stays, and so does a longer
    // name that only starts like one.
    std::ofstream(install_ / "version.dll") << "old";
    fs::create_directory(install_ / "version_o.dll");
    std::ofstream(dir_ / "elsewhere.log") << "keep";
    // The link's target lies outside the install folder, so finding it afterwards shows the
    // remover did not follow the link.
    fs::create_symlink(dir_ / "elsewhere.log", install_ / "discord_presence.log");
    std::ofstream(install_ / "Version.dll.bak") << "keep";

    remove_obsolete_files(install_);

    EXPECT_FALSE(fs::exists(install_ / "version.dll"));
    EXPECT_TRUE(fs::is_directory(install_ / "version_o.dll")) << "a folder of that name is left alone";
    // The link names a regular file, so it goes; the file it points to stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "discord_presence.log")));
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere.log"));
    EXPECT_TRUE(fs::exists(install_ / "Version.dll.bak"));

    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] Removed obsolete file version.dll\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Removed obsolete file discord_presence.log\n"), std::string::npos) << log;
    // A skipped folder leaves no log line at all.
    EXPECT_EQ(log.find("version_o.dll"), std::string::npos) << log;
}

TEST_F(OnDisk, ReportsAFileThatCannotBeRemovedAndGoesOn) {
    // A file in a folder that cannot be changed stays: as root only an immutable file does that.
    std::ofstream(install_ / "version.dll") << "old";
    std::ofstream(install_ / "discord_presence.log") << "held";
    // Without write permission on the folder an ordinary user cannot unlink any entry in it. Root
    // ignores that permission, hence the immutable flag below.
    fs::permissions(install_, fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = geteuid() == 0;
    // If chattr fails, for example on a file system without that flag, root could delete the file
    // and the warning would never appear, so the test is skipped.
    if (root &&
        std::system(("chattr +i " + (install_ / "discord_presence.log").string() + " 2>/dev/null").c_str()) !=
            0) {
        GTEST_SKIP() << "running as root without a way to make a file undeletable";
    }

    remove_obsolete_files(install_);

    EXPECT_TRUE(fs::exists(install_ / "discord_presence.log"));
    const std::string log = log_text();
    // The warning ends with the system's error text, which varies, so only its start is matched.
    EXPECT_NE(log.find("[WARN] Could not remove obsolete file discord_presence.log: "), std::string::npos)
        << log;
}

TEST_F(OnDisk, HashesWholeFilesInLowercaseHex) {
    struct Case {
        const char* name;
        std::string content;
        const char* sha256;
    };
    // 3 MiB plus 7 bytes, so the data crosses the hasher's block boundaries and ends in a partial
    // block. The (i >> 20) term shifts the pattern by one at each MiB: byte 1048576 holds 1 rather
    // than 0.
    std::string big(3 * 1'048'576 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 31 + (i >> 20));
    }
    // A null digest marks the case that is checked against sha256sum below instead of a fixed
    // value.
    const std::vector<Case> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"blocks", big, nullptr},
    };
    for (const auto& c : cases) {
        // Binary mode writes the bytes unchanged, including the zero bytes in big.
        std::ofstream(install_ / c.name, std::ios::binary) << c.content;
        const auto hash = file_sha256_hex(install_ / c.name);
        ASSERT_TRUE(hash.has_value()) << c.name;
        if (c.sha256 != nullptr) {
            EXPECT_EQ(*hash, c.sha256) << c.name;
        }
    }
    // Across block boundaries: compare with the system's own tool.
    const std::string command =
        "sha256sum " + (install_ / "blocks").string() + " > " + (dir_ / "sum").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream sum(dir_ / "sum");
    std::string expected;
    sum >> expected;
    // sha256sum prints the digest first, so reading one word gets it. Equality also shows that the
    // hex is lowercase, like sha256sum's.
    EXPECT_EQ(file_sha256_hex(install_ / "blocks"), expected);
}

// A missing path and a directory both give nullopt, not an error and not a digest.
TEST_F(OnDisk, HashGivesNothingForWhatCannotBeRead) {
    fs::create_directory(install_ / "folder");
    EXPECT_EQ(file_sha256_hex(install_ / "missing.bin"), std::nullopt);
    EXPECT_EQ(file_sha256_hex(install_ / "folder"), std::nullopt);
}

} // namespace
