// No file is ever lost: the Convert operation with each of its system calls failing in
// turn, killed at each of them, and raced by a second process.
#include "CaseTitle.h"
#include "MacFixtures.h"
#include "MidiFixtures.h"
#include "TestFiles.h"
#include "TestUsers.h"
#include "convert/BackupNames.h"
#include "convert/Convert.h"
#include "convert/Recovery.h"
#include "convert/TakeOut.h"
#include "files/Exception.h"
#include "files/SysCalls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The crash matrices fork a child for each system call, and each fork copies the page
// tables of AddressSanitizer's quarantine of freed memory, 256 MiB by default: that took
// half of the sanitized crash matrices' time. A child runs one conversion, which frees
// far less than 16 MiB, so a use after free in it is still caught.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
#endif

namespace sveltor {
namespace {

using test::TBytes;
using test::TTempDir;

enum class TBackup { Bak, Dollar, None };

// Confirms the dialog with the chosen backup; optionally waits at the question.
class THost : public TConvertHost {
public:
    explicit THost(TBackup backup) : FBackup(backup) {}
    std::function<void()> WhileAsking;
    void ShowStatus(const std::string&) override {}
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        struct TPrompt : TBackupPrompt {
            THost& Host;
            explicit TPrompt(THost& host) : Host(host) {}
            bool Confirm(TSplitPath& parts) override {
                TBackupNames names;
                names.SetupBackupNames(parts);
                if (Host.FBackup == TBackup::Dollar)
                    names.ApplyOption2();
                if (Host.WhileAsking)
                    Host.WhileAsking();
                return true;
            }
            bool BackupWanted() const override { return Host.FBackup != TBackup::None; }
        };
        return std::make_unique<TPrompt>(*this);
    }

private:
    TBackup FBackup;
};

// The errno each call fails with: what a full disk, a failing disk or a refusal gives.
int ErrnoFor(const std::string& call) {
    static const std::map<std::string, int> errors = {
        {"open", EACCES},
        {"open(O_TMPFILE)", EACCES},
        {"stat", EACCES},
        {"realpath", EACCES},
        {"renameat", EACCES},
        {"renameat2(RENAME_NOREPLACE)", EACCES},
        {"unlink", EACCES},
        {"mkdir", ENOSPC},
        {"write", ENOSPC},
        {"linkat", ENOSPC},
        {"ftruncate", ENOSPC},
        {"fchmod", EACCES},
        {"fchown", EACCES},
        {"fsetxattr", ENOSPC},
        {"mmap", ENOMEM},
        {"flock", EWOULDBLOCK},
        {"fcntl(F_OFD_SETLK)", EAGAIN},
        {"copy_file_range", ENOSPC},
        {"syncfs", EIO},
    };
    const auto found = errors.find(call);
    return found != errors.end() ? found->second : EIO; // read, fsync, close, fstat, fcntl
}

// The file systems the conversion meets: one with everything (ext4, XFS, tmpfs); one
// without unnamed files, kernel copies or a flush of the whole file system (NFS, CIFS,
// behind a sandbox's call filter); one with neither hard links nor a rename that can
// refuse to replace, nor permissions (vfat), where the file's name is briefly empty
// between the renames.
// And a FUSE disk (ntfs-3g, exfat-fuse), whose syncfs never reaches the daemon that
// writes the disk: only each file's own fsync does. And a FAT disk through FUSE
// (fusefat), which has neither hard links nor such renames and sets a file's times
// when it renames it.
enum class TFileSystem { Full, NoUnnamedFiles, NoLinks, Fuse, FatFuse };

// True for the file systems without hard links, where renames cannot refuse to replace.
bool WithoutLinks(TFileSystem fs) {
    return fs == TFileSystem::NoLinks || fs == TFileSystem::FatFuse;
}

constexpr long FuseType = 0x65735546; // FUSE_SUPER_MAGIC

// Answers a call as the chosen file system would; 0 lets it run.
int FileSystemAnswer(TFileSystem fs, const std::string& call) {
    if (fs != TFileSystem::Full && call == "open(O_TMPFILE)")
        return EOPNOTSUPP;
    // CIFS and older NFS copy nothing in the kernel: the copy goes through a buffer.
    if (fs == TFileSystem::NoUnnamedFiles && call == "copy_file_range")
        return EOPNOTSUPP;
    if (fs == TFileSystem::NoUnnamedFiles && call == "syncfs")
        return ENOSYS;
    if (WithoutLinks(fs) && (call == "linkat" || call == "fchmod"))
        return EPERM;
    if (WithoutLinks(fs) &&
        (call == "renameat2(RENAME_NOREPLACE)" || call == "renameat2(RENAME_EXCHANGE)"))
        return EINVAL;
    return 0;
}

// Plays a file system: the type fstatfs reports is the chosen one's.
class TFileSystemHook : public sys::TFaultHook {
public:
    explicit TFileSystemHook(TFileSystem fs) : FFs(fs) {}
    long FileSystemType(long type) override {
        return FFs == TFileSystem::Fuse || FFs == TFileSystem::FatFuse ? FuseType : type;
    }

protected:
    // Answers a call as the file system would (FileSystemAnswer), and on a FAT disk
    // through FUSE moves the times of the file a plain rename moved, by the next call.
    int Answer(const char* call, const std::string& subject) {
        if (!FRenamed.empty()) {
            const timespec later[2] = {{::time(nullptr) + 10, 0}, {::time(nullptr) + 10, 0}};
            ::utimensat(AT_FDCWD, FRenamed.c_str(), later, AT_SYMLINK_NOFOLLOW);
            FRenamed.clear();
        }
        if (const std::size_t arrow = subject.find(" -> "); FFs == TFileSystem::FatFuse &&
                                                            std::string(call) == "renameat" &&
                                                            arrow != std::string::npos)
            FRenamed = subject.substr(arrow + 4);
        return FileSystemAnswer(FFs, call);
    }

