// The preview's sequencer on FluidSynth.
#include "FluidSequencer.h"

#include "files/FileSystem.h"
#include "files/Listing.h"
#include "files/SysCalls.h"
#include "midi/Smf.h"

#include <fcntl.h>
#include <fluidsynth.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace sveltor {
namespace {

// A preview reads the whole file; a larger one is no MIDI song anyone wants to hear.
constexpr std::uint64_t MaxSongSize = 64 * 1024 * 1024;

// FluidSynth's default period of 64 frames wakes the audio thread 690 times a second,
// which costs a sixth of a core on silence alone. 4 periods of 512 frames keep the
// output 46 ms ahead, still well inside what a press on Play may take.
constexpr int PeriodFrames = 512;
constexpr int Periods = 4;

// A configuration file of a few lines; anything larger is not one.
constexpr std::uint64_t MaxConfigSize = 1024 * 1024;

// Debian's packages that install a General MIDI SoundFont where the search finds it.
const char* const SoundFontPackages = "timgm6mb-soundfont or fluid-soundfont-gm";

// FluidSynth reports through a process-wide log. Its errors are kept, not printed, so
// the exception can carry the device's own words.
std::mutex LogMutex;
std::string LastFluidError;

void KeepFluidError(int level, const char* message, void*) {
    if (level <= FLUID_ERR && message != nullptr) {
        std::lock_guard lock(LogMutex);
        LastFluidError = message;
    }
}

void InstallFluidLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(level, KeepFluidError, nullptr);
    });
}

std::string TakeFluidError() {
    std::lock_guard lock(LogMutex);
    std::string text = std::move(LastFluidError);
    LastFluidError.clear();
    return text;
}

// "<what>: <FluidSynth's last error>", or what alone when it said nothing.
[[noreturn]] void FailDevice(std::string what) {
    if (std::string why = TakeFluidError(); !why.empty())
        what += ": " + why;
    throw EMCIDeviceError(what);
}

// The user's home folder: $HOME, else the password database's entry.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return {};
}

// True when path names a regular file, links followed.
bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 &&
           S_ISREG(st.st_mode);
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Applies the "set NAME VALUE" lines of a FluidSynth configuration file to settings, as
// FluidSynth's own player would; other commands there need a running synth and are
// passed over, as are names FluidSynth does not know. A file that cannot be read
// changes nothing. Returns the names that were set.
std::set<std::string> ApplyConfig(fluid_settings_t* settings, const std::string& path) {
    std::set<std::string> named;
    std::string text;
    try {
        TFileStream file = TFileStream::OpenRead(path);
        text.resize(static_cast<std::size_t>(std::min(file.Size(), MaxConfigSize)));
        text.resize(file.ReadSome(text.data(), text.size()));
    } catch (const Exception&) {
        return named;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.compare(0, 4, "set ") != 0 && line.compare(0, 4, "set\t") != 0)
            continue;
        const std::string rest = Trim(line.substr(4));
        const std::size_t gap = rest.find_first_of(" \t");
        if (gap == std::string::npos)
            continue;
        const std::string name = rest.substr(0, gap);
        std::string value = Trim(rest.substr(gap));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        int ok = FLUID_FAILED;
        switch (fluid_settings_get_type(settings, name.c_str())) {
        case FLUID_NUM_TYPE:
            ok = fluid_settings_setnum(settings, name.c_str(), std::strtod(value.c_str(), nullptr));
            break;
        case FLUID_INT_TYPE: {
            // Switches take yes and no as well as numbers, as in FluidSynth's shell.
            const bool yes = value == "yes" || value == "true" || value == "on";
            const bool no = value == "no" || value == "false" || value == "off";
            const long number = yes ? 1 : no ? 0 : std::strtol(value.c_str(), nullptr, 0);
            ok = fluid_settings_setint(settings, name.c_str(), static_cast<int>(number));
            break;
        }
        case FLUID_STR_TYPE:
            ok = fluid_settings_setstr(settings, name.c_str(), value.c_str());
            break;
        default:
            break;
        }
        if (ok == FLUID_OK)
            named.insert(name);
    }
    TakeFluidError(); // a bad value there is the user's to see in FluidSynth, not ours
    return named;
}

