/*
 * Recognises and checks a MacBinary header in front of a file. HasMacBinHeader is a quick test of
 * the first byte and, for MIDI, looks for "MThd" right after the header. ValidateMacBinHeader
 * checks the header fully, fills TMacBinInfo with its version and fork lengths, and returns an
 * empty string on success or a message saying what failed.
 */
#include "MacBinary.h"

#include <algorithm>
#include <cstring>

namespace sveltor {

bool HasMacBinHeader(const unsigned char* data, std::size_t length, int kind) noexcept {
    if (data == nullptr || length < 1 || data[0] != 0x00)
        return false;
    if (kind != MacBinKindMidi)
        return true;
    // Needs four bytes past the header before comparing, so a short buffer gives false rather than
    // a read past its end.
    return length >= MacBinHeaderLength + 4 &&
           std::memcmp(data + MacBinHeaderLength, "MThd", 4) == 0;
}

std::uint16_t MacBinCrc(const unsigned char* data, std::size_t length, std::uint16_t crc) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        // CRC with polynomial 0x1021, fed most significant bit first, one byte at a time from the
        // caller's starting value.
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string ValidateMacBinHeader(const unsigned char* header, std::uint64_t fileSize,
                                 TMacBinInfo& info) {
    const auto be32 = [header](std::size_t at) {
        return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
               std::uint32_t{header[at + 2]} << 8 | std::uint32_t{header[at + 3]};
    };
    // The header must hold at least 126 bytes, as the reads below reach byte 125.
    if (header[0] != 0 || header[74] != 0 || header[82] != 0)
        return "the MacBinary header's zero bytes (0, 74 and 82) are not zero";
    if (header[1] < 1 || header[1] > 63)
        return "the MacBinary header's name length (" + std::to_string(header[1]) +
               ") is not 1 to 63";
    switch (header[122]) {
    case 0:
        info.Version = 1;
        break;
    case 129:
        info.Version = 2;
        break;
    case 130:
        info.Version = 3;
        break;
    default:
        return "the MacBinary version byte (" + std::to_string(header[122]) +
               ") is none of 0, 129 and 130";
    }
    // Version 1 headers carry no CRC, so only versions 2 and 3 are checked.
    if (info.Version >= 2) {
        const std::uint16_t stored = static_cast<std::uint16_t>(header[124] << 8 | header[125]);
        if (MacBinCrc(header, 124) != stored)
            return "the MacBinary header's CRC does not match";
    }
    info.DataLength = be32(83);
    info.ResourceLength = be32(87);
    // Fewer than four bytes cannot even hold "MThd".
    if (info.DataLength < 4)
        return "the MacBinary header announces no MIDI data";
    // The room after the header is clamped at zero, so a file shorter than the header fails for
    // any length.
    if (info.DataLength > fileSize - std::min<std::uint64_t>(fileSize, MacBinHeaderLength))
        return "the MacBinary header announces " + std::to_string(info.DataLength) +
               " bytes of data, more than the file holds";
    return {};
}

} // namespace sveltor
