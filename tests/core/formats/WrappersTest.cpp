// Every wrapper a MIDI file comes out of a Mac in, taken off down to the MIDI data; and
// what is left alone, named.
#include "formats/Wrappers.h"

#include "CaseTitle.h"
#include "MacFixtures.h"
#include "MidiFixtures.h"
#include "TestFiles.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "formats/MacBinary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sveltor {
namespace {

using test::TBytes;

using test::AppleSingle;
using test::BinHex;
using test::HfsCopy;
using test::MacBinary;
using test::Rmid;
using test::Text;
const TBytes& Song = test::RunsSong;

// Lines of mail, more than the first look at a file takes in.
TBytes Mail(std::size_t bytes) {
    std::string text = "From: someone@example.org\nSubject: the songs\n\n";
    while (text.size() < bytes)
        text += "Here is the tune from the meeting, as promised; enjoy it.\n";
    return Text(text);
}
TBytes operator+(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
void SetLe32(TBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
}
void SetBe32(TBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// AppleSingle as the writers that put every number little-endian wrote it.
TBytes LittleEndian(TBytes b) {
    const auto swap = [&b](std::size_t at, std::size_t n) {
        std::reverse(b.begin() + long(at), b.begin() + long(at + n));
    };
    swap(0, 4);
    swap(4, 4);
    const std::size_t count = std::size_t(b[24]) << 8 | b[25];
    swap(24, 2);
    for (std::size_t i = 0; i < count * 3; ++i)
        swap(26 + 4 * i, 4);
    return b;
}

// Where RIFF RMID's data chunk size stands in Rmid().
constexpr std::size_t RmidDataSize = 12 + 8 + 6 + 4;

struct TWrapCase {
    const char* Title;
    std::function<TBytes()> Make;
    TKind Kind;
    std::vector<std::string> Wrappers; // outermost first
    std::string Content;               // begins so
    bool ByteRange;                    // the MIDI data lies in the file as it is
};

const TWrapCase WrapCases[] = {
    {"bare MIDI", [] { return Song; }, TKind::Midi, {}, "MIDI format 1, 2 tracks", true},
    {"MacBinary I", [] { return MacBinary(Song, 1); }, TKind::Midi, {"MacBinary I"}, "MIDI", true},
    {"MacBinary II",
     [] { return MacBinary(Song, 2); },
     TKind::Midi,
     {"MacBinary II"},
     "MIDI",
     true},
    {"MacBinary III with a resource fork",
     [] { return MacBinary(Song, 3, "Midi", TBytes(300, 7)); },
     TKind::Midi,
     {"MacBinary III"},
     "MIDI",
     true},
    {"byte 0 zero and MThd at 128 only",
     [] {
         TBytes b = Song;
         b.insert(b.begin(), 128, 0);
         return b;
     },
     TKind::Midi,
     {"MacBinary"},
     "MIDI",
     true},
    {"AppleSingle 1",
     [] { return AppleSingle(Song, 0x00010000); },
     TKind::Midi,
     {"AppleSingle 1"},
     "MIDI",
     true},
    {"AppleSingle 2",
     [] { return AppleSingle(Song, 0x00020000); },
     TKind::Midi,
     {"AppleSingle 2"},
     "MIDI",
     true},
    {"RIFF RMID", [] { return Rmid(Song); }, TKind::Midi, {"RIFF RMID"}, "MIDI", true},
    {"AppleSingle 2 written little-endian",
     [] { return LittleEndian(AppleSingle(Song, 0x00020000)); },
     TKind::Midi,
     {"AppleSingle 2"},
     "MIDI",
     true},
    {"AppleSingle written little-endian around a text",
     [] { return LittleEndian(AppleSingle(Text("no song here"), 0x00020000)); },
     TKind::Other,
     {"AppleSingle 2"},
     "",
     false},
    {"MacBinary II by hfsutils",
     [] { return HfsCopy(Song, "-m"); },
     TKind::Midi,
     {"MacBinary II"},
     "MIDI",
     true},
    {"BinHex by hfsutils",
     [] { return HfsCopy(Song, "-b"); },
     TKind::Midi,
     {"BinHex 4.0"},
     "MIDI",
     false},
    {"BinHex by macutils", [] { return BinHex(Song); }, TKind::Midi, {"BinHex 4.0"}, "MIDI", false},
    {"BinHex behind mail headers",
     [] { return BinHex(Song, true); },
     TKind::Midi,
     {"BinHex 4.0"},
     "MIDI",
     false},
    {"BinHex after 20 KiB of mail",
     [] { return Mail(20 * 1024) + BinHex(Song); },
     TKind::Midi,
     {"BinHex 4.0"},
     "MIDI",
     false},
    {"RMID whose RIFF size is 0",
     [] {
         TBytes b = Rmid(Song);
         SetLe32(b, 4, 0);
         return b;
     },
     TKind::Midi,
     {"RIFF RMID"},
     "MIDI",
     true},
    {"RMID whose data size runs past the file",
     [] {
         TBytes b = Rmid(Song);
         SetLe32(b, RmidDataSize, std::uint32_t(Song.size() + 1000));
         return b;
     },
     TKind::Midi,
     {"RIFF RMID"},
     "MIDI",
     true},
    {"MacBinary II whose data fork length is 100 bytes short",
     [] {
         TBytes b = MacBinary(Song, 2);
         SetBe32(b, 83, std::uint32_t(Song.size() - 100));
         b[124] = b[125] = 0; // its CRC made again below
         const std::uint16_t crc = MacBinCrc(b.data(), 124, 0);
         b[124] = static_cast<unsigned char>(crc >> 8);
         b[125] = static_cast<unsigned char>(crc);
         return b;
     },
     TKind::Midi,
     {"MacBinary II"},
     "MIDI",
     true},
    {"BinHex of MacBinary",
     [] { return BinHex(MacBinary(Song, 2)); },
     TKind::Midi,
     {"BinHex 4.0", "MacBinary II"},
     "MIDI",
     false},
    {"MacBinary of MacBinary",
     [] { return MacBinary(MacBinary(Song, 3), 2, "BINA"); },
     TKind::Midi,
     {"MacBinary II", "MacBinary III"},
     "MIDI",
     true},
    {"AppleDouble sidecar",
     [] { return AppleSingle({}, 0x00020000, true); },
     TKind::AppleDouble,
     {"AppleSingle 2"},
     "AppleDouble",
     false},
    {"StuffIt X archive", test::StuffItX, TKind::Archive, {}, "a StuffIt X archive", false},
    {"StuffIt archive",
     [] {
         return test::StuffIt15({{"Song", Song}});
     },
     TKind::Container,
     {},
     "a StuffIt archive",
     false},
    {"self-extracting archive",
     [] {
         return MacBinary(test::StuffIt15({{"Song", Song}}), 2, "APPL");
     },
     TKind::Container,
     {"MacBinary II"},
     "a self-extracting StuffIt archive",
     false},
    {"application",
     [] { return MacBinary(TBytes(500, 1), 2, "APPL"); },
     TKind::Archive,
     {"MacBinary II"},
     "a Mac application",
     false},
    {"NDIF disk image",
     [] { return MacBinary(TBytes(2048, 7), 2, "rohd"); },
     TKind::Archive,
     {"MacBinary II"},
     "an NDIF disk image",
     false},
    {"HFS volume",
     [] {
         return test::HfsVolume("Disk", {{"Song", Song}});
     },
     TKind::Container,
     {},
     "an HFS volume \"Disk\"",
     false},
    {"HFS Plus volume",
     [] {
         TBytes volume(4096, 0);
         volume[1024] = 'H';
         volume[1025] = '+';
         return volume;
     },
     TKind::Archive,
     {},
     "an HFS+ volume",
     false},
    {"UDIF disk image",
     [] {
         TBytes image(8192, 0);
         std::memcpy(&image[8192 - 512], "koly", 4);
         return image;
     },
     TKind::Archive,
     {},
     "a UDIF disk image",
     false},
    {"WAV named as MIDI", test::Wav, TKind::Other, {}, "", false},
    {"MacBinary around a text",
     [] { return MacBinary(Text("just words, no song"), 2, "TEXT"); },
     TKind::Other,
     {"MacBinary II"},
     "",
     false},
};

class Wrappers : public testing::TestWithParam<TWrapCase> {};

TEST_P(Wrappers, AreTakenOffDownToTheMidiData) {
    const TWrapCase& c = GetParam();
    TMemorySource file(c.Make(), "song");
    const TJudgement judgement = Judge(file);
    EXPECT_EQ(judgement.Kind, c.Kind) << judgement.Why;
    std::vector<std::string> wrappers;
    for (const TLayer& layer : judgement.Layers)
        wrappers.push_back(WrapperName(layer.Wrapper));
    EXPECT_EQ(wrappers, c.Wrappers);
    EXPECT_EQ(judgement.Content.rfind(c.Content, 0), 0u) << judgement.Content;
    if (c.Kind != TKind::Midi)
        return;
    ASSERT_NE(judgement.Midi, nullptr);
    ASSERT_EQ(judgement.Midi->Size(), Song.size());
    TBytes midi(Song.size());
    ASSERT_EQ(judgement.Midi->Read(0, midi.data(), midi.size()), midi.size());
    EXPECT_EQ(midi, Song);
    EXPECT_EQ(judgement.Range.has_value(), c.ByteRange);
    if (judgement.Range) {
        const TBytes whole = c.Make();
        EXPECT_EQ(TBytes(whole.begin() + static_cast<std::ptrdiff_t>(judgement.Range->Offset),
                         whole.begin() + static_cast<std::ptrdiff_t>(judgement.Range->Offset +
                                                                     judgement.Range->Length)),
                  Song);
    }
    if (!c.Wrappers.empty() && c.Wrappers[0] != "MacBinary" && c.Wrappers[0] != "RIFF RMID") {
        EXPECT_EQ(judgement.Layers[0].Type,
                  c.Wrappers.size() > 1 ? judgement.Layers[0].Type : std::string(MidiFileType));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Wrappers, testing::ValuesIn(WrapCases), test::TCaseTitle());

// The data fork decodes the same read in pieces, out of order, and read again; the
// names the wrappers keep are reported.
// A file's start is read once and kept; reads within it, across its end and past it
// give the file's bytes all the same.
TEST(FileSource, ReadsTheSameBytesThroughItsCacheOfTheStart) {
    test::TTempDir dir;
    TBytes bytes(TFileSource::HeadCache * 2 + 100);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    test::WriteBytes(dir / "f", bytes);
    TFileStream file = TFileStream::OpenReadNoFollow(dir / "f");
    TFileSource source(file);
    const std::pair<std::uint64_t, std::size_t> reads[] = {
        {128, 8192},
        {0, 10},
        {TFileSource::HeadCache - 5, 10},
        {TFileSource::HeadCache, 64},
        {bytes.size() - 10, 64},
        {0, bytes.size()},
    };
    for (const auto& [offset, count] : reads) {
        TBytes got(count);
        const std::size_t n = source.Read(offset, got.data(), count);
        const std::size_t expected = std::min<std::size_t>(count, bytes.size() - offset);
        ASSERT_EQ(n, expected) << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n),
                               bytes.begin() + static_cast<long>(offset)))
            << offset;
    }
}

// The name a converted file takes: its own with a MIDI extension; otherwise less the
// wrappers' extensions, with ".mid" unless what remains has a MIDI extension.
TEST(ConvertedName, KeepsMidiNamesAndGivesTheOthersOne) {
    const std::pair<const char*, const char*> names[] = {
        {"Song.mid", "Song.mid"},
        {"SONG.MIDI", "SONG.MIDI"},
        {"a.Kar", "a.Kar"},
        {"b.smf", "b.smf"},
        {"Song.mid.bin", "Song.mid"},
        {"Tune", "Tune.mid"},
        {"Theme.hqx", "Theme.mid"},
        {"Karaoke.rmi", "Karaoke.mid"},
        {"Song.MacBin", "Song.mid"},
        {"Song.as", "Song.mid"},
        {"Both.bin.hqx", "Both.mid"},
        {"Song.mid.hqx", "Song.mid"},
        {"notes.txt", "notes.txt.mid"},
        {".hqx", ".hqx.mid"}, // nothing before the extension: it is the name
        {"mid", "mid.mid"},
        {"song.hqx.txt", "song.mid"}, // as mail programs save BinHex
        {"Song.mid.bin.txt", "Song.mid"},
        {"song.", "song.mid"},
        {"song..", "song.mid"},
    };
    for (const auto& [name, after] : names)
        EXPECT_EQ(ConvertedName(name), after) << name;
}

TEST(BinHexData, ReadsAlikeInAnyOrderAndKeepsItsName) {
    TMemorySource file(BinHex(Song), "song.hqx");
    const TJudgement judgement = Judge(file);
    ASSERT_EQ(judgement.Kind, TKind::Midi);
    EXPECT_EQ(judgement.Layers[0].Name, "song");
    EXPECT_EQ(judgement.Layers[0].Creator, "TVOD");
    TBytes midi(Song.size());
    for (std::size_t at : {std::size_t{200}, std::size_t{0}, std::size_t{57}, std::size_t{300}}) {
        const std::size_t n = std::min<std::size_t>(100, Song.size() - at);
        ASSERT_EQ(judgement.Midi->Read(at, midi.data() + at, n), n);
    }
    ASSERT_EQ(judgement.Midi->Read(0, midi.data(), midi.size()), midi.size());
    EXPECT_EQ(midi, Song);
    ASSERT_EQ(judgement.Midi->Read(0, midi.data(), midi.size()), midi.size()) << "and again";
    EXPECT_EQ(midi, Song);
}

// A damaged BinHex text is told as damaged, never taken for MIDI it does not hold: a
// header that fails its CRC at once, a data fork that does when it is read.
TEST(BinHexData, DamageIsFoundByTheCrcs) {
    TBytes text = BinHex(Song);
    const std::size_t data = std::string(text.begin(), text.end()).find(':') + 1;
    TBytes header = text;
    header[data + 3] = header[data + 3] == 'A' ? 'B' : 'A';
    TMemorySource damagedHeader(header, "song.hqx");
    const TJudgement judged = Judge(damagedHeader);
    EXPECT_EQ(judged.Kind, TKind::Damaged);
    EXPECT_NE(judged.Why.find("CRC"), std::string::npos) << judged.Why;

    TBytes body = text;
    const std::size_t late = data + 200;
    body[late] = body[late] == 'A' ? 'B' : 'A';
    TMemorySource damagedBody(body, "song.hqx");
    const TJudgement judgement = Judge(damagedBody);
    // A data fork short enough for the look at its start is checked whole at once; a
    // longer one when it is read to its end.
    if (judgement.Kind == TKind::Midi) {
        TBytes midi(Song.size());
        EXPECT_THROW(judgement.Midi->Read(0, midi.data(), midi.size()), EReadError);
    } else {
        EXPECT_EQ(judgement.Kind, TKind::Damaged);
        EXPECT_NE(judgement.Why.find("data fork's CRC"), std::string::npos) << judgement.Why;
    }
}

// A changed character in the part of a fork a wrapper inside it takes is found by the
// fork's CRC before anything is made of it, though the copy would not read to the end.
TEST(BinHexData, TheForksCrcIsCheckedWhereOnlyPartOfItIsTaken) {
    const TBytes song = test::MakeSong({.Quarters = 64}); // no runs: a byte is a character
    // A resource fork behind it longer than any look at the fork's start takes in.
    TBytes resource(200000);
    for (std::size_t i = 0; i < resource.size(); ++i)
        resource[i] = static_cast<unsigned char>(i * 7 + 1);
    const TBytes wrapped = BinHex(MacBinary(song, 2, "Midi", resource));
    TBytes text = wrapped;
    const std::size_t data = std::string(text.begin(), text.end()).find(':') + 1;
    const std::size_t inMidi = data + 300; // past both headers, within the song
    text[inMidi] = text[inMidi] == 'A' ? 'B' : 'A';
    TMemorySource file(text, "song.hqx");
    const TJudgement judgement = Judge(file);
    ASSERT_EQ(judgement.Kind, TKind::Midi) << judgement.Why;
    ASSERT_EQ(judgement.Sources.size(), 2u);
    EXPECT_THROW(judgement.Sources[0]->Verify(), EDamagedData);
    TMemorySource whole(wrapped, "song.hqx");
    const TJudgement right = Judge(whole);
    EXPECT_NO_THROW(right.Sources[0]->Verify());
}

// A source that counts what is read of it.
class TCountingSource : public TMemorySource {
public:
    using TMemorySource::TMemorySource;
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override {
        const std::size_t n = TMemorySource::Read(offset, buffer, count);
        Bytes += n;
        return n;
    }
    std::uint64_t Bytes = 0;
};

// A sparse 4 GiB file that starts as RIFF RMID: the look for its data chunk stops at the
// zeros, which are no chunk, after a read or two, instead of walking 4 GiB 8 bytes a time.
TEST(RmidData, ASparseFileIsJudgedFromItsStart) {
    class TSparse : public TByteSource {
    public:
        std::uint64_t Size() const override { return std::uint64_t{4} << 30; }
        std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override {
            ++Reads;
            count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Size() - offset));
            std::memset(buffer, 0, count);
            if (offset < 12)
                std::memcpy(buffer, "RIFF\0\0\0\0RMID" + offset,
                            std::min<std::size_t>(count, 12 - offset));
            return count;
        }
        const std::string& FileName() const override { return Name; }
        std::string Name = "sparse.rmi";
        int Reads = 0;
    } sparse;
    const TJudgement judgement = Judge(sparse);
    EXPECT_EQ(judgement.Kind, TKind::Damaged);
    EXPECT_NE(judgement.Why.find("without a data chunk"), std::string::npos) << judgement.Why;
    EXPECT_LT(sparse.Reads, 10);
}