// The message when no SoundFont could be had: every place looked at, why each found one
// did not load, and where to get one.
std::string NoSoundFontMessage(const std::string& configured, const TSoundFontPlaces& places,
                               const std::vector<std::string>& failures) {
    const auto join = [](const std::vector<std::string>& items) {
        std::string joined;
        for (const std::string& item : items)
            joined += (joined.empty() ? "" : ", ") + item;
        return joined;
    };
    std::vector<std::string> files;
    if (!configured.empty())
        files.push_back("\"" + configured + "\" (FluidSynth's synth.default-soundfont)");
    // Debian's FluidSynth names one of our own places as its default: it is said once.
    for (const std::string& file : places.Files)
        if (file != configured)
            files.push_back("\"" + file + "\"");
    std::string text = "No General MIDI SoundFont could be loaded. Looked for " + join(files);
    if (!places.Folders.empty())
        text += (files.empty() ? "" : ", then ") + std::string(".sf2 and .sf3 files in ") +
                join(places.Folders);
    for (const std::string& failure : failures)
        text += "; " + failure;
    return text + ". The package " + SoundFontPackages + " installs one";
}

template <class T, void (*Delete)(T*)> struct TFluidDeleter {
    void operator()(T* p) const noexcept { Delete(p); }
};
template <class T, void (*Delete)(T*)>
using TFluidPtr = std::unique_ptr<T, TFluidDeleter<T, Delete>>;

} // namespace

