// The plan of a conversion: what the copy holds and what it is named, from what the file is.
#pragma once

#include "formats/Wrappers.h"

#include <cstdint>
#include <string>

namespace sveltor {

// Why a file is not converted, where its plan refuses it.
enum class TRefusal {
    None,
    TooSmall,    // no larger than a MacBinary header, and in no wrapper that holds less
    NoHeader,    // no wrapper, and no damage that mending converts
    Damaged,     // a wrapper that does not hold together; Why says how
    PathTooLong, // the path does not fit the fixed buffers, so renames could miss
    MaybeBackup, // the name starts with '$', as a backup's does
    NotExact,    // an exact conversion, and a MacBinary header that does not validate
};

// Where the copy's bytes come from.
enum class TCopyFrom {
    File,    // a range of the file as it lies, which the kernel can copy
    Decoded, // the MIDI data a decoder makes of the file (BinHex)
    Mended,  // the file's MIDI data, mended
};

// What a conversion is to do.
struct TPlan {
    TRefusal Refusal = TRefusal::None;
    std::string Why; // for Damaged and NotExact, a sentence without its capital
    TCopyFrom From = TCopyFrom::File;
    // Of the file for File, of the decoded data for Decoded; for Mended the whole file,
    // which the mended data then replaces.
    TByteRange Range;
    std::string NewName; // the name the copy takes; empty to convert in place
    // How many bytes of Range follow the MIDI data: a MacBinary file's padding and any
    // resource fork, which a conversion in place keeps. Not damage.
    std::uint64_t Padding = 0;
};

// What a plan is made from.
struct TPlanInput {
    const TJudgement& Judgement;
    std::uint64_t Size = 0; // the file's
    std::string Name;       // the file's name in its folder
    bool PathFits = true;   // the whole path fits the fixed buffers
    bool BareMends = false; // a MIDI file with no wrapper has damage mending converts
    bool Exact = false;     // keep only the data a wrapper announces (TConvertOptions)
};

// The plan for a file, from what it is alone: reads nothing and changes nothing. The
// checks are made in this order, the first that fails refusing the file.
TPlan PlanConversion(const TPlanInput& input);

} // namespace sveltor
