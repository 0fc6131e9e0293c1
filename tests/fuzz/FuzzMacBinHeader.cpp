// HasMacBinHeader on any bytes, against the rule written out plainly.
#include "formats/MacBinary.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int kind : {0, sveltor::MacBinKindMidi, 2}) {
        // Every kind needs a first byte of zero; only the MIDI kind also needs at least 132 bytes,
        // with MThd at offset 128, where the data fork starts after the 128-byte header.
        const bool expected = size >= 1 && data[0] == 0 &&
                              (kind != sveltor::MacBinKindMidi ||
                               (size >= 132 && std::memcmp(data + 128, "MThd", 4) == 0));
        if (sveltor::HasMacBinHeader(data, size, kind) != expected)
            std::abort();
    }
    return 0;
}
