// Names by mask, and the folder reader the lists and the walks share.
#include "files/Listing.h"

#include "CaseTitle.h"
#include "TestFiles.h"
#include "files/Exception.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sveltor {
namespace {

struct TMaskCase {
    const char* Title;
    const char* Name;
    const char* Mask;
    bool Matches;
};

class Mask : public testing::TestWithParam<TMaskCase> {};

TEST_P(Mask, MatchesAsThePlatformDoes) {
    EXPECT_EQ(MatchesMask(GetParam().Name, GetParam().Mask), GetParam().Matches);
}

// "*.*" also matches a name without a dot, case is ignored, and "*.mid" must end the name, so
// neither "song.midi" nor "SONG.MID.BAK" matches.
INSTANTIATE_TEST_SUITE_P(Cases, Mask,
                         testing::Values(TMaskCase{"StarDotStarTakesNoDot", "README", "*.*", true},
                                         TMaskCase{"StarDotStarTakesAny", "a.b.c", "*.*", true},
                                         TMaskCase{"CaseIgnored", "SONG.MID", "*.mid", true},
                                         TMaskCase{"OtherExtension", "song.midi", "*.mid", false},
                                         TMaskCase{"ShortName", "mid", "*.mid", false},
                                         TMaskCase{"QuestionMark", "a1.mid", "a?.MID", true},
                                         TMaskCase{"Backup", "SONG.MID.BAK", "*.mid", false}),
                         test::TCaseTitle());

TEST(ReadFolder, GivesEveryVisibleEntryWithItsTypeAndTheFoldersIdentity) {
    test::TTempDir dir;
    test::WriteBytes(dir / "a.mid", {'x'});
    test::WriteBytes(dir / ".hidden", {'x'});
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("a.mid", (dir / "to-file").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);

    // Names starting with a dot are left out; Type is the entry's own kind and TargetType what a
    // link leads to, 0 for a dangling link.
    TFolderContents contents = ReadFolder(dir.Path());
    EXPECT_EQ(contents.FailedAt, TFolderContents::TStep::None);
    // Entries are sorted by name first, since a folder's read order is not fixed.
    std::sort(contents.Entries.begin(), contents.Entries.end(),
              [](const TFolderEntry& a, const TFolderEntry& b) { return a.Name < b.Name; });
    ASSERT_EQ(contents.Entries.size(), 4u) << "hidden names, . and .. left out";
    const auto expect = [&](std::size_t i, const char* name, mode_t type, mode_t target) {
        EXPECT_EQ(contents.Entries[i].Name, name);
        EXPECT_EQ(contents.Entries[i].Type, type) << name;
        EXPECT_EQ(contents.Entries[i].TargetType, target) << name;
    };
    expect(0, "a.mid", S_IFREG, S_IFREG);
    expect(1, "dangling", S_IFLNK, 0);
    expect(2, "sub", S_IFDIR, S_IFDIR);
    expect(3, "to-file", S_IFLNK, S_IFREG);
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
    // The folder's identity must equal the one taken from a stat of its path.
    EXPECT_TRUE(contents.Folder == TFileIdentity::Of(st));
}

TEST(ReadFolder, SaysWhereItFailed) {
    test::TTempDir dir;
    test::WriteBytes(dir / "file", {'x'});
    // Both a missing path and a plain file fail at Open, with the system error kept in Error.
    const TFolderContents missing = ReadFolder(dir / "missing");
    EXPECT_EQ(missing.FailedAt, TFolderContents::TStep::Open);
    EXPECT_EQ(missing.Error, ENOENT);
    const TFolderContents notAFolder = ReadFolder(dir / "file");
    EXPECT_EQ(notAFolder.FailedAt, TFolderContents::TStep::Open);
    EXPECT_EQ(notAFolder.Error, ENOTDIR);
    // ListFiles throws where ReadFolder only reports the step and error.
    EXPECT_THROW(ListFiles(dir / "missing", "*.*"), EInOutError);
}

TEST(ListFiles, FollowsLinksAndSortsCaseIgnoredThenByBytes) {
    test::TTempDir dir;
    for (const char* name : {"b.mid", "B.MID", "a.MID", "c.txt"})
        test::WriteBytes(dir / name, {'x'});
    ASSERT_EQ(::symlink("b.mid", (dir / "link.mid").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "folder.mid").c_str(), 0700), 0);
    // B.MID and b.mid are equal when case is ignored, so bytes decide and 'B' sorts before 'b';
    // link.mid counts since it leads to a file, while folder.mid matches the mask but is a folder.
    EXPECT_EQ(ListFiles(dir.Path(), "*.mid"),
              (std::vector<std::string>{"a.MID", "B.MID", "b.mid", "link.mid"}));
    EXPECT_EQ(ListSubdirectories(dir.Path()), std::vector<std::string>{"folder.mid"});
}

TEST(AbsoluteDirectory, NormalisesAgainstTheCurrentDirectory) {
    // Dots, doubled and trailing slashes are removed, and ".." above the root stays at "/".
    EXPECT_EQ(AbsoluteDirectory("/a/./b//c/../"), "/a/b");
    EXPECT_EQ(AbsoluteDirectory("/.."), "/");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A relative path is resolved against the current directory, so "x/.." is the current
    // directory itself.
    EXPECT_EQ(AbsoluteDirectory("x/.."), AbsoluteDirectory(cwd));
}

} // namespace
} // namespace sveltor
