// The MacBinary judge on any bytes: a header it takes holds to the rules of the version it
// names, its data fork lies within the file, and the wrappers' judge agrees, but for a
// data fork length that cuts the MIDI chunks there short, which yields to them.
#include "CheckJudgement.h"
#include "formats/MacBinary.h"
#include "midi/Smf.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sveltor;
    fuzz::CheckJudgement(data, size);
    if (size < MacBinHeaderLength)
        return 0;
    TMacBinInfo info;
    if (!ValidateMacBinHeader(data, size, info).empty())
        return 0;
    const auto zero = [](std::uint8_t b) { return b == 0; };
    const bool crc = MacBinCrc(data, 124) == static_cast<std::uint16_t>(data[124] << 8 | data[125]);
    if (data[0] != 0 || data[74] != 0 || data[1] < 1 || data[1] > 63 ||
        info.DataOffset + info.DataLength > size || info.DataLength < 4 ||
        (info.Version == 1 && (data[82] != 0 || !std::all_of(data + 99, data + 126, zero))) ||
        (info.Version >= 2 && (!crc || (data[122] != 129 && data[122] != 130))))
        std::abort();
    TMemorySource file(std::vector<unsigned char>(data, data + size), "fuzz");
    const TJudgement judgement = Judge(file);
    // A MIDI file in the data fork is found, behind the header the judge names.
    const std::uint64_t chunks = SmfChunksLength(file, {info.DataOffset, size - info.DataOffset});
    const std::uint64_t length = std::max<std::uint64_t>(info.DataLength, chunks);
    if (std::memcmp(data + info.DataOffset, "MThd", 4) == 0 && judgement.Kind == TKind::Midi &&
        (judgement.Layers.empty() || judgement.Layers.front().Data.Offset != info.DataOffset ||
         judgement.Layers.front().Data.Length != length))
        std::abort();
    return 0;
}
