// The Convert operation on real files: outcomes, names, backups and every failure.
#include "convert/Convert.h"

#include "TestFiles.h"
#include "convert/BackupNames.h"
#include "files/Exception.h"
#include "files/FileSystem.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

#include "files/SysCalls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>

namespace sveltor {
namespace {

using test::Exists;
using test::ListNames;
using test::ReadBytes;
using test::TBytes;
using test::TTempDir;
using test::WriteBytes;

enum class TAnswer { Option1, Option2, NoBackup, Cancel };

// Stands in for the backup dialog and the main window; records what the operation asks.
class TRecordingHost : public TConvertHost {
public:
    TAnswer Answer = TAnswer::Option1;
    // Runs inside the dialog, while the source is held open.
    std::function<void(TSplitPath&)> WhileAsking;

    std::vector<std::string> Statuses;
    int PromptsMade = 0;
    int PromptsAlive = 0;

    void ShowStatus(const std::string& text) override { Statuses.push_back(text); }

    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        return std::make_unique<TPrompt>(*this);
    }

private:
    class TPrompt : public TBackupPrompt {
    public:
        explicit TPrompt(TRecordingHost& host) : FHost(host) {
            ++FHost.PromptsMade;
            ++FHost.PromptsAlive;
        }
        ~TPrompt() override { --FHost.PromptsAlive; }
        bool Confirm(TSplitPath& parts) override {
            FNames.SetupBackupNames(parts);
            if (FHost.Answer == TAnswer::Option2)
                FNames.ApplyOption2();
            if (FHost.WhileAsking)
                FHost.WhileAsking(parts);
            return FHost.Answer != TAnswer::Cancel;
        }
        bool BackupWanted() const override { return FHost.Answer != TAnswer::NoBackup; }

    private:
        TRecordingHost& FHost;
        TBackupNames FNames;
    };
};

TBytes Stripped(const TBytes& wrapped) {
    return TBytes(wrapped.begin() + 128, wrapped.end());
}

class ConvertOperation : public testing::Test {
protected:
    TTempDir Dir;
    TRecordingHost Host;
    TConvertOptions Options{.CodePage = &codepage::Utf8};
    std::string Source = Dir / "FILE.MID";
    TConvertResult Result;

