// The preview's sequencer, made on a thread of its own while the window is built.
#pragma once

#include "MediaPlayer.h"

#include <future>
#include <memory>

namespace sveltor {

// Makes the preview strip's sequencer on a thread of its own from its construction on,
// so that the synthesizer module and its SoundFont load while the application and the
// main window are set up; the thread reads the font configuration for the window first.
// The main window takes the sequencer through Maker(); a failure reaches the window's
// construction as it would have there. A sequencer no window took goes with the object,
// once it is whole.
class TSequencerAhead {
public:
    explicit TSequencerAhead(TMediaPlayer::TDeviceFactory make);
    TSequencerAhead(const TSequencerAhead&) = delete;
    TSequencerAhead& operator=(const TSequencerAhead&) = delete;

    // The device maker for the main window: its first call takes the sequencer made
    // ahead, or raises what making it raised; any later call makes a new one.
    TMediaPlayer::TDeviceFactory Maker();

private:
    TMediaPlayer::TDeviceFactory FMake;
    std::future<std::unique_ptr<TSequencer>> FDevice;
};

} // namespace sveltor
