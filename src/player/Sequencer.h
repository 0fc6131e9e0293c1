#pragma once

#include "Exception.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Where a General MIDI SoundFont is looked for, in order; the first that loads wins.
struct TSoundFontPlaces {
    // Files named outright. FluidSynth's synth.default-soundfont goes before them.
    std::vector<std::string> Files = {"/usr/share/sounds/sf2/default-GM.sf2",
                                      "/usr/share/sounds/sf3/default-GM.sf3"};
    // Folders whose .sf2 and .sf3 files, and their subfolders' (one level down), are
    // tried by name.
    std::vector<std::string> Folders = StandardSoundFontFolders();

    // soundfonts, sounds/sf2 and sounds/sf3 under the XDG data folders, the user's first.
    static std::vector<std::string> StandardSoundFontFolders();
};

// The candidates, in order and each once: the named files that exist, then the
// SoundFonts in the folders. Nothing is opened.
std::vector<std::string> FindSoundFonts(const std::string& configured,
                                        const TSoundFontPlaces& places);

// FluidSynth's own configuration file, as its command-line player reads it: the user's
// ~/.fluidsynth, else the system's /etc/fluidsynth.conf; empty when neither exists.
std::string FluidConfigFile();

// Called on the audio thread with each block of stereo audio as it is handed on.
using TAudioTap = std::function<void(const float* left, const float* right, std::size_t frames)>;

struct TSequencerOptions {
    // A SoundFont to load, and no other; empty: the first found (TSoundFontPlaces).
    std::string SoundFont = {};
    TSoundFontPlaces Places = {};
    // Its "set" lines apply over our defaults, as they do for FluidSynth's own player; a
    // user chooses a SoundFont there with synth.default-soundfont. Empty: none.
    std::string ConfigFile = FluidConfigFile();
    // Audio output, tried in order at the first Play (after one the configuration file
    // names). Empty: no driver, the caller renders (Render below), which runs the same
    // synth with no sound card and faster than real time.
    std::vector<std::string> Drivers = {"pulseaudio", "alsa"};
    double SampleRate = 44100;
    // For measuring: sees every block rendered.
    TAudioTap Tap = {};
};

// A sequencer on FluidSynth. Picks its SoundFont at once and raises EMCIDeviceError,
// saying where it looked, when none can be had; loads it on a thread of its own, which
// Open, Play and Render wait for, and Play raises EMCIDeviceError when it did not load
// after all. The audio output waits for a Play.
class TFluidSequencer : public TSequencer {
public:
    explicit TFluidSequencer(const TSequencerOptions& options = {});
    ~TFluidSequencer() override;

    void Open(const std::string& path) override;
    void Close() noexcept override;
    bool CanPlay() const noexcept override;
    bool Play() override;
    bool Pause() override;
    bool Resume() override;
    bool Rewind() override;
    TSequencerMode Mode() const noexcept override;
    double PositionMs() const noexcept override;
    double LengthMs() const noexcept override;
    void SetEndHandler(std::function<void()> handler) override;
    void ReleaseOutput() noexcept override;
    bool OutputOpen() const noexcept override;
    bool Sounding() const noexcept override;

    // Renders frames of stereo audio into left and right when there is no driver; the
    // song advances by as much. Returns false with a driver, or when the synth fails.
    bool Render(float* left, float* right, std::size_t frames);
    // The audio driver in use, or empty while the output is closed.
    std::string DriverName() const;
    // The SoundFont loaded, once its load is over; empty when none loaded.
    const std::string& SoundFontName() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace sveltor
