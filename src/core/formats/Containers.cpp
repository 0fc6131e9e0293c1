// Disk images and archives, found by their content: what they are and where their volumes lie.
#include "formats/Containers.h"

#include "files/Signals.h"
#include "formats/BigEndian.h"
#include "formats/Unwrapping.h"
#include "text/MacRoman.h"

#include <algorithm>

#include <cstring>
#include <memory>
#include <string_view>

namespace sveltor {
namespace wrappers {
namespace {

// The block size of a DiskCopy disk and of an HFS volume's master directory block.
constexpr std::uint64_t Block = 512;
// A partition map of more entries than this is no real disk's.
constexpr std::uint32_t MostPartitions = 256;

std::uint16_t Be16At(TByteSource& source, std::uint64_t offset) {
    unsigned char b[2];
    return source.Read(offset, b, 2) == 2 ? Be16(b) : 0;
}

// Found and named, but not opened: the user learns what it is and what could open it.
TFound NotOpened(const std::string& what, const std::string& why) {
    TFound found;
    found.Kind = TKind::Archive;
    found.Content = what;
    found.Why = why;
    return found;
}

TFound Found(TContainer container) {
    TFound found;
    found.Kind = TKind::Container;
    found.Content = container.Description;
    found.Container = std::make_shared<const TContainer>(std::move(container));
    return found;
}

// What lies at range of source when it is a volume: HFS, or a kind named but not opened.
// Empty for none of them.
std::string VolumeKind(TByteSource& source, TByteRange range) {
    if (range.Length < 1024 + Block)
        return {};
    const std::uint16_t signature = Be16At(source, range.Offset + 1024);
    if (signature == 0x482B || signature == 0x4858) // "H+", "HX"
        return "HFS+";
    if (signature == 0xD2D7)
        return "MFS";
    if (signature != 0x4244) // "BD"
        return {};
    unsigned char mdb[Block];
    if (source.Read(range.Offset + 1024, mdb, Block) != Block)
        return {};
    // A Mac OS 8.1 volume or later: HFS+ inside an HFS wrapper, for old Macs to read.
    if (Be16(mdb + 124) == 0x482B)
        return "HFS+";
    // Two bytes alone could be any file's: the block size and the catalog must make sense.
    if (Be16(mdb + 18) == 0 || Be32(mdb + 20) == 0 || Be32(mdb + 20) % Block != 0 || mdb[36] > 27 ||
        Be32(mdb + 146) == 0)
        return {};
    return "HFS";
}

// The name of the HFS volume at range, for a description, from its master directory block
// alone: a walk names many images and reads no catalog.
std::string VolumeName(TByteSource& source, TByteRange range) {
    unsigned char name[28];
    if (source.Read(range.Offset + 1024 + 36, name, sizeof name) != sizeof name)
        return {};
    return MacRomanToUtf8(
        {reinterpret_cast<const char*>(name + 1), std::min<std::size_t>(name[0], 27)});
}

std::string Quoted(const std::string& name) {
    return name.empty() ? std::string() : " \"" + name + "\"";
}

// A whole HFS volume, as a floppy image or a partition copied out holds it.
TFound RawVolume(TByteSource& source) {
    const TByteRange all{0, source.Size()};
    const std::string kind = VolumeKind(source, all);
    if (kind.empty())
        return {};
    if (kind != "HFS")
        return NotOpened("an " + kind + " volume", NotOpenedAdvice);
    return Found({TContainerKind::HfsVolume,
                  "an HFS volume" + Quoted(VolumeName(source, all)),
                  {all},
                  std::nullopt,
                  0});
}

// A DiskCopy 4.2 image: a 64-byte name, the sizes, the checksums, 0x0100 at 82.
TFound DiskCopy(TByteSource& source, const unsigned char* h, std::size_t n) {
    if (n < 84 || h[0] > 63 || Be16(h + 82) != 0x0100 || h[81] > 0x24)
        return {};
    const std::uint32_t dataSize = Be32(h + 64);
    const std::uint32_t tagSize = Be32(h + 68);
    if (dataSize == 0 || dataSize % Block != 0)
        return {};
    if (84 + std::uint64_t{dataSize} + tagSize > source.Size())
        return Damaged("a DiskCopy 4.2 image cut short: its disk needs " +
                       std::to_string(84 + std::uint64_t{dataSize} + tagSize) + " bytes");
    const TByteRange disk{84, dataSize};
    const std::string kind = VolumeKind(source, disk);
    if (kind.empty())
        return NotOpened("a DiskCopy 4.2 image", "its disk holds no HFS volume");
    if (kind != "HFS")
        return NotOpened("a DiskCopy 4.2 image of an " + kind + " volume", NotOpenedAdvice);
    return Found({TContainerKind::DiskCopy,
                  "a DiskCopy 4.2 image of the HFS volume" + Quoted(VolumeName(source, disk)),
                  {disk},
                  disk,
                  Be32(h + 72)});
}

// A 32-byte text of a partition map entry, up to its first NUL.
std::string Field(const unsigned char* p) {
    return {reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 32)};
}

// An Apple partition map: a driver descriptor "ER" in block 0, then one "PM" entry a
// block. The block size is the descriptor's, as Linux reads it; CDs say 2048.
TFound PartitionMap(TByteSource& source, const unsigned char* h, std::size_t n) {
    if (n < 8 || std::memcmp(h, "ER", 2) != 0)
        return {};
    std::uint64_t blockSize = Be16(h + 2);
    if (blockSize == 0)
        blockSize = Block;
    if (blockSize % Block != 0 || blockSize > 4096 || Be16At(source, blockSize) != 0x504D)
        return {};
    unsigned char entry[Block];
    TContainer container{TContainerKind::PartitionMap, {}, {}, std::nullopt, 0};
    std::string other; // a partition of a kind not opened
    std::uint32_t count = 1;
    for (std::uint32_t i = 1; i <= count; ++i) {
        StopIfSignalled();
        if (source.Read(i * blockSize, entry, Block) != Block || Be16(entry) != 0x504D)
            return Damaged("an Apple partition map whose entry " + std::to_string(i) +
                           " is missing");
        if (i == 1)
            count = std::min(Be32(entry + 4), MostPartitions);
        if (Field(entry + 48) != "Apple_HFS")
            continue;
        const TByteRange range{Be32(entry + 8) * blockSize, Be32(entry + 12) * blockSize};
        if (range.Offset >= source.Size())
            return Damaged("an Apple partition map with a partition past the disk's end");
        const std::string kind = VolumeKind(source, range);
        if (kind == "HFS")
            container.Volumes.push_back(range);
        else if (!kind.empty())
            other = kind;
    }
    const bool hybrid = source.Size() > 32769 + 5 && [&] {
        char iso[5];
        return source.Read(32769, reinterpret_cast<unsigned char*>(iso), 5) == 5 &&
               std::memcmp(iso, "CD001", 5) == 0;
    }();
    const std::string what = hybrid ? "a hybrid CD (ISO 9660 and an Apple partition map)"
                                    : "a disk with an Apple partition map";
    if (container.Volumes.empty())
        return other.empty() ? NotOpened(what, "it holds no HFS volume")
                             : NotOpened(what + " of an " + other + " volume", NotOpenedAdvice);
    container.Description = what + ", " + std::to_string(container.Volumes.size()) +
                            (container.Volumes.size() == 1 ? " HFS volume" : " HFS volumes");
    if (container.Volumes.size() == 1)
        container.Description += Quoted(VolumeName(source, container.Volumes[0]));
    return Found(std::move(container));
}

// A UDIF image (.dmg) ends with a 512-byte trailer that starts "koly".
bool IsUdif(TByteSource& source) {
    unsigned char koly[4];
    return source.Size() >= Block && source.Read(source.Size() - Block, koly, 4) == 4 &&
           std::memcmp(koly, "koly", 4) == 0;
}

} // namespace

TFound Container(TByteSource& source, const unsigned char* h, std::size_t n) {
    const std::string_view head(reinterpret_cast<const char*>(h), n);
    if (head.starts_with("SIT!") && n >= 14 && head.substr(10, 4) == "rLau")
        return Found({TContainerKind::StuffIt, "a StuffIt archive", {}, std::nullopt, 0});
    for (const char* old : {"ST46", "ST50", "ST60", "ST65", "STin", "STi2", "STi3", "STi4"})
        if (head.starts_with(old) && n >= 14 && head.substr(10, 4) == "rLau")
            return Found({TContainerKind::StuffIt, "a StuffIt archive", {}, std::nullopt, 0});
    if (head.starts_with("StuffIt (c)1997-"))
        return Found({TContainerKind::StuffIt, "a StuffIt 5 archive", {}, std::nullopt, 0});
    if (head.starts_with("StuffIt!") || head.starts_with("StuffIt?"))
        return NotOpened("a StuffIt X archive",
                         "no reader in Debian opens StuffIt X; expand it with StuffIt on a Mac");
    if (n >= 8 && h[0] == 0x01 && h[1] == 0x01 && Be32(h + 4) >= 8 && Be32(h + 4) < source.Size())
        return Found({TContainerKind::CompactPro, "a Compact Pro archive", {}, std::nullopt, 0});
    if (TFound map = PartitionMap(source, h, n); map.Kind != TKind::Other)
        return map;
    if (TFound image = DiskCopy(source, h, n); image.Kind != TKind::Other)
        return image;
    if (TFound volume = RawVolume(source); volume.Kind != TKind::Other)
        return volume;
    if (IsUdif(source))
        return NotOpened("a UDIF disk image (.dmg)", NotOpenedAdvice);
    return {};
}

} // namespace wrappers

