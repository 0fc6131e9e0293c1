// The MacBinary header: its test, its validation and its CRC.
#include "formats/MacBinary.h"

#include "formats/BigEndian.h"
#include "formats/Unwrapping.h"

#include <algorithm>
#include <cstring>

namespace sveltor {

// True when byte 0 is zero; for the MIDI kind the header must also be followed at once by the
// 4-byte "MThd" tag, so a buffer of the header alone fails.
bool HasMacBinHeader(const unsigned char* data, std::size_t length, int kind) noexcept {
    if (data == nullptr || length < 1 || data[0] != 0x00)
        return false;
    if (kind != MacBinKindMidi)
        return true;
    return length >= MacBinHeaderLength + 4 &&
           std::memcmp(data + MacBinHeaderLength, "MThd", 4) == 0;
}

namespace {

// CRC-16/XMODEM a byte at a time: the CRC of each byte value, worked out once.
struct TCrcTable {
    std::uint16_t Entry[256];
    // Built at compile time: each byte value starts in the high 8 bits and is shifted left eight
    // times, XORed with the polynomial 0x1021 whenever a set top bit falls out.
    constexpr TCrcTable() : Entry{} {
        for (int byte = 0; byte < 256; ++byte) {
            auto crc = static_cast<std::uint16_t>(byte << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021
                                                                     : crc << 1);
            Entry[byte] = crc;
        }
    }
};
constexpr TCrcTable CrcTable;

} // namespace

// Each step indexes the table with the CRC's high byte XOR the next data byte, then XORs that
// entry into the CRC shifted left by 8; passing a previous result as crc continues a CRC over more
// bytes.
std::uint16_t MacBinCrc(const unsigned char* data, std::size_t length, std::uint16_t crc) noexcept {
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>(crc << 8 ^ CrcTable.Entry[(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

// Returns an empty string when the header is accepted, else the reason it is not; info is filled
// as checks pass, so after a failure it may be partly set. Reads header bytes 0 to 125.
std::string ValidateMacBinHeader(const unsigned char* header, std::uint64_t fileSize,
                                 TMacBinInfo& info) {
    const auto be32 = [header](std::size_t at) { return Be32(header + at); };
    if (header[0] != 0 || header[74] != 0)
        return "the MacBinary header's zero bytes (0, 74 and 82) are not zero";
    if (header[1] < 1 || header[1] > 63)
        return "the MacBinary header's name length (" + std::to_string(header[1]) +
               ") is not 1 to 63";
    const int version = header[122];
    // The CRC covers bytes 0 to 123 and is stored big-endian at 124.
    const bool crc = MacBinCrc(header, 124) == Be16(header + 124);
    const bool zerosOfOne = header[82] == 0 && std::all_of(header + 99, header + 126,
                                                           [](unsigned char b) { return b == 0; });
    info.DataOffset = MacBinHeaderLength;
    if (crc && (version == 129 || version == 130)) {
        info.Version = version == 130 && std::memcmp(header + 102, "mBIN", 4) == 0 ? 3 : 2;
        const std::uint64_t secondary = std::uint64_t{Be16(header + 120)};
        // The secondary header's length is rounded up to whole 128-byte blocks: 0 stays 0, 1
        // becomes 128, 129 becomes 256.
        info.DataOffset += (secondary + 127) / 128 * 128;
    } else if (zerosOfOne) {
        info.Version = 1;
    } else if (header[82] != 0) {
        return "the MacBinary header's zero bytes (0, 74 and 82) are not zero";
    } else if (version != 0 && version != 129 && version != 130) {
        return "the MacBinary version byte (" + std::to_string(version) +
               ") is none of 0, 129 and 130";
    } else if (version != 0) {
        return "the MacBinary header's CRC does not match";
    } else {
        return "the MacBinary I header's bytes 99 to 125 are not zero";
    }
    info.Name.assign(reinterpret_cast<const char*>(header + 2), header[1]);
    info.Type.assign(reinterpret_cast<const char*>(header + 65), 4);
    info.Creator.assign(reinterpret_cast<const char*>(header + 69), 4);
    info.DataLength = be32(83);
    info.ResourceLength = be32(87);
    // Under 4 bytes of data cannot hold even the "MThd" tag.
    if (info.DataLength < 4)
        return "the MacBinary header announces no MIDI data";
    if (info.DataOffset + info.DataLength > fileSize)
        return "the MacBinary header announces " + std::to_string(info.DataLength) +
               " bytes of data, more than the file holds";
    // The resource fork follows the data fork's last 128-byte block; the padding after
    // it may be missing.
    const std::uint64_t resourceAt = info.DataOffset + (info.DataLength + 127ull) / 128 * 128;
    // E.g. offset 128 and 300 data bytes put the resource fork at 128 + 384 = 512; the 127 spare
    // bytes let the fork's final padding be absent.
    if (info.ResourceLength != 0 && resourceAt + info.ResourceLength > fileSize + 127)
        return "the MacBinary header announces a resource fork of " +
               std::to_string(info.ResourceLength) + " bytes, more than the file holds";
    return {};
}

namespace wrappers {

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
    // A header that fails validation is still kept under the looser test, with its reason recorded
    // as the layer's flaw.
    if (!HasMacBinHeader(h, n, MacBinKindMidi))
        return std::nullopt;
    layer.Wrapper = TWrapper::MacBinary;
    layer.Flaw = std::move(flaw);
    // With no trusted lengths, everything after the header is taken as data.
    layer.Data = {MacBinHeaderLength, size - MacBinHeaderLength};
    return layer;
}

} // namespace wrappers

} // namespace sveltor
