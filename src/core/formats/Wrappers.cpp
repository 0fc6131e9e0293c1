// The Mac wrappers a MIDI file comes in, and the judge that takes them off.
#include "formats/Wrappers.h"

#include "formats/BigEndian.h"

#include "midi/Smf.h"

#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Signals.h"
#include "formats/MacBinary.h"
#include "formats/Magic.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace sveltor {
namespace {

// How far into a layer its wrapper is looked for: the BinHex marker may follow mail or
// news headers.
constexpr std::size_t HeadLength = 8192;
// Wrappers inside wrappers deeper than this are not unwrapped: no real file nests more.
constexpr int MaxDepth = 4;

std::uint32_t Le32(const unsigned char* p) noexcept {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
           std::uint32_t{p[0]};
}

std::string Text(const unsigned char* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// BinHex 4.0's six-bit alphabet, as a table from a character to its value: -1 for a
// character outside it, -2 for the line breaks and blanks the text may hold anywhere.
struct TBinHexAlphabet {
    signed char Value[256];
    constexpr TBinHexAlphabet() : Value{} {
        const char alphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
        for (signed char& v : Value)
            v = -1;
        for (int i = 0; i < 64; ++i)
            Value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        for (const unsigned char blank : {'\r', '\n', ' ', '\t'})
            Value[blank] = -2;
    }
};
constexpr TBinHexAlphabet BinHexAlphabet;

// The bytes a BinHex 4.0 text stands for, one at a time: six bits a character, line
// breaks and blanks ignored, then the run-length code undone (0x90 n repeats the byte
// before to n copies in all; 0x90 0 is 0x90 itself). A plain value, so that a position
// can be kept and gone back to.
struct TBinHexState {
    std::uint64_t In = 0;   // the next character's offset in the text
    std::uint32_t Bits = 0; // bits read and not yet made a byte
    int BitCount = 0;
    int Last = -1;         // the byte before, for a repeat
    int Repeat = 0;        // copies of Last still to give
    bool Ended = false;    // the closing ':' was met
    std::uint16_t Crc = 0; // of the bytes given since the CRC was last reset
};

class TBinHexReader {
public:
    TBinHexReader(TByteSource& text, std::uint64_t start) : FText(text) { FState.In = start; }
    TBinHexState& State() noexcept { return FState; }

    // The next decoded byte; raises EReadError where the text ends or holds a character
    // BinHex does not use.
    unsigned char Next() {
        unsigned char byte = 0;
        for (;;) {
            if (FState.Repeat > 0) {
                --FState.Repeat;
                byte = static_cast<unsigned char>(FState.Last);
                break;
            }
            const unsigned char raw = Raw();
            if (raw != 0x90) {
                byte = raw;
                FState.Last = raw;
                break;
            }
            const unsigned char count = Raw();
            if (count == 0) {
                byte = 0x90;
                FState.Last = 0x90;
                break;
            }
            if (FState.Last < 0)
                Fail("a repeat with nothing before it");
            // count copies in all, the first of them given already.
            FState.Repeat = count - 1;
        }
        FState.Crc = MacBinCrc(&byte, 1, FState.Crc);
        return byte;
    }
    // Reads n bytes into out.
    void Next(unsigned char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = Next();
    }
    // Reads the two-byte CRC that follows a part and checks it against the part's bytes.
    // BinHex's own description runs the CRC over the part and two zero bytes, bit by
    // bit; the byte-wise CRC-16/XMODEM of the part alone is the same number.
    bool CrcMatches() {
        const std::uint16_t computed = FState.Crc;
        unsigned char stored[2];
        Next(stored, 2);
        return Be16(stored) == computed;
    }

    [[noreturn]] void Fail(const char* why) const {
        throw EDamagedData(FText.FileName(), std::string("the BinHex data is damaged: ") + why);
    }

private:
    // The next byte before the run-length code is undone.
    unsigned char Raw() {
        while (FState.BitCount < 8) {
            const int c = Char();
            FState.Bits = (FState.Bits << 6 | static_cast<std::uint32_t>(c)) & 0xFFFFFF;
            FState.BitCount += 6;
        }
        FState.BitCount -= 8;
        return static_cast<unsigned char>(FState.Bits >> FState.BitCount);
    }
    // The next character's six bits.
    int Char() {
        for (;;) {
            if (FState.Ended)
                Fail("it ends before the file does");
            if (FState.In < FBufferAt || FState.In >= FBufferAt + FFill) {
                StopIfSignalled();
                FBufferAt = FState.In;
                FFill = FText.Read(FBufferAt, FBuffer, sizeof FBuffer);
                if (FFill == 0)
                    Fail("it ends before the closing colon");
            }
            const unsigned char c = FBuffer[FState.In - FBufferAt];
            ++FState.In;
            const int value = BinHexAlphabet.Value[c];
            if (value >= 0)
                return value;
            if (c == ':')
                FState.Ended = true;
            else if (value != -2)
                Fail("a character outside its alphabet");
        }
    }

    TByteSource& FText;
    TBinHexState FState;
    unsigned char FBuffer[4096];
    std::uint64_t FBufferAt = 0;
    std::size_t FFill = 0;
};

// What a BinHex 4.0 header says.
struct TBinHexHeader {
    std::string Name, Type, Creator;
    std::uint32_t DataLength = 0;
};

// The data fork of a BinHex 4.0 text, decoded as it is read. The decoder's state is kept
// every Mark bytes of the fork, so a read before the last one's end starts again from the
// mark before it, not from the fork's start: a wrapper inside whose parts are read out of
// order costs no more than one decoding. The fork's CRC is checked when a read reaches
// its end, or when Verify asks.
class TBinHexSource : public TByteSource {
public:
    TBinHexSource(TByteSource& text, std::uint64_t colon, const TBinHexHeader& header,
                  const TBinHexState& dataStart)
        : FReader(text, colon), FHeader(header), FText(text) {
        FReader.State() = dataStart;
        FMarks.push_back(dataStart);
    }
    std::uint64_t Size() const override { return FHeader.DataLength; }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override {
        if (offset >= FHeader.DataLength)
            return 0;
        // Back, or ahead past a mark already known, to the last mark at or before offset.
        const std::uint64_t mark = std::min<std::uint64_t>(offset / Mark, FMarks.size() - 1);
        if (offset < FPosition || mark * Mark > FPosition) {
            FReader.State() = FMarks[mark];
            FPosition = mark * Mark;
        }
        while (FPosition < offset)
            Step();
        count = static_cast<std::size_t>(
            std::min<std::uint64_t>(count, FHeader.DataLength - FPosition));
        for (std::size_t i = 0; i < count; ++i)
            buffer[i] = Step();
        return count;
    }
    const std::string& FileName() const override { return FText.FileName(); }
    void Verify() override {
        while (!FChecked)
            Step();
    }

private:
    static constexpr std::uint64_t Mark = 64 * 1024;

    // The next byte of the fork, keeping a mark where one is due and checking the CRC at
    // the fork's end.
    unsigned char Step() {
        if (FPosition % Mark == 0 && FPosition / Mark == FMarks.size())
            FMarks.push_back(FReader.State());
        const unsigned char byte = FReader.Next();
        ++FPosition;
        if (FPosition == FHeader.DataLength && !FChecked) {
            if (!FReader.CrcMatches())
                FReader.Fail("its data fork's CRC does not match");
            FChecked = true;
        }
        return byte;
    }

    TBinHexReader FReader;
    TBinHexHeader FHeader;
    TByteSource& FText;
    std::vector<TBinHexState> FMarks; // the decoder at each Mark bytes of the fork
    std::uint64_t FPosition = 0;
    bool FChecked = false;
};

// The line that opens a BinHex 4.0 text: "(This file must be converted with BinHex
// 4.0)", or as macutils' binhex writes it, "(This file must be converted; you knew that
// already.)". The data begins at the first ':' that opens a line after it.
const char BinHexMarker[] = "(This file must be converted";

// The offset just past the ':' that opens a BinHex 4.0 text in head, or none.
std::optional<std::uint64_t> FindBinHex(const unsigned char* head, std::size_t n) {
    const std::size_t marker = sizeof BinHexMarker - 1;
    for (std::size_t i = 0; i + marker <= n; ++i) {
        // Every file is looked at so on a walk: skip to the next '(' at once.
        const void* open = std::memchr(head + i, '(', n - marker + 1 - i);
        if (open == nullptr)
            break;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(open) - head);
        if (std::memcmp(head + i, BinHexMarker, marker) != 0)
            continue;
        std::size_t j = i + marker;
        while (j < n && head[j] != '\n' && head[j] != '\r')
            ++j;
        while (j < n && (head[j] == '\r' || head[j] == '\n' || head[j] == ' ' || head[j] == '\t'))
            ++j;
        if (j < n && head[j] == ':')
            return j + 1;
        return std::nullopt;
    }
    return std::nullopt;
}

// The offset just past the ':' that opens a BinHex 4.0 text anywhere in source: in
// head, its first n bytes, or for a text that goes on past them (no NUL byte, which no
// text holds), in the blocks after, however much mail or news comes first.
std::optional<std::uint64_t> FindBinHexIn(TByteSource& source, const unsigned char* head,
                                          std::size_t n) {
    if (const auto colon = FindBinHex(head, n);
        colon || n < HeadLength || std::memchr(head, 0, n) != nullptr)
        return colon;
    constexpr std::size_t Step = 64 * 1024, Line = 4096; // a block, and room for the line
    std::vector<unsigned char> block(Step + Line);
    for (std::uint64_t at = n - (sizeof BinHexMarker - 1);; at += Step) {
        StopIfSignalled();
        const std::size_t got = source.Read(at, block.data(), block.size());
        if (std::memchr(block.data(), 0, got) != nullptr)
            return std::nullopt;
        if (const auto colon = FindBinHex(block.data(), got))
            return at + *colon;
        if (got < block.size())
            return std::nullopt;
    }
}

// A layer found, with the source of what it wraps; or why the file is none of ours.
struct TFound {
    std::optional<TLayer> Layer;
    std::unique_ptr<TByteSource> Inner; // null for a plain byte range of this layer
    TKind Kind = TKind::Other;
    std::string Content, Why;
};

TFound Damaged(const std::string& why) {
    TFound found;
    found.Kind = TKind::Damaged;
    found.Why = why;
    return found;
}

// MacBinary I, II or III, judged as careful readers judge it; a header that only has
// byte 0 zero and "MThd" at 128 is taken too, as the Convert operation always has.
std::optional<TLayer> MacBinary(const unsigned char* h, std::size_t n, std::uint64_t size) {
    if (n < MacBinHeaderLength || h[0] != 0)
        return std::nullopt;
    TLayer layer;
    TMacBinInfo info;
    std::string flaw = ValidateMacBinHeader(h, size, info);
    if (flaw.empty()) {
        layer.Wrapper = info.Version == 1   ? TWrapper::MacBinaryI
                        : info.Version == 2 ? TWrapper::MacBinaryII
                                            : TWrapper::MacBinaryIII;
        layer.Name = info.Name;
        layer.Type = info.Type;
        layer.Creator = info.Creator;
        layer.Data = {info.DataOffset, info.DataLength};
        return layer;
    }
    if (!HasMacBinHeader(h, n, MacBinKindMidi))
        return std::nullopt;
    layer.Wrapper = TWrapper::MacBinary;
    layer.Flaw = std::move(flaw);
    layer.Data = {MacBinHeaderLength, size - MacBinHeaderLength};
    return layer;
}

// Reads what an AppleSingle entry table says into layer: the data fork's place, the
// name, the type and creator. The first entry of each kind is read, once: a file of many
// entries inside a decoder costs no more reads than one of three. False when an entry
// runs past the file's end.
bool ReadEntries(TByteSource& source, const std::vector<unsigned char>& table, bool little,
                 TLayer& layer, bool& data) {
    const auto u32 = [little](const unsigned char* p) { return little ? Le32(p) : Be32(p); };
    bool named = false, typed = false;
    for (std::size_t at = 0; at + 12 <= table.size(); at += 12) {
        const unsigned char* e = table.data() + at;
        const std::uint32_t id = u32(e), offset = u32(e + 4), length = u32(e + 8);
        if (std::uint64_t{offset} + length > source.Size())
            return false;
        if (id == 1 && !data) {
            layer.Data = {offset, length};
            data = true;
        } else if (id == 3 && length <= 255 && !std::exchange(named, true)) {
            unsigned char name[255];
            if (source.Read(offset, name, length) == length)
                layer.Name = Text(name, length);
        } else if (id == 9 && length >= 8 && !std::exchange(typed, true)) {
            unsigned char info[8];
            if (source.Read(offset, info, 8) == 8) {
                layer.Type = Text(info, 4);
                layer.Creator = Text(info + 4, 4);
            }
        }
    }
    return true;
}

// AppleSingle (versions 1 and 2), and AppleDouble, whose data fork is the file beside it.
TFound AppleSingle(TByteSource& source, const unsigned char* h, std::size_t n) {
    TFound found;
    if (n < 26)
        return found;
    // Some writers put every number little-endian: read as they wrote.
    const bool little = Le32(h) == 0x00051600 || Le32(h) == 0x00051607;
    const auto u32 = [little](const unsigned char* p) { return little ? Le32(p) : Be32(p); };
    const std::uint32_t magic = u32(h), version = u32(h + 4);
    const bool single = magic == 0x00051600, dbl = magic == 0x00051607;
    if (!single && !dbl)
        return found;
    if (version != 0x00010000 && version != 0x00020000)
        return Damaged("an AppleSingle or AppleDouble file of unknown version");
    const std::uint16_t count =
        little ? static_cast<std::uint16_t>(h[24] | h[25] << 8) : Be16(h + 24);
    std::vector<unsigned char> table(std::size_t{count} * 12);
    if (source.Read(26, table.data(), table.size()) != table.size())
        return Damaged("an AppleSingle file whose entry table runs past its end");
    TLayer layer;
    layer.Wrapper = version == 0x00010000 ? TWrapper::AppleSingle1 : TWrapper::AppleSingle2;
    layer.LittleEndian = little;
    bool data = false;
    if (!ReadEntries(source, table, little, layer, data))
        return Damaged("an AppleSingle entry runs past the file's end");
    if (dbl) {
        found.Layer = layer;
        found.Kind = TKind::AppleDouble;
        found.Content = "AppleDouble: the Mac metadata of the file beside it";
        // A type of four zero bytes is none, as the Finder shows it.
        if (!layer.Type.empty() && layer.Type != std::string(4, '\0'))
            found.Content += ", of type \"" + layer.Type + "\"";
        return found;
    }
    if (!data)
        return Damaged("an AppleSingle file without a data fork");
    found.Layer = layer;
    return found;
}

// BinHex 4.0: the header decoded and checked; the data fork to decode as it is read.
TFound BinHex(TByteSource& source, const unsigned char* head, std::size_t n) {
    TFound found;
    const std::optional<std::uint64_t> colon = FindBinHexIn(source, head, n);
    if (!colon)
        return found;
    try {
        TBinHexReader reader(source, *colon);
        TBinHexHeader header;
        const unsigned char nameLength = reader.Next();
        if (nameLength < 1 || nameLength > 63)
            return Damaged("a BinHex header whose name length is not 1 to 63");
        unsigned char fixed[64 + 19];
        reader.Next(fixed, nameLength + 19u);
        const unsigned char* f = fixed + nameLength + 1; // past the name and its zero byte
        header.Name = Text(fixed, nameLength);
        header.Type = Text(f, 4);
        header.Creator = Text(f + 4, 4);
        header.DataLength = Be32(f + 10);
        if (!reader.CrcMatches())
            return Damaged("the BinHex header's CRC does not match");
        reader.State().Crc = 0;
        TLayer layer;
        layer.Wrapper = TWrapper::BinHex4;
        layer.Name = header.Name;
        layer.Type = header.Type;
        layer.Creator = header.Creator;
        layer.Data = {0, header.DataLength};
        found.Layer = layer;
        found.Inner = std::make_unique<TBinHexSource>(source, *colon, header, reader.State());
        return found;
    } catch (const EDamagedData& e) {
        return Damaged(e.Cause());
    }
}

// RIFF RMID: the Standard MIDI File is the "data" chunk. The RIFF size and the data
// chunk's own size are often wrong (0, or the whole file's): chunks are looked for up to
// the file's end, and a data chunk that runs past it ends there, where MidiData finds
// the MIDI chunks' own end. Chunks are read a block at a time.
TFound Rmid(TByteSource& source, const unsigned char* h, std::size_t n) {
    TFound found;
    if (n < 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "RMID", 4) != 0)
        return found;
    const std::uint64_t size = source.Size();
    std::vector<unsigned char> block(HeadLength);
    std::uint64_t blockAt = 0, blockLength = 0;
    for (std::uint64_t at = 12; at + 8 <= size;) {
        if (at < blockAt || at + 8 > blockAt + blockLength) {
            blockAt = at;
            blockLength = source.Read(at, block.data(), block.size());
            if (blockLength < 8)
                break;
        }
        const unsigned char* chunk = block.data() + (at - blockAt);
        // Bytes that are no chunk type end the look: padding, or a sparse file's zeros.
        if (!IsChunkType(chunk))
            break;
        const std::uint32_t length = Le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            TLayer layer;
            layer.Wrapper = TWrapper::Rmid;
            layer.Data = {at + 8, length};
            found.Layer = layer;
            return found;
        }
        at += 8 + std::uint64_t{length} + (length & 1);
    }
    return Damaged("an RMID file without a data chunk");
}

