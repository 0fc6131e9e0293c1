// RIFF RMID: the data chunk that holds the Standard MIDI File.
#include "formats/Unwrapping.h"

#include "midi/Smf.h"

#include <cstring>
#include <vector>

namespace sveltor::wrappers {

// RIFF RMID: the Standard MIDI File is the "data" chunk. The RIFF size and the data
// chunk's own size are often wrong (0, or the whole file's): chunks are looked for up to
// the file's end, and a data chunk that runs past it ends there, where MidiData finds
// the MIDI chunks' own end. Chunks are read a block at a time.
TFound Rmid(TByteSource& source, const unsigned char* h, std::size_t n) {
    TFound found;
    if (n < 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "RMID", 4) != 0)
        return found;
    const std::uint64_t size = source.Size();
    std::vector<unsigned char> block(HeadLength);
    std::uint64_t blockAt = 0, blockLength = 0;
    for (std::uint64_t at = 12; at + 8 <= size;) {
        if (at < blockAt || at + 8 > blockAt + blockLength) {
            blockAt = at;
            blockLength = source.Read(at, block.data(), block.size());
            if (blockLength < 8)
                break;
        }
        const unsigned char* chunk = block.data() + (at - blockAt);
        // Bytes that are no chunk type end the look: padding, or a sparse file's zeros.
        if (!IsChunkType(chunk))
            break;
        const std::uint32_t length = Le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            TLayer layer;
            layer.Wrapper = TWrapper::Rmid;
            layer.Data = {at + 8, length};
            found.Layer = layer;
            return found;
        }
        at += 8 + std::uint64_t{length} + (length & 1);
    }
    return Damaged("an RMID file without a data chunk");
}

} // namespace sveltor::wrappers