std::vector<std::string> TSoundFontPlaces::StandardSoundFontFolders() {
    std::vector<std::string> roots;
    if (const char* dataHome = std::getenv("XDG_DATA_HOME");
        dataHome != nullptr && dataHome[0] == '/')
        roots.push_back(dataHome);
    else if (const std::string home = HomeFolder(); !home.empty())
        roots.push_back(home + "/.local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs =
        dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    for (std::size_t pos = 0; pos <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
        if (const std::string dir = dirs.substr(pos, end - pos); !dir.empty() && dir[0] == '/')
            roots.push_back(dir);
        pos = end + 1;
    }
    std::vector<std::string> folders;
    for (const std::string& root : roots) {
        for (const char* sub : {"/soundfonts", "/sounds/sf2", "/sounds/sf3"}) {
            const std::string folder = JoinPath(root, sub + 1);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
    }
    return folders;
}

std::vector<std::string> FindSoundFonts(const std::string& configured,
                                        const TSoundFontPlaces& places) {
    std::vector<std::string> found;
    std::set<std::string> seen; // by the file they reach, so a link and its target count once
    auto add = [&](const std::string& path) {
        if (!IsFile(path))
            return;
        const std::string real = sys::realpath(path.c_str());
        if (seen.insert(real.empty() ? path : real).second)
            found.push_back(path);
    };
    add(configured);
    for (const std::string& file : places.Files)
        add(file);
    // Folders that are missing or unreadable are common and simply passed over.
    auto addFolder = [&](const std::string& folder) {
        try {
            for (const std::string& name : ListFiles(folder, "*.sf[23]"))
                add(JoinPath(folder, name));
        } catch (const Exception&) {
        }
    };
    for (const std::string& folder : places.Folders) {
        addFolder(folder);
        try {
            for (const std::string& sub : ListSubdirectories(folder))
                addFolder(JoinPath(folder, sub));
        } catch (const Exception&) {
        }
    }
    return found;
}

// True when path belongs to the user running the program or to root. A configuration
// file of anyone else's could point the synthesizer's output at a file of ours.
bool OursOrRoots(const std::string& path) {
    struct stat st {};
    return sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 &&
           (st.st_uid == ::geteuid() || st.st_uid == 0);
}

std::string FluidConfigFile() {
    // The places FluidSynth 2.3's player reads, the user's file winning outright; but
    // only a file of the user's own, in a home of the user's own: root with another
    // user's HOME (sudo -E) reads none of that user's settings.
    if (const std::string home = HomeFolder(); !home.empty() && OursOrRoots(home) &&
                                               IsFile(home + "/.fluidsynth") &&
                                               OursOrRoots(home + "/.fluidsynth"))
        return home + "/.fluidsynth";
    if (IsFile("/etc/fluidsynth.conf"))
        return "/etc/fluidsynth.conf";
    return {};
}

bool AlsaUserFilesSafe() {
    const std::string home = HomeFolder();
    if (home.empty())
        return true;
    const auto exists = [](const std::string& path) {
        struct stat st {};
        return sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0;
    };
    // ALSA reads ~/.asoundrc and $XDG_CONFIG_HOME/alsa/asoundrc, with HOME as it finds
    // it: such a file can load any library into the process.
    if (exists(home) && !OursOrRoots(home))
        return false;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string config = xdg != nullptr && xdg[0] == '/' ? xdg : home + "/.config";
    for (const std::string& file : {home + "/.asoundrc", config + "/alsa/asoundrc"})
        if (exists(file) && !OursOrRoots(file))
            return false;
    return true;
}

// True when the file at path begins as a SoundFont does, SF2 or SF3: a RIFF file of
// the form "sfbk".
bool IsSoundFontFile(const std::string& path) noexcept {
    try {
        TFileStream file = TFileStream::OpenRead(path);
        unsigned char head[12];
        return file.ReadSome(head, sizeof head) == sizeof head &&
               std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "sfbk", 4) == 0;
    } catch (const Exception&) {
        return false;
    }
}

struct TFluidSequencer::TImpl {
    // Declared in the order of creation, so they go in reverse: the driver, and with it
    // the audio thread, first.
    TFluidPtr<fluid_settings_t, delete_fluid_settings> Settings;
    TFluidPtr<fluid_synth_t, delete_fluid_synth> Synth;
    TFluidPtr<fluid_player_t, delete_fluid_player> Player;
    // Made and deleted on the user-interface thread only, never under Mutex: deleting it
    // waits for the audio thread, which renders under Mutex.
    TFluidPtr<fluid_audio_driver_t, delete_fluid_audio_driver> Driver;
    std::vector<std::string> Drivers;
    std::string DriverName;
    std::string SoundFont; // the one loaded last
    TAudioTap Tap;
    // The SoundFonts that may load, in order, and what was said of the others; picked at
    // start-up, loaded only while sound is wanted.
    struct TFontChoice {
        std::vector<std::string> Usable, Failures;
        std::string Configured, Named;
        TSoundFontPlaces Places;
    } Fonts;
    int FontId = -1;       // the SoundFont on the synth, while one is
    std::string FontError; // why none loaded, once a load failed: it is not tried again

    // Guards the player, the mode and the handler against the audio thread, which
    // renders under it; a player is only ever swapped or deleted while it is held.
    mutable std::mutex Mutex;
    std::vector<unsigned char> Song;
    TSmfInfo Info;
    bool HasFile = false;
    bool AtEnd = false;
    TSequencerMode Mode = TSequencerMode::NotOpen;
    std::function<void()> EndHandler;

    // A fresh player on the song, at its start. Mutex held.
    bool LoadPlayer() {
        Player.reset();
        Player.reset(new_fluid_player(Synth.get()));
        if (!Player || fluid_player_add_mem(Player.get(), Song.data(), Song.size()) != FLUID_OK) {
            Player.reset();
            return false;
        }
        AtEnd = false;
        return true;
    }

    // Silences the synth at once, notes and their release tails. Mutex held.
    void Silence() noexcept {
        if (Synth)
            fluid_synth_all_sounds_off(Synth.get(), -1);
    }

    // Notices the end of a song that plays: its last event has been rendered. FluidSynth
    // reports DONE only after a grace of two seconds for release tails, and a pause
    // reports DONE too, so the song's own end tick decides while the mode is Playing.
    // Mutex held. True when the song just ended.
    bool TakeEnd() noexcept {
        if (Mode != TSequencerMode::Playing || !Player)
            return false;
        const int tick = fluid_player_get_current_tick(Player.get());
        if (fluid_player_get_status(Player.get()) != FLUID_PLAYER_DONE &&
            (tick < 0 || static_cast<std::uint32_t>(tick) < Info.EndTick))
            return false;
        Mode = TSequencerMode::Stopped;
        AtEnd = true;
        return true;
    }

    // Renders under the lock; calls the end handler and the tap after it is released.
    bool RenderLocked(int frames, float* left, float* right) {
        std::function<void()> notify;
        bool ok;
        {
            std::lock_guard lock(Mutex);
            ok = fluid_synth_write_float(Synth.get(), frames, left, 0, 1, right, 0, 1) == FLUID_OK;
            if (TakeEnd())
                notify = EndHandler;
        }
        if (Tap)
            Tap(left, right, static_cast<std::size_t>(frames));
        if (notify)
            notify();
        return ok;
    }

    static int AudioCallback(void* data, int len, int, float*[], int nout, float* out[]) {
        if (nout < 2)
            return FLUID_FAILED;
        return static_cast<TImpl*>(data)->RenderLocked(len, out[0], out[1]) ? FLUID_OK
                                                                            : FLUID_FAILED;
    }

    // Opens the audio output unless it is open, trying each driver in turn; false when
    // none opens. Without drivers the caller renders, and nothing needs opening.
    bool OpenOutput() {
        if (Driver || Drivers.empty())
            return true;
        for (const std::string& name : Drivers) {
            if (name == "alsa" && !AlsaUserFilesSafe())
                continue;
            if (fluid_settings_setstr(Settings.get(), "audio.driver", name.c_str()) != FLUID_OK)
                continue;
            Driver.reset(new_fluid_audio_driver2(Settings.get(), &TImpl::AudioCallback, this));
            if (Driver) {
                DriverName = name;
                break;
            }
        }
        // What the drivers said is not shown: a Play the device refuses shows nothing.
        TakeFluidError();
        return Driver != nullptr;
    }

    // Closes the audio output; the audio thread has stopped when this returns.
    void CloseOutput() noexcept {
        Driver.reset();
        DriverName.clear();
    }

    // Picks the SoundFonts that may load, every candidate that is a file of the RIFF
    // SoundFont form, and raises EMCIDeviceError saying where it looked when there is
    // none. None is loaded yet: a loaded SoundFont holds megabytes of instruments (tens
    // with FluidR3) that an idle window has no use for.
    void PickSoundFonts(const TSequencerOptions& options) {
        std::vector<std::string> candidates;
        if (!options.SoundFont.empty()) {
            if (::access(options.SoundFont.c_str(), R_OK) != 0)
                throw EMCIDeviceError(
                    FileErrorMessage("Cannot read the SoundFont", options.SoundFont, errno));
            Fonts.Named = options.SoundFont;
            candidates.push_back(options.SoundFont);
        } else {
            char* value = nullptr;
            if (fluid_settings_dupstr(Settings.get(), "synth.default-soundfont", &value) ==
                    FLUID_OK &&
                value != nullptr) {
                Fonts.Configured = value;
                fluid_free(value);
            }
            candidates = FindSoundFonts(Fonts.Configured, options.Places);
        }
        for (const std::string& candidate : candidates) {
            if (IsSoundFontFile(candidate))
                Fonts.Usable.push_back(candidate);
            else
                Fonts.Failures.push_back("\"" + candidate + "\" did not load (not a SoundFont)");
        }
        Fonts.Places = options.Places;
        if (!Fonts.Usable.empty())
            return;
        if (!Fonts.Named.empty())
            throw EMCIDeviceError("Cannot load the SoundFont \"" + Fonts.Named +
                                  "\": not a SoundFont");
        throw EMCIDeviceError(NoSoundFontMessage(Fonts.Configured, Fonts.Places, Fonts.Failures));
    }

    // Makes the synth unless it is there, and loads the first SoundFont that loads unless
    // one is loaded; its instruments' samples follow as programs choose them. Empty when
    // one is loaded, else why none did. Never while the audio thread runs.
    const std::string& LoadSoundFont() {
        if (FontId >= 0 || !FontError.empty())
            return FontError;
        if (!Synth)
            Synth.reset(new_fluid_synth(Settings.get()));
        if (!Synth) {
            static const std::string failed = "Cannot start the synthesizer";
            return failed;
        }
        std::vector<std::string> failures = Fonts.Failures;
        for (const std::string& candidate : Fonts.Usable) {
            if (const int id = fluid_synth_sfload(Synth.get(), candidate.c_str(), 1);
                id != FLUID_FAILED) {
                FontId = id;
                SoundFont = candidate;
                TakeFluidError();
                return FontError;
            }
            std::string why = TakeFluidError();
            failures.push_back("\"" + candidate + "\" did not load" +
                               (why.empty() ? "" : " (" + why + ")"));
        }
        FontError = Fonts.Named.empty()
                        ? NoSoundFontMessage(Fonts.Configured, Fonts.Places, failures)
                        : "Cannot load the SoundFont \"" + Fonts.Named + "\"";
        return FontError;
    }

    // Lets the synth and its SoundFont go while no song plays or waits paused, and gives
    // their memory back to the system; the next Play makes them again. Never while the
    // audio thread runs. Mutex held.
    void LetSoundGo() noexcept {
        if (!Synth || Mode == TSequencerMode::Playing || Mode == TSequencerMode::Paused)
            return;
        Player.reset();
        Synth.reset();
        FontId = -1;
        // The instruments are thousands of small blocks: freed, they stay with the
        // process until the heap is trimmed.
        ::malloc_trim(0);
    }
};

TFluidSequencer::TFluidSequencer(const TSequencerOptions& options)
    : FImpl(std::make_unique<TImpl>()) {
    InstallFluidLog();
    TImpl& d = *FImpl;
    d.Tap = options.Tap;
    d.Settings.reset(new_fluid_settings());
    if (!d.Settings)
        FailDevice("Cannot set up the synthesizer");
    // Samples are loaded when a program first needs them, which keeps start-up short.
    if (fluid_settings_setint(d.Settings.get(), "synth.dynamic-sample-loading", 1) != FLUID_OK ||
        fluid_settings_setnum(d.Settings.get(), "synth.sample-rate", options.SampleRate) !=
            FLUID_OK ||
        fluid_settings_setint(d.Settings.get(), "audio.period-size", PeriodFrames) != FLUID_OK ||
        fluid_settings_setint(d.Settings.get(), "audio.periods", Periods) != FLUID_OK)
        FailDevice("Cannot set up the synthesizer");
    // The user's FluidSynth configuration goes over our defaults, as it does for
    // FluidSynth's own player; a driver it names is tried first.
    d.Drivers = options.Drivers;
    if (!options.ConfigFile.empty()) {
        const std::set<std::string> named = ApplyConfig(d.Settings.get(), options.ConfigFile);
        char* driver = nullptr;
        if (!d.Drivers.empty() && named.count("audio.driver") != 0 &&
            fluid_settings_dupstr(d.Settings.get(), "audio.driver", &driver) == FLUID_OK &&
            driver != nullptr) {
            const std::string name = driver;
            fluid_free(driver);
            d.Drivers.erase(std::remove(d.Drivers.begin(), d.Drivers.end(), name), d.Drivers.end());
            d.Drivers.insert(d.Drivers.begin(), name);
        }
    }
    // The synth is made for the first sound: with its voices it holds megabytes an idle
    // window has no use for.
    d.PickSoundFonts(options);
}

TFluidSequencer::~TFluidSequencer() {
    {
        std::lock_guard lock(FImpl->Mutex);
        FImpl->EndHandler = nullptr;
    }
    // The driver goes first and stops the audio thread; a PulseAudio driver can take a
    // moment to let go.
    FImpl->CloseOutput();
}

void TFluidSequencer::Open(const std::string& path) {
    Close();
    TImpl& d = *FImpl;
    if (path.empty()) {
        std::lock_guard lock(d.Mutex);
        d.Mode = TSequencerMode::Stopped;
        return;
    }
    std::vector<unsigned char> song;
    TSmfInfo info;
    try {
        TFileStream file = TFileStream::OpenRead(path);
        const std::uint64_t size = file.Size();
        if (size > MaxSongSize)
            throw EMCIDeviceError("Cannot play \"" + path + "\": the file is too large for a song");
        song.resize(static_cast<std::size_t>(size));
        file.ReadBuffer(song.data(), song.size());
    } catch (const EMCIDeviceError&) {
        throw;
    } catch (const Exception& e) {
        throw EMCIDeviceError(e.Message(), e.ErrorCode());
    }
    if (const std::string why = ValidateSmf(song.data(), song.size(), info); !why.empty())
        throw EMCIDeviceError("Cannot play \"" + path + "\": " + why);

    // The player is made at Play, on the synth made then.
    std::lock_guard lock(d.Mutex);
    d.Song = std::move(song);
    d.Info = std::move(info);
    d.AtEnd = false;
    d.HasFile = true;
    d.Mode = TSequencerMode::Stopped;
}

void TFluidSequencer::Close() noexcept {
    TImpl& d = *FImpl;
    {
        std::lock_guard lock(d.Mutex);
        if (d.Player || d.Driver)
            d.Silence();
        d.Player.reset();
        d.HasFile = false;
        d.AtEnd = false;
        d.Mode = TSequencerMode::NotOpen;
    }
    d.CloseOutput();
    std::lock_guard lock(d.Mutex);
    d.LetSoundGo();
}

bool TFluidSequencer::CanPlay() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->HasFile;
}