// Where a wrapper's data lies once a Standard MIDI File there has its say: a data fork
// length that cuts the MIDI chunks short, or an RMID data size past the file's end,
// yields to the chunks present. Other data stays as its wrapper says.
TByteRange MidiData(TByteSource& source, TByteRange data) {
    const std::uint64_t size = source.Size();
    if (data.Offset >= size)
        return data;
    const std::uint64_t chunks = SmfChunksLength(source, {data.Offset, size - data.Offset});
    if (chunks > data.Length || (data.Offset + data.Length > size && chunks > 0))
        data.Length = chunks;
    data.Length = std::min(data.Length, size - data.Offset);
    return data;
}

// StuffIt, Compact Pro and a self-extracting application: archives, not unpacked here.
std::optional<std::string> Archive(const unsigned char* h, std::size_t n, std::uint64_t size) {
    if (n >= 14 && std::memcmp(h, "SIT!", 4) == 0 && std::memcmp(h + 10, "rLau", 4) == 0)
        return "a StuffIt archive";
    if (n >= 11 && std::memcmp(h, "StuffIt (c)", 11) == 0)
        return "a StuffIt 5 archive";
    if (n >= 8 && h[0] == 0x01 && h[1] == 0x01 && Be32(h + 4) >= 8 && Be32(h + 4) < size)
        return "a Compact Pro archive";
    return std::nullopt;
}

