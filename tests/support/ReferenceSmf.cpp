// A plain reader of Standard MIDI Files: a loop over a byte vector, nothing clever.
#include "ReferenceSmf.h"

#include <cstring>

namespace sveltor::test {
namespace {

// Reads n bytes at offset at as one big-endian number, so the bytes 00 00 00 06 give 6. It does no
// bounds check: ReadReference calls it only after checking that the file has 14 bytes, or that 8
// bytes remain at the chunk.
std::uint32_t Big(const std::vector<unsigned char>& d, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | d[at + i];
    return v;
}

// Only the first problem is kept, so later ones never overwrite it. It always returns false, so a
// caller can stop and record in one statement with return Note(...).
bool Note(std::string& problem, const std::string& text) {
    if (problem.empty())
        problem = text;
    return false;
}

// Reads one track's bytes [at, end) into events. False when it stopped early.
bool ReadTrack(const std::vector<unsigned char>& d, std::size_t at, std::size_t end,
               std::vector<TRefEvent>& events, std::string& problem) {
    std::uint32_t tick = 0;
    // running is the last channel status read, or -1 before there is one. strictRunning turns
    // false after a meta or system exclusive event, where reusing running status is read but also
    // recorded as a problem.
    int running = -1;
    bool strictRunning = false;
    while (at < end) {
        std::uint32_t delta = 0;
        int n = 0;
        while (true) {
            // A variable-length number takes at most four bytes of 7 bits each. A fifth byte is
            // refused. For example, 0x81 0x00 gives a delta of 128.
            if (at >= end || n == 4)
                return Note(problem, "a delta time cut off or too long");
            const unsigned char b = d[at++];
            ++n;
            delta = delta << 7 | (b & 0x7F);
            if (b < 0x80)
                break;
        }
        tick += delta;
        if (at >= end)
            return Note(problem, "an event cut off");
        TRefEvent event{tick, {}};
        unsigned char status = d[at];
        // A data byte where a status belongs reuses the running status and is not consumed, so the
        // loop below reads it as the first data byte.
        if (status < 0x80) {
            if (running < 0)
                return Note(problem, "a data byte with no status");
            if (!strictRunning)
                Note(problem, "running status after a meta or system exclusive event");
            status = static_cast<unsigned char>(running);
        } else {
            ++at;
        }
        event.Bytes.push_back(status);
        if (status >= 0x80 && status < 0xF0) {
            // Statuses 0xC0 to 0xDF take one data byte and the other channel statuses take two, so
            // 0x92 reads two bytes and 0xC3 reads one.
            const std::size_t count = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
            if (end - at < count)
                return Note(problem, "an event cut off");
            for (std::size_t i = 0; i < count; ++i) {
                if (d[at] >= 0x80)
                    return Note(problem, "a data byte above 127");
                event.Bytes.push_back(d[at++]);
            }
            running = status;
            strictRunning = true;
        } else if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
            if (status == 0xFF) {
                if (at >= end)
                    return Note(problem, "an event cut off");
                event.Bytes.push_back(d[at++]);
            }
            std::uint32_t length = 0;
            n = 0;
            while (true) {
                if (at >= end || n == 4)
                    return Note(problem, "a length cut off or too long");
                const unsigned char b = d[at++];
                ++n;
                length = length << 7 | (b & 0x7F);
                if (b < 0x80)
                    break;
            }
            // The length as a number, in the fewest bytes, however the file wrote it.
            unsigned char groups[4];
            int k = 0;
            // The loop runs at least once, so a length of 0 still gives one group. A length of 200
            // gives groups 72 and 1, written as 0x81 0x48, even when the file wrote it as 0x80
            // 0x81 0x48.
            for (std::uint32_t rest = length; k == 0 || rest != 0; rest >>= 7)
                groups[k++] = static_cast<unsigned char>(rest & 0x7F);
            while (k > 1)
                event.Bytes.push_back(static_cast<unsigned char>(groups[--k] | 0x80));
            event.Bytes.push_back(groups[0]);
            // The length is checked against the bytes left before any are copied.
            if (length > end - at)
                return Note(problem, "an event longer than its track");
            event.Bytes.insert(event.Bytes.end(), d.begin() + static_cast<long>(at),
                               d.begin() + static_cast<long>(at + length));
            at += length;
            strictRunning = false;
            // Bytes[1] is the meta type here. End of Track returns before the push below, so it
            // never appears in the events.
            if (status == 0xFF && event.Bytes[1] == 0x2F) {
                if (at != end)
                    Note(problem, "bytes after End of Track");
                return true;
            }
        } else {
            return Note(problem, "a status byte that has no place in a file");
        }
        events.push_back(std::move(event));
    }
    return Note(problem, "a track without End of Track");
}

} // namespace

TRefSong ReadReference(const std::vector<unsigned char>& d) {
    TRefSong song;
    // 14 bytes are the chunk's 8-byte head and the header's three 2-byte fields.
    if (d.size() < 14 || std::memcmp(d.data(), "MThd", 4) != 0) {
        song.Problem = "no header";
        return song;
    }
    const std::uint32_t headerLength = Big(d, 4, 4);
    song.Format = int(Big(d, 8, 2));
    song.Declared = int(Big(d, 10, 2));
    song.Division = int(Big(d, 12, 2));
    // The header is skipped by its own length, so a longer header is passed over. If that length
    // runs past the file, the loop below does not run.
    std::size_t at = 8 + std::size_t(headerLength);
    while (at < d.size()) {
        if (d.size() - at < 8) {
            Note(song.Problem, "bytes after the last chunk");
            break;
        }
        if (std::memcmp(d.data() + at, "MThd", 4) == 0) {
            Note(song.Problem, "a second song");
            break;
        }
        const std::uint32_t length = Big(d, at + 4, 4);
        const bool track = std::memcmp(d.data() + at, "MTrk", 4) == 0;
        bool chunk = true;
        // A chunk name must be four printable ASCII bytes; anything else counts as trailing bytes.
        for (int i = 0; i < 4; ++i)
            chunk = chunk && d[at + i] >= 0x20 && d[at + i] <= 0x7E;
        if (!chunk) {
            Note(song.Problem, "bytes after the last chunk");
            break;
        }
        // A length past the file is cut at the file's end. For example, with 30 bytes, a chunk at
        // 22 and a length of 100, end is 30 and the problem is recorded.
        const std::size_t end = length > d.size() - at - 8 ? d.size() : at + 8 + length;
        if (end == d.size() && length > d.size() - at - 8)
            Note(song.Problem, "a chunk past the end of the file");
        if (track)
            ReadTrack(d, at + 8, end, song.Tracks.emplace_back(), song.Problem);
        at = end;
    }
    // Only MTrk chunks are counted; other chunks are skipped and do not count.
    if (int(song.Tracks.size()) != song.Declared)
        Note(song.Problem, "a wrong track count");
    return song;
}

std::size_t NotesOn(const TRefSong& song) {
    std::size_t n = 0;
    for (const auto& track : song.Tracks)
        for (const TRefEvent& e : track)
            n += (e.Bytes[0] & 0xF0) == 0x90 && e.Bytes[2] > 0;
    return n;
}

} // namespace sveltor::test
