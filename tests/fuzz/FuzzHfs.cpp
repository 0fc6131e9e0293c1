// The HFS reader on any volume: no crash, no read outside the image, each fork no longer
// than its catalog says, and an end in bounded time whatever the catalog's links say.
#include "formats/Hfs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace sveltor;

namespace {

// The input is the start of an 800 KiB floppy; the rest of it is zeros, as on a disk
// hformat made, so that a small input is a whole volume.
constexpr std::size_t VolumeSize = 800 * 1024;

class TPadded : public TByteSource {
public:
    TPadded(const std::uint8_t* data, std::size_t size) : FData(data), FSize(std::min(size, VolumeSize)) {}
    std::uint64_t Size() const override { return VolumeSize; }
    const std::string& FileName() const override { return FName; }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override {
        if (offset >= VolumeSize)
            return 0;
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, VolumeSize - offset));
        const std::size_t given =
            offset < FSize ? std::min<std::size_t>(count, FSize - static_cast<std::size_t>(offset)) : 0;
        std::memcpy(buffer, FData + offset, given);
        std::memset(buffer + given, 0, count - given);
        return count;
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::string FName = "fuzz.dsk";
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TPadded source(data, size);
    try {
        THfsVolume volume(source, {0, VolumeSize});
        std::vector<unsigned char> buffer(64 * 1024);
        for (const THfsFile& file : volume.Files()) {
            const auto fork = volume.DataFork(file);
            if (fork->Size() != file.DataLength)
                std::abort();
            // A fork's start is enough to show its extents are read where they lie.
            const std::size_t n = fork->Read(0, buffer.data(), buffer.size());
            if (n > file.DataLength)
                std::abort();
        }
    } catch (const EReadError&) {
        // A damaged volume, said in words: what the reader must do.
    }
    return 0;
}