// What a Standard MIDI File's header says: "MIDI format 1, 9 tracks".
std::string MidiContent(const unsigned char* h, std::size_t n) {
    if (n < 14)
        return "MIDI";
    const unsigned tracks = Be16(h + 10);
    char text[64];
    std::snprintf(text, sizeof text, "MIDI format %u, %u track%s", unsigned{Be16(h + 8)}, tracks,
                  tracks == 1 ? "" : "s");
    return text;
}

// What to do with an archive, which may well hold MIDI files.
const char ArchiveAdvice[] = "unpack it with an archiver first";

TFound Unwrap(TByteSource& source) {
    unsigned char head[HeadLength];
    const std::size_t n = source.Read(0, head, sizeof head);
    TFound found;
    if (n >= 4 && std::memcmp(head, "MThd", 4) == 0) {
        found.Kind = TKind::Midi;
        found.Content = MidiContent(head, n);
        return found;
    }
    if (std::optional<TLayer> layer = MacBinary(head, n, source.Size())) {
        if (layer->Wrapper != TWrapper::MacBinary && layer->Type == "APPL") {
            found.Kind = TKind::Archive;
            found.Content = "a Mac application, perhaps a self-extracting archive";
            found.Why = ArchiveAdvice;
            return found;
        }
        found.Layer = layer;
        return found;
    }
    if (TFound single = AppleSingle(source, head, n); single.Layer || single.Kind != TKind::Other)
        return single;
    if (TFound hex = BinHex(source, head, n); hex.Layer || hex.Kind != TKind::Other)
        return hex;
    if (TFound rmid = Rmid(source, head, n); rmid.Layer || rmid.Kind != TKind::Other)
        return rmid;
    if (std::optional<std::string> archive = Archive(head, n, source.Size())) {
        found.Kind = TKind::Archive;
        found.Content = *archive;
        found.Why = ArchiveAdvice;
    }
    return found;
}

