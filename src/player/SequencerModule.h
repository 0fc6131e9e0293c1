// The synthesizer module, loaded when the preview first needs it.
#pragma once

#include "Sequencer.h"

#include <memory>
#include <string>
#include <vector>

namespace sveltor {

// FluidSynth and the forty libraries behind it (sound servers, codecs, SDL) live in a
// module of their own, which the window program loads when it makes its sequencer, on
// a thread of its own at start-up, instead of the loader mapping them all before main.

// Where the module is looked for, in order: beside the installed program
// (../lib/<triplet>/sveltor) and, in a build that runs from the build tree, beside the
// program there (player/), both relative to the program's own folder.
std::vector<std::string> SequencerModulePaths();

// Loads the first of paths that exists and makes its FluidSynth sequencer with the
// default options. The module stays loaded for the life of the process. Raises
// EMCIDeviceError naming every path when none loads, and what the sequencer's making
// raises.
std::unique_ptr<TSequencer>
LoadSequencerModule(const std::vector<std::string>& paths = SequencerModulePaths());

// The name of the module's one entry point: makes a sequencer the caller owns.
inline constexpr const char* SequencerModuleEntry = "SveltorNewSequencer";

} // namespace sveltor
