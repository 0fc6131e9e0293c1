// What a later run makes of each state an interrupted conversion can leave in a folder.
#include "convert/Recovery.h"

#include "CaseTitle.h"
#include "MidiFixtures.h"
#include "TestFiles.h"
#include "convert/Convert.h"
#include "files/FileSystem.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace sveltor {
namespace {

using test::TBytes;
using test::TTempDir;

// The contents the table speaks of: a wrapped song, its stripped copy, the first half of
// that copy, and bytes that are no conversion's.
enum class TData { Original, Stripped, Partial, Foreign, LinkToFile };

// Rebuilds the bytes on each call. Stripped drops the first 128 bytes of the wrapped song, and
// Partial is the first size/2 bytes of Stripped. LinkToFile yields Original, so a hard link
// compares as the original's bytes. Foreign falls through to the four bytes "keep".
TBytes Bytes(TData data) {
    const TBytes original = test::WrappedMidi(5000);
    const TBytes stripped(original.begin() + 128, original.end());
    switch (data) {
    case TData::Original:
    case TData::LinkToFile:
        return original;
    case TData::Stripped:
        return stripped;
    case TData::Partial:
        return TBytes(stripped.begin(), stripped.begin() + stripped.size() / 2);
    case TData::Foreign:
        break;
    }
    return {'k', 'e', 'e', 'p'};
}

using TFolderState = std::map<std::string, TData>;

// Before is written into a fresh folder. After is compared with the whole snapshot, so any file it
// omits must be gone after the real run.
struct TRecoveryCase {
    const char* Title;
    TFolderState Before;
    TFolderState After; // what the folder holds once the run has been
    // Expected of both the dry run and the real run.
    bool Resolved;
    // Each string need only appear somewhere in the message.
    std::vector<std::string> Says; // the leftover's message names these
};

// Every Before holds exactly one leftover, MID5.TMP or a ".MID5.TMP." scratch name, because the
// test asserts a single TLeftover.
const TRecoveryCase RecoveryCases[] = {
    {"stripped copy of a file still unchanged is removed",
     {{"FILE.MID", TData::Original}, {"MID5.TMP", TData::Stripped}},
     {{"FILE.MID", TData::Original}},
     true,
     {"Removed", "MID5.TMP", "FILE.MID\", which is unchanged"}},
    {"copy beside a backup link made before the kill is removed",
     {{"FILE.MID", TData::Original},
      {"FILE.MID.BAK", TData::LinkToFile},
      {"MID5.TMP", TData::Stripped}},
     {{"FILE.MID", TData::Original}, {"FILE.MID.BAK", TData::Original}},
     true,
     {"Removed", "FILE.MID\""}},
    {"name lost between the renames of a file system without links gets its copy",
     {{"FILE.MID.BAK", TData::Original}, {"MID5.TMP", TData::Stripped}},
     {{"FILE.MID", TData::Stripped}, {"FILE.MID.BAK", TData::Original}},
     true,
     {"Finished the interrupted conversion of", "FILE.MID\"", "the original is", "FILE.MID.BAK\""}},
    {"name lost behind a dollar backup is told, not guessed",
     {{"$ILE.MID", TData::Original}, {"MID5.TMP", TData::Stripped}},
     {{"$ILE.MID", TData::Original}, {"MID5.TMP", TData::Stripped}},
     false,
     {"holds the converted copy of", "$ILE.MID\"", "lost its name", "rename"}},
    {"original swapped into MID5.TMP without a backup is removed",
     {{"FILE.MID", TData::Stripped}, {"MID5.TMP", TData::Original}},
     {{"FILE.MID", TData::Stripped}},
     true,
     {"Finished the interrupted conversion of", "FILE.MID\"", "removed its original",
      "no backup was wanted"}},
    {"part of a copy under a scratch name is removed",
     {{"FILE.MID", TData::Original}, {".MID5.TMP.0badcafe", TData::Partial}},
     {{"FILE.MID", TData::Original}},
     true,
     {"Removed", ".MID5.TMP.0badcafe\"", "part of a copy", "FILE.MID\""}},
    {"MID5.TMP that matches no file stays",
     {{"FILE.MID", TData::Original}, {"MID5.TMP", TData::Foreign}},
     {{"FILE.MID", TData::Original}, {"MID5.TMP", TData::Foreign}},
     false,
     {"is no copy of a file in this folder", "move it away to convert here"}},
    {"scratch file that matches no file stays",
     {{".MID5.TMP.12345678", TData::Foreign}},
     {{".MID5.TMP.12345678", TData::Foreign}},
     false,
     {"is no copy of a file in this folder", "move it away"}},
    {"a whole copy under a scratch name is no partial one",
     {{"FILE.MID", TData::Original}, {".MID5.TMP.abcdef01", TData::Stripped}},
     {{"FILE.MID", TData::Original}},
     true,
     {"Removed", "which is unchanged"}},
};

// Regular files are written first so FILE.MID exists before any link is made. Each LinkToFile
// entry is a hard link to FILE.MID under its own name. ASSERT_EQ here returns from Write only, not
// from the test.
void Write(const TTempDir& dir, const TFolderState& state) {
    for (const auto& [name, data] : state)
        if (data != TData::LinkToFile)
            test::WriteBytes(dir / name, Bytes(data));
    for (const auto& [name, data] : state) {
        if (data == TData::LinkToFile) {
            ASSERT_EQ(::link((dir / "FILE.MID").c_str(), (dir / name).c_str()), 0);
        }
    }
}

// Turns a folder state into the name-to-bytes map that test::Snapshot is compared with.
std::map<std::string, TBytes> Expected(const TFolderState& state) {
    std::map<std::string, TBytes> files;
    for (const auto& [name, data] : state)
        files[name] = Bytes(data);
    return files;
}

class Recovery : public testing::TestWithParam<TRecoveryCase> {};

TEST_P(Recovery, ARerunFinishesWhatItCanAndSaysWhatHoldsWhat) {
    const TRecoveryCase& c = GetParam();
    TTempDir dir;
    Write(dir, c.Before);
    TDirectory folder = TDirectory::Open(dir.Path());
    // Both recovery runs and the last check use this one locked folder.
    ASSERT_TRUE(folder.Lock(0));

    // The dry run is the call with true. Its resolved messages must start with "Would "; rfind
    // with position 0 tests for that prefix.
    const std::vector<TLeftover> dry = RecoverFolder(folder, true);
    EXPECT_EQ(test::Snapshot(dir.Path()), Expected(c.Before)) << "a dry run changes nothing";
    ASSERT_EQ(dry.size(), 1u);
    EXPECT_EQ(dry[0].Resolved, c.Resolved);
    if (c.Resolved) {
        EXPECT_EQ(dry[0].Message.rfind("Would ", 0), 0u) << dry[0].Message;
    }

    const std::vector<TLeftover> found = RecoverFolder(folder, false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Resolved, c.Resolved) << found[0].Message;
    // A leftover's Path is the folder path joined with its Name.
    EXPECT_EQ(found[0].Path, dir / found[0].Name);
    for (const std::string& words : c.Says)
        EXPECT_NE(found[0].Message.find(words), std::string::npos)
            << "\"" << words << "\" in: " << found[0].Message;
    EXPECT_EQ(test::Snapshot(dir.Path()), Expected(c.After));
    // Once dealt with, there is nothing more to say.
    if (c.Resolved) {
        // Only resolved cases are checked here. An unresolved leftover stays in the folder and is
        // reported again.
        EXPECT_TRUE(RecoverFolder(folder, false).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(States, Recovery, testing::ValuesIn(RecoveryCases), test::TCaseTitle());

// Bytes this process has read so far, by the kernel's count.
std::uint64_t BytesRead() {
    // Linux only. rchar counts bytes passed through read calls, cached or not. Returns 0 if the
    // file or the key is missing.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// A leftover that no mended copy can be (its start is no song's like those beside it)
// costs a look at each file's start, not a read and a mending of every damaged song.
TEST(RecoveryCost, AStrangersLeftoverMakesNoFileBesideItBeReadWhole) {
    TTempDir dir;
    // Each song is 60000 quarters long with its last end of track removed. Mending it would mean
    // reading all of it.
    TBytes damaged = test::WithoutLastEndOfTrack(test::MakeSong({.Quarters = 60000}));
    for (int i = 0; i < 10; ++i)
        test::WriteBytes(dir / ("SONG" + std::to_string(i) + ".MID"), damaged);
    TBytes other = test::MakeSong();
    other[13] = 0x60; // another time division
    test::WriteBytes(dir / "MID5.TMP", other);
    TDirectory folder = TDirectory::Open(dir.Path());
    ASSERT_TRUE(folder.Lock(0));
    // The dry run is measured, so nothing is written. Reading the leftover and the ten song starts
    // together must stay under one song's size.
    const std::uint64_t before = BytesRead();
    const std::vector<TLeftover> found = RecoverFolder(folder, true);
    const std::uint64_t read = BytesRead() - before;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].Resolved);
    EXPECT_LT(read, damaged.size()) << "10 songs of " << damaged.size() << " bytes beside it";
}

TEST(LeftoverName, IsMid5TmpOrItsScratchNameOnly) {
    // Only "MID5.TMP" or "." + "MID5.TMP." + eight hex digits is accepted. Seven or nine digits, a
    // non-hex letter, a missing dot or lower case are all rejected.
    EXPECT_TRUE(IsLeftoverName("MID5.TMP"));
    EXPECT_TRUE(IsLeftoverName(".MID5.TMP.0badcafe"));
    for (const char* name : {"mid5.tmp", ".MID5.TMP.", ".MID5.TMP.0badcaf", ".MID5.TMP.0badcafe1",
                             ".MID5.TMP.0badcafz", "MID5.TMP.0badcafe", "FILE.MID"})
        EXPECT_FALSE(IsLeftoverName(name)) << name;
}

} // namespace
} // namespace sveltor
