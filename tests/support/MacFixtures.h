// Mac wrappers written by the tests from their published layouts.
#pragma once

// Mac files around MIDI data, as the published tools write them where Debian has them
// (hfsutils, macutils) and as the published descriptions lay them out where it has none.

#include "TestFiles.h"

#include <cstdint>
#include <string>

namespace sveltor::test {

// A two-track song with 0x90 bytes and long runs in it, as BinHex's run-length code has
// to meet them.
extern const TBytes RunsSong;

// MacBinary I, II or III (version 1, 2, 3) of data, named "Song" inside.
TBytes MacBinary(const TBytes& data, int version, const std::string& type = "Midi",
                 const TBytes& resource = {});
// AppleSingle (or with dbl AppleDouble, without the data) of version 0x00010000 or
// 0x00020000: a real name, Finder info of type Midi, and the data fork.
TBytes AppleSingle(const TBytes& data, std::uint32_t version, bool dbl = false);
// RIFF RMID holding data.
TBytes Rmid(const TBytes& data);
// BinHex 4.0 of data as macutils' binhex writes it; with asBinHexWrites, with BinHex
// 4.0's own first line and mail headers in front.
TBytes BinHex(const TBytes& data, bool asBinHexWrites = false);
// What hfsutils' hcopy writes of a Mac file of type Midi holding data: MacBinary II
// ("-m") or BinHex 4.0 ("-b"), out of a small HFS volume of its own.
TBytes HfsCopy(const TBytes& data, const std::string& mode);
// The bytes of a text.
TBytes Text(const std::string& text);
// The start of a StuffIt archive, and of a WAV file: kinds left alone.
TBytes StuffIt();
TBytes Wav();

} // namespace sveltor::test