bool TFluidSequencer::Play() {
    TImpl& d = *FImpl;
    {
        std::lock_guard lock(d.Mutex);
        if (!d.HasFile || d.Mode == TSequencerMode::Playing)
            return false;
    }
    // The SoundFont loads for the first sound; one that looked right at start-up but
    // does not load is told of here.
    if (const std::string& why = d.LoadSoundFont(); !why.empty())
        throw EMCIDeviceError(why);
    if (!d.OpenOutput())
        return false;
    std::lock_guard lock(d.Mutex);
    if ((d.AtEnd || !d.Player) && !d.LoadPlayer())
        return false;
    if (fluid_player_play(d.Player.get()) != FLUID_OK)
        return false;
    d.Mode = TSequencerMode::Playing;
    return true;
}

bool TFluidSequencer::Pause() {
    TImpl& d = *FImpl;
    std::lock_guard lock(d.Mutex);
    if (d.Mode != TSequencerMode::Playing)
        return false;
    if (fluid_player_stop(d.Player.get()) != FLUID_OK)
        return false;
    d.Silence();
    d.Mode = TSequencerMode::Paused;
    return true;
}

bool TFluidSequencer::Resume() {
    TImpl& d = *FImpl;
    {
        std::lock_guard lock(d.Mutex);
        if (d.Mode != TSequencerMode::Paused)
            return false;
    }
    if (!d.OpenOutput())
        return false;
    std::lock_guard lock(d.Mutex);
    if (fluid_player_play(d.Player.get()) != FLUID_OK)
        return false;
    d.Mode = TSequencerMode::Playing;
    return true;
}

