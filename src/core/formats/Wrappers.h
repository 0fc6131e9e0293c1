// The Mac wrappers a MIDI file comes in, and the judge that takes them off.
#pragma once

#include "files/Exception.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sveltor {

class TFileStream;

// Where some data lies in a file: its first byte and its length.
struct TByteRange {
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
};

// Bytes that can be read at any offset: a file, a part of one, or what a decoder makes
// of one.
class TByteSource {
public:
    virtual ~TByteSource() = default;
    // How many bytes there are.
    virtual std::uint64_t Size() const = 0;
    // Reads up to count bytes from offset into buffer and returns how many: fewer only
    // at the end. Raises EReadError when the bytes cannot be had (a failed read, or
    // encoded data found damaged).
    virtual std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) = 0;
    // The file the bytes come from, for messages.
    virtual const std::string& FileName() const = 0;
    // Checks what a decoder can check only once it has read all its data (a checksum at
    // its end), reading what is left; raises EDamagedData where the check fails. Nothing
    // to do for bytes that are read as they lie.
    virtual void Verify() {}
};

// A file's bytes, read where they lie.
// The file's first HeadCache bytes are read once, with the first read that needs them:
// the judge looks at each wrapper's start, and every look after the first is served from
// memory, so a file is read from its start once, as the kernel's read-ahead expects.
class TFileSource : public TByteSource {
public:
    explicit TFileSource(TFileStream& file);
    // With the file's size as a look at it just now gave it.
    TFileSource(TFileStream& file, std::uint64_t size) : FFile(file), FSize(size) {}
    std::uint64_t Size() const override { return FSize; }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override;
    const std::string& FileName() const override;

    static constexpr std::size_t HeadCache = 16 * 1024;

private:
    TFileStream& FFile;
    std::uint64_t FSize;
    std::unique_ptr<unsigned char[]> FHead; // the file's start, once read
    std::size_t FHeadLength = 0;
};

// Bytes in memory that another owns, which must outlive it.
class TSpanSource : public TByteSource {
public:
    TSpanSource(const unsigned char* data, std::size_t size, std::string name = {})
        : FData(data), FSize(size), FName(std::move(name)) {}
    std::uint64_t Size() const override { return FSize; }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override;
    const std::string& FileName() const override { return FName; }

private:
    const unsigned char* FData;
    std::size_t FSize;
    std::string FName;
};

// Bytes held in memory: for tests, fuzzing and small files.
class TMemorySource : public TByteSource {
public:
    explicit TMemorySource(std::vector<unsigned char> bytes, std::string name = {})
        : FBytes(std::move(bytes)), FView(FBytes.data(), FBytes.size(), std::move(name)) {}
    std::uint64_t Size() const override { return FView.Size(); }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override {
        return FView.Read(offset, buffer, count);
    }
    const std::string& FileName() const override { return FView.FileName(); }

private:
    std::vector<unsigned char> FBytes;
    TSpanSource FView; // of FBytes, which never moves while it lives
};

// Encoded data that does not hold together: a decoder's check failed. Cause says how,
// without the file's name.
class EDamagedData : public EReadError {
public:
    EDamagedData(const std::string& file, const std::string& cause)
        : EReadError(file, EILSEQ, cause.c_str()), FCause(cause) {}
    const std::string& Cause() const noexcept { return FCause; }

private:
    std::string FCause;
};

// A part of another source, which must outlive it.
class TRangeSource : public TByteSource {
public:
    TRangeSource(TByteSource& inner, const TByteRange& range) : FInner(inner), FRange(range) {}
    std::uint64_t Size() const override { return FRange.Length; }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override;
    const std::string& FileName() const override { return FInner.FileName(); }
    void Verify() override { FInner.Verify(); }

private:
    TByteSource& FInner;
    TByteRange FRange;
};

// MIDI files are small: data larger than this is neither diagnosed nor mended, rather
// than held in memory.
inline constexpr std::uint64_t MostMendedBytes = 64u << 20;

// The bytes of range in source, read whole; a source that ends early raises EReadError.
std::vector<unsigned char> ReadRange(TByteSource& source, TByteRange range);

// The MIDI data of range in source mended (MendMidi), where it is small enough to hold in
// memory and has damage that can be mended; null otherwise.
std::unique_ptr<TMemorySource> MendedSource(TByteSource& source, TByteRange range);

// True when length bytes of a from aOffset equal those of b from bOffset, compared a
// block at a time; false as soon as either ends early. A read that fails raises, as the
// sources do.
bool SameBytes(TByteSource& a, std::uint64_t aOffset, TByteSource& b, std::uint64_t bOffset,
               std::uint64_t length);

