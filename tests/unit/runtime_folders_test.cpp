/*
 * Tests where Wine runtime builds live on disk, when a build folder counts as ready, which stored
 * program paths are accepted, and what installing an archive leaves behind. The fixture supplies a
 * temporary home, so data_folder() resolves under it. Each archive is staged at the runtime root
 * under kArchiveName before install_runtime_build unpacks it into the folder that runtime_dir_for
 * names. Refused and broken archives must leave no archive, no build folder and no staging folder,
 * and must write nothing outside the runtime root.
 */
#include "commands/runtime/runtime_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/runtime_fixture.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsel::runtime;
namespace fixture = tamsel::testing::runtime_fixture;
using fixture::Member;
using tamsel::testing::read_file;
using tamsel::testing::write_file;

class RuntimeFolders : public ::testing::Test {
protected:
    fs::path data() const { return home_.root() / "data" / "tamsel-launcher"; }
    fs::path root() const { return data() / "runtime"; }

    // Only the digest and the program path vary; version, URL and size are fixed, so folder naming
    // and the ready checks depend on the digest alone.
    RuntimeBuild build_for(const std::string& sha256, std::string wine_bin = "bin/wine") const {
        return {"8.0-test", fixture::kContentBase + "/w.tar.xz", sha256, 1, std::move(wine_bin)};
    }

    // The archive of `members` at <runtime>/download.tar.xz, and a build naming it.
    RuntimeBuild stage_archive(const std::vector<Member>& members, std::string wine_bin = "bin/wine") {
        // The staged build's digest is taken from the archive's own bytes.
        const std::string bytes = fixture::make_archive(home_.root() / "scratch", members);
        write_file(root() / kArchiveName, bytes);
        return build_for(fixture::sha256_hex(bytes), std::move(wine_bin));
    }

    std::expected<void, std::string> install(const RuntimeBuild& build) {
        // Dereferencing runtime_dir_for relies on the digest yielding a folder name; every caller
        // here passes 64 hex digits.
        return install_runtime_build(build, *runtime_dir_for(build), root(), root() / kArchiveName);
    }

    tamsel::testing::TempHome home_;
};

TEST_F(RuntimeFolders, BuildFolderIsNamedByTheDigestsFirstSixteenDigitsInLowerCase) {
    EXPECT_EQ(data_folder().value(), data());
    // Upper-case ABCDEF0123456789 followed by 48 more digits names the folder abcdef0123456789.
    EXPECT_EQ(runtime_dir_for(build_for("ABCDEF0123456789" + std::string(48, 'F'))).value(),
              root() / "abcdef0123456789");
}

