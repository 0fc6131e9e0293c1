// BinHex 4.0: the text found, the header checked, the data fork decoded as it is read.
#include "formats/Unwrapping.h"

#include "formats/BigEndian.h"
#include "formats/MacBinary.h"

#include "files/Exception.h"
#include "files/Signals.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sveltor::wrappers {
namespace {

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

} // namespace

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

} // namespace sveltor::wrappers