    TConvertOutcome Convert(const std::string& source) {
        Result = ConvertFile(source, Host, Options);
        return Result.Outcome;
    }
    TConvertOutcome Convert() { return Convert(Source); }
};

// Outcomes that change no file.
struct TRefusalCase {
    const char* Title;
    const char* FileName;
    TBytes Content;
    TAnswer Answer;
    std::vector<std::string> Statuses;
    int Prompts;
};

TBytes WithFirstByte(TBytes bytes, unsigned char first) {
    bytes[0] = first;
    return bytes;
}

TBytes NotMThdAt128() {
    TBytes bytes = test::WrappedMidi();
    bytes[131] = 'x';
    return bytes;
}

const TRefusalCase RefusalCases[] = {
    {"Exactly128BytesIsTooSmall",
     "FILE.MID",
     TBytes(128, 0),
     TAnswer::Option1,
     {"File too small"},
     0},
    {"EmptyFileIsTooSmall", "FILE.MID", {}, TAnswer::Option1, {"File too small"}, 0},
    {"Size129PassesTheSizeTestButHasNoTag",
     "FILE.MID",
     TBytes(129, 0),
     TAnswer::Option1,
     {"No header"},
     0},
    {"Size131ZeroFirstByteHasNoHeader",
     "FILE.MID",
     TBytes(131, 0),
     TAnswer::Option1,
     {"No header"},
     0},
    {"PlainMidiHasNoHeader",
     "FILE.MID",
     [] {
         TBytes b = test::CleanMidi();
         b.resize(200, 0);
         return b;
     }(),
     TAnswer::Option1,
     {"No header"},
     0},
    {"ZeroFirstByteWithoutMThd", "FILE.MID", NotMThdAt128(), TAnswer::Option1, {"No header"}, 0},
    {"NonZeroFirstByte",
     "FILE.MID",
     WithFirstByte(test::WrappedMidi(), 1),
     TAnswer::Option1,
     {"No header"},
     0},
    {"DollarNameMayBeABackup",
     "$ILE.MID",
     test::WrappedMidi(),
     TAnswer::Option1,
     {"It may be a Backup file."},
     0},
    {"DollarNameWithoutHeader",
     "$ILE.MID",
     test::CleanMidi(),
     TAnswer::Option1,
     {"File too small"},
     0},
    {"DollarNameWithoutHeaderLarge",
     "$ILE.MID",
     WithFirstByte(test::WrappedMidi(), 'M'),
     TAnswer::Option1,
     {"No header"},
     0},
    {"CancelChangesNothing",
     "FILE.MID",
     test::WrappedMidi(),
     TAnswer::Cancel,
     {"Header found", "Cancelled"},
     1},
};

class ConvertRefusal : public ConvertOperation, public testing::WithParamInterface<TRefusalCase> {};

TEST_P(ConvertRefusal, ReportsAndChangesNoFile) {
    const TRefusalCase& c = GetParam();
    const std::string path = Dir / c.FileName;
    WriteBytes(path, c.Content);
    Host.Answer = c.Answer;

    Convert(path);

    EXPECT_EQ(Host.Statuses, c.Statuses);
    EXPECT_EQ(ConvertMessage(Result.Outcome), c.Statuses.back());
    EXPECT_EQ(Result.BackupPath, "");
    EXPECT_EQ(Host.PromptsMade, c.Prompts);
    EXPECT_EQ(Host.PromptsAlive, 0);
    EXPECT_EQ(ReadBytes(path), c.Content);
    EXPECT_EQ(ListNames(Dir.Path()), std::vector<std::string>{c.FileName});
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertRefusal, testing::ValuesIn(RefusalCases),
                         test::TCaseTitle());

struct TConversionCase {
    const char* Title;
    const char* FileName;
    TAnswer Answer;
    const char* Status;
    std::vector<std::string> NamesAfter;
    const char* BackupName; // nullptr: no backup kept
    const char* NameAfter;  // nullptr: converted in place
};

const TConversionCase ConversionCases[] = {
    {"Option1KeepsFileDotBak",
     "FILE.MID",
     TAnswer::Option1,
     "Convert done.Made Backup",
     {"FILE.MID", "FILE.MID.BAK"},
     "FILE.MID.BAK",
     nullptr},
    {"Option2KeepsDollarName",
     "FILE.MID",
     TAnswer::Option2,
     "Convert done.Made Backup",
     {"$ILE.MID", "FILE.MID"},
     "$ILE.MID",
     nullptr},
    {"NoBackupLeavesOnlyTheFile",
     "FILE.MID",
     TAnswer::NoBackup,
     "Convert done.No Backup",
     {"FILE.MID"},
     nullptr,
     nullptr},
    // Found by the fuzzer: a name ending in a broken UTF-8 sequence was cut at split and
    // refused as too long. Without a MIDI extension the result takes one.
    {"NameEndingInABrokenUtf8Sequence",
     "SONG\xE6\x9B",
     TAnswer::Option1,
     "Convert done.Made Backup, now \"SONG\xE6\x9B.mid\"",
     {"SONG\xE6\x9B.BAK", "SONG\xE6\x9B.mid"},
     "SONG\xE6\x9B.BAK",
     "SONG\xE6\x9B.mid"},
    // A name that is no MIDI file's loses the wrappers' extensions and takes ".mid"; the
    // original leaves its name for the backup's, or goes.
    {"BinNameBecomesMidWithTheOriginalAsBackup",
     "Song.mid.bin",
     TAnswer::Option1,
     "Convert done.Made Backup, now \"Song.mid\"",
     {"Song.mid", "Song.mid.bin.BAK"},
     "Song.mid.bin.BAK",
     "Song.mid"},
    {"NameWithoutExtensionTakesMidWithDollarBackup",
     "Tune",
     TAnswer::Option2,
     "Convert done.Made Backup, now \"Tune.mid\"",
     {"$une", "Tune.mid"},
     "$une",
     "Tune.mid"},
    {"HqxNameBecomesMidWithoutBackup",
     "THEME.HQX",
     TAnswer::NoBackup,
     "Convert done.No Backup, now \"THEME.mid\"",
     {"THEME.mid"},
     nullptr,
     "THEME.mid"},
    {"KarIsAMidiExtensionAndStays",
     "song.KAR",
     TAnswer::NoBackup,
     "Convert done.No Backup",
     {"song.KAR"},
     nullptr,
     nullptr},
    // "\\" and ":" are ordinary characters of a name here.
    {"BackslashBelongsToTheName",
     "a\\b.mid",
     TAnswer::Option2,
     "Convert done.Made Backup",
     {"$\\b.mid", "a\\b.mid"},
     "$\\b.mid",
     nullptr},
    {"DollarAfterABackslashIsNoBackupName",
     "x\\$foo.mid",
     TAnswer::Option1,
     "Convert done.Made Backup",
     {"x\\$foo.mid", "x\\$foo.mid.BAK"},
     "x\\$foo.mid.BAK",
     nullptr},
    {"ColonIsNoDrive",
     "c:song.mid",
     TAnswer::Option2,
     "Convert done.Made Backup",
     {"$:song.mid", "c:song.mid"},
     "$:song.mid",
     nullptr},
    {"JapaneseNameOption2",
     "\xE6\x9B\xB2.mid",
     TAnswer::Option2,
     "Convert done.Made Backup",
     {"$$.mid", "\xE6\x9B\xB2.mid"},
     "$$.mid",
     nullptr},
};

class ConvertConfirmed : public ConvertOperation,
                         public testing::WithParamInterface<TConversionCase> {};

TEST_P(ConvertConfirmed, StripsTheHeaderAndKeepsTheChosenBackup) {
    const TConversionCase& c = GetParam();
    const std::string path = Dir / c.FileName;
    const TBytes original = test::WrappedMidi(300); // padding after the MIDI data stays
    WriteBytes(path, original);
    ::chmod(path.c_str(), 0640);
    Host.Answer = c.Answer;

    Convert(path);

    const std::vector<std::string> statuses = {"Header found", c.Status};
    EXPECT_EQ(Host.Statuses, statuses);
    EXPECT_TRUE(Converted(Result.Outcome));
    EXPECT_EQ(Result.Path, path);
    const std::string after = c.NameAfter != nullptr ? Dir / c.NameAfter : path;
    EXPECT_EQ(Result.PathAfter, after);
    EXPECT_EQ(Result.BackupPath, c.BackupName != nullptr ? Dir / c.BackupName : "");
    EXPECT_EQ(Result.BytesKept, original.size() - 128);
    EXPECT_EQ(Host.PromptsMade, 1);
    EXPECT_EQ(Host.PromptsAlive, 0);
    EXPECT_EQ(ReadBytes(after), Stripped(original));
    EXPECT_EQ(ReadBytes(after).size(), original.size() - 128);
    if (c.BackupName != nullptr) {
        EXPECT_EQ(ReadBytes(Dir / c.BackupName), original);
    }
    EXPECT_EQ(ListNames(Dir.Path()), c.NamesAfter) << "and no MID5.TMP";
    struct stat st {};
    ASSERT_EQ(::stat(after.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the stripped file keeps the file's permissions";
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertConfirmed, testing::ValuesIn(ConversionCases),
                         test::TCaseTitle());

TEST_F(ConvertOperation, SourceStaysLockedWhileTheDialogIsOpen) {
    WriteBytes(Source, test::WrappedMidi());
    Host.Answer = TAnswer::Cancel;
    bool refused = false;
    Host.WhileAsking = [&](TSplitPath&) {
        try {
            TFileStream::OpenExclusive(Source);
        } catch (const EFOpenError&) {
            refused = true;
        }
    };
    Convert();
    EXPECT_TRUE(refused);
}

TEST_F(ConvertOperation, ConvertingTheResultAgainFindsNoHeader) {
    WriteBytes(Source, test::WrappedMidi(300));
    Convert();
    Host.Statuses.clear();
    Convert();
    EXPECT_EQ(Host.Statuses, std::vector<std::string>{"No header"});
}

// Each failure is made to happen for real; afterwards the exception names the file, no
// file is lost or half-written, and the dialog is gone.
class ConvertFailure : public ConvertOperation {
protected:
    const TBytes Original = test::WrappedMidi(50);

    void SetUp() override { WriteBytes(Source, Original); }

    template <class E> std::string ExpectFailure(const std::string& namedFile) {
        std::string message;
        try {
            Convert();
            ADD_FAILURE() << "no exception";
        } catch (const E& e) {
            message = e.Message();
        }
        EXPECT_NE(message.find(namedFile), std::string::npos) << message;
        EXPECT_EQ(Host.PromptsAlive, 0);
        EXPECT_FALSE(Exists(Dir / TempFileName));
        return message;
    }
    void ExpectSourceUnchanged() { EXPECT_EQ(ReadBytes(Source), Original); }
};

TEST_F(ConvertFailure, ReadOnlyFileIsRefusedAtTheOpenEvenForRoot) {
    ::chmod(Source.c_str(), 0444);
    const auto message = ExpectFailure<EFOpenError>(Source);
    EXPECT_NE(message.find("read-only"), std::string::npos);
    EXPECT_TRUE(Host.Statuses.empty());
    ExpectSourceUnchanged();
}

TEST_F(ConvertFailure, FileLockedByAnotherProgramIsRefused) {
    test::TLockHolder holder(Source, false);
    ExpectFailure<EFOpenError>(Source);
    ExpectSourceUnchanged();
}

TEST_F(ConvertFailure, MissingFileAndEmptyPathFailAtTheOpen) {
    Source = Dir / "GONE.MID";
    ExpectFailure<EFOpenError>(Source);
    Source.clear();
    ExpectFailure<EFOpenError>("\"\"");
}

TEST_F(ConvertFailure, FifoIsRefusedWithoutBlocking) {
    Source = Dir / "PIPE.MID";
    ASSERT_EQ(::mkfifo(Source.c_str(), 0666), 0);
    ExpectFailure<EFOpenError>(Source);
}

TEST_F(ConvertFailure, DirectoryIsRefused) {
    Source = Dir / "DIR.MID";
    ASSERT_EQ(::mkdir(Source.c_str(), 0777), 0);
    ExpectFailure<EFOpenError>(Source);
}

TEST_F(ConvertFailure, ExistingBackupIsNeverReplaced) {
    const TBytes older = {'o', 'l', 'd'};
    WriteBytes(Dir / "FILE.MID.BAK", older);
    ExpectFailure<EInOutError>(Dir / "FILE.MID.BAK");
    ExpectSourceUnchanged();
    EXPECT_EQ(ReadBytes(Dir / "FILE.MID.BAK"), older);
    EXPECT_EQ(Host.Statuses, std::vector<std::string>{"Header found"})
        << "the status stays as it was";
}

TEST_F(ConvertFailure, ExistingTempFileIsNeitherTruncatedNorRemoved) {
    const TBytes someoneElses = {'k', 'e', 'e', 'p'};
    WriteBytes(Dir / TempFileName, someoneElses);
    std::string message;
    try {
        Convert();
    } catch (const EFCreateError& e) {
        message = e.Message();
    }
    EXPECT_NE(message.find(Dir / TempFileName), std::string::npos) << message;
    // It is nothing a conversion of a file here left: it says so, and what to do.
    EXPECT_NE(message.find("is no copy of a file in this folder"), std::string::npos) << message;
    EXPECT_NE(message.find("move it away"), std::string::npos) << message;
    EXPECT_EQ(ReadBytes(Dir / TempFileName), someoneElses);
    ExpectSourceUnchanged();
    EXPECT_EQ(Host.PromptsAlive, 0);
}

TEST_F(ConvertFailure, TempFileSymlinkIsNotFollowed) {
    const std::string target = Dir / "target";
    WriteBytes(target, {'t'});
    ASSERT_EQ(::symlink(target.c_str(), (Dir / TempFileName).c_str()), 0);
    EXPECT_THROW(Convert(), EFCreateError);
    EXPECT_EQ(ReadBytes(target), TBytes{'t'});
    ASSERT_EQ(::unlink(target.c_str()), 0);
    EXPECT_THROW(Convert(), EFCreateError) << "a dangling symlink is not followed either";
    EXPECT_FALSE(Exists(target));
    ExpectSourceUnchanged();
}

TEST_F(ConvertFailure, WriteFailureRemovesThePartialTempFile) {
    const TBytes big = test::WrappedMidi(64 * 1024);
    WriteBytes(Source, big);
    {
        test::TFileSizeLimit limit(4096);
        std::string message;
        try {
            Convert();
        } catch (const EWriteError& e) {
            message = e.Message();
        }
        EXPECT_NE(message.find(Dir / TempFileName), std::string::npos) << message;
    }
    EXPECT_EQ(ReadBytes(Source), big);
    EXPECT_EQ(ListNames(Dir.Path()), std::vector<std::string>{"FILE.MID"});
    EXPECT_EQ(Host.PromptsAlive, 0);
}

TEST_F(ConvertFailure, PathLongerThanTheBuffersIsRefusedBeforeAnyChange) {
    std::string deep = Dir.Path();
    while (deep.size() < 270) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0777), 0);
    }
    Source = deep + "/FILE.MID";
    WriteBytes(Source, Original);
    ExpectFailure<EInOutError>(Source);
    EXPECT_EQ(Host.PromptsMade, 0);
    ExpectSourceUnchanged();