const char* ContainerName(TContainerKind kind) noexcept {
    switch (kind) {
    case TContainerKind::HfsVolume:
        return "HFS volume";
    case TContainerKind::DiskCopy:
        return "DiskCopy 4.2 image";
    case TContainerKind::PartitionMap:
        return "partitioned disk";
    case TContainerKind::StuffIt:
        return "StuffIt archive";
    case TContainerKind::CompactPro:
        return "Compact Pro archive";
    }
    return "container";
}

std::uint32_t DiskCopyChecksum(TByteSource& source, TByteRange range) {
    std::uint32_t sum = 0;
    std::vector<unsigned char> block(64 * 1024);
    for (std::uint64_t done = 0; done < range.Length;) {
        StopIfSignalled();
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), range.Length - done));
        const std::size_t got = source.Read(range.Offset + done, block.data(), want);
        if (got != want)
            throw EDamagedData(source.FileName(), "a DiskCopy 4.2 image cut short");
        for (std::size_t i = 0; i + 1 < got; i += 2) {
            sum += Be16(block.data() + i);
            sum = sum >> 1 | sum << 31;
        }
        done += got;
    }
    return sum;
}

void VerifyContainer(const TContainer& container, TByteSource& source) {
    if (container.Disk && DiskCopyChecksum(source, *container.Disk) != container.DiskChecksum)
        throw EDamagedData(source.FileName(),
                           "a DiskCopy 4.2 image whose disk does not have its checksum");
}

} // namespace sveltor
