// The preview's sequencer, as the window sees it.
#pragma once

#include "files/Exception.h"

#include <functional>
#include <memory>
#include <string>

namespace sveltor {

// The preview player's failure: the device refused to open, or could not be opened at
// all. The message is the device's own text for the failure.
class EMCIDeviceError : public Exception {
public:
    using Exception::Exception;
};

enum class TSequencerMode { NotOpen, Stopped, Playing, Paused };

// The MIDI sequencer behind the preview strip. Every member runs on the user-interface
// thread except the end handler, which may be called from the audio thread.
class TSequencer {
public:
    virtual ~TSequencer() = default;

    // Closes what was open (stopping a song that plays) and opens path for playing; an
    // empty path opens the device with no file. Raises EMCIDeviceError when the file is
    // refused; the device is then left closed.
    virtual void Open(const std::string& path) = 0;
    // Stops and closes; afterwards nothing is open.
    virtual void Close() noexcept = 0;

    // True when a file is open that can be played.
    virtual bool CanPlay() const noexcept = 0;
    // Each returns false when the device refuses, and then changes nothing.
    virtual bool Play() = 0;   // from the current position; from the start when at the end
    virtual bool Pause() = 0;  // holds the position
    virtual bool Resume() = 0; // from the held position
    virtual bool Rewind() = 0; // to the start; a song that plays stops there

    virtual TSequencerMode Mode() const noexcept = 0;
    virtual double PositionMs() const noexcept = 0; // never past the length
    virtual double LengthMs() const noexcept = 0;

    // Called once each time a song plays to its end, from whichever thread saw it.
    virtual void SetEndHandler(std::function<void()> handler) = 0;

    // The audio output is apart from the device: Play and Resume open it when it is
    // closed, and while closed it costs nothing. Lets it go unless a song plays; Close
    // and Rewind let it go themselves, since nothing sounds after them.
    virtual void ReleaseOutput() noexcept = 0;
    // True while the audio output is open.
    virtual bool OutputOpen() const noexcept = 0;
    // True while voices still sound, as in the release tail after a song's end.
    virtual bool Sounding() const noexcept = 0;
};

} // namespace sveltor
