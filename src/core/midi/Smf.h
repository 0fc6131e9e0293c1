// The one reader of Standard MIDI Files: what a file holds, the damage players refuse it
// for, and the file mended.
#pragma once

#include "formats/Wrappers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sveltor {

// What a Standard MIDI File holds, as far as a preview needs it.
struct TSmfInfo {
    int Format = 0;
    int Tracks = 0;
    int Division = 0;          // ticks per quarter note, or negative SMPTE frames
    std::uint32_t EndTick = 0; // the latest end of track
    double LengthMs = 0;       // the song's length by its tempo map

    struct TTempo {
        std::uint32_t Tick;
        std::uint32_t MicrosecondsPerQuarter;
    };
    std::vector<TTempo> TempoMap; // sorted by tick

    // Milliseconds from the start of the song to the tick, by the tempo map.
    double TickToMs(std::uint32_t tick) const noexcept;
};

// Damage a Standard MIDI File can carry.
enum class TMidiDamageKind {
    NoEndOfTrack,     // a track without its End of Track event
    TrackPastEnd,     // a track's length runs past the end of the file
    EventCut,         // a track's last event is cut off by the track's end
    TrackCount,       // the header's track count differs from the tracks present
    TrailingBytes,    // bytes after the last chunk
    MetaPastTrack,    // a meta event whose length runs past its track
    NoStatus,         // an event without a status byte where none runs
    BadEvent,         // any other event that cannot be read
    Format2,          // format 2: independent patterns, which players do not play
    SmpteTime,        // a time base in SMPTE frames, which the preview cannot play
    BadHeader,        // a header chunk that cannot be read
    LengthShort,      // a track's length leaves out its last bytes, End of Track among them
    JoinedSong,       // a second MIDI file follows the first one's tracks
    RunningAfterMeta, // running status carried over a meta or system exclusive event
    FtpAscii,         // every LF became CR LF, as FTP's ASCII mode does to text
};

// The kind in words for programs that read a report: "no-end-of-track", "track-past-end",
// "event-cut", "track-count", "trailing-bytes", "meta-past-track", "no-status",
// "bad-event", "format-2", "smpte-time", "bad-header", "length-short", "joined-song",
// "running-after-meta" or "ftp-ascii".
const char* MidiDamageWord(TMidiDamageKind kind) noexcept;

// One piece of damage: its kind, the track it is in (1-based; 0 for the file as a
// whole), and the offset in the MIDI data it starts at. Also whether mending deals with
// it, and whether players refuse the file for it. The text names all of that, as
// "track 2 has no End of Track event (at byte 1234)". Where mending loses music, the
// text says what.
struct TMidiDamage {
    TMidiDamageKind Kind;
    int Track = 0;
    std::uint64_t Offset = 0;
    bool Mendable = false;
    bool Refused = true;
    std::string Text;
};

// What is wrong with the MIDI data of range in source, read once, a block at a time.
// Empty for a whole file; for bytes that are no MIDI file at all (no "MThd"), empty too,
// as there is nothing to mend. A source that cannot be read raises EReadError.
std::vector<TMidiDamage> DiagnoseMidi(TByteSource& source, TByteRange range);
std::vector<TMidiDamage> DiagnoseMidi(const unsigned char* data, std::size_t size);

// The damage's texts, one after another, "; " between them, for a status or a report.
std::string DamageText(const std::vector<TMidiDamage>& damage);

// True when damage is there and every piece of it is mendable.
bool CanMend(const std::vector<TMidiDamage>& damage) noexcept;

// True when some piece of the damage makes players refuse the file.
bool Refused(const std::vector<TMidiDamage>& damage) noexcept;

// The MIDI data mended: every event a tolerant reader reads is kept at its time, and
// nothing is made up. The mender:
// - makes FTP's CR LF line ends LF again;
// - gives a track whose length left out its End of Track its whole length;
// - writes out running status after a meta event;
// - gives a meta event whose length runs past its track the length its text has;
// - ends a cut-off or unreadable track after its last whole event, with a Note Off for
//   each note still sounding;
// - sets the track count;
// - drops a second song and bytes after the last chunk.
// Nothing when there is no damage, or damage that cannot be mended.
std::optional<std::vector<unsigned char>> MendMidi(TByteSource& source, TByteRange range);
std::optional<std::vector<unsigned char>> MendMidi(const unsigned char* data, std::size_t size);
// The same, for data whose damage DiagnoseMidi has given already: it is not looked for
// again.
std::optional<std::vector<unsigned char>> MendMidi(TByteSource& source, TByteRange range,
                                                   const std::vector<TMidiDamage>& damage);

// True when the four bytes at p can be a chunk's type, in a Standard MIDI File or a RIFF
// file: printable ASCII. Padding, a resource fork or CR LF after the last chunk are not.
bool IsChunkType(const unsigned char* p) noexcept;

// How many bytes from range's start the chunks of the Standard MIDI File there take: the
// header chunk and every chunk after it that starts within range, up to bytes that are
// no chunk or a second header; a last chunk that runs past range's end counts to there.
// 0 when no "MThd" starts range. A wrapper's length that cuts the MIDI data short, or
// runs past it, yields to this.
std::uint64_t SmfChunksLength(TByteSource& source, TByteRange range);

// Checks a Standard MIDI File for a preview: an empty text, and info filled, when
// players take it; otherwise why they refuse it, which is the damage DiagnoseMidi
// calls refused. Bytes after the last track (padding, a resource fork) are allowed.
std::string ValidateSmf(const unsigned char* data, std::size_t size, TSmfInfo& info);

} // namespace sveltor