    TFileSystem FFs;

private:
    std::string FRenamed;
};

// Plays a file system and, optionally, fails the Nth call that reaches the disk, once.
class TFailNth : public TFileSystemHook {
public:
    TFailNth(TFileSystem fs, int n) : TFileSystemHook(fs), FN(n) {}
    int Count = 0;
    std::string Failed;
    int Before(const char* call, const std::string& subject) override {
        if (const int answer = Answer(call, subject); answer != 0)
            return answer;
        if (++Count != FN)
            return 0;
        Failed = call;
        return ErrnoFor(call);
    }

private:
    int FN;
};

// Puts a hook in place for a scope.
class THookScope {
public:
    explicit THookScope(sys::TFaultHook& hook) { sys::FaultHook = &hook; }
    ~THookScope() { sys::FaultHook = nullptr; }
};

const char* BackupName(TBackup backup) {
    return backup == TBackup::Dollar ? "$ILE.MID" : "FILE.MID.BAK";
}

std::optional<TBytes> Content(const std::string& path) {
    if (!test::Exists(path))
        return std::nullopt;
    return test::ReadBytes(path);
}

struct TState {
    std::optional<TBytes> Source, Backup, Temp;
};

TState Look(const TTempDir& dir, TBackup backup) {
    return {Content(dir / "FILE.MID"), Content(dir / BackupName(backup)),
            Content(dir / TempFileName)};
}

const TBytes Original = test::WrappedMidi(5000);
const TBytes Stripped(Original.begin() + 128, Original.end());

// An empty file where a rename that cannot refuse to replace (vfat, FUSE) first claims
// the name: a crash between the claim and the rename leaves it.
bool IsClaim(const std::optional<TBytes>& bytes, TFileSystem fs) {
    return WithoutLinks(fs) && bytes && bytes->empty();
}

// The invariant for one file after any failure or crash: its own name holds the
// original or the whole stripped copy; a backup holds the original, and there is none
// when none was asked for. Only on a file system without hard links may the name be
// empty, or hold the empty claim of a rename, and then the original is whole under the
// backup name; and there the backup's name may hold its claim while the file is whole.
void ExpectFileWhole(const std::optional<TBytes>& source, const std::optional<TBytes>& kept,
                     const TBytes& original, const TBytes& stripped, TBackup backup, TFileSystem fs,
                     const std::string& where, bool crashed = true) {
    if (crashed && IsClaim(kept, fs) && source == original)
        return;
    if (WithoutLinks(fs) && (!source || (crashed && IsClaim(source, fs)))) {
        EXPECT_EQ(kept, original) << where << ": the original is lost";
    } else {
        ASSERT_TRUE(source.has_value()) << where << ": the file's name is empty";
        EXPECT_TRUE(*source == original || *source == stripped)
            << where << ": the file is half-made or another file's";
    }
    if (backup == TBackup::None)
        EXPECT_FALSE(kept.has_value()) << where << ": a backup nobody asked for";
    else if (source == stripped)
        EXPECT_EQ(kept, original) << where << ": converted without its backup";
    else
        EXPECT_TRUE(!kept || *kept == original) << where << ": the backup is not whole";
}

// Whether MID5.TMP holds a whole copy of a file: the stripped one, or, once the file is
// converted without a backup, the original on its way out.
bool TempIsWholeCopyOf(const std::optional<TBytes>& temp, const std::optional<TBytes>& source,
                       const TBytes& original, const TBytes& stripped, TBackup backup) {
    return temp == stripped || (backup == TBackup::None && source == stripped && temp == original);
}

// The invariant after any failure or crash: the file is whole (ExpectFileWhole) and a
// MID5.TMP is a whole copy of it.
// After a failure, unlike a crash, no claim of a name is left.
void ExpectNothingLost(const TState& s, TBackup backup, TFileSystem fs, const std::string& where,
                       bool crashed) {
    ExpectFileWhole(s.Source, s.Backup, Original, Stripped, backup, fs, where, crashed);
    EXPECT_TRUE(!s.Temp || TempIsWholeCopyOf(s.Temp, s.Source, Original, Stripped, backup) ||
                (crashed && IsClaim(s.Temp, fs)))
        << where << ": MID5.TMP is not a whole copy";
}

void ExpectConverted(const TState& s, TBackup backup, const std::string& where) {
    EXPECT_EQ(s.Source, Stripped) << where;
    EXPECT_EQ(s.Backup, backup == TBackup::None ? std::nullopt : std::optional(Original)) << where;
    EXPECT_FALSE(s.Temp.has_value()) << where;
}

struct TModeCase {
    const char* Title;
    TBackup Backup;
    TFileSystem Fs;
    // The file is named through a symbolic link in another folder, which is followed by
    // opening through it: the file is converted beside itself and the link stays.
    bool ThroughLink = false;
    // The folder is sticky and anyone may write in it, and another user left a MID5.TMP
    // there, which must stay as it is: the conversion goes round it.
    bool StrangersLeftover = false;
};

const TBytes Theirs = {'t', 'h', 'e', 'i', 'r', 's'};

// Makes the folder a shared one with another user's MID5.TMP in it, for a mode that
// asks for it; false where that cannot be made (not root, no useradd).
bool PrepareFolder(const TTempDir& dir, const TModeCase& mode) {
    if (!mode.StrangersLeftover)
        return true;
    const std::optional<test::TTestUser> alice = test::TestUser("sveltor-test-alice");
    if (!alice)
        return false;
    ::chmod(dir.Path().c_str(), 01777);
    test::WriteBytes(dir / TempFileName, Theirs);
    test::GiveTo(dir / TempFileName, *alice);
    return true;
}

// What the test looks at. Beside another user's MID5.TMP, which must be as it was, our
// copy is under a hidden name of its own, and Temp is that.
TState LookAt(const TTempDir& dir, const TModeCase& mode) {
    TState s = Look(dir, mode.Backup);
    if (!mode.StrangersLeftover)
        return s;
    EXPECT_EQ(s.Temp, Theirs) << "another user's MID5.TMP changed";
    s.Temp.reset();
    for (const std::string& name : test::ListNames(dir.Path())) {
        if (IsScratchName(name, TempFileName)) {
            EXPECT_FALSE(s.Temp.has_value()) << "a second copy: " << name;
            s.Temp = Content(dir / name);
        }
    }
    return s;
}

// The name a test converts: FILE.MID, or a link to it from a folder of its own.
std::string NameToConvert(const TTempDir& dir, const TModeCase& mode) {
    if (!mode.ThroughLink)
        return dir / "FILE.MID";
    const std::string links = dir / "links";
    ::mkdir(links.c_str(), 0755);
    const std::string link = links + "/LINK.MID";
    ::symlink((dir / "FILE.MID").c_str(), link.c_str());
    return link;
}

const TModeCase Modes[] = {
    {"Bak", TBackup::Bak, TFileSystem::Full},
    {"Dollar", TBackup::Dollar, TFileSystem::Full},
    {"NoBackup", TBackup::None, TFileSystem::Full},
    {"BakWithoutUnnamedFiles", TBackup::Bak, TFileSystem::NoUnnamedFiles},
    {"NoBackupWithoutUnnamedFiles", TBackup::None, TFileSystem::NoUnnamedFiles},
    {"BakWithoutLinks", TBackup::Bak, TFileSystem::NoLinks},
    {"DollarWithoutLinks", TBackup::Dollar, TFileSystem::NoLinks},
    {"NoBackupWithoutLinks", TBackup::None, TFileSystem::NoLinks},
    {"BakOnFuse", TBackup::Bak, TFileSystem::Fuse},
    {"NoBackupOnFuse", TBackup::None, TFileSystem::Fuse},
};

// A file named through a link fails and crashes as one named itself.
const TModeCase LinkModes[] = {
    {"BakThroughLink", TBackup::Bak, TFileSystem::Full, true},
    {"NoBackupThroughLink", TBackup::None, TFileSystem::Full, true},
    {"BakWithoutLinksThroughLink", TBackup::Bak, TFileSystem::NoLinks, true},
};

// Runs a fault matrix: point(n, wentThrough) for n = 1, 2, ... below limit, each run
// with call n made to fail or to kill it. point calls wentThrough() when its run met no
// call n, which ends the matrix, as a fatal failure does. Returns how many points cut
// the run short.
template <class TPoint> int RunFaultMatrix(int limit, TPoint point) {
    int points = 0;
    for (int n = 1; n < limit; ++n) {
        bool through = false;
        point(n, [&through] { through = true; });
        if (through || testing::Test::HasFatalFailure())
            return points;
        ++points;
    }
    ADD_FAILURE() << "the run still met a call to fail at call " << limit;
    return points;
}

class FaultInjection : public testing::TestWithParam<TModeCase> {};

TEST_P(FaultInjection, EveryFailingCallLeavesEveryFileWhole) {
    const TModeCase& mode = GetParam();
    const int points = RunFaultMatrix(200, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        test::WriteBytes(dir / "FILE.MID", Original);
        THost host(mode.Backup);
        TFailNth hook(mode.Fs, n);
        std::string error;
        {
            THookScope scope(hook);
            try {
                ConvertFile(NameToConvert(dir, mode), host, {.CodePage = &codepage::Utf8});
            } catch (const Exception& e) {
                error = e.Message();
            }
        }
        const TState s = Look(dir, mode.Backup);
        const std::string where = "call " + std::to_string(n) + " (" + hook.Failed + ")";
        if (hook.Count < n) {
            // No call left to fail: the conversion went through.
            EXPECT_EQ(error, "");
            ExpectConverted(s, mode.Backup, where);
            if (mode.ThroughLink) {
                struct stat st {};
                const std::string link = NameToConvert(dir, mode);
                EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    << "the link stays a link";
                EXPECT_EQ(Content(link), Stripped) << "and leads to the converted file";
            }
            wentThrough();
            return;
        }
        EXPECT_TRUE(s.Source.has_value()) << where << ": a single failure leaves the name empty";
        ExpectNothingLost(s, mode.Backup, mode.Fs, where, false);
        // Converted without a backup, the original is kept in MID5.TMP when its delete
        // or the flush before it fails, and the message says so.
        if (s.Temp == Original)
            EXPECT_NE(error.find("stays as \"" + (dir / TempFileName) + "\""), std::string::npos)
                << where << ": " << error;
        else
            EXPECT_FALSE(s.Temp.has_value()) << where << ": MID5.TMP left";
        // A conversion that did not happen says why; no failure passes as success.
        EXPECT_TRUE(s.Source == Stripped || !error.empty()) << where;
    });
    EXPECT_GT(points, 20);
    RecordProperty("FaultPoints", points);
    std::printf("fault points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultInjection, testing::ValuesIn(Modes), test::TCaseTitle());
INSTANTIATE_TEST_SUITE_P(Links, FaultInjection, testing::ValuesIn(LinkModes), test::TCaseTitle());

// Plays a file system and kills the process at the Nth call that reaches the disk,
// before it runs.
class TKillAt : public TFileSystemHook {
public:
    TKillAt(TFileSystem fs, int n) : TFileSystemHook(fs), FN(n) {}
    int Before(const char* call, const std::string& subject) override {
        if (const int answer = Answer(call, subject); answer != 0)
            return answer;
        if (++FCount == FN)
            ::raise(SIGKILL);
        return 0;
    }

private:
    int FN;
    int FCount = 0;
};

// Converts in the same folder as a user would after a crash: it either finishes the
// job or says what to do, and doing that finishes it.
void RetryAfterCrash(const TTempDir& dir, const TModeCase& mode, const std::string& where) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        THost host(mode.Backup);
        TFailNth fs(mode.Fs, 0);
        THookScope scope(fs);
        try {
            ConvertFile(NameToConvert(dir, mode), host, {.CodePage = &codepage::Utf8});
            break;
        } catch (const Exception& e) {
            const std::string& m = e.Message();
            ASSERT_NE(m.find("interrupted conversion"), std::string::npos) << where << ": " << m;
            ASSERT_NE(m.find("Remove MID5.TMP"), std::string::npos) << where << ": " << m;
            ASSERT_NE(m.find(dir / "FILE.MID"), std::string::npos) << where << ": " << m;
            ASSERT_EQ(::unlink((dir / TempFileName).c_str()), 0) << where;
        }
    }
    ExpectConverted(LookAt(dir, mode), mode.Backup, where + ", after the retry");
}

class CrashTest : public testing::TestWithParam<TModeCase> {};

