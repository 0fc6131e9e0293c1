// The one reader of Standard MIDI Files, and the diagnosis, mending and preview check
// made with it, in one pass over the data a block at a time.
#include "midi/Smf.h"

#include "formats/BigEndian.h"

#include "files/Signals.h"
#include "formats/MacBinary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

namespace sveltor {
namespace {

// Bytes read from the source at a time.
constexpr std::size_t Block = 64 * 1024;
// How many places beyond the text of a meta event that runs past its track are tried as
// where the events after it start.
constexpr std::uint64_t MetaResyncTries = 256;
// How many pieces of damage are named one by one; the rest are counted in one more, so a
// file of millions of damaged tracks costs no memory for their texts.
constexpr std::size_t MostDamageNamed = 64;
// A track's length that left out its End of Track may be followed by the zero padding
// of a MacBinary data fork, less than one of its 128-byte blocks.
constexpr std::uint64_t MostPadding = 127;

// Reads a range of a source byte by byte through one block of memory, so that the
// reader's look-aheads and the writer's copies cost a read call a block, not a byte.
class TCursor {
public:
    TCursor(TByteSource& source, TByteRange range)
        : FSource(source), FBase(range.Offset),
          FSize(range.Offset > source.Size()
                    ? 0
                    : std::min(range.Length, source.Size() - range.Offset)),
          FBlock(new unsigned char[Block]) {}
    std::uint64_t Size() const noexcept { return FSize; }
    TByteSource& Source() const noexcept { return FSource; }

    // The byte at pos, which lies below Size().
    unsigned char operator[](std::uint64_t pos) {
        if (pos - FAt >= FLength)
            Fill(pos);
        return FBlock[pos - FAt];
    }
    std::uint32_t Be32(std::uint64_t pos) { return BigEndian(*this, pos, 4); }
    unsigned Be16(std::uint64_t pos) { return BigEndian(*this, pos, 2); }
    bool Is(std::uint64_t pos, const char (&text)[5]) {
        if (pos > FSize || FSize - pos < 4)
            return false;
        for (int i = 0; i < 4; ++i)
            if ((*this)[pos + i] != static_cast<unsigned char>(text[i]))
                return false;
        return true;
    }
    // Appends count bytes from pos to out.
    void Append(std::uint64_t pos, std::uint64_t count, std::vector<unsigned char>& out) {
        while (count > 0) {
            (*this)[pos];
            const std::uint64_t n = std::min<std::uint64_t>(count, FLength - (pos - FAt));
            const unsigned char* from = FBlock.get() + (pos - FAt);
            out.insert(out.end(), from, from + n);
            pos += n;
            count -= n;
        }
    }

private:
    void Fill(std::uint64_t pos) {
        StopIfSignalled();
        FAt = pos - pos % Block;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(Block, FSize - FAt));
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n = FSource.Read(FBase + FAt + got, FBlock.get() + got, want - got);
            if (n == 0)
                throw EReadError(FSource.FileName(), EIO, "The file ended early");
            got += n;
        }
        FLength = got;
    }

    TByteSource& FSource;
    std::uint64_t FBase, FSize;
    std::unique_ptr<unsigned char[]> FBlock;
    std::uint64_t FAt = 0, FLength = 0;
};

// The data as it was before FTP's ASCII mode made every LF a CR LF: each CR right before
// an LF left out. Made from a look at every byte, which also tells whether the damage
// is there: every LF after a CR, and at least one. Where a read starts is found from a
// mark every block, so the source is read ahead as it would be anyway.
class TCrLfUndone : public TByteSource {
public:
    TCrLfUndone(TCursor& raw) : FRaw(raw) {
        const std::uint64_t size = raw.Size();
        bool cr = false;
        for (std::uint64_t i = 0; i < size; ++i) {
            const unsigned char b = raw[i];
            // A mark on the LF of a pair counts the pair's CR as left out already.
            if (i % Block == 0)
                FMarks.push_back({i, i - FLineEnds - (cr && b == '\n' ? 1 : 0)});
            if (b == '\n') {
                if (!cr) {
                    FLineEnds = 0;
                    return;
                }
                ++FLineEnds;
            }
            cr = b == '\r';
        }
        FSize = size - FLineEnds;
    }
    // How many CR LF pairs were made LF again; 0 when the data is not of this shape.
    std::uint64_t LineEnds() const noexcept { return FLineEnds; }

    std::uint64_t Size() const override { return FSize; }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override {
        if (offset >= FSize || count == 0)
            return 0;
        // From the last mark at or before offset, unless the read goes on from where the
        // last one ended.
        auto mark = std::upper_bound(FMarks.begin(), FMarks.end(), offset,
                                     [](std::uint64_t o, const TMark& m) { return o < m.Out; });
        --mark;
        if (offset < FNextOut || mark->Out > FNextOut) {
            FRawPos = mark->Raw;
            FNextOut = mark->Out;
        }
        std::size_t done = 0;
        const std::uint64_t rawSize = FRaw.Size();
        while (done < count && FRawPos < rawSize) {
            const unsigned char b = FRaw[FRawPos++];
            if (b == '\r' && FRawPos < rawSize && FRaw[FRawPos] == '\n')
                continue;
            if (FNextOut++ >= offset)
                buffer[done++] = b;
        }
        return done;
    }
    const std::string& FileName() const override { return FRaw.Source().FileName(); }

private:
    struct TMark {
        std::uint64_t Raw, Out;
    };
    TCursor& FRaw;
    std::vector<TMark> FMarks;
    std::uint64_t FLineEnds = 0, FSize = 0;
    std::uint64_t FRawPos = 0, FNextOut = 0;
};

