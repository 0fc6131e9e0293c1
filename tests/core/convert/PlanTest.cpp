// What a conversion plans for each kind of file: the refusal, or what the copy holds and its name.
#include "convert/Plan.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

#include <vector>

namespace sveltor {
namespace {

// A judgement as the judge would give it, made by hand.
struct TShape {
    // Read by the test into the judgement's Kind. Rows with no wrappers use Midi, Damaged, Other
    // or Archive to pick the refusal.
    TKind Kind = TKind::Midi;
    std::vector<TWrapper> Wrappers{}; // outermost first
    TByteRange Data{};                // the outermost layer's data
    bool Decoded = false;             // no plain range: a decoder gives the MIDI data
    // Only the outermost layer gets this flaw. The NotExact row with a plain MacBinary wrapper
    // expects it to follow "Not an exact MacBinary file: " in the plan's Why.
    const char* Flaw = "";            // the outermost header's, for MacBinary alone
};

// One row of the table. Title through Exact and PathFits are inputs to PlanConversion, and the
// rest is the plan expected back. A row that stops after its refusal leaves the later fields at
// their defaults, which are never compared.
struct TPlanCase {
    const char* Title;
    TShape Shape;
    // Size of the whole file in bytes. It is compared with the range's end to work out Padding.
    std::uint64_t Size;
    const char* Name;
    // Rows that set this without a wrapper expect a copy from Mended, covering the whole file as
    // {0, Size}.
    bool BareMends = false;
    // An exact row either keeps the data fork alone or is refused as NotExact. The refusal comes
    // when a MacBinary header was not validated, outermost or inside.
    bool Exact = false;
    // False on the "$ong.mid" row gives PathTooLong. The same row with true gives MaybeBackup,
    // which shows the path is checked before the name.
    bool PathFits = true;
    // What the plan must say.
    TRefusal Refusal = TRefusal::None;
    TCopyFrom From = TCopyFrom::File;
    // Offset and Length are compared one at a time.
    TByteRange Range{};
    // Left empty when the copy keeps the file's own name.
    const char* NewName = "";
    // Compared on every row, refusals included. For Damaged rows the test also puts it into the
    // judgement, so the plan must pass it through unchanged.
    const char* Why = "";
    std::uint64_t Padding = 0; // kept after the MIDI data
};

// The fork ends at 128 + 800 = 928 in a 1100-byte file. In place, the copy keeps {128, 972}, with
// 1100 − 928 = 172 bytes of padding.
constexpr TByteRange Fork{128, 800};   // a data fork of 800 bytes behind a MacBinary header
// The BinHex row expects its range as {0, 333}, the size of this decoded source.
constexpr std::uint64_t Decoded = 333; // what the BinHex decoder would give

// Each row fills TPlanCase in declaration order. Unnamed trailing values are Refusal, From, Range,
// NewName, Why and Padding, in that order.
const TPlanCase Cases[] = {
    // The header's conversion in place keeps all after the header; a renamed file, or an
    // exact one, gets the data fork alone.
    {"MacBinaryInPlaceKeepsThePadding",
     {TKind::Midi, {TWrapper::MacBinaryII}, Fork, false, ""},
     1100,
     "song.mid",
     false,
     false,
     true,
     TRefusal::None,
     TCopyFrom::File,
     {128, 972},
     "",
     "",
     172},
    {"ExactMacBinaryKeepsTheDataForkAlone",
     {TKind::Midi, {TWrapper::MacBinaryIII}, Fork, false, ""},
     1100,
     "song.mid",
     false,
     true,
     true,
     TRefusal::None,
     TCopyFrom::File,
     Fork},
    {"RenamedMacBinaryKeepsTheDataForkAlone",
     {TKind::Midi, {TWrapper::MacBinaryI}, Fork, false, ""},
     1100,
     "Song.bin",
     false,
     false,
     true,
     TRefusal::None,
     TCopyFrom::File,
     Fork,
     "Song.mid"},
    {"UnvalidatedHeaderInPlaceKeepsAll",
     {TKind::Midi, {TWrapper::MacBinary}, {128, 972}, false, ""},
     1100,
     "song.mid",
     false,
     false,
     true,
     TRefusal::None,
     TCopyFrom::File,
     {128, 972}},
    {"AppleSingleGivesItsDataFork",
     {TKind::Midi, {TWrapper::AppleSingle2}, {90, 500}, false, ""},
     700,
     "song.mid",
     false,
     false,
     true,
     TRefusal::None,
     TCopyFrom::File,
     {90, 500}},
    {"BinHexIsDecodedUnderANewName",
     {TKind::Midi, {TWrapper::BinHex4}, {0, 0}, true, ""},
     600,
     "Song.hqx",
     false,
     false,
     true,
     TRefusal::None,
     TCopyFrom::Decoded,
     {0, Decoded},
     "Song.mid"},
    {"BareDamageThatMendsIsMended",
     {TKind::Midi, {}, {}, false, ""},
     500,
     "song.mid",
     true,
     false,
     true,
     TRefusal::None,
     TCopyFrom::Mended,
     {0, 500}},
    {"BareDamagedFileTakesAMidiName",
     {TKind::Midi, {}, {}, false, ""},
     500,
     "song",
     true,
     false,
     true,
     TRefusal::None,
     TCopyFrom::Mended,
     {0, 500},
     "song.mid"},
    // Refusals, in the order they are checked.
    {"MacBinaryOfAHeaderOrLessIsTooSmall",
     {TKind::Midi, {TWrapper::MacBinaryII}, {128, 0}, false, ""},
     128,
     "a.mid",
     false,
     false,
     true,
     TRefusal::TooSmall},
    {"SmallDamagedFileIsTooSmall",
     {TKind::Damaged, {}, {}, false, ""},
     100,
     "a.mid",
     false,
     false,
     true,
     TRefusal::TooSmall},
    {"SmallAppleSingleIsNotTooSmall",
     {TKind::Midi, {TWrapper::AppleSingle1}, {60, 40}, false, ""},
     100,
     "a.mid",
     false,
     false,
     true,
     TRefusal::None,
     TCopyFrom::File,
     {60, 40}},
    {"SmallRmidIsNotTooSmall",
     {TKind::Midi, {TWrapper::Rmid}, {20, 60}, false, ""},
     80,
     "a.mid",
     false,
     false,
     true,
     TRefusal::None,
     TCopyFrom::File,
     {20, 60}},
    {"SmallBareFileThatMendsIsNotTooSmall",
     {TKind::Midi, {}, {}, false, ""},
     40,
     "a.mid",
     true,
     false,
     true,
     TRefusal::None,
     TCopyFrom::Mended,
     {0, 40}},
    {"DamagedWrapperSaysWhy",
     {TKind::Damaged, {}, {}, false, ""},
     900,
     "a.mid",
     false,
     false,
     true,
     TRefusal::Damaged,
     TCopyFrom::File,
     {},
     "",
     "its CRC is wrong"},
    {"BareMidiFileHasNoHeader",
     {TKind::Midi, {}, {}, false, ""},
     900,
     "a.mid",
     false,
     false,
     true,
     TRefusal::NoHeader},
    {"OtherContentHasNoHeader",
     {TKind::Other, {}, {}, false, ""},
     900,
     "a.mid",
     false,
     false,
     true,
     TRefusal::NoHeader},
    {"ArchiveHasNoHeader",
     {TKind::Archive, {}, {}, false, ""},
     900,
     "a.sit",
     false,
     false,
     true,
     TRefusal::NoHeader},
    {"CutPathIsRefusedBeforeTheName",
     {TKind::Midi, {TWrapper::MacBinaryII}, Fork, false, ""},
     1100,
     "$ong.mid",
     false,
     false,
     false,
     TRefusal::PathTooLong},
    {"DollarNameMayBeABackup",
     {TKind::Midi, {TWrapper::MacBinaryII}, Fork, false, ""},
     1100,
     "$ong.mid",
     false,
     false,
     true,
     TRefusal::MaybeBackup},
    {"ExactRefusesAnUnvalidatedHeader",
     {TKind::Midi, {TWrapper::MacBinary}, {128, 972}, false, "its CRC does not match"},
     1100,
     "song.mid",
     false,
     true,
     true,
     TRefusal::NotExact,
     TCopyFrom::File,
     {},
     "",
     "Not an exact MacBinary file: its CRC does not match"},
    {"ExactRefusesAnUnvalidatedHeaderInside",
     {TKind::Midi, {TWrapper::BinHex4, TWrapper::MacBinary}, {0, 0}, true, ""},
     1100,
     "song.hqx",
     false,
     true,
     true,
     TRefusal::NotExact,
     TCopyFrom::File,
     {},
     "",
     "Not an exact MacBinary file: a MacBinary header inside it does not hold together"},
};

class PlanConversionTest : public testing::TestWithParam<TPlanCase> {};

TEST_P(PlanConversionTest, givesTheRefusalOrTheCopy) {
    const TPlanCase& c = GetParam();
    // Holds 333 zero bytes. It outlives PlanConversion, so the judgement's Midi pointer stays
    // valid throughout the call.
    TMemorySource decoded{std::vector<unsigned char>(Decoded)};
    TJudgement j;
    j.Kind = c.Shape.Kind;
    // Only Damaged rows feed Why in. Every other expected Why, such as the NotExact messages, must
    // be made by PlanConversion itself.
    j.Why = c.Refusal == TRefusal::Damaged ? c.Why : "";
    // Layers follow the wrappers, outermost first. An empty list gives a bare judgement with no
    // Range and no Midi.
    for (const TWrapper w : c.Shape.Wrappers) {
        TLayer layer;
        layer.Wrapper = w;
        j.Layers.push_back(layer);
    }
    // Data and Flaw go only to the outermost layer. An inner MacBinary layer, as in the
    // BinHex-inside row, keeps its defaults.
    if (!j.Layers.empty()) {
        j.Layers.front().Data = c.Shape.Data;
        j.Layers.front().Flaw = c.Shape.Flaw;
        // A decoded shape has no plain byte range. The plan learns the MIDI data's size from the
        // source instead.
        if (c.Shape.Decoded)
            j.Midi = &decoded;
        else
            j.Range = c.Shape.Data;
    }
    // The braces build the request in the order: judgement, size, name, path fits, bare mends,
    // exact.
    const TPlan plan = PlanConversion({j, c.Size, c.Name, c.PathFits, c.BareMends, c.Exact});
    EXPECT_EQ(plan.Refusal, c.Refusal);
    EXPECT_EQ(plan.Why, c.Why);
    // For a refusal only Refusal and Why are checked.
    if (c.Refusal != TRefusal::None)
        return;
    EXPECT_EQ(plan.From, c.From);
    EXPECT_EQ(plan.Range.Offset, c.Range.Offset);
    EXPECT_EQ(plan.Range.Length, c.Range.Length);
    EXPECT_EQ(plan.NewName, c.NewName);
    EXPECT_EQ(plan.Padding, c.Padding);
}

// test::TCaseTitle() is the fourth argument, the generator that names each instance.
INSTANTIATE_TEST_SUITE_P(Cases, PlanConversionTest, testing::ValuesIn(Cases), test::TCaseTitle());

} // namespace
} // namespace sveltor
