// sveltor-convert in folders other users write in: two real users made with useradd,
// each run through setpriv, and nothing of one user's ever taken for the other's.
#include "CaseTitle.h"
#include "MacFixtures.h"
#include "MidiFixtures.h"
#include "TestFiles.h"
#include "TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sveltor {
namespace {

using test::ReadBytes;
using test::TBytes;
using test::TTempDir;
using test::TTestUser;
using test::WriteBytes;

const TBytes Song = test::MakeSong({.Quarters = 40});
const TBytes Bin = test::MacBinary(Song, 2);
const TBytes Wrapped = test::WrappedMidi(300);
const TBytes Stripped(Wrapped.begin() + 128, Wrapped.end());
const TBytes Theirs = {'t', 'h', 'e', 'i', 'r', 's'};

// The scene of one case: a temporary folder anyone may enter, with "shared" in it, a
// sticky folder everyone may write (as /tmp), and the two users.
struct TScene {
    const TTempDir& Dir;
    const TTestUser& Alice; // the one who plants
    const TTestUser& Bob;   // the one whose files they are

    std::string Shared() const { return Dir / "shared"; }
    // Writes a file in the shared folder as owner's, with mode.
    void Put(const std::string& name, const TBytes& bytes, const TTestUser& owner,
             mode_t mode = 0644) const {
        const std::string path = Shared() + "/" + name;
        WriteBytes(path, bytes);
        test::GiveTo(path, owner);
        ::chmod(path.c_str(), mode);
    }
};

// The tool's command line in a UTF-8 locale, for /usr/bin/env.
std::vector<std::string> ToolLine(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"LC_ALL=C.UTF-8", SVELTOR_CONVERT_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

enum class TRunner { Bob, Root };

struct TSharedCase {
    const char* Title;
    std::function<void(const TScene&)> Setup;
    TRunner Runner;
    std::vector<std::string> Args; // run in the shared folder
    int ExitCode;
    std::vector<std::string> Says;
    std::string NeverSays;
    std::map<std::string, TBytes> After; // the shared folder, byte for byte
};

const TSharedCase SharedCases[] = {
    {"another user's copy at the new name is never taken as the result",
     [](const TScene& s) {
         s.Put("SONG.BIN", Bin, s.Bob);
         s.Put("SONG.mid", Song, s.Alice, 0666);
     },
     TRunner::Bob,
     {"--backup=none", "SONG.BIN"},
     1,
     {"A file of the converted file's name is there already, which belongs to user "
      "\"sveltor-test-alice\""},
     "Convert done",
     {{"SONG.BIN", Bin}, {"SONG.mid", Song}}},
    {"recovery never names another user's copy for a file whose name is gone",
     [](const TScene& s) {
         s.Put("X.MID.BAK", Wrapped, s.Bob);
         s.Put("MID5.TMP", Stripped, s.Alice);
     },
     TRunner::Root,
     {"-r", "."},
     0,
     {"./MID5.TMP\" belongs to another user, user \"sveltor-test-alice\""},
     "Finished the interrupted conversion",
     {{"X.MID.BAK", Wrapped}, {"MID5.TMP", Stripped}}},
    {"root is never told to rename another user's copy over a file",
     [](const TScene& s) {
         s.Put("X.MID", Stripped, s.Bob);
         s.Put("X.MID.BAK", Wrapped, s.Bob);
         s.Put("MID5.TMP", Stripped, s.Alice);
     },
     TRunner::Root,
     {"-r", "."},
     0,
     {"belongs to another user"},
     "rename",
     {{"X.MID", Stripped}, {"X.MID.BAK", Wrapped}, {"MID5.TMP", Stripped}}},
    {"another user's leftovers are notes that fail nothing",
     [](const TScene& s) {
         s.Put("SONG.MID", Wrapped, s.Bob);
         s.Put("MID5.TMP", Theirs, s.Alice);
         s.Put(".MID5.TMP.0badc0de", Theirs, s.Alice);
     },
     TRunner::Bob,
     {"--backup=bak", "SONG.MID"},
     0,
     {"1 file: 1 converted, 0 unchanged, 0 failed", "./MID5.TMP\" belongs to another user",
      "./.MID5.TMP.0badc0de\" belongs to another user"},
     "move it away",
     {{"SONG.MID", Stripped},
      {"SONG.MID.BAK", Wrapped},
      {"MID5.TMP", Theirs},
      {".MID5.TMP.0badc0de", Theirs}}},
};

class SharedFolder : public testing::TestWithParam<TSharedCase> {};

TEST_P(SharedFolder, NothingOfAnotherUserIsTakenForOurs) {
    const std::optional<TTestUser> alice = test::TestUser("sveltor-test-alice");
    const std::optional<TTestUser> bob = test::TestUser("sveltor-test-bob");
    if (!alice || !bob)
        GTEST_SKIP() << "users of their own need root and useradd";
    const TSharedCase& c = GetParam();
    TTempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const TScene scene{dir, *alice, *bob};
    ASSERT_EQ(::mkdir(scene.Shared().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(scene.Shared().c_str(), 01777), 0);
    c.Setup(scene);

    const std::vector<std::string> args = ToolLine(c.Args);
    const test::TRunResult result = c.Runner == TRunner::Bob
                                        ? test::RunAs(*bob, "/usr/bin/env", args, scene.Shared())
                                        : test::RunProgram("/usr/bin/env", args, scene.Shared());
    const std::string said = result.Out + result.Err;
    EXPECT_EQ(result.ExitCode, c.ExitCode) << said;
    for (const std::string& text : c.Says)
        EXPECT_NE(said.find(text), std::string::npos) << text << " not in:\n" << said;
    EXPECT_EQ(said.find(c.NeverSays), std::string::npos) << said;
    EXPECT_EQ(test::Snapshot(scene.Shared()), c.After) << said;
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedFolder, testing::ValuesIn(SharedCases), test::TCaseTitle());

// A folder named on the command line that is a link another user planted in a sticky
// folder is not followed, nor is a file named through it: it could lead root into any
// folder, here one of another user's that nobody else may enter.
TEST(SharedFolderLinks, AFolderLinkOfAnotherUserIsNotFollowed) {
    const std::optional<TTestUser> alice = test::TestUser("sveltor-test-alice");
    const std::optional<TTestUser> bob = test::TestUser("sveltor-test-bob");
    if (!alice || !bob)
        GTEST_SKIP() << "users of their own need root and useradd";
    TTempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string shared = dir / "shared", mine = dir / "mine";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    test::GiveTo(mine, *bob);
    WriteBytes(mine + "/SONG.MID", Wrapped);
    test::GiveTo(mine + "/SONG.MID", *bob);
    const std::string link = shared + "/incoming";
    ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
    test::GiveTo(link, *alice);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-r", "--backup=none", link},
          std::vector<std::string>{"--backup=none", link + "/SONG.MID"}}) {
        const test::TRunResult result =
            test::RunProgram("/usr/bin/env", ToolLine(args), dir.Path());
        EXPECT_NE(result.ExitCode, 0) << args.back();
        EXPECT_NE(result.Err.find("A symbolic link in a shared folder that belongs to another "
                                  "user"),
                  std::string::npos)
            << result.Out << result.Err;
        EXPECT_EQ(ReadBytes(mine + "/SONG.MID"), Wrapped) << args.back();
    }
    // The folder's owner's link is followed.
    ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
    const test::TRunResult result =
        test::RunProgram("/usr/bin/env", ToolLine({"-r", "--backup=none", link}), dir.Path());
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
    EXPECT_EQ(ReadBytes(mine + "/SONG.MID"), Stripped);
}

} // namespace
} // namespace sveltor
