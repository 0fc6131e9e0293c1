// The damage players refuse MIDI files for, named where it is, and mended without
// changing a musical event; each row a small file built by hand with the one fault.
#include "MidiRepair.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sveltor {
namespace {

using TBytes = std::vector<unsigned char>;
using K = TMidiDamageKind;

// Appends b to a copy of a, so whole files can be written as sums of a header and chunks.
TBytes operator+(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Big-endian, high byte first, as MIDI chunk lengths are stored.
TBytes Be32(std::uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// A 14-byte MThd chunk: the fixed length 6, then format, track count and division as 16-bit
// big-endian values, with the format's high byte always 0. A division with its high bit set, as
// 0xE728 below, marks SMPTE time.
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
    // A length given apart from the body lets a case claim more bytes than follow, as 200 for a
    // 21-byte body.
    return TBytes{'M', 'T', 'r', 'k'} +
           Be32(length < 0 ? std::uint32_t(body.size()) : std::uint32_t(length)) + body;
}

// Delta time 0, meta type 2F, length 0.
const TBytes EndOfTrack = {0x00, 0xFF, 0x2F, 0x00};
// Tempo, a note on and off (the off by running status), a controller, and a lyric.
const TBytes Music = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tempo 500000
                      0x00, 0x90, 0x3C, 0x64,                   // note on C4
                      0x60, 0x3C, 0x00,                         // running status: off
                      0x10, 0xB0, 0x07, 0x50,                   // volume
                      0x08, 0xFF, 0x05, 0x02, 'l',  'a'};       // lyric "la"
// A second track's events with no End of Track, so each case can append one or leave it out.
const TBytes Bass = {0x00, 0xC1, 0x20, 0x00, 0x91, 0x30, 0x50, 0x83, 0x00, 0x81, 0x30, 0x40};

// Kinds is compared as a whole vector, so the kinds and their order must both match what
// DiagnoseMidi returns.
struct TDamageCase {
    const char* Title;
    TBytes Damaged;
    std::vector<K> Kinds;
    bool Mendable;
    TBytes Mended;         // what mending gives, built by hand; empty when it gives nothing
    const char* Said = ""; // a piece of the first damage's text
};

// Offsets count from the file's start: the header is 14 bytes and the track header 8, so track 1's
// body starts at byte 22, and Music's 24 bytes end at byte 46, where End of Track is missing.
// Cutting 3 bytes from Music breaks the 6-byte lyric, so mending keeps only the first 18 bytes.
// The meta text claims 0x7F bytes, more than the track holds. The last case has no Said, and an
// empty piece matches any text.
const TDamageCase DamageCases[] = {
    {"MissingEndOfTrackIsAddedAtTheLastEvent",
     Header(1, 2) + Track(Music) + Track(Bass + EndOfTrack),
     {K::NoEndOfTrack},
     true,
     Header(1, 2) + Track(Music + EndOfTrack) + Track(Bass + EndOfTrack),
     "track 1 has no End of Track event (at byte 46)"},
    {"TrackPastTheEndOfTheFileEndsAtItsLastWholeEvent",
     Header(0, 1) + Track(TBytes(Music.begin(), Music.end() - 3), 200),
     {K::TrackPastEnd},
     true,
     Header(0, 1) + Track(TBytes(Music.begin(), Music.begin() + 18) + EndOfTrack),
     "track 1's length runs"},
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
     Header(1, 2) + Track(Music + EndOfTrack) + Track(Bass + EndOfTrack),
     "the header counts 3 tracks, and 2 are there"},
    {"PaddingAfterTheLastChunkIsDropped",
     Header(0, 1) + Track(Music + EndOfTrack) + TBytes(77, 0),
     {K::TrailingBytes},
     true,
     Header(0, 1) + Track(Music + EndOfTrack),
     "77 bytes follow the last chunk"},
    {"CrLfAfterTheLastChunkIsDropped",
     Header(0, 1) + Track(Music + EndOfTrack) + TBytes{'\r', '\n'},
     {K::TrailingBytes},
     true,
     Header(0, 1) + Track(Music + EndOfTrack),
     "2 bytes follow"},
    {"MetaEventRunningPastItsTrackIsDroppedAndTheRestKept",
     Header(0, 1) + Track(TBytes{0x00, 0xFF, 0x01, 0x7F, 'h', 'i'} + Music + EndOfTrack),
     {K::MetaPastTrack},
     true,
     Header(0, 1) + Track(Music + EndOfTrack),
     "a meta event in track 1 runs past the track's end (at byte 22)"},
    {"DataByteWithoutStatusIsReportedNotMended",
     Header(0, 1) + Track(TBytes{0x00, 0x3C, 0x64} + EndOfTrack),
     {K::NoStatus},
     false,
     {},
     "an event without a status byte in track 1"},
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
     Header(1, 2) + Track(Music + EndOfTrack) + Track(Bass + EndOfTrack)},
};

