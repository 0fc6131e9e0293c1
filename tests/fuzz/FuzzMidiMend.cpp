// Any bytes: the mender either gives a file that the tests' own plain reader reads whole,
// with no damage left and nothing more to mend, or gives nothing, and then the diagnosis
// says the file cannot be mended. Where the damage leaves no doubt of where events lie,
// the plain reader reads the same events from the mended file as from the input, less
// the Note Offs that end a cut-off track.
#include "ReferenceSmf.h"
#include "midi/Smf.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace sveltor;

// True when every event of got is want's, in order, after which got only ends notes.
bool SameBarEndingNotes(const std::vector<test::TRefEvent>& got,
                        const std::vector<test::TRefEvent>& want) {
    if (got.size() < want.size() || !std::equal(want.begin(), want.end(), got.begin()))
        return false;
    return std::all_of(
        got.begin() + static_cast<long>(want.size()), got.end(),
        [](const test::TRefEvent& e) { return (e.Bytes[0] & 0xF0) == 0x80 && e.Bytes[2] == 0; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    if (MendMidi(mended->data(), mended->size()))
        __builtin_trap();
    const test::TRefSong after = test::ReadReference(*mended);
    if (!after.Problem.empty())
        __builtin_trap();
    // Damage that moves where events are read from, or drops a song or tracks the plain
    // reader would read, is left out of the comparison.
    for (const TMidiDamage& d : damage)
        switch (d.Kind) {
        case TMidiDamageKind::FtpAscii:
        case TMidiDamageKind::MetaPastTrack:
        case TMidiDamageKind::LengthShort:
        case TMidiDamageKind::JoinedSong:
            return 0;
        default:
            break;
        }
    const test::TRefSong before =
        test::ReadReference(std::vector<unsigned char>(data, data + size));
    if (before.Tracks.size() != after.Tracks.size())
        __builtin_trap();
    for (std::size_t i = 0; i < before.Tracks.size(); ++i)
        if (!SameBarEndingNotes(after.Tracks[i], before.Tracks[i]))
            __builtin_trap();
    return 0;
}