    TBytes clean = test::CleanMidi();
    clean.resize(200);
    WriteBytes(Source, clean);
    Convert();
    EXPECT_EQ(Host.Statuses.back(), "No header") << "a clean file is still told apart";
}

TEST_F(ConvertFailure, BackupPathLongerThanTheBuffersIsRefusedBeforeAnyChange) {
    // A source path of 257 bytes fits; its backup under option 1 would need 261.
    const std::string name = std::string(257 - Dir.Path().size() - 1 - 4, 'n') + ".MID";
    Source = Dir / name;
    WriteBytes(Source, Original);
    const auto message = ExpectFailure<EInOutError>(Source);
    EXPECT_EQ(Host.PromptsMade, 1);
    ExpectSourceUnchanged();
    EXPECT_EQ(ListNames(Dir.Path()), (std::vector<std::string>{"FILE.MID", name}));

    Host.Answer = TAnswer::Option2;
    Convert();
    EXPECT_EQ(Host.Statuses.back(), "Convert done.Made Backup") << "option 2 keeps the length";
}

// Runs an action once, before the first call of a name whose subject holds a text: the
// moment another program or the user acts.
class TBeforeCall : public sys::TFaultHook {
public:
    TBeforeCall(std::string call, std::string subjectPart, std::function<void()> action)
        : FCall(std::move(call)), FPart(std::move(subjectPart)), FAction(std::move(action)) {
        sys::FaultHook = this;
    }
    ~TBeforeCall() override { sys::FaultHook = nullptr; }
    int Before(const char* call, const std::string& subject) override {
        if (FAction && FCall == call && subject.find(FPart) != std::string::npos)
            std::exchange(FAction, nullptr)();
        return 0;
    }

private:
    std::string FCall, FPart;
    std::function<void()> FAction;
};

void Append(const std::string& path, const TBytes& bytes) {
    TBytes all = ReadBytes(path);
    all.insert(all.end(), bytes.begin(), bytes.end());
    // In place, as a logger would: the same file, not a new one under the name.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(all.data(), 1, all.size(), f), all.size());
    std::fclose(f);
}

// Another program writes to the file while it is converted (the file's lock is only
// advisory): at the question, during the copy, and at the very last moment before the
// exchange. Its records are never lost and the conversion says it did not happen.
struct TWriterCase {
    const char* Title;
    const char* Call; // before which call the writer strikes; empty: while asking
    const char* Subject;
    TAnswer Answer;
};

const TWriterCase WriterCases[] = {
    {"WhileAsking", "", "", TAnswer::Option1},
    {"DuringTheCopy", "copy_file_range", "", TAnswer::Option1},
    {"JustBeforeTheExchangeWithBackup", "renameat", "MID5.TMP", TAnswer::Option1},
    {"JustBeforeTheExchangeWithoutBackup", "renameat2(RENAME_EXCHANGE)", "MID5.TMP",
     TAnswer::NoBackup},
};

class ConcurrentWriter : public ConvertOperation,
                         public testing::WithParamInterface<TWriterCase> {};

TEST_P(ConcurrentWriter, KeepsWhatTheOtherProgramWroteAndConvertsNothing) {
    const TWriterCase& c = GetParam();
    const TBytes original = test::WrappedMidi(100), records = {'r', 'e', 'c', '\n'};
    WriteBytes(Source, original);
    Host.Answer = c.Answer;
    const auto write = [&] { Append(Source, records); };
    std::string message;
    {
        if (*c.Call == '\0')
            Host.WhileAsking = [&](TSplitPath&) { write(); };
        TBeforeCall writer(c.Call, c.Subject, std::function<void()>(write));
        try {
            Convert();
        } catch (const EInOutError& e) {
            message = e.Message();
        }
    }
    EXPECT_NE(message.find("Another program changed the file"), std::string::npos) << message;
    TBytes expected = original;
    expected.insert(expected.end(), records.begin(), records.end());
    EXPECT_EQ(ReadBytes(Source), expected);
    EXPECT_EQ(ListNames(Dir.Path()), std::vector<std::string>{"FILE.MID"});
    EXPECT_EQ(Host.Statuses.back(), "Header found") << "no success is reported";
}