TEST_F(RuntimeFolders, ReadyRuleNeedsTheWholeDigestInTheMarkerAndTheProgram) {
    const std::string sha = "ABCDEF0123456789" + std::string(48, 'a');
    const fs::path folder = root() / "abcdef0123456789";
    const fs::path wine = folder / "bin" / "wine";
    struct Case {
        std::string name;
        std::optional<std::string> marker; // nullopt: no marker file
        bool program;
        bool ready;
    };
    // The marker must hold all 64 digits of the build's digest, matched without regard to case and
    // allowing one trailing line end, and the program must still exist; if either fails, the
    // folder is not ready.
    const std::vector<Case> cases = {
        {"marker as published", sha, true, true},
        {"marker in the other case", tamsel::text::ascii_lower(sha), true, true},
        {"marker ending with a line end", sha + "\n", true, true},
        {"marker of another build", "abcdef0123456789" + std::string(48, 'b'), true, false},
        {"marker of a shorter digest", sha.substr(0, 63), true, false},
        {"no marker", std::nullopt, true, false},
        {"program deleted", sha, false, false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty folder, so a marker or program from the previous row
        // cannot carry over.
        fs::remove_all(folder);
        if (c.marker)
            write_file(folder / kReadyMarker, *c.marker);
        if (c.program)
            write_file(wine, "#!/bin/sh\n");
        EXPECT_EQ(runtime_build_ready(folder, build_for(sha), wine), c.ready) << c.name;
    }
}

TEST_F(RuntimeFolders, FindsTheStoredProgramOnlyInsideAMarkedFolderUnderTheRuntimeRoot) {
    const fs::path build = root() / "0123456789abcdef";
    write_file(build / kReadyMarker, std::string(64, 'a'));
    write_file(build / "bin" / "wine", "#!/bin/sh\n");
    // A marked folder with a program outside the runtime root.
    const fs::path outside = data() / "elsewhere";
    write_file(outside / kReadyMarker, std::string(64, 'a'));
    write_file(outside / "bin" / "wine", "#!/bin/sh\n");
    // A program whose only marker is the runtime root's own.
    write_file(root() / "loose" / "wine", "#!/bin/sh\n");

    struct Case {
        std::string name;
        std::string stored;
        bool found;
    };
    // A stored path is accepted only if it is absolute, names an existing program, contains no ..
    // at all (even one that would stay inside), and has a marker in a folder between it and the
    // runtime root. Settings name no build here, so only the marker's presence and place decide
    // the result.
    const std::vector<Case> cases = {
        {"nothing stored", "", false},
        {"program in a marked build folder", (build / "bin" / "wine").string(), true},
        {"program missing", (build / "bin" / "wine64").string(), false},
        {"marked folder outside the runtime root", (outside / "bin" / "wine").string(), false},
        {"a .. that climbs out of the runtime root",
         (build / ".." / ".." / "elsewhere" / "bin" / "wine").string(), false},
        {"a .. that stays inside is refused too", (build / "bin" / ".." / "bin" / "wine").string(), false},
        {"relative path", "runtime/0123456789abcdef/bin/wine", false},
    };
    for (const Case& c : cases) {
        tamsel::config::LauncherConfig settings;
        settings.runtime_wine_bin = c.stored;
        const auto found = find_installed_runtime(settings);
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        // The path is compared only when both sides expect a hit, so a wrong acceptance is
        // reported once, by the line above.
        if (found && c.found) {
            EXPECT_EQ(found->string(), c.stored) << c.name;
        }
    }

    // A marker directly in the runtime root counts as within it.
    write_file(root() / kReadyMarker, std::string(64, 'a'));
    tamsel::config::LauncherConfig settings;
    settings.runtime_wine_bin = (root() / "loose" / "wine").string();
    EXPECT_EQ(find_installed_runtime(settings), root() / "loose" / "wine");
}

TEST_F(RuntimeFolders, InstallMovesTheBuildIntoPlaceMarksItAndClearsEveryOtherFolder) {
    const RuntimeBuild build = stage_archive(fixture::handover_build());
    const fs::path folder = *runtime_dir_for(build);
    // An older build, a left-over staging folder, a half-made folder of this very build
    // and a stray part file.
    write_file(root() / "1111111111111111" / "bin" / "wine", "old");
    write_file(root() / "2222222222222222.unpacking" / "x", "left over");
    write_file(folder / "stale", "from an interrupted install");
    write_file(root() / "download.tar.xz.part", "partial");

    ASSERT_TRUE(install(build).has_value());

    // The marker holds the build's digest exactly as given, which is what runtime_build_ready
    // checks for.
    EXPECT_EQ(read_file(folder / kReadyMarker), build.sha256);
    EXPECT_TRUE(fs::is_regular_file(folder / "bin" / "wine"));
    EXPECT_TRUE(fs::is_regular_file(folder / "share" / "README"));
    EXPECT_FALSE(fs::exists(folder / "stale"));
    EXPECT_TRUE(runtime_build_ready(folder, build, folder / "bin" / "wine"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Install replaces this build's half-made folder rather than merging into it, and removes
    // other build folders, staging folders and the archive; the .part file is the only other entry
    // that survives.
    std::vector<std::string> expected{folder.filename().string(), "download.tar.xz.part"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    // The archive's permission bits are not taken over as they are: the umask applies.
    EXPECT_NE(fs::status(folder / "bin" / "wine").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(read_file(home_.log_file()).find("Wine runtime 8.0-test installed at " + folder.string()),
              std::string::npos)
        << read_file(home_.log_file());
}

TEST_F(RuntimeFolders, RefusedArchivesLeaveNothingBehind) {
    const fs::path victim = home_.root() / "victim";
    fs::create_directories(victim);
    const std::string escape_name = "../../../../victim/escaped";
    struct Case {
        std::string name;
        std::vector<Member> members;
        std::string error_start;
    };
    // Each row is an archive that install must refuse: one without its program, a member that
    // climbs out with .., a link (absolute or relative) that a later member writes through, and a
    // program reachable only through a link. The escapes are reported as unpacking failures; the
    // last is reported as an unsafe manifest path.
    const std::vector<Case> cases = {
        {"no Wine program", {{.name = "bin/other", .content = "x"}}, "the Wine archive has no bin/wine"},
        {"a .. member",
         {fixture::executable("bin/wine", "#!/bin/sh\n"), {.name = escape_name, .content = "x"}},
         "unpacking the Wine runtime failed: "},
        {"an absolute link written through",
         {fixture::executable("bin/wine", "#!/bin/sh\n"),
          {.name = "lib", .kind = Member::Kind::Symlink, .link_target = victim.string()},
          {.name = "lib/planted", .content = "x"}},
         "unpacking the Wine runtime failed: "},
        {"a relative link out written through",
         {fixture::executable("bin/wine", "#!/bin/sh\n"),
          {.name = "up", .kind = Member::Kind::Symlink, .link_target = "../../../victim"},
          {.name = "up/planted", .content = "x"}},
         "unpacking the Wine runtime failed: "},
        {"the Wine program behind a link",
         {fixture::executable("real/wine", "#!/bin/sh\n"),
          {.name = "bin", .kind = Member::Kind::Symlink, .link_target = "real"}},
         "unsafe manifest path \"bin/wine\": goes through a symlink or junction"},
    };
    for (const Case& c : cases) {
        // Clearing the root first means each staged archive and its result are checked on their
        // own.
        fs::remove_all(root());
        const RuntimeBuild build = stage_archive(c.members);
        const auto installed = install(build);
        ASSERT_FALSE(installed.has_value()) << c.name;
        EXPECT_TRUE(installed.error().starts_with(c.error_start)) << c.name << ": " << installed.error();
        // Nothing may reach the victim folder or the home root. The archive, the build folder and
        // its .unpacking staging folder must all be gone after the refusal.
        EXPECT_TRUE(fs::is_empty(victim)) << c.name;
        EXPECT_FALSE(fs::exists(home_.root() / "escaped")) << c.name;
        EXPECT_FALSE(fs::exists(root() / kArchiveName)) << c.name;
        EXPECT_FALSE(fs::exists(*runtime_dir_for(build))) << c.name;
        EXPECT_FALSE(fs::exists(root() / (runtime_dir_for(build)->filename().string() + ".unpacking")))
            << c.name;
    }
}

TEST_F(RuntimeFolders, TarsComplaintIsTheFailureText) {
    write_file(root() / kArchiveName, "this is not an xz archive");
    // The digest of 64 c's does not match these bytes, yet the reported failure comes from
    // unpacking. The texts of both xz and tar are joined after the prefix, with the final line end
    // trimmed.
    const auto installed = install(build_for(std::string(64, 'c')));
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with("unpacking the Wine runtime failed: xz: "))
        << installed.error();
    EXPECT_NE(installed.error().find("tar: "), std::string::npos) << installed.error();
    EXPECT_FALSE(installed.error().ends_with("\n"));
}

} // namespace