TEST_P(CrashTest, KilledAtAnyCallLosesNothingAndCanBeFinished) {
    const TModeCase& mode = GetParam();
    const int points = RunFaultMatrix(200, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        test::WriteBytes(dir / "FILE.MID", Original);
        if (!PrepareFolder(dir, mode))
            GTEST_SKIP() << "another user's file needs root and useradd";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const std::string named = NameToConvert(dir, mode);
            TKillAt hook(mode.Fs, n);
            sys::FaultHook = &hook;
            THost host(mode.Backup);
            try {
                ConvertFile(named, host, {.CodePage = &codepage::Utf8});
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const TState s = LookAt(dir, mode);
        const std::string where = "killed at call " + std::to_string(n);
        if (!killed) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ExpectConverted(s, mode.Backup, where);
            wentThrough();
            return;
        }
        ExpectNothingLost(s, mode.Backup, mode.Fs, where, true);
        // Without hard links a crash between the renames leaves the file under its
        // backup name only, its own name empty or claimed: the folder's recovery gives
        // the whole copy that name. A file converted already has nothing left to do.
        if (s.Source == Original)
            RetryAfterCrash(dir, mode, where);
        if ((IsClaim(s.Source, mode.Fs) || (!s.Source && mode.Backup == TBackup::Bak)) &&
            s.Temp == Stripped) {
            TFailNth fs(mode.Fs, 0);
            THookScope scope(fs);
            const TDirectory folder = TDirectory::Open(dir.Path());
            for (const TLeftover& left : RecoverFolder(folder, false))
                EXPECT_TRUE(left.Resolved || (left.Note && left.Name == TempFileName))
                    << where << ": " << left.Message;
            ExpectConverted(LookAt(dir, mode), mode.Backup, where + ", after recovery");
        }
    });
    EXPECT_GT(points, 20);
    std::printf("crash points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, testing::ValuesIn(Modes), test::TCaseTitle());
INSTANTIATE_TEST_SUITE_P(Links, CrashTest, testing::ValuesIn(LinkModes), test::TCaseTitle());

// Killed beside another user's MID5.TMP: hers stays as it is, ours under hidden names
// is finished or removed by the next run.
const TModeCase StrangerModes[] = {
    {"BakBesideAStrangersLeftover", TBackup::Bak, TFileSystem::Full, false, true},
    {"NoBackupBesideAStrangersLeftover", TBackup::None, TFileSystem::Full, false, true},
    {"BakWithoutLinksBesideAStrangersLeftover", TBackup::Bak, TFileSystem::NoLinks, false, true},
};
INSTANTIATE_TEST_SUITE_P(Strangers, CrashTest, testing::ValuesIn(StrangerModes),
                         test::TCaseTitle());

// A conversion that renames: a Mac file whose name is no MIDI file's becomes "SONG.mid"
// beside it. Each format takes one of the ways the data is copied: in the kernel from a
// byte range (MacBinary, AppleSingle), or decoded on the way (BinHex).
struct TRenameCase {
    const char* Title;
    const char* Name;
    TBytes (*Make)(const TBytes& song);
    TBackup Backup;
    TFileSystem Fs;
    bool Repair = false; // the file's MIDI data lacks its last End of Track, and is mended
};

const TBytes RenameSong = test::MakeSong({.Quarters = 600});

const TRenameCase RenameCases[] = {
    {"MacBinaryBak", "SONG.BIN", [](const TBytes& d) { return test::MacBinary(d, 2); },
     TBackup::Bak, TFileSystem::Full},
    {"MacBinaryNoBackup", "SONG.BIN", [](const TBytes& d) { return test::MacBinary(d, 2); },
     TBackup::None, TFileSystem::Full},
    {"MacBinaryBakOnFuse", "SONG.BIN", [](const TBytes& d) { return test::MacBinary(d, 2); },
     TBackup::Bak, TFileSystem::Fuse},
    {"BinHexDollar", "SONG.HQX", [](const TBytes& d) { return test::BinHex(d); }, TBackup::Dollar,
     TFileSystem::Full},
    {"BinHexNoBackupWithoutUnnamedFiles", "SONG.HQX",
     [](const TBytes& d) { return test::BinHex(d); }, TBackup::None, TFileSystem::NoUnnamedFiles},
    {"AppleSingleBakWithoutLinks", "SONG",
     [](const TBytes& d) { return test::AppleSingle(d, 0x00020000); }, TBackup::Bak,
     TFileSystem::NoLinks},
    {"AppleSingleNoBackupWithoutLinks", "SONG",
     [](const TBytes& d) { return test::AppleSingle(d, 0x00010000); }, TBackup::None,
     TFileSystem::NoLinks},
    // Each rename claims its name first, and sets the time of the file it moves.
    {"MacBinaryNoBackupOnFatFuse", "SONG.BIN",
     [](const TBytes& d) { return test::MacBinary(d, 2); }, TBackup::None, TFileSystem::FatFuse},
    {"BinHexBakOnFatFuse", "SONG.HQX", [](const TBytes& d) { return test::BinHex(d); },
     TBackup::Bak, TFileSystem::FatFuse},
    // Mended on the way: the copy is made from the mended data in memory.
    {"DamagedMacBinaryMendedBak", "SONG.BIN",
     [](const TBytes& d) { return test::MacBinary(test::WithoutLastEndOfTrack(d), 2); },
     TBackup::Bak, TFileSystem::Full, true},
    {"DamagedMidiMendedNoBackupOnFuse", "SONG",
     [](const TBytes& d) { return test::WithoutLastEndOfTrack(d); }, TBackup::None,
     TFileSystem::Fuse, true},
};

constexpr const char* RenamedName = "SONG.mid";

std::string RenameBackupName(const TRenameCase& c) {
    const std::string name = c.Name;
    return c.Backup == TBackup::Dollar ? "$" + name.substr(1) : name + ".BAK";
}

// The invariant of a conversion that renames, after any failure or crash: the original's
// name holds the original, or the new name holds the whole MIDI data; the new name never
// holds anything else; a backup is the original, and there is none unless asked for;
// anything else in the folder is a hidden name of ours holding a whole copy, the
// original, or after a crash part of a copy.
void ExpectRenameWhole(const TTempDir& dir, const TRenameCase& c, const TBytes& original,
                       bool crashed, const std::string& where) {
    const std::optional<TBytes> source = Content(dir / c.Name);
    const std::optional<TBytes> result = Content(dir / RenamedName);
    const std::optional<TBytes> backup = Content(dir / RenameBackupName(c));
    EXPECT_TRUE(source == original || result == RenameSong)
        << where << ": neither name holds a whole file";
    EXPECT_TRUE(!source || source == original) << where << ": the original was changed";
    // A crash may leave the empty claim of a name where a rename cannot refuse to replace.
    const auto claim = [&](const std::optional<TBytes>& bytes) {
        return crashed && IsClaim(bytes, c.Fs);
    };
    EXPECT_TRUE(!result || result == RenameSong || claim(result))
        << where << ": the new name holds a part";
    if (c.Backup == TBackup::None) {
        EXPECT_FALSE(backup.has_value()) << where << ": a backup nobody asked for";
    } else {
        EXPECT_TRUE(!backup || backup == original || (claim(backup) && source == original))
            << where << ": the backup is not whole";
    }
    if (!source && c.Backup != TBackup::None) {
        EXPECT_EQ(backup, original) << where << ": converted without its backup";
    }
    for (const std::string& name : test::ListNames(dir.Path())) {
        if (name == c.Name || name == RenamedName || name == RenameBackupName(c))
            continue;
        EXPECT_TRUE(IsLeftoverName(name)) << where << ": " << name << " left";
        const TBytes left = test::ReadBytes(dir / name);
        const bool part = left.size() < RenameSong.size() &&
                          std::equal(left.begin(), left.end(), RenameSong.begin());
        EXPECT_TRUE(left == RenameSong || left == original || (crashed && part))
            << where << ": " << name << " is no copy";
    }
}

void ExpectRenamed(const TTempDir& dir, const TRenameCase& c, const TBytes& original,
                   const std::string& where) {
    std::vector<std::string> names = {RenamedName};
    if (c.Backup != TBackup::None)
        names.push_back(RenameBackupName(c));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(test::ListNames(dir.Path()), names) << where;
    EXPECT_EQ(Content(dir / RenamedName), RenameSong) << where;
    if (c.Backup != TBackup::None) {
        EXPECT_EQ(Content(dir / RenameBackupName(c)), original) << where;
    }
}

class RenameFaultInjection : public testing::TestWithParam<TRenameCase> {};

TEST_P(RenameFaultInjection, EveryFailingCallLeavesANameHoldingAWholeFile) {
    const TRenameCase& c = GetParam();
    const TBytes original = c.Make(RenameSong);
    const int points = RunFaultMatrix(300, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        test::WriteBytes(dir / c.Name, original);
        THost host(c.Backup);
        TFailNth hook(c.Fs, n);
        std::string error;
        {
            THookScope scope(hook);
            try {
                ConvertFile(dir / c.Name, host, {.CodePage = &codepage::Utf8, .Repair = c.Repair});
            } catch (const Exception& e) {
                error = e.Message();
            }
        }
        const std::string where = "call " + std::to_string(n) + " (" + hook.Failed + ")";
        if (hook.Count < n) {
            EXPECT_EQ(error, "");
            ExpectRenamed(dir, c, original, where);
            wentThrough();
            return;
        }
        ExpectRenameWhole(dir, c, original, false, where);
        // A conversion that did not happen says why; no failure passes as success.
        EXPECT_TRUE(test::Exists(dir / RenamedName) || !error.empty()) << where;
        // A file left under a hidden name is named in the message.
        for (const std::string& name : test::ListNames(dir.Path())) {
            if (IsLeftoverName(name)) {
                EXPECT_NE(error.find(dir / name), std::string::npos) << where << ": " << error;
            }
        }
    });
    EXPECT_GT(points, 15);
    std::printf("fault points covered (%s): %d\n", c.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Formats, RenameFaultInjection, testing::ValuesIn(RenameCases),
                         test::TCaseTitle());

class RenameCrashTest : public testing::TestWithParam<TRenameCase> {};

// Killed at any call, a conversion that renames leaves a whole file under a name, and a
// rerun (the tool's, which first finishes what it finds in the folder) ends converted.
TEST_P(RenameCrashTest, KilledAtAnyCallLosesNothingAndARerunFinishes) {
    const TRenameCase& c = GetParam();
    const TBytes original = c.Make(RenameSong);
    const int points = RunFaultMatrix(300, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        test::WriteBytes(dir / c.Name, original);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TKillAt hook(c.Fs, n);
            sys::FaultHook = &hook;
            THost host(c.Backup);
            try {
                ConvertFile(dir / c.Name, host, {.CodePage = &codepage::Utf8, .Repair = c.Repair});
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const std::string where = "killed at call " + std::to_string(n);
        if (!killed) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ExpectRenamed(dir, c, original, where);
            wentThrough();
            return;
        }
        ExpectRenameWhole(dir, c, original, true, where);
        {
            TFailNth fs(c.Fs, 0);
            THookScope scope(fs);
            {
                TDirectory folder = TDirectory::Open(dir.Path());
                for (const TLeftover& left : RecoverFolder(folder, false))
                    EXPECT_TRUE(left.Resolved) << where << ": " << left.Message;
            }
            if (test::Exists(dir / c.Name)) {
                THost host(c.Backup);
                try {
                    ConvertFile(dir / c.Name, host,
                                {.CodePage = &codepage::Utf8, .Repair = c.Repair});
                } catch (const Exception& e) {
                    ADD_FAILURE() << where << ", the rerun: " << e.Message();
                }
            }
        }
        ExpectRenamed(dir, c, original, where + ", after the rerun");
    });
    EXPECT_GT(points, 15);
    std::printf("crash points covered (%s): %d\n", c.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Formats, RenameCrashTest, testing::ValuesIn(RenameCases),
                         test::TCaseTitle());

// Records every call with what it works on.
class TRecorder : public TFileSystemHook {
public:
    explicit TRecorder(TFileSystem fs = TFileSystem::Full) : TFileSystemHook(fs) {}
    std::vector<std::pair<std::string, std::string>> Calls;
    int Before(const char* call, const std::string& subject) override {
        Calls.emplace_back(call, subject);
        return 0;
    }
    // Index of the first call from index from on named call whose subject satisfies
    // test; -1 if none.
    template <class TTest> int Find(const std::string& call, TTest test, int from = 0) const {
        for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < Calls.size(); ++i) {
            if (Calls[i].first == call && test(Calls[i].second))
                return static_cast<int>(i);
        }
        return -1;
    }
};

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class CallOrder : public testing::TestWithParam<TModeCase> {};

