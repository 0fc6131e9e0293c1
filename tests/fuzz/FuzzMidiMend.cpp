// Any bytes: the mender either gives a file the preview's validator accepts, with no
// damage left and every event of the input at its time, or gives nothing, and then the
// diagnosis says the file cannot be mended. Mending a mended file finds nothing to do.
#include "MidiFile.h"
#include "MidiRepair.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sveltor;
    const std::vector<TMidiDamage> damage = DiagnoseMidi(data, size);
    const auto mended = MendMidi(data, size);
    if (!mended) {
        if (CanMend(damage))
            __builtin_trap();
        return 0;
    }
    TSmfInfo info;
    if (!ValidateSmf(mended->data(), mended->size(), info).empty())
        __builtin_trap();
    if (!DiagnoseMidi(mended->data(), mended->size()).empty())
        __builtin_trap();
    if (ReadMidiEvents(mended->data(), mended->size()) != ReadMidiEvents(data, size))
        __builtin_trap();
    if (MendMidi(mended->data(), mended->size()))
        __builtin_trap();
    return 0;
}
