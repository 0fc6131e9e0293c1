// What a batch takes: files named are always taken; folders are walked in byte order,
// keeping *.mid and passing over, with a reason, what a walk must not convert.
#include "Batch.h"

#include "CaseTitle.h"
#include "MacFixtures.h"
#include "MidiFixtures.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace sveltor::cli {
namespace {

using test::TTempDir;

// A tree with one of everything a walk meets.
class Walk : public testing::Test {
protected:
    // The fixture owns a fresh temporary folder, and SetUp rebuilds the tree in it before each
    // test, so no test sees another's changes.
    TTempDir Dir;
    void SetUp() override {
        test::MakeDirs(Dir / "m/sub");
        // Each file holds the single byte 'x', which is why every walked file's Size is 1 below;
        // the names cover upper, lower and mixed case, a "$" name, a hidden file, a backup and a
        // file that is not MIDI.
        for (const char* name : {"m/B.MID", "m/a.mid", "m/$A.MID", "m/notes.txt", "m/.hidden.mid",
                                 "m/OLD.MID.BAK", "m/sub/c.Mid"})
            test::WriteBytes(Dir / name, {'x'});
        // A relative link to a.mid in the same folder: a walk passes it over, but named on its own
        // it is taken and sized by its target.
        ASSERT_EQ(::symlink("a.mid", (Dir / "m/link.mid").c_str()), 0);
        // A FIFO with a MIDI name shows that a name alone does not admit a file that is not
        // regular.
        ASSERT_EQ(::mkfifo((Dir / "m/fifo.mid").c_str(), 0600), 0);
        // Neither .hidden.mid nor anything in this hidden folder appears in the walk's Files or
        // PassedOver, so hidden entries are left out without a reason.
        ASSERT_EQ(::mkdir((Dir / "m/.hidden").c_str(), 0700), 0);
        test::WriteBytes(Dir / "m/.hidden/d.mid", {'x'});
    }
    // Strips the temporary folder's path and the separator after it, so "<tmp>/m/a.mid" becomes
    // "m/a.mid"; every path given to CollectFiles here starts with Dir's path.
    std::vector<std::string> Relative(const std::vector<TFileItem>& files) const {
        std::vector<std::string> paths;
        for (const TFileItem& f : files)
            paths.push_back(f.Path.substr(Dir.Path().size() + 1));
        return paths;
    }
    // Each result becomes "path: text", the form in which the report would print it.
    std::vector<std::string> Relative(const std::vector<TItemResult>& results) const {
        std::vector<std::string> lines;
        for (const TItemResult& r : results)
            lines.push_back(r.Path.substr(Dir.Path().size() + 1) + ": " + r.Text);
        return lines;
    }
};

TEST_F(Walk, TakesMidiFilesInByteOrderAndSaysWhatItPassesOver) {
    const TWork work = CollectFiles({Dir / "m"}, {.Recursive = true});
    EXPECT_EQ(Relative(work.Files),
              (std::vector<std::string>{"m/$A.MID", "m/B.MID", "m/a.mid", "m/sub/c.Mid"}));
    EXPECT_EQ(Relative(work.PassedOver),
              (std::vector<std::string>{"m/OLD.MID.BAK: Passed over: a backup",
                                        "m/fifo.mid: Passed over: not a regular file",
                                        "m/link.mid: Passed over: a symbolic link",
                                        "m/notes.txt: Passed over: no MIDI file"}));
    // What is passed over is not a problem: only failures such as an unwalked folder or an
    // unnameable path land in Problems.
    EXPECT_TRUE(work.Problems.empty());
    for (const TFileItem& f : work.Files) {
        EXPECT_TRUE(f.Walked);
        EXPECT_EQ(f.Size, 1);
    }
}

// Names say little of what Mac files are: a walk looks inside every file whose name is
// not *.mid and takes wrapped MIDI data of any name; the rest it passes over, saying
// what each is.
TEST_F(Walk, FindsWrappedMidiByContentWhateverItsName) {
    test::MakeDirs(Dir / "mac");
    const test::TBytes song = test::MakeSong();
    test::WriteBytes(Dir / "mac/Song.mid.bin", test::MacBinary(song, 2));
    test::WriteBytes(Dir / "mac/Tune", test::AppleSingle(song, 0x00020000));
    test::WriteBytes(Dir / "mac/._Tune", test::AppleSingle({}, 0x00020000, true));
    test::WriteBytes(Dir / "mac/Theme.hqx", test::BinHex(song));
    test::WriteBytes(Dir / "mac/clean.smf", song);
    test::WriteBytes(Dir / "mac/archive.sit", test::StuffItX());
    test::WriteBytes(Dir / "mac/sound.wav", test::Wav());
    test::WriteBytes(Dir / "mac/sound.mid", test::Wav()); // the conversion says what it is
    // netatalk's sidecars: AppleDouble files under the files' own names.
    test::MakeDirs(Dir / "mac/.AppleDouble");
    test::WriteBytes(Dir / "mac/.AppleDouble/Tune", test::AppleSingle({}, 0x00020000, true));

    const TWork work = CollectFiles({Dir / "mac"}, {.Recursive = true, .Verbose = true});

    // 'S' (0x53) and 'T' (0x54) sort before the lowercase 's' of sound.mid; clean.smf holds plain
    // MIDI data and is passed over as already playable, and .AppleDouble is passed over as a
    // whole, so its Tune is not taken.
    EXPECT_EQ(Relative(work.Files), (std::vector<std::string>{"mac/Song.mid.bin", "mac/Theme.hqx",
                                                              "mac/Tune", "mac/sound.mid"}));
    const std::vector<std::string> passed = Relative(work.PassedOver);
    ASSERT_EQ(passed.size(), 5u);
    EXPECT_EQ(passed[0], "mac/.AppleDouble: Passed over: netatalk's folder of the Mac metadata "
                         "of the files beside it");
    EXPECT_EQ(passed[1], "mac/._Tune: Passed over: AppleDouble: the Mac metadata of the file "
                         "beside it, of type \"Midi\"");
    EXPECT_EQ(passed[2],
              "mac/archive.sit: Passed over: a StuffIt X archive: no reader in Debian opens "
              "StuffIt X; expand it with StuffIt on a Mac");
    EXPECT_EQ(passed[3], "mac/clean.smf: Passed over: MIDI format 1, 2 tracks, already playable");
    // rfind with position 0 is a prefix test, since the description of the WAV data may go on
    // after these words.
    EXPECT_EQ(
        passed[4].rfind("mac/sound.wav: Passed over: RIFF (little-endian) data, WAVE audio", 0), 0u)
        << passed[4];
}

TEST_F(Walk, AllFilesTakesEveryRegularFileButBackups) {
    // AllFiles widens the name test only: notes.txt is now taken, but the backup, the link, the
    // FIFO and hidden entries stay out.
    const TWork work = CollectFiles({Dir / "m"}, {.Recursive = true, .AllFiles = true});
    EXPECT_EQ(Relative(work.Files), (std::vector<std::string>{"m/$A.MID", "m/B.MID", "m/a.mid",
                                                              "m/notes.txt", "m/sub/c.Mid"}));
}

TEST_F(Walk, NamedFilesAreAlwaysTakenAndFoldersNeedRecursive) {
    // No options, so no Recursive: every file named is taken whatever it is, even one that does
    // not exist, while the folder becomes a Problem.
    const TWork work = CollectFiles(
        {Dir / "m/OLD.MID.BAK", Dir / "m/link.mid", Dir / "gone", Dir / "m", Dir / "m/fifo.mid"},
        {});
    EXPECT_EQ(Relative(work.Files),
              (std::vector<std::string>{"m/OLD.MID.BAK", "m/link.mid", "gone", "m/fifo.mid"}));
    // Named files are not Walked, which is how the conversion tells a file named on the command
    // line from one met on a walk.
    EXPECT_FALSE(work.Files[0].Walked);
    EXPECT_EQ(work.Files[1].Size, 1) << "a link is sized by what it names";
    EXPECT_EQ(work.Files[2].Size, -1) << "unknown: the conversion refuses it";
    EXPECT_EQ(work.Files[3].Size, -1) << "not a regular file: the conversion refuses it";
    EXPECT_EQ(Relative(work.Problems),
              std::vector<std::string>{"m: Is a folder (use -r to walk it)"});
}

// A file counts as the same when it is the same file, not the same spelling: "m/../m/a.mid" and
// the link both reach a.mid, so the first name given wins and the later ones are "named before".
TEST_F(Walk, AFileNamedOrMetTwiceIsTakenOnce) {
    const TWork work =
        CollectFiles({Dir / "m/a.mid", Dir / "m/../m/a.mid", Dir / "m/link.mid", Dir / "m/sub"},
                     {.Recursive = true});
    EXPECT_EQ(Relative(work.Files), (std::vector<std::string>{"m/a.mid", "m/sub/c.Mid"}));
    EXPECT_EQ(Relative(work.PassedOver),
              (std::vector<std::string>{"m/../m/a.mid: Passed over: named before",
                                        "m/link.mid: Passed over: named before"}));
    // In the other order, the folder is walked first and the later explicit name of the same file
    // is dropped, so c.Mid is still taken once.
    const TWork walked = CollectFiles({Dir / "m/sub", Dir / "m/sub/c.Mid"}, {.Recursive = true});
    EXPECT_EQ(Relative(walked.Files), std::vector<std::string>{"m/sub/c.Mid"});
}

// Folders nested deeper than a path may be long (PATH_MAX): what lies below that depth
// cannot be named, and the walk says so instead of passing over it without a word.
TEST_F(Walk, APathTooLongIsReported) {
    const std::string name(200, 'd');
    const int depth = 25; // 25 * 201 bytes: past PATH_MAX's 4,096
    // Each level is made and opened relative to the descriptor of the one above, because a full
    // path longer than PATH_MAX could not be passed to mkdir or open.
    int fd = ::open(Dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        // The next level is opened before the current descriptor is closed, so fd always holds the
        // deepest folder reached so far.
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "deep.mid", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);

    // Just one problem: the walk stops at the depth it cannot name and reports that once, marked
    // Failed, and does not report each entry below it.
    const TWork work = CollectFiles({Dir.Path()}, {.Recursive = true});
    ASSERT_EQ(work.Problems.size(), 1u);
    EXPECT_NE(work.Problems[0].Text.find("File name too long"), std::string::npos)
        << work.Problems[0].Text;
    EXPECT_TRUE(work.Problems[0].Failed);

    // Emptied from the top down, each level relative to the one above: the temporary
    // folder's own removal cannot name the deepest entries.
    std::vector<int> levels = {::open(Dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i < depth; ++i)
        levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::unlinkat(levels.back(), "deep.mid", 0);
    // levels[i] is the folder i levels down; each one is closed and then removed through its
    // parent's descriptor, from the deepest level upward, so every folder is empty when it is
    // removed.
    for (int i = depth; i > 0; --i) {
        ::close(levels[static_cast<std::size_t>(i)]);
        ::unlinkat(levels[static_cast<std::size_t>(i - 1)], name.c_str(), AT_REMOVEDIR);
    }
    ::close(levels[0]);
}

struct TNameCase {
    const char* Title;
    const char* Name;
    bool Midi;
    bool Backup;
};

// ".mid" alone counts as MIDI, while "a.midi", "amid" and "mid" do not; a ".BAK" ending in any
// case marks a backup, and "A.MID.BAK" is a backup but not MIDI.
const TNameCase NameCases[] = {
    {"Upper", "A.MID", true, false},        {"Mixed", "a.Mid", true, false},
    {"BareExtension", ".mid", true, false}, {"Backup", "A.MID.BAK", false, true},
    {"LowerBackup", "x.bak", false, true},  {"Midi2", "a.midi", false, false},
    {"NoDot", "amid", false, false},        {"Short", "mid", false, false},
};

class Names : public testing::TestWithParam<TNameCase> {};

TEST_P(Names, MidiAndBackupByExtensionIgnoringCase) {
    EXPECT_EQ(MatchesMidiMask(GetParam().Name), GetParam().Midi);
    EXPECT_EQ(MatchesBackupMask(GetParam().Name), GetParam().Backup);
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, testing::ValuesIn(NameCases), test::TCaseTitle());

} // namespace
} // namespace sveltor::cli
