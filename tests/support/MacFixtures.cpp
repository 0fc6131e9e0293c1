// Mac wrappers written by the tests from their published layouts.
#include "MacFixtures.h"

#include "formats/MacBinary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace sveltor::test {
namespace {

void Put32(TBytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}
void Append32(TBytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    Put32(b, b.size() - 4, v);
}
void AppendLe32(TBytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void Append(TBytes& b, const std::string& text) {
    b.insert(b.end(), text.begin(), text.end());
}

} // namespace

const TBytes RunsSong = [] {
    TBytes b;
    Append(b, "MThd");
    Append32(b, 6);
    b.insert(b.end(), {0, 1, 0, 2, 0, 96});
    Append(b, "MTrk");
    Append32(b, 4);
    b.insert(b.end(), {0, 0xFF, 0x2F, 0});
    Append(b, "MTrk");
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
    TBytes b(128, 0);
    const std::string name = "Song";
    b[1] = static_cast<unsigned char>(name.size());
    std::memcpy(&b[2], name.data(), name.size());
    std::memcpy(&b[65], type.data(), 4);
    std::memcpy(&b[69], "TVOD", 4);
    Put32(b, 83, static_cast<std::uint32_t>(data.size()));
    Put32(b, 87, static_cast<std::uint32_t>(resource.size()));
    Put32(b, 91, 0xB5000000);
    Put32(b, 95, 0xB5000001);
    if (version >= 2) {
        if (version == 3)
            std::memcpy(&b[102], "mBIN", 4);
        b[122] = version == 3 ? 130 : 129;
        b[123] = 129;
        const std::uint16_t crc = MacBinCrc(b.data(), 124);
        b[124] = static_cast<unsigned char>(crc >> 8);
        b[125] = static_cast<unsigned char>(crc);
    }
    b.insert(b.end(), data.begin(), data.end());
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
    std::vector<TEntry> entries = {{3, TBytes(name.begin(), name.end())}, {9, info}};
    if (!dbl)
        entries.push_back({1, data});
    TBytes b;
    Append32(b, dbl ? 0x00051607 : 0x00051600);
    Append32(b, version);
    const std::string home = version == 0x00010000 ? "Macintosh       " : std::string(16, '\0');
    Append(b, home);
    b.push_back(0);
    b.push_back(static_cast<unsigned char>(entries.size()));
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
    AppendLe32(b, 0);
    Append(b, "RMID");
    Append(b, "LIST");
    AppendLe32(b, 5);
    Append(b, "INFOx");
    b.push_back(0); // the pad byte of an odd length
    Append(b, "data");
    AppendLe32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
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
    const TRunResult run =
        RunProgram("/usr/bin/binhex", {"-d", "-t", "Midi", "-c", "TVOD", "song"}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    std::string text = run.Out;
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
    const std::string script =
        "dd if=/dev/zero of=disk bs=1k count=800 2>/dev/null && hformat -l Test disk >/dev/null"
        " && hmount disk >/dev/null && hcopy -r song.mid :Song && hattrib -t Midi -c TVOD :Song"
        " && hcopy " +
        mode + " :Song out && humount";
    const TRunResult run = RunProgram("/bin/sh", {"-c", script}, dir.Path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return ReadBytes(dir / "out");
}

TBytes Text(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

TBytes StuffIt() {
    TBytes b = Text("SIT!");
    b.insert(b.end(), {0, 1, 0, 0, 0x10, 0});
    Append(b, "rLau");
    b.resize(200, 0);
    return b;
}

TBytes Wav() {
    TBytes b = Text("RIFF");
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