class MidiDamage : public testing::TestWithParam<TDamageCase> {};

// Each mended file must also diagnose clean and give the reader exactly the events of the damaged
// file, so any event that mending drops must be one ReadMidiEvents already skips in the damaged
// bytes.
TEST_P(MidiDamage, IsNamedAndMendedWithEveryEventKept) {
    const TDamageCase& c = GetParam();
    const std::vector<TMidiDamage> damage = DiagnoseMidi(c.Damaged.data(), c.Damaged.size());
    std::vector<K> kinds;
    for (const TMidiDamage& d : damage)
        kinds.push_back(d.Kind);
    EXPECT_EQ(kinds, c.Kinds);
    // Asserted before front() is called, since front() on an empty vector is undefined.
    ASSERT_FALSE(damage.empty());
    EXPECT_NE(damage.front().Text.find(c.Said), std::string::npos) << damage.front().Text;
    EXPECT_EQ(CanMend(damage), c.Mendable);

    const auto mended = MendMidi(c.Damaged.data(), c.Damaged.size());
    // For unmendable damage, MendMidi returns no value at all rather than a partial file, and the
    // case ends here.
    if (!c.Mendable) {
        EXPECT_FALSE(mended.has_value());
        return;
    }
    ASSERT_TRUE(mended.has_value());
    EXPECT_EQ(*mended, c.Mended);
    EXPECT_TRUE(DiagnoseMidi(mended->data(), mended->size()).empty());
    EXPECT_EQ(ReadMidiEvents(mended->data(), mended->size()),
              ReadMidiEvents(c.Damaged.data(), c.Damaged.size()));
}

INSTANTIATE_TEST_SUITE_P(, MidiDamage, testing::ValuesIn(DamageCases), test::TCaseTitle());

// MendMidi also gives no value for a file with nothing to mend, and bytes that are no MIDI file
// report no damage rather than being taken for a broken one.
TEST(MidiDiagnosis, AWholeFileAndBytesThatAreNoMidiFileHaveNone) {
    const TBytes whole = Header(1, 2) + Track(Music + EndOfTrack) + Track(Bass + EndOfTrack);
    EXPECT_TRUE(DiagnoseMidi(whole.data(), whole.size()).empty());
    EXPECT_FALSE(MendMidi(whole.data(), whole.size()).has_value());
    const TBytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_TRUE(DiagnoseMidi(text.data(), text.size()).empty());
    // Events as a reader gets them: running status written out, End of Track left out.
    const auto events = ReadMidiEvents(whole.data(), whole.size());
    // Two tracks: track 1's five events are tempo, note on, note off, volume and lyric, with End
    // of Track not counted.
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].size(), 5u);
    // The note off was written by running status, yet it comes back with status 0x90 and at tick
    // 0x60.
    EXPECT_EQ(events[0][2], (TMidiEvent{0x60, {0x90, 0x3C, 0x00}}));
    // Ticks are absolute: the deltas 0, 0, 0x60, 0x10 and 0x08 add up to 0x78, that is 120, at the
    // lyric.
    EXPECT_EQ(events[0][4].Tick, 0x78u);
}

} // namespace
} // namespace sveltor
