// Taking MIDI files out of disk images and archives made by hfsutils and by their layouts.
#include "convert/TakeOut.h"

#include "MacFixtures.h"
#include "TestFiles.h"
#include "files/Exception.h"
#include "formats/Wrappers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sveltor::test {
namespace {

// What a container of the songs below must give: each song by its path in the new
// folder.
std::map<std::string, TBytes> Expected() {
    // The songs gain ".mid", MacBinary is taken off "Lively.bin", and HFS ':' paths become '/'
    // folders.
    return {{"Fanfare.mid", Song("fanfare.mid")}, {"Jazz/Lively.mid", Song("lively.mid")}};
}

// Two songs, one of them wrapped in MacBinary as a Mac kept a downloaded file, and a text.
std::vector<THfsFixtureFile> VolumeFiles() {
    // The third and fourth fields are the HFS type and creator. The text file is not MIDI, so it
    // must be reported in Left.
    return {{"Fanfare", Song("fanfare.mid")},
            {"Jazz:Lively.bin", MacBinary(Song("lively.mid"), 2), "BINA", "dCpy"},
            {"Jazz:Read Me", Text("Play them loud.\n"), "TEXT", "ttxt"}};
}

const TBytes& Volume() {
    // Built once and shared by every case that uses it.
    static const TBytes volume = HfsVolume("Songs", VolumeFiles());
    return volume;
}

// The same three files as StuffIt 1.5 entries, so archives and volumes must give the same
// Expected.
TBytes Archive() {
    std::vector<TStuffItEntry> entries;
    for (const THfsFixtureFile& file : VolumeFiles())
        entries.push_back({file.Path, file.Data, file.Type, file.Creator});
    return StuffIt15(entries);
}

struct TContainerCase {
    const char* Name; // the container's file name
    // A function, so each test builds its own container bytes.
    std::function<TBytes()> Make;
    const char* Folder; // where the songs go
    // Non-empty only for Two.cdr. Its folder is named after the container, with the "Songs" volume
    // beneath it.
    const char* Prefix; // the songs' folder inside it
};

class ContainerKinds : public testing::TestWithParam<TContainerCase> {};

// Three runs on the same container. The dry run makes nothing. The real run makes the folder and
// leaves the container byte-for-byte unchanged. The third run finds that folder and reports
// AlreadyOut.
TEST_P(ContainerKinds, GiveEachMidiFileByteForByteLeaveTheRestAndASecondRunMakesNothing) {
    const TContainerCase& c = GetParam();
    TTempDir dir;
    const TBytes container = c.Make();
    WriteBytes(dir / c.Name, container);

    const TTakeOutResult dry = TakeOut(dir / c.Name, {.DryRun = true});
    EXPECT_EQ(dry.Outcome, TTakeOutOutcome::WouldTakeOut) << dry.Status;
    EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{c.Name})
        << "a dry run made something";

    const TTakeOutResult result = TakeOut(dir / c.Name, {});
    ASSERT_EQ(result.Outcome, TTakeOutOutcome::TakenOut) << result.Status;
    EXPECT_EQ(result.Folder, dir / c.Folder);
    EXPECT_EQ(result.Status, std::string("Took 2 MIDI files out into \"") + c.Folder + "\"");
    std::map<std::string, TBytes> expected;
    for (const auto& [path, bytes] : Expected())
        expected[c.Prefix + path] = bytes;
    EXPECT_EQ(Snapshot(dir / c.Folder), expected);
    ASSERT_EQ(result.Left.size(), 1u);
    // Entries left behind are named by their '/' path inside the container, with the prefix.
    EXPECT_EQ(result.Left[0].Entry, std::string(c.Prefix) + "Jazz/Read Me");
    EXPECT_EQ(ReadBytes(dir / c.Name), container) << "the container changed";

    const TTakeOutResult again = TakeOut(dir / c.Name, {});
    EXPECT_EQ(again.Outcome, TTakeOutOutcome::AlreadyOut) << again.Status;
    EXPECT_EQ(again.Folder, dir / c.Folder);
    // The third run must make no second folder, such as one with a number.
    EXPECT_EQ(ListNames(dir.Path()), (std::vector<std::string>{c.Folder, c.Name}));
}

