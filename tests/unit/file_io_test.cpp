/*
 * Tests the descriptor-based file helpers on real files in a private temporary home. It covers
 * opening or creating a folder below an open base folder, creating a file exclusively at a name,
 * and replacing a file through a uniquely named temporary beside it. Each test builds its own tree
 * under TempHome, calls one helper, then checks the result by inode, by content, or by what exists
 * afterwards, so no test depends on another. The link cases plant symbolic links before the call,
 * then verify that nothing behind a link or outside the base was written.
 */
#include "util/file_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace tamsel::file_io {
namespace {

namespace fs = std::filesystem;

// The inode of an open descriptor and of a path, to tell which folder was opened.
ino_t inode_of(int fd) {
    struct stat st {};
    // EXPECT is used here rather than ASSERT because gtest's ASSERT_* macros return from the
    // enclosing function and so only compile in functions returning void.
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Each test gets base_ holding a/b and a sibling outside_ holding b, so a link from inside base_
// to outside_ would resolve to a path that really exists if it were followed.
class OpenFolderBeneath : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(base_ / "a" / "b");
        fs::create_directories(outside_ / "b");
        // O_DIRECTORY makes the open fail unless base_ is a folder; base_fd_ is the anchor that
        // every open_folder_beneath call resolves its relative path against.
        base_fd_ = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base_fd_, 0);
    }
    // Only base_fd_ is closed here; each test closes the descriptors it gets back itself.
    void TearDown() override { ::close(base_fd_); }

    testing::TempHome home_;
    // Members are initialised in declaration order, so home_ already exists when base_ and
    // outside_ are computed from its root.
    fs::path base_ = home_.root() / "install";
    fs::path outside_ = home_.root() / "outside";
    int base_fd_ = -1;
};

