// The checks every fuzz target makes of a judgement, whatever the input.
#pragma once

#include "files/Exception.h"
#include "formats/Wrappers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sveltor::fuzz {

// Judges data as a file's bytes and checks what the judgement says against them: no
// crash, no read outside the input, MIDI data where it is said to be, and damage found
// rather than passed on. Aborts on a fault.
inline void CheckJudgement(const std::uint8_t* data, std::size_t size) {
    TMemorySource file(std::vector<unsigned char>(data, data + size), "fuzz");
    const TJudgement judgement = Judge(file);
    if (judgement.Kind != TKind::Midi)
        return;
    if (judgement.Midi == nullptr)
        std::abort();
    const std::uint64_t length = judgement.Midi->Size();
    if (length > (std::uint64_t{1} << 24))
        return; // a decoder's announced length, beyond what is worth reading here
    std::vector<unsigned char> midi(static_cast<std::size_t>(length));
    try {
        // Its second half first, then all of it: a decoder goes back to its start.
        const std::size_t half = midi.size() / 2;
        if (judgement.Midi->Read(half, midi.data() + half, midi.size() - half) > midi.size() - half)
            std::abort();
        if (judgement.Midi->Read(0, midi.data(), midi.size()) != midi.size())
            return; // the input ends early: a short read, not a crash
    } catch (const Exception&) {
        return;
    }
    if (midi.size() < 4 || std::memcmp(midi.data(), "MThd", 4) != 0)
        std::abort();
    if (judgement.Range &&
        (judgement.Range->Offset + judgement.Range->Length > size ||
         std::memcmp(data + judgement.Range->Offset, midi.data(), midi.size()) != 0))
        std::abort();
}

} // namespace sveltor::fuzz