INSTANTIATE_TEST_SUITE_P(Cases, ConcurrentWriter, testing::ValuesIn(WriterCases),
                         test::TCaseTitle());

TEST_F(ConvertFailure, FolderSwappedForALinkAfterTheOpenChangesNothingElsewhere) {
    // The user converts shared/FILE.MID; while the dialog is open, someone who may write
    // the parent moves the folder away and puts a link to a victim folder in its place.
    const std::string shared = Dir / "shared", moved = Dir / "moved", victim = Dir / "victim";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0777), 0);
    Source = shared + "/FILE.MID";
    WriteBytes(Source, Original);
    const TBytes victims = test::WrappedMidi(7);
    WriteBytes(victim + "/FILE.MID", victims);
    Host.WhileAsking = [&](TSplitPath&) {
        ASSERT_EQ(::rename(shared.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), shared.c_str()), 0);
    };
    Convert();
    EXPECT_EQ(ListNames(victim), std::vector<std::string>{"FILE.MID"});
    EXPECT_EQ(ReadBytes(victim + "/FILE.MID"), victims) << "the victim is untouched";
    EXPECT_EQ(ReadBytes(moved + "/FILE.MID"), Stripped(Original))
        << "the work stayed in its folder";
    EXPECT_EQ(ReadBytes(moved + "/FILE.MID.BAK"), Original);
}

TEST_F(ConvertFailure, FileReplacedUnderItsNameIsLeftAsItIs) {
    const TBytes newer = test::WrappedMidi(9);
    Host.WhileAsking = [&](TSplitPath&) {
        ASSERT_EQ(::rename(Source.c_str(), (Dir / "OLD.MID").c_str()), 0);
        WriteBytes(Source, newer);
    };
    const auto message = ExpectFailure<EInOutError>(Source);
    EXPECT_NE(message.find("moved or replaced"), std::string::npos) << message;
    EXPECT_EQ(ReadBytes(Source), newer);
    EXPECT_EQ(ReadBytes(Dir / "OLD.MID"), Original);
}

// A walk listed a regular file; by its turn the name has become a link to another
// file, here the backup that holds the only copy of a header. The link is not followed.
TEST_F(ConvertFailure, ListedFileThatBecameALinkIsRefusedAndNotFollowed) {
    const TBytes backup = test::WrappedMidi(20);
    WriteBytes(Dir / "KEEP.MID.BAK", backup);
    ASSERT_EQ(::unlink(Source.c_str()), 0);
    ASSERT_EQ(::symlink("KEEP.MID.BAK", Source.c_str()), 0);
    struct stat folder {};
    ASSERT_EQ(::stat(Dir.Path().c_str(), &folder), 0);
    Options.ExpectedFolder = TFileIdentity::Of(folder);
    Options.FollowLink = false;
    const auto message = ExpectFailure<EFOpenError>(Source);
    EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
    EXPECT_EQ(ReadBytes(Dir / "KEEP.MID.BAK"), backup);
    EXPECT_EQ(Host.PromptsMade, 0);
}

// In a sticky folder anyone may write, a link planted by another user is not followed,
// whatever the system's fs.protected_symlinks says; one of the folder's owner is.
TEST_F(ConvertFailure, SomeoneElsesLinkInASharedFolderIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const std::string shared = Dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/song.mid";
    ASSERT_EQ(::symlink(Source.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
    try {
        Convert(planted);
        ADD_FAILURE() << "the planted link was followed";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + planted +
                                   "\": A symbolic link in a shared folder that belongs to "
                                   "another user");
    }
    EXPECT_EQ(Host.PromptsMade, 0);
    ExpectSourceUnchanged();

    ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
    Host.Answer = TAnswer::NoBackup;
    EXPECT_EQ(Convert(planted), TConvertOutcome::ConvertedNoBackup) << "the owner's link is";
}

// A link named by the user is followed by opening through it, so the kernel's rules for
// links hold (fs.protected_symlinks refuses it here, played through the hook), and the
// file converted is the one opened: a file put in its place meanwhile is refused.
TEST_F(ConvertFailure, NamedLinkIsFollowedOnlyByOpeningThroughIt) {
    const std::string link = Dir / "link.mid";
    ASSERT_EQ(::symlink(Source.c_str(), link.c_str()), 0);
    struct TKernel : sys::TFaultHook {
        std::string Link, Target, Other;
        bool Refuse = false;
        bool Opened = false;
        int Before(const char* call, const std::string& subject) override {
            if (std::string(call) != "open")
                return 0;
            if (subject == Link) {
                Opened = true;
                return Refuse ? EACCES : 0;
            }
            // The next open after the one through the link: the file is replaced.
            if (Opened && !Other.empty()) {
                ::rename(Other.c_str(), Target.c_str());
                Other.clear();
            }
            return 0;
        }
    } kernel;
    kernel.Link = link;
    kernel.Target = Source;
    kernel.Refuse = true;
    const auto failure = [&] {
        std::string message = "no failure";
        sys::FaultHook = &kernel;
        try {
            Convert(link);
        } catch (const EFOpenError& e) {
            message = e.Message();
        }
        sys::FaultHook = nullptr;
        return message;
    };
    const std::string refused = failure();
    EXPECT_NE(refused.find(std::strerror(EACCES)), std::string::npos) << refused;
    ExpectSourceUnchanged();

    const TBytes other = test::WrappedMidi(40);
    WriteBytes(Dir / "OTHER.MID", other);
    kernel.Refuse = false;
    kernel.Opened = false;
    kernel.Other = Dir / "OTHER.MID";
    const std::string replaced = failure();
    EXPECT_NE(replaced.find("moved or replaced"), std::string::npos) << replaced;
    EXPECT_EQ(ReadBytes(Source), other) << "the file put in its place is left alone";
    EXPECT_EQ(Host.PromptsMade, 0);
}

// In a sticky shared folder, a MID5.TMP another user left there, which only they may
// remove, does not keep anyone else from converting: the copy takes a name of our own,
// and the run says so. Nothing of the other user's is touched.
TEST_F(ConvertFailure, AnotherUsersTempFileInASharedFolderBlocksNoOne) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root to make";
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
    const std::string shared = Dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const TBytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    WriteBytes(shared + "/" + TempFileName, theirs);
    const std::string song = shared + "/SONG.MID";
    WriteBytes(song, Original);
    ASSERT_EQ(::chown(song.c_str(), 65534, 65534), 0);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string said;
        int status = 2;
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            try {
                TRecordingHost host;
                host.Answer = TAnswer::Option1;
                const TConvertResult result =
                    ConvertFile(song, host, {.CodePage = &codepage::Utf8});
                for (const TLeftover& leftover : result.Leftovers)
                    said += leftover.Message + "\n";
                status = Converted(result.Outcome) ? 0 : 1;
            } catch (const Exception& e) {
                said = e.Message();
                status = 1;
            }
        }
        (void)!::write(report[1], said.data(), said.size());
        ::_exit(status);
    }
    ::close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_NE(said.find("belongs to another user"), std::string::npos) << said;
    EXPECT_EQ(ReadBytes(song), TBytes(Original.begin() + 128, Original.end()));
    EXPECT_EQ(ReadBytes(song + ".BAK"), Original);
    EXPECT_EQ(ReadBytes(shared + "/" + TempFileName), theirs);
    EXPECT_EQ(ListNames(shared),
              (std::vector<std::string>{TempFileName, "SONG.MID", "SONG.MID.BAK"}))
        << "the copy's own name is gone with it";
}

