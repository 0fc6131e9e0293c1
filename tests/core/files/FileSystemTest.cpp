// The file layer on its own: names that are never replaced, files that have no name
// until they are whole, and locks that keep other programs out.
#include "files/FileSystem.h"

#include "TestFiles.h"
#include "files/Exception.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace sveltor {
namespace {

using test::ReadBytes;
using test::TBytes;
using test::TTempDir;
using test::WriteBytes;

// Each test gets a fresh temporary folder holding a with 'a' and b with 'b', and a handle on that
// folder opened before SetUp writes the files.
class FileLayer : public testing::Test {
protected:
    TTempDir Dir;
    TDirectory Folder = TDirectory::Open(Dir.Path());
    const TBytes A = {'a'}, B = {'b'};
    void SetUp() override {
        WriteBytes(Dir / "a", A);
        WriteBytes(Dir / "b", B);
    }
    // Returns the code carried by EInOutError, or 0 when the call returns normally; other
    // exceptions escape, and the captureless lambdas below convert to this function pointer.
    int ErrorOf(void (*call)(const TDirectory&)) {
        try {
            call(Folder);
        } catch (const EInOutError& e) {
            return e.ErrorCode();
        }
        return 0;
    }
};

TEST_F(FileLayer, HardLinkAndRenameWithoutReplaceNeverTakeAnExistingName) {
    EXPECT_EQ(ErrorOf([](const TDirectory& f) { LinkFile(f, "a", "b"); }), EEXIST);
    EXPECT_EQ(ErrorOf([](const TDirectory& f) { RenameFile(f, "a", "b", false); }), EEXIST);
    EXPECT_EQ(ReadBytes(Dir / "b"), B);
    LinkFile(Folder, "a", "c");
    EXPECT_EQ(ReadBytes(Dir / "c"), A);
    // With replace true the existing b is taken over, so b now holds a's byte.
    RenameFile(Folder, "c", "b", true);
    EXPECT_EQ(ReadBytes(Dir / "b"), A) << "replace takes the name in one step";
    EXPECT_EQ(ErrorOf([](const TDirectory& f) { DeleteFile(f, "gone"); }), ENOENT);
    // The same missing name as above, but this variant must not throw.
    DeleteFileQuietly(Folder, "gone");
}

TEST_F(FileLayer, ExchangeSwapsTwoNamesInOneStep) {
    // ExchangeFiles returns false where the swap is unsupported, and the test then skips.
    if (!ExchangeFiles(Folder, "a", "b"))
        GTEST_SKIP() << "this file system cannot swap names (RENAME_EXCHANGE); the fault "
                        "tests play the fallback";
    EXPECT_EQ(ReadBytes(Dir / "a"), B);
    EXPECT_EQ(ReadBytes(Dir / "b"), A);
}

TEST_F(FileLayer, LookSeesALinkItselfAndNothingWhereNothingIs) {
    ASSERT_EQ(::symlink("a", (Dir / "link").c_str()), 0);
    struct stat st {};
    // Look reports the link itself rather than its target, and returns false for a missing name.
    ASSERT_TRUE(Folder.Look("link", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(Folder.Look("gone", st));
    EXPECT_EQ(Folder.PathOf("x"), Dir / "x");
}

TEST_F(FileLayer, TemporaryFileHasNoNameUntilLinkedAndNeverReplacesOne) {
    {
        // The stream ends at this scope without Link, so no name ever appears in the folder.
        TFileStream temp = TFileStream::CreateTemporary(Folder, "t");
        temp.WriteBuffer("half", 4);
        EXPECT_FALSE(test::Exists(Dir / "t"));
    }
    EXPECT_EQ(test::ListNames(Dir.Path()), (std::vector<std::string>{"a", "b"}))
        << "an unlinked temporary leaves nothing";

    TFileStream temp = TFileStream::CreateTemporary(Folder, "b");
    temp.WriteBuffer("new", 3);
    temp.Flush();
    // Link refuses the existing name b, which keeps its old byte.
    EXPECT_THROW(temp.Link(), EFCreateError);
    EXPECT_EQ(ReadBytes(Dir / "b"), B);
}

TEST_F(FileLayer, ExclusiveOpenRefusesWhatItMustNotTouch) {
    ASSERT_EQ(::mkfifo((Dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("a", (Dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((Dir / "sub").c_str(), 0700), 0);
    WriteBytes(Dir / "ro", A);
    ::chmod((Dir / "ro").c_str(), 0444);
    // A FIFO, a link, a folder, a read-only file and a missing name must each raise EFOpenError.
    for (const char* name : {"fifo", "link", "sub", "ro", "gone"})
        EXPECT_THROW(TFileStream::OpenExclusive(Folder, name), EFOpenError) << name;
    const test::TLockHolder other(Dir / "a");
    EXPECT_THROW(TFileStream::OpenExclusive(Folder, "a"), EFOpenError) << "locked elsewhere";
    EXPECT_NO_THROW(TFileStream::OpenExclusive(Folder, "b"));
}

TEST_F(FileLayer, FolderLockIsTakenInTurns) {
    // The lock belongs to the handle: a second handle on the same folder is refused until the
    // first is replaced.
    ASSERT_TRUE(Folder.Lock(0));
    TDirectory second = TDirectory::Open(Dir.Path());
    EXPECT_FALSE(second.Lock(0)) << "held by the first handle";
    Folder = TDirectory::Open(Dir.Path()); // the first handle goes, and its lock
    EXPECT_TRUE(second.Lock(0));
}

TEST(JoinPath, PutsOneSeparatorBetween) {
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    // A root or a trailing slash gets no second separator, unlike DirHistoryPath.
    EXPECT_EQ(JoinPath("/", "b"), "/b");
    EXPECT_EQ(JoinPath("a/", "b"), "a/b");
}

} // namespace
} // namespace sveltor