// The Mac wrappers a MIDI file arrives in.
enum class TWrapper {
    MacBinary,    // byte 0 zero and "MThd" at 128, but no header the rules below accept
    MacBinaryI,   // 1985
    MacBinaryII,  // 1987: a CRC of the header
    MacBinaryIII, // 1996: "mBIN" at 102
    AppleSingle1,
    AppleSingle2,
    BinHex4,
    Rmid, // RIFF RMID, a Standard MIDI File in a "data" chunk
};

// The wrapper's name as the report gives it: "MacBinary II", "BinHex 4.0", "RIFF RMID".
const char* WrapperName(TWrapper wrapper) noexcept;

// What a conversion needs to know of a kind of wrapper.
struct TWrapperTraits {
    // A MacBinary header: 128 bytes, the data fork right behind them. A file in this one
    // wrapper alone converts in place by dropping the header and keeping all behind it.
    bool FixedHeader = false;
    // Can hold a whole file in fewer bytes than a MacBinary header.
    bool HoldsSmallFile = false;
    // Says exactly where its data ends; a MacBinary header that does not validate does
    // not, and an exact conversion refuses it.
    bool Exact = true;
};

// The traits of a kind of wrapper.
TWrapperTraits Traits(TWrapper wrapper) noexcept;

// One wrapper taken off, with what it says of the file inside.
struct TLayer {
    TWrapper Wrapper = TWrapper::MacBinary;
    std::string Name; // the file's name stored in the wrapper, as its bytes; may be empty
    std::string Type; // the Finder type and creator, where the wrapper keeps them
    std::string Creator;
    // AppleSingle written with every number little-endian, as some writers did.
    bool LittleEndian = false;
    // For a header that is not Exact: why it is no MacBinary header the rules accept.
    std::string Flaw;
    // Where the wrapped file's data lies within this layer's bytes; for BinHex, which
    // must be decoded, the length alone.
    TByteRange Data;
};

// What a file is, once every wrapper around it has been taken off.
enum class TKind {
    Midi,        // a Standard MIDI File, bare or wrapped
    AppleDouble, // the Mac metadata of the file beside it (a "._" sidecar): never converted
    Container,   // a disk image or an archive whose files can be taken out (Container)
    Archive,     // a disk image, an archive or an application not opened: Why says why
    Damaged,     // a wrapper that does not hold together: Why says how
    Other,       // none of ours: libmagic may name it
};

struct TContainer;

struct TJudgement {
    TKind Kind = TKind::Other;
    std::vector<TLayer> Layers; // outermost first
    // For Midi: "MIDI format 1, 9 tracks"; for the others what they are, where we know.
    std::string Content;
    std::string Why; // for Damaged, and for a wrapper around something that is not MIDI
    // For Midi: where the MIDI data lies in the file, when every wrapper was a plain byte
    // range (nothing to decode), so the kernel can copy it.
    std::optional<TByteRange> Range;
    // For Midi: the MIDI data, with every wrapper taken off. It reads from the source the
    // judgement was made of, which must outlive it.
    TByteSource* Midi = nullptr;
    // For Container: what it is and where its volumes lie in ContainerBytes, the bytes
    // left with every wrapper taken off, read as Midi is.
    std::shared_ptr<const TContainer> Container;
    TByteSource* ContainerBytes = nullptr;
    // The decoders and parts between the source and Midi.
    std::vector<std::unique_ptr<TByteSource>> Sources;
};

// Takes every wrapper off source, outermost first, and says what lies inside. Reads a
// few KiB of each layer's start, and for BinHex decodes its header only; nothing is
// decoded whole. Raises EReadError only when source itself cannot be read.
TJudgement Judge(TByteSource& source);

// For a judgement of content none of ours (Other), names what lies inside the wrappers
// from its first few KiB with the system's file-type database (NameContent), in Content.
// source is the one judged.
void NameOther(TJudgement& judgement, TByteSource& source);

// The judgement in words, for a report: the wrappers outermost first, then what lies
// inside and, for a file that is not converted, why: "BinHex 4.0, MacBinary II, MIDI
// format 1, 9 tracks".
std::string Describe(const TJudgement& judgement);

// True when name ends in an extension MIDI files carry: ".mid", ".midi", ".kar" or
// ".smf", case ignored. A converted file keeps such a name. The walk's own filter is
// the list's mask "*.mid" (MatchesMidiMask).
bool HasMidiExtension(const std::string& name) noexcept;

// The name a file's MIDI data takes once its wrappers are off: the name itself when it
// ends in a MIDI extension; otherwise the name less the wrappers' extensions (".bin",
// ".macbin", ".hqx", ".as", ".rmi", case ignored), with ".mid" added unless what remains
// ends in a MIDI extension: "Song.mid.bin" gives "Song.mid", "Tune" gives "Tune.mid".
std::string ConvertedName(const std::string& name);

// The Finder type MIDI files carry on a Mac.
inline constexpr const char* MidiFileType = "Midi";

} // namespace sveltor
