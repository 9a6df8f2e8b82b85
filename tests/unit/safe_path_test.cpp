// Path rules on a real folder with real symbolic links.
#include "commands/integrity/safe_path.hpp"

#include "util/text.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tamsel::integrity::validate_relative_path;

constexpr const char* kEmptyComponent = "empty path component (absolute path, UNC path or doubled slash)";
constexpr const char* kRelative = "relative path component";
constexpr const char* kForbidden = "forbidden character (drive letter, NTFS stream or wildcard)";
constexpr const char* kTrailing = "trailing dot or space";
constexpr const char* kDevice = "reserved Windows device name";
constexpr const char* kLink = "goes through a symlink or junction";

class SafePath : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tamsel-paths-XXXXXX";
        base_ = mkdtemp(pattern);
        outside_ = base_.string() + "-outside";
        fs::create_directories(outside_);
        fs::create_directories(base_ / "real" / "sub");
        std::ofstream(base_ / "real" / "file.bin") << "x";
        std::ofstream(outside_ / "target.bin") << "x";
        fs::create_directory_symlink(outside_, base_ / "data");
        fs::create_symlink(outside_ / "target.bin", base_ / "real" / "linked.bin");
        fs::create_symlink(base_ / "nowhere", base_ / "dangling");
        fs::create_directory_symlink(outside_, base_ / "real" / "sub" / "deep");
    }
    void TearDown() override {
        fs::remove_all(base_);
        fs::remove_all(outside_);
    }

    std::string refusal(const std::string& quoted, const char* reason) const {
        return "unsafe manifest path " + quoted + ": " + reason;
    }

    fs::path base_;
    fs::path outside_;
};

TEST_F(SafePath, RefusesEveryUnsafeForm) {
    struct Case {
        std::string path;
        std::string quoted; // as the text shows it
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"", "\"\"", "empty path"},
        {std::string(1025, 'a'), "\"" + std::string(1025, 'a') + "\"", "path too long"},
        {"/game/a.dll", "\"/game/a.dll\"", kEmptyComponent},
        {"\\\\server\\share\\a.dll", "\"\\\\\\\\server\\\\share\\\\a.dll\"", kEmptyComponent},
        {"bin//a.dll", "\"bin//a.dll\"", kEmptyComponent},
        {"bin/", "\"bin/\"", kEmptyComponent},
        {"bin\\", "\"bin\\\\\"", kEmptyComponent},
        {"./a.dll", "\"./a.dll\"", kRelative},
        {"bin/../a.dll", "\"bin/../a.dll\"", kRelative},
        {"..\\..\\evil.dll", "\"..\\\\..\\\\evil.dll\"", kRelative},
        {"..", "\"..\"", kRelative},
        {"C:\\a.dll", "\"C:\\\\a.dll\"", kForbidden},
        {"a.dll:stream", "\"a.dll:stream\"", kForbidden},
        {"bin/*.dll", "\"bin/*.dll\"", kForbidden},
        {"a?.txt", "\"a?.txt\"", kForbidden},
        {"a<b", "\"a<b\"", kForbidden},
        {"a>b", "\"a>b\"", kForbidden},
        {"a|b", "\"a|b\"", kForbidden},
        {"a\"b", "\"a\\\"b\"", kForbidden},
        {"a\tb.txt", "\"a\\tb.txt\"", kForbidden},
        {"a\nb.txt", "\"a\\nb.txt\"", kForbidden},
        {std::string("a\0b", 3), "\"a\\0b\"", kForbidden},
        {"a\x1f.txt", "\"a\\u{1f}.txt\"", kForbidden},
        {"...", "\"...\"", kTrailing},
        {"a.txt.", "\"a.txt.\"", kTrailing},
        {"a.txt ", "\"a.txt \"", kTrailing},
        {"dir./a.txt", "\"dir./a.txt\"", kTrailing},
        {"NUL", "\"NUL\"", kDevice},
        {"nul.txt", "\"nul.txt\"", kDevice},
        {"Com1.log", "\"Com1.log\"", kDevice},
        {"CONIN$", "\"CONIN$\"", kDevice},
        {"conout$.x", "\"conout$.x\"", kDevice},
        {"con .txt", "\"con .txt\"", kDevice},
        {"con\xe2\x80\x83.txt", tamsel::text::quoted("con\xe2\x80\x83.txt"), kDevice},
        {"LPT9", "\"LPT9\"", kDevice},
        {"bin/aux.dll", "\"bin/aux.dll\"", kDevice},
        {"prn.a.b", "\"prn.a.b\"", kDevice},
    };
    for (const auto& c : cases) {
        const auto result = validate_relative_path(base_, c.path);
        ASSERT_FALSE(result.has_value()) << c.quoted;
        EXPECT_EQ(result.error(), refusal(c.quoted, c.reason));
    }
}