// Wrappers are stacked around one volume or archive. A DiskCopy image inside MacBinary, BinHex
// around StuffIt, and MacBinary around a self-extracting archive must all lose every extension,
// giving "Songs".
INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerKinds,
    testing::Values(
        TContainerCase{"Songs.dsk", [] { return Volume(); }, "Songs", ""},
        TContainerCase{"Songs.image", [] { return DiskCopy42(Volume()); }, "Songs", ""},
        TContainerCase{"Songs.image.bin", [] { return MacBinary(DiskCopy42(Volume()), 2, "dImg"); },
                       "Songs", ""},
        TContainerCase{"Songs.toast", [] { return PartitionedDisk({Volume()}); }, "Songs", ""},
        TContainerCase{"Hybrid.iso", [] { return PartitionedDisk({Volume()}, true); }, "Hybrid",
                       ""},
        TContainerCase{"Two.cdr",
                       [] {
                           return PartitionedDisk({Volume(), HfsVolume("Empty", {})});
                       },
                       "Two", "Songs/"},
        TContainerCase{"Songs.sit", [] { return Archive(); }, "Songs", ""},
        TContainerCase{"Songs.sit.hqx", [] { return BinHex(Archive()); }, "Songs", ""},
        TContainerCase{"Songs.sea.bin", [] { return MacBinary(Archive(), 2, "APPL"); }, "Songs",
                       ""}),
    [](const testing::TestParamInfo<TContainerCase>& param) {
        // Test names allow only letters, digits and underscores, so dots become underscores.
        std::string name = param.param.Name;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// The fixtures hold what they should as tools that are not ours read them.
TEST(ContainerFixtures, AreReadBackByHfsutilsAndLsar) {
    TTempDir dir;
    WriteBytes(dir / "disk.toast", PartitionedDisk({Volume()}, true));
    // HOME is set to the temporary folder so hfsutils keeps its record of the mounted volume
    // there. The 1 tells hmount which partition to mount.
    const TRunResult hfs = RunProgram(
        "/bin/sh", {"-c", "HOME=$PWD; hmount disk.toast 1 >/dev/null && hls -R && humount"},
        dir.Path());
    EXPECT_EQ(hfs.ExitCode, 0) << hfs.Err;
    EXPECT_NE(hfs.Out.find("Fanfare"), std::string::npos) << hfs.Out;
    EXPECT_NE(hfs.Out.find("Lively.bin"), std::string::npos) << hfs.Out;

    WriteBytes(dir / "songs.sit", Archive());
    // lsar -t tests the archive, and it must list the MacBinary file under its folder.
    const TRunResult lsar = RunProgram("/usr/bin/lsar", {"-t", "songs.sit"}, dir.Path());
    EXPECT_EQ(lsar.ExitCode, 0) << lsar.Out << lsar.Err;
    EXPECT_NE(lsar.Out.find("Jazz/Lively.bin"), std::string::npos) << lsar.Out;
}

TEST(TakeOut, ATakenNameGetsANumberAndTheFolderHoldingThemIsFoundOnTheNextRun) {
    TTempDir dir;
    WriteBytes(dir / "Songs.sit", Archive());
    // "Songs" is taken by another's folder and "Songs (2)" by a file, so the folder must be "Songs
    // (3)" and the foreign file stays untouched.
    MakeDirs(dir / "Songs");
    WriteBytes(dir / "Songs/mine.txt", Text("someone else's"));
    WriteBytes(dir / "Songs (2)", Text("a file"));
    const TTakeOutResult result = TakeOut(dir / "Songs.sit", {});
    EXPECT_EQ(result.Folder, dir / "Songs (3)") << result.Status;
    EXPECT_EQ(ReadBytes(dir / "Songs/mine.txt"), Text("someone else's"));
    // The second run must recognise "Songs (3)" as this container's folder rather than look only
    // at "Songs".
    const TTakeOutResult again = TakeOut(dir / "Songs.sit", {});
    EXPECT_EQ(again.Outcome, TTakeOutOutcome::AlreadyOut);
    EXPECT_EQ(again.Folder, dir / "Songs (3)");
}

TEST(TakeOut, NamesFromTheContainerNeverLeaveTheNewFolder) {
    TTempDir dir;
    const TBytes song = Song("fanfare.mid");
    // The literal is split so that \x01 does not run on into the hex digit b.
    WriteBytes(dir / "Bad.sit", StuffIt15({{"..", song},
                                           {".", song},
                                           {"a\x01"
                                            "b\x7F",
                                            song},
                                           {"Tune", song},
                                           {"tune.mid", song},
                                           {"..:..:Up", song}}));
    const TTakeOutResult result = TakeOut(dir / "Bad.sit", {});
    ASSERT_EQ(result.Outcome, TTakeOutOutcome::TakenOut) << result.Status;
    EXPECT_EQ(ListNames(dir.Path()), (std::vector<std::string>{"Bad", "Bad.sit"}));
    const std::map<std::string, TBytes> made = Snapshot(dir / "Bad");
    // All six entries come out, and none may land beside Bad.sit or above it.
    EXPECT_EQ(made.size(), 6u);
    for (const auto& [path, bytes] : made) {
        EXPECT_EQ(bytes, song) << path;
        for (const char c : path)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << path;
    }
    // Two names that are one once a file system ignores case: each file has its own.
    EXPECT_TRUE(made.count("Tune.mid") == 1 && made.count("tune (2).mid") == 1) << made.size();
}

TEST(TakeOut, ASongWhoseWrapperIsDamagedStaysInsideAndTheOthersComeOut) {
    TTempDir dir;
    TBytes broken = BinHex(Song("lively.mid"));
    // A letter of the encoded data, past the header: the data fork's CRC fails.
    broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
    WriteBytes(dir / "Songs.dsk", HfsVolume("Songs", {{"Fanfare", Song("fanfare.mid")},
                                                      {"Lively.hqx", broken, "TEXT"}}));
    const TTakeOutResult result = TakeOut(dir / "Songs.dsk", {});
    ASSERT_EQ(result.Outcome, TTakeOutOutcome::TakenOut) << result.Status;
    EXPECT_EQ(Snapshot(dir / "Songs"),
              (std::map<std::string, TBytes>{{"Fanfare.mid", Song("fanfare.mid")}}));
    ASSERT_EQ(result.Left.size(), 1u);
    EXPECT_EQ(result.Left[0].Entry, "Lively.hqx");
    EXPECT_NE(result.Left[0].What.find("CRC"), std::string::npos) << result.Left[0].What;
}

TEST(TakeOut, AContainerWithoutMidiFilesMakesNoFolder) {
    TTempDir dir;
    WriteBytes(dir / "Docs.dsk", HfsVolume("Docs", {{"Read Me", Text("hello"), "TEXT", "ttxt"}}));
    const TTakeOutResult result = TakeOut(dir / "Docs.dsk", {});
    EXPECT_EQ(result.Outcome, TTakeOutOutcome::NoMidi);
    EXPECT_EQ(result.Status, "No MIDI file inside");
    EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"Docs.dsk"});
}

