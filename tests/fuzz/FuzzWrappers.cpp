// The wrappers' judge and decoders on any bytes: no crash, no read outside the input, a
// byte range that is where the MIDI data is, and damage found rather than passed on.
#include "CheckJudgement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sveltor::fuzz::CheckJudgement(data, size);
    return 0;
}
