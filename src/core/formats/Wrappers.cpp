// The Mac wrappers a MIDI file comes in, and the judge that takes them off.
#include "formats/Wrappers.h"

#include "formats/BigEndian.h"
#include "formats/Containers.h"

#include "midi/Smf.h"

#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Signals.h"
#include "formats/Magic.h"
#include "formats/Unwrapping.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace sveltor {
namespace {

// Each wrapper's reader is in a file of its own.
using namespace wrappers;

// Wrappers inside wrappers deeper than this are not unwrapped: no real file nests more.
constexpr int MaxDepth = 4;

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
        found.Layer = layer;
        return found;
    }
    if (TFound single = AppleSingle(source, head, n); single.Layer || single.Kind != TKind::Other)
        return single;
    if (TFound hex = BinHex(source, head, n); hex.Layer || hex.Kind != TKind::Other)
        return hex;
    if (TFound rmid = Rmid(source, head, n); rmid.Layer || rmid.Kind != TKind::Other)
        return rmid;
    return Container(source, head, n);
}

// What a file of a Finder type we know is, where its content is none of ours: a Mac
// application, whose code is in the resource fork no wrapper of ours keeps; an NDIF disk
// image (DiskCopy 6), whose blocks the resource fork maps.
void NameByFinderType(TJudgement& judgement) {
    if (judgement.Kind == TKind::Container || judgement.Kind == TKind::Midi)
        return;
    for (const TLayer& layer : judgement.Layers) {
        if (layer.Type == "APPL") {
            judgement.Kind = TKind::Archive;
            judgement.Content = "a Mac application";
            judgement.Why = "its data fork holds no archive this program opens";
        } else if (layer.Type == "rohd") {
            judgement.Kind = TKind::Archive;
            judgement.Content = "an NDIF disk image (DiskCopy 6)";
            judgement.Why = NotOpenedAdvice;
        }
    }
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
                base.erase(base.size() - 4);
                break;
            }
    // A wrapper inside a wrapper leaves one extension for each ("Song.mid.bin.hqx").
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view extension : {".bin", ".macbin", ".hqx", ".as", ".rmi"})
            if (EndsWith(base, extension)) {
                base.erase(base.size() - extension.size());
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
    // An empty read may come with no buffer at all, which memcpy must not be given.
    if (count == 0)
        return 0;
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

// Ends a judgement with what the innermost layer, layer, was found to hold; range is
// where it lies in the file, when it is a plain part of it.
void Conclude(TJudgement& judgement, TFound found, TByteSource* layer,
              const std::optional<TByteRange>& range) {
    judgement.Kind = found.Kind;
    judgement.Content = found.Content;
    judgement.Why = found.Why;
    if (found.Layer)
        judgement.Layers.push_back(*found.Layer);
    if (found.Kind == TKind::Midi) {
        judgement.Midi = layer;
        judgement.Range = range;
    } else if (found.Kind == TKind::Container) {
        judgement.Container = std::move(found.Container);
        judgement.ContainerBytes = layer;
        // A self-extracting archive keeps its archive in the data fork.
        if (!judgement.Layers.empty() && judgement.Layers.back().Type == "APPL")
            judgement.Content = "a self-extracting " + judgement.Content.substr(2);
    } else if (found.Kind == TKind::Other && !judgement.Layers.empty()) {
        judgement.Why = "what its wrappers hold is no MIDI file";
    }
    NameByFinderType(judgement);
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
            Conclude(judgement, std::move(found), layer, range);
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
