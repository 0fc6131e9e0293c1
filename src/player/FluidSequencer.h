// The preview's sequencer on FluidSynth.
#pragma once

#include "Sequencer.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The FluidSynth sequencer and its configuration. FluidSynth's own headers stay in this
// folder's sources; the window sees only the TSequencer interface.

namespace sveltor {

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

// True when ALSA, opened now, would read no per-user file but the running user's own
// (or root's): ~/.asoundrc and $XDG_CONFIG_HOME/alsa/asoundrc, in a home of the user's
// own. Otherwise the ALSA output is never opened: root with another user's HOME (sudo
// -E) must not load what that user's file names.
bool AlsaUserFilesSafe();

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
// saying where it looked, when none can be had. The synth is made and the SoundFont
// loaded at the first Play (or Render), and both are let go again once no song plays or
// waits paused (Close, Rewind, ReleaseOutput), so an idle window holds neither; Play
// raises EMCIDeviceError when the SoundFont does not load after all. The audio output
// waits for a Play too.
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
    // The SoundFont that plays, loaded now unless it is or the output is open; empty
    // when none loads.
    const std::string& SoundFontName() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace sveltor
