// The pieces of the resumable download that need no server: the Content-Range reader,
// the ".part" name, the guard that removes a ".part" file, and the hashing writer.
#include "commands/integrity/download.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sha256.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

namespace tamsel::integrity {
namespace {

namespace fs = std::filesystem;

// Digest expected from a writer that received no bytes at all.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of "hello world".
constexpr const char* kHelloSha256 = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

using testing::sha256_hex;

// `parse_content_range` accepts only lowercase "bytes", then blanks, an optional single plus, and
// digits that fit in 64 bits. After the digits, only blanks followed by a dash or by the end are
// accepted. White space around the whole value is trimmed. For example, "bytes   42  -50/51" gives
// 42, while "bytes 1 2-" fails because a blank splits the digits. One past the 64-bit maximum
// gives no value rather than wrapping.
TEST(DownloadParts, ContentRangeGivesTheFirstBytePosition) {
    struct Case {
        const char* what;
        std::string value;
        std::optional<std::uint64_t> position;
    } cases[] = {
        {"whole form", "bytes 100-199/200", 100},
        {"nothing after the dash", "bytes 100-", 100},
        {"no dash", "bytes 7", 7},
        {"blanks around the number", "bytes   42  -50/51", 42},
        {"blanks around the value", " \tbytes 5-9/10 ", 5},
        {"leading plus", "bytes +5-9/10", 5},
        {"zero", "bytes 0-0/1", 0},
        {"largest 64-bit number", "bytes 18446744073709551615-", 18446744073709551615ull},
        {"number past 64 bits", "bytes 18446744073709551616-", std::nullopt},
        {"21 digits", "bytes 100000000000000000000-", std::nullopt},
        {"unsatisfied range", "bytes */200", std::nullopt},
        {"capital in bytes", "Bytes 100-199/200", std::nullopt},
        {"other unit", "items 1-2/3", std::nullopt},
        {"no blank after bytes", "bytes=100-199", std::nullopt},
        {"dash before any digit", "bytes -100/200", std::nullopt},
        {"only a plus", "bytes +-5", std::nullopt},
        {"two pluses", "bytes ++5-", std::nullopt},
        {"negative", "bytes -5-", std::nullopt},
        {"letters in the number", "bytes 1a-", std::nullopt},
        {"blank inside the number", "bytes 1 2-", std::nullopt},
        {"bare unit", "bytes ", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_content_range(c.value), c.position) << c.what << ": \"" << c.value << "\"";
}

// ".part" is added to the whole file name, keeping earlier extensions and bytes that are not
// UTF-8, rather than replacing the last extension.
TEST(DownloadParts, PartPathAppendsToTheWholeName) {
    struct Case {
        fs::path target;
        fs::path part;
    } cases[] = {
        {"game/Quenmoor.exe", "game/Quenmoor.exe.part"},
        {"/runtime/download.tar.xz", "/runtime/download.tar.xz.part"},
        {"noext", "noext.part"},
        {"dir.d/file", "dir.d/file.part"},
        {"weird\xff\x01name", "weird\xff\x01name.part"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(part_path(c.target), c.part) << c.target;
}

// A name of up to 250 characters gets ".part" plainly: 250 + 5 = 255. At 251 or 255 characters the
// part name is cut to at most 255, keeps at least the first 200 characters, ends in ".part" and is
// the same on every call. `part_path` uses the same shortened name.
TEST(DownloadParts, PartNamesOfLongNamesStayWithinTheFileNameLimit) {
    const std::string longest_plain(250, 'n');
    EXPECT_EQ(part_name(longest_plain), longest_plain + ".part");
    for (std::size_t size : {251u, 255u}) {
        const std::string name = std::string(size - 1, 'n') + "x";
        const std::string part = part_name(name);
        EXPECT_LE(part.size(), 255u) << size;
        EXPECT_TRUE(part.ends_with(".part")) << size;
        EXPECT_TRUE(part.starts_with(std::string(200, 'n'))) << size;
        EXPECT_EQ(part_name(name), part) << "the same name always gives the same part name";
        EXPECT_EQ(part_path(fs::path("dir") / name), fs::path("dir") / part) << size;
    }
    // Two long names that begin alike get two part files.
    EXPECT_NE(part_name(std::string(254, 'n') + "a"), part_name(std::string(254, 'n') + "b"));
}

// `PartFileGuard` deletes its file when destroyed unless `kept` is set; a guard whose file never
// existed must end quietly.
TEST(DownloadParts, GuardRemovesTheFileUnlessKept) {
    testing::TempHome home;
    const auto dropped = home.root() / "dropped.part";
    const auto kept = home.root() / "kept.part";
    testing::write_file(dropped, "x");
    testing::write_file(kept, "x");
    {
        PartFileGuard drop(dropped);
        PartFileGuard keep(kept);
        keep.kept = true;
        PartFileGuard missing(home.root() / "never-there.part"); // a failed removal is ignored
    }
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::exists(kept));
}

// "garbage that will be dropped" is 28 bytes. After the restart the file and `received` are back
// to 0 while `reported` stays 28. Then "hello " + "world" gives 11 bytes, and the digest matches
// "hello world" alone, so the hash was restarted too.
TEST(DownloadParts, RestartEmptiesTheFileAndTheHashButKeepsTheReportedMark) {
    testing::TempHome home;
    const auto part = home.root() / "f.part";
    testing::write_file(part, "left over from before");
    auto writer = PartWriter::create(part);
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_EQ(fs::file_size(part), 0u) << "an existing file is cut to zero";

    ASSERT_TRUE(writer->append("garbage that will be dropped"));
    // `reported` is set to 28 here only so the test can see that the restart leaves it alone.
    writer->reported = writer->received;
    ASSERT_TRUE(restart_part_file(*writer));
    EXPECT_EQ(writer->received, 0u);
    EXPECT_EQ(writer->reported, 28u);
    EXPECT_EQ(fs::file_size(part), 0u);

    ASSERT_TRUE(writer->append("hello "));
    ASSERT_TRUE(writer->append("world"));
    EXPECT_EQ(writer->received, 11u);
    // Sync before close makes any gathered pieces reach the file and surfaces a late write error.
    ASSERT_TRUE(writer->sync());
    writer->close();
    EXPECT_EQ(writer->finish_sha256_hex(), kHelloSha256);
    EXPECT_EQ(testing::read_file(part), "hello world") << "the restart wrote from the start again";
}

// A missing folder is reported with the quoted path and the system error text. A writer given no
// bytes hashes to the empty digest, and /dev/full exercises write failures.
TEST(DownloadParts, WriterFailuresCarryTheirTexts) {
    testing::TempHome home;
    auto missing_folder = PartWriter::create(home.root() / "no-such-folder" / "f.part");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "could not create \"" +
                                          (home.root() / "no-such-folder" / "f.part").string() +
                                          "\": No such file or directory");

    auto empty = PartWriter::create(home.root() / "empty.part");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->finish_sha256_hex(), kEmptySha256);

    // /dev/full accepts the open and refuses every write with ENOSPC. Small pieces are
    // gathered, so their failure shows at the latest at sync; a large one fails at once.
    auto full = PartWriter::create("/dev/full");
    ASSERT_TRUE(full) << full.error();
    ASSERT_TRUE(full->append("abc"));
    auto synced = full->sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "write failed: No space left on device");
    // At 2 MiB this counts as a large piece, so the error comes from `append` itself rather than
    // at a later sync.
    auto large = full->append(std::string(2 * 1024 * 1024, 'x'));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "write failed: No space left on device");
}

