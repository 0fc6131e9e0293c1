// The MacBinary header: its test, its validation and its CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sveltor {

// Length of a MacBinary header, and so the bytes the Convert operation strips.
inline constexpr std::size_t MacBinHeaderLength = 128;
// The header kind that also asks for a Standard MIDI File right behind the header.
inline constexpr int MacBinKindMidi = 1;

// True when data begins with a MacBinary header of the given kind: byte 0 is 0x00 and,
// in MIDI mode, bytes 128 to 131 are "MThd".
bool HasMacBinHeader(const unsigned char* data, std::size_t length, int kind) noexcept;

// What a MacBinary header says of the file behind it.
struct TMacBinInfo {
    int Version = 0; // 1, 2 or 3: MacBinary I, II or III
    std::uint32_t DataLength = 0;
    std::uint32_t ResourceLength = 0;
    // Where the data fork starts: after the header and, from MacBinary II on, the
    // secondary header it announces, padded to 128 bytes.
    std::uint64_t DataOffset = MacBinHeaderLength;
    std::string Name; // the file's name on the Mac, as its bytes
    std::string Type; // the Finder type and creator
    std::string Creator;
};

// Checks that a 128-byte header is a MacBinary header and not just a zero byte, as
// careful readers judge it. It needs the zero bytes at 0 and 74 and a name of 1 to 63
// bytes. MacBinary II and III have the CRC of bytes 0 to 123 in bytes 124 and 125, and
// the version byte 122: 129, or 130 with "mBIN" at 102 for III. MacBinary I has a zero
// byte 82 and zeros in 99 to 125. Real MacBinary II writers got the CRC wrong now and
// then: such a header is taken as I. The data fork must lie within a file of fileSize
// bytes. Returns an empty text and fills info when it holds, otherwise why not.
std::string ValidateMacBinHeader(const unsigned char* header, std::uint64_t fileSize,
                                 TMacBinInfo& info);

// The CRC MacBinary II and III keep in bytes 124 and 125: CRC-16/XMODEM (polynomial
// 0x1021, starting from 0); BinHex keeps the same. With crc, it goes on from a CRC of the
// bytes before.
std::uint16_t MacBinCrc(const unsigned char* data, std::size_t length,
                        std::uint16_t crc = 0) noexcept;

} // namespace sveltor