// True when a chunk's header can start at pos.
bool ChunkAt(TCursor& in, std::uint64_t pos) {
    if (pos > in.Size() || in.Size() - pos < 8)
        return false;
    const unsigned char type[4] = {in[pos], in[pos + 1], in[pos + 2], in[pos + 3]};
    return IsChunkType(type);
}

// A byte a text meta event's text is likely made of: printable ASCII, tab, CR and LF.
// Status bytes are never one, so a text cannot run into the event after it unseen.
bool TextByte(unsigned char c) noexcept {
    return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\r' || c == '\n';
}

// One event as read: its time, status and where its bytes are.
struct TEvent {
    std::uint64_t At = 0; // where its delta time starts
    std::uint32_t Tick = 0;
    unsigned char Status = 0; // 0x80 to 0xEF, 0xF0, 0xF7 or 0xFF
    bool Explicit = true;     // the status byte stood in the data
    unsigned char Data[2] = {};
    unsigned char MetaType = 0;
    std::uint64_t Body = 0, Length = 0; // a system exclusive or meta event's data
};

// The notes a track leaves sounding: a count for each channel and key, and the ones
// that were touched, so that a track of few notes costs little to look over.
class TNotes {
public:
    void Event(const TEvent& e) {
        const unsigned kind = e.Status & 0xF0u;
        if (kind != 0x80 && kind != 0x90)
            return;
        const std::size_t i = (e.Status & 0x0Fu) * 128u + e.Data[0];
        if (kind == 0x90 && e.Data[1] != 0) {
            if (FCount[i]++ == 0)
                FTouched.push_back(static_cast<std::uint16_t>(i));
            ++FSounding;
        } else if (FCount[i] > 0) {
            --FCount[i];
            --FSounding;
        }
    }
    std::uint64_t Sounding() const noexcept { return FSounding; }
    // Calls off(channel, key) once for each key still sounding, and forgets them all: one
    // Note Off ends every note on its key, as players release them.
    template <class F> void EndAll(F off) {
        for (const std::uint16_t i : FTouched)
            if (std::exchange(FCount[i], 0) > 0)
                off(static_cast<unsigned char>(i / 128), static_cast<unsigned char>(i % 128));
        FTouched.clear();
        FSounding = 0;
    }

private:
    std::array<std::uint32_t, 16 * 128> FCount{};
    std::vector<std::uint16_t> FTouched;
    std::uint64_t FSounding = 0;
};

// What the reader tells as it reads: the mender writes it out, the preview's check keeps
// its tempo map.
class TSink {
public:
    virtual ~TSink() = default;
    virtual void Header(std::uint64_t /*length*/) {}
    virtual void BeginTrack() {}
    virtual void Event(const TEvent& /*event*/) {}
    // The track ends at tick; notes still sounding are given to be ended first.
    virtual void EndTrack(std::uint32_t /*tick*/, TNotes& /*sounding*/) {}
    // Another kind of chunk, kept as it is.
    virtual void Chunk(std::uint64_t /*begin*/, std::uint64_t /*end*/) {}
};

enum class TStop {
    EndOfTrack, // its End of Track event
    RunsOut,    // the bytes run out after a whole event
    Cut,        // the bytes run out inside an event
    NoStatus,   // a data byte where no status runs
    Bad,        // anything else that cannot be read
    MetaOver,   // a meta event's length runs past the end
    Spent,      // a trial read used up what it may read
};

// Where a track's reading stands.
struct TTrackState {
    std::uint64_t Pos = 0;
    std::uint32_t Tick = 0;
    unsigned char Running = 0;          // the channel status a data byte continues
    bool RunningCut = false;            // a meta or system exclusive event stood since it was set
    std::uint64_t RunningAfterMeta = 0; // where an event first relied on that, plus one
    TNotes* Notes = nullptr;            // counted as events are read, where given
};

struct TStopped {
    TStop How = TStop::RunsOut;
    std::uint64_t At = 0; // where the event it stopped at starts
    TEvent Meta;          // for MetaOver: the meta event, its length still to find
};

// Reads a variable-length quantity of at most four bytes: 0 read, 1 cut off, 2 too long.
int Vlq(TCursor& in, std::uint64_t& pos, std::uint64_t end, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end)
            return 1;
        const unsigned char b = in[pos++];
        out = (out << 7) | (b & 0x7FU);
        if ((b & 0x80) == 0)
            return 0;
    }
    return 2;
}

// Reads an event's delta time and status from p into e, p then standing after them;
// afterMeta tells a running status that a meta or system exclusive event cut. The stop,
// where they cannot be read.
inline std::optional<TStopped> ReadHead(TCursor& in, const TTrackState& s, std::uint64_t& p,
                                        std::uint64_t end, TEvent& e, bool& afterMeta) {
    const std::uint64_t at = p;
    std::uint32_t delta = 0;
    if (const int r = Vlq(in, p, end, delta); r != 0)
        return TStopped{r == 1 ? TStop::Cut : TStop::Bad, at, {}};
    if (std::uint64_t(s.Tick) + delta > UINT32_MAX)
        return TStopped{TStop::Bad, at, {}};
    if (p >= end)
        return TStopped{TStop::Cut, at, {}};
    e.At = at;
    e.Tick = s.Tick + delta;
    if (const unsigned char b = in[p]; b < 0x80) {
        if (s.Running == 0)
            return TStopped{TStop::NoStatus, at, {}};
        e.Status = s.Running;
        e.Explicit = false;
        afterMeta = s.RunningCut;
    } else {
        e.Status = b;
        ++p;
    }
    return std::nullopt;
}

