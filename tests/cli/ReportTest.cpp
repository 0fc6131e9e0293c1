// The report's lines: names quoted as ls quotes them on a terminal, and JSON that keeps
// every byte of a name.
#include "Report.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace sveltor::cli {
namespace {

// Quoting follows the locale's encoding; these cases are for a UTF-8 terminal.
class Utf8Locale : public testing::Test {
protected:
    // setlocale returns null when the system lacks C.UTF-8, and the assertion then fails the case
    // instead of letting it run under a locale that quotes differently. TearDown puts LC_CTYPE
    // back to C for the tests that follow.
    void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

// Name holds the raw bytes handed to QuoteName, and Quoted holds the exact text expected back.
struct TQuoteCase {
    const char* Title;
    std::string Name;
    std::string Quoted;
};

// A name of printable characters comes back unchanged, spaces and apostrophes included. Once a
// byte needs escaping, the whole name is split into single-quoted runs and $'...' runs. For
// example, byte 0xE9 (233) is not valid UTF-8 here and becomes octal \351. An apostrophe inside a
// quoted run is written as '\'' and adjacent escapes such as tab and carriage return share one
// $'...'.
const TQuoteCase QuoteCases[] = {
    {"PlainNameStaysAsItIs", "song.mid", "song.mid"},
    {"SpacesAndQuotesArePrintable", "it's a.mid", "it's a.mid"},
    {"JapaneseIsPrintable", "\xE6\x9B\xB2.mid", "\xE6\x9B\xB2.mid"},
    {"NewlineIsEscaped", "two\nlines.mid", "'two'$'\\n''lines.mid'"},
    {"EscapeSequenceCannotReachTheTerminal", "evil\033[31m.mid", "'evil'$'\\033''[31m.mid'"},
    {"InvalidByteIsOctal", "caf\xE9.mid", "'caf'$'\\351''.mid'"},
    {"QuoteInsideAQuotedNameIsClosedAndReopened", "it's\a.mid", "'it'\\''s'$'\\a''.mid'"},
    {"RunOfEscapesSharesOneDollarQuote", "\t\r", "$'\\t\\r'"},
    {"CutUtf8SequenceIsBytes", "\xE6\x9B", "$'\\346\\233'"},
    {"DeleteIsAControlCharacter", "a\x7F", "'a'$'\\177'"},
};

// Joins the locale fixture to the case table; the fixture takes the function's name, so the test
// must call the function as cli::QuoteName.
class QuoteName : public Utf8Locale, public testing::WithParamInterface<TQuoteCase> {};

TEST_P(QuoteName, QuotesAsLsDoes) {
    EXPECT_EQ(cli::QuoteName(GetParam().Name), GetParam().Quoted);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteName, testing::ValuesIn(QuoteCases), test::TCaseTitle());

// EscapeText keeps valid UTF-8 and double quotes, but writes a newline as \n and the stray byte
// 0xFF as octal \377. ReportLine joins the quoted path and the escaped text with a colon, so a
// text ending in a newline still gives one line.
TEST_F(Utf8Locale, MessagesKeepTheirTextAndEscapeTheRest) {
    EXPECT_EQ(EscapeText("Cannot open file \"\xE6\x9B\xB2\": gone"),
              "Cannot open file \"\xE6\x9B\xB2\": gone");
    EXPECT_EQ(EscapeText("a\nb\xFF"), "a\\nb\\377");
    TItemResult result{"two\nlines.mid", "No header\n", false, false};
    EXPECT_EQ(ReportLine(result), "'two'$'\\n''lines.mid': No header\\n");
}

struct TJsonCase {
    const char* Title;
    TItemResult Result;
    std::string Line;
};

// A size or size after of -1 and an empty backup are what the cases below expect to come out as
// null.
TItemResult Item(std::string path, std::string text, std::string code, long long size = -1,
                 long long after = -1, std::string backup = {}) {
    TItemResult r{std::move(path), std::move(text), false, false};
    r.Code = std::move(code);
    r.Size = size;
    r.SizeAfter = after;
    r.Backup = std::move(backup);
    return r;
}

const TJsonCase JsonCases[] = {
    {"ConvertedWithBackup",
     Item("a.mid", "Convert done.Made Backup", "converted", 454, 326, "a.mid.BAK"),
     R"({"path":"a.mid","outcome":"converted","status":"Convert done.Made Backup",)"
     R"("size":454,"size_after":326,"backup":"a.mid.BAK","wrappers":[],"content":null,)"
     R"("path_after":null,"damage":[],"mended":false})"},
    {"WrappersOuterFirstWithContentAndNewPath",
     [] {
         TItemResult r = Item("Song.hqx", "", "converted", 900, 326);
         r.Wrappers = {"BinHex 4.0", "MacBinary II"};
         r.Content = "MIDI format 1, 9 tracks";
         r.PathAfter = "Song.mid";
         return r;
     }(),
     R"({"path":"Song.hqx","outcome":"converted","status":"","size":900,"size_after":326,)"
     R"("backup":null,"wrappers":["BinHex 4.0","MacBinary II"],)"
     R"("content":"MIDI format 1, 9 tracks","path_after":"Song.mid","damage":[],"mended":false})"},
    {"UnknownSizesAndNoBackupAreNull", Item("gone.mid", "x", "error"),
     R"({"path":"gone.mid","outcome":"error","status":"x","size":null,"size_after":null,)"
     R"("backup":null,"wrappers":[],"content":null,"path_after":null,"damage":[],"mended":false})"},
    {"QuotesBackslashesAndControlsAreEscaped", Item("q\"\\\t\r\n\x01.mid", "", "no-header"),
     R"({"path":"q\"\\\t\r\n\u0001.mid","outcome":"no-header","status":"","size":null,)"
     R"("size_after":null,"backup":null,"wrappers":[],"content":null,"path_after":null,"damage":[],"mended":false})"},
    {"InvalidUtf8KeepsItsBytesAsSurrogateEscapes", Item("caf\xE9\xC0\xAF.mid", "", "x"),
     R"({"path":"caf\udce9\udcc0\udcaf.mid","outcome":"x","status":"","size":null,)"
     R"("size_after":null,"backup":null,"wrappers":[],"content":null,"path_after":null,"damage":[],"mended":false})"},
    {"ValidUtf8StaysAsItIs", Item("\xE6\x9B\xB2\xF0\x9F\x8E\xB5", "", "x"),
     "{\"path\":\"\xE6\x9B\xB2\xF0\x9F\x8E\xB5\",\"outcome\":\"x\",\"status\":\"\",\"size\":null,"
     "\"size_after\":null,\"backup\":null,\"wrappers\":[],\"content\":null,\"path_after\":null,"
     "\"damage\":[],\"mended\":false}"},
    {"SurrogateCodedInUtf8IsNotUtf8", Item("\xED\xA0\x80", "", "x"),
     R"({"path":"\udced\udca0\udc80","outcome":"x","status":"","size":null,)"
     R"("size_after":null,"backup":null,"wrappers":[],"content":null,"path_after":null,"damage":[],"mended":false})"},
};

class JsonLine : public testing::TestWithParam<TJsonCase> {};

TEST_P(JsonLine, IsOneObjectWithEveryByteKept) {
    // Compared as one exact string, so key order, spacing and escapes all matter; cli:: is needed
    // because the fixture has the function's name.
    EXPECT_EQ(cli::JsonLine(GetParam().Result), GetParam().Line);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonLine, testing::ValuesIn(JsonCases), test::TCaseTitle());

} // namespace
} // namespace sveltor::cli
