// The backup names offered for each kind of file name and code page.
#include "convert/BackupNames.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

namespace sveltor {
namespace {

// One row of the table: a path split under its code page, the dollar name made from it, and the
// two names the backup dialog offers.
struct TNamesCase {
    const char* Title;
    const TCodePage* CodePage;
    const char* Path;
    // The name without its extension, with its first character replaced by "$", or by "$$" when
    // that character is multibyte, so "\xC3\xA9lan" gives "$$lan".
    const char* DollarName;
    const char* Option1; // display text of option 1
    const char* Option2; // display text of option 2
};

// In Shift-JIS the first two bytes become "$$" even when the first is a single-byte character, so
// "\xB1BC" gives "$$C" and a lone "\xB1" grows to "$$".
const TNamesCase Cases[] = {
    {"UpperCaseFile", &codepage::Utf8, "/m/FILE.MID", "$ILE", "FILE.MID.BAK", "$ILE.MID"},
    {"CaseIsKept", &codepage::Utf8, "/m/song.mid", "$ong", "song.mid.BAK", "$ong.mid"},
    {"NoExtension", &codepage::Utf8, "/m/README", "$EADME", "README.BAK", "$EADME"},
    {"OneByteName", &codepage::Utf8, "/m/A.MID", "$", "A.MID.BAK", "$.MID"},
    {"DotFileHasEmptyName", &codepage::Utf8, "/m/.mid", "$", ".mid.BAK", "$.mid"},
    {"DollarNameIsKept", &codepage::Utf8, "/m/$ILE.MID", "$ILE", "$ILE.MID.BAK", "$ILE.MID"},
    {"SjisDoubleByteFirstCharacter", &codepage::ShiftJis,
     "\\m\\\x82\x60"
     "BC.MID",
     "$$BC",
     "\x82\x60"
     "BC.MID.BAK",
     "$$BC.MID"},
    {"SjisHalfWidthKatakanaLosesTwoBytes", &codepage::ShiftJis,
     "\\m\\\xB1"
     "BC.MID",
     "$$C",
     "\xB1"
     "BC.MID.BAK",
     "$$C.MID"},
    {"SjisSingleHighByteNameGrows", &codepage::ShiftJis, "\\m\\\xB1.MID", "$$", "\xB1.MID.BAK",
     "$$.MID"},
    {"Utf8TwoByteFirstCharacter", &codepage::Utf8, "/m/\xC3\xA9lan.mid", "$$lan",
     "\xC3\xA9lan.mid.BAK", "$$lan.mid"},
    {"Utf8ThreeByteFirstCharacterIsReplacedWhole", &codepage::Utf8,
     "/m/\xE6\x9B\xB2"
     "A.mid",
     "$$A",
     "\xE6\x9B\xB2"
     "A.mid.BAK",
     "$$A.mid"},
    {"Utf8FourByteFirstCharacterIsReplacedWhole", &codepage::Utf8, "/m/\xF0\x9F\x8E\xB5.mid", "$$",
     "\xF0\x9F\x8E\xB5.mid.BAK", "$$.mid"},
};

class BackupNames : public testing::TestWithParam<TNamesCase> {};

// Option 1 appends ".BAK" to the whole name; option 2 puts the dollar name before the kept
// extension.
TEST_P(BackupNames, BothOptionsNameTheBackup) {
    const TNamesCase& c = GetParam();
    TSplitPath parts(c.Path, *c.CodePage);
    const std::string directory = parts.GetDirectory();
    TBackupNames names;

    // SetupBackupNames applies option 1 to the split path and returns that option's display text.
    EXPECT_EQ(names.SetupBackupNames(parts), c.Option1) << "setting up applies option 1";
    EXPECT_EQ(names.DollarName, c.DollarName);
    EXPECT_EQ(names.BakExt, ".BAK");
    EXPECT_EQ(names.ApplyOption2(), c.Option2);
    EXPECT_EQ(names.ApplyOption1(), c.Option1);
    EXPECT_EQ(names.ApplyOption2(), c.Option2) << "switching back and forth changes nothing";

    // Only the name and extension change, and MergedPath keeps the constructed path until Merge
    // rebuilds it from the directory and the last option applied.
    EXPECT_EQ(parts.GetDirectory(), directory);
    EXPECT_STREQ(parts.MergedPath, c.Path) << "MergedPath waits for Merge";
    EXPECT_EQ(std::string(parts.Merge()), directory + c.Option2);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackupNames, testing::ValuesIn(Cases), test::TCaseTitle());

// After setup, the names keep a pointer to the split path and copies of its full name and original
// extension, while the path itself now ends in ".BAK".
TEST(BackupNamesState, HoldsTheSplitPartsOfTheFile) {
    TSplitPath parts("C:\\MIDI\\FILE.MID", codepage::ShiftJis);
    TBackupNames names;
    names.SetupBackupNames(parts);
    EXPECT_EQ(names.PathParts, &parts);
    EXPECT_EQ(names.NameWithExt, "FILE.MID");
    EXPECT_EQ(names.OrigExt, ".MID");
    EXPECT_STREQ(parts.GetName(), "FILE.MID");
    EXPECT_STREQ(parts.GetExtension(), ".BAK");
    EXPECT_STREQ(parts.Merge(), "C:\\MIDI\\FILE.MID.BAK");
}

} // namespace
} // namespace sveltor