TEST_F(ConvertFailure, FolderOtherThanTheListedOneIsRefused) {
    struct stat other {};
    ASSERT_EQ(::stat("/", &other), 0);
    const TFileIdentity listed = TFileIdentity::Of(other);
    Options.ExpectedFolder = listed;
    EXPECT_THROW(Convert(), EFOpenError);
    ExpectSourceUnchanged();
    EXPECT_EQ(Host.PromptsMade, 0);
}

TEST_F(ConvertFailure, PosixRecordLockOfAnotherProgramIsHonoured) {
    test::TLockHolder holder(Source, true, test::TLockKind::Record);
    const auto message = ExpectFailure<EFOpenError>(Source);
    EXPECT_NE(message.find("in use by another program"), std::string::npos) << message;
    ExpectSourceUnchanged();
}

// Fails every call of one name with an error, as a read-only or full file system would.
class TFailingCall : public sys::TFaultHook {
public:
    TFailingCall(std::string call, int error) : FCall(std::move(call)), FError(error) {
        sys::FaultHook = this;
    }
    ~TFailingCall() override { sys::FaultHook = nullptr; }
    int Before(const char* call, const std::string&) override { return FCall == call ? FError : 0; }

private:
    std::string FCall;
    int FError;
};

// Without /proc (a chroot, a bare container) an unnamed file cannot be given a name:
// the copy is made under a hidden name of its own instead, and the file converts.
TEST_F(ConvertOperation, WithoutProcTheCopyIsMadeUnderAHiddenName) {
    struct TNoProc : sys::TFaultHook {
        TNoProc() { sys::FaultHook = this; }
        ~TNoProc() override { sys::FaultHook = nullptr; }
        int Before(const char*, const std::string& subject) override {
            return subject.rfind("/proc/", 0) == 0 ? ENOENT : 0;
        }
    };
    const TBytes original = test::WrappedMidi(70);
    WriteBytes(Source, original);
    {
        const TNoProc noProc;
        EXPECT_EQ(Convert(), TConvertOutcome::ConvertedWithBackup);
    }
    EXPECT_EQ(ReadBytes(Source), Stripped(original));
    EXPECT_EQ(ListNames(Dir.Path()), (std::vector<std::string>{"FILE.MID", "FILE.MID.BAK"}));
}

// The rename over the file fails after the backup name was linked, and the folder will
// not let that name go either (sticky, append-only): the message says the backup is
// there, so nobody is left wondering where the second name came from.
TEST_F(ConvertFailure, BackupLinkThatCannotBeRemovedIsNamed) {
    struct TStuckFolder : sys::TFaultHook {
        TStuckFolder() { sys::FaultHook = this; }
        ~TStuckFolder() override { sys::FaultHook = nullptr; }
        int Before(const char* call, const std::string& subject) override {
            const std::string name = call;
            if (name == "renameat" && subject.find("MID5.TMP") != std::string::npos)
                return EACCES;
            if (name == "unlink" && subject.find(".BAK") != std::string::npos)
                return EPERM;
            return 0;
        }
    };
    std::string message;
    {
        const TStuckFolder stuck;
        try {
            Convert();
            ADD_FAILURE() << "no exception";
        } catch (const EInOutError& e) {
            message = e.Message();
        }
    }
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
    EXPECT_NE(message.find("the backup \"" + Dir / "FILE.MID.BAK" + "\" made for it stays"),
              std::string::npos)
        << message;
    ExpectSourceUnchanged();
    EXPECT_EQ(ReadBytes(Dir / "FILE.MID.BAK"), Original);
    EXPECT_FALSE(Exists(Dir / TempFileName));
}

TEST_F(ConvertFailure, DryRunChangesNothingAndFailsWhereTheRealRunWould) {
    Options.DryRun = true;
    EXPECT_EQ(Convert(), TConvertOutcome::HeaderFound);
    EXPECT_EQ(Host.Statuses.back(), "Header found");
    EXPECT_EQ(Host.PromptsAlive, 0);
    EXPECT_EQ(test::ListNames(Dir.Path()), std::vector<std::string>{"FILE.MID"});
    EXPECT_EQ(ReadBytes(Source), Original);

    // A folder the program may not write in: the words of the real run's create.
    const TFailingCall readOnly("faccessat", EROFS);
    EXPECT_EQ(ExpectFailure<EFCreateError>(Dir / "MID5.TMP"),
              "Cannot create file \"" + Dir / "MID5.TMP" + "\": Read-only file system");
    EXPECT_EQ(ReadBytes(Source), Original);
}

// Nobody is asked a question the program cannot act on: a folder it may not write in
// refuses the conversion before the backup dialog, in the words of the copy's creation.
TEST_F(ConvertFailure, AFolderThatCannotBeWrittenIsRefusedBeforeTheQuestion) {
    const TFailingCall readOnly("faccessat", EROFS);
    EXPECT_EQ(ExpectFailure<EFCreateError>(Dir / "MID5.TMP"),
              "Cannot create file \"" + Dir / "MID5.TMP" + "\": Read-only file system");
    EXPECT_EQ(Host.PromptsMade, 0) << "no backup question";
    EXPECT_EQ(ReadBytes(Source), Original);
}

// A MID5.TMP that is no copy of anything here stays where it is, so the conversion is
// refused before the question, with what recovery says of it. The backup name the
// question proposes is refused before it when another file has it, and a name chosen
// instead as soon as it is chosen, before any copy is made (copy_file_range failing
// would otherwise be the error seen).
TEST_F(ConvertFailure, WhatWouldBeRefusedAfterTheQuestionIsRefusedBeforeIt) {
    const TBytes stranger = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
    WriteBytes(Dir / TempFileName, stranger);
    std::string message;
    try {
        Convert();
        ADD_FAILURE() << "no exception";
    } catch (const EFCreateError& e) {
        message = e.Message();
    }
    EXPECT_EQ(message.rfind("Cannot create file \"" + Dir / TempFileName + "\": ", 0), 0u)
        << message;
    EXPECT_EQ(Host.PromptsMade, 0) << "no backup question";
    EXPECT_EQ(ReadBytes(Dir / TempFileName), stranger);
    ExpectSourceUnchanged();
    ASSERT_EQ(::unlink((Dir / TempFileName).c_str()), 0);

    const TBytes other = {'o', 'l', 'd', ' ', 'b', 'a', 'c', 'k', 'u', 'p'};
    WriteBytes(Dir / "FILE.MID.BAK", other);
    Host.Answer = TAnswer::Option1;
    const TFailingCall noCopy("copy_file_range", EIO);
    EXPECT_EQ(ExpectFailure<EInOutError>(Dir / "FILE.MID.BAK"),
              "Cannot rename \"" + Source + "\" to \"" + Dir / "FILE.MID.BAK" + "\": File exists");
    EXPECT_EQ(Host.PromptsMade, 0) << "no question whose OK could only fail";
    EXPECT_EQ(ReadBytes(Dir / "FILE.MID.BAK"), other);
    ExpectSourceUnchanged();
    ASSERT_EQ(::unlink((Dir / "FILE.MID.BAK").c_str()), 0);

    WriteBytes(Dir / "$ILE.MID", other);
    Host.Answer = TAnswer::Option2;
    EXPECT_EQ(ExpectFailure<EInOutError>(Dir / "$ILE.MID"),
              "Cannot rename \"" + Source + "\" to \"" + Dir / "$ILE.MID" + "\": File exists");
    EXPECT_EQ(Host.PromptsMade, 1);
    EXPECT_EQ(ReadBytes(Dir / "$ILE.MID"), other);
    ExpectSourceUnchanged();
}