// Reads a system exclusive or meta event's type, length and place of its data.
inline std::optional<TStopped> ReadLong(TCursor& in, std::uint64_t& p, std::uint64_t end,
                                        TEvent& e) {
    if (e.Status == 0xFF) {
        if (p >= end)
            return TStopped{TStop::Cut, e.At, {}};
        e.MetaType = in[p++];
    }
    std::uint32_t length = 0;
    if (const int r = Vlq(in, p, end, length); r != 0)
        return TStopped{r == 1 ? TStop::Cut : TStop::Bad, e.At, {}};
    e.Body = p;
    e.Length = length;
    if (length > end - p)
        return TStopped{e.Status == 0xFF ? TStop::MetaOver : TStop::Cut, e.At,
                        e.Status == 0xFF ? e : TEvent{}};
    p += length;
    return std::nullopt;
}

// Reads what follows an event's status, p then standing after the event.
inline std::optional<TStopped> ReadBody(TCursor& in, std::uint64_t& p, std::uint64_t end,
                                        TEvent& e) {
    if (e.Status < 0xF0) {
        const std::uint64_t count = (e.Status & 0xE0) == 0xC0 ? 1 : 2;
        if (end - p < count)
            return TStopped{TStop::Cut, e.At, {}};
        for (std::uint64_t i = 0; i < count; ++i)
            if ((e.Data[i] = in[p + i]) >= 0x80)
                return TStopped{TStop::Bad, e.At, {}};
        p += count;
        return std::nullopt;
    }
    if (e.Status == 0xF0 || e.Status == 0xF7 || e.Status == 0xFF)
        return ReadLong(in, p, end, e);
    return TStopped{TStop::Bad, e.At, {}}; // 0xF1 to 0xFE have no place in a file
}

// Moves the running status past a whole event, and counts its notes.
inline void Advance(TTrackState& s, const TEvent& e, bool afterMeta) {
    if (e.Status < 0xF0) {
        s.Running = e.Status;
        s.RunningCut = false;
        if (afterMeta && s.RunningAfterMeta == 0)
            s.RunningAfterMeta = e.At + 1;
        if (s.Notes)
            s.Notes->Event(e);
    } else if (s.Running != 0) {
        s.RunningCut = true;
    }
}

// Reads a track's events from s.Pos up to end, each whole one to sink, and says where and
// why it stopped; s stands after the last whole event (after End of Track when it stops
// there). Running status carries over meta and system exclusive events, as tolerant
// readers let it. With budget, each byte read costs one, and a read that would go past
// it stops as Spent.
TStopped ReadEvents(TCursor& in, TTrackState& s, std::uint64_t end, TSink* sink,
                    std::uint64_t* budget) {
    while (s.Pos < end) {
        std::uint64_t p = s.Pos;
        TEvent e;
        bool afterMeta = false;
        if (const std::optional<TStopped> stop = ReadHead(in, s, p, end, e, afterMeta))
            return *stop;
        if (const std::optional<TStopped> stop = ReadBody(in, p, end, e))
            return *stop;
        if (budget) {
            if (*budget < p - e.At)
                return {TStop::Spent, e.At, {}};
            *budget -= p - e.At;
        }
        s.Pos = p;
        s.Tick = e.Tick;
        if (e.Status == 0xFF && e.MetaType == 0x2F)
            return {TStop::EndOfTrack, e.At, {}};
        Advance(s, e, afterMeta);
        if (sink)
            sink->Event(e);
    }
    return {TStop::RunsOut, s.Pos, {}};
}