TEST(TakeOut, ADiskCopyImageWhoseChecksumFailsIsRefusedWithNothingMade) {
    TTempDir dir;
    TBytes image = DiskCopy42(Volume());
    // Flips every bit of one byte in the image, so DiskCopy's checksum must fail before anything
    // is written.
    image[84 + 40000] ^= 0xFF;
    WriteBytes(dir / "Songs.image", image);
    try {
        TakeOut(dir / "Songs.image", {});
        FAIL() << "took files out of a damaged image";
    } catch (const EDamagedData& e) {
        EXPECT_NE(std::string(e.what()).find("checksum"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"Songs.image"});
}

TEST(TakeOut, AFullDiskLeavesNoFolderBehind) {
    TTempDir dir;
    WriteBytes(dir / "Songs.dsk", Volume());
    {
        // While this limit is in scope TakeOut throws EWriteError. Once it ends the same call
        // succeeds, so the failed run left nothing behind that blocks it.
        TFileSizeLimit limit(1000);
        EXPECT_THROW(TakeOut(dir / "Songs.dsk", {}), EWriteError);
    }
    EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"Songs.dsk"});
    EXPECT_EQ(TakeOut(dir / "Songs.dsk", {}).Outcome, TTakeOutOutcome::TakenOut);
}

// Each entry is told before it is looked at, for a progress bar; a stop asked for there
// leaves nothing made, and the next take-out makes the whole folder. An archive's entries
// come from unar as it runs, which the stop ends.
TEST(TakeOut, EachEntryIsToldAndAStopLeavesNothingMade) {
    // An archive and a volume, since they list entries by different routes.
    for (const auto& [name, bytes] : {std::pair{"Songs.sit", Archive()}, {"Songs.dsk", Volume()}}) {
        TTempDir dir;
        WriteBytes(dir / name, bytes);
        std::vector<std::string> told;
        // Each callback records the entry and returns false at the stopAt-th one. With 2, the
        // second entry stops the take-out with EAbort. With 100, these small containers never
        // stop, and every entry must be told once.
        const auto tell = [&told](std::size_t stopAt) {
            return [&told, stopAt](const std::string& entry) {
                told.push_back(entry);
                return told.size() < stopAt;
            };
        };
        EXPECT_THROW(TakeOut(dir / name, {.OnEntry = tell(2)}), EAbort) << name;
        EXPECT_EQ(told.size(), 2U) << name;
        EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{name});

        told.clear();
        const TTakeOutResult done = TakeOut(dir / name, {.OnEntry = tell(100)});
        EXPECT_EQ(done.Outcome, TTakeOutOutcome::TakenOut) << name;
        EXPECT_EQ(told.size(), done.Taken.size() + done.Left.size()) << name;
    }
}