// A file system without Unix permissions (vfat, exfat, a FUSE disk) refuses every mode:
// the copy keeps the one the file system gives, and the conversion goes on. Any other
// failure of fchmod still refuses the file, the original untouched.
TEST_F(ConvertOperation, FileSystemWithoutPermissionsStillConverts) {
    const TBytes original = test::WrappedMidi(50);
    for (const int error : {ENOSYS, EPERM, EOPNOTSUPP}) {
        WriteBytes(Source, original);
        {
            const TFailingCall noModes("fchmod", error);
            EXPECT_EQ(Convert(), TConvertOutcome::ConvertedWithBackup) << std::strerror(error);
        }
        EXPECT_EQ(ReadBytes(Source), Stripped(original));
        ASSERT_EQ(::unlink((Dir / "FILE.MID.BAK").c_str()), 0);
    }
    WriteBytes(Source, original);
    const TFailingCall failing("fchmod", EIO);
    EXPECT_THROW(Convert(), EWriteError);
    EXPECT_EQ(ReadBytes(Source), original);
    EXPECT_EQ(ListNames(Dir.Path()), std::vector<std::string>{"FILE.MID"});
}

// Where the kernel will not copy, from the first chunk or from a later one, the copy
// goes on through a buffer and the result is the same, byte for byte.
struct TCopyFallbackCase {
    const char* Title;
    int Error;
    int FromCall; // the copy_file_range call that fails first, and every one after it
};

class CopyFallback : public ConvertOperation,
                     public testing::WithParamInterface<TCopyFallbackCase> {};

TEST_P(CopyFallback, GivesTheSameFileThroughABuffer) {
    struct TRefuseCopies : sys::TFaultHook {
        int Error, FromCall, Calls = 0;
        TRefuseCopies(int error, int fromCall) : Error(error), FromCall(fromCall) {
            sys::FaultHook = this;
        }
        ~TRefuseCopies() override { sys::FaultHook = nullptr; }
        int Before(const char* call, const std::string&) override {
            return std::string(call) == "copy_file_range" && ++Calls >= FromCall ? Error : 0;
        }
    };
    // Past the kernel's first chunk of 64 MiB, and not a whole number of buffers. Made
    // once for every case: a pattern whose period (a prime) lines up with no buffer.
    static const TBytes file = [] {
        TBytes bytes(128 + (std::size_t{70} << 20) + 12345);
        constexpr std::size_t Period = 1000003;
        for (std::size_t i = 0; i < Period; ++i)
            bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
        for (std::size_t at = Period; at < bytes.size(); at += Period)
            std::memcpy(bytes.data() + at, bytes.data(), std::min(Period, bytes.size() - at));
        const TBytes header = test::WrappedMidi();
        std::copy(header.begin(), header.begin() + 132, bytes.begin());
        return bytes;
    }();
    WriteBytes(Source, file);
    Host.Answer = TAnswer::NoBackup;
    {
        const TRefuseCopies refuse(GetParam().Error, GetParam().FromCall);
        EXPECT_EQ(Convert(), TConvertOutcome::ConvertedNoBackup);
        EXPECT_GE(refuse.Calls, GetParam().FromCall) << "the refusal was met";
    }
    EXPECT_TRUE(ReadBytes(Source) == TBytes(file.begin() + 128, file.end()));
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyFallback,
                         testing::Values(TCopyFallbackCase{"NoSuchCallFromTheStart", ENOSYS, 1},
                                         TCopyFallbackCase{"NotSupportedFromTheStart", EOPNOTSUPP,
                                                           1},
                                         TCopyFallbackCase{"AcrossFileSystems", EXDEV, 1},
                                         TCopyFallbackCase{"RefusedAfterTheFirstChunk", EINVAL, 2}),
                         test::TCaseTitle());

TEST_F(ConvertFailure, KernelCopyThatFailsLeavesTheFileAsItWas) {
    const TFailingCall full("copy_file_range", ENOSPC);
    const auto message = ExpectFailure<EWriteError>(Dir / "MID5.TMP");
    EXPECT_NE(message.find("No space left on device"), std::string::npos);
    ExpectSourceUnchanged();
}

TEST_F(ConvertOperation, NamedSymbolicLinkConvertsTheFileBesideItselfAndStaysALink) {
    const std::string real = Dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0777), 0);
    const TBytes original = test::WrappedMidi(40);
    WriteBytes(real + "/SONG.MID", original);
    ASSERT_EQ(::symlink("real/SONG.MID", Source.c_str()), 0);

    Convert();

    struct stat st {};
    ASSERT_EQ(::lstat(Source.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_EQ(ReadBytes(real + "/SONG.MID"), Stripped(original));
    EXPECT_EQ(ReadBytes(real + "/SONG.MID.BAK"), original) << "the backup is named after it";
    EXPECT_EQ(ListNames(Dir.Path()), (std::vector<std::string>{"FILE.MID", "real"}));
}

TEST_F(ConvertOperation, BackupLinkLeftByAnInterruptedRunIsTakenAsItIs) {
    const TBytes original = test::WrappedMidi(40);
    WriteBytes(Source, original);
    ASSERT_EQ(::link(Source.c_str(), (Dir / "FILE.MID.BAK").c_str()), 0);
    Convert();
    EXPECT_EQ(Host.Statuses.back(), "Convert done.Made Backup");
    EXPECT_EQ(ReadBytes(Source), Stripped(original));
    EXPECT_EQ(ReadBytes(Dir / "FILE.MID.BAK"), original);
}

// In a double-byte code page, the last byte of a UTF-8 folder name ("あ" ends in 0x82,
// a Shift-JIS lead byte) must not swallow the "/" after it.
TEST_F(ConvertOperation, SeparatorAfterALeadByteStillSeparates) {
    const std::string folder = Dir / "\xE3\x81\x82";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    const std::string file = folder + "/FILE.MID";
    const TBytes original = test::WrappedMidi();
    WriteBytes(file, original);
    Host.Answer = TAnswer::Option2;
    Options.CodePage = &codepage::ShiftJis;
    Convert(file);
    EXPECT_EQ(Host.Statuses.back(), "Convert done.Made Backup");
    EXPECT_EQ(ReadBytes(folder + "/$ILE.MID"), original);
}

std::string Acl(const std::string& path) {
    std::string text;
    std::FILE* p = ::popen(("getfacl -cp '" + path + "' 2>&1").c_str(), "r");
    if (p == nullptr)
        return "popen failed";
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr)
        text += line;
    ::pclose(p);
    return text;
}