bool TFluidSequencer::Rewind() {
    TImpl& d = *FImpl;
    {
        std::lock_guard lock(d.Mutex);
        if (d.Mode == TSequencerMode::NotOpen)
            return false;
        if (!d.HasFile)
            return true; // the device alone has nothing to rewind
        if (d.Player)
            fluid_player_stop(d.Player.get());
        d.Silence();
        // Play makes a fresh player, at the song's start.
        d.Player.reset();
        d.AtEnd = false;
        d.Mode = TSequencerMode::Stopped;
    }
    d.CloseOutput();
    std::lock_guard lock(d.Mutex);
    d.LetSoundGo();
    return true;
}
TSequencerMode TFluidSequencer::Mode() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Mode;
}

double TFluidSequencer::PositionMs() const noexcept {
    const TImpl& d = *FImpl;
    std::lock_guard lock(d.Mutex);
    if (!d.HasFile)
        return 0;
    if (d.AtEnd)
        return d.Info.LengthMs;
    if (!d.Player)
        return 0;
    // During the release tail after the last event the tick runs past the song.
    const int tick = std::max(0, fluid_player_get_current_tick(d.Player.get()));
    return std::min(d.Info.TickToMs(static_cast<std::uint32_t>(tick)), d.Info.LengthMs);
}

