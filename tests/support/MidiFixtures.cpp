// Small MIDI files written by the tests byte by byte.
#include "MidiFixtures.h"

#include <algorithm>
#include <stdexcept>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace sveltor::test {
namespace {

// Builds Standard MIDI Files for the tests byte by byte, using three shared encoders: big-endian
// 32-bit numbers, tagged chunks and variable-length delta times. MakeSong writes a short song from
// a plan with fixed events in order, while MakeBandSong collects five tracks' events at absolute
// ticks in TTrackBuilder, which sorts them and writes the gaps between them as deltas.
// WithoutLastEndOfTrack walks a finished song's chunks to remove the final track's End of Track,
// and Wrap places a song after a 128-byte header.
void Be32(TBytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// The tag must point at four or more characters, since exactly four are copied; the body's length
// follows it, most significant byte first.
void Chunk(TBytes& out, const char* tag, const TBytes& body) {
    out.insert(out.end(), tag, tag + 4);
    Be32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Splits the value into 7-bit groups, lowest first, then writes them highest first with bit 7 set
// on every byte but the last. For 480 (0x1E0) the groups are 0x60 and 0x03, written as 0x83 0x60.
// The value must fit the four groups bytes holds, 28 bits.
void Vlq(TBytes& out, std::uint32_t v) {
    unsigned char bytes[4];
    int n = 0;
    do {
        bytes[n++] = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n-- > 0)
        out.push_back(static_cast<unsigned char>(bytes[n] | (n > 0 ? 0x80 : 0)));
}

} // namespace

TBytes MakeSong(const TSongPlan& plan) {
    // Only the low 24 bits of the tempo are written, into the three bytes of the Set Tempo event.
    const unsigned tempo = plan.MicrosecondsPerQuarter;
    TBytes tempoTrack = {0x00,
                         0xFF,
                         0x51,
                         0x03,
                         static_cast<unsigned char>(tempo >> 16),
                         static_cast<unsigned char>(tempo >> 8),
                         static_cast<unsigned char>(tempo)};
    TBytes notes = {0x00, 0xC0, 0x00}; // piano
    for (int i = 0; i < plan.Quarters; ++i) {
        // Keys climb from 60 and wrap after twelve notes, so the pitches repeat 60 to 71.
        const unsigned char key = static_cast<unsigned char>(60 + i % 12);
        notes.insert(notes.end(), {0x00, 0x90, key, 100});
        Vlq(notes, 480);
        notes.insert(notes.end(), {key, 0}); // running status, velocity 0 is note off
    }
    const TBytes end = {0x00, 0xFF, 0x2F, 0x00};

    TBytes song;
    // Any format other than 0 gets two tracks. The header's division, 0x01E0, is 480 ticks a
    // quarter, so the 480-tick delta makes each note one quarter long.
    const int tracks = plan.Format == 0 ? 1 : 2;
    Chunk(song, "MThd",
          {0, static_cast<unsigned char>(plan.Format), 0, static_cast<unsigned char>(tracks), 0x01,
           0xE0});
    if (plan.Format == 0) {
        TBytes one = tempoTrack;
        one.insert(one.end(), notes.begin(), notes.end());
        one.insert(one.end(), end.begin(), end.end());
        Chunk(song, "MTrk", one);
    } else {
        tempoTrack.insert(tempoTrack.end(), end.begin(), end.end());
        notes.insert(notes.end(), end.begin(), end.end());
        Chunk(song, "MTrk", tempoTrack);
        Chunk(song, "MTrk", notes);
    }
    // The padding counts up from 0 and wraps at 256.
    for (std::size_t i = 0; i < plan.Padding; ++i)
        song.push_back(static_cast<unsigned char>(i));
    return song;
}

namespace {

// One track's events, gathered with absolute ticks and written out sorted.
class TTrackBuilder {
public:
    void At(std::uint32_t tick, std::initializer_list<unsigned char> event) {
        // FOrder breaks ties between events at the same tick, so they keep the order in which they
        // were added.
        FEvents.push_back({tick, FOrder++, TBytes(event)});
    }
    void Note(std::uint32_t tick, std::uint32_t length, unsigned char channel, unsigned char key,
              unsigned char velocity) {
        At(tick, {static_cast<unsigned char>(0x90 | channel), key, velocity});
        At(tick + length, {static_cast<unsigned char>(0x80 | channel), key, 64});
    }
    TBytes Bytes() {
        std::sort(FEvents.begin(), FEvents.end(), [](const TEvent& a, const TEvent& b) {
            return a.Tick != b.Tick ? a.Tick < b.Tick : a.Order < b.Order;
        });
        TBytes out;
        std::uint32_t last = 0;
        for (const TEvent& e : FEvents) {
            // Deltas come from the sorted absolute ticks: events at 0, 440 and 480 are written as
            // 0, 440 and 40.
            Vlq(out, e.Tick - last);
            out.insert(out.end(), e.Data.begin(), e.Data.end());
            last = e.Tick;
        }
        out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
        return out;
    }

private:
    struct TEvent {
        std::uint32_t Tick;
        int Order;
        TBytes Data;
    };
    std::vector<TEvent> FEvents;
    int FOrder = 0;
};

} // namespace

TBytes MakeBandSong() {
    constexpr std::uint32_t Q = 480, Bar = 4 * Q, Bars = 8;
    // C, A minor, F, G: root keys of the chords, one a bar, twice over.
    const unsigned char roots[] = {60, 57, 53, 55};
    const bool minor[] = {false, true, false, false};

    TTrackBuilder tempo;
    tempo.At(0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}); // 500,000 us: 120 a minute
    // Time signature 4/4 (the denominator as a power of two), 24 MIDI clocks a click, eight 32nd
    // notes a quarter.
    tempo.At(0, {0xFF, 0x58, 0x04, 4, 2, 24, 8});

    // Channel volume 100 and pan as sequencers set them, then the programs.
    auto setup = [](TTrackBuilder& t, unsigned char channel, unsigned char program,
                    unsigned char pan) {
        t.At(0, {static_cast<unsigned char>(0xB0 | channel), 7, 100});
        t.At(0, {static_cast<unsigned char>(0xB0 | channel), 10, pan});
        // Channel 9 is the General MIDI drum channel, so it gets no program change.
        if (channel != 9)
            t.At(0, {static_cast<unsigned char>(0xC0 | channel), program});
    };
    TTrackBuilder piano, bass, strings, drums;
    setup(piano, 0, 0, 54);    // acoustic grand
    setup(bass, 1, 33, 64);    // finger bass
    setup(strings, 2, 48, 74); // string ensemble
    setup(drums, 9, 0, 64);
    for (std::uint32_t bar = 0; bar < Bars; ++bar) {
        const std::uint32_t t0 = bar * Bar;
        const unsigned char root = roots[bar % 4];
        // A minor third is 3 semitones and a major third 4, so A minor is 57, 60, 64.
        const unsigned char third = static_cast<unsigned char>(root + (minor[bar % 4] ? 3 : 4));
        const unsigned char fifth = static_cast<unsigned char>(root + 7);
        for (std::uint32_t beat = 0; beat < 4; ++beat) {
            const std::uint32_t t = t0 + beat * Q;
            for (unsigned char key : {root, third, fifth})
                piano.Note(t, Q - 40, 0, key, beat % 2 == 0 ? 96 : 80);
            bass.Note(t, Q / 2, 1, static_cast<unsigned char>(root - 24), 104);
            drums.Note(t, Q / 4, 9, beat % 2 == 0 ? 36 : 38, 110); // kick, snare
            for (std::uint32_t half = 0; half < 2; ++half)
                drums.Note(t + half * Q / 2, Q / 4, 9, 42, 84); // closed hi-hat
        }
        for (unsigned char key : {root, third, fifth})
            strings.Note(t0, Bar - 20, 2, static_cast<unsigned char>(key - 12), 70);
    }
    // 8 bars of 1920 ticks end at tick 15360, so the crash lies past the last chord.
    drums.Note(Bars * Bar, Q, 9, 49, 110); // crash on the last downbeat

    TBytes song;
    Chunk(song, "MThd", {0, 1, 0, 5, 0x01, 0xE0});
    for (TTrackBuilder* t : {&tempo, &piano, &bass, &strings, &drums})
        Chunk(song, "MTrk", t->Bytes());
    return song;
}

TBytes WithoutLastEndOfTrack(const TBytes& song) {
    const auto be32 = [&song](std::size_t at) {
        return std::uint32_t(song[at]) << 24 | std::uint32_t(song[at + 1]) << 16 |
               std::uint32_t(song[at + 2]) << 8 | song[at + 3];
    };
    std::size_t last = 0;
    // Starts after the header chunk and steps from chunk to chunk by each chunk's stated length,
    // keeping the start of the last whole chunk header.
    for (std::size_t pos = 8 + be32(4); pos + 8 <= song.size(); pos += 8 + be32(pos + 4))
        last = pos;
    const std::size_t end = last + 8 + be32(last + 4);
    const TBytes endOfTrack = {0x00, 0xFF, 0x2F, 0x00};
    // A last of 0 means no chunk follows the header; a body under 4 bytes cannot end with the
    // 4-byte event.
    if (last == 0 || end < last + 12 ||
        !std::equal(endOfTrack.begin(), endOfTrack.end(), song.begin() + std::ptrdiff_t(end) - 4))
        throw std::runtime_error("the song's last track does not end with End of Track at 0");
    TBytes damaged = song;
    damaged.erase(damaged.begin() + std::ptrdiff_t(end) - 4, damaged.begin() + std::ptrdiff_t(end));
    // The new length is written back big-endian, 4 less than before.
    const std::uint32_t length = be32(last + 4) - 4;
    for (int i = 0; i < 4; ++i)
        damaged[last + 4 + std::size_t(i)] = static_cast<unsigned char>(length >> (24 - 8 * i));
    return damaged;
}

TBytes Wrap(const TBytes& song) {
    TBytes wrapped = WrappedMidi();
    // Keeps only the first 128 bytes of WrappedMidi, adding zeros if it is shorter, so the song
    // always begins at offset 128.
    wrapped.resize(128);
    wrapped.insert(wrapped.end(), song.begin(), song.end());
    return wrapped;
}

} // namespace sveltor::test
