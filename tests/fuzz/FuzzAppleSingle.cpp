// AppleSingle and AppleDouble on any entry table and entries: the input's first byte
// picks the kind and version, the rest follows the magic number.
#include "CheckJudgement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool dbl = (data[0] & 1) != 0;
    const std::uint8_t version = (data[0] & 2) != 0 ? 2 : 1;
    std::vector<std::uint8_t> file = {0, 5,       22, static_cast<std::uint8_t>(dbl ? 7 : 0),
                                      0, version, 0,  0};
    file.insert(file.end(), data + 1, data + size);
    sveltor::fuzz::CheckJudgement(file.data(), file.size());
    return 0;
}