TEST_F(SafePath, AcceptsOrdinaryNamesAndBuildsTheTarget) {
    struct Case {
        std::string path;
        fs::path target; // below the base folder
    };
    const std::vector<Case> cases = {
        {"a.dll", "a.dll"},
        {"data\\sub/file.bin", "data/sub/file.bin"}, // the link test needs existing links; see below
        {"com0", "com0"},
        {"com10.txt", "com10.txt"},
        {"lpt0.dat", "lpt0.dat"},
        {".con", ".con"},
        {"xcon", "xcon"},
        {" con.txt", " con.txt"},
        {"a.b.c.txt", "a.b.c.txt"},
        {"file.parts", "file.parts"},
        {".hidden", ".hidden"},
        {"a\x7f"
         "b",
         "a\x7f"
         "b"},
        {"D\xc3\xa9j\xc3\xa0/\xe6\x97\xa5\xe6\x9c\xac.txt",
         "D\xc3\xa9j\xc3\xa0/\xe6\x97\xa5\xe6\x9c\xac.txt"},
        {"real/sub/new/file.bin", "real/sub/new/file.bin"},
        {"real/file.bin", "real/file.bin"},
    };
    const fs::path empty_base = base_ / "fresh";
    for (const auto& c : cases) {
        // Mixed separators are checked in a folder where nothing exists yet.
        const fs::path& base = c.path.starts_with("data") ? empty_base : base_;
        const auto result = validate_relative_path(base, c.path);
        ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error();
        EXPECT_EQ(*result, base / c.target) << c.path;
    }
    EXPECT_EQ(*validate_relative_path(empty_base, "data\\sub/file.bin"),
              *validate_relative_path(empty_base, "data/sub/file.bin"));
}

TEST_F(SafePath, CountsTheLengthInBytes) {
    // "é" is two bytes: 512 of them are exactly 1024 bytes.
    std::string at_limit;
    for (int i = 0; i < 512; ++i) {
        at_limit += "\xc3\xa9";
    }
    EXPECT_TRUE(validate_relative_path(base_ / "fresh", at_limit).has_value());
    const auto over = validate_relative_path(base_ / "fresh", at_limit + "a");
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().ends_with(": path too long"));
}

TEST_F(SafePath, RefusesPathsThroughExistingLinks) {
    struct Case {
        std::string path;
        const char* what;
    };
    const std::vector<Case> cases = {
        {"data/x.bin", "a linked folder, although x.bin does not exist"},
        {"data", "the linked folder itself"},
        {"real/linked.bin", "a file that is itself a link"},
        {"dangling", "a link whose target does not exist"},
        {"dangling/x.bin", "below a dangling link"},
        {"real\\sub\\deep\\x.bin", "a linked folder further down, backslashes"},
    };
    for (const auto& c : cases) {
        const auto result = validate_relative_path(base_, c.path);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_TRUE(result.error().ends_with(std::string(": ") + kLink)) << c.what << ": " << result.error();
    }
}

TEST_F(SafePath, NeverTestsTheBaseFolderItself) {
    // An install folder reached through a link is the player's choice, not the manifest's.
    const auto result = validate_relative_path(base_ / "data", "x.bin");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, base_ / "data" / "x.bin");
}

} // namespace
