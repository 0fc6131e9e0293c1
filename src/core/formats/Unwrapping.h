// What each wrapper's reader gives the judge, and the helpers they share.
#pragma once

#include "formats/Wrappers.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sveltor::wrappers {

// How far into a layer its wrapper is looked for: the BinHex marker may follow mail or
// news headers.
constexpr std::size_t HeadLength = 8192;

// A layer found, with the source of what it wraps; or why the file is none of ours.
struct TFound {
    std::optional<TLayer> Layer;
    std::unique_ptr<TByteSource> Inner; // null for a plain byte range of this layer
    TKind Kind = TKind::Other;
    std::string Content, Why;
    std::shared_ptr<const TContainer> Container; // for the kind Container
};

// A file that is of a wrapper's kind but cannot be unwrapped, and why.
inline TFound Damaged(const std::string& why) {
    TFound found;
    found.Kind = TKind::Damaged;
    found.Why = why;
    return found;
}

inline std::uint32_t Le32(const unsigned char* p) noexcept {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
           std::uint32_t{p[0]};
}

inline std::string Text(const unsigned char* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Each reader looks at a layer's first n bytes, h (up to HeadLength), and where it needs
// more, at source. It finds its wrapper, finds it damaged, or finds nothing (a TFound with
// no layer and the kind Other).

// MacBinary I, II or III, and the bare 128-byte header.
std::optional<TLayer> MacBinary(const unsigned char* h, std::size_t n, std::uint64_t size);
// AppleSingle, and AppleDouble's metadata.
TFound AppleSingle(TByteSource& source, const unsigned char* h, std::size_t n);
// BinHex 4.0, anywhere in a text.
TFound BinHex(TByteSource& source, const unsigned char* h, std::size_t n);
// RIFF RMID.
TFound Rmid(TByteSource& source, const unsigned char* h, std::size_t n);
// What to do with a disk image of a kind not opened.
inline constexpr const char NotOpenedAdvice[] =
    "Sveltor reads HFS volumes, not this kind; open it on a Mac or with a tool for it, then "
    "convert the MIDI files it holds";

// A disk image or an archive (Containers.cpp): the kind Container, or Archive for one that
// is named but not opened.
TFound Container(TByteSource& source, const unsigned char* h, std::size_t n);

} // namespace sveltor::wrappers
