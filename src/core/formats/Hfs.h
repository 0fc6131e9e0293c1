// A Mac volume in HFS, read only: its files' names, Finder types and data forks.
#pragma once

#include "formats/Wrappers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sveltor {

// A run of allocation blocks: the first and how many.
struct THfsExtent {
    std::uint32_t Start = 0;
    std::uint32_t Count = 0;
};

// A file on the volume, as its catalog records it.
struct THfsFile {
    // The folders from the volume's root down, then the file's own name: in UTF-8, a '/'
    // of a Mac name as ':'.
    std::vector<std::string> Path;
    std::string Type, Creator; // the Finder's, four bytes each
    std::uint32_t Id = 0;
    std::uint32_t DataLength = 0;
    std::uint32_t ResourceLength = 0;
    // Where the data fork lies, with the extents the overflow file holds.
    std::vector<THfsExtent> DataExtents;
};

// An HFS volume in range of source, which must outlive it. Reading it checks every
// structure it relies on: a volume that does not hold together raises EDamagedData, in
// time and memory bounded by the volume's size, whatever its bytes say.
class THfsVolume {
public:
    THfsVolume(TByteSource& source, TByteRange range);

    // The volume's name, in UTF-8.
    const std::string& Name() const noexcept { return FName; }
    // Every file, in the catalog's order: by folder, then by name.
    const std::vector<THfsFile>& Files() const noexcept { return FFiles; }
    // The data fork of one of Files(), read from the volume; it must outlive the result.
    std::unique_ptr<TByteSource> DataFork(const THfsFile& file) const;

private:
    struct TFork;
    // Raises EDamagedData for a volume whose forks overlap or lie past its end.
    void CheckExtents() const;

    TByteSource& FSource;
    TByteRange FRange;
    std::uint64_t FBlockSize = 0;  // of an allocation block
    std::uint64_t FFirstBlock = 0; // the byte where allocation block 0 starts, in FRange
    std::uint32_t FBlockCount = 0;
    std::string FName;
    std::vector<THfsFile> FFiles;
    std::vector<THfsExtent> FSystemExtents; // the catalog's and the overflow file's
};

// True when range of source starts as an HFS volume does ("BD" at byte 1024).
bool LooksLikeHfs(TByteSource& source, TByteRange range);

} // namespace sveltor