// True when name ends in extension, ASCII case ignored, with something before it.
bool EndsWith(const std::string& name, std::string_view extension) noexcept {
    if (name.size() <= extension.size())
        return false;
    const std::size_t at = name.size() - extension.size();
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = name[at + i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != extension[i])
            return false;
    }
    return true;
}

} // namespace

bool HasMidiExtension(const std::string& name) noexcept {
    for (const std::string_view extension : {".mid", ".midi", ".kar", ".smf"})
        if (EndsWith(name, extension))
            return true;
    return false;
}

std::string ConvertedName(const std::string& name) {
    if (HasMidiExtension(name))
        return name;
    std::string base = name;
    // A name that ends in a dot has an empty extension: "song." is "song".
    while (base.size() > 1 && base.back() == '.')
        base.pop_back();
    // Mail programs save a BinHex text as text: "song.hqx.txt" is "song.hqx".
    if (EndsWith(base, ".txt"))
        for (const std::string_view extension : {".bin", ".macbin", ".hqx", ".as", ".rmi"})
            if (EndsWith(base.substr(0, base.size() - 4), extension)) {
                base.resize(base.size() - 4);
                break;
            }
    // A wrapper inside a wrapper leaves one extension for each ("Song.mid.bin.hqx").
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view extension : {".bin", ".macbin", ".hqx", ".as", ".rmi"})
            if (EndsWith(base, extension)) {
                base.resize(base.size() - extension.size());
                stripped = true;
                break;
            }
    }
    return HasMidiExtension(base) ? base : base + ".mid";
}