TEST_F(ConvertOperation, AclsAndExtendedAttributesComeAlong) {
    const TBytes original = test::WrappedMidi();
    WriteBytes(Source, original);
    ::chmod(Source.c_str(), 0640);
    ASSERT_EQ(::setxattr(Source.c_str(), "user.origin", "mac", 3, 0), 0);
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + Source + "'").c_str()), 0);
    const std::string acl = Acl(Source);
    ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;

    Convert();

    EXPECT_EQ(ReadBytes(Source), Stripped(original));
    EXPECT_EQ(Acl(Source), acl) << "nobody gains or loses access";
    char value[8] = {};
    EXPECT_EQ(::getxattr(Source.c_str(), "user.origin", value, sizeof value), 3);
    EXPECT_STREQ(value, "mac");
}

// A folder's default ACL that grants a second user access must not reach the stripped
// copy of a file that had no ACL: it would let that user read what they could not.
TEST_F(ConvertOperation, FoldersDefaultAclDoesNotReachTheCopy) {
    const TBytes original = test::WrappedMidi();
    WriteBytes(Source, original);
    ::chmod(Source.c_str(), 0640);
    const std::string before = Acl(Source);
    ASSERT_EQ(std::system(("setfacl -d -m u:nobody:rw '" + Dir.Path() + "'").c_str()), 0);

    Convert();

    EXPECT_EQ(ReadBytes(Source), Stripped(original));
    EXPECT_EQ(Acl(Source), before) << "nobody gains access";
    struct stat st {};
    ASSERT_EQ(::stat(Source.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

long PeakMemoryKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ConvertOperation, LargeFileWithoutAHeaderIsNotReadWhole) {
    // A gigabyte that starts like a MacBinary file but is none: sparse, so it costs no disk.
    WriteBytes(Source, TBytes(200, 0));
    ASSERT_EQ(::truncate(Source.c_str(), off_t{1} << 30), 0);
    const long before = PeakMemoryKiB();
    Convert();
    EXPECT_EQ(Host.Statuses, std::vector<std::string>{"No header"});
    EXPECT_LT(PeakMemoryKiB() - before, 64 * 1024) << "KiB more at the peak";
}

// A signal handler of the test's own, standing for the program's: counts what reaches it.
std::atomic<int> Interrupts{0};

class InterruptDuringConversion : public ConvertOperation {
protected:
    struct sigaction Previous {};
    void SetUp() override {
        Interrupts = 0;
        struct sigaction count {};
        count.sa_handler = [](int) { ++Interrupts; };
        ::sigaction(SIGINT, &count, &Previous);
    }
    void TearDown() override { ::sigaction(SIGINT, &Previous, nullptr); }
};

TEST_F(InterruptDuringConversion, IsHeldUntilTheFileIsWhole) {
    const TBytes original = test::WrappedMidi(40);
    WriteBytes(Source, original);
    {
        TBeforeCall interrupt("renameat", "MID5.TMP", [] {
            ::raise(SIGINT);
            EXPECT_EQ(Interrupts, 0) << "held back during the exchange";
        });
        Convert();
    }
    EXPECT_EQ(Interrupts, 1) << "and handed on afterwards";
    EXPECT_EQ(ReadBytes(Source), Stripped(original));
    EXPECT_EQ(ReadBytes(Dir / "FILE.MID.BAK"), original);
}

TEST_F(InterruptDuringConversion, SecondOneGivesUpBeforeTheFileIsTouched) {
    const TBytes original = test::WrappedMidi(40);
    WriteBytes(Source, original);
    {
        TBeforeCall interrupt("fsync", "", [] {
            ::raise(SIGINT);
            ::raise(SIGINT);
        });
        EXPECT_THROW(Convert(), EAbort);
    }
    EXPECT_EQ(Interrupts, 1);
    EXPECT_EQ(ReadBytes(Source), original);
    EXPECT_EQ(ListNames(Dir.Path()), std::vector<std::string>{"FILE.MID"});
}

// A batch of files, each with the content written under its path (none: not written)
// and the answer its dialog gives.
struct TBatchFile {
    std::string Path;
    std::optional<TBytes> Content;
    TAnswer Answer = TAnswer::Option1;
};

// How one file's conversion ended, with the folder's path taken out of any message.
struct TEnded {
    std::string Result;
    std::vector<std::string> Statuses;
    std::uint64_t BytesKept = 0;
    std::string Path;
    std::string BackupPath;
    friend bool operator==(const TEnded&, const TEnded&) = default;
    friend std::ostream& operator<<(std::ostream& out, const TEnded& e) {
        out << e.Result << " [";
        for (const std::string& status : e.Statuses)
            out << status << ";";
        return out << "] kept " << e.BytesKept << " path " << e.Path << " backup " << e.BackupPath;
    }
};

TEnded Ended(const TRecordingHost& host, const std::string& root, const TConvertResult& result,
             const std::exception_ptr& failure) {
    const auto relative = [&root](std::string path) {
        return path.rfind(root, 0) == 0 ? "<root>" + path.substr(root.size()) : path;
    };
    TEnded ended{ConvertMessage(result.Outcome), host.Statuses, result.BytesKept,
                 relative(result.Path), relative(result.BackupPath)};
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Exception& e) {
            ended.Result = "raised: " + e.Message();
        }
        for (std::size_t at; (at = ended.Result.find(root)) != std::string::npos;)
            ended.Result.replace(at, root.size(), "<root>");
    }
    return ended;
}

void WriteFiles(const TTempDir& root, const std::vector<TBatchFile>& files) {
    for (const TBatchFile& file : files) {
        test::MakeDirs(root / file.Path.substr(0, file.Path.find('/')));
        if (file.Content)
            WriteBytes(root / file.Path, *file.Content);
    }
}

