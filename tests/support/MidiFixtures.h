// Small MIDI files written by the tests byte by byte.
#pragma once

#include "TestFiles.h"

namespace sveltor::test {

// Standard MIDI Files made to measure, at 480 ticks a quarter.
struct TSongPlan {
    int Format = 1;
    int Quarters = 4;                         // notes of a quarter each, one after another
    unsigned MicrosecondsPerQuarter = 500000; // 120 beats a minute
    std::size_t Padding = 0;                  // bytes after the last track
};
TBytes MakeSong(const TSongPlan& plan = {});

// A song as people's files are: a format 1 file of 8 bars at 120 beats a minute with
// piano chords, a bass line, sustained strings and a drum kit, at the velocities and
// channel volumes sequencers write. Loudness is judged on it.
TBytes MakeBandSong();

// The song with its last track's End of Track (at delta 0) taken out, the track's length
// made to match: the damage players most often refuse a file for.
TBytes WithoutLastEndOfTrack(const TBytes& song);

// The song behind a 128-byte MacBinary header.
TBytes Wrap(const TBytes& song);

} // namespace sveltor::test