void NameOther(TJudgement& judgement, TByteSource& source) {
    if (judgement.Kind != TKind::Other || !judgement.Content.empty())
        return;
    TByteSource& inner = judgement.Sources.empty() ? source : *judgement.Sources.back();
    unsigned char head[4096];
    std::size_t n = 0;
    try {
        n = inner.Read(0, head, sizeof head);
    } catch (const EReadError&) {
        return;
    }
    judgement.Content = NameContent(head, n);
}

std::string Describe(const TJudgement& judgement) {
    std::string text;
    // An AppleDouble file's layer is the file itself, which Content names.
    if (judgement.Kind != TKind::AppleDouble)
        for (const TLayer& layer : judgement.Layers)
            text += std::string(WrapperName(layer.Wrapper)) +
                    (layer.LittleEndian ? " written little-endian" : "") +
                    (layer.Name.empty() ? "" : " of \"" + layer.Name + "\"") + ", ";
    if (!judgement.Content.empty())
        text += judgement.Content;
    else if (judgement.Kind == TKind::Midi)
        text += "MIDI";
    else if (judgement.Kind != TKind::Damaged || judgement.Why.empty())
        text += judgement.Kind == TKind::Damaged ? "damaged" : "no MIDI file";
    // A damaged wrapper's Why says all there is.
    if (!judgement.Why.empty())
        text += (judgement.Kind == TKind::Damaged && judgement.Content.empty() ? "" : ": ") +
                judgement.Why;
    return text;
}