std::string At(std::uint64_t offset) {
    return " (at byte " + std::to_string(offset) + ")";
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads a whole file: its header, each chunk, each track's events; names the damage on
// the way and hands what a mended file holds to the sink. Diagnosis and mending make the
// same decisions, as both run this.
class TReader {
public:
    TReader(TCursor& in, TSink* sink) : FIn(in), FSink(sink), FBudget(in.Size()) {}

    // False for data that is no MIDI file at all.
    bool Read();
    std::vector<TMidiDamage> Damage;
    int Tracks = 0;

private:
    void Note(TMidiDamageKind kind, int track, std::uint64_t offset, bool mendable, bool refused,
              std::string text) {
        if (Damage.size() < MostDamageNamed) {
            Damage.push_back({kind, track, offset, mendable, refused, std::move(text)});
            return;
        }
        if (FMore++ == 0)
            FMoreDamage = {kind, track, offset, true, false, {}};
        FMoreDamage.Mendable = FMoreDamage.Mendable && mendable;
        FMoreDamage.Refused = FMoreDamage.Refused || refused;
    }
    // Names the damage that was only counted, as one more piece.
    void NoteMore() {
        if (FMore == 0)
            return;
        FMoreDamage.Text = "and " + std::to_string(FMore) + " more like these";
        Damage.push_back(std::move(FMoreDamage));
        FMore = 0;
    }
    // Reads the track whose events lie in [begin, end); returns where the next chunk
    // starts, which is end unless its length left its last bytes out.
    std::uint64_t ReadTrack(std::uint64_t begin, std::uint64_t end, bool pastEnd,
                            std::uint32_t declared);
    // Keeps a meta event whose length runs past its track's end as the text before the
    // events that resume after it, and names the damage. False where none resume.
    bool TakeLongMeta(TTrackState& s, const TEvent& meta, std::uint64_t end,
                      const std::string& name);
    // Names how a track ended, where that is damage, once its events are read.
    void NoteTrackEnd(const std::string& name, const TStopped& stop, const TTrackState& s,
                      std::uint64_t begin, std::uint64_t end, bool pastEnd, std::uint32_t declared);
    // Reads the header chunk and names its damage. False where it cannot be read.
    bool ReadHeader(std::uint32_t& headerLength, unsigned& format, unsigned& declared);
    // Reads the chunk at pos; where the next starts, or nothing once the chunks end.
    std::optional<std::uint64_t> ReadChunk(std::uint64_t pos);
    // Names a track count that differs from the header's.
    void NoteTrackCount(unsigned format, unsigned declared, std::uint32_t headerLength);
    // Where the events after a meta event that runs past its track start: the first
    // place from its text's last byte on from which the rest of the track reads whole.
    std::optional<std::uint64_t> Resume(const TTrackState& s, const TEvent& meta,
                                        std::uint64_t end);
    // How many whole events the end of a text taken as such could be read as instead:
    // the ones from its ASCII part's last byte on, when they end right where the text
    // does.
    std::uint64_t EventsInText(std::uint64_t from, std::uint64_t text);
    std::uint64_t FAscii = 0; // where the last text resumed after stopped being ASCII
    // Where a track whose events ran out at its length's end, or were cut off there,
    // really ends: after an End of Track that the bytes beyond hold, followed by a chunk,
    // the end of the data or padding.
    std::optional<std::uint64_t> Extend(const TTrackState& s);

    TCursor& FIn;
    TSink* FSink;
    std::uint64_t FBudget; // what look-aheads may read, so that hostile data costs little
    TNotes FNotes;
    std::uint64_t FMore = 0; // pieces of damage past those named
    TMidiDamage FMoreDamage{TMidiDamageKind::BadHeader, 0, 0, true, false, {}};
};

std::optional<std::uint64_t> TReader::Resume(const TTrackState& s, const TEvent& meta,
                                             std::uint64_t end) {
    // The text ends where its bytes stop looking like text: printable ASCII, and the
    // accented letters of Mac Roman or Latin-1 above 0x7F. Events after a text usually
    // start with a small delta time, below 0x20, which no text holds.
    std::uint64_t ascii = meta.Body;
    while (ascii < end && TextByte(FIn[ascii]))
        ++ascii;
    std::uint64_t text = ascii;
    while (text < end && (TextByte(FIn[text]) || FIn[text] >= 0x80))
        ++text;
    FAscii = ascii;
    // Tried in this order: right after the text; after its ASCII part less one byte,
    // where an event with a long delta time and its status byte begin; a few places
    // further on. No place inside the text is tried, as events would be made of it.
    std::vector<std::uint64_t> places{text};
    if (ascii > meta.Body && ascii - 1 != text && ascii < end && FIn[ascii] >= 0x80)
        places.push_back(ascii - 1);
    for (std::uint64_t p = text + 1; p < end && p <= text + MetaResyncTries; ++p)
        places.push_back(p);
    // An End of Track is surer than a track that runs out, the first place of which is
    // kept in case no End of Track is found.
    std::optional<std::uint64_t> runsOut;
    for (const std::uint64_t p : places) {
        TTrackState trial;
        trial.Pos = p;
        trial.Tick = meta.Tick;
        // A running status from before the meta may go on only right after the text.
        if (p == text) {
            trial.Running = s.Running;
            trial.RunningCut = s.Running != 0;
        }
        const TStopped stop = ReadEvents(FIn, trial, end, nullptr, &FBudget);
        if (stop.How == TStop::EndOfTrack)
            return p;
        if (stop.How == TStop::RunsOut && !runsOut)
            runsOut = p;
        if (stop.How == TStop::Spent)
            break;
    }
    return runsOut;
}

std::uint64_t TReader::EventsInText(std::uint64_t from, std::uint64_t text) {
    class TCount : public TSink {
    public:
        void Event(const TEvent&) override { ++Events; }
        std::uint64_t Events = 0;
    } count;
    TTrackState trial;
    trial.Pos = from;
    const TStopped stop = ReadEvents(FIn, trial, text, &count, &FBudget);
    return stop.How == TStop::RunsOut && trial.Pos == text ? count.Events : 0;
}

std::optional<std::uint64_t> TReader::Extend(const TTrackState& s) {
    const std::uint64_t size = FIn.Size();
    if (s.Pos >= size || ChunkAt(FIn, s.Pos))
        return std::nullopt;
    TTrackState trial = s;
    trial.Notes = nullptr;
    const TStopped stop = ReadEvents(FIn, trial, size, nullptr, &FBudget);
    if (stop.How != TStop::EndOfTrack)
        return std::nullopt;
    const std::uint64_t after = trial.Pos;
    if (after == size || ChunkAt(FIn, after))
        return after;
    if (size - after > MostPadding)
        return std::nullopt;
    for (std::uint64_t i = after; i < size; ++i)
        if (FIn[i] != 0)
            return std::nullopt;
    return after;
}

bool TReader::TakeLongMeta(TTrackState& s, const TEvent& meta, std::uint64_t end,
                           const std::string& name) {
    const auto resume = Resume(s, meta, end);
    if (!resume)
        return false;
    TEvent kept = meta;
    kept.Length = *resume - meta.Body;
    if (FSink)
        FSink->Event(kept);
    s.Pos = *resume;
    s.Tick = meta.Tick;
    s.RunningCut = s.Running != 0;
    // Where the text's end could also be events, nothing is made up: the bytes stay
    // text, and the report says so.
    const std::uint64_t doubt =
        FAscii > meta.Body && FAscii < *resume ? EventsInText(FAscii - 1, *resume) : 0;
    Note(TMidiDamageKind::MetaPastTrack, Tracks, meta.At, true, true,
         "a meta event's length in " + name + " runs past the track's end" + At(meta.At) +
             "; its text is taken as the " + Plural(kept.Length, "byte", "bytes") +
             " before the next event" +
             (doubt == 0 ? std::string()
                         : ", whose last " + Plural(*resume - FAscii + 1, "byte", "bytes") +
                               " could also be read as " + Plural(doubt, "event", "events")));
    return true;
}

void TReader::NoteTrackEnd(const std::string& name, const TStopped& stop, const TTrackState& s,
                           std::uint64_t begin, std::uint64_t end, bool pastEnd,
                           std::uint32_t declared) {
    // What the end of the track leaves sounding is ended where the track ends.
    const std::uint64_t sounding = FNotes.Sounding();
    const std::string ended = sounding == 0
                                  ? std::string()
                                  : "; " + Plural(sounding, "note", "notes") + " sounding there " +
                                        (sounding == 1 ? "is" : "are") + " ended";
    const std::string rest =
        ", " + Plural(end - stop.At, "byte", "bytes") + " to the track's end left out";
    if (stop.How == TStop::RunsOut && !pastEnd)
        Note(TMidiDamageKind::NoEndOfTrack, Tracks, stop.At, true, true,
             name + " has no End of Track event" + At(stop.At) + ended);
    else if (stop.How == TStop::Cut && !pastEnd)
        Note(TMidiDamageKind::EventCut, Tracks, stop.At, true, true,
             name + "'s last event is cut off by the track's end" + At(stop.At) + ended);
    else if (stop.How == TStop::NoStatus)
        Note(TMidiDamageKind::NoStatus, Tracks, stop.At, true, true,
             "an event without a status byte in " + name + At(stop.At) + rest + ended);
    else if (stop.How == TStop::Bad)
        Note(TMidiDamageKind::BadEvent, Tracks, stop.At, true, true,
             "an event that cannot be read in " + name + At(stop.At) + rest + ended);
    if (pastEnd)
        Note(TMidiDamageKind::TrackPastEnd, Tracks, begin - 8, true, true,
             name + "'s length runs " + Plural(declared - (end - begin), "byte", "bytes") +
                 " past the end of the file" + At(begin - 8) + ended);
    if (s.RunningAfterMeta != 0)
        Note(TMidiDamageKind::RunningAfterMeta, Tracks, s.RunningAfterMeta - 1, true, true,
             "an event in " + name +
                 " leaves out its status byte right after a meta or system exclusive event" +
                 At(s.RunningAfterMeta - 1));
}

std::uint64_t TReader::ReadTrack(std::uint64_t begin, std::uint64_t end, bool pastEnd,
                                 std::uint32_t declared) {
    const std::string name = "track " + std::to_string(Tracks);
    if (FSink)
        FSink->BeginTrack();
    TTrackState s;
    s.Pos = begin;
    s.Notes = &FNotes;
    std::uint64_t next = end;
    TStopped stop = ReadEvents(FIn, s, end, FSink, nullptr);
    // A text whose length runs past the track's end is kept up to where events resume.
    while (stop.How == TStop::MetaOver && stop.Meta.MetaType != 0x2F &&
           TakeLongMeta(s, stop.Meta, end, name))
        stop = ReadEvents(FIn, s, end, FSink, nullptr);
    if (stop.How == TStop::MetaOver && stop.Meta.MetaType == 0x2F) {
        // End of Track with a length: the track ends there all the same.
        Note(TMidiDamageKind::MetaPastTrack, Tracks, stop.At, true, true,
             name + "'s End of Track event has a length that runs past the track's end" +
                 At(stop.At));
        s.Tick = stop.Meta.Tick;
        stop.How = TStop::EndOfTrack;
    } else if (stop.How == TStop::MetaOver) {
        Note(TMidiDamageKind::MetaPastTrack, Tracks, stop.Meta.At, true, true,
             "a meta event's length in " + name + " runs past the track's end" + At(stop.Meta.At) +
                 "; the track ends before it, " + Plural(end - stop.Meta.At, "byte", "bytes") +
                 " left out");
    } else if ((stop.How == TStop::RunsOut || stop.How == TStop::Cut) && !pastEnd &&
               end < FIn.Size()) {
        if (const auto after = Extend(s)) {
            Note(TMidiDamageKind::LengthShort, Tracks, s.Pos, true, true,
                 name + "'s length leaves out its last " + Plural(*after - end, "byte", "bytes") +
                     ", its End of Track among them" + At(end));
            stop = ReadEvents(FIn, s, *after, FSink, nullptr);
            next = *after;
        }
    }
    NoteTrackEnd(name, stop, s, begin, end, pastEnd, declared);
    if (FSink)
        FSink->EndTrack(s.Tick, FNotes);
    else
        FNotes.EndAll([](unsigned char, unsigned char) {});
    return next;
}

bool TReader::ReadHeader(std::uint32_t& headerLength, unsigned& format, unsigned& declared) {
    headerLength = FIn.Be32(4);
    if (headerLength < 6 || headerLength > FIn.Size() - 8) {
        Note(TMidiDamageKind::BadHeader, 0, 0, false, true, "the header chunk cannot be read");
        return false;
    }
    format = FIn.Be16(8);
    declared = FIn.Be16(10);
    const unsigned division = FIn.Be16(12);
    if (format > 2)
        Note(TMidiDamageKind::BadHeader, 0, 8, false, true,
             "the header names an unknown format " + std::to_string(format));
    else if (format == 2)
        Note(TMidiDamageKind::Format2, 0, 8, false, false,
             "format 2 (independent patterns), which players do not play");
    if ((division & 0x8000) != 0)
        Note(TMidiDamageKind::SmpteTime, 0, 12, false, true,
             "its time base is SMPTE frames, which the preview cannot play");
    else if (division == 0)
        Note(TMidiDamageKind::BadHeader, 0, 12, false, true, "its time division is 0");
    if (FSink)
        FSink->Header(headerLength);
    return true;
}

std::optional<std::uint64_t> TReader::ReadChunk(std::uint64_t pos) {
    const std::uint64_t size = FIn.Size();
    if (!ChunkAt(FIn, pos)) {
        Note(TMidiDamageKind::TrailingBytes, 0, pos, true, false,
             Plural(size - pos, "byte follows", "bytes follow") + " the last chunk" + At(pos));
        return std::nullopt;
    }
    if (FIn.Is(pos, "MThd") && Tracks > 0) {
        Note(TMidiDamageKind::JoinedSong, 0, pos, true, false,
             "a second MIDI file follows the last track" + At(pos) + ", " +
                 Plural(size - pos, "byte", "bytes") + " that players do not play");
        return std::nullopt;
    }
    const bool isTrack = FIn.Is(pos, "MTrk");
    const std::uint32_t length = FIn.Be32(pos + 4);
    const bool pastEnd = length > size - pos - 8;
    const std::uint64_t end = pastEnd ? size : pos + 8 + length;
    if (FIn.Is(pos, "MThd") && !pastEnd) {
        // A second header before any track: readers would take it for a second song.
        Note(TMidiDamageKind::JoinedSong, 0, pos, true, false,
             "a second header chunk stands before the first track" + At(pos) + ", left out");
        return end;
    }
    if (isTrack) {
        ++Tracks;
        return ReadTrack(pos + 8, end, pastEnd, length);
    }
    if (pastEnd) {
        Note(TMidiDamageKind::TrailingBytes, 0, pos, true, false,
             "a chunk cut off by the end of the file follows the last track" + At(pos));
        return std::nullopt;
    }
    if (FSink)
        FSink->Chunk(pos, end);
    return end;
}

void TReader::NoteTrackCount(unsigned format, unsigned declared, std::uint32_t headerLength) {
    if (Tracks == 0)
        Note(TMidiDamageKind::BadHeader, 0, 8 + std::uint64_t(headerLength), false, true,
             "the file has no tracks");
    else if (format == 0 && Tracks > 1 && unsigned(Tracks) == declared)
        Note(TMidiDamageKind::BadHeader, 0, 8, false, true,
             "a format 0 file with " + std::to_string(Tracks) + " tracks");
    else if (unsigned(Tracks) != declared)
        // Players play the tracks counted: fewer than there are is no reason to refuse.
        Note(TMidiDamageKind::TrackCount, 0, 10, (format != 0 || Tracks == 1) && Tracks <= 0xFFFF,
             declared > unsigned(Tracks) || declared == 0,
             "the header counts " + Plural(declared, "track", "tracks") + ", and " +
                 std::to_string(Tracks) + (Tracks == 1 ? " is" : " are") + " there");
}

bool TReader::Read() {
    const std::uint64_t size = FIn.Size();
    if (size < 8 || !FIn.Is(0, "MThd"))
        return false;
    std::uint32_t headerLength = 0;
    unsigned format = 0, declared = 0;
    if (!ReadHeader(headerLength, format, declared))
        return true;
    for (std::optional<std::uint64_t> pos = 8 + std::uint64_t(headerLength); pos && *pos < size;)
        pos = ReadChunk(*pos);
    NoteTrackCount(format, declared, headerLength);
    NoteMore();
    return true;
}

// Where the mended file goes: into bytes, or only counted, so that the bytes can be
// held in one allocation of the size they take.
class TOutput {
public:
    explicit TOutput(std::vector<unsigned char>* bytes) : FBytes(bytes) {}
    std::uint64_t Size() const noexcept { return FSize; }
    void Put(unsigned char b) {
        ++FSize;
        if (FBytes)
            FBytes->push_back(b);
    }
    void Put(std::initializer_list<unsigned char> bytes) {
        for (const unsigned char b : bytes)
            Put(b);
    }
    void Vlq(std::uint32_t v) {
        unsigned char bytes[5];
        int n = 0;
        do {
            bytes[n++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1)
            Put(static_cast<unsigned char>(bytes[--n] | 0x80));
        Put(bytes[0]);
    }
    void Copy(TCursor& in, std::uint64_t pos, std::uint64_t count) {
        FSize += count;
        if (FBytes)
            in.Append(pos, count, *FBytes);
    }
    // Writes v over the four bytes at at, written before.
    void SetBe32(std::uint64_t at, std::uint32_t v) {
        if (FBytes)
            for (int i = 0; i < 4; ++i)
                (*FBytes)[at + std::size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
    void SetBe16(std::uint64_t at, unsigned v) {
        if (FBytes) {
            (*FBytes)[at] = static_cast<unsigned char>(v >> 8);
            (*FBytes)[at + 1] = static_cast<unsigned char>(v);
        }
    }

private:
    std::vector<unsigned char>* FBytes;
    std::uint64_t FSize = 0;
};

// Writes the mended file: each event as it was read, at its time, status bytes written
// where running status would not carry in a strict reader.
class TWriter : public TSink {
public:
    TWriter(TCursor& in, TOutput& out) : FIn(in), FOut(out) {}

    void Header(std::uint64_t length) override { FOut.Copy(FIn, 0, 8 + length); }
    void BeginTrack() override {
        FTrackAt = FOut.Size();
        FOut.Put({'M', 'T', 'r', 'k', 0, 0, 0, 0});
        FTick = 0;
        FRunning = 0;
        ++FTracks;
    }
    void Event(const TEvent& e) override {
        FOut.Vlq(e.Tick - FTick);
        FTick = e.Tick;
        if (e.Status < 0xF0) {
            if (e.Explicit || FRunning != e.Status)
                FOut.Put(e.Status);
            FRunning = e.Status;
            FOut.Put(e.Data[0]);
            if ((e.Status & 0xE0) != 0xC0)
                FOut.Put(e.Data[1]);
            return;
        }
        FRunning = 0;
        FOut.Put(e.Status);
        if (e.Status == 0xFF)
            FOut.Put(e.MetaType);
        FOut.Vlq(static_cast<std::uint32_t>(e.Length));
        FOut.Copy(FIn, e.Body, e.Length);
    }
    void EndTrack(std::uint32_t tick, TNotes& sounding) override {
        // A Note Off for each key still sounding, then End of Track, all at the end.
        std::uint32_t delta = tick - FTick;
        sounding.EndAll([&](unsigned char channel, unsigned char key) {
            FOut.Vlq(delta);
            delta = 0;
            const auto status = static_cast<unsigned char>(0x80 | channel);
            if (FRunning != status)
                FOut.Put(status);
            FRunning = status;
            FOut.Put({key, 0});
        });
        FOut.Vlq(delta);
        FOut.Put({0xFF, 0x2F, 0x00});
        FOut.SetBe32(FTrackAt + 4, static_cast<std::uint32_t>(FOut.Size() - FTrackAt - 8));
    }
    void Chunk(std::uint64_t begin, std::uint64_t end) override {
        FOut.Copy(FIn, begin, end - begin);
    }
    // Sets the header's track count to the tracks written.
    void Finish() { FOut.SetBe16(10, FTracks); }

private:
    TCursor& FIn;
    TOutput& FOut;
    std::uint64_t FTrackAt = 0;
    std::uint32_t FTick = 0;
    unsigned char FRunning = 0;
    unsigned FTracks = 0;
};

// Keeps what a preview needs: the tempo map and where the tracks end, of the tracks the
// header counts.
class TInfoSink : public TSink {
public:
    TInfoSink(TCursor& in, TSmfInfo& info) : FIn(in), FInfo(info) {}
    void BeginTrack() override { ++FTrack; }
    void Event(const TEvent& e) override {
        if (FTrack <= FInfo.Tracks && e.Status == 0xFF && e.MetaType == 0x51 && e.Length == 3)
            FInfo.TempoMap.push_back({e.Tick, BigEndian(FIn, e.Body, 3)});
    }
    void EndTrack(std::uint32_t tick, TNotes&) override {
        if (FTrack <= FInfo.Tracks)
            FInfo.EndTick = std::max(FInfo.EndTick, tick);
    }

private:
    TCursor& FIn;
    TSmfInfo& FInfo;
    int FTrack = 0;
};

// The mended file of the data behind in, which has damage that can be mended: counted
// first, then written into bytes of just that size.
std::vector<unsigned char> Write(TCursor& in) {
    TOutput counted(nullptr);
    TWriter counter(in, counted);
    TReader(in, &counter).Read();
    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(counted.Size()));
    TOutput bytes(&out);
    TWriter writer(in, bytes);
    TReader(in, &writer).Read();
    writer.Finish();
    return out;
}

// The damage of the data behind in, with FTP's ASCII mode undone where that is what
// damaged it: undone is then set to the data as it was.
std::vector<TMidiDamage> Diagnose(TCursor& in, std::unique_ptr<TCrLfUndone>& undone) {
    TReader raw(in, nullptr);
    if (!raw.Read() || !Refused(raw.Damage))
        return std::move(raw.Damage);
    auto candidate = std::make_unique<TCrLfUndone>(in);
    if (candidate->LineEnds() == 0)
        return std::move(raw.Damage);
    TCursor fixed(*candidate, {0, candidate->Size()});
    TReader again(fixed, nullptr);
    const auto refusals = [](const std::vector<TMidiDamage>& damage) {
        return std::count_if(damage.begin(), damage.end(),
                             [](const TMidiDamage& d) { return d.Refused; });
    };
    if (!again.Read() || !(again.Damage.empty() || CanMend(again.Damage)) ||
        refusals(again.Damage) >= refusals(raw.Damage))
        return std::move(raw.Damage);
    std::vector<TMidiDamage> damage{
        {TMidiDamageKind::FtpAscii, 0, 0, true, true,
         "every LF in it became CR LF, as FTP's ASCII mode does to text (" +
             Plural(candidate->LineEnds(), "time", "times") + ")"}};
    damage.insert(damage.end(), again.Damage.begin(), again.Damage.end());
    undone = std::move(candidate);
    return damage;
}

} // namespace

double TSmfInfo::TickToMs(std::uint32_t tick) const noexcept {
    if (Division < 0) {
        // SMPTE time: frames a second times ticks a frame.
        const int fps = -(Division >> 8);
        const int perFrame = Division & 0xFF;
        return fps <= 0 || perFrame <= 0 ? 0 : tick * 1000.0 / (fps * perFrame);
    }
    if (Division == 0)
        return 0;
    constexpr std::uint32_t DefaultTempo = 500000; // 120 beats a minute
    double us = 0;
    std::uint32_t at = 0;
    std::uint32_t tempo = DefaultTempo;
    for (const TTempo& t : TempoMap) {
        if (t.Tick >= tick)
            break;
        us += double(t.Tick - at) * tempo / Division;
        at = t.Tick;
        tempo = t.MicrosecondsPerQuarter;
    }
    us += double(tick - at) * tempo / Division;
    return us / 1000.0;
}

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
    case TMidiDamageKind::LengthShort:
        return "length-short";
    case TMidiDamageKind::JoinedSong:
        return "joined-song";
    case TMidiDamageKind::RunningAfterMeta:
        return "running-after-meta";
    case TMidiDamageKind::FtpAscii:
        return "ftp-ascii";
    case TMidiDamageKind::BadHeader:
        break;
    }
    return "bad-header";
}

