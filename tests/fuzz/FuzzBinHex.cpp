// The BinHex 4.0 decoder on any text behind its marker line: every input reaches the
// decoder, which either finds the data damaged or gives the data fork its CRC vouches for.
#include "CheckJudgement.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string Marker = "(This file must be converted with BinHex 4.0)\r\n:";
    std::vector<std::uint8_t> text(Marker.begin(), Marker.end());
    text.insert(text.end(), data, data + size);
    sveltor::fuzz::CheckJudgement(text.data(), text.size());
    return 0;
}