std::vector<unsigned char> ReadRange(TByteSource& source, TByteRange range) {
    std::vector<unsigned char> data(static_cast<std::size_t>(range.Length));
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t got =
            source.Read(range.Offset + done, data.data() + done, data.size() - done);
        if (got == 0)
            throw EReadError(source.FileName(), EIO, "The file ended early");
        done += got;
    }
    return data;
}

std::unique_ptr<TMemorySource> MendedSource(TByteSource& source, TByteRange range) {
    if (range.Length > MostMendedBytes)
        return nullptr;
    std::optional<std::vector<unsigned char>> mended = MendMidi(source, range);
    if (!mended)
        return nullptr;
    return std::make_unique<TMemorySource>(std::move(*mended), source.FileName());
}

bool SameBytes(TByteSource& a, std::uint64_t aOffset, TByteSource& b, std::uint64_t bOffset,
               std::uint64_t length) {
    constexpr std::size_t Block = 64 * 1024;
    std::vector<unsigned char> x(Block), y(Block);
    for (std::uint64_t done = 0; done < length;) {
        StopIfSignalled();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, Block));
        if (a.Read(aOffset + done, x.data(), n) != n || b.Read(bOffset + done, y.data(), n) != n ||
            std::memcmp(x.data(), y.data(), n) != 0)
            return false;
        done += n;
    }
    return true;
}

std::size_t TRangeSource::Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) {
    if (offset >= FRange.Length)
        return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, FRange.Length - offset));
    return FInner.Read(FRange.Offset + offset, buffer, count);
}

TFileSource::TFileSource(TFileStream& file) : FFile(file), FSize(file.Size()) {}