TEST_F(OpenFolderBeneath, OpensAndMakesFoldersBelowTheBase) {
    // Without create, the existing a/b must be opened; matching inodes proves the right folder was
    // opened, independent of how the path is spelled.
    auto existing = open_folder_beneath(base_fd_, "a/b", false);
    ASSERT_TRUE(existing) << existing.error();
    EXPECT_EQ(inode_of(*existing), inode_of(base_ / "a" / "b"));
    ::close(*existing);

    // With create set, each missing component (new, then deeper) is made in turn, and the returned
    // descriptor must carry FD_CLOEXEC.
    auto made = open_folder_beneath(base_fd_, "a/new/deeper", true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(inode_of(*made), inode_of(base_ / "a" / "new" / "deeper"));
    EXPECT_NE(::fcntl(*made, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*made);

    // An empty relative path yields a fresh descriptor for the base folder itself.
    auto itself = open_folder_beneath(base_fd_, "", false);
    ASSERT_TRUE(itself) << itself.error();
    EXPECT_EQ(inode_of(*itself), inode_of(base_));
    ::close(*itself);

    // A missing component without create fails with the system text for ENOENT and must leave the
    // tree unchanged.
    auto missing = open_folder_beneath(base_fd_, "a/none", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(base_ / "a" / "none")) << "nothing is made without `create`";
}

TEST_F(OpenFolderBeneath, RefusesALinkAnywhereOnThePathAndALeavingPath) {
    struct Case {
        const char* what;
        fs::path link; // made a link to the outside folder before the call ("" for none)
        std::string relative;
    };
    // Links sit at the first, a middle and the last component, and at a last component with more
    // to be made below it; the two parent-folder cases need no link, because .. alone already
    // leaves base_.
    const Case cases[] = {
        {"first component", base_ / "l1", "l1/b"},
        {"middle component", base_ / "a" / "l2", "a/l2/b"},
        {"last component", base_ / "a" / "l3", "a/l3"},
        {"last component, to be made below", base_ / "a" / "l4", "a/l4/new"},
        {"parent folder", "", "../outside"},
        {"parent folder inside", "", "a/../../outside"},
    };
    // Links accumulate across cases, each under a new name, so earlier links are still in place
    // while later cases run.
    for (const Case& c : cases) {
        if (!c.link.empty())
            fs::create_directory_symlink(outside_, c.link);
        // Each path is tried both without and with create, since making folders must refuse links
        // and .. just as opening does.
        for (const bool create : {false, true}) {
            auto opened = open_folder_beneath(base_fd_, c.relative, create);
            EXPECT_FALSE(opened) << c.what << (create ? " (create)" : "");
            if (opened)
                ::close(*opened);
        }
    }
    // outside_ must still hold only its b folder: a count of 1 shows that no folder was made
    // through a link or through ..
    EXPECT_FALSE(fs::exists(outside_ / "new")) << "nothing was made through a link";
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

// tmp is a link to victim before the call; create_exclusive must put a new regular file at tmp in
// place of the link instead of opening victim through it, so victim keeps "keep" and tmp reads
// "new".
TEST(CreateExclusive, RemovesWhatStandsAtTheNameAndNeverFollowsALink) {
    testing::TempHome home;
    const fs::path victim = home.root() / "victim";
    testing::write_file(victim, "keep");
    const fs::path tmp = home.root() / "file.tmp";
    fs::create_symlink(victim, tmp);
    auto fd = create_exclusive(tmp, 0600);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_TRUE(write_all(*fd, "new"));
    ::close(*fd);
    EXPECT_EQ(testing::read_file(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(tmp));
    EXPECT_EQ(testing::read_file(tmp), "new");
}

// All fifty temporaries are created and held open before any is written, so a writer that removed
// or reused another's name would show up as fewer than 50 names or as a file not reading "mine".
TEST(ReplaceFile, EveryWriterHasATemporaryOfItsOwnAndNothingStandingIsRemoved) {
    testing::TempHome home;
    const fs::path target = home.root() / "file";
    std::set<std::string> names;
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) {
        auto tmp = create_temporary_beside(target, 0600);
        ASSERT_TRUE(tmp) << tmp.error();
        const std::string name = tmp->path.filename().string();
        // The name is the target's name plus ".tmp." and a six-character suffix: for "file" that
        // is 9 + 6 = 15 characters.
        EXPECT_TRUE(name.starts_with("file.tmp.") && name.size() == 15) << name;
        names.insert(name);
        fds.push_back(tmp->fd);
    }
    EXPECT_EQ(names.size(), 50u);
    for (int fd : fds) {
        ASSERT_TRUE(write_all(fd, "mine"));
        ::close(fd);
    }
    // No writer removed another's file.
    for (const std::string& name : names)
        EXPECT_EQ(testing::read_file(home.root() / name), "mine");
}

// Entries are planted beside the target, some aged two hours; one replace_file call must then
// remove exactly those marked removed and leave victim untouched.
TEST(ReplaceFile, SweepsOnlyTheTemporariesOfDeadWriters) {
    testing::TempHome home;
    const fs::path dir = home.root();
    struct Case {
        const char* what;
        std::string name;
        enum { File, Link, Folder } kind;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {"an hour-old temporary", "file.tmp.Ab3xYz", Case::File, true, true},
        {"a fresh temporary of a writer at work", "file.tmp.Qw9Er7", Case::File, false, false},
        {"an old link at a temporary name, removed itself", "file.tmp.Lnk000", Case::Link, true, true},
        {"the fixed name of earlier versions", "file.tmp", Case::File, false, true},
        {"a folder at a temporary name", "file.tmp.Fold01", Case::Folder, true, false},
        {"another file's temporary", "other.tmp.Ab3xYz", Case::File, true, false},
        {"not a temporary name", "file.tmp.Ab3xYz7", Case::File, true, false},
        {"a suffix outside the alphabet", "file.tmp.Ab-xYz", Case::File, true, false},
    };
    // victim is the target of the Link case; its content must still read "keep" afterwards, which
    // shows the sweep removed the link itself and not what it points at.
    const fs::path victim = dir / "victim";
    testing::write_file(victim, "keep");
    for (const Case& c : cases) {
        const fs::path p = dir / c.name;
        if (c.kind == Case::File)
            testing::write_file(p, "left");
        else if (c.kind == Case::Link)
            fs::create_symlink(victim, p);
        else
            fs::create_directories(p);
        if (c.old) {
            // Access and modification times are both set 2 * 3600 = 7200 seconds back;
            // AT_SYMLINK_NOFOLLOW ages the link itself rather than victim, which the Link case
            // relies on.
            const timespec times[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.what;
        }
    }
    ASSERT_TRUE(replace_file(dir / "file", "new"));
    EXPECT_EQ(testing::read_file(dir / "file"), "new");
    EXPECT_EQ(testing::read_file(victim), "keep");
    // symlink_status does not follow links, so a removed link reads as absent even though victim
    // still exists.
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.what;
}

} // namespace
} // namespace tamsel::file_io
