#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sveltor {

// Damage a Standard MIDI File can carry that makes players refuse it.
enum class TMidiDamageKind {
    NoEndOfTrack,  // a track without its End of Track event
    TrackPastEnd,  // a track's length runs past the end of the file
    EventCut,      // a track's last event is cut off by the track's end
    TrackCount,    // the header's track count differs from the tracks present
    TrailingBytes, // bytes after the last chunk
    MetaPastTrack, // a meta event whose length runs past its track
    NoStatus,      // an event without a status byte where none runs
    BadEvent,      // any other event that cannot be read
    Format2,       // format 2: independent patterns, which players do not play
    SmpteTime,     // a time base in SMPTE frames, which the preview cannot play
    BadHeader,     // a header chunk that cannot be read
};

// The kind in words for programs that read a report: "no-end-of-track", "track-past-end",
// "event-cut", "track-count", "trailing-bytes", "meta-past-track", "no-status",
// "bad-event", "format-2", "smpte-time" or "bad-header".
const char* MidiDamageWord(TMidiDamageKind kind) noexcept;

// One piece of damage: its kind, the track it is in (1-based; 0 for the file as a
// whole), the file offset it starts at, whether mending deals with it, and a text
// naming all of that, as "track 2 has no End of Track event (at byte 1234)".
struct TMidiDamage {
    TMidiDamageKind Kind;
    int Track = 0;
    std::uint64_t Offset = 0;
    bool Mendable = false;
    std::string Text;
};

// What is wrong with a Standard MIDI File. Empty for a whole one; for bytes that are no
// MIDI file at all (no "MThd"), empty too, as there is nothing to mend.
std::vector<TMidiDamage> DiagnoseMidi(const unsigned char* data, std::size_t size);

// The damage's texts, one after another, "; " between them, for a status or a report.
std::string DamageText(const std::vector<TMidiDamage>& damage);

// True when damage is there and every piece of it is mendable.
bool CanMend(const std::vector<TMidiDamage>& damage) noexcept;

// The file mended, every musical event kept at its time: a missing End of Track added at
// the time of the track's last event; a track that runs past the end of the file, or
// whose last event is cut off, ended after its last whole event; the track count set to
// the tracks present; bytes after the last chunk dropped; a meta event whose length runs
// past its track dropped, the events after it kept where the length that lets them be
// read can be found. Nothing when the file has no damage or damage that cannot be
// mended.
std::optional<std::vector<unsigned char>> MendMidi(const unsigned char* data, std::size_t size);

// One event of a track as a reader gets it: its time in ticks from the track's start and
// its bytes, status byte included (running status written out).
struct TMidiEvent {
    std::uint32_t Tick = 0;
    std::vector<unsigned char> Bytes;
    friend bool operator==(const TMidiEvent&, const TMidiEvent&) = default;
};

// The events of every track, End of Track left out, as far as each can be read: what a
// tolerant reader gets, the meta event that runs past its track left out.
std::vector<std::vector<TMidiEvent>> ReadMidiEvents(const unsigned char* data, std::size_t size);

} // namespace sveltor