std::size_t TFileSource::Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) {
    if (offset >= HeadCache)
        return FFile.ReadSome(buffer, count, offset);
    if (!FHead) {
        auto head = std::make_unique<unsigned char[]>(HeadCache);
        FHeadLength = FFile.ReadSome(head.get(), HeadCache, 0);
        FHead = std::move(head);
    }
    // A read that runs past the cached start takes the rest from the file.
    const std::size_t cached =
        offset < FHeadLength ? std::min<std::size_t>(count, FHeadLength - offset) : 0;
    std::memcpy(buffer, FHead.get() + offset, cached);
    if (cached == count || FHeadLength < HeadCache)
        return cached;
    return cached + FFile.ReadSome(buffer + cached, count - cached, offset + cached);
}

const std::string& TFileSource::FileName() const {
    return FFile.FileName();
}

std::size_t TSpanSource::Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) {
    if (offset >= FSize || count == 0)
        return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, FSize - offset));
    std::memcpy(buffer, FData + offset, count);
    return count;
}

namespace {

// Each wrapper's name and traits, in the enum's order.
struct TWrapperEntry {
    TWrapper Wrapper;
    const char* Name;
    TWrapperTraits Traits;
};
constexpr TWrapperEntry WrapperTable[] = {
    {TWrapper::MacBinary, "MacBinary", {.FixedHeader = true, .Exact = false}},
    {TWrapper::MacBinaryI, "MacBinary I", {.FixedHeader = true}},
    {TWrapper::MacBinaryII, "MacBinary II", {.FixedHeader = true}},
    {TWrapper::MacBinaryIII, "MacBinary III", {.FixedHeader = true}},
    {TWrapper::AppleSingle1, "AppleSingle 1", {.HoldsSmallFile = true}},
    {TWrapper::AppleSingle2, "AppleSingle 2", {.HoldsSmallFile = true}},
    {TWrapper::BinHex4, "BinHex 4.0", {.HoldsSmallFile = true}},
    {TWrapper::Rmid, "RIFF RMID", {.HoldsSmallFile = true}},
};

// The table's entry for a wrapper.
const TWrapperEntry& EntryOf(TWrapper wrapper) noexcept {
    for (const TWrapperEntry& entry : WrapperTable)
        if (entry.Wrapper == wrapper)
            return entry;
    return WrapperTable[0];
}

} // namespace

const char* WrapperName(TWrapper wrapper) noexcept {
    return EntryOf(wrapper).Name;
}

TWrapperTraits Traits(TWrapper wrapper) noexcept {
    return EntryOf(wrapper).Traits;
}

TJudgement Judge(TByteSource& source) {
    TJudgement judgement;
    TByteSource* layer = &source;
    std::optional<TByteRange> range = TByteRange{0, source.Size()};
    for (int depth = 0;; ++depth) {
        TFound found;
        try {
            found = Unwrap(*layer);
            if (found.Layer && !found.Inner && found.Kind == TKind::Other)
                found.Layer->Data = MidiData(*layer, found.Layer->Data);
        } catch (const EDamagedData& e) {
            // A decoder that finds its data damaged; a read that fails is the caller's to
            // report.
            found = Damaged(e.Cause());
        }
        if (!found.Layer || found.Kind != TKind::Other) {
            judgement.Kind = found.Kind;
            judgement.Content = found.Content;
            judgement.Why = found.Why;
            if (found.Layer)
                judgement.Layers.push_back(*found.Layer);
            if (found.Kind == TKind::Midi) {
                judgement.Midi = layer;
                judgement.Range = range;
            } else if (found.Kind == TKind::Other && !judgement.Layers.empty()) {
                judgement.Why = "what its wrappers hold is no MIDI file";
            }
            return judgement;
        }
        if (depth == MaxDepth) {
            judgement.Kind = TKind::Damaged;
            judgement.Why = "wrappers nested deeper than any real file";
            return judgement;
        }
        judgement.Layers.push_back(*found.Layer);
        const TByteRange data = found.Layer->Data;
        if (found.Inner) {
            range.reset();
            judgement.Sources.push_back(std::move(found.Inner));
        } else {
            if (range)
                range = TByteRange{range->Offset + data.Offset, data.Length};
            judgement.Sources.push_back(std::make_unique<TRangeSource>(*layer, data));
        }
        layer = judgement.Sources.back().get();
    }
}

} // namespace sveltor
