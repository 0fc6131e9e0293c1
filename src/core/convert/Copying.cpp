// The stripped copy's data: copied in the kernel where it can be, or through a buffer.
#include "convert/Copying.h"

#include "files/Exception.h"
#include "files/Signals.h"
#include "files/SysCalls.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace sveltor::conversion {
namespace {

// Where the kernel cannot copy, the copy goes through a buffer of this size at most,
// whatever the file's size.
constexpr std::size_t CopyChunk = std::size_t{4} << 20;
// The kernel copies this much between two looks for a second interrupt.
constexpr std::uint64_t KernelChunk = std::uint64_t{64} << 20;

// The copy's buffer, mapped with its pages made at once: faulting them in one by one
// during the read costs more than the read itself.
class TCopyBuffer {
public:
    TCopyBuffer(std::size_t size, const std::string& fileName) : FSize(size) {
        void* p =
            sys::mmap(FSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
        if (p == MAP_FAILED)
            throw EOutOfMemory(FileErrorMessage("Not enough memory to read", fileName, ENOMEM),
                               ENOMEM);
        FData = static_cast<unsigned char*>(p);
    }
    TCopyBuffer(const TCopyBuffer&) = delete;
    TCopyBuffer& operator=(const TCopyBuffer&) = delete;
    ~TCopyBuffer() { ::munmap(FData, FSize); }
    unsigned char* Data() const noexcept { return FData; }
    std::size_t Size() const noexcept { return FSize; }

private:
    std::size_t FSize;
    unsigned char* FData = nullptr;
};

} // namespace

void CopyData(TFileStream& source, TFileStream& temp, const TByteRange& data) {
    const std::uint64_t total = data.Length;
    std::uint64_t done = 0;
    bool inKernel = true;
    while (inKernel && done < total) {
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        const std::uint64_t n = std::min<std::uint64_t>(total - done, KernelChunk);
        inKernel = temp.CopyFrom(source, data.Offset + done, n);
        if (inKernel)
            done += n;
    }
    if (done == total)
        return;
    const TCopyBuffer buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(total - done, CopyChunk)),
        source.FileName());
    while (done < total) {
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - done, CopyChunk));
        source.ReadBuffer(buffer.Data(), n, data.Offset + done);
        temp.WriteBuffer(buffer.Data(), n);
        done += n;
    }
}

void CopyDecoded(TByteSource& data, TFileStream& temp, std::uint64_t length) {
    const TCopyBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(
                                 std::max<std::uint64_t>(length, 1), CopyChunk)),
                             data.FileName());
    for (std::uint64_t done = 0; done < length;) {
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, CopyChunk));
        if (data.Read(done, buffer.Data(), n) != n)
            throw EReadError(data.FileName(), EIO, "The data ends before its wrapper said");
        temp.WriteBuffer(buffer.Data(), n);
        done += n;
    }
}

} // namespace sveltor::conversion
