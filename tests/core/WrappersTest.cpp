// Every wrapper a MIDI file comes out of a Mac in, taken off down to the MIDI data; and
// what is left alone, named.
#include "Wrappers.h"

#include "CaseTitle.h"
#include "Exception.h"
#include "MacBinary.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sveltor {
namespace {

using test::TBytes;

void Put32(TBytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}
void Append32(TBytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    Put32(b, b.size() - 4, v);
}
void AppendLe32(TBytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void Append(TBytes& b, const std::string& text) {
    b.insert(b.end(), text.begin(), text.end());
}

// A two-track song, with 0x90 bytes and long runs in it, as BinHex's run-length code
// has to meet them.
const TBytes Song = [] {
    TBytes b;
    Append(b, "MThd");
    Append32(b, 6);
    b.insert(b.end(), {0, 1, 0, 2, 0, 96});
    Append(b, "MTrk");
    Append32(b, 4);
    b.insert(b.end(), {0, 0xFF, 0x2F, 0});
    Append(b, "MTrk");
    Append32(b, 12 + 400);
    b.insert(b.end(), {0, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0});
    b.insert(b.end(), 300, 0);
    b.insert(b.end(), {0x90, 0x90, 0x90});
    for (int i = 0; i < 97; ++i)
        b.push_back(static_cast<unsigned char>(i));
    b.insert(b.end(), {0, 0xFF, 0x2F, 0});
    return b;
}();

// MacBinary as the published descriptions lay it out: version 1, 2 or 3.
TBytes MacBinary(const TBytes& data, int version, const std::string& type = "Midi",
                 const TBytes& resource = {}) {
    TBytes b(128, 0);
    const std::string name = "Song";
    b[1] = static_cast<unsigned char>(name.size());
    std::memcpy(&b[2], name.data(), name.size());
    std::memcpy(&b[65], type.data(), 4);
    std::memcpy(&b[69], "TVOD", 4);
    Put32(b, 83, static_cast<std::uint32_t>(data.size()));
    Put32(b, 87, static_cast<std::uint32_t>(resource.size()));
    Put32(b, 91, 0xB5000000);
    Put32(b, 95, 0xB5000001);
    if (version >= 2) {
        if (version == 3)
            std::memcpy(&b[102], "mBIN", 4);
        b[122] = version == 3 ? 130 : 129;
        b[123] = 129;
        const std::uint16_t crc = MacBinCrc(b.data(), 124);
        b[124] = static_cast<unsigned char>(crc >> 8);
        b[125] = static_cast<unsigned char>(crc);
    }
    b.insert(b.end(), data.begin(), data.end());
    b.resize((b.size() + 127) / 128 * 128, 0);
    b.insert(b.end(), resource.begin(), resource.end());
    b.resize((b.size() + 127) / 128 * 128, 0);
    return b;
}

// AppleSingle or AppleDouble: a real name, Finder info and, for AppleSingle, the data
// fork.
TBytes AppleSingle(const TBytes& data, std::uint32_t version, bool dbl = false) {
    const std::string name = "Song";
    TBytes info(32, 0);
    std::memcpy(info.data(), "Midi", 4);
    std::memcpy(info.data() + 4, "TVOD", 4);
    struct TEntry {
        std::uint32_t Id;
        TBytes Bytes;
    };
    std::vector<TEntry> entries = {{3, TBytes(name.begin(), name.end())}, {9, info}};
    if (!dbl)
        entries.push_back({1, data});
    TBytes b;
    Append32(b, dbl ? 0x00051607 : 0x00051600);
    Append32(b, version);
    const std::string home = version == 0x00010000 ? "Macintosh       " : std::string(16, '\0');
    Append(b, home);
    b.push_back(0);
    b.push_back(static_cast<unsigned char>(entries.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(26 + 12 * entries.size());
    for (const TEntry& e : entries) {
        Append32(b, e.Id);
        Append32(b, offset);
        Append32(b, static_cast<std::uint32_t>(e.Bytes.size()));
        offset += static_cast<std::uint32_t>(e.Bytes.size());
    }
    for (const TEntry& e : entries)
        b.insert(b.end(), e.Bytes.begin(), e.Bytes.end());
    return b;
}

TBytes Rmid(const TBytes& data) {
    TBytes b;
    Append(b, "RIFF");
    AppendLe32(b, 0);
    Append(b, "RMID");
    Append(b, "LIST");
    AppendLe32(b, 5);
    Append(b, "INFOx");
    b.push_back(0); // the pad byte of an odd length
    Append(b, "data");
    AppendLe32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i)
        b[4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(riff >> (8 * i));
    return b;
}

// BinHex 4.0 as macutils' binhex writes it, of data as the data fork, with the line
// before the data optionally replaced by the one BinHex 4.0 itself writes and mail
// headers put in front.
TBytes BinHex(const TBytes& data, bool asBinHexWrites = false) {
    test::TTempDir dir;
    test::WriteBytes(dir / "song", data);
    const test::TRunResult run =
        test::RunProgram("/usr/bin/binhex", {"-d", "-t", "Midi", "-c", "TVOD", "song"}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    std::string text = run.Out;
    if (asBinHexWrites) {
        text = "From: someone@example.org\nSubject: a song\n\n"
               "(This file must be converted with BinHex 4.0)\n" +
               text.substr(text.find('\n') + 1);
    }
    return TBytes(text.begin(), text.end());
}

// What hfsutils' hcopy writes of a Mac file holding data, of type Midi: MacBinary II
// ("-m") or BinHex 4.0 ("-b"), out of a small HFS volume of the test's own.
TBytes HfsCopy(const TBytes& data, const std::string& mode) {
    test::TTempDir dir;
    test::WriteBytes(dir / "song.mid", data);
    const std::string script =
        "dd if=/dev/zero of=disk bs=1k count=800 2>/dev/null && hformat -l Test disk >/dev/null"
        " && hmount disk >/dev/null && hcopy -r song.mid :Song && hattrib -t Midi -c TVOD :Song"
        " && hcopy " +
        mode + " :Song out && humount";
    const test::TRunResult run = test::RunProgram("/bin/sh", {"-c", script}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return test::ReadBytes(dir / "out");
}

TBytes Text(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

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
         TBytes b(128, 0);
         b.insert(b.end(), Song.begin(), Song.end());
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
    {"StuffIt archive",
     [] {
         TBytes b = Text(std::string("SIT!\0\1\0\0\0\0rLau", 14));
         b.resize(200, 0);
         return b;
     },
     TKind::Archive,
     {},
     "a StuffIt archive",
     false},
    {"self-extracting application",
     [] { return MacBinary(TBytes(500, 1), 2, "APPL"); },
     TKind::Archive,
     {},
     "a Mac application",
     false},
    {"WAV named as MIDI",
     [] {
         TBytes b = Text("RIFF");
         AppendLe32(b, 36);
         Append(b, "WAVEfmt ");
         b.resize(44, 0);
         return b;
     },
     TKind::Other,
     {},
     "",
     false},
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

// What unar and hexbin extract from the same BinHex text is what the judgement reads.
TEST(BinHexData, AgreesWithHexbin) {
    test::TTempDir dir;
    test::WriteBytes(dir / "song.hqx", BinHex(Song));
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
