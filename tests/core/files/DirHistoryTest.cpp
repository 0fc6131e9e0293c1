// Reading and writing "dir.hst".
#include "files/DirHistory.h"

#include "CaseTitle.h"
#include "TestFiles.h"
#include "files/Exception.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>

namespace sveltor {
namespace {

using test::ReadBytes;
using test::TBytes;
using test::TTempDir;
using test::WriteBytes;

// A directory list that behaves as the window's does when set: an empty text or its own
// directory changes nothing; a directory that cannot be entered raises EInOutError.
class TFakeList : public TDirectoryList {
public:
    explicit TFakeList(std::string directory) : Directory(std::move(directory)) {}
    std::string Directory;
    // Counts only the changes SetDirectory accepted, so a test can tell an ignored or refused text
    // from an applied one.
    int Moves = 0;

    std::string GetDirectory() const override { return Directory; }
    // Empty text and the list's own directory are turned away before any file system check, so
    // neither counts as a move nor can throw.
    void SetDirectory(const std::string& directory) override {
        if (directory.empty() || directory == Directory)
            return;
        struct stat st {};
        // A text holding a NUL would be cut short by c_str(), so it is refused outright instead of
        // being looked up as its prefix; stat follows links, so a link to a folder passes as a
        // folder.
        if (directory.find('\0') != std::string::npos || ::stat(directory.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode))
            throw EInOutError(FileErrorMessage("Cannot change to directory", directory, ENOENT),
                              ENOENT);
        // The directory changes only after every check has passed, so a throw leaves the list
        // where it was, which the failure tests rely on.
        Directory = directory;
        ++Moves;
    }
};

// Runs in a folder as the process's current directory, and goes back afterwards.
class TInDirectory {
public:
    // Saves the current directory before moving into folder so the destructor can return there; a
    // failure of either call is reported but does not stop the test.
    explicit TInDirectory(const std::string& folder) {
        EXPECT_NE(::getcwd(FOld, sizeof FOld), nullptr);
        EXPECT_EQ(::chdir(folder.c_str()), 0);
    }
    // The result of chdir is discarded through the negation and cast, since a destructor has no
    // way to report it.
    ~TInDirectory() { (void)!::chdir(FOld); }

private:
    char FOld[PATH_MAX];
};

// The range constructor copies by the string's size, not up to a terminator, so embedded NULs
// reach the file.
TBytes Bytes(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

struct TReadCase {
    const char* Title;
    // What dir.hst holds, given the start folder and another folder; nullopt: no file.
    std::function<std::optional<std::string>(const std::string& start, const std::string& other)>
        Content;
    // Where the list ends: 0 the start folder, 1 the other folder, 2 the root.
    int EndsIn;
};

// Each Content builds its text from the test's own temporary folders, which exist only once a test
// runs, so the table holds functions rather than strings; the NUL cases show that only the text
// before the first NUL counts.
const TReadCase ReadCases[] = {
    {"NoFileLeavesTheStartDirectory", [](auto&, auto&) { return std::nullopt; }, 0},
    {"EmptyFileChangesNothing", [](auto&, auto&) { return std::string(); }, 0},
    {"ExactlyTheStartDirectoryChangesNothing", [](auto& start, auto&) { return start; }, 0},
    {"AnotherDirectoryIsApplied", [](auto&, auto& other) { return other; }, 1},
    {"TheRootIsApplied", [](auto&, auto&) { return std::string("/"); }, 2},
    {"TextAfterANulIsIgnored",
     [](auto&, auto& other) { return other + std::string(1, '\0') + "junk"; }, 1},
    {"LeadingNulMeansNoDirectory", [](auto&, auto& other) { return std::string(1, '\0') + other; },
     0},
};

class DirHistoryRead : public testing::TestWithParam<TReadCase> {};

// The file goes into start and the process moves there, since ReadDirHistory called without a
// folder is expected to find dir.hst in the current directory.
TEST_P(DirHistoryRead, MovesTheListToTheStoredDirectory) {
    TTempDir start, other;
    const auto content = GetParam().Content(start.Path(), other.Path());
    if (content)
        WriteBytes(start / DirHistoryName, Bytes(*content));
    TFakeList list(start.Path());
    {
        // The scope ends before the checks, so the working directory is restored before any
        // assertion runs.
        TInDirectory in(start.Path());
        ReadDirHistory(list);
    }
    const std::string expected[] = {start.Path(), other.Path(), "/"};
    EXPECT_EQ(list.Directory, expected[GetParam().EndsIn]);
    // Only when a file was written is there content to compare; the check shows that reading
    // leaves its bytes untouched.
    if (content) {
        EXPECT_EQ(ReadBytes(start / DirHistoryName), Bytes(*content)) << "reading changes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirHistoryRead, testing::ValuesIn(ReadCases), test::TCaseTitle());

// Runs ReadDirHistory in start; returns the exception's message, or "" when none.
template <class E> std::string ReadFails(const std::string& start, TFakeList& list) {
    TInDirectory in(start);
    // Only E is caught; any other exception escapes and fails the test, and "" means no E was
    // thrown.
    try {
        ReadDirHistory(list);
    } catch (const E& e) {
        return e.Message();
    }
    return "";
}

TEST(DirHistoryReadFailure, DirectoryThatCannotBeEnteredRaisesInOutError) {
    TTempDir start;
    // A missing subfolder, and start's own path with a line break after it; the text is used
    // verbatim, so the break makes a nonexistent name rather than a match for the list's
    // directory, which would have been ignored.
    for (const std::string& stored : {start / "gone", start.Path() + "\n"}) {
        WriteBytes(start / DirHistoryName, Bytes(stored));
        TFakeList list(start.Path());
        EXPECT_NE(ReadFails<EInOutError>(start.Path(), list), "")
            << "a trailing line break is part of the text";
        // The refused move leaves the list in start and dir.hst as it was.
        EXPECT_EQ(list.Directory, start.Path());
        EXPECT_EQ(ReadBytes(start / DirHistoryName), Bytes(stored));
    }
}

TEST(DirHistoryReadFailure, FileSharedByAnotherReaderRefusesTheExclusiveOpen) {
    TTempDir start, other;
    WriteBytes(start / DirHistoryName, Bytes(other.Path()));
    // With false the other holder keeps a shared hold, so the reader's exclusive open must fail
    // with EFOpenError whose message names the file.
    test::TLockHolder reader(start / DirHistoryName, false);
    TFakeList list(start.Path());
    const std::string message = ReadFails<EFOpenError>(start.Path(), list);
    EXPECT_NE(message.find(DirHistoryName), std::string::npos) << message;
    EXPECT_EQ(list.Directory, start.Path());
}

TEST(DirHistoryReadFailure, FileHeldExclusivelyIsPassedOverInSilence) {
    TTempDir start, other;
    WriteBytes(start / DirHistoryName, Bytes(other.Path()));
    // With true the holder keeps the file exclusively; catching Exception means the test expects
    // no exception of that type at all, and the list stays in start.
    test::TLockHolder holder(start / DirHistoryName, true);
    TFakeList list(start.Path());
    EXPECT_EQ(ReadFails<Exception>(start.Path(), list), "");
    EXPECT_EQ(list.Directory, start.Path());
}

// A FIFO opened for reading can wait for a writer, so the test finishing at all shows the reader
// does not open it that way; the second round puts a folder in its place.
TEST(DirHistoryReadFailure, FifoAndFolderAreNeitherBlockedOnNorRead) {
    for (const bool fifo : {true, false}) {
        TTempDir start;
        ASSERT_EQ(fifo ? ::mkfifo((start / DirHistoryName).c_str(), 0666)
                       : ::mkdir((start / DirHistoryName).c_str(), 0777),
                  0);
        TFakeList list(start.Path());
        EXPECT_EQ(ReadFails<Exception>(start.Path(), list), "");
        EXPECT_EQ(list.Directory, start.Path());
    }
}

// ru_maxrss is the peak resident size in KiB; a peak only grows, so a difference of two readings
// bounds the growth between them.
long MaxRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(DirHistoryReadFailure, GigabyteSparseFileIsNotReadWhole) {
    TTempDir start;
    const std::string path = start / DirHistoryName;
    const long before = MaxRssKiB();
    for (const bool zeros : {true, false}) {
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            if (!zeros) {
                ASSERT_EQ(::write(fd, std::string(5000, 'a').data(), 5000), 5000);
            }
            // ftruncate extends the file to 1 GiB (1 << 30 bytes) without writing it, so the rest
            // reads as zeros; in the first round byte 0 is a NUL, in the second 5000 'a' come
            // first.
            ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
            ::close(fd);
        }
        TFakeList list(start.Path());
        if (zeros) {
            EXPECT_EQ(ReadFails<Exception>(start.Path(), list), "") << "a NUL first: no directory";
        } else {
            const std::string message = ReadFails<EInOutError>(start.Path(), list);
            // The message must name dir.hst, which ties the failure to the file itself rather than
            // to a move of the list.
            EXPECT_NE(message.find(DirHistoryName), std::string::npos) << message;
        }
        EXPECT_EQ(list.Directory, start.Path());
    }
    // 64 * 1024 KiB is 64 MiB, far below the 1 GiB file, so a buffer the size of the file would
    // exceed it.
    EXPECT_LT(MaxRssKiB() - before, 64 * 1024) << "no buffer of the file's size";
}

TEST(DirHistoryWrite, StoresTheListsDirectoryInTheStartDirectory) {
    TTempDir start, other;
    // The old content is longer than the new, so a leftover tail would show if the file were not
    // cut to the new length.
    WriteBytes(start / DirHistoryName, Bytes(std::string(500, 'x'))); // longer than what follows
    TFakeList list(start.Path());
    list.SetDirectory(other.Path()); // the user navigated away
    // The first argument says where the file goes; what is stored is the list's current directory.
    WriteDirHistory(start.Path(), list);
    EXPECT_EQ(ReadBytes(start / DirHistoryName), Bytes(other.Path()))
        << "no terminator, no line break";
    // The list's own directory gets no file: only the folder passed in is written.
    EXPECT_FALSE(test::Exists(other / DirHistoryName));
}

TEST(DirHistoryWrite, ThenReadGoesBackThere) {
    TTempDir start, other;
    TFakeList first(start.Path());
    first.SetDirectory(other.Path());
    WriteDirHistory(start.Path(), first);
    TFakeList second(start.Path());
    // The read without a folder argument is expected to use the current directory, so the process
    // moves into start first.
    TInDirectory in(start.Path());
    ReadDirHistory(second);
    EXPECT_EQ(second.Directory, other.Path());
}

// Sets an environment variable, or unsets it with null, for a scope.
class TVariable {
public:
    // FName keeps the pointer, not a copy, so name must outlive the object; the string literals
    // passed here do.
    TVariable(const char* name, const char* value) : FName(name) {
        // The old value is copied before setenv runs, since setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name))
            FOld = old;
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Puts back the value found at construction, or unsets the variable if there was none.
    ~TVariable() { FOld ? ::setenv(FName, FOld->c_str(), 1) : ::unsetenv(FName); }

private:
    const char* FName;
    std::optional<std::string> FOld;
};

TEST(DirHistoryState, TheUsersStateFolderIsXdgsWithItsDefault) {
    // An absolute XDG_STATE_HOME is used with sveltor appended; unset, relative or empty falls
    // back to HOME/.local/state/sveltor; without an absolute HOME the folder is "".
    const struct {
        const char* State;
        const char* Home;
        const char* Folder;
    } cases[] = {
        {"/x/state", "/home/u", "/x/state/sveltor"},
        {nullptr, "/home/u", "/home/u/.local/state/sveltor"},
        {"relative/state", "/home/u", "/home/u/.local/state/sveltor"}, // XDG: ignored
        {"", "/home/u", "/home/u/.local/state/sveltor"},
        {nullptr, nullptr, ""},
        {nullptr, "relative", ""},
    };
    for (const auto& c : cases) {
        // Both variables are set anew for each case and restored by the destructors before the
        // next one.
        TVariable state("XDG_STATE_HOME", c.State), home("HOME", c.Home);
        EXPECT_EQ(StateHistoryFolder(), c.Folder) << (c.State ? c.State : "(unset)");
    }
}

// The state folder is made, for the owner alone, with the folders on its way; a read of it
// then goes back where the list was; the start folder gets nothing.
TEST(DirHistoryState, IsMadeForTheOwnerAndReadBack) {
    TTempDir home, start, other;
    const std::string folder = home / ".local/state/sveltor";
    TFakeList list(start.Path());
    list.SetDirectory(other.Path());
    // With true the missing folders on the way, .local and .local/state, are made too; HOME is not
    // consulted, since the folder is passed whole.
    WriteDirHistory(folder, list, true);
    EXPECT_EQ(ReadBytes(folder + "/" + DirHistoryName), Bytes(other.Path()));
    for (const std::string& made : {home / ".local", home / ".local/state", folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        // The type bits are masked off so only the permission bits are compared; 0700 leaves group
        // and others nothing.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    TInDirectory in(start.Path());
    // StartFolderHasHistory looks in the current directory: false while start has no dir.hst, true
    // once one is written at the end.
    EXPECT_FALSE(StartFolderHasHistory());
    TFakeList again(start.Path());
    // Given a folder, the read takes dir.hst from there instead of from the current directory.
    ReadDirHistory(again, folder);
    EXPECT_EQ(again.Directory, other.Path());
    EXPECT_FALSE(test::Exists(start / DirHistoryName));
    WriteBytes(start / DirHistoryName, Bytes(start.Path()));
    EXPECT_TRUE(StartFolderHasHistory());
}

TEST(DirHistoryWrite, EmptyStartDirectoryWritesNothing) {
    TFakeList list("/tmp");
    WriteDirHistory("", list);
    // An empty start folder must not turn into the root's /dir.hst; the check fails only if such a
    // file holds exactly /tmp, so an unrelated /dir.hst does not break it.
    EXPECT_FALSE(test::Exists("/dir.hst") && test::ReadBytes("/dir.hst") == Bytes("/tmp"));
}

TEST(DirHistoryWrite, RootStartDirectoryNamesTheFileInTheRoot) {
    // The path is the folder, a slash and the name with no case for the root, so "/" gives
    // "//dir.hst", which still names the file in the root.
    EXPECT_EQ(DirHistoryPath("/"), "//dir.hst");
    EXPECT_EQ(DirHistoryPath("/home/u"), "/home/u/dir.hst");
    if (test::Exists("/dir.hst") || ::access("/", W_OK) != 0)
        GTEST_SKIP() << "the root is not ours to write";
    TFakeList list("/tmp");
    WriteDirHistory("/", list);
    EXPECT_EQ(ReadBytes("/dir.hst"), Bytes("/tmp"));
    ::unlink("/dir.hst");
}

// Each way the create can fail: the exception names the file.
struct TWriteFailureCase {
    const char* Title;
    std::function<void(const std::string& start)> Prepare;
};

class DirHistoryWriteFailure : public testing::TestWithParam<TWriteFailureCase> {};

TEST_P(DirHistoryWriteFailure, RaisesCreateErrorNamingTheFile) {
    TTempDir holder;
    // The start folder is a subfolder of the temporary one, so a case may remove it with rmdir.
    const std::string start = holder / "start";
    ASSERT_EQ(::mkdir(start.c_str(), 0777), 0);
    // An old file is written first so each Prepare has a file to remove or replace.
    WriteBytes(start + "/" + DirHistoryName, Bytes("/old"));
    GetParam().Prepare(start);
    TFakeList list("/tmp");
    std::string message;
    try {
        WriteDirHistory(start, list);
    } catch (const EFCreateError& e) {
        message = e.Message();
    }
    // When no EFCreateError is thrown message stays empty and find fails, so this check also
    // proves the throw.
    EXPECT_NE(message.find(DirHistoryPath(start)), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, DirHistoryWriteFailure,
                         testing::Values(TWriteFailureCase{"StartFolderRemoved",
                                                           [](const std::string& s) {
                                                               ::unlink((s + "/dir.hst").c_str());
                                                               ::rmdir(s.c_str());
                                                           }},
                                         TWriteFailureCase{"FolderNamedDirHst",
                                                           [](const std::string& s) {
                                                               ::unlink((s + "/dir.hst").c_str());
                                                               ::mkdir((s + "/dir.hst").c_str(),
                                                                       0777);
                                                           }},
                                         TWriteFailureCase{"FifoNamedDirHst",
                                                           [](const std::string& s) {
                                                               ::unlink((s + "/dir.hst").c_str());
                                                               ::mkfifo((s + "/dir.hst").c_str(),
                                                                        0666);
                                                           }}),
                         test::TCaseTitle());

TEST(DirHistoryWriteFailureLocked, FileLockedByAnotherProgramKeepsItsContent) {
    TTempDir start;
    WriteBytes(start / DirHistoryName, Bytes("/old"));
    // Another party's shared hold makes the write refuse with EFCreateError, and the old content
    // stays.
    test::TLockHolder holder(start / DirHistoryName, false);
    TFakeList list("/tmp");
    EXPECT_THROW(WriteDirHistory(start.Path(), list), EFCreateError);
    EXPECT_EQ(ReadBytes(start / DirHistoryName), Bytes("/old"));
}

TEST(DirHistoryWriteFailureLocked, ShortWriteIsReportedAsWriteError) {
    TTempDir start;
    TFakeList list(start.Path());
    std::string message;
    {
        // Four bytes are fewer than the start folder's path, so the content cannot be written
        // whole and this must show as EWriteError naming the file.
        test::TFileSizeLimit limit(4);
        try {
            WriteDirHistory(start.Path(), list);
        } catch (const EWriteError& e) {
            message = e.Message();
        }
    }
    EXPECT_NE(message.find(DirHistoryPath(start.Path())), std::string::npos) << message;
}

// A planted link named dir.hst must neither show another file's content nor have it
// overwritten at exit.
TEST(DirHistoryLink, IsNeitherReadThroughNorWrittenThrough) {
    TTempDir start, other;
    const std::string victim = other / "important.txt";
    WriteBytes(victim, Bytes(other.Path())); // a directory the list could move to
    // dir.hst is made a symbolic link to victim, whose content is a directory the list could move
    // to.
    ASSERT_EQ(::symlink(victim.c_str(), (start / DirHistoryName).c_str()), 0);
    TFakeList list(start.Path());
    {
        TInDirectory in(start.Path());
        ReadDirHistory(list);
    }
    // Following the link would move the list to other; no counted move shows the link was not read
    // through.
    EXPECT_EQ(list.Moves, 0) << "read as a file that cannot be opened";

    WriteDirHistory(start.Path(), list);
    EXPECT_EQ(ReadBytes(victim), Bytes(other.Path())) << "the victim is untouched";
    struct stat st {};
    ASSERT_EQ(::lstat((start / DirHistoryName).c_str(), &st), 0);
    // lstat sees the name itself, so a regular file there means the link was replaced, not
    // followed.
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the history";
    // The list never moved, so the stored directory is start.
    EXPECT_EQ(ReadBytes(start / DirHistoryName), Bytes(start.Path()));
}

TEST(DirHistoryWriteFailureLocked, FailedWriteKeepsTheOldContentAndLeavesNothing) {
    TTempDir start;
    WriteBytes(start / DirHistoryName, Bytes("/old"));
    TFakeList list(start.Path());
    {
        test::TFileSizeLimit limit(4);
        EXPECT_THROW(WriteDirHistory(start.Path(), list), EWriteError);
    }
    EXPECT_EQ(ReadBytes(start / DirHistoryName), Bytes("/old"));
    // Only dir.hst is left in start and it keeps "/old", so whatever the failed write used in
    // between leaves no name behind.
    EXPECT_EQ(test::ListNames(start.Path()), std::vector<std::string>{DirHistoryName});
}

} // namespace
} // namespace sveltor
