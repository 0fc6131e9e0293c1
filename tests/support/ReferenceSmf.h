// A deliberately plain Standard MIDI File reader for the tests: the oracle that mended
// files are held to, written apart from the program's reader and sharing nothing with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sveltor::test {

// One event as a tolerant player reads it: its time in ticks from the track's start and
// its bytes, the status byte always written out.
struct TRefEvent {
    std::uint32_t Tick = 0;
    std::vector<unsigned char> Bytes;
    friend bool operator==(const TRefEvent&, const TRefEvent&) = default;
};

struct TRefSong {
    int Format = 0;
    int Declared = 0; // the header's track count
    int Division = 0;
    // Each track's events, End of Track left out.
    std::vector<std::vector<TRefEvent>> Tracks;
    // Empty when a strict reader finds nothing wrong: every track ends with End of Track
    // at its length's end, every event has its status byte where a meta or system
    // exclusive event came before, the count is right, nothing follows the last chunk.
    std::string Problem;
};

// Reads data as players that forgive read it: chunk by chunk by their lengths, other
// chunks skipped; a track's events up to End of Track, the end of its length or the
// first event that cannot be read; running status kept over meta and system exclusive
// events. Stops at a second "MThd" or at bytes that are no chunk.
TRefSong ReadReference(const std::vector<unsigned char>& data);

// The note-on events (velocity above 0) of a song, all tracks together.
std::size_t NotesOn(const TRefSong& song);

} // namespace sveltor::test
