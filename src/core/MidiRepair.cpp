#include "MidiRepair.h"

#include <algorithm>
#include <cstring>

namespace sveltor {
namespace {

// How many lengths a meta event that runs past its track is tried with, to find where
// the events after it start: enough for any text or lyric, and bounded so that a track
// of garbage costs no more than this many looks.
constexpr std::size_t MetaResyncLimit = 1024;
// The longest delta time four bytes of seven bits hold.
constexpr std::uint32_t MaxDelta = 0x0FFFFFFF;

std::uint32_t Be32(const unsigned char* p) noexcept {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
unsigned Be16(const unsigned char* p) noexcept {
    return unsigned(p[0]) << 8 | p[1];
}
void PutBe32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}
void PutBe16(std::vector<unsigned char>& out, unsigned v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
void PutVlq(std::vector<unsigned char>& out, std::uint32_t v) {
    unsigned char bytes[5];
    int n = 0;
    do {
        bytes[n++] = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1)
        out.push_back(static_cast<unsigned char>(bytes[--n] | 0x80));
    out.push_back(bytes[0]);
}

// A chunk's type: four printable ASCII characters. Padding, a resource fork or CR LF
// after the last chunk are not one.
bool IsChunkId(const unsigned char* p) noexcept {
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// One event as found: its time, and where its bytes lie after the delta time (the
// status byte among them unless Running says it was left to running status).
struct TFoundEvent {
    std::uint32_t Tick = 0;
    std::size_t Begin = 0, End = 0;
    unsigned char Status = 0;
    bool Running = false;
};

// How a track's events end.
enum class TTrackEnd {
    EndOfTrack, // its End of Track event
    Runs,       // its bytes run out after a whole event, without End of Track
    Cut,        // its bytes run out inside an event
    Meta,       // a meta event's length runs past the track, and nothing after it reads
    NoStatus,   // a data byte where no status runs
    Bad,        // anything else that cannot be read
};

struct TTrackScan {
    std::vector<TFoundEvent> Events;
    TTrackEnd End = TTrackEnd::Runs;
    std::uint32_t EndTick = 0;   // the End of Track's time, or the last event's
    std::size_t StopAt = 0;      // where reading stopped, for the message
    std::size_t MetaDropped = 0; // where a meta event that ran past the track began, or 0
};

// Reads a variable-length quantity of at most four bytes.
bool Vlq(const unsigned char* data, std::size_t& pos, std::size_t end, std::uint32_t& out,
         bool& tooLong) noexcept {
    out = 0;
    tooLong = false;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end)
            return false;
        const unsigned char b = data[pos++];
        out = (out << 7) | (b & 0x7FU);
        if ((b & 0x80) == 0)
            return true;
    }
    tooLong = true;
    return false;
}

// Reads the events of a track's bytes [begin, end). resync lets a meta event that runs
// past the track be passed over where the events after it can be read whole.
TTrackScan ScanTrack(const unsigned char* data, std::size_t begin, std::size_t end, bool resync) {
    TTrackScan scan;
    std::size_t pos = begin;
    std::uint32_t tick = 0;
    unsigned char running = 0;
    const auto stop = [&](TTrackEnd how, std::size_t at) {
        scan.End = how;
        scan.StopAt = at;
        scan.EndTick = scan.Events.empty() ? 0 : scan.Events.back().Tick;
        return scan;
    };
    while (pos < end) {
        const std::size_t eventStart = pos;
        std::uint32_t delta = 0;
        bool tooLong = false;
        if (!Vlq(data, pos, end, delta, tooLong))
            return stop(tooLong ? TTrackEnd::Bad : TTrackEnd::Cut, eventStart);
        if (std::uint64_t(tick) + delta > UINT32_MAX)
            return stop(TTrackEnd::Bad, eventStart);
        const std::uint32_t at = tick + delta;
        if (pos >= end)
            return stop(TTrackEnd::Cut, eventStart);
        TFoundEvent event{at, pos, pos, data[pos], false};
        if (event.Status < 0x80) {
            if (running == 0)
                return stop(TTrackEnd::NoStatus, eventStart);
            event.Status = running;
            event.Running = true;
        } else {
            ++pos;
        }
        if (event.Status < 0xF0) {
            const std::size_t count = (event.Status & 0xE0) == 0xC0 ? 1 : 2;
            if (end - pos < count)
                return stop(TTrackEnd::Cut, eventStart);
            for (std::size_t i = 0; i < count; ++i)
                if (data[pos + i] >= 0x80)
                    return stop(TTrackEnd::Bad, eventStart);
            pos += count;
            running = event.Status;
        } else if (event.Status == 0xF0 || event.Status == 0xF7) {
            running = 0;
            std::uint32_t length = 0;
            if (!Vlq(data, pos, end, length, tooLong))
                return stop(tooLong ? TTrackEnd::Bad : TTrackEnd::Cut, eventStart);
            if (length > end - pos)
                return stop(TTrackEnd::Cut, eventStart);
            pos += length;
        } else if (event.Status == 0xFF) {
            running = 0;
            if (pos >= end)
                return stop(TTrackEnd::Cut, eventStart);
            const unsigned char type = data[pos++];
            std::uint32_t length = 0;
            if (!Vlq(data, pos, end, length, tooLong))
                return stop(tooLong ? TTrackEnd::Bad : TTrackEnd::Cut, eventStart);
            if (length > end - pos) {
                // The events after it start where some shorter length would have ended
                // it: the first that lets the rest read whole, up to End of Track, then
                // up to the track's end.
                if (resync) {
                    const std::size_t most = std::min(end - pos, MetaResyncLimit);
                    for (const bool runOut : {false, true}) {
                        for (std::size_t l = 0; l <= most; ++l) {
                            // The rest must read whole, nothing damaged on the way.
                            TTrackScan rest = ScanTrack(data, pos + l, end, false);
                            if (rest.End != TTrackEnd::EndOfTrack &&
                                !(runOut && rest.End == TTrackEnd::Runs))
                                continue;
                            // Times past what a track can count are no place to resume.
                            if (std::uint64_t(rest.EndTick) + at > UINT32_MAX ||
                                (!rest.Events.empty() &&
                                 std::uint64_t(rest.Events.back().Tick) + at > UINT32_MAX))
                                continue;
                            for (TFoundEvent& later : rest.Events) {
                                later.Tick += at;
                                scan.Events.push_back(later);
                            }
                            scan.End = rest.End;
                            scan.StopAt = rest.StopAt;
                            scan.EndTick =
                                rest.End == TTrackEnd::EndOfTrack
                                    ? rest.EndTick + at
                                    : (scan.Events.empty() ? 0 : scan.Events.back().Tick);
                            scan.MetaDropped = eventStart;
                            return scan;
                        }
                    }
                }
                scan.MetaDropped = eventStart;
                return stop(TTrackEnd::Meta, eventStart);
            }
            pos += length;
            if (type == 0x2F) {
                scan.End = TTrackEnd::EndOfTrack;
                scan.StopAt = pos;
                scan.EndTick = at;
                return scan;
            }
        } else {
            return stop(TTrackEnd::Bad, eventStart); // 0xF1 to 0xFE have no place in a file
        }
        event.End = pos;
        tick = at;
        scan.Events.push_back(event);
    }
    return stop(TTrackEnd::Runs, pos);
}

// A track chunk as found, or another chunk to keep as it is.
struct TChunk {
    std::size_t Begin = 0, End = 0; // the whole chunk, header included, within the file
    bool Track = false;
    TTrackScan Scan;
};

struct TFileScan {
    bool Midi = false;
    std::vector<TMidiDamage> Damage;
    std::vector<TChunk> Chunks;
    std::uint32_t HeaderLength = 0;
};

std::string At(std::uint64_t offset) {
    return " (at byte " + std::to_string(offset) + ")";
}

TFileScan ScanFile(const unsigned char* data, std::size_t size) {
    TFileScan file;
    if (size < 8 || std::memcmp(data, "MThd", 4) != 0)
        return file;
    file.Midi = true;
    auto damage = [&file](TMidiDamageKind kind, int track, std::uint64_t offset, bool mendable,
                          std::string text) {
        file.Damage.push_back({kind, track, offset, mendable, std::move(text)});
    };
    const std::uint32_t headerLength = Be32(data + 4);
    if (headerLength < 6 || headerLength > size - 8) {
        damage(TMidiDamageKind::BadHeader, 0, 0, false, "the header chunk cannot be read");
        return file;
    }
    file.HeaderLength = headerLength;
    const unsigned format = Be16(data + 8), declared = Be16(data + 10), division = Be16(data + 12);
    if (format > 2)
        damage(TMidiDamageKind::BadHeader, 0, 8, false,
               "the header names an unknown format " + std::to_string(format));
    else if (format == 2)
        damage(TMidiDamageKind::Format2, 0, 8, false,
               "format 2 (independent patterns), which players do not play");
    if ((division & 0x8000) != 0)
        damage(TMidiDamageKind::SmpteTime, 0, 12, false,
               "its time base is SMPTE frames, which the preview cannot play");
    else if (division == 0)
        damage(TMidiDamageKind::BadHeader, 0, 12, false, "its time division is 0");

    std::size_t pos = 8 + std::size_t(headerLength);
    int tracks = 0;
    while (pos < size) {
        if (size - pos < 8 || !IsChunkId(data + pos)) {
            damage(TMidiDamageKind::TrailingBytes, 0, pos, true,
                   std::to_string(size - pos) + " bytes follow the last chunk" + At(pos));
            break;
        }
        const bool isTrack = std::memcmp(data + pos, "MTrk", 4) == 0;
        const std::uint32_t length = Be32(data + pos + 4);
        const bool pastEnd = length > size - pos - 8;
        if (pastEnd && !isTrack) {
            damage(TMidiDamageKind::TrailingBytes, 0, pos, true,
                   "a chunk cut off by the end of the file follows the last track" + At(pos));
            break;
        }
        TChunk chunk{pos, pastEnd ? size : pos + 8 + length, isTrack, {}};
        if (isTrack) {
            ++tracks;
            const std::string name = "track " + std::to_string(tracks);
            chunk.Scan = ScanTrack(data, pos + 8, chunk.End, true);
            const TTrackScan& scan = chunk.Scan;
            if (pastEnd)
                damage(TMidiDamageKind::TrackPastEnd, tracks, pos, true,
                       name + "'s length runs " + std::to_string(length - (size - pos - 8)) +
                           " bytes past the end of the file" + At(pos));
            if (scan.MetaDropped != 0)
                damage(TMidiDamageKind::MetaPastTrack, tracks, scan.MetaDropped, true,
                       "a meta event in " + name + " runs past the track's end" +
                           At(scan.MetaDropped));
            // A delta time has at most four bytes: a meta event dropped between two events
            // further apart than that would leave a gap no file can hold.
            std::uint32_t last = 0;
            bool gap = false;
            for (const TFoundEvent& event : scan.Events) {
                gap = gap || event.Tick - last > MaxDelta;
                last = event.Tick;
            }
            if (gap || (scan.EndTick > last && scan.EndTick - last > MaxDelta))
                damage(TMidiDamageKind::BadEvent, tracks, scan.MetaDropped, false,
                       "a meta event in " + name + " stands alone in a gap too long to close" +
                           At(scan.MetaDropped));
            switch (scan.End) {
            case TTrackEnd::EndOfTrack:
            case TTrackEnd::Meta:
                break;
            case TTrackEnd::Runs:
                if (!pastEnd)
                    damage(TMidiDamageKind::NoEndOfTrack, tracks, scan.StopAt, true,
                           name + " has no End of Track event" + At(scan.StopAt));
                break;
            case TTrackEnd::Cut:
                if (!pastEnd)
                    damage(TMidiDamageKind::EventCut, tracks, scan.StopAt, true,
                           name + "'s last event is cut off by the track's end" + At(scan.StopAt));
                break;
            case TTrackEnd::NoStatus:
                damage(TMidiDamageKind::NoStatus, tracks, scan.StopAt, false,
                       "an event without a status byte in " + name + At(scan.StopAt));
                break;
            case TTrackEnd::Bad:
                damage(TMidiDamageKind::BadEvent, tracks, scan.StopAt, false,
                       "an event that cannot be read in " + name + At(scan.StopAt));
                break;
            }
        }
        file.Chunks.push_back(std::move(chunk));
        pos = file.Chunks.back().End;
    }
    if (tracks == 0)
        damage(TMidiDamageKind::BadHeader, 0, 8 + headerLength, false, "the file has no tracks");
    else if (format == 0 && tracks > 1 && unsigned(tracks) == declared)
        damage(TMidiDamageKind::BadHeader, 0, 8, false,
               "a format 0 file with " + std::to_string(tracks) + " tracks");
    else if (unsigned(tracks) != declared)
        damage(TMidiDamageKind::TrackCount, 0, 10, (format != 0 || tracks == 1) && tracks <= 0xFFFF,
               "the header counts " + std::to_string(declared) + " tracks, and " +
                   std::to_string(tracks) + (tracks == 1 ? " is" : " are") + " there");
    return file;
}

} // namespace

const char* MidiDamageWord(TMidiDamageKind kind) noexcept {
    switch (kind) {
    case TMidiDamageKind::NoEndOfTrack:
        return "no-end-of-track";
    case TMidiDamageKind::TrackPastEnd:
        return "track-past-end";
    case TMidiDamageKind::EventCut:
        return "event-cut";
    case TMidiDamageKind::TrackCount:
        return "track-count";
    case TMidiDamageKind::TrailingBytes:
        return "trailing-bytes";
    case TMidiDamageKind::MetaPastTrack:
        return "meta-past-track";
    case TMidiDamageKind::NoStatus:
        return "no-status";
    case TMidiDamageKind::BadEvent:
        return "bad-event";
    case TMidiDamageKind::Format2:
        return "format-2";
    case TMidiDamageKind::SmpteTime:
        return "smpte-time";
    case TMidiDamageKind::BadHeader:
        break;
    }
    return "bad-header";
}

std::vector<TMidiDamage> DiagnoseMidi(const unsigned char* data, std::size_t size) {
    return ScanFile(data, size).Damage;
}

std::string DamageText(const std::vector<TMidiDamage>& damage) {
    std::string text;
    for (const TMidiDamage& piece : damage)
        text += (text.empty() ? "" : "; ") + piece.Text;
    return text;
}

bool CanMend(const std::vector<TMidiDamage>& damage) noexcept {
    return !damage.empty() && std::all_of(damage.begin(), damage.end(),
                                          [](const TMidiDamage& d) { return d.Mendable; });
}

std::optional<std::vector<unsigned char>> MendMidi(const unsigned char* data, std::size_t size) {
    const TFileScan file = ScanFile(data, size);
    if (!CanMend(file.Damage))
        return std::nullopt;
    std::vector<unsigned char> out(data, data + 8);
    PutBe16(out, Be16(data + 8));
    PutBe16(out, unsigned(std::count_if(file.Chunks.begin(), file.Chunks.end(),
                                        [](const TChunk& c) { return c.Track; })));
    out.insert(out.end(), data + 12, data + 8 + file.HeaderLength);
    for (const TChunk& chunk : file.Chunks) {
        if (!chunk.Track) {
            out.insert(out.end(), data + chunk.Begin, data + chunk.End);
            continue;
        }
        std::vector<unsigned char> body;
        std::uint32_t tick = 0;
        for (const TFoundEvent& event : chunk.Scan.Events) {
            PutVlq(body, event.Tick - tick);
            tick = event.Tick;
            body.insert(body.end(), data + event.Begin, data + event.End);
        }
        // End of Track where the track ended, or else at its last event.
        PutVlq(body, std::max(chunk.Scan.EndTick, tick) - tick);
        body.insert(body.end(), {0xFF, 0x2F, 0x00});
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        PutBe32(out, std::uint32_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

std::vector<std::vector<TMidiEvent>> ReadMidiEvents(const unsigned char* data, std::size_t size) {
    std::vector<std::vector<TMidiEvent>> tracks;
    for (const TChunk& chunk : ScanFile(data, size).Chunks) {
        if (!chunk.Track)
            continue;
        std::vector<TMidiEvent>& events = tracks.emplace_back();
        for (const TFoundEvent& found : chunk.Scan.Events) {
            TMidiEvent& event = events.emplace_back();
            event.Tick = found.Tick;
            if (found.Running)
                event.Bytes.push_back(found.Status);
            event.Bytes.insert(event.Bytes.end(), data + found.Begin, data + found.End);
        }
    }
    return tracks;
}

} // namespace sveltor
