// Runs the real sveltor-convert on temporary trees and checks its report, its exit code
// and every file byte for byte.
#include "Batch.h"
#include "CaseTitle.h"
#include "MacFixtures.h"
#include "MidiFixtures.h"
#include "TestFiles.h"
#include "formats/MacBinary.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace sveltor {
namespace {

using test::Snapshot;

using test::ReadBytes;
using test::TBytes;
using test::TTempDir;
using test::WriteBytes;

const TBytes Wrapped = test::WrappedMidi(300);
const TBytes Stripped(Wrapped.begin() + 128, Wrapped.end());
const TBytes Clean = [] {
    TBytes b = test::CleanMidi();
    b.resize(300);
    return b;
}();
const TBytes Small(100, 0);
const TBytes RenamedSong = test::MakeSong({.Quarters = 40});
const TBytes RenamedBin = test::MacBinary(RenamedSong, 2);
const TBytes OldBackup = {'o', 'l', 'd'};

// The tool in a UTF-8 locale, as a desktop has it; quoting depends on the locale.
test::TRunResult RunTool(const std::vector<std::string>& args, const std::string& folder) {
    std::vector<std::string> all = {"LC_ALL=C.UTF-8", SVELTOR_CONVERT_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunProgram("/usr/bin/env", all, folder);
}

// A shell command line in folder, for redirections; the tool is $TOOL there.
test::TRunResult RunShell(const std::string& command, const std::string& folder) {
    return test::RunProgram("/usr/bin/env",
                            {"LC_ALL=C.UTF-8", std::string("TOOL=") + SVELTOR_CONVERT_PROGRAM,
                             "/bin/sh", "-c", command},
                            folder);
}

TEST(ConvertTool, WalksATreeAndReportsEveryFile) {
    TTempDir dir;
    const std::string music = dir / "music";
    ::mkdir(music.c_str(), 0777);
    ::mkdir((music + "/sub").c_str(), 0777);
    ::mkdir((music + "/sub/deeper").c_str(), 0777);
    WriteBytes(music + "/A.MID", Wrapped);
    WriteBytes(music + "/clean.mid", Clean);
    WriteBytes(music + "/small.mid", Small);
    WriteBytes(music + "/$OLD.MID", Wrapped);
    WriteBytes(music + "/E.MID", Wrapped);
    WriteBytes(music + "/E.MID.BAK", OldBackup);
    WriteBytes(music + "/RO.MID", Wrapped);
    ::chmod((music + "/RO.MID").c_str(), 0444);
    WriteBytes(music + "/notes.txt", Wrapped);
    WriteBytes(music + "/.hidden.mid", Wrapped);
    WriteBytes(music + "/sub/G.mid", Wrapped);
    WriteBytes(music + "/sub/deeper/\xE6\x9B\xB2.mid", Wrapped);

    const auto result = RunTool({"-r", "music"}, dir.Path());

    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Out, "music/$OLD.MID: It may be a Backup file.\n"
                          "music/A.MID: Convert done.Made Backup\n"
                          "music/clean.mid: No header\n"
                          "music/notes.txt: Convert done.Made Backup, now \"notes.txt.mid\"\n"
                          "music/small.mid: File too small\n"
                          "music/sub/G.mid: Convert done.Made Backup\n"
                          "music/sub/deeper/\xE6\x9B\xB2.mid: Convert done.Made Backup\n"
                          "9 files: 4 converted, 3 unchanged, 2 failed\n");
    EXPECT_EQ(result.Err,
              "music/E.MID: Cannot rename \"music/E.MID\" to \"music/E.MID.BAK\": File exists\n"
              "music/RO.MID: Cannot open file \"music/RO.MID\": The file is read-only\n");

    const std::map<std::string, TBytes> expected = {
        {"$OLD.MID", Wrapped},
        {".hidden.mid", Wrapped},
        {"A.MID", Stripped},
        {"A.MID.BAK", Wrapped},
        {"E.MID", Wrapped},
        {"E.MID.BAK", OldBackup},
        {"RO.MID", Wrapped},
        {"clean.mid", Clean},
        {"notes.txt.BAK", Wrapped}, // found by what it holds, and named as a MIDI file
        {"notes.txt.mid", Stripped},
        {"small.mid", Small},
        {"sub/G.mid", Stripped},
        {"sub/G.mid.BAK", Wrapped},
        {"sub/deeper/\xE6\x9B\xB2.mid", Stripped},
        {"sub/deeper/\xE6\x9B\xB2.mid.BAK", Wrapped},
    };
    EXPECT_EQ(Snapshot(music), expected);
}

struct TOptionCase {
    const char* Title;
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out;
    std::string Err;
    std::map<std::string, TBytes> FilesAfter;
};

// Every case starts from the same folder: a wrapped A.MID, a wrapped \xE6\x9B\xB2.mid and a
// wrapped notes.txt.
// notes.txt is wrapped MIDI data under another name; readme.txt is no MIDI at all.
const std::map<std::string, TBytes> Untouched = {{"A.MID", Wrapped},
                                                 {"notes.txt", Wrapped},
                                                 {"readme.txt", {'R', 'e', 'a', 'd', '\n'}},
                                                 {"\xE6\x9B\xB2.mid", Wrapped}};
std::map<std::string, TBytes> With(std::map<std::string, TBytes> files,
                                   const std::map<std::string, TBytes>& changes) {
    for (const auto& [name, bytes] : changes) {
        if (bytes.empty())
            files.erase(name);
        else
            files[name] = bytes;
    }
    return files;
}

const TOptionCase OptionCases[] = {
    {"BackupBakIsTheDefault",
     {"A.MID"},
     0,
     "A.MID: Convert done.Made Backup\n1 file: 1 converted, 0 unchanged, 0 failed\n",
     "",
     With(Untouched, {{"A.MID", Stripped}, {"A.MID.BAK", Wrapped}})},
    {"BackupDollarReplacesTheFirstCharacter",
     {"--backup=dollar", "A.MID", "\xE6\x9B\xB2.mid"},
     0,
     "A.MID: Convert done.Made Backup\n\xE6\x9B\xB2.mid: Convert done.Made Backup\n"
     "2 files: 2 converted, 0 unchanged, 0 failed\n",
     "",
     With(Untouched, {{"A.MID", Stripped},
                      {"$.MID", Wrapped},
                      {"\xE6\x9B\xB2.mid", Stripped},
                      {"$$.mid", Wrapped}})},
    {"BackupNoneKeepsNoBackup",
     {"--backup", "none", "A.MID"},
     0,
     "A.MID: Convert done.No Backup\n1 file: 1 converted, 0 unchanged, 0 failed\n",
     "",
     With(Untouched, {{"A.MID", Stripped}})},
    {"CheckChangesNothingAndSaysSomethingWouldBeConverted",
     {"--check", "-r", "."},
     1,
     "./A.MID: Header found (MacBinary, MIDI format 0, 1 track), damaged: 300 bytes follow "
     "the last chunk (at byte 26); --repair would mend it\n"
     "./notes.txt: Header found (MacBinary, MIDI format 0, 1 track), would become "
     "\"./notes.txt.mid\", damaged: 300 bytes follow the last chunk (at byte 26); --repair "
     "would mend it\n"
     "./\xE6\x9B\xB2.mid: Header found (MacBinary, MIDI format 0, 1 track), damaged: 300 "
     "bytes follow the last chunk (at byte 26); --repair would mend it\n"
     "3 files: 3 to convert, 0 unchanged, 0 failed\n",
     "",
     Untouched},
    {"AllFilesTakesEveryNameInAWalk",
     {"--all-files", "-r", "."},
     0,
     "./A.MID: Convert done.Made Backup\n"
     "./notes.txt: Convert done.Made Backup, now \"notes.txt.mid\"\n./readme.txt: File too small\n"
     "./\xE6\x9B\xB2.mid: Convert done.Made Backup\n4 files: 3 converted, 1 unchanged, 0 failed\n",
     "",
     With(Untouched, {{"A.MID", Stripped},
                      {"A.MID.BAK", Wrapped},
                      {"notes.txt", {}},
                      {"notes.txt.mid", Stripped},
                      {"notes.txt.BAK", Wrapped},
                      {"\xE6\x9B\xB2.mid", Stripped},
                      {"\xE6\x9B\xB2.mid.BAK", Wrapped}})},
    {"NamedFileIsTakenWhateverItsName",
     {"notes.txt"},
     0,
     "notes.txt: Convert done.Made Backup, now \"notes.txt.mid\"\n"
     "1 file: 1 converted, 0 unchanged, 0 failed\n",
     "",
     With(Untouched, {{"notes.txt", {}}, {"notes.txt.mid", Stripped}, {"notes.txt.BAK", Wrapped}})},
    {"FolderWithoutRecursiveFails",
     {"."},
     1,
     "1 file: 0 converted, 0 unchanged, 1 failed\n",
     ".: Is a folder (use -r to walk it)\n",
     Untouched},
    {"MissingFileFailsAndTheBatchGoesOn",
     {"GONE.MID", "A.MID"},
     1,
     "A.MID: Convert done.Made Backup\n2 files: 1 converted, 0 unchanged, 1 failed\n",
     "GONE.MID: Cannot open file \"GONE.MID\": No such file or directory\n",
     With(Untouched, {{"A.MID", Stripped}, {"A.MID.BAK", Wrapped}})},
    {"QuietReportsOnlyFailures",
     {"-q", "A.MID", "GONE.MID"},
     1,
     "",
     "GONE.MID: Cannot open file \"GONE.MID\": No such file or directory\n",
     With(Untouched, {{"A.MID", Stripped}, {"A.MID.BAK", Wrapped}})},
    {"UnknownBackupKindIsAUsageError",
     {"--backup=zip", "A.MID"},
     2,
     "",
     "sveltor-convert: invalid backup kind 'zip': use bak, dollar or none\n"
     "Try 'sveltor-convert --help' for more information.\n",
     Untouched},
    {"UnknownOptionIsAUsageError",
     {"--fast", "A.MID"},
     2,
     "",
     "sveltor-convert: unrecognized option '--fast'\n"
     "Try 'sveltor-convert --help' for more information.\n",
     Untouched},
    {"NoPathIsAUsageError",
     {"-r"},
     2,
     "",
     "sveltor-convert: no file or folder named\nTry 'sveltor-convert --help' for more "
     "information.\n",
     Untouched},
    {"Version", {"--version"}, 0, "sveltor-convert " SVELTOR_VERSION "\n", "", Untouched},
    {"ShortVersion", {"-V"}, 0, "sveltor-convert " SVELTOR_VERSION "\n", "", Untouched},
    {"OptionsAfterTheNamesAreOptions",
     {"A.MID", "--backup=none", "-n"},
     1,
     "A.MID: Header found (MacBinary, MIDI format 0, 1 track), damaged: 300 bytes follow the "
     "last chunk (at byte 26); --repair would mend it\n"
     "1 file: 1 to convert, 0 unchanged, 0 failed\n",
     "",
     Untouched},
    {"DoubleDashEndsTheOptions",
     {"--backup=none", "--", "-n"},
     1,
     "1 file: 0 converted, 0 unchanged, 1 failed\n",
     "-n: Cannot open file \"-n\": No such file or directory\n",
     Untouched},
    {"BackupWithoutItsValueIsGetoptsUsageError",
     {"A.MID", "--backup"},
     2,
     "",
     "sveltor-convert: option '--backup' requires an argument\n"
     "Try 'sveltor-convert --help' for more information.\n",
     Untouched},
    {"FilesFromAListCannotBeCombinedWithNames",
     {"--files0-from=list", "A.MID"},
     2,
     "",
     "sveltor-convert: extra operand 'A.MID'\nfile operands cannot be combined with "
     "--files0-from\nTry 'sveltor-convert --help' for more information.\n",
     Untouched},
};

class ConvertToolOptions : public testing::TestWithParam<TOptionCase> {};

TEST_P(ConvertToolOptions, ReportAndFiles) {
    const TOptionCase& c = GetParam();
    TTempDir dir;
    for (const auto& [name, bytes] : Untouched)
        WriteBytes(dir / name, bytes);

    const auto result = RunTool(c.Args, dir.Path());

    EXPECT_EQ(result.ExitCode, c.ExitCode);
    EXPECT_EQ(result.Out, c.Out);
    EXPECT_EQ(result.Err, c.Err);
    EXPECT_EQ(Snapshot(dir.Path()), c.FilesAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertToolOptions, testing::ValuesIn(OptionCases),
                         test::TCaseTitle());

TEST(ConvertTool, HelpGoesToStandardOutputAndNamesEveryOption) {
    TTempDir dir;
    for (const char* option : {"--help", "-h"}) {
        const auto result = RunTool({option}, dir.Path());
        EXPECT_EQ(result.ExitCode, 0);
        EXPECT_EQ(result.Out.rfind("Usage: sveltor-convert [OPTION]... PATH...\n", 0), 0u);
        EXPECT_EQ(result.Err, "");
        for (const char* named :
             {"--recursive", "--backup=KIND", "--dry-run", "--check", "--exact", "--all-files",
              "--files0-from=FILE", "--json", "--quiet", "--verbose", "--help", "--version",
              "Exit status", "3 when a file could not"})
            EXPECT_NE(result.Out.find(named), std::string::npos) << named;
    }
}

// The dry run meets what the real run meets, in the same words, and changes nothing.
struct TPredictionCase {
    const char* Title;
    void (*Prepare)(const TTempDir& dir);
    std::vector<std::string> Args; // the file is A.MID unless the case walks
    bool Unprivileged = false;     // as root, run as nobody, whom permissions stop
};

const TPredictionCase PredictionCases[] = {
    {"LeftoverTempFile", [](const TTempDir& d) { WriteBytes(d / "MID5.TMP", OldBackup); }, {}},
    {"BackupNameTaken", [](const TTempDir& d) { WriteBytes(d / "A.MID.BAK", OldBackup); }, {}},
    {"DollarBackupNameTaken",
     [](const TTempDir& d) { WriteBytes(d / "$.MID", OldBackup); },
     {"--backup=dollar"}},
    // Root runs the tool as nobody, whom the folder's permissions stop; anyone else is
    // stopped by taking the write permission from the folder they own.
    {"FolderNotWritable",
     [](const TTempDir& d) {
         ::chmod(d.Path().c_str(), ::geteuid() == 0 ? 0755 : 0555);
         ::chmod((d / "A.MID").c_str(), 0666);
     },
     {},
     true},
    {"PathTooLong",
     [](const TTempDir& d) {
         std::string deep = d.Path();
         for (int i = 0; i < 3; ++i) {
             deep += "/" + std::string(100, 'd');
             ::mkdir(deep.c_str(), 0777);
         }
         WriteBytes(deep + "/A.MID", Wrapped);
         ::unlink((d / "A.MID").c_str());
     },
     {"-r", "."}},
};

class DryRunPrediction : public testing::TestWithParam<TPredictionCase> {};

TEST_P(DryRunPrediction, SaysWhatTheRealRunWillSay) {
    const TPredictionCase& c = GetParam();
    TTempDir dir;
    WriteBytes(dir / "A.MID", Wrapped);
    c.Prepare(dir);
    std::vector<std::string> args = c.Args;
    if (std::find(args.begin(), args.end(), "-r") == args.end())
        args.push_back("A.MID");
    auto run = [&](bool dry) {
        std::vector<std::string> all = args;
        if (dry)
            all.insert(all.begin(), "--dry-run");
        if (!c.Unprivileged || ::geteuid() != 0)
            return RunTool(all, dir.Path());
        std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups \"$TOOL\"";
        for (const std::string& a : all)
            line += " '" + a + "'";
        return RunShell(line, dir.Path());
    };
    const auto before = Snapshot(dir.Path());
    const auto predicted = run(true);
    EXPECT_EQ(predicted.ExitCode, 1) << "something is to convert, and would be refused";
    EXPECT_EQ(Snapshot(dir.Path()), before) << "the dry run changed nothing";
    const auto real = run(false);
    EXPECT_EQ(real.ExitCode, 1);
    EXPECT_NE(real.Err, "");
    EXPECT_EQ(predicted.Err, real.Err);
    EXPECT_EQ(Snapshot(dir.Path()), before) << "the real run was refused";
}

INSTANTIATE_TEST_SUITE_P(Cases, DryRunPrediction, testing::ValuesIn(PredictionCases),
                         test::TCaseTitle());

TEST(ConvertTool, DryRunExitStatusTellsWhatIsLeftToDo) {
    TTempDir dir;
    WriteBytes(dir / "CLEAN.MID", Clean);
    EXPECT_EQ(RunTool({"-n", "CLEAN.MID"}, dir.Path()).ExitCode, 0) << "nothing to convert";
    WriteBytes(dir / "A.MID", Wrapped);
    EXPECT_EQ(RunTool({"-n", "CLEAN.MID", "A.MID"}, dir.Path()).ExitCode, 1) << "one to convert";
    EXPECT_EQ(RunTool({"-n", "A.MID", "GONE.MID"}, dir.Path()).ExitCode, 3)
        << "one that could not be examined";
    EXPECT_EQ(RunTool({"-n", "--backup=zip", "A.MID"}, dir.Path()).ExitCode, 2);
    EXPECT_EQ(ReadBytes(dir / "A.MID"), Wrapped);
}

// What a killed run left is dealt with, or told, by the next run that meets the folder:
// even one with nothing else to do, and even when the file's own name is gone.
struct TLeftoverRun {
    const char* Title;
    std::map<std::string, TBytes> Before;
    std::vector<std::string> Args;
    int ExitCode;
    std::string Says; // in the report, on the leftover's line
    std::map<std::string, TBytes> After;
};

const TLeftoverRun LeftoverRuns[] = {
    {"original swapped into MID5.TMP is removed though nothing else is to do",
     {{"A.MID", Stripped}, {"MID5.TMP", Wrapped}},
     {"A.MID"},
     0,
     "./MID5.TMP: Finished the interrupted conversion of \"./A.MID\": removed its original",
     {{"A.MID", Stripped}}},
    {"name lost without hard links is given back before the file is looked at",
     {{"A.MID.BAK", Wrapped}, {"MID5.TMP", Stripped}},
     {"A.MID"},
     0,
     "./MID5.TMP: Finished the interrupted conversion of \"./A.MID\": its converted copy",
     {{"A.MID", Stripped}, {"A.MID.BAK", Wrapped}}},
    {"a walk tells of a copy whose name cannot be known and fails",
     {{"$ILE.MID", Wrapped}, {"MID5.TMP", Stripped}},
     {"-r", "."},
     1,
     "./MID5.TMP: \"./MID5.TMP\" holds the converted copy of \"./$ILE.MID\"",
     {{"$ILE.MID", Wrapped}, {"MID5.TMP", Stripped}}},
    {"a dry run says what it would do and does nothing",
     {{"A.MID", Stripped}, {"MID5.TMP", Wrapped}},
     {"-n", "A.MID"},
     0,
     "./MID5.TMP: Would finish the interrupted conversion of \"./A.MID\"",
     {{"A.MID", Stripped}, {"MID5.TMP", Wrapped}}},
    {"a conversion that renames is not kept back by a MID5.TMP it never uses",
     {{"$ILE.MID", Wrapped}, {"MID5.TMP", Stripped}, {"SONG.BIN", RenamedBin}},
     {"--backup=none", "SONG.BIN"},
     1,
     "SONG.BIN: Convert done.No Backup, now \"SONG.mid\"",
     {{"$ILE.MID", Wrapped}, {"MID5.TMP", Stripped}, {"SONG.mid", RenamedSong}}},
};

class ConvertToolLeftovers : public testing::TestWithParam<TLeftoverRun> {};

TEST_P(ConvertToolLeftovers, ARerunFinishesOrSaysWhatHoldsWhat) {
    const TLeftoverRun& run = GetParam();
    TTempDir dir;
    for (const auto& [name, bytes] : run.Before)
        WriteBytes(dir / name, bytes);
    const auto result = RunTool(run.Args, dir.Path());
    EXPECT_EQ(result.ExitCode, run.ExitCode) << result.Out << result.Err;
    EXPECT_NE((result.Out + result.Err).find(run.Says), std::string::npos)
        << result.Out << result.Err;
    EXPECT_EQ(Snapshot(dir.Path()), run.After);
}

INSTANTIATE_TEST_SUITE_P(States, ConvertToolLeftovers, testing::ValuesIn(LeftoverRuns),
                         test::TCaseTitle());

// Names with bytes a terminal would act on, and bytes UTF-8 does not allow.
const std::string Escape = "evil\033[31m.mid";
const std::string Newline = "two\nlines.mid";
const std::string Invalid = "caf\xE9.mid";

TEST(ConvertTool, NamesAreQuotedAsLsQuotesThemSoNothingReachesTheTerminalRaw) {
    TTempDir dir;
    for (const std::string& name : {Escape, Newline, Invalid, std::string("it's.mid")})
        WriteBytes(dir / name, Wrapped);
    const auto result = RunTool({"--backup=none", "-r", ".", "GONE'\a.MID"}, dir.Path());
    EXPECT_EQ(result.Out, "'./caf'$'\\351''.mid': Convert done.No Backup\n"
                          "'./evil'$'\\033''[31m.mid': Convert done.No Backup\n"
                          "./it's.mid: Convert done.No Backup\n"
                          "'./two'$'\\n''lines.mid': Convert done.No Backup\n"
                          "5 files: 4 converted, 0 unchanged, 1 failed\n");
    EXPECT_EQ(result.Err, "'GONE'\\'''$'\\a''.MID': Cannot open file \"GONE'\\a.MID\": No such "
                          "file or directory\n");
    EXPECT_EQ(ReadBytes(dir / Escape), Stripped) << "the files themselves keep their names";
}

// A song's bytes, damaged as players' trackers report: each case takes the whole song
// apart at its chunks.
std::uint32_t Be32At(const TBytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
           std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void SetBe32(TBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// Where the song's track chunks start.
std::vector<std::size_t> TrackChunks(const TBytes& song) {
    std::vector<std::size_t> found;
    for (std::size_t pos = 8 + Be32At(song, 4); pos + 8 <= song.size();
         pos += 8 + Be32At(song, pos + 4))
        found.push_back(pos);
    return found;
}

const TBytes Pristine = test::MakeSong({.Format = 1, .Quarters = 8});

TBytes WithoutLastEndOfTrack() {
    return test::WithoutLastEndOfTrack(Pristine);
}

struct TRepairCase {
    const char* Title;
    std::function<TBytes()> Damaged;
    const char* Kind;      // the damage's word in --json
    const char* Drop = ""; // TRACK:COUNT events the reference loses, for midi_check.py
    bool Wrapped = false;
    std::function<TBytes()> Reference = [] { return Pristine; }; // the song as mended
};

// The song with a text event "hi" at the start of its first track.
TBytes WithText(const TBytes& length) {
    TBytes song = Pristine;
    const std::size_t first = TrackChunks(song).front();
    TBytes text = {0x00, 0xFF, 0x01};
    text.insert(text.end(), length.begin(), length.end());
    text.insert(text.end(), {'h', 'i'});
    song.insert(song.begin() + std::ptrdiff_t(first) + 8, text.begin(), text.end());
    SetBe32(song, first + 4, Be32At(song, first + 4) + std::uint32_t(text.size()));
    return song;
}

const TRepairCase RepairCases[] = {
    {"NoEndOfTrack", WithoutLastEndOfTrack, "no-end-of-track"},
    {"TrackPastTheEndOfTheFile",
     [] {
         TBytes song = Pristine; // the file cut inside the last note, its length kept
         song.resize(song.size() - 6);
         return song;
     },
     "track-past-end", "2:1"},
    {"TrackCountTooHigh",
     [] {
         TBytes song = Pristine;
         ++song[11];
         return song;
     },
     "track-count"},
    {"ResourceForkAndCrLfAfterTheLastTrack",
     [] {
         TBytes song = Pristine;
         song.insert(song.end(), {'\r', '\n', 0, 0, 1, 0, 0, 0, 2, 0});
         return song;
     },
     "trailing-bytes"},
    {"MetaEventRunningPastItsTrack", [] { return WithText({0x7F}); }, "meta-past-track", "", false,
     [] { return WithText({0x02}); }},
    {"WrappedAndWithoutEndOfTrack", [] { return test::Wrap(WithoutLastEndOfTrack()); },
     "no-end-of-track", "", true},
};

class ConvertToolRepair : public testing::TestWithParam<TRepairCase> {};

// Each damage kind: the dry run says what is wrong and that --repair would mend it,
// changing nothing; --repair mends it (a wrapped file unwrapped in the same
// conversion), the damaged file kept as the backup; mido finds every event of the
// song in the mended file at its time, and FluidSynth's player makes it sound.
TEST_P(ConvertToolRepair, MendsWithEveryEventKeptAndOnlyWhenAsked) {
    const TRepairCase& c = GetParam();
    TTempDir dir;
    const TBytes damaged = c.Damaged();
    WriteBytes(dir / "Song.mid", damaged);
    WriteBytes(dir / "reference.mid", c.Reference());

    const auto told = RunTool({"-n", "Song.mid"}, dir.Path());
    EXPECT_NE(told.Out.find("; --repair would mend it"), std::string::npos) << told.Out;
    EXPECT_EQ(ReadBytes(dir / "Song.mid"), damaged) << "left alone";
    const auto plain = RunTool({"Song.mid"}, dir.Path());
    EXPECT_EQ(ReadBytes(dir / "Song.mid"),
              c.Wrapped ? TBytes(damaged.begin() + MacBinHeaderLength, damaged.end()) : damaged)
        << plain.Out << "without --repair nothing is mended";
    if (c.Wrapped) { // unwrapped, still damaged: back to the start
        WriteBytes(dir / "Song.mid", damaged);
        ::unlink((dir / "Song.mid.BAK").c_str());
    }

    const auto mended = RunTool({"--repair", "--json", "Song.mid"}, dir.Path());
    EXPECT_EQ(mended.ExitCode, 0) << mended.Out << mended.Err;
    EXPECT_NE(mended.Out.find(std::string("\"kind\":\"") + c.Kind + "\""), std::string::npos)
        << mended.Out;
    EXPECT_NE(mended.Out.find("\"mended\":true"), std::string::npos) << mended.Out;
    EXPECT_NE(mended.Out.find(", mended: "), std::string::npos) << "the status says what";
    EXPECT_EQ(ReadBytes(dir / "Song.mid.BAK"), damaged);

    std::vector<std::string> same = {SVELTOR_MIDI_CHECK, "same", dir / "Song.mid",
                                     dir / "reference.mid"};
    if (*c.Drop != '\0')
        same.push_back(c.Drop);
    const auto equal = test::RunProgram("/usr/bin/python3", same);
    EXPECT_EQ(equal.ExitCode, 0) << equal.Err << equal.Out;
    const auto sound =
        test::RunProgram("/usr/bin/python3", {SVELTOR_MIDI_CHECK, "sounds", dir / "Song.mid",
                                              "/usr/share/sounds/sf2/TimGM6mb.sf2"});
    EXPECT_EQ(sound.ExitCode, 0) << sound.Err << sound.Out;
}

INSTANTIATE_TEST_SUITE_P(, ConvertToolRepair, testing::ValuesIn(RepairCases), test::TCaseTitle());

// Damage that cannot be mended is said to be so, and --repair leaves the file alone.
TEST(ConvertTool, DamageThatCannotBeMendedIsReportedAndLeftAlone) {
    TTempDir dir;
    TBytes song = Pristine;
    const std::size_t first = TrackChunks(song).front();
    song[first + 9] = 0x3C; // the first event's status byte, now a data byte with none running
    song[12] = 0xE7;        // and a time base in SMPTE frames
    WriteBytes(dir / "Song.mid", song);
    const auto told = RunTool({"--repair", "-v", "Song.mid"}, dir.Path());
    EXPECT_NE(told.Out.find("an event without a status byte in track 1"), std::string::npos)
        << told.Out;
    EXPECT_NE(told.Out.find("SMPTE"), std::string::npos) << told.Out;
    EXPECT_NE(told.Out.find("; it cannot be mended"), std::string::npos) << told.Out;
    EXPECT_EQ(ReadBytes(dir / "Song.mid"), song);
    EXPECT_FALSE(test::Exists(dir / "Song.mid.BAK"));
}

// A character changed inside BinHex around MacBinary: the copy would take only the song
// from the decoded fork, so the fork's CRC is checked first, and nothing is made. The
// damage is a refusal whether the first look at the file finds it (a small file) or the
// check of the whole fork does (a large one): the dry run's status and exit agree.
TEST(ConvertTool, ABinHexForkThatFailsItsCrcIsRefusedBeforeAnythingIsNamed) {
    // A resource fork of 0 bytes stands for a BinHex of the song alone, a large one.
    for (const std::size_t forkSize : {std::size_t{100}, std::size_t{200000}, std::size_t{0}}) {
        TTempDir dir;
        TBytes resource(forkSize);
        for (std::size_t i = 0; i < resource.size(); ++i)
            resource[i] = static_cast<unsigned char>(i * 7 + 1);
        TBytes text = forkSize == 0 ? test::BinHex(test::MakeSong({.Quarters = 40000}))
                                    : test::BinHex(test::MacBinary(Pristine, 2, "Midi", resource));
        const std::size_t data = std::string(text.begin(), text.end()).find(':') + 1;
        text[data + 300] = text[data + 300] == 'A' ? 'B' : 'A';
        WriteBytes(dir / "Song.hqx", text);
        const auto json = RunTool({"-n", "--json", "Song.hqx"}, dir.Path());
        EXPECT_EQ(json.ExitCode, 1) << forkSize << json.Out;
        EXPECT_NE(json.Out.find("\"outcome\":\"refused\""), std::string::npos) << json.Out;
        for (const bool dryRun : {true, false}) {
            const auto run = RunTool(dryRun ? std::vector<std::string>{"-n", "Song.hqx"}
                                            : std::vector<std::string>{"Song.hqx"},
                                     dir.Path());
            EXPECT_EQ(run.ExitCode, 1);
            EXPECT_NE(run.Err.find("CRC does not match"), std::string::npos) << run.Err;
            EXPECT_EQ(test::ListNames(dir.Path()), std::vector<std::string>{"Song.hqx"});
            EXPECT_EQ(ReadBytes(dir / "Song.hqx"), text);
        }
    }
}

// A reader that goes away, as head does, cuts the report: no complaint, the status of a
// program a broken pipe ends.
TEST(ConvertTool, AReportCutByHeadIsNoError) {
    TTempDir dir;
    for (int i = 0; i < 3000; ++i)
        WriteBytes(dir / ("S" + std::to_string(i) + ".mid"), Clean);
    const auto run = test::RunProgram(
        "/bin/bash",
        {"-c", "\"$0\" -n -v -r . 2>err | head -n 1 >/dev/null; echo \"${PIPESTATUS[0]}\"",
         SVELTOR_CONVERT_PROGRAM},
        dir.Path());
    EXPECT_EQ(run.Out, "141\n");
    EXPECT_EQ(ReadBytes(dir / "err"), TBytes{});
}

// A file refused after it was looked at says in --json what it was found to be.
TEST(ConvertTool, ARefusedFilesJsonLineSaysWhatItIs) {
    TTempDir dir;
    WriteBytes(dir / "Song.mid.bin", test::MacBinary(Pristine, 2));
    WriteBytes(dir / "Song.mid", OldBackup);
    const auto run = RunTool({"--json", "Song.mid.bin"}, dir.Path());
    EXPECT_NE(run.Out.find("\"outcome\":\"refused\""), std::string::npos) << run.Out;
    EXPECT_NE(
        run.Out.find("\"wrappers\":[\"MacBinary II\"],\"content\":\"MIDI format 1, 2 tracks\""),
        std::string::npos)
        << run.Out;
}

TEST(ConvertTool, JsonKeepsEveryNameByteForByte) {
    TTempDir dir;
    WriteBytes(dir / Invalid, Wrapped);
    WriteBytes(dir / Newline, Clean);
    WriteBytes(dir / "q\"uote.mid", Small);
    const auto result =
        RunTool({"--json", Invalid, Newline, "q\"uote.mid", "GONE.MID"}, dir.Path());
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(
        result.Out,
        "{\"path\":\"caf\\udce9.mid\",\"outcome\":\"converted\",\"status\":\"Convert "
        "done.Made Backup\",\"size\":454,\"size_after\":326,\"backup\":\"caf\\udce9.mid.BAK\","
        "\"wrappers\":[\"MacBinary\"],\"content\":\"MIDI format 0, 1 track\","
        "\"path_after\":\"caf\\udce9.mid\",\"damage\":[{\"kind\":\"trailing-bytes\","
        "\"track\":null,\"offset\":26,\"mendable\":true,\"refused\":false,\"text\":\"300 bytes "
        "follow the last "
        "chunk (at byte 26)\"}],\"mended\":false}\n"
        "{\"path\":\"two\\nlines.mid\",\"outcome\":\"no-header\",\"status\":\"No "
        "header\",\"size\":300,\"size_after\":null,\"backup\":null,\"wrappers\":[],"
        "\"content\":\"MIDI format 0, 1 track\",\"path_after\":null,\"damage\":[{\"kind\":"
        "\"trailing-bytes\",\"track\":null,\"offset\":26,\"mendable\":true,\"refused\":false,"
        "\"text\":\"274 "
        "bytes follow the last chunk (at byte 26)\"}],\"mended\":false}\n"
        "{\"path\":\"q\\\"uote.mid\",\"outcome\":\"too-small\",\"status\":\"File too "
        "small\",\"size\":100,\"size_after\":null,\"backup\":null,\"wrappers\":[],"
        "\"content\":null,\"path_after\":null,\"damage\":[],\"mended\":false}\n"
        "{\"path\":\"GONE.MID\",\"outcome\":\"error\",\"status\":\"Cannot open file "
        "\\\"GONE.MID\\\": No such file or directory\",\"size\":null,\"size_after\":null,"
        "\"backup\":null,\"wrappers\":[],\"content\":null,\"path_after\":null,\"damage\":[],"
        "\"mended\":false}\n");
    EXPECT_EQ(result.Err, "") << "every object goes to standard output";
}

TEST(ConvertTool, NamesComeFromANulSeparatedList) {
    TTempDir dir;
    WriteBytes(dir / Newline, Wrapped);
    WriteBytes(dir / "B.MID", Wrapped);
    const std::string list = Newline + std::string(1, '\0') + std::string(1, '\0') + "B.MID";
    WriteBytes(dir / "names", TBytes(list.begin(), list.end()));
    const auto fromFile = RunTool({"--backup=none", "--files0-from=names"}, dir.Path());
    EXPECT_EQ(fromFile.Out, "'two'$'\\n''lines.mid': Convert done.No Backup\n"
                            "B.MID: Convert done.No Backup\n"
                            "3 files: 2 converted, 0 unchanged, 1 failed\n");
    EXPECT_EQ(fromFile.Err, "names:2: invalid zero-length file name\n");
    EXPECT_EQ(ReadBytes(dir / Newline), Stripped);

    WriteBytes(dir / "C.MID", Wrapped);
    const auto fromInput =
        RunShell("printf 'C.MID\\0' | \"$TOOL\" -q --backup=none --files0-from=-", dir.Path());
    EXPECT_EQ(fromInput.ExitCode, 0) << fromInput.Err;
    EXPECT_EQ(ReadBytes(dir / "C.MID"), Stripped);
}

TEST(ConvertTool, FailedReportWriteIsAnErrorWithAMessage) {
    TTempDir dir;
    WriteBytes(dir / "A.MID", Wrapped);
    WriteBytes(dir / "B.MID", Wrapped);
    const auto result = RunShell("exec \"$TOOL\" A.MID B.MID >/dev/full", dir.Path());
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Err, "sveltor-convert: write error: No space left on device\n"
                          "sveltor-convert: stopped; 1 of 2 files not done\n");
    EXPECT_EQ(ReadBytes(dir / "A.MID"), Stripped) << "the file in hand was finished";
    EXPECT_EQ(ReadBytes(dir / "B.MID"), Wrapped) << "and no more were touched";
}

// Every wrapper the tool knows, as the published tools write it where Debian has them,
// converted to a file whose bytes are the MIDI data inside, under the name the rules
// give; where a peer extracts the same format, its data fork is the same bytes.
struct TFormatCase {
    const char* Title;
    const char* Name;
    std::function<TBytes(const TBytes&)> Make;
    const char* NameAfter;
    const char* Wrappers; // the report's list, as JSON
    // A peer that extracts the data fork into the folder it runs in, and what it names
    // the result; none where Debian has none for the format.
    std::vector<std::string> Peer = {};
    const char* PeerOutput = nullptr;
};

const TBytes FormatSong = test::MakeSong({.Quarters = 40});

const TFormatCase FormatCases[] = {
    {"MacBinaryTwoFromHcopyLosesItsBin",
     "Song.mid.bin",
     [](const TBytes& d) { return test::HfsCopy(d, "-m"); },
     "Song.mid",
     R"(["MacBinary II"])",
     {"/usr/bin/unar", "-q", "-o", "peer"},
     "peer/Song"},
    {"BinHexFromHcopyTakesMid",
     "Theme.hqx",
     [](const TBytes& d) { return test::HfsCopy(d, "-b"); },
     "Theme.mid",
     R"(["BinHex 4.0"])",
     {"/usr/bin/unar", "-q", "-o", "peer"},
     "peer/Song"},
    {"BinHexAfterMailHeadersWithoutExtension",
     "Letter",
     [](const TBytes& d) { return test::BinHex(d, true); },
     "Letter.mid",
     R"(["BinHex 4.0"])",
     {"/usr/bin/hexbin", "-d"},
     "song.data"},
    {"MacBinaryOneWithoutExtension",
     "Tune",
     [](const TBytes& d) { return test::MacBinary(d, 1); },
     "Tune.mid",
     R"(["MacBinary I"])",
     {"/usr/bin/unar", "-q", "-o", "peer"},
     "peer/Song"},
    {"MacBinaryThreeWithAResourceFork", "Song.MACBIN",
     [](const TBytes& d) { return test::MacBinary(d, 3, "Midi", TBytes(300, 7)); }, "Song.mid",
     R"(["MacBinary III"])"},
    {"AppleSingleTwo",
     "Song.as",
     [](const TBytes& d) { return test::AppleSingle(d, 0x00020000); },
     "Song.mid",
     R"(["AppleSingle 2"])",
     {"/usr/bin/unar", "-q", "-o", "peer"},
     "peer/Song"},
    {"AppleSingleOne", "Old", [](const TBytes& d) { return test::AppleSingle(d, 0x00010000); },
     "Old.mid", R"(["AppleSingle 1"])"},
    {"RmidLosesRmi", "Karaoke.rmi", [](const TBytes& d) { return test::Rmid(d); }, "Karaoke.mid",
     R"(["RIFF RMID"])"},
    {"BinHexOfMacBinaryInOneConversion", "Both.bin.hqx",
     [](const TBytes& d) { return test::BinHex(test::MacBinary(d, 2)); }, "Both.mid",
     R"(["BinHex 4.0","MacBinary II"])"},
    {"MacBinaryOfMacBinary", "Twice.bin",
     [](const TBytes& d) { return test::MacBinary(test::MacBinary(d, 2), 1); }, "Twice.mid",
     R"(["MacBinary I","MacBinary II"])"},
    {"KarStaysInPlace", "Sing.KAR", [](const TBytes& d) { return test::BinHex(d); }, "Sing.KAR",
     R"(["BinHex 4.0"])"},
};

class ConvertToolFormats : public testing::TestWithParam<TFormatCase> {};

TEST_P(ConvertToolFormats, LeaveTheMidiDataInsideUnderAMidiName) {
    const TFormatCase& c = GetParam();
    TTempDir dir;
    WriteBytes(dir / c.Name, c.Make(FormatSong));

    const auto dry = RunTool({"-n", c.Name}, dir.Path());
    EXPECT_EQ(dry.ExitCode, 1) << dry.Err;
    EXPECT_NE(dry.Out.find("MIDI format 1, 2 tracks"), std::string::npos) << dry.Out;
    if (std::string(c.Name) != c.NameAfter) {
        EXPECT_NE(dry.Out.find("would become \"" + std::string(c.NameAfter) + "\""),
                  std::string::npos)
            << dry.Out;
    }

    const auto run = RunTool({"--json", "--backup=none", c.Name}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_NE(run.Out.find(std::string("\"wrappers\":") + c.Wrappers), std::string::npos)
        << run.Out;
    EXPECT_NE(run.Out.find("\"content\":\"MIDI format 1, 2 tracks\""), std::string::npos)
        << run.Out;
    EXPECT_NE(run.Out.find("\"path_after\":\"" + std::string(c.NameAfter) + "\""),
              std::string::npos)
        << run.Out;
    EXPECT_EQ(test::ListNames(dir.Path()), std::vector<std::string>{c.NameAfter});
    EXPECT_EQ(ReadBytes(dir / c.NameAfter), FormatSong);

    if (c.PeerOutput == nullptr)
        return;
    TTempDir peer;
    WriteBytes(peer / c.Name, c.Make(FormatSong));
    std::vector<std::string> args(c.Peer.begin() + 1, c.Peer.end());
    args.push_back(c.Name);
    const auto extracted = test::RunProgram(c.Peer.front(), args, peer.Path());
    ASSERT_EQ(extracted.ExitCode, 0) << extracted.Err;
    EXPECT_EQ(ReadBytes(peer / c.PeerOutput), FormatSong) << "the peer's data fork";
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertToolFormats, testing::ValuesIn(FormatCases),
                         test::TCaseTitle());

// A name's new name is never taken from a file already there; a file that holds exactly
// the converted data there is what an interrupted run left, and the rerun finishes.
TEST(ConvertTool, NewNameTakenIsRefusedUnlessItHoldsTheConvertedData) {
    TTempDir dir;
    const TBytes wrapped = test::MacBinary(FormatSong, 2);
    WriteBytes(dir / "Song.bin", wrapped);
    WriteBytes(dir / "Song.mid", OldBackup);
    const auto refused = RunTool({"Song.bin"}, dir.Path());
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Err.find("\"Song.mid\": A file of the converted file's name is there "
                               "already; the file is left as it was"),
              std::string::npos)
        << refused.Err;
    EXPECT_EQ(ReadBytes(dir / "Song.bin"), wrapped);
    EXPECT_EQ(ReadBytes(dir / "Song.mid"), OldBackup);

    WriteBytes(dir / "Song.mid", FormatSong);
    const auto finished = RunTool({"Song.bin"}, dir.Path());
    EXPECT_EQ(finished.ExitCode, 0) << finished.Err;
    EXPECT_EQ(test::ListNames(dir.Path()), (std::vector<std::string>{"Song.bin.BAK", "Song.mid"}));
    EXPECT_EQ(ReadBytes(dir / "Song.bin.BAK"), wrapped);
}

// BinHex data whose CRC does not match is found out while it is decoded, before any
// name changes: the file stays as it was, and nothing is left beside it.
TEST(ConvertTool, DamagedBinHexIsRefusedAndLosesNothing) {
    // A short data fork is checked whole when the file is judged; a long one while it is
    // copied, when its end is reached.
    for (const int quarters : {40, 4000}) {
        TTempDir dir;
        TBytes damaged = test::BinHex(test::MakeSong({.Quarters = quarters}));
        const std::size_t late = damaged.size() - 200;
        damaged[late] = damaged[late] == 'A' ? 'B' : 'A';
        WriteBytes(dir / "Song.hqx", damaged);
        const auto result = RunTool({"Song.hqx"}, dir.Path());
        EXPECT_EQ(result.ExitCode, 1) << quarters;
        EXPECT_NE(result.Err.find("BinHex data is damaged"), std::string::npos) << result.Err;
        EXPECT_EQ(test::ListNames(dir.Path()), std::vector<std::string>{"Song.hqx"});
        EXPECT_EQ(ReadBytes(dir / "Song.hqx"), damaged);
    }
}

// What is not MIDI data in a wrapper is left as it is, and the report says what it is:
// a Mac metadata sidecar, a sound named as MIDI, an archive.
TEST(ConvertTool, LeavesOtherKindsUntouchedAndSaysWhatEachIs) {
    TTempDir dir;
    const std::map<std::string, TBytes> files = {
        {"._Song.mid", test::AppleSingle({}, 0x00020000, true)},
        {"sound.mid", test::Wav()},
        {"Archive.sit", test::StuffItX()},
    };
    for (const auto& [name, bytes] : files)
        WriteBytes(dir / name, bytes);

    const auto named = RunTool({"-v", "._Song.mid", "sound.mid", "Archive.sit"}, dir.Path());
    EXPECT_EQ(named.ExitCode, 0) << named.Err;
    const std::vector<std::string> lines = test::Lines(named.Out);
    ASSERT_EQ(lines.size(), 4u) << named.Out;
    EXPECT_EQ(lines[0],
              "._Song.mid: File too small (AppleDouble: the Mac metadata of the file beside "
              "it, of type \"Midi\")");
    EXPECT_EQ(lines[1].rfind("sound.mid: No header (RIFF (little-endian) data, WAVE audio", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2], "Archive.sit: No header (a StuffIt X archive: no reader in Debian opens "
                        "StuffIt X; expand it with StuffIt on a Mac)");
    EXPECT_EQ(lines[3], "3 files: 0 converted, 3 unchanged, 0 failed");

    const auto walked = RunTool({"-v", "-r", "."}, dir.Path());
    EXPECT_NE(walked.Out.find("./._Song.mid: Passed over: AppleDouble"), std::string::npos)
        << walked.Out;
    EXPECT_NE(walked.Out.find("./Archive.sit: Passed over: a StuffIt X archive"), std::string::npos)
        << walked.Out;
    EXPECT_NE(walked.Out.find("./sound.mid: No header (RIFF"), std::string::npos) << walked.Out;
    EXPECT_EQ(Snapshot(dir.Path()), files);
}

TEST(ConvertTool, VerboseSaysWhatAWalkPassesOver) {
    TTempDir dir;
    WriteBytes(dir / "A.MID.BAK", Wrapped);
    WriteBytes(dir / "notes.txt", TBytes{'J', 'u', 's', 't', ' ', 'n', 'o', 't', 'e', 's', '\n'});
    ::symlink("notes.txt", (dir / "link.mid").c_str());
    const auto result = RunTool({"-v", "-n", "-r", "."}, dir.Path());
    EXPECT_EQ(result.Out, "./A.MID.BAK: Passed over: a backup\n"
                          "./link.mid: Passed over: a symbolic link\n"
                          "./notes.txt: Passed over: ASCII text\n"
                          "0 files: 0 to convert, 0 unchanged, 0 failed\n");
    EXPECT_EQ(result.ExitCode, 0);
}

// A MacBinary II file as a Macintosh writes one: the header, the data fork padded to 128
// bytes, the resource fork.
TBytes MacBinaryII(const TBytes& data, const TBytes& resource, bool goodCrc = true) {
    TBytes file(128, 0);
    file[1] = 8;
    std::memcpy(&file[2], "SONG.MID", 8);
    std::memcpy(&file[65], "Midi", 4);
    const auto put32 = [&file](std::size_t at, std::size_t v) {
        for (int i = 0; i < 4; ++i)
            file[at + std::size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    put32(83, data.size());
    put32(87, resource.size());
    file[122] = 129;
    file[123] = 129;
    const std::uint16_t crc = MacBinCrc(file.data(), 124);
    file[124] = static_cast<unsigned char>(crc >> 8);
    file[125] = static_cast<unsigned char>(goodCrc ? crc : crc + 1);
    file.insert(file.end(), data.begin(), data.end());
    file.resize(128 + (data.size() + 127) / 128 * 128, 0);
    file.insert(file.end(), resource.begin(), resource.end());
    return file;
}

TEST(ConvertTool, ExactKeepsTheDataForkAloneWhenTheHeaderValidates) {
    TTempDir dir;
    const TBytes song = test::CleanMidi();
    const TBytes resource(300, 0x5A);
    WriteBytes(dir / "GOOD.MID", MacBinaryII(song, resource));
    WriteBytes(dir / "BADCRC.MID", MacBinaryII(song, resource, false));
    const auto result = RunTool({"--exact", "--backup=none", "GOOD.MID", "BADCRC.MID"}, dir.Path());
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(ReadBytes(dir / "GOOD.MID"), song) << "no padding, no resource fork";
    EXPECT_EQ(result.Err, "BADCRC.MID: Cannot convert \"BADCRC.MID\": Not an exact MacBinary "
                          "file: the MacBinary header's CRC does not match\n");
    EXPECT_EQ(ReadBytes(dir / "BADCRC.MID"), MacBinaryII(song, resource, false));

    // MacBinary I, which has no CRC, is trimmed by its data fork as well.
    WriteBytes(dir / "ONE.MID", test::MacBinary(song, 1, "Midi", resource));
    const auto one = RunTool({"--exact", "--backup=none", "ONE.MID"}, dir.Path());
    EXPECT_EQ(one.ExitCode, 0) << one.Err;
    EXPECT_EQ(ReadBytes(dir / "ONE.MID"), song);

    // Without --exact the window's rule holds: everything after the header stays.
    WriteBytes(dir / "PLAIN.MID", MacBinaryII(song, resource));
    RunTool({"--backup=none", "PLAIN.MID"}, dir.Path());
    EXPECT_EQ(ReadBytes(dir / "PLAIN.MID").size(), MacBinaryII(song, resource).size() - 128);
}

// MacBinary pads the data fork to a multiple of 128 bytes. Converted in place, the file
// keeps what follows the header, with --repair too, and the report calls it padding.
TEST(ConvertTool, AMacBinaryMidKeepsItsPaddingWhichIsNoDamage) {
    TTempDir dir;
    const TBytes song = test::CleanMidi();
    const TBytes wrapped = MacBinaryII(song, {});
    const TBytes kept(wrapped.begin() + 128, wrapped.end());
    const std::size_t padding = kept.size() - song.size();
    ASSERT_GT(padding, 0u);
    const std::string said =
        ", keeps the MacBinary padding after the MIDI data (" + std::to_string(padding) + " bytes)";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-v"}, std::vector<std::string>{"-v", "--repair"}}) {
        WriteBytes(dir / "SONG.MID", wrapped);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--backup=none", "SONG.MID"});
        const auto run = RunTool(args, dir.Path());
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_EQ(
            run.Out.substr(0, run.Out.find('\n')),
            "SONG.MID: Convert done.No Backup (MacBinary II of \"SONG.MID\", MIDI format 0, 1 "
            "track)" +
                said)
            << options.back();
        EXPECT_EQ(ReadBytes(dir / "SONG.MID"), kept) << options.back();
    }
}

// The progress bar, on a terminal of 50 columns that script(1) gives the tool.
class ConvertToolProgress : public testing::Test {
protected:
    TTempDir Dir;
    void SetUp() override {
        for (int i = 0; i < 25; ++i)
            WriteBytes(Dir / ("F" + std::to_string(100 + i) + ".MID"), Wrapped);
    }
    // What the terminal received from the command line, run with $TOOL on it.
    std::string OnTerminal(const std::string& command) {
        const auto run =
            RunShell("script -qfec 'stty cols 50; " + command + "' /dev/null", Dir.Path());
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        return run.Out;
    }
};

TEST_F(ConvertToolProgress, FitsTheTerminalAndIsClearedBeforeEveryLine) {
    const std::string screen = OnTerminal("\"$TOOL\" -r --backup=none .");
    ASSERT_NE(screen.find("\r["), std::string::npos) << "a bar was drawn";
    EXPECT_NE(screen.find("25/25 files"), std::string::npos);
    // Every drawing is one line narrower than the terminal, and ends by clearing the rest.
    for (std::size_t at = screen.find("\r["); at != std::string::npos;
         at = screen.find("\r[", at + 1)) {
        const std::size_t end = screen.find("\033[K", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at - 1, 49u) << screen.substr(at, end - at);
    }
    // Each report line starts on a cleared line, and the bar is gone at the end.
    EXPECT_NE(screen.find("\r\033[K./F101.MID: Convert done.No Backup"), std::string::npos);
    const std::size_t summary = screen.find("25 files: 25 converted");
    ASSERT_NE(summary, std::string::npos);
    EXPECT_EQ(screen.rfind("\r\033[K", summary), summary - 4) << "cleared just before it";
}

TEST_F(ConvertToolProgress, NeverGoesIntoAPipeButShowsWithQuiet) {
    const std::string piped = OnTerminal("\"$TOOL\" -r --backup=none . | cat");
    EXPECT_EQ(piped.find("\r["), std::string::npos) << "standard output is a pipe";
    EXPECT_NE(piped.find("25 files: 25 converted"), std::string::npos);

    SetUp();
    const std::string quiet = OnTerminal("\"$TOOL\" -q -r --backup=none . | cat");
    EXPECT_NE(quiet.find("\r["), std::string::npos) << "-q leaves the terminal to the bar";
    EXPECT_EQ(quiet.find("Convert done"), std::string::npos);
}

// A file larger than the memory the process may have converts whole: the copy never holds
// more than a few MiB. Under AddressSanitizer, whose shadow memory no address-space limit
// allows, the peak resident size is held to the same bound instead.
TEST(ConvertTool, FileLargerThanTheMemoryLimitConvertsWhole) {
    TTempDir dir;
    const std::string big = dir / "BIG.MID";
    WriteBytes(big, test::WrappedMidi());
    constexpr off_t Size = off_t{512} << 20;
    ASSERT_EQ(::truncate(big.c_str(), Size), 0);
#if defined(__SANITIZE_ADDRESS__)
    const auto result =
        RunShell("/usr/bin/time -f %M -o rss \"$TOOL\" -q --backup=none BIG.MID", dir.Path());
    const TBytes rss = ReadBytes(dir / "rss");
    EXPECT_LT(std::atol(std::string(rss.begin(), rss.end()).c_str()), 256 * 1024) << "peak KiB";
#else
    const auto result =
        RunShell("ulimit -v 262144 && exec \"$TOOL\" -q --backup=none BIG.MID", dir.Path());
#endif
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    struct stat st {};
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, Size - 128);
    // The clean song at the front, then the zeros the file was grown with.
    const TBytes head = test::CleanMidi();
    std::FILE* f = std::fopen(big.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> chunk(1 << 20);
    std::size_t at = 0;
    bool same = true;
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0; at += n)
        for (std::size_t i = 0; i < n && same; ++i)
            same = chunk[i] == (at + i < head.size() ? head[at + i] : 0);
    std::fclose(f);
    EXPECT_TRUE(same) << "byte for byte";
}

TEST(ConvertTool, BashCompletionIsValidBash) {
    const auto checked = test::RunProgram("/bin/bash", {"-n", SVELTOR_BASH_COMPLETION});
    EXPECT_EQ(checked.ExitCode, 0) << checked.Err;
}

TEST(ConvertTool, WalksPassOverBackupsUnlessNamed) {
    TTempDir dir;
    WriteBytes(dir / "A.MID", Wrapped);
    WriteBytes(dir / "OLD.MID.BAK", Wrapped); // a backup kept by an earlier run
    WriteBytes(dir / "older.bak", Wrapped);
    const auto walked = RunTool({"-r", "--all-files", "--backup=none", "."}, dir.Path());
    EXPECT_EQ(walked.Out,
              "./A.MID: Convert done.No Backup\n1 file: 1 converted, 0 unchanged, 0 failed\n");
    EXPECT_EQ(ReadBytes(dir / "OLD.MID.BAK"), Wrapped);
    EXPECT_EQ(ReadBytes(dir / "older.bak"), Wrapped);

    const auto named = RunTool({"--backup=none", "older.bak"}, dir.Path());
    EXPECT_EQ(named.ExitCode, 0);
    EXPECT_EQ(ReadBytes(dir / "older.bak.mid"), Stripped);
}

// A run killed right after it linked a "$" backup leaves the file under two names; the
// walk meets the "$" one first. The file converts, and the link is its backup.
TEST(ConvertTool, ADollarBackupLinkLeftByAKilledRunDoesNotStrandItsFile) {
    TTempDir dir;
    WriteBytes(dir / "SONG.MID", Wrapped);
    ASSERT_EQ(::link((dir / "SONG.MID").c_str(), (dir / "$ONG.MID").c_str()), 0);
    const auto result = RunTool({"-r", "-v", "--backup=dollar", "."}, dir.Path());
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
    EXPECT_NE(result.Out.find("./$ONG.MID: Passed over: the backup link of \"./SONG.MID\""),
              std::string::npos)
        << result.Out;
    EXPECT_NE(result.Out.find("./SONG.MID: Convert done.Made Backup"), std::string::npos)
        << result.Out;
    EXPECT_EQ(Snapshot(dir.Path()),
              (std::map<std::string, TBytes>{{"$ONG.MID", Wrapped}, {"SONG.MID", Stripped}}));
}

// In an append-only folder nothing can be renamed or removed: every try would leave one
// more copy. The folder is refused before any copy is made, each time.
TEST(ConvertTool, AnAppendOnlyFolderIsRefusedBeforeAnyCopy) {
    TTempDir dir(test::TWhere::OnDisk);
    const std::string folder = dir / "kept";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteBytes(folder + "/SONG.MID", Wrapped);
    if (test::RunProgram("/usr/bin/chattr", {"+a", folder}).ExitCode != 0)
        GTEST_SKIP() << "chattr +a needs root and a file system that keeps the flag";
    for (int run = 0; run < 2; ++run) {
        const auto result = RunTool({"--backup=none", "kept/SONG.MID"}, dir.Path());
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_NE(result.Err.find("The folder is append-only or immutable"), std::string::npos)
            << result.Err;
    }
    const auto names = test::ListNames(folder);
    test::RunProgram("/usr/bin/chattr", {"-a", folder});
    EXPECT_EQ(names, std::vector<std::string>{"SONG.MID"});
    EXPECT_EQ(ReadBytes(folder + "/SONG.MID"), Wrapped);
}

// An interrupt, a termination or a hang-up that arrives while a file is being converted
// (here at its first rename) lets that file finish, stops before the next, prints the
// summary and says so in the exit status.
struct TSignalCase {
    const char* Title;
    const char* Signal;
    int ExitCode;
};

class ConvertToolSignal : public testing::TestWithParam<TSignalCase> {};

TEST_P(ConvertToolSignal, FinishesTheFileInHandAndStops) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_FAIL() << "strace is needed (scripts/install-deps installs it)";
    TTempDir dir;
    for (const char* name : {"A.MID", "B.MID", "C.MID"})
        WriteBytes(dir / name, Wrapped);
    const auto result = test::RunProgram(
        "/usr/bin/strace",
        // LeakSanitizer cannot run under ptrace; the sanitizer build keeps the rest.
        {"-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
         "trace=linkat,renameat,renameat2", "-e",
         std::string("inject=linkat,renameat,renameat2:signal=") + GetParam().Signal + ":when=1",
         SVELTOR_CONVERT_PROGRAM, "--backup=none", "A.MID", "B.MID", "C.MID"},
        dir.Path());
    EXPECT_EQ(result.ExitCode, GetParam().ExitCode) << result.Err;
    EXPECT_EQ(result.Out,
              "A.MID: Convert done.No Backup\n1 file: 1 converted, 0 unchanged, 0 failed\n");
    EXPECT_EQ(result.Err, "sveltor-convert: interrupted; 2 of 3 files not done\n");
    const std::map<std::string, TBytes> expected = {
        {"A.MID", Stripped}, {"B.MID", Wrapped}, {"C.MID", Wrapped}};
    EXPECT_EQ(Snapshot(dir.Path()), expected) << "no MID5.TMP, no backup";
}

INSTANTIATE_TEST_SUITE_P(Signals, ConvertToolSignal,
                         testing::Values(TSignalCase{"Interrupt", "SIGINT", 130},
                                         TSignalCase{"Termination", "SIGTERM", 143},
                                         TSignalCase{"HangUp", "SIGHUP", 129}),
                         test::TCaseTitle());

// A signal that comes while the report waits for a reader to make room in a full pipe
// interrupts the write; the line is written all the same once there is room, and the
// run then stops as interrupted.
TEST(ConvertTool, SignalWhileTheReportWaitsOnAFullPipeCostsNoLine) {
    TTempDir dir;
    WriteBytes(dir / "A.MID", Wrapped);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // Filled, so the tool's first line waits for the reader.
    ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
    std::size_t filled = 0;
    const std::string chunk(4096, 'x');
    for (ssize_t n; (n = ::write(pipeFds[1], chunk.data(), chunk.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, 0), 0);
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(::fileno(err), 2);
        if (::chdir(dir.Path().c_str()) == 0)
            ::execl(SVELTOR_CONVERT_PROGRAM, SVELTOR_CONVERT_PROGRAM, "--backup=none", "A.MID",
                    nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The file is converted; its line then waits at the full pipe.
    EXPECT_TRUE(test::Eventually([&] { return ReadBytes(dir / "A.MID") == Stripped; }, 10));
    EXPECT_TRUE(test::Eventually(
        [&] {
            // The system call the process waits in, by number, then its arguments.
            const TBytes call = ReadBytes("/proc/" + std::to_string(child) + "/syscall");
            return std::string(call.begin(), call.end())
                       .rfind(std::to_string(SYS_write) + " ", 0) == 0;
        },
        10))
        << "the tool waits in write(2)";
    ::kill(child, SIGINT);
    ::usleep(100000);

    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string errText(4096, '\0');
    std::rewind(err);
    errText.resize(std::fread(errText.data(), 1, errText.size(), err));
    std::fclose(err);

    ASSERT_GE(out.size(), filled);
    EXPECT_EQ(out.substr(filled),
              "A.MID: Convert done.No Backup\n1 file: 1 converted, 0 unchanged, 0 failed\n");
    EXPECT_EQ(errText, "sveltor-convert: interrupted; 0 of 1 files not done\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
}

TEST(ConvertTool, RunsInOneFolderTakeTurns) {
    TTempDir dir;
    constexpr int Files = 150;
    for (int i = 0; i < Files; ++i)
        WriteBytes(dir / ("F" + std::to_string(i) + ".MID"), Wrapped);
    std::vector<test::TRunResult> results(3);
    {
        std::vector<std::thread> runs;
        for (auto& result : results)
            runs.emplace_back([&] { result = RunTool({"-r", "."}, dir.Path()); });
        for (auto& run : runs)
            run.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result.Err.find("MID5.TMP"), std::string::npos) << result.Err;
        // The only refusal left is a file another run is converting at that moment.
        std::istringstream lines(result.Err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(line.find("in use by another program"), std::string::npos) << line;
    }
    for (int i = 0; i < Files; ++i) {
        const std::string name = dir / ("F" + std::to_string(i) + ".MID");
        EXPECT_EQ(ReadBytes(name), Stripped) << name << " stripped once";
        EXPECT_EQ(ReadBytes(name + ".BAK"), Wrapped) << name;
    }
}

// A disk image and an archive named, and met on a walk by their content: their songs go
// into a folder each, said in one line each, one JSON line a song, and once only.
TEST(ConvertTool, TakesTheSongsOutOfDiskImagesAndArchivesOnce) {
    TTempDir dir;
    const TBytes fanfare = test::Song("fanfare.mid"), lively = test::Song("lively.mid");
    WriteBytes(dir / "Songs.dsk",
               test::HfsVolume("Songs", {{"Fanfare", fanfare},
                                         {"Jazz:Lively", lively},
                                         {"Read Me", test::Text("hi"), "TEXT", "ttxt"}}));
    test::MakeDirs(dir / "mac");
    // No extension says what it is: the walk looks inside. Its folder cannot take its
    // name, which it has itself.
    WriteBytes(dir / "mac/backup", test::BinHex(test::StuffIt15({{"Tune", fanfare}})));

    const auto dry = RunTool({"-n", "--json", "Songs.dsk"}, dir.Path());
    EXPECT_EQ(dry.ExitCode, 1) << dry.Err;
    const std::vector<std::string> lines = test::Lines(dry.Out);
    ASSERT_EQ(lines.size(), 3u) << dry.Out;
    EXPECT_EQ(lines[0].rfind("{\"path\":\"Songs.dsk\",\"entry\":\"Fanfare\",\"outcome\":"
                             "\"would-take-out\"",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[1].find("\"entry\":\"Jazz/Lively\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"path_after\":\"Songs/Jazz/Lively.mid\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"outcome\":\"left-inside\""), std::string::npos) << lines[2];
    EXPECT_EQ(test::ListNames(dir.Path()), (std::vector<std::string>{"Songs.dsk", "mac"}));

    const auto run = RunTool({"-r", "Songs.dsk", "mac"}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "Songs.dsk: Took 2 MIDI files out into \"Songs\"\n"
                       "mac/backup: Took 1 MIDI file out into \"backup (2)\"\n"
                       "3 files: 3 converted, 0 unchanged, 0 failed\n");
    EXPECT_EQ(Snapshot(dir / "Songs"), (std::map<std::string, TBytes>{
                                           {"Fanfare.mid", fanfare}, {"Jazz/Lively.mid", lively}}));
    EXPECT_EQ(ReadBytes(dir / "mac/backup (2)/Tune.mid"), fanfare);

    const auto again = RunTool({"-r", "Songs.dsk", "mac"}, dir.Path());
    EXPECT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_EQ(again.Out, "Songs.dsk: Its 2 MIDI files are out already, in \"Songs\"\n"
                         "mac/backup: Its MIDI file is out already, in \"backup (2)\"\n"
                         "mac/backup (2)/Tune.mid: No header\n"
                         "3 files: 0 converted, 3 unchanged, 0 failed\n");
}

TEST(ConvertTool, WithoutUnarAnArchiveFailsNamingThePackageAndTheRestGoesOn) {
    TTempDir dir, empty;
    WriteBytes(dir / "Songs.sit", test::StuffIt15({{"Tune", test::Song("fanfare.mid")}}));
    WriteBytes(dir / "A.MID", Wrapped);
    const auto result = test::RunProgram(
        "/usr/bin/env",
        {"LC_ALL=C.UTF-8", "PATH=" + empty.Path(), SVELTOR_CONVERT_PROGRAM, "Songs.sit", "A.MID"},
        dir.Path());
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Err, "Songs.sit: Reading StuffIt and Compact Pro archives needs unar, from "
                          "the package \"unar\"; install it with \"apt install unar\"\n");
    EXPECT_EQ(result.Out, "A.MID: Convert done.Made Backup\n"
                          "2 files: 1 converted, 0 unchanged, 1 failed\n");
}

} // namespace
} // namespace sveltor