// Groups break where the folder changes and carry on past files that end early or fail
// at any step: before the copy, at the exchange, and where MID5.TMP is in the way.
TEST(ConvertFiles, EachFileEndsAsConvertingItAloneWould) {
    const std::vector<TBatchFile> files = {
        {"one/A.MID", test::WrappedMidi(100)},
        {"one/clean.mid", test::CleanMidi()},
        {"one/small.mid", TBytes(60, 'x')},
        {"two/B.MID", test::WrappedMidi(200), TAnswer::NoBackup},
        {"one/C.MID", test::WrappedMidi(300), TAnswer::Option2},
        {"one/$ACKUP.MID", test::WrappedMidi(310)},
        {"one/missing.mid", std::nullopt},
        {"one/D.MID", test::WrappedMidi(400), TAnswer::Cancel},
        {"one/E.MID", test::WrappedMidi(500), TAnswer::NoBackup},
        {"one/H.MID", test::WrappedMidi(510)}, // its backup name is taken
        {"one/F.MID", test::WrappedMidi(600)},
        {"three/G.MID", test::WrappedMidi(700)}, // beside a MID5.TMP left behind
        {"one/I.MID", test::WrappedMidi(800), TAnswer::NoBackup},
    };
    TTempDir batchRoot, aloneRoot;
    for (const TTempDir* root : {&batchRoot, &aloneRoot}) {
        WriteFiles(*root, files);
        WriteBytes(*root / "one/H.MID.BAK", TBytes{'k', 'e', 'p', 't'});
        WriteBytes(*root / (std::string("three/") + TempFileName), TBytes{'l', 'e', 'f', 't'});
    }

    std::deque<TRecordingHost> hosts;
    std::vector<TConvertJob> jobs;
    for (const TBatchFile& file : files) {
        TConvertJob& job = jobs.emplace_back();
        job.Path = batchRoot / file.Path;
        job.Host = &hosts.emplace_back();
        job.Options.CodePage = &codepage::Utf8;
        hosts.back().Answer = file.Answer;
    }
    std::vector<std::size_t> told;
    EXPECT_EQ(ConvertFiles(jobs, [&](std::size_t i) { return told.push_back(i), true; }),
              files.size());
    ASSERT_EQ(told.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(told[i], i) << "each file is told of once, in order";
        TRecordingHost alone;
        alone.Answer = files[i].Answer;
        TConvertResult result;
        std::exception_ptr failure;
        try {
            result = ConvertFile(aloneRoot / files[i].Path, alone, {.CodePage = &codepage::Utf8});
        } catch (const Exception&) {
            failure = std::current_exception();
        }
        TEnded inBatch = Ended(hosts[i], batchRoot.Path(), jobs[i].Result, jobs[i].Failure);
        // A single conversion, whose user is asked, refuses before the question what a
        // batch, answered for, refuses after it.
        if (failure && alone.Statuses.empty() && inBatch.Statuses.size() == 1 &&
            inBatch.Statuses[0] == "Header found")
            inBatch.Statuses.clear();
        EXPECT_EQ(inBatch, Ended(alone, aloneRoot.Path(), result, failure)) << files[i].Path;
    }
    EXPECT_EQ(test::Snapshot(batchRoot.Path()), test::Snapshot(aloneRoot.Path()));
    EXPECT_EQ(ReadBytes(batchRoot / "one/F.MID"), Stripped(test::WrappedMidi(600)));
}

// The caller's stop comes between groups: the group in hand is finished, and no file
// after it is touched. Groups grow from one file: 1, 2, 4, ...
TEST(ConvertFiles, StopsBeforeTheNextGroupWhenTheCallerSaysSo) {
    TTempDir dir;
    std::deque<TRecordingHost> hosts;
    std::vector<TConvertJob> jobs;
    for (char c = 'A'; c <= 'F'; ++c) {
        const std::string path = dir / (std::string(1, c) + ".MID");
        WriteBytes(path, test::WrappedMidi(c));
        TConvertJob& job = jobs.emplace_back();
        job.Path = path;
        job.Host = &hosts.emplace_back();
        job.Options.CodePage = &codepage::Utf8;
    }
    EXPECT_EQ(ConvertFiles(jobs, [](std::size_t i) { return i != 1; }), 3u);
    for (char c = 'A'; c <= 'F'; ++c) {
        const std::string name(1, c);
        EXPECT_EQ(ReadBytes(dir / (name + ".MID")),
                  c <= 'C' ? Stripped(test::WrappedMidi(c)) : test::WrappedMidi(c))
            << name;
        EXPECT_EQ(Exists(dir / (name + ".MID.BAK")), c <= 'C') << name;
    }
    EXPECT_FALSE(Exists(dir / TempFileName));
}

// Copies that fail leave a group open to files of any folder, and files of two folders
// may alternate in it: each folder's lock is taken once for the group, never again on a
// new descriptor, which would wait for the group's own lock.
TEST(ConvertFiles, AGroupNeverWaitsForItsOwnFolderLock) {
    TTempDir dir;
    test::MakeDirs(dir / "A");
    test::MakeDirs(dir / "B");
    std::deque<TRecordingHost> hosts;
    std::vector<TConvertJob> jobs;
    for (int i = 0; i < 8; ++i) {
        const std::string path = dir / ((i % 2 == 0 ? "A/" : "B/") + std::to_string(i) + ".MID");
        WriteBytes(path, test::WrappedMidi(10));
        TConvertJob& job = jobs.emplace_back();
        job.Path = path;
        job.Host = &hosts.emplace_back();
        job.Options.CodePage = &codepage::Utf8;
    }
    // Every copy fails as on a full disk; the folder locks are counted.
    struct TFullDisk : sys::TFaultHook {
        std::string A, B;
        int FolderLocks = 0;
        int Before(const char* call, const std::string& subject) override {
            const std::string name = call;
            if (name == "flock" && (subject == A || subject == B))
                ++FolderLocks;
            return name == "write" || name == "copy_file_range" ? ENOSPC : 0;
        }
    } hook;
    hook.A = dir / "A";
    hook.B = dir / "B";
    sys::FaultHook = &hook;
    const std::size_t ended = ConvertFiles(jobs, [](std::size_t) { return true; });
    sys::FaultHook = nullptr;
    EXPECT_EQ(ended, jobs.size());
    for (const TConvertJob& job : jobs)
        EXPECT_TRUE(job.Failure) << job.Path;
    // Groups of 1, 2, 4 and 1 files; at most one lock of each folder a group.
    EXPECT_LE(hook.FolderLocks, 7);
}

// Records the calls that reach the disk.
class TCallRecorder : public sys::TFaultHook {
public:
    std::vector<std::string> Calls;
    int Before(const char* call, const std::string&) override {
        Calls.emplace_back(call);
        return 0;
    }
};

// Pages of the file at path in the page cache.
std::size_t PagesCached(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident(static_cast<std::size_t>((st.st_size + page - 1) / page));
    ::mincore(map, static_cast<std::size_t>(st.st_size), resident.data());
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    ::close(fd);
    return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                  [](unsigned char r) { return (r & 1) != 0; }));
}

// Read-ahead brings a file from the disk into the cache without the caller waiting, and
// opens nothing that is not a regular file: not through a link, not a FIFO, not a folder.
TEST(ReadAhead, StartsReadingARegularFileAndOpensNothingElse) {
    TTempDir dir(test::TWhere::OnDisk);
    const std::string file = dir / "SONG.MID";
    WriteBytes(file, test::WrappedMidi(256 * 1024));
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::fdatasync(fd), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    }
    if (PagesCached(file) != 0)
        GTEST_SKIP() << "this file system keeps every file in memory (tmpfs)";
    ReadAhead(file, std::uint64_t{1} << 20);
    EXPECT_TRUE(test::Eventually([&] { return PagesCached(file) > 0; }, 5));

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
    for (const std::string name : {"fifo", "link", ".", "missing"}) {
        TCallRecorder recorder;
        sys::FaultHook = &recorder;
        ReadAhead(dir / name, 4096);
        sys::FaultHook = nullptr;
        EXPECT_EQ(std::count(recorder.Calls.begin(), recorder.Calls.end(), "open"), 0) << name;
    }
}

} // namespace
} // namespace sveltor
