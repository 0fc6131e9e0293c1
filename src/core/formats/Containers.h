// Disk images and archives, found by their content: what they are and where their volumes lie.
#pragma once

#include "formats/Wrappers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sveltor {

// The containers whose files are taken out.
enum class TContainerKind {
    HfsVolume,    // a raw HFS volume: a floppy's .dsk, .img, .hfs
    DiskCopy,     // a DiskCopy 4.2 floppy image, an 84-byte header before the disk
    PartitionMap, // a disk or CD with an Apple partition map; a hybrid CD too
    StuffIt,      // StuffIt 1.5 to 5, read with unar
    CompactPro,   // read with unar
};

// A container found inside a file, its wrappers taken off.
struct TContainer {
    TContainerKind Kind = TContainerKind::HfsVolume;
    // What it is, for a report: "a DiskCopy 4.2 image of an HFS volume".
    std::string Description;
    // For disk images: where each HFS volume lies in the container's bytes.
    std::vector<TByteRange> Volumes;
    // For a DiskCopy image: its disk's bytes and the checksum they must have, checked when
    // the files are taken out (it reads the whole disk).
    std::optional<TByteRange> Disk;
    std::uint32_t DiskChecksum = 0;
};

// The containers' names as a report gives them: "HFS volume", "StuffIt archive".
const char* ContainerName(TContainerKind kind) noexcept;

// The DiskCopy 4.2 checksum of range in source: each big-endian 16-bit word added to a
// 32-bit sum, rotated right by one bit after each.
std::uint32_t DiskCopyChecksum(TByteSource& source, TByteRange range);

// Raises EDamagedData when a DiskCopy image's disk does not have its checksum.
void VerifyContainer(const TContainer& container, TByteSource& source);

} // namespace sveltor
