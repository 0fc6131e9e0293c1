// The one MIDI reader: the damage players refuse files for, named where it is and mended
// with every event kept, each row a small file built by hand with the one fault and held
// to the tests' own plain reader; and the preview's check made with it.
#include "midi/Smf.h"

#include "CaseTitle.h"
#include "MidiFixtures.h"
#include "ReferenceSmf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sveltor {
namespace {

using TBytes = std::vector<unsigned char>;
using K = TMidiDamageKind;

TBytes operator+(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TBytes Be32(std::uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

TBytes Header(unsigned format, unsigned tracks, unsigned division = 96) {
    return TBytes{'M',
                  'T',
                  'h',
                  'd',
                  0,
                  0,
                  0,
                  6,
                  0,
                  static_cast<unsigned char>(format),
                  static_cast<unsigned char>(tracks >> 8),
                  static_cast<unsigned char>(tracks),
                  static_cast<unsigned char>(division >> 8),
                  static_cast<unsigned char>(division)};
}

// A track chunk holding body, its length as given or else the body's.
TBytes Track(const TBytes& body, std::int64_t length = -1) {
    return TBytes{'M', 'T', 'r', 'k'} +
           Be32(length < 0 ? std::uint32_t(body.size()) : std::uint32_t(length)) + body;
}

const TBytes EndOfTrack = {0x00, 0xFF, 0x2F, 0x00};
// Tempo, a note on and off (the off by running status), a controller, and a lyric.
const TBytes Music = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tempo 500000
                      0x00, 0x90, 0x3C, 0x64,                   // note on C4
                      0x60, 0x3C, 0x00,                         // running status: off
                      0x10, 0xB0, 0x07, 0x50,                   // volume
                      0x08, 0xFF, 0x05, 0x02, 'l',  'a'};       // lyric "la"
const TBytes Bass = {0x00, 0xC1, 0x20, 0x00, 0x91, 0x30, 0x50, 0x83, 0x00, 0x81, 0x30, 0x40};

TBytes Lf2CrLf(const TBytes& in) {
    TBytes out;
    for (const unsigned char b : in) {
        if (b == '\n')
            out.push_back('\r');
        out.push_back(b);
    }
    return out;
}

// A track whose first event is a lyric with its length damaged to 0x7F.
TBytes LyricRunningPast(const TBytes& text, const TBytes& after) {
    return TBytes{0x00, 0xFF, 0x05, 0x7F} + text + after;
}
TBytes Lyric(const TBytes& text) {
    return TBytes{0x00, 0xFF, 0x05, static_cast<unsigned char>(text.size())} + text;
}

// Bass with its note cut off after the note on.
const TBytes BassCut = {0x00, 0xC1, 0x20, 0x00, 0x91, 0x30, 0x50};

struct TDamageCase {
    const char* Title;
    TBytes Damaged;
    std::vector<K> Kinds;
    bool Mendable;
    TBytes Mended;         // what mending gives, built by hand; empty when it gives nothing
    const char* Said = ""; // a piece of the first damage's text
};

const TBytes Song = Header(1, 2) + Track(Music + EndOfTrack) + Track(Bass + EndOfTrack);
// The song with a byte 0x0A in a length and a data byte, as FTP's ASCII mode harms.
const TBytes SongWithLf =
    Header(1, 2) +
    Track(Music + TBytes{0x0A, 0x90, 0x0A, 0x40, 0x00, 0x80, 0x0A, 0x00} + EndOfTrack) +
    Track(Bass + EndOfTrack);

const TDamageCase DamageCases[] = {
    {"MissingEndOfTrackIsAddedAtTheLastEvent",
     Header(1, 2) + Track(Music) + Track(Bass + EndOfTrack),
     {K::NoEndOfTrack},
     true,
     Song,
     "track 1 has no End of Track event (at byte 46)"},
    {"LengthThatLeavesOutEndOfTrackTakesItAndKeepsTheNextTrack",
     Header(1, 2) + Track(Music + EndOfTrack, 24) + Track(Bass + EndOfTrack),
     {K::LengthShort},
     true,
     Song,
     "track 1's length leaves out its last 4 bytes, its End of Track among them (at byte 46)"},
    {"LastTracksLengthShortBeforePaddingIsMendedToo",
     Header(1, 2) + Track(Music + EndOfTrack) + Track(Bass + EndOfTrack, 12) + TBytes(60, 0),
     {K::LengthShort, K::TrailingBytes},
     true,
     Song,
     "track 2's length leaves out its last 4 bytes"},
    {"TrackPastTheEndOfTheFileEndsAtItsLastWholeEvent",
     Header(0, 1) + Track(TBytes(Music.begin(), Music.end() - 3), 200),
     {K::TrackPastEnd},
     true,
     Header(0, 1) + Track(TBytes(Music.begin(), Music.begin() + 18) + EndOfTrack),
     "track 1's length runs"},
    {"CutTrackEndsTheNotesStillSounding",
     Header(1, 2) + Track(Music + EndOfTrack) + Track(BassCut + TBytes{0x83}, 100),
     {K::TrackPastEnd},
     true,
     Header(1, 2) + Track(Music + EndOfTrack) +
         Track(BassCut + TBytes{0x00, 0x81, 0x30, 0x00} + EndOfTrack),
     "track 2's length runs 92 bytes past the end of the file (at byte 50); 1 note sounding "
     "there is ended"},
    {"LastEventCutOffByTheTracksEndIsLeftOut",
     Header(1, 1) + Track(Music + TBytes{0x00, 0x90, 0x40}),
     {K::EventCut},
     true,
     Header(1, 1) + Track(Music + EndOfTrack),
     "track 1's last event is cut off"},
    {"TrackCountIsSetToTheTracksPresent",
     Header(1, 3) + Track(Music + EndOfTrack) + Track(Bass + EndOfTrack),
     {K::TrackCount},
     true,
     Song,
     "the header counts 3 tracks, and 2 are there"},
    {"PaddingAfterTheLastChunkIsDropped",
     Header(0, 1) + Track(Music + EndOfTrack) + TBytes(77, 0),
     {K::TrailingBytes},
     true,
     Header(0, 1) + Track(Music + EndOfTrack),
     "77 bytes follow the last chunk"},
    {"SecondSongJoinedOnIsLeftOutAndTheCountKept",
     Song + Header(0, 1) + Track(Bass + EndOfTrack),
     {K::JoinedSong},
     true,
     Song,
     "a second MIDI file follows the last track (at byte 74), 38 bytes"},
    {"FtpAsciiModeIsUndoneByteForByte",
     Lf2CrLf(SongWithLf),
     {K::FtpAscii},
     true,
     SongWithLf,
     "every LF in it became CR LF, as FTP's ASCII mode does to text (3 times)"},
    {"RunningStatusAfterAMetaEventGetsItsStatusByte",
     Header(0, 1) + Track(TBytes{0x00, 0x90, 0x3C, 0x64} + Lyric({'l', 'a'}) +
                          TBytes{0x60, 0x3C, 0x00} + EndOfTrack),
     {K::RunningAfterMeta},
     true,
     Header(0, 1) + Track(TBytes{0x00, 0x90, 0x3C, 0x64} + Lyric({'l', 'a'}) +
                          TBytes{0x60, 0x90, 0x3C, 0x00} + EndOfTrack),
     "an event in track 1 leaves out its status byte right after a meta"},
    {"MetaLengthPastItsTrackResumesAfterItsText",
     Header(0, 1) + Track(LyricRunningPast({'h', 'i'}, Music + EndOfTrack)),
     {K::MetaPastTrack},
     true,
     Header(0, 1) + Track(Lyric({'h', 'i'}) + Music + EndOfTrack),
     "a meta event's length in track 1 runs past the track's end (at byte 22); its text is "
     "taken as the 2 bytes"},
    {"MetaLengthPastItsTrackMakesNoEventsOfAnAccentedText",
     // 0xE9 after 'x' reads as a pitch bend of "<@": resuming there makes one up.
     Header(0, 1) + Track(LyricRunningPast({'x', 0xE9, '<', '@'}, Music + EndOfTrack)),
     {K::MetaPastTrack},
     true,
     Header(0, 1) + Track(Lyric({'x', 0xE9, '<', '@'}) + Music + EndOfTrack),
     "its text is taken as the 4 bytes"},
    {"MetaLengthPastItsTrackKeepsTextThatCouldBeAnEventAndSaysSo",
     // "hi" then a note on after 0x60 ticks, or the text "hi`\x90<@": no rule is sure, and
     // text makes nothing up.
     Header(0, 1) +
         Track(LyricRunningPast({'h', 'i'}, TBytes{0x60, 0x90, 0x3C, 0x40, 0x00, 0x80, 0x3C, 0x00} +
                                                EndOfTrack)),
     {K::MetaPastTrack},
     true,
     Header(0, 1) + Track(Lyric({'h', 'i', 0x60, 0x90, 0x3C, 0x40}) +
                          TBytes{0x00, 0x80, 0x3C, 0x00} + EndOfTrack),
     "its text is taken as the 6 bytes before the next event, whose last 4 bytes could also be "
     "read as 1 event"},
    {"DataByteWithoutStatusEndsTheTrackAndSaysWhatIsLeftOut",
     Header(0, 1) +
         Track(TBytes{0x00, 0x90, 0x3C, 0x64, 0x00, 0xF8} + TBytes{0x00, 0x3C, 0x64} + EndOfTrack),
     {K::BadEvent},
     true,
     Header(0, 1) + Track(TBytes{0x00, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x00} + EndOfTrack),
     "an event that cannot be read in track 1 (at byte 26), 9 bytes to the track's end left "
     "out; 1 note sounding there is ended"},
    {"Format2IsReportedNotMended",
     Header(2, 1) + Track(Music),
     {K::Format2, K::NoEndOfTrack},
     false,
     {},
     "format 2"},
    {"SmpteTimeIsReportedNotMended",
     Header(1, 3, 0xE728) + Track(Music + EndOfTrack),
     {K::SmpteTime, K::TrackCount},
     false,
     {},
     "SMPTE"},
    {"SeveralAtOnceAreMendedTogether",
     Header(1, 1) + Track(Music) + Track(Bass, 40),
     {K::NoEndOfTrack, K::TrackPastEnd, K::TrackCount},
     true,
     Song},
};

class MidiDamage : public testing::TestWithParam<TDamageCase> {};

TEST_P(MidiDamage, IsNamedAndMendedToWhatAPlainReaderReadsWhole) {
    const TDamageCase& c = GetParam();
    const std::vector<TMidiDamage> damage = DiagnoseMidi(c.Damaged.data(), c.Damaged.size());
    std::vector<K> kinds;
    for (const TMidiDamage& d : damage)
        kinds.push_back(d.Kind);
    EXPECT_EQ(kinds, c.Kinds);
    ASSERT_FALSE(damage.empty());
    EXPECT_NE(damage.front().Text.find(c.Said), std::string::npos) << damage.front().Text;
    EXPECT_EQ(CanMend(damage), c.Mendable);

    const auto mended = MendMidi(c.Damaged.data(), c.Damaged.size());
    if (!c.Mendable) {
        EXPECT_FALSE(mended.has_value());
        return;
    }
    ASSERT_TRUE(mended.has_value());
    EXPECT_EQ(*mended, c.Mended);
    EXPECT_TRUE(DiagnoseMidi(mended->data(), mended->size()).empty());
    const test::TRefSong read = test::ReadReference(*mended);
    EXPECT_EQ(read.Problem, "");
    EXPECT_EQ(read.Tracks, test::ReadReference(c.Mended).Tracks);
    EXPECT_FALSE(MendMidi(mended->data(), mended->size()).has_value());
}

INSTANTIATE_TEST_SUITE_P(, MidiDamage, testing::ValuesIn(DamageCases), test::TCaseTitle());

TEST(MidiDiagnosis, AWholeFileAndBytesThatAreNoMidiFileHaveNone) {
    EXPECT_TRUE(DiagnoseMidi(Song.data(), Song.size()).empty());
    EXPECT_FALSE(MendMidi(Song.data(), Song.size()).has_value());
    EXPECT_EQ(test::ReadReference(Song).Problem, "");
    const TBytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_TRUE(DiagnoseMidi(text.data(), text.size()).empty());
    // A whole song with LF bytes in it is no FTP damage.
    EXPECT_TRUE(DiagnoseMidi(SongWithLf.data(), SongWithLf.size()).empty());
}

TEST(MidiDiagnosis, AMetaOverrunInEveryTrackCostsAtMostTheFilesSizeInLookAheads) {
    // Each track: a meta whose length runs past it, then notes that read on from any
    // place to the track's end but never to an End of Track, so that every place tried
    // reads the whole track: the look-aheads run out of what they may read, and the
    // tracks after that end at their meta event.
    TBytes notes;
    for (int i = 0; i < 75; ++i)
        notes = notes + TBytes{0x00, 0x90, 0x3C, 0x40};
    TBytes hostile = Header(1, 2000);
    for (int i = 0; i < 2000; ++i)
        hostile = hostile + Track(TBytes{0x00, 0xFF, 0x01, 0x83, 0x7F} + notes);
    const auto damage = DiagnoseMidi(hostile.data(), hostile.size());
    ASSERT_FALSE(damage.empty());
    EXPECT_NE(damage.front().Text.find("its text is taken as the 0 bytes"), std::string::npos)
        << damage.front().Text;
    EXPECT_NE(damage.back().Text.find("more like these"), std::string::npos)
        << "damage past the first few is counted, not named: " << damage.back().Text;
    EXPECT_TRUE(CanMend(damage));
    // Mending makes the same decisions: the first tracks keep their notes, the last ones,
    // once the look-aheads have read as much as the file holds, end before their meta.
    const auto mended = MendMidi(hostile.data(), hostile.size());
    ASSERT_TRUE(mended.has_value());
    const test::TRefSong read = test::ReadReference(*mended);
    EXPECT_EQ(read.Problem, "");
    ASSERT_EQ(read.Tracks.size(), 2000u);
    EXPECT_EQ(read.Tracks.front().size(), 1u + 75 + 1) << "meta, notes, one Note Off";
    EXPECT_TRUE(read.Tracks.back().empty());
}

TBytes Truncated(TBytes song, std::size_t drop) {
    song.resize(song.size() - drop);
    return song;
}

// The second track's length field (at byte 22 + 8 + the first track's length) set huge.
TBytes BadChunkLength() {
    TBytes song = test::MakeSong({.Format = 0});
    song[18] = song[19] = song[20] = song[21] = 0xFF;
    return song;
}

TBytes ZeroTracks() {
    TBytes song = test::MakeSong({.Format = 1});
    song[10] = song[11] = 0;
    return song;
}

TBytes StatusReplacedBy(std::size_t at, unsigned char byte) {
    TBytes song = test::MakeSong({.Format = 0});
    song[at] = byte;
    return song;
}

TBytes Text(const char* text) {
    return TBytes(text, text + std::char_traits<char>::length(text));
}

struct TSmfCase {
    const char* Title;
    TBytes Data;
    const char* Refusal; // nullptr: accepted
};

const TSmfCase SmfCases[] = {
    {"CleanFormat0", test::MakeSong({.Format = 0}), nullptr},
    {"CleanFormat1", test::MakeSong({.Format = 1}), nullptr},
    {"PaddingAndResourceForkAfterTheLastTrackAreAccepted", test::MakeSong({.Padding = 700}),
     nullptr},
    {"SecondSongJoinedOnIsAccepted", test::MakeSong({.Format = 1}) + test::MakeSong({.Format = 0}),
     nullptr},
    {"MacBinaryHeaderIsRefused", test::Wrap(test::MakeSong()), "still carries a MacBinary header"},
    {"TruncatedMidTrack", Truncated(test::MakeSong({.Format = 0}), 10), "past the end of the file"},
    {"TruncatedBeforeTheSecondTrack", Truncated(test::MakeSong({.Format = 1}), 40),
     "the header counts 2 tracks, and 1 is there"},
    {"BadChunkLength", BadChunkLength(), "past the end of the file"},
    {"ZeroTracks", ZeroTracks(), "the header counts 0 tracks, and 2 are there"},
    {"EmptyFile", {}, "empty"},
    {"TextFile", Text("MIDI files are fun\n"), "not a Standard MIDI File"},
    {"HeaderOnly", Text("MThd"), "not a Standard MIDI File"},
    {"DataByteWithoutStatus", StatusReplacedBy(30, 0x40), "without a status byte"},
    {"SystemRealTimeInATrack", StatusReplacedBy(30, 0xF8), "cannot be read"},
    {"FtpAsciiDamage", Lf2CrLf(SongWithLf), "FTP"},
};

class SmfValidation : public testing::TestWithParam<TSmfCase> {};

TEST_P(SmfValidation, AcceptsWhatPlayersPlayAndSaysWhyOthersAreRefused) {
    const TSmfCase& c = GetParam();
    TSmfInfo info;
    const std::string why = ValidateSmf(c.Data.data(), c.Data.size(), info);
    if (c.Refusal == nullptr) {
        EXPECT_EQ(why, "");
        EXPECT_NEAR(info.LengthMs, 2000, 1) << "four quarters at 120 beats a minute";
    } else {
        EXPECT_NE(why.find(c.Refusal), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SmfValidation, testing::ValuesIn(SmfCases), test::TCaseTitle());

TEST(SmfTempoMap, LengthFollowsTempoChanges) {
    TSmfInfo info;
    const TBytes slow = test::MakeSong({.Quarters = 6, .MicrosecondsPerQuarter = 1000000});
    ASSERT_EQ(ValidateSmf(slow.data(), slow.size(), info), "");
    EXPECT_NEAR(info.LengthMs, 6000, 1);
    EXPECT_EQ(info.EndTick, 6u * 480);
    EXPECT_NEAR(info.TickToMs(480), 1000, 1);

    info.TempoMap = {{0, 500000}, {960, 250000}};
    EXPECT_NEAR(info.TickToMs(960), 1000, 1);
    EXPECT_NEAR(info.TickToMs(1440), 1250, 1) << "the second tempo halves a quarter";
}

} // namespace
} // namespace sveltor