// lsar and unar as PATH finds them: none, or a unar that never stops giving bytes.
class TPath {
public:
    // Replaces PATH for the object's lifetime.
    explicit TPath(const std::string& folder) : FOld(std::getenv("PATH")) {
        ::setenv("PATH", folder.c_str(), 1);
    }
    // Restores the saved PATH, so later tests find their programs again.
    ~TPath() { ::setenv("PATH", FOld.c_str(), 1); }

private:
    std::string FOld;
};

TEST(TakeOut, WithoutUnarAnArchiveIsRefusedNamingThePackage) {
    TTempDir dir, empty;
    WriteBytes(dir / "Songs.sit", Archive());
    // PATH names only an empty folder, so neither unar nor lsar can be found. The refusal must
    // name the package and make nothing.
    TPath path(empty.Path());
    try {
        TakeOut(dir / "Songs.sit", {});
        FAIL();
    } catch (const EHelperError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Reading StuffIt and Compact Pro archives needs unar, from the package "
                  "\"unar\"; install it with \"apt install unar\"");
    }
    EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"Songs.sit"});
}

TEST(TakeOut, AnArchiveThatDecompressesWithoutEndIsStopped) {
    TTempDir dir, bin;
    WriteBytes(dir / "Songs.sit", Archive());
    // The real lsar lists the entries; this unar gives bytes for ever, as a bomb would.
    ASSERT_EQ(::symlink("/usr/bin/lsar", (bin / "lsar").c_str()), 0);
    WriteBytes(bin / "unar", Text("#!/bin/sh\nexec yes\n"));
    ::chmod((bin / "unar").c_str(), 0755);
    // The fake bin comes first. /usr/bin and /bin still supply sh and yes to the fake unar.
    TPath path(bin.Path() + ":/usr/bin:/bin");
    try {
        TakeOut(dir / "Songs.sit", {});
        FAIL();
    } catch (const EDamagedData& e) {
        // Output larger than lsar's listing is counted as damage, and the take-out is stopped.
        EXPECT_NE(std::string(e.what()).find("more bytes than it lists"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"Songs.sit"});
}

TEST(ContainerFolderName, TakesOffTheContainersExtensions) {
    // Known extensions come off one after another, with case ignored. A name that would be left
    // empty stays whole, and dots that come before the extensions stay.
    const std::pair<const char*, const char*> cases[] = {
        {"Songs.sit.hqx", "Songs"}, {"Songs.sea.bin", "Songs"}, {"Disk.image", "Disk"},
        {"CD.toast", "CD"},         {"Songs", "Songs"},         {"My.Songs.SIT", "My.Songs"},
        {".sit", ".sit"},           {"a.b.dsk", "a.b"},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(ContainerFolderName(name), folder) << name;
}

TEST(TakeOutQuestion, NamesTheCountTheContainerAndTheFolder) {
    EXPECT_EQ(TakeOutQuestion(12, "Songs.sit", "Songs"),
              "Take the 12 MIDI files out of \"Songs.sit\" into \"Songs\"?");
    // A count of one uses the singular wording with no number.
    EXPECT_EQ(TakeOutQuestion(1, "A.dsk", "A"), "Take the MIDI file out of \"A.dsk\" into \"A\"?");
}

} // namespace
} // namespace sveltor::test