// In total `received` must be 700 KiB + 400 KiB + 3 MiB + 1 MiB + 10 bytes, that is 5,320,714
// bytes, each landing in order.
TEST(DownloadParts, GatheredAndLargePiecesLandAndAreHashedInOrder) {
    testing::TempHome home;
    const auto part = home.root() / "f.part";
    auto writer = PartWriter::create(part);
    ASSERT_TRUE(writer);
    std::string expected;
    // Small pieces past a block boundary, a large piece while some are gathered, a large
    // piece on its own, and a tail.
    const std::vector<std::string> pieces = {std::string(700 * 1024, 'a'), std::string(400 * 1024, 'b'),
                                             std::string(3 * 1024 * 1024, 'c'), std::string(1024 * 1024, 'd'),
                                             std::string(10, 'e')};
    for (const auto& p : pieces) {
        ASSERT_TRUE(writer->append(p));
        expected += p;
    }
    EXPECT_EQ(writer->received, expected.size());
    ASSERT_TRUE(writer->sync());
    writer->close();
    // Compared with `==` inside EXPECT_TRUE, so a failure does not print megabytes of file
    // content.
    EXPECT_TRUE(testing::read_file(part) == expected);
    // Past the first block the hashing thread took over; the digest still covers every byte in order.
    EXPECT_EQ(writer->finish_sha256_hex(), sha256_hex(expected));
}

// 20 MiB is written, the file is restarted, and then ten pieces of 1 MiB + 7 bytes follow, each of
// one letter. The file must be exactly 10 × 1,048,583 = 10,485,830 bytes.
TEST(DownloadParts, ARestartPastSeveralWriteBackRegionsKeepsOnlyTheNewBytes) {
    // Large enough that write-back is requested for regions of the file both before and
    // after it is emptied; the second run is shorter, so stale bookkeeping would point
    // past its end.
    testing::TempHome home;
    const auto part = home.root() / "f.part";
    auto writer = PartWriter::create(part);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(writer->append(std::string(1024 * 1024, 'x')));
    ASSERT_TRUE(restart_part_file(*writer));
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        expected += std::string(1024 * 1024 + 7, static_cast<char>('a' + i));
        // Appends only the newest piece, taken as the tail of `expected`, so the file and
        // `expected` grow in step.
        ASSERT_TRUE(writer->append(std::string_view(expected).substr(expected.size() - (1024 * 1024 + 7))));
    }
    ASSERT_TRUE(writer->sync());
    writer->close();
    EXPECT_EQ(fs::file_size(part), expected.size());
    EXPECT_TRUE(testing::read_file(part) == expected) << "the file holds the bytes after the restart";
    EXPECT_EQ(writer->finish_sha256_hex(), sha256_hex(expected)) << "the hash starts afresh at the restart";
}

} // namespace
} // namespace tamsel::integrity
