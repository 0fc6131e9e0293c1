// Mac wrappers written by the tests from their published layouts.
#pragma once

// Mac files around MIDI data, as the published tools write them where Debian has them
// (hfsutils, macutils) and as the published descriptions lay them out where it has none.

#include "TestFiles.h"

#include <cstdint>
#include <string>
#include <vector>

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
// A file for an HFS volume: its Mac path, folders and name by ':' ("Songs:Tune"), its data
// fork and its Finder type and creator.
struct THfsFixtureFile {
    std::string Path;
    TBytes Data;
    std::string Type = "Midi";
    std::string Creator = "TVOD";
};
// An HFS volume named name, kib KiB large, made by hfsutils (hformat, hmkdir, hcopy,
// hattrib) and holding files. With fragment, the disk is first filled with small files,
// every other one then removed: the last file's data lies in the holes, in more extents
// than its catalog record holds, and the rest in the extents overflow file.
TBytes HfsVolume(const std::string& name, const std::vector<THfsFixtureFile>& files, int kib = 800,
                 bool fragment = false);
// A DiskCopy 4.2 image of disk: the 84-byte header with its name and the checksum the
// format note describes, then the disk.
TBytes DiskCopy42(const TBytes& disk, const std::string& name = "Songs");
// A disk with an Apple partition map, laid out as Inside Macintosh describes: the driver
// descriptor, the map's own entry, and an Apple_HFS partition for each volume. With
// hybrid, also an ISO 9660 volume descriptor at 32 KiB, as a hybrid CD has.
TBytes PartitionedDisk(const std::vector<TBytes>& volumes, bool hybrid = false);
// An entry of a StuffIt archive: its path, folders and name by ':', and its data fork.
struct TStuffItEntry {
    std::string Path;
    TBytes Data;
    std::string Type = "Midi";
    std::string Creator = "TVOD";
};
// A StuffIt 1.5 archive of the entries, stored (method 0), with the CRC-16s of each
// header and fork and a folder entry around each folder's entries, as the format's
// readers document it.
TBytes StuffIt15(const std::vector<TStuffItEntry>& entries);
// The bytes of a text.
TBytes Text(const std::string& text);
// The start of a StuffIt X archive, which nothing in Debian opens, and a WAV file: kinds
// left alone.
TBytes StuffItX();
TBytes Wav();

} // namespace sveltor::test
