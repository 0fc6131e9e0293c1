// The synthesizer module's entry point; the window program loads this module on demand
// (SequencerModule.h).
#include "FluidSequencer.h"

// Makes a FluidSynth sequencer with the default options, for the caller to own. Raises
// what the constructor raises.
extern "C" __attribute__((visibility("default"))) sveltor::TSequencer* SveltorNewSequencer() {
    return new sveltor::TFluidSequencer();
}