// A copy that gets its name before it is on disk can be empty under the file's name
// after a power cut; a rename not yet on disk can come back undone.
TEST_P(CallOrder, CopyIsFlushedBeforeItIsNamedAndTheFolderAfterTheExchange) {
    const TModeCase& mode = GetParam();
    TTempDir dir;
    const std::string file = dir / "FILE.MID", temp = dir / TempFileName;
    test::WriteBytes(file, Original);
    THost host(mode.Backup);
    TRecorder recorder;
    {
        THookScope scope(recorder);
        ConvertFile(file, host, {.CodePage = &codepage::Utf8});
    }
    const auto isFolder = [&](const std::string& s) { return s == dir.Path(); };
    const int copyFlushed =
        recorder.Find("fsync", [&](const std::string& s) { return !isFolder(s); });
    const int copyNamed =
        recorder.Find("linkat", [&](const std::string& s) { return EndsWith(s, "-> " + temp); });
    const int exchanged =
        recorder.Find(mode.Backup == TBackup::None ? "renameat2(RENAME_EXCHANGE)" : "renameat",
                      [&](const std::string& s) { return s == temp + " -> " + file; });
    const int folderFlushed = recorder.Find("fsync", isFolder, exchanged);
    ASSERT_GE(copyFlushed, 0);
    ASSERT_GE(copyNamed, 0);
    ASSERT_GE(exchanged, 0);
    ASSERT_GE(folderFlushed, 0);
    EXPECT_LT(copyFlushed, copyNamed);
    EXPECT_LT(copyNamed, exchanged);
    if (mode.Backup != TBackup::None) {
        const int backupLinked = recorder.Find("linkat", [&](const std::string& s) {
            return s == file + " -> " + (dir / BackupName(mode.Backup));
        });
        ASSERT_GE(backupLinked, 0);
        EXPECT_LT(backupLinked, exchanged) << "the original keeps a name at every instant";
        // Where directory operations may reach the disk out of order, a crash could
        // otherwise keep the rename and lose the backup.
        const int backupFlushed = recorder.Find("fsync", isFolder, backupLinked);
        EXPECT_LT(backupFlushed, exchanged) << "the backup's name is on disk before the rename";
    }
    if (mode.Backup == TBackup::None) {
        // The original, swapped into MID5.TMP, goes only once the swap is on disk.
        const int originalDeleted =
            recorder.Find("unlink", [&](const std::string& s) { return s == temp; });
        EXPECT_LT(folderFlushed, originalDeleted);
        // The name the question proposes is looked at before it is asked; a look makes
        // nothing.
        for (const auto& [call, subject] : recorder.Calls)
            EXPECT_TRUE(call == "stat" || subject.find(".BAK") == std::string::npos)
                << call << " " << subject << ": without a backup no backup name is ever made";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CallOrder, testing::ValuesIn(Modes, Modes + 3), test::TCaseTitle());

// A batch of three files in one folder: ConvertFiles runs them as a group of one and a
// group of two, whose copies share their flushes. Each file has its own content, so a
// copy that lands under another file's name shows.
const char* const BatchNames[] = {"FILEA.MID", "FILEB.MID", "FILEC.MID"};
constexpr std::size_t BatchSize = std::size(BatchNames);

TBytes BatchOriginal(std::size_t k) {
    return test::WrappedMidi(3000 + 100 * k);
}
TBytes BatchStripped(std::size_t k) {
    const TBytes original = BatchOriginal(k);
    return TBytes(original.begin() + 128, original.end());
}
std::string BatchBackupName(std::size_t k, TBackup backup) {
    const std::string name = BatchNames[k];
    return backup == TBackup::Dollar ? "$" + name.substr(1) : name + ".BAK";
}

void WriteBatch(const TTempDir& dir) {
    for (std::size_t k = 0; k < BatchSize; ++k)
        test::WriteBytes(dir / BatchNames[k], BatchOriginal(k));
}

// Converts the batch in one run; each file's error message, empty where it went through.
std::vector<std::string> ConvertBatch(const TTempDir& dir, TBackup backup) {
    std::deque<THost> hosts;
    std::vector<TConvertJob> jobs;
    for (const char* name : BatchNames) {
        TConvertJob& job = jobs.emplace_back();
        job.Path = dir / name;
        job.Host = &hosts.emplace_back(backup);
        job.Options.CodePage = &codepage::Utf8;
    }
    EXPECT_EQ(ConvertFiles(jobs, [](std::size_t) { return true; }), BatchSize);
    std::vector<std::string> errors;
    for (const TConvertJob& job : jobs) {
        errors.emplace_back();
        if (!job.Failure)
            continue;
        try {
            std::rethrow_exception(job.Failure);
        } catch (const Exception& e) {
            errors.back() = e.Message();
        } catch (...) {
            errors.back() = "not of the Exception family";
        }
    }
    return errors;
}

// The batch's invariant: each file as ExpectNothingLost asks, and a MID5.TMP that is a
// whole copy of one of them: a stripped one, or without a backup the original of a file
// already converted.
void ExpectNoBatchFileLost(const TTempDir& dir, TBackup backup, TFileSystem fs,
                           const std::string& where, bool crashed) {
    const std::optional<TBytes> temp = Content(dir / TempFileName);
    bool tempWhole = !temp || (crashed && IsClaim(temp, fs));
    for (std::size_t k = 0; k < BatchSize; ++k) {
        const std::optional<TBytes> source = Content(dir / BatchNames[k]);
        ExpectFileWhole(source, Content(dir / BatchBackupName(k, backup)), BatchOriginal(k),
                        BatchStripped(k), backup, fs, where + ", " + BatchNames[k], crashed);
        tempWhole = tempWhole ||
                    TempIsWholeCopyOf(temp, source, BatchOriginal(k), BatchStripped(k), backup);
    }
    EXPECT_TRUE(tempWhole) << where << ": MID5.TMP is not a whole copy";
}

void ExpectBatchConverted(const TTempDir& dir, TBackup backup, const std::string& where) {
    for (std::size_t k = 0; k < BatchSize; ++k) {
        EXPECT_EQ(Content(dir / BatchNames[k]), BatchStripped(k)) << where << ", " << BatchNames[k];
        EXPECT_EQ(Content(dir / BatchBackupName(k, backup)),
                  backup == TBackup::None ? std::nullopt : std::optional(BatchOriginal(k)))
            << where << ", " << BatchNames[k];
    }
    EXPECT_FALSE(test::Exists(dir / TempFileName)) << where;
}

class BatchFaultInjection : public testing::TestWithParam<TModeCase> {};

TEST_P(BatchFaultInjection, EveryFailingCallLeavesEveryFileOfTheGroupWhole) {
    const TModeCase& mode = GetParam();
    const int points = RunFaultMatrix(400, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        WriteBatch(dir);
        TFailNth hook(mode.Fs, n);
        std::vector<std::string> errors;
        {
            THookScope scope(hook);
            errors = ConvertBatch(dir, mode.Backup);
        }
        const std::string where = "call " + std::to_string(n) + " (" + hook.Failed + ")";
        if (hook.Count < n) {
            for (const std::string& error : errors)
                EXPECT_EQ(error, "") << where;
            ExpectBatchConverted(dir, mode.Backup, where);
            wentThrough();
            return;
        }
        ExpectNoBatchFileLost(dir, mode.Backup, mode.Fs, where, false);
        for (std::size_t k = 0; k < BatchSize; ++k) {
            ASSERT_TRUE(test::Exists(dir / BatchNames[k]))
                << where << ": a single failure leaves " << BatchNames[k] << "'s name empty";
            // A file that was not converted says why; no failure passes as success.
            EXPECT_TRUE(Content(dir / BatchNames[k]) == BatchStripped(k) || !errors[k].empty())
                << where << ", " << BatchNames[k];
        }
        // An original left in MID5.TMP is named by its file's message.
        if (const auto temp = Content(dir / TempFileName); temp && temp != BatchStripped(0) &&
                                                           temp != BatchStripped(1) &&
                                                           temp != BatchStripped(2)) {
            bool named = false;
            for (const std::string& error : errors)
                named = named || error.find("stays as \"" + (dir / TempFileName) + "\"") !=
                                     std::string::npos;
            EXPECT_TRUE(named) << where;
        }
    });
    EXPECT_GT(points, 40);
    std::printf("fault points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchFaultInjection, testing::ValuesIn(Modes), test::TCaseTitle());

class BatchCrashTest : public testing::TestWithParam<TModeCase> {};

TEST_P(BatchCrashTest, KilledAtAnyCallLosesNoFileAndARerunFinishes) {
    const TModeCase& mode = GetParam();
    const int points = RunFaultMatrix(400, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        WriteBatch(dir);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TKillAt hook(mode.Fs, n);
            sys::FaultHook = &hook;
            const auto errors = ConvertBatch(dir, mode.Backup);
            ::_exit(std::all_of(errors.begin(), errors.end(),
                                [](const std::string& e) { return e.empty(); })
                        ? 0
                        : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string where = "killed at call " + std::to_string(n);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ExpectBatchConverted(dir, mode.Backup, where);
            wentThrough();
            return;
        }
        ExpectNoBatchFileLost(dir, mode.Backup, mode.Fs, where, true);
        bool allNamed = true, allConverted = true;
        for (std::size_t k = 0; k < BatchSize; ++k) {
            allNamed = allNamed && test::Exists(dir / BatchNames[k]) &&
                       !IsClaim(Content(dir / BatchNames[k]), mode.Fs);
            allConverted = allConverted && Content(dir / BatchNames[k]) == BatchStripped(k);
        }
        // Without hard links the next run's open names the file to restore; a batch
        // converted already has nothing left to do.
        if (!allNamed || allConverted)
            return;
        // A rerun finishes the job, or says to remove MID5.TMP, and then finishes it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            TFailNth fs(mode.Fs, 0);
            THookScope scope(fs);
            bool leftover = false;
            for (const std::string& error : ConvertBatch(dir, mode.Backup)) {
                if (error.empty())
                    continue;
                ASSERT_NE(error.find("Remove MID5.TMP"), std::string::npos)
                    << where << ": " << error;
                leftover = true;
            }
            if (!leftover)
                break;
            ASSERT_EQ(::unlink((dir / TempFileName).c_str()), 0) << where;
        }
        ExpectBatchConverted(dir, mode.Backup, where + ", after the rerun");
    });
    EXPECT_GT(points, 40);
    std::printf("crash points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchCrashTest, testing::ValuesIn(Modes), test::TCaseTitle());

// A group that mixes a file converted in place with files that are renamed, one copied
// in the kernel and one decoded on the way: each file keeps its own invariant whichever
// call fails or kills the run, and a rerun finishes all of them.
struct TMixedFile {
    const char* Name;
    const char* After;
    TBytes Original;
    TBytes Result;
};

const std::vector<TMixedFile>& MixedFiles() {
    static const std::vector<TMixedFile> files = [] {
        const TBytes a = test::WrappedMidi(3000);
        const TBytes b = test::MakeSong({.Quarters = 300});
        const TBytes c = test::MakeSong({.Quarters = 500});
        return std::vector<TMixedFile>{
            {"A.MID", "A.MID", a, TBytes(a.begin() + 128, a.end())},
            {"B.BIN", "B.mid", test::MacBinary(b, 2), b},
            {"C.HQX", "C.mid", test::BinHex(c), c},
        };
    }();
    return files;
}

std::string MixedBackupName(const TMixedFile& f, TBackup backup) {
    const std::string name = f.Name;
    return backup == TBackup::Dollar ? "$" + name.substr(1) : name + ".BAK";
}

std::vector<std::string> ConvertMixed(const TTempDir& dir, TBackup backup) {
    std::deque<THost> hosts;
    std::vector<TConvertJob> jobs;
    for (const TMixedFile& f : MixedFiles()) {
        if (!test::Exists(dir / f.Name))
            continue;
        TConvertJob& job = jobs.emplace_back();
        job.Path = dir / f.Name;
        job.Host = &hosts.emplace_back(backup);
        job.Options.CodePage = &codepage::Utf8;
    }
    ConvertFiles(jobs, [](std::size_t) { return true; });
    std::vector<std::string> errors;
    for (const TConvertJob& job : jobs) {
        if (!job.Failure)
            continue;
        try {
            std::rethrow_exception(job.Failure);
        } catch (const Exception& e) {
            errors.push_back(e.Message());
        } catch (...) {
            errors.push_back("not of the Exception family");
        }
    }
    return errors;
}

void ExpectNoMixedFileLost(const TTempDir& dir, TBackup backup, TFileSystem fs, bool crashed,
                           const std::string& where) {
    std::set<std::string> known;
    for (const TMixedFile& f : MixedFiles()) {
        const std::optional<TBytes> source = Content(dir / f.Name),
                                    kept = Content(dir / MixedBackupName(f, backup));
        known.insert({f.Name, f.After, MixedBackupName(f, backup)});
        const std::string at = where + ", " + f.Name;
        if (std::string(f.Name) == f.After) {
            ExpectFileWhole(source, kept, f.Original, f.Result, backup, fs, at, crashed);
            continue;
        }
        const std::optional<TBytes> result = Content(dir / f.After);
        const auto claim = [&](const std::optional<TBytes>& bytes) {
            return crashed && IsClaim(bytes, fs);
        };
        EXPECT_TRUE(source == f.Original || result == f.Result) << at << ": no name holds it";
        EXPECT_TRUE(!source || source == f.Original) << at << ": the original was changed";
        EXPECT_TRUE(!result || result == f.Result || claim(result))
            << at << ": the new name holds a part";
        EXPECT_TRUE(backup != TBackup::None || !kept) << at << ": a backup nobody asked for";
        EXPECT_TRUE(!kept || kept == f.Original || (claim(kept) && source == f.Original))
            << at << ": the backup is not whole";
        EXPECT_TRUE(source || backup == TBackup::None || kept == f.Original)
            << at << ": converted without its backup";
    }
    for (const std::string& name : test::ListNames(dir.Path())) {
        if (known.count(name) != 0)
            continue;
        EXPECT_TRUE(IsLeftoverName(name)) << where << ": " << name << " left";
        const TBytes left = test::ReadBytes(dir / name);
        bool whole = false;
        for (const TMixedFile& f : MixedFiles()) {
            const bool part = crashed && left.size() < f.Result.size() &&
                              std::equal(left.begin(), left.end(), f.Result.begin());
            whole = whole || left == f.Result || left == f.Original || part;
        }
        EXPECT_TRUE(whole) << where << ": " << name << " is no copy";
    }
}

void ExpectMixedConverted(const TTempDir& dir, TBackup backup, const std::string& where) {
    std::vector<std::string> names;
    for (const TMixedFile& f : MixedFiles()) {
        EXPECT_EQ(Content(dir / f.After), f.Result) << where << ", " << f.Name;
        names.push_back(f.After);
        if (backup != TBackup::None) {
            EXPECT_EQ(Content(dir / MixedBackupName(f, backup)), f.Original) << where;
            names.push_back(MixedBackupName(f, backup));
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(test::ListNames(dir.Path()), names) << where;
}

void WriteMixed(const TTempDir& dir) {
    for (const TMixedFile& f : MixedFiles())
        test::WriteBytes(dir / f.Name, f.Original);
}

const TModeCase MixedModes[] = {
    {"Bak", TBackup::Bak, TFileSystem::Full},
    {"NoBackupWithoutUnnamedFiles", TBackup::None, TFileSystem::NoUnnamedFiles},
    {"BakWithoutLinks", TBackup::Bak, TFileSystem::NoLinks},
    {"DollarOnFuse", TBackup::Dollar, TFileSystem::Fuse},
};

class MixedBatchFaultInjection : public testing::TestWithParam<TModeCase> {};

TEST_P(MixedBatchFaultInjection, EveryFailingCallLeavesEachFileWhole) {
    const TModeCase& mode = GetParam();
    const int points = RunFaultMatrix(600, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        WriteMixed(dir);
        TFailNth hook(mode.Fs, n);
        std::vector<std::string> errors;
        {
            THookScope scope(hook);
            errors = ConvertMixed(dir, mode.Backup);
        }
        const std::string where = "call " + std::to_string(n) + " (" + hook.Failed + ")";
        if (hook.Count < n) {
            EXPECT_TRUE(errors.empty()) << where;
            ExpectMixedConverted(dir, mode.Backup, where);
            wentThrough();
            return;
        }
        ExpectNoMixedFileLost(dir, mode.Backup, mode.Fs, false, where);
    });
    EXPECT_GT(points, 40);
    std::printf("fault points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, MixedBatchFaultInjection, testing::ValuesIn(MixedModes),
                         test::TCaseTitle());

class MixedBatchCrashTest : public testing::TestWithParam<TModeCase> {};

TEST_P(MixedBatchCrashTest, KilledAtAnyCallLosesNoFileAndARerunFinishes) {
    const TModeCase& mode = GetParam();
    const int points = RunFaultMatrix(600, [&](int n, const auto& wentThrough) {
        TTempDir dir;
        WriteMixed(dir);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TKillAt hook(mode.Fs, n);
            sys::FaultHook = &hook;
            ::_exit(ConvertMixed(dir, mode.Backup).empty() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string where = "killed at call " + std::to_string(n);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ExpectMixedConverted(dir, mode.Backup, where);
            wentThrough();
            return;
        }
        ExpectNoMixedFileLost(dir, mode.Backup, mode.Fs, true, where);
        // The rerun the tool makes: what the folder holds is finished first, then every
        // file still under its own name is converted.
        TFailNth fs(mode.Fs, 0);
        THookScope scope(fs);
        {
            TDirectory folder = TDirectory::Open(dir.Path());
            for (const TLeftover& left : RecoverFolder(folder, false))
                EXPECT_TRUE(left.Resolved) << where << ": " << left.Message;
        }
        for (const std::string& error : ConvertMixed(dir, mode.Backup))
            ADD_FAILURE() << where << ", the rerun: " << error;
        ExpectMixedConverted(dir, mode.Backup, where + ", after the rerun");
    });
    EXPECT_GT(points, 40);
    std::printf("crash points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, MixedBatchCrashTest, testing::ValuesIn(MixedModes),
                         test::TCaseTitle());

class BatchCallOrder : public testing::TestWithParam<TModeCase> {};

// In the group of two, one flush of the file system puts both copies on disk before
// either is named, and the folder is flushed after each exchange that an original's
// delete must follow, and once after the last.
TEST_P(BatchCallOrder, CopiesShareOneFlushBeforeAnyIsNamed) {
    const TModeCase& mode = GetParam();
    TTempDir dir;
    WriteBatch(dir);
    TRecorder recorder;
    {
        THookScope scope(recorder);
        for (const std::string& error : ConvertBatch(dir, mode.Backup))
            ASSERT_EQ(error, "");
    }
    ExpectBatchConverted(dir, mode.Backup, "after the run");
    const std::string temp = dir / TempFileName;
    const auto& calls = recorder.Calls;
    // The second group begins where the first file's work ends: after its last flush.
    std::size_t groupStart = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].first == "open" && calls[i].second == dir / BatchNames[1])
            groupStart = i;
    ASSERT_GT(groupStart, 0u);
    std::vector<std::size_t> syncs, copyFlushes, folderFlushes, named, exchanged, deleted,
        backupsLinked;
    for (std::size_t i = groupStart; i < calls.size(); ++i) {
        const auto& [call, subject] = calls[i];
        if (call == "syncfs")
            syncs.push_back(i);
        else if (call == "fsync" && subject == dir.Path())
            folderFlushes.push_back(i);
        else if (call == "fsync")
            copyFlushes.push_back(i);
        else if (call == "linkat" && EndsWith(subject, "-> " + temp))
            named.push_back(i);
        else if ((call == "renameat" || call == "renameat2(RENAME_EXCHANGE)") &&
                 subject.rfind(temp + " -> ", 0) == 0)
            exchanged.push_back(i);
        else if (call == "unlink" && subject == temp)
            deleted.push_back(i);
        else if (call == "linkat" && subject.find(" -> " + temp) == std::string::npos)
            backupsLinked.push_back(i);
    }
    ASSERT_EQ(syncs.size(), 1u) << "one flush for both copies";
    EXPECT_TRUE(copyFlushes.empty()) << "no copy is flushed on its own";
    ASSERT_EQ(named.size(), 2u);
    ASSERT_EQ(exchanged.size(), 2u);
    EXPECT_LT(syncs[0], named[0]);
    EXPECT_LT(named[0], exchanged[0]);
    EXPECT_LT(exchanged[0], named[1]);
    EXPECT_LT(named[1], exchanged[1]);
    ASSERT_FALSE(folderFlushes.empty());
    EXPECT_GT(folderFlushes.back(), exchanged[1]) << "the folder is flushed after the renames";
    if (mode.Backup != TBackup::None) {
        // Both backups are linked before the one flush of the file system, which puts
        // their names on disk with the copies, before either name changes; the folder is
        // flushed once, after the renames.
        ASSERT_EQ(backupsLinked.size(), 2u);
        EXPECT_LT(backupsLinked[1], syncs[0]);
        EXPECT_EQ(folderFlushes.size(), 1u) << "one flush of the folder for the group";
    }
    if (mode.Backup == TBackup::None) {
        // Each original goes only once its exchange is on disk.
        ASSERT_EQ(deleted.size(), 2u);
        ASSERT_EQ(folderFlushes.size(), 3u);
        EXPECT_LT(exchanged[0], folderFlushes[0]);
        EXPECT_LT(folderFlushes[0], deleted[0]);
        EXPECT_LT(exchanged[1], folderFlushes[1]);
        EXPECT_LT(folderFlushes[1], deleted[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchCallOrder, testing::ValuesIn(Modes, Modes + 3),
                         test::TCaseTitle());

// In a folder that lets nothing go (append-only), a file whose exchange fails leaves its
// copy as MID5.TMP. That fails that file alone: the rest of its group goes through names
// of their own, and the next run clears the copy and converts the file.
TEST(BatchFailure, ACopyLeftInTheWayFailsOnlyItsOwnFile) {
    TTempDir dir;
    WriteBatch(dir);
    const std::string temp = dir / TempFileName;
    struct TAppendOnly : sys::TFaultHook {
        std::string Temp, Refused;
        int Before(const char* call, const std::string& subject) override {
            const std::string name = call;
            if (name == "unlink" && subject == Temp)
                return EPERM;
            if (name == "renameat" && subject == Temp + " -> " + Refused)
                return EPERM;
            return 0;
        }
    } folder;
    folder.Temp = temp;
    folder.Refused = dir / BatchNames[1];
    std::vector<std::string> errors;
    {
        THookScope scope(folder);
        errors = ConvertBatch(dir, TBackup::Bak);
    }
    EXPECT_EQ(errors[0], "");
    EXPECT_NE(errors[1].find("its stripped copy stays as \"" + temp + "\""), std::string::npos)
        << errors[1];
    EXPECT_EQ(errors[2], "") << "the next file of the group goes round the copy";
    EXPECT_EQ(test::ReadBytes(dir / BatchNames[1]), BatchOriginal(1));
    EXPECT_EQ(test::ReadBytes(temp), BatchStripped(1));
    EXPECT_FALSE(test::Exists(dir / BatchBackupName(1, TBackup::Bak)))
        << "the backup link made for it went again";
    for (const std::size_t k : {0, 2})
        EXPECT_EQ(test::ReadBytes(dir / BatchNames[k]), BatchStripped(k));

    for (const std::string& error : ConvertBatch(dir, TBackup::Bak))
        EXPECT_EQ(error, "");
    EXPECT_EQ(test::ReadBytes(dir / BatchNames[1]), BatchStripped(1));
    EXPECT_FALSE(test::Exists(temp));
    for (const std::string& name : test::ListNames(dir.Path()))
        EXPECT_NE(name.rfind(".MID5", 0), 0u) << name;
}

// A disk with room for one copy at a time: a group whose second copy finds it full
// hands that file to the next group, and the run goes on one file at a time, so every
// file converts where one by one all would.
// A disk image's songs taken out: a failing call or a kill at any call leaves no folder
// or the whole one, and the next take-out clears what a kill left.
struct TTakeOutFixture {
    TTempDir Dir;
    TTakeOutFixture() {
        test::WriteBytes(Dir / "Songs.dsk",
                         test::HfsVolume("Songs", {{"Tune", test::Song("fanfare.mid")},
                                                   {"Jazz:Blue", test::Song("lively.mid")}}));
    }
    // The names beside the image, hidden ones too, and whether the folder is whole.
    std::vector<std::string> Names() const { return test::ListNames(Dir.Path()); }
    bool Whole() const {
        return test::Snapshot(Dir / "Songs") ==
               std::map<std::string, TBytes>{{"Tune.mid", test::Song("fanfare.mid")},
                                             {"Jazz/Blue.mid", test::Song("lively.mid")}};
    }
};

// On a file system that one flush puts on disk, and on one where each file needs its own.
class TakeOutFaults : public testing::TestWithParam<TFileSystem> {};

TEST_P(TakeOutFaults, EveryFailingCallLeavesNoFolderOrTheWholeOne) {
    const int points = RunFaultMatrix(300, [&](int n, const auto& wentThrough) {
        TTakeOutFixture f;
        TFailNth fail(GetParam(), n);
        bool done = false;
        {
            THookScope scope(fail);
            try {
                done = TakeOut(f.Dir / "Songs.dsk", {}).Outcome == TTakeOutOutcome::TakenOut;
            } catch (const Exception&) {
            }
        }
        const std::string where = "call " + std::to_string(n) + " (" + fail.Failed + ") failing";
        const std::vector<std::string> names = f.Names();
        if (names == std::vector<std::string>{"Songs.dsk"}) {
            EXPECT_FALSE(done) << where;
        } else {
            ASSERT_EQ(names, (std::vector<std::string>{"Songs", "Songs.dsk"})) << where;
            EXPECT_TRUE(f.Whole()) << where;
        }
        if (fail.Count < n)
            wentThrough();
    });
    EXPECT_GT(points, 20);
}

class TakeOutCrash : public testing::TestWithParam<TFileSystem> {};

TEST_P(TakeOutCrash, KilledAtAnyCallLeavesNoFolderOrTheWholeOneAndTheNextRunClearsUp) {
    const int points = RunFaultMatrix(300, [&](int n, const auto& wentThrough) {
        TTakeOutFixture f;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TKillAt hook(GetParam(), n);
            sys::FaultHook = &hook;
            try {
                TakeOut(f.Dir / "Songs.dsk", {});
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string where = "killed at call " + std::to_string(n);
        if (test::Exists(f.Dir / "Songs")) {
            EXPECT_TRUE(f.Whole()) << where;
        }
        const TTakeOutResult rerun = TakeOut(f.Dir / "Songs.dsk", {});
        EXPECT_EQ(f.Names(), (std::vector<std::string>{"Songs", "Songs.dsk"})) << where;
        EXPECT_TRUE(f.Whole()) << where << ": " << rerun.Status;
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << where;
            wentThrough();
        }
    });
    EXPECT_GT(points, 20);
}

// Records the calls, answering them as the file system would.
class TAnsweringRecorder : public TRecorder {
public:
    explicit TAnsweringRecorder(TFileSystem fs) : TRecorder(fs) {}
    int Before(const char* call, const std::string& subject) override {
        TRecorder::Before(call, subject);
        return Answer(call, subject);
    }
};

class TakeOutCallOrder : public testing::TestWithParam<TFileSystem> {};

TEST_P(TakeOutCallOrder, EveryFileAndFolderIsOnDiskBeforeTheFolderIsNamed) {
    TTakeOutFixture f;
    TAnsweringRecorder calls(GetParam());
    {
        THookScope scope(calls);
        ASSERT_EQ(TakeOut(f.Dir / "Songs.dsk", {}).Outcome, TTakeOutOutcome::TakenOut);
    }
    const auto any = [](const std::string&) { return true; };
    const int named = calls.Find("renameat2(RENAME_NOREPLACE)", [&](const std::string& s) {
        return s.find("/.sveltor-out.") != std::string::npos && EndsWith(s, "/Songs");
    });
    ASSERT_GE(named, 0);
    if (GetParam() == TFileSystem::Full) {
        const int flush = calls.Find("syncfs", any);
        EXPECT_TRUE(flush >= 0 && flush < named);
    } else {
        for (const char* file : {"/Tune.mid", "/Jazz/Blue.mid"}) {
            const int flush =
                calls.Find("fsync", [&](const std::string& s) { return EndsWith(s, file); });
            EXPECT_TRUE(flush >= 0 && flush < named) << file;
        }
    }
    const int jazz = calls.Find("fsync", [](const std::string& s) { return EndsWith(s, "/Jazz"); });
    EXPECT_TRUE(jazz >= 0 && jazz < named);
    const int root = calls.Find("fsync", [](const std::string& s) {
        return s.find("/.sveltor-out.") != std::string::npos &&
               s.find("/Jazz") == std::string::npos;
    });
    EXPECT_TRUE(root >= 0 && root < named);
    EXPECT_GE(calls.Find(
                  "fsync", [&](const std::string& s) { return s == f.Dir.Path(); }, named),
              0)
        << "the parent is not flushed after the rename";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, TakeOutCallOrder,
                         testing::Values(TFileSystem::Full, TFileSystem::NoUnnamedFiles));
INSTANTIATE_TEST_SUITE_P(FileSystems, TakeOutFaults,
                         testing::Values(TFileSystem::Full, TFileSystem::NoUnnamedFiles,
                                         TFileSystem::NoLinks));
INSTANTIATE_TEST_SUITE_P(FileSystems, TakeOutCrash,
                         testing::Values(TFileSystem::Full, TFileSystem::NoUnnamedFiles,
                                         TFileSystem::NoLinks));

TEST(BatchFailure, AFullDiskMakesTheRunGoOneFileAtATime) {
    TTempDir dir;
    WriteBatch(dir);
    const std::string temp = dir / TempFileName;
    struct TRoomForOneCopy : sys::TFaultHook {
        std::string Temp;
        std::set<std::string> Holding; // copies written to since a copy was last named
        int Refused = 0;
        int Before(const char* call, const std::string& subject) override {
            const std::string name = call;
            if (name == "linkat" && EndsWith(subject, "-> " + Temp)) {
                Holding.clear();
            } else if (name == "copy_file_range" || name == "write") {
                if (!Holding.empty() && Holding.count(subject) == 0) {
                    ++Refused;
                    return ENOSPC;
                }
                Holding.insert(subject);
            }
            return 0;
        }
    } disk;
    disk.Temp = temp;
    {
        THookScope scope(disk);
        for (const std::string& error : ConvertBatch(dir, TBackup::Bak))
            EXPECT_EQ(error, "");
    }
    EXPECT_GT(disk.Refused, 0) << "the group did meet the full disk";
    ExpectBatchConverted(dir, TBackup::Bak, "after the run");
    for (const std::string& name : test::ListNames(dir.Path()))
        EXPECT_NE(name.rfind(".MID5", 0), 0u) << name;
}

// On a FUSE disk a flush of the file system does not reach the disk: each copy of the
// group is flushed on its own before it gets its name, and no syncfs is spent.
TEST(BatchOnFuse, EachCopyIsFlushedOnItsOwnBeforeItIsNamed) {
    TTempDir dir;
    WriteBatch(dir);
    TRecorder recorder(TFileSystem::Fuse);
    {
        THookScope scope(recorder);
        for (const std::string& error : ConvertBatch(dir, TBackup::Bak))
            ASSERT_EQ(error, "");
    }
    ExpectBatchConverted(dir, TBackup::Bak, "after the run");
    const std::string temp = dir / TempFileName;
    EXPECT_EQ(recorder.Find("syncfs", [](const std::string&) { return true; }), -1);
    // Without it, the backups' names are put on disk by a flush of the folder between
    // the last backup link and the first rename over a file.
    int lastBackup = -1;
    for (std::size_t i = 0; i < recorder.Calls.size(); ++i)
        if (recorder.Calls[i].first == "linkat" &&
            recorder.Calls[i].second.find(" -> " + temp) == std::string::npos)
            lastBackup = static_cast<int>(i);
    const int firstRename = recorder.Find(
        "renameat", [&](const std::string& s) { return s.rfind(temp + " -> ", 0) == 0; },
        lastBackup);
    const int folderFlush = recorder.Find(
        "fsync", [&](const std::string& s) { return s == dir.Path(); }, lastBackup);
    EXPECT_GE(folderFlush, 0);
    EXPECT_LT(folderFlush, firstRename);
    // However the group orders its work, by the time the k-th copy gets its name at
    // least k copies have been flushed on their own.
    int from = 0;
    for (std::size_t k = 0; k < BatchSize; ++k) {
        const int named = recorder.Find(
            "linkat", [&](const std::string& s) { return EndsWith(s, "-> " + temp); }, from);
        ASSERT_GE(named, 0) << BatchNames[k];
        std::size_t flushed = 0;
        for (int i = 0; i < named; ++i)
            flushed += recorder.Calls[i].first == "fsync" && recorder.Calls[i].second != dir.Path();
        EXPECT_GE(flushed, k + 1) << BatchNames[k] << "'s copy is on disk before it is named";
        from = named + 1;
    }
}

// Whoever may read a folder may lock it. A run waits for such a folder once, then
// passes over its files at once, naming why; other folders go on, and nothing in the
// kept folder is touched.
TEST(Concurrency, AFolderAnotherProcessKeepsIsWaitedForOnceThenPassedOver) {
    TTempDir dir;
    const std::string busy = dir / "busy", free = dir / "free";
    ASSERT_EQ(::mkdir(busy.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(free.c_str(), 0755), 0);
    const TBytes original = test::WrappedMidi(700);
    const std::vector<std::string> paths = {busy + "/A1.MID", busy + "/A2.MID", free + "/B1.MID",
                                            busy + "/A3.MID"};
    for (const std::string& path : paths)
        test::WriteBytes(path, original);
    test::TLockHolder holder(busy);

    std::deque<THost> hosts;
    std::vector<TConvertJob> jobs;
    for (const std::string& path : paths) {
        TConvertJob& job = jobs.emplace_back();
        job.Path = path;
        job.Host = &hosts.emplace_back(TBackup::Bak);
        // The wait is the same, only shorter: the test need not sleep through 10 s.
        job.Options.FolderWaitMs = 300;
    }
    TRecorder recorder;
    std::size_t triesAfterTheWait = 0;
    {
        THookScope scope(recorder);
        ConvertFiles(jobs, [&](std::size_t i) {
            if (i == 0)
                recorder.Calls.clear();
            return true;
        });
        for (const auto& [call, subject] : recorder.Calls)
            triesAfterTheWait += call == "flock" && subject == busy;
    }
    EXPECT_EQ(triesAfterTheWait, 2u) << "one look each for A2 and A3, no wait";
    for (const std::size_t i : {0, 1, 3}) {
        ASSERT_TRUE(jobs[i].Failure) << paths[i];
        try {
            std::rethrow_exception(jobs[i].Failure);
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find("keeps the folder \"" + busy + "\" to itself"),
                      std::string::npos)
                << e.Message();
            EXPECT_NE(e.Message().find("passed over"), std::string::npos) << e.Message();
        }
        EXPECT_EQ(test::ReadBytes(paths[i]), original);
    }
    EXPECT_FALSE(jobs[2].Failure);
    EXPECT_TRUE(Converted(jobs[2].Result.Outcome));
    EXPECT_EQ(test::ListNames(busy), (std::vector<std::string>{"A1.MID", "A2.MID", "A3.MID"}));
}

TEST(Concurrency, TwoProcessesOnOneFileConvertItOnce) {
    TTempDir dir;
    test::WriteBytes(dir / "FILE.MID", Original);
    int asking[2], go[2];
    ASSERT_EQ(::pipe(asking), 0);
    ASSERT_EQ(::pipe(go), 0);

    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        THost host(TBackup::Bak);
        // Holds the file at the question until the second process has tried.
        host.WhileAsking = [&] {
            char c = 'a';
            (void)!::write(asking[1], &c, 1);
            (void)!::read(go[0], &c, 1);
        };
        try {
            ConvertFile(dir / "FILE.MID", host, {.CodePage = &codepage::Utf8});
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(asking[0], &c, 1), 1);

    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        THost host(TBackup::Bak);
        try {
            ConvertFile(dir / "FILE.MID", host, {.CodePage = &codepage::Utf8});
        } catch (const EFOpenError&) {
            ::_exit(3); // refused at the open, as it must be
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the second fails at the open";
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first converts";
    EXPECT_EQ(test::ReadBytes(dir / "FILE.MID"), Stripped) << "stripped once, not twice";
    EXPECT_EQ(test::ReadBytes(dir / "FILE.MID.BAK"), Original);
    for (int fd : {asking[0], asking[1], go[0], go[1]})
        ::close(fd);
}

// Another program's moves, played at one call of the conversion: Act runs before the
// first call that At picks, once.
class TOtherProgram : public sys::TFaultHook {
public:
    std::function<bool(const std::string& call, const std::string& subject)> At;
    std::function<void()> Act;
    // Answers as a FAT disk through FUSE would: no unnamed files, no hard links, no rename
    // that refuses to replace or that swaps.
    bool Fat = false;
    bool Acted = false;
    int Before(const char* call, const std::string& subject) override {
        const std::string name = call;
        if (Fat && name == "open(O_TMPFILE)")
            return EOPNOTSUPP;
        if (Fat && name == "linkat")
            return EPERM;
        if (Fat && (name == "renameat2(RENAME_NOREPLACE)" || name == "renameat2(RENAME_EXCHANGE)"))
            return EINVAL;
        if (!Acted && At(name, subject)) {
            Acted = true;
            Act();
        }
        return 0;
    }
    long FileSystemType(long type) override { return Fat ? FuseType : type; }
};

// Converts path without a backup while other plays its moves; the error's message, or
// empty when it converted.
std::string ConvertWhile(TOtherProgram& other, const std::string& path) {
    THost host(TBackup::None);
    THookScope scope(other);
    try {
        ConvertFile(path, host, {.CodePage = &codepage::Utf8});
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}

struct TRaceCase {
    const char* Title;
    const char* Name; // converted in place when it ends in .MID, renamed to SONG.mid otherwise
};

const TRaceCase RaceCases[] = {{"InPlace", "FILE.MID"}, {"Renaming", "SONG.BIN"}};

class WriteDuringTheLastFlush : public testing::TestWithParam<TRaceCase> {};

// A program appending to the file holds it open through the conversion; its record
// lands while the folder is flushed after the exchange, just before the original, kept
// under a name of ours without a backup, would go. The original goes back to its name
// with the record, and the conversion says why it did not happen.
TEST_P(WriteDuringTheLastFlush, KeepsTheWriteUnderTheFilesName) {
    const TRaceCase& c = GetParam();
    TTempDir dir;
    const std::string path = dir / c.Name;
    test::WriteBytes(path, Original);
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const TBytes record = {'r', 'e', 'c', 'o', 'r', 'd'};
    TOtherProgram other;
    bool exchanged = false;
    other.At = [&](const std::string& call, const std::string& subject) {
        exchanged = exchanged ||
                    (call.rfind("renameat", 0) == 0 && subject.find(path) != std::string::npos);
        return exchanged && call == "fsync" && subject == dir.Path();
    };
    other.Act = [&] { ASSERT_EQ(::write(writer, record.data(), record.size()), 6); };
    const std::string error = ConvertWhile(other, path);
    ::close(writer);
    ASSERT_TRUE(other.Acted);
    EXPECT_NE(error.find("Another program changed the file"), std::string::npos) << error;
    TBytes written = Original;
    written.insert(written.end(), record.begin(), record.end());
    EXPECT_EQ(test::ReadBytes(path), written);
    EXPECT_EQ(test::ListNames(dir.Path()), std::vector<std::string>{c.Name});
}

INSTANTIATE_TEST_SUITE_P(Exchanges, WriteDuringTheLastFlush, testing::ValuesIn(RaceCases),
                         test::TCaseTitle());

// On a FAT disk through FUSE no rename refuses to replace. A file another program makes
// under the new name just before the rename must not be replaced: the name is claimed
// first, so the other program is the one told the name is taken, or it got there first
// and the conversion is refused.
TEST(RaceOnFuse, TheNewNameNeverReplacesAnotherProgramsFile) {
    const TBytes song = test::MakeSong({.Quarters = 80});
    const TBytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    for (const char* moment : {"renameat", "open"}) {
        TTempDir dir;
        test::WriteBytes(dir / "SONG.BIN", test::MacBinary(song, 2));
        const std::string target = dir / "SONG.mid";
        TOtherProgram other;
        other.Fat = true;
        other.At = [&](const std::string& call, const std::string& subject) {
            const bool toTarget =
                subject == target || subject.find("-> " + target) != std::string::npos;
            return call == moment && toTarget;
        };
        bool made = false;
        other.Act = [&] {
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            made = fd >= 0;
            if (made) {
                EXPECT_EQ(::write(fd, theirs.data(), theirs.size()), 6);
                ::close(fd);
            }
        };
        const std::string error = ConvertWhile(other, dir / "SONG.BIN");
        ASSERT_TRUE(other.Acted) << moment;
        if (made) {
            EXPECT_EQ(test::ReadBytes(target), theirs) << moment << ": their file was replaced";
            EXPECT_EQ(test::ReadBytes(dir / "SONG.BIN"), test::MacBinary(song, 2)) << moment;
            EXPECT_NE(error, "") << moment;
        } else {
            EXPECT_EQ(error, "") << moment;
            EXPECT_EQ(test::ReadBytes(target), song) << moment;
        }
    }
}

// fusefat sets a file's times when it is renamed. The conversion that renames takes
// the original from its name and looks at it again: the times its own rename set are
// no write, but a write, of any size, still is.
struct TTimeCase {
    const char* Title;
    bool Converts;
    void (*Write)(const std::string& path); // what else happens at the rename, if anything
};

const TTimeCase TimeCases[] = {
    {"OnlyTheTimes", true, nullptr},
    {"AnAppend", false,
     [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         EXPECT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
     }},
    {"AWriteOfTheSameSize", false,
     [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, "x", 1, 1), 1);
         ::close(fd);
     }},
};

class RenameThatSetsTheTime : public testing::TestWithParam<TTimeCase> {};

TEST_P(RenameThatSetsTheTime, IsNoWriteButAWriteStillIs) {
    const TTimeCase& c = GetParam();
    const TBytes song = test::MakeSong({.Quarters = 80});
    const TBytes original = test::MacBinary(song, 2);
    TTempDir dir;
    test::WriteBytes(dir / "SONG.BIN", original);
    TOtherProgram other;
    other.Fat = true;
    // The rename of the original away from its name, then the next call: the file
    // system has set its times by then.
    std::string renamedTo;
    other.At = [&](const std::string& call, const std::string& subject) {
        const std::string from = dir / "SONG.BIN -> ";
        if (call == "renameat" && subject.rfind(from, 0) == 0) {
            renamedTo = subject.substr(from.size());
            return false;
        }
        return !renamedTo.empty();
    };
    other.Act = [&] {
        const timespec later[2] = {{::time(nullptr) + 10, 0}, {::time(nullptr) + 10, 0}};
        if (c.Write != nullptr)
            c.Write(renamedTo);
        ASSERT_EQ(::utimensat(AT_FDCWD, renamedTo.c_str(), later, 0), 0);
    };
    const std::string error = ConvertWhile(other, dir / "SONG.BIN");
    ASSERT_TRUE(other.Acted);
    if (c.Converts) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(test::ListNames(dir.Path()), std::vector<std::string>{"SONG.mid"});
        EXPECT_EQ(test::ReadBytes(dir / "SONG.mid"), song);
    } else {
        EXPECT_NE(error.find("Another program changed the file"), std::string::npos) << error;
        EXPECT_EQ(test::ListNames(dir.Path()), std::vector<std::string>{"SONG.BIN"});
        EXPECT_NE(test::ReadBytes(dir / "SONG.BIN"), original) << "the write is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameThatSetsTheTime, testing::ValuesIn(TimeCases),
                         test::TCaseTitle());

} // namespace
} // namespace sveltor