std::vector<TMidiDamage> DiagnoseMidi(TByteSource& source, TByteRange range) {
    TCursor in(source, range);
    std::unique_ptr<TCrLfUndone> undone;
    return Diagnose(in, undone);
}

std::vector<TMidiDamage> DiagnoseMidi(const unsigned char* data, std::size_t size) {
    TSpanSource source(data, size);
    return DiagnoseMidi(source, {0, size});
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

bool Refused(const std::vector<TMidiDamage>& damage) noexcept {
    return std::any_of(damage.begin(), damage.end(),
                       [](const TMidiDamage& d) { return d.Refused; });
}

std::optional<std::vector<unsigned char>> MendMidi(TByteSource& source, TByteRange range) {
    TCursor raw(source, range);
    std::unique_ptr<TCrLfUndone> undone;
    if (!CanMend(Diagnose(raw, undone)))
        return std::nullopt;
    if (!undone)
        return Write(raw);
    TCursor fixed(*undone, {0, undone->Size()});
    return Write(fixed);
}

std::optional<std::vector<unsigned char>> MendMidi(TByteSource& source, TByteRange range,
                                                   const std::vector<TMidiDamage>& damage) {
    if (!CanMend(damage))
        return std::nullopt;
    TCursor raw(source, range);
    // FTP's damage, found, always comes first.
    if (damage.front().Kind != TMidiDamageKind::FtpAscii)
        return Write(raw);
    TCrLfUndone undone(raw);
    TCursor fixed(undone, {0, undone.Size()});
    return Write(fixed);
}

std::optional<std::vector<unsigned char>> MendMidi(const unsigned char* data, std::size_t size) {
    TSpanSource source(data, size);
    return MendMidi(source, {0, size});
}

bool IsChunkType(const unsigned char* p) noexcept {
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

std::uint64_t SmfChunksLength(TByteSource& source, TByteRange range) {
    TCursor in(source, range);
    if (!in.Is(0, "MThd"))
        return 0;
    std::uint64_t pos = 0;
    while (ChunkAt(in, pos) && !(pos > 0 && in.Is(pos, "MThd")))
        pos = std::min(in.Size(), pos + 8 + in.Be32(pos + 4));
    return pos;
}

std::string ValidateSmf(const unsigned char* data, std::size_t size, TSmfInfo& info) {
    info = TSmfInfo{};
    if (size == 0)
        return "the file is empty";
    if (HasMacBinHeader(data, size, MacBinKindMidi))
        return "the file still carries a MacBinary header";
    if (size < 8 || std::memcmp(data, "MThd", 4) != 0)
        return "not a Standard MIDI File";
    TSpanSource source(data, size);
    TCursor in(source, {0, size});
    // The tempo map is kept as the file is read, for the tracks the header counts.
    info.Tracks = size >= 12 ? int(in.Be16(10)) : 0;
    TInfoSink sink(in, info);
    TReader reader(in, &sink);
    reader.Read();
    if (Refused(reader.Damage)) {
        // In the whole diagnosis's words, which name FTP's damage where that is it.
        info = TSmfInfo{};
        std::unique_ptr<TCrLfUndone> undone;
        for (const TMidiDamage& damage : Diagnose(in, undone))
            if (damage.Refused)
                return damage.Text;
    }
    // A header chunk that was read whole: players take the file.
    info.Format = int(in.Be16(8));
    const unsigned division = in.Be16(12);
    info.Division = (division & 0x8000) != 0 ? int(division) - 0x10000 : int(division);
    std::stable_sort(
        info.TempoMap.begin(), info.TempoMap.end(),
        [](const TSmfInfo::TTempo& a, const TSmfInfo::TTempo& b) { return a.Tick < b.Tick; });
    info.LengthMs = info.TickToMs(info.EndTick);
    return {};
}

} // namespace sveltor
