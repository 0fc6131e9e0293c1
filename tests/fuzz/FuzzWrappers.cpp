// The wrappers' judge and decoders on any bytes: no crash, no read outside the input, a
// byte range that is where the MIDI data is, and damage found rather than passed on.
#include "Exception.h"
#include "Wrappers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sveltor;
    TMemorySource file(std::vector<unsigned char>(data, data + size), "fuzz");
    const TJudgement judgement = Judge(file);
    if (judgement.Kind != TKind::Midi)
        return 0;
    if (judgement.Midi == nullptr)
        std::abort();
    const std::uint64_t length = judgement.Midi->Size();
    if (length > (std::uint64_t{1} << 24))
        return 0; // a decoder's announced length, beyond what is worth reading here
    std::vector<unsigned char> midi(static_cast<std::size_t>(length));
    try {
        // Its second half first, then all of it: a decoder goes back to its start.
        const std::size_t half = midi.size() / 2;
        if (judgement.Midi->Read(half, midi.data() + half, midi.size() - half) > midi.size() - half)
            std::abort();
        if (judgement.Midi->Read(0, midi.data(), midi.size()) != midi.size())
            return 0; // the input ends early: a short read, not a crash
    } catch (const Exception&) {
        return 0;
    }
    if (midi.size() < 4 || std::memcmp(midi.data(), "MThd", 4) != 0)
        std::abort();
    if (judgement.Range &&
        (judgement.Range->Offset + judgement.Range->Length > size ||
         std::memcmp(data + judgement.Range->Offset, midi.data(), midi.size()) != 0))
        std::abort();
    return 0;
}
