// Mac wrappers written by the tests from their published layouts.
#include "MacFixtures.h"

#include "formats/MacBinary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sveltor::test {
namespace {

// Writes v big-endian into the four bytes from at onward, which must already exist in b; no bounds
// are checked.
void Put32(TBytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}
// Grows b by four bytes first, so Put32 can then write into the new tail.
void Append32(TBytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    Put32(b, b.size() - 4, v);
}
// Little-endian, lowest byte first, as the RIFF lengths used by Rmid and Wav need.
void AppendLe32(TBytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void Append(TBytes& b, const std::string& text) {
    b.insert(b.end(), text.begin(), text.end());
}

} // namespace

// A Standard MIDI File, format 1, with two tracks and 96 ticks per quarter note: a track holding
// only its end, then a track with a note on and off, padding and odd bytes.
const TBytes RunsSong = [] {
    TBytes b;
    Append(b, "MThd");
    Append32(b, 6);
    b.insert(b.end(), {0, 1, 0, 2, 0, 96});
    Append(b, "MTrk");
    Append32(b, 4);
    b.insert(b.end(), {0, 0xFF, 0x2F, 0});
    Append(b, "MTrk");
    // The declared length must match the bytes that follow: 8 event bytes + 300 zeros + 3 + 97 + 4
    // end bytes = 412.
    Append32(b, 12 + 400);
    b.insert(b.end(), {0, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0});
    b.insert(b.end(), 300, 0);
    b.insert(b.end(), {0x90, 0x90, 0x90});
    for (int i = 0; i < 97; ++i)
        b.push_back(static_cast<unsigned char>(i));
    b.insert(b.end(), {0, 0xFF, 0x2F, 0});
    return b;
}();

// MacBinary as the published descriptions lay it out: version 1, 2 or 3.
TBytes MacBinary(const TBytes& data, int version, const std::string& type, const TBytes& resource) {
    // The header always takes 128 bytes and always names the file "Song".
    TBytes b(128, 0);
    const std::string name = "Song";
    b[1] = static_cast<unsigned char>(name.size());
    std::memcpy(&b[2], name.data(), name.size());
    // Exactly four bytes are copied from type, so type must hold at least four characters.
    std::memcpy(&b[65], type.data(), 4);
    std::memcpy(&b[69], "TVOD", 4);
    // The fork lengths are big-endian: data at 83, resource at 87.
    Put32(b, 83, static_cast<std::uint32_t>(data.size()));
    Put32(b, 87, static_cast<std::uint32_t>(resource.size()));
    Put32(b, 91, 0xB5000000);
    Put32(b, 95, 0xB5000001);
    // Version 1 leaves the rest of the header zero; versions 2 and 3 add version bytes and a CRC.
    if (version >= 2) {
        if (version == 3)
            std::memcpy(&b[102], "mBIN", 4);
        b[122] = version == 3 ? 130 : 129;
        b[123] = 129;
        // The CRC covers the first 124 bytes, so every header byte must be written before this
        // call.
        const std::uint16_t crc = MacBinCrc(b.data(), 124);
        b[124] = static_cast<unsigned char>(crc >> 8);
        b[125] = static_cast<unsigned char>(crc);
    }
    b.insert(b.end(), data.begin(), data.end());
    // Each fork is padded to a multiple of 128: a 200-byte data fork gives 128 + 200 = 328,
    // rounded up to 384.
    b.resize((b.size() + 127) / 128 * 128, 0);
    b.insert(b.end(), resource.begin(), resource.end());
    b.resize((b.size() + 127) / 128 * 128, 0);
    return b;
}

// AppleSingle or AppleDouble: a real name, Finder info and, for AppleSingle, the data
// fork.
TBytes AppleSingle(const TBytes& data, std::uint32_t version, bool dbl) {
    const std::string name = "Song";
    TBytes info(32, 0);
    std::memcpy(info.data(), "Midi", 4);
    std::memcpy(info.data() + 4, "TVOD", 4);
    struct TEntry {
        std::uint32_t Id;
        TBytes Bytes;
    };
    // The entries go out in this order: real name, Finder info and, for AppleSingle only, the data
    // fork.
    std::vector<TEntry> entries = {{3, TBytes(name.begin(), name.end())}, {9, info}};
    if (!dbl)
        entries.push_back({1, data});
    TBytes b;
    Append32(b, dbl ? 0x00051607 : 0x00051600);
    Append32(b, version);
    // The 16-byte home field holds padded text only for version 0x00010000; any other version gets
    // zeros.
    const std::string home = version == 0x00010000 ? "Macintosh       " : std::string(16, '\0');
    Append(b, home);
    // The entry count is two bytes, high byte first; this zero high byte limits it to 255 entries.
    b.push_back(0);
    b.push_back(static_cast<unsigned char>(entries.size()));
    // The first entry's data starts past the 26-byte header and one 12-byte descriptor per entry:
    // with three entries, at 62.
    std::uint32_t offset = static_cast<std::uint32_t>(26 + 12 * entries.size());
    for (const TEntry& e : entries) {
        Append32(b, e.Id);
        Append32(b, offset);
        Append32(b, static_cast<std::uint32_t>(e.Bytes.size()));
        offset += static_cast<std::uint32_t>(e.Bytes.size());
    }
    for (const TEntry& e : entries)
        b.insert(b.end(), e.Bytes.begin(), e.Bytes.end());
    return b;
}

TBytes Rmid(const TBytes& data) {
    TBytes b;
    Append(b, "RIFF");
    // The RIFF size is left zero here and patched once the whole file is built.
    AppendLe32(b, 0);
    Append(b, "RMID");
    Append(b, "LIST");
    // The LIST chunk declares five bytes, "INFOx", so the pad byte after it is not counted.
    AppendLe32(b, 5);
    Append(b, "INFOx");
    b.push_back(0); // the pad byte of an odd length
    Append(b, "data");
    AppendLe32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    // The RIFF size counts everything after its own eight bytes: with empty data, 34 - 8 = 26.
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i)
        b[4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(riff >> (8 * i));
    return b;
}

// BinHex 4.0 as macutils' binhex writes it, of data as the data fork, with the line
// before the data optionally replaced by the one BinHex 4.0 itself writes and mail
// headers put in front.
TBytes BinHex(const TBytes& data, bool asBinHexWrites) {
    TTempDir dir;
    WriteBytes(dir / "song", data);
    // A failing binhex run is reported through EXPECT_EQ without stopping the test, so whatever
    // output it gave is still returned.
    const TRunResult run =
        RunProgram("/usr/bin/binhex", {"-d", "-t", "Midi", "-c", "TVOD", "song"}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    std::string text = run.Out;
    // The first output line is dropped; when there is no newline, find gives npos and npos + 1
    // wraps to 0, which keeps the whole text.
    if (asBinHexWrites) {
        text = "From: someone@example.org\nSubject: a song\n\n"
               "(This file must be converted with BinHex 4.0)\n" +
               text.substr(text.find('\n') + 1);
    }
    return TBytes(text.begin(), text.end());
}

// What hfsutils' hcopy writes of a Mac file holding data, of type Midi: MacBinary II
// ("-m") or BinHex 4.0 ("-b"), out of a small HFS volume of the test's own.
TBytes HfsCopy(const TBytes& data, const std::string& mode) {
    TTempDir dir;
    WriteBytes(dir / "song.mid", data);
    // The steps are joined with &&, so any failing step stops the rest and makes the shell exit
    // nonzero.
    const std::string script =
        "dd if=/dev/zero of=disk bs=1k count=800 2>/dev/null && hformat -l Test disk >/dev/null"
        " && hmount disk >/dev/null && hcopy -r song.mid :Song && hattrib -t Midi -c TVOD :Song"
        " && hcopy " +
        mode + " :Song out && humount";
    const TRunResult run = RunProgram("/bin/sh", {"-c", script}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // The result is whatever hcopy wrote to "out", read back from the temporary directory.
    return ReadBytes(dir / "out");
}

namespace {

// A word for the shell, quoted.
std::string Quote(const std::string& word) {
    // Each single quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

TBytes HfsVolume(const std::string& name, const std::vector<THfsFixtureFile>& files, int kib,
                 bool fragment) {
    TTempDir dir;
    // hfsutils keeps the mounted volume in $HOME/.hcwd: each volume has a home of its own.
    std::string script =
        "export HOME=\"$PWD\" && dd if=/dev/zero of=disk bs=1k count=" + std::to_string(kib) +
        " 2>/dev/null && hformat -l " + Quote(name) + " disk >/dev/null && hmount disk >/dev/null";
    if (fragment) {
        // A file takes the room 400 one-block files leave, which then fill the disk; they
        // fail once it is full, and only those copied are removed.
        MakeDirs(dir / "fill");
        // all names every fill file for one hcopy; even lists the even-numbered ones for deletion,
        // leaving a free block between the files that remain.
        std::string all, even;
        for (int i = 0; i < 400; ++i) {
            WriteBytes(dir / ("fill/" + std::to_string(i)), {1});
            all += " " + std::to_string(i);
            if (i % 2 == 0)
                even += " :" + std::to_string(i);
        }
        // pad takes everything but 400 blocks of 512 bytes, so the fill files use up the rest of
        // the room.
        script += " && free=$(hvol | sed -n 's/^Volume has \\([0-9]*\\) bytes free/\\1/p')"
                  " && head -c $((free - 400 * 512)) /dev/zero >pad && hcopy -r pad :pad"
                  " && (cd fill && hcopy -r" +
                  all + " : 2>/dev/null; hdel" + even + " 2>/dev/null; true)";
    }
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].Path;
        // Each colon marks a folder prefix: "A:B:song" creates :A and then :A:B, and each prefix
        // is created only once across all files.
        for (std::size_t at = path.find(':'); at != std::string::npos; at = path.find(':', at + 1))
            if (std::find(folders.begin(), folders.end(), path.substr(0, at)) == folders.end()) {
                folders.push_back(path.substr(0, at));
                script += " && hmkdir " + Quote(":" + folders.back());
            }
        // Files are staged under numbered names, so the test's paths never reach the host file
        // system.
        WriteBytes(dir / ("file" + std::to_string(i)), files[i].Data);
        script += " && hcopy -r file" + std::to_string(i) + " " + Quote(":" + path) +
                  " && hattrib -t " + Quote(files[i].Type) + " -c " + Quote(files[i].Creator) +
                  " " + Quote(":" + path);
    }
    // Deleting pad and the odd fill files only after the test files are copied leaves those files
    // where the holes were.
    if (fragment) {
        std::string odd;
        for (int i = 1; i < 400; i += 2)
            odd += " :" + std::to_string(i);
        script += " && (hdel :pad" + odd + " 2>/dev/null; true)";
    }
    script += " && humount";
    const TRunResult run = RunProgram("/bin/sh", {"-c", script}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return ReadBytes(dir / "disk");
}

TBytes DiskCopy42(const TBytes& disk, const std::string& name) {
    TBytes b(84, 0);
    b[0] = static_cast<unsigned char>(name.size());
    std::memcpy(&b[1], name.data(), name.size());
    Put32(b, 64, static_cast<std::uint32_t>(disk.size()));
    std::uint32_t sum = 0;
    // The checksum adds each big-endian 16-bit word, then rotates the sum right by one bit; an odd
    // last byte is left out.
    for (std::size_t i = 0; i + 1 < disk.size(); i += 2) {
        sum += static_cast<std::uint32_t>(disk[i] << 8 | disk[i + 1]);
        sum = sum >> 1 | sum << 31;
    }
    // The image length is stored at 64 and the checksum at 72; the disk follows the 84-byte
    // header.
    Put32(b, 72, sum);
    b[80] = 1;    // an 800 KiB disk
    b[81] = 0x22; // Macintosh, two sides
    b[82] = 1;
    b.insert(b.end(), disk.begin(), disk.end());
    return b;
}

namespace {

// The 16-bit counterpart of Put32: big-endian, into bytes that must already exist.
void Put16(TBytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

// A partition map entry of 512 bytes.
TBytes MapEntry(std::uint32_t entries, std::uint32_t start, std::uint32_t count,
                const std::string& name, const std::string& type) {
    // The entry is marked "PM"; it holds the number of map entries, then its first block and block
    // count, then the name and the type.
    TBytes e(512, 0);
    e[0] = 'P';
    e[1] = 'M';
    Put32(e, 4, entries);
    Put32(e, 8, start);
    Put32(e, 12, count);
    std::memcpy(&e[16], name.data(), name.size());
    std::memcpy(&e[48], type.data(), type.size());
    return e;
}

// CRC-16 with the reflected polynomial 0xA001, starting at 0: StuffIt's.
std::uint16_t Crc16(const unsigned char* p, std::size_t n) {
    // Each byte is folded into the low end, then eight shifts apply 0xA001 whenever the bit
    // shifted out is 1.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ p[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// One 112-byte StuffIt entry header, and its data fork after it.
TBytes StuffItEntry(int method, const std::string& name, const TStuffItEntry* file) {
    TBytes h(112, 0);
    // Methods 32 and 33, which StuffIt15 uses to open and close folders, also go into the first
    // byte; every other method leaves it zero.
    h[0] = static_cast<unsigned char>(method >= 32 ? method : 0);
    h[1] = static_cast<unsigned char>(method);
    h[2] = static_cast<unsigned char>(name.size());
    // At most 63 name bytes are copied, while the length byte keeps the full size.
    std::memcpy(&h[3], name.data(), std::min<std::size_t>(name.size(), 63));
    if (file != nullptr) {
        std::memcpy(&h[66], file->Type.data(), 4);
        std::memcpy(&h[70], file->Creator.data(), 4);
        // Both length fields and the CRC at 102 describe the data fork as it stands, unchanged.
        Put32(h, 88, static_cast<std::uint32_t>(file->Data.size()));
        Put32(h, 96, static_cast<std::uint32_t>(file->Data.size()));
        Put16(h, 102, Crc16(file->Data.data(), file->Data.size()));
    }
    // The header CRC covers the first 110 bytes, so it must be computed after every other field is
    // set.
    Put16(h, 110, Crc16(h.data(), 110));
    if (file != nullptr)
        h.insert(h.end(), file->Data.begin(), file->Data.end());
    return h;
}

} // namespace

TBytes PartitionedDisk(const std::vector<TBytes>& volumes, bool hybrid) {
    // One map entry for the map itself, plus one per volume.
    const auto entries = static_cast<std::uint32_t>(volumes.size() + 1);
    // The partitions start past the map, and on a hybrid CD past ISO 9660's descriptors.
    std::uint32_t block = hybrid ? 128 : 64;
    // Block 0 is marked "ER" with a 512-byte block size; its block count at 4 is filled in once
    // the layout is known.
    TBytes disk(512, 0);
    disk[0] = 'E';
    disk[1] = 'R';
    Put16(disk, 2, 512);
    const TBytes map = MapEntry(entries, 1, 63, "Apple", "Apple_partition_map");
    disk.insert(disk.end(), map.begin(), map.end());
    std::vector<std::pair<std::uint32_t, const TBytes*>> placed;
    for (const TBytes& volume : volumes) {
        // Volumes are laid end to end: two of 1600 blocks start at 64 and 1664, and the disk ends
        // at block 3264.
        const auto blocks = static_cast<std::uint32_t>(volume.size() / 512);
        const TBytes entry = MapEntry(entries, block, blocks, "Songs", "Apple_HFS");
        disk.insert(disk.end(), entry.begin(), entry.end());
        placed.emplace_back(block, &volume);
        block += blocks;
    }
    disk.resize(std::size_t{block} * 512, 0);
    Put32(disk, 4, block);
    // The ISO 9660 descriptor goes at byte 32768, inside the gap left below block 128.
    if (hybrid) {
        const char descriptor[] = "\x01"
                                  "CD001"
                                  "\x01";
        std::memcpy(&disk[32768], descriptor, 7);
    }
    // Volumes are copied in last, after the final resize, so later inserts cannot overwrite them.
    for (const auto& [start, volume] : placed)
        std::copy(volume->begin(), volume->end(), disk.begin() + std::size_t{start} * 512);
    return disk;
}

TBytes StuffIt15(const std::vector<TStuffItEntry>& entries) {
    TBytes body;
    std::vector<std::string> open; // the folders entered, outermost first
    std::uint16_t top = 0;
    const auto append = [&](const TBytes& bytes) {
        body.insert(body.end(), bytes.begin(), bytes.end());
    };
    for (const TStuffItEntry& entry : entries) {
        std::vector<std::string> parts;
        // "A:B:x" splits into A, B and x; a path without colons gives one part.
        for (std::size_t start = 0;;) {
            const std::size_t colon = entry.Path.find(':', start);
            parts.push_back(entry.Path.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        std::size_t same = 0;
        // Counts the folders shared with the previous path; the last part is the file name and is
        // never compared.
        while (same < open.size() && same + 1 < parts.size() && open[same] == parts[same])
            ++same;
        // Folders no longer shared are closed with method 33, innermost first.
        for (; open.size() > same; open.pop_back())
            append(StuffItEntry(33, "", nullptr));
        for (; open.size() + 1 < parts.size(); open.push_back(parts[open.size()])) {
            // top counts the entries at the archive's root: for "A:x", "A:y", "z" it is 2, for A
            // and z.
            top = static_cast<std::uint16_t>(top + (open.empty() ? 1 : 0));
            append(StuffItEntry(32, parts[open.size()], nullptr));
        }
        top = static_cast<std::uint16_t>(top + (open.empty() ? 1 : 0));
        append(StuffItEntry(0, parts.back(), &entry));
    }
    for (; !open.empty(); open.pop_back())
        append(StuffItEntry(33, "", nullptr));
    // The 22-byte header holds the root count at 4 and, at 6, the archive's whole length including
    // the header.
    TBytes b(22, 0);
    std::memcpy(b.data(), "SIT!", 4);
    Put16(b, 4, top);
    Put32(b, 6, static_cast<std::uint32_t>(22 + body.size()));
    std::memcpy(&b[10], "rLau", 4);
    b[14] = 1;
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TBytes Text(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

// Only the eight-byte text is set; the rest is zeros up to 200 bytes.
TBytes StuffItX() {
    TBytes b = Text("StuffIt!");
    b.resize(200, 0);
    return b;
}

// An 8000 Hz, mono, 8-bit PCM file of 400 samples; 128 is the midpoint of unsigned 8-bit samples,
// so it is silence.
TBytes Wav() {
    TBytes b = Text("RIFF");
    // The RIFF size is 36 header bytes after the size field, plus the 400 data bytes.
    AppendLe32(b, 36 + 400);
    Append(b, "WAVEfmt ");
    AppendLe32(b, 16);
    b.insert(b.end(), {1, 0, 1, 0});
    AppendLe32(b, 8000);
    AppendLe32(b, 8000);
    b.insert(b.end(), {1, 0, 8, 0});
    Append(b, "data");
    AppendLe32(b, 400);
    b.resize(b.size() + 400, 128);
    return b;
}

} // namespace sveltor::test