double TFluidSequencer::LengthMs() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->HasFile ? FImpl->Info.LengthMs : 0;
}

void TFluidSequencer::SetEndHandler(std::function<void()> handler) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->EndHandler = std::move(handler);
}

void TFluidSequencer::ReleaseOutput() noexcept {
    {
        std::lock_guard lock(FImpl->Mutex);
        if (FImpl->Mode == TSequencerMode::Playing)
            return;
    }
    FImpl->CloseOutput();
    // A paused song keeps its instruments for Resume.
    std::lock_guard lock(FImpl->Mutex);
    FImpl->LetSoundGo();
}

bool TFluidSequencer::OutputOpen() const noexcept {
    return FImpl->Driver != nullptr;
}

bool TFluidSequencer::Sounding() const noexcept {
    return FImpl->Synth && fluid_synth_get_active_voice_count(FImpl->Synth.get()) > 0;
}

bool TFluidSequencer::Render(float* left, float* right, std::size_t frames) {
    if (FImpl->Driver || !FImpl->LoadSoundFont().empty())
        return false;
    return FImpl->RenderLocked(static_cast<int>(frames), left, right);
}

std::string TFluidSequencer::DriverName() const {
    return FImpl->DriverName;
}

const std::string& TFluidSequencer::SoundFontName() const {
    static const std::string none;
    // With the output open a song plays, and its SoundFont is loaded.
    if (!FImpl->Driver)
        FImpl->LoadSoundFont();
    return FImpl->FontId >= 0 ? FImpl->SoundFont : none;
}

} // namespace sveltor