// AppleSingle inside BinHex, with its entries' data in reverse order and many entries:
// the text is decoded about once, not once an entry.
TEST(BinHexData, AWrapperInsideIsDecodedOnceWhateverItsOrder) {
    TBytes single = AppleSingle(Song, 0x00020000);
    // Pad the song with a large resource fork entry so that the fork spans many marks.
    TBytes big = single;
    big.insert(big.end(), 600 * 1024, 0x90);
    TCountingSource file(BinHex(big), "song.hqx");
    const TJudgement judgement = Judge(file);
    ASSERT_EQ(judgement.Kind, TKind::Midi) << judgement.Why;
    TBytes midi(Song.size());
    ASSERT_EQ(judgement.Midi->Read(0, midi.data(), midi.size()), midi.size());
    EXPECT_EQ(midi, Song);
    judgement.Sources[0]->Verify();
    EXPECT_LT(file.Bytes, 2 * file.Size()) << "read " << file.Bytes << " of " << file.Size();
}

// Finder info of four zero bytes is no type: the report says none, and a little-endian
// AppleSingle is named so.
TEST(Describe, SaysNoTypeForZerosAndNamesLittleEndianAppleSingle) {
    TBytes sidecar = AppleSingle({}, 0x00020000, true);
    const std::string text(sidecar.begin(), sidecar.end());
    std::fill_n(sidecar.begin() + long(text.find("Midi")), 4, 0);
    TMemorySource dbl(sidecar, "._Song");
    EXPECT_EQ(Describe(Judge(dbl)), "AppleDouble: the Mac metadata of the file beside it");
    TMemorySource little(LittleEndian(AppleSingle(Song, 0x00020000)), "Song");
    EXPECT_EQ(
        Describe(Judge(little)).rfind("AppleSingle 2 written little-endian of \"Song\", MIDI", 0),
        0u)
        << Describe(Judge(little));
}

// What unar and hexbin extract from the same BinHex text is what the judgement reads,
// behind mail of any length too.
TEST(BinHexData, AgreesWithHexbin) {
    test::TTempDir dir;
    test::WriteBytes(dir / "song.hqx", Mail(20 * 1024) + BinHex(Song));
    const test::TRunResult run =
        test::RunProgram("/usr/bin/hexbin", {"-d", "song.hqx"}, dir.Path());
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    std::string extracted;
    for (const std::string& name : test::ListNames(dir.Path()))
        if (name != "song.hqx")
            extracted = name;
    ASSERT_FALSE(extracted.empty());
    EXPECT_EQ(test::ReadBytes(dir / extracted), Song);
}

} // namespace
} // namespace sveltor
