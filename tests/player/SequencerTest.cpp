// The FluidSynth sequencer with no audio driver: the test renders the audio itself, so
// the same synth runs deterministically and faster than real time.
#include "FluidSequencer.h"

#include "MidiFixtures.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace sveltor {
namespace {

using test::TBytes;
using test::TTempDir;

// An environment variable set, or unset with a null value, for a scope, and put back
// as it was however the scope ends.
class TScopedVariable {
public:
    // The old value is copied into FOld before setenv runs, because the string getenv points to
    // may be overwritten once the variable changes.
    TScopedVariable(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name))
            FOld = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    TScopedVariable(const TScopedVariable&) = delete;
    TScopedVariable& operator=(const TScopedVariable&) = delete;
    // An empty FOld means the variable did not exist before the scope, so it is removed again
    // rather than left set to an empty string.
    ~TScopedVariable() {
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    // The name pointer is kept, not copied, so the string it points to must outlive this object;
    // every use here passes a literal.
    const char* FName;
    std::optional<std::string> FOld;
};

// Block is 441 frames, a hundredth of 44100 frames a second, so each Render call below advances
// the song by 10 ms.
constexpr double Rate = 44100;
constexpr std::size_t Block = 441; // 10 ms
// Notes stop at once; what is left is the reverb's fading tail, below -50 dBFS.
constexpr float Quiet = 0.003f;

// Dir is declared before Song because Song is built from it. Seq has an empty driver list, so no
// audio leaves the process and time passes only as the test calls Render.
class SequencerPlay : public testing::Test {
protected:
    TTempDir Dir;
    std::string Song = Dir / "SONG.MID";
    TFluidSequencer Seq{TSequencerOptions{.Drivers = {}}};
    int Ends = 0;

    void SetUp() override {
        test::WriteBytes(Song, test::MakeSong({.Quarters = 4}));
        Seq.SetEndHandler([this] { ++Ends; });
    }

    // Renders ms of audio and returns its peak level.
    float RenderMs(double ms) {
        // Renders whole 10 ms blocks while the rendered total is below ms: 25 ms gives three
        // blocks, 30 ms of audio, and 0 ms renders nothing and returns 0.
        float peak = 0;
        std::vector<float> left(Block), right(Block);
        for (double done = 0; done < ms; done += 10) {
            EXPECT_TRUE(Seq.Render(left.data(), right.data(), Block));
            for (std::size_t i = 0; i < Block; ++i)
                peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
        }
        return peak;
    }
};

// The four-quarter song is 2000 ms long. Rendering in 10 ms steps with a 10 s cap means a missing
// end notice fails the test instead of looping forever.
TEST_F(SequencerPlay, CleanSongSoundsForAboutItsLengthAndEndsOnce) {
    Seq.Open(Song);
    ASSERT_TRUE(Seq.CanPlay());
    EXPECT_NEAR(Seq.LengthMs(), 2000, 1);
    ASSERT_TRUE(Seq.Play());

    double rendered = 0;
    float peak = 0;
    while (Ends == 0 && rendered < 10000) {
        peak = std::max(peak, RenderMs(10));
        rendered += 10;
    }
    EXPECT_EQ(Ends, 1);
    EXPECT_GT(peak, 5 * Quiet) << "not silent: the default gain peaks near -30 dBFS";
    EXPECT_GE(rendered, 2000);
    EXPECT_LE(rendered, 2000 + 250) << "the end is noticed within 250 ms of the last release";
    EXPECT_TRUE(Seq.Sounding()) << "the last note's release tail still rings";
    EXPECT_EQ(Seq.Mode(), TSequencerMode::Stopped);
    EXPECT_EQ(Seq.PositionMs(), Seq.LengthMs()) << "clamped to the length";

    // Another 500 ms past the end must bring no second notice. Play from the end then starts at
    // zero, so after 300 ms the position lies between 100 and 500 ms.
    RenderMs(500);
    EXPECT_EQ(Ends, 1) << "one notice per end";
    ASSERT_TRUE(Seq.Play()) << "play at the end starts again";
    RenderMs(300);
    EXPECT_LT(Seq.PositionMs(), 500);
    EXPECT_GT(Seq.PositionMs(), 100);
}

// The bytes this process has allocated on its heap and in mapped blocks, as the C
// library counts them.
double HeapMiB() {
    // uordblks counts bytes in chunks malloc has handed out, and hblkhd counts bytes in separately
    // mapped blocks; freed memory leaves both totals even if the allocator keeps it.
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// The synth and its SoundFont, megabytes of instruments, are held only while a song
// plays or waits paused: an idle device gives their memory back, and each Play makes
// them again.
TEST_F(SequencerPlay, TheSoundIsHeldOnlyWhileASongPlaysOrWaitsPaused) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator keeps counts of its own";
#endif
    // Any General MIDI SoundFont takes more than this; FluidSynth's tables made once
    // stay, far less.
    constexpr double Held = 2.0, Kept = 1.0;
    // The baseline is taken with the song open but before the first Play, so the differences below
    // measure only what playing adds.
    Seq.Open(Song);
    const double idle = HeapMiB();

    ASSERT_TRUE(Seq.Play());
    EXPECT_GT(RenderMs(300), 5 * Quiet);
    // More than 2 MiB above idle shows the SoundFont is loaded; it must stay that way while
    // paused, even after ReleaseOutput.
    EXPECT_GT(HeapMiB() - idle, Held);
    ASSERT_TRUE(Seq.Pause());
    Seq.ReleaseOutput();
    EXPECT_GT(HeapMiB() - idle, Held) << "kept for Resume";
    ASSERT_TRUE(Seq.Resume());
    EXPECT_GT(RenderMs(100), 5 * Quiet) << "sounds on after the pause";
    ASSERT_TRUE(Seq.Rewind());
    // Rewind stops the song, and the growth must fall under 1 MiB: the SoundFont is released, and
    // only the tables FluidSynth keeps remain.
    EXPECT_LT(HeapMiB() - idle, Kept) << "given back once stopped";

    ASSERT_TRUE(Seq.Play());
    EXPECT_GT(RenderMs(300), 5 * Quiet) << "made again";
    // Renders until the end notice, then releases the output. At the end the position stays at the
    // length, while Play still restarts from zero.
    while (Ends == 0)
        RenderMs(100);
    Seq.ReleaseOutput();
    EXPECT_LT(HeapMiB() - idle, Kept) << "given back after the end";
    EXPECT_EQ(Seq.PositionMs(), Seq.LengthMs()) << "still at the end";
    ASSERT_TRUE(Seq.Play()) << "and plays again from the start";
    EXPECT_GT(RenderMs(300), 5 * Quiet);
    EXPECT_LT(Seq.PositionMs(), 500);
}

// The loudest sample of a float file, as FluidSynth's player writes one with -O float.
float PeakOfRawFloats(const std::string& path) {
    // Reads the file as packed native floats. A partial float at the end is skipped by the loop
    // test, and memcpy avoids reading a float at an unaligned address.
    const TBytes raw = test::ReadBytes(path);
    float peak = 0;
    for (std::size_t i = 0; i + sizeof(float) <= raw.size(); i += sizeof(float)) {
        float sample;
        std::memcpy(&sample, raw.data() + i, sizeof sample);
        peak = std::max(peak, std::fabs(sample));
    }
    return peak;
}

TEST(SequencerLoudness, BandSongPeaksAsFluidSynthsOwnPlayerMakesItAndDoesNotClip) {
    TTempDir dir;
    const std::string song = dir / "BAND.MID";
    test::WriteBytes(song, test::MakeBandSong());
    // The floor and the ceiling below are TimGM6mb's, which the tests install; another
    // General MIDI SoundFont the machine prefers peaks elsewhere, the same for both players.
    TFluidSequencer seq{TSequencerOptions{
        .SoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2", .ConfigFile = {}, .Drivers = {}}};
    seq.Open(song);
    ASSERT_TRUE(seq.Play());
    float ours = 0;
    std::vector<float> left(Block), right(Block);
    // At most 3000 blocks of 10 ms, 30 s of audio, stopping as soon as the song leaves Playing.
    for (int i = 0; i < 3000 && seq.Mode() == TSequencerMode::Playing; ++i) {
        ASSERT_TRUE(seq.Render(left.data(), right.data(), Block));
        for (std::size_t k = 0; k < Block; ++k)
            ours = std::max({ours, std::fabs(left[k]), std::fabs(right[k])});
    }

    const std::string rendered = dir / "band.raw";
    // Renders the same song with the same SoundFont to a raw float file at 44100 Hz, with no MIDI
    // input and no shell (-n, -i), quietly (-q), and as fast as it can (-F).
    const test::TRunResult cli = test::RunProgram(
        "/usr/bin/fluidsynth", {"-ni", "-q", "-F", rendered, "-T", "raw", "-O", "float", "-r",
                                "44100", seq.SoundFontName(), song});
    ASSERT_EQ(cli.ExitCode, 0) << cli.Err;
    const float theirs = PeakOfRawFloats(rendered);
    ASSERT_GT(theirs, 0.0f);
    // Within 1 dB means ours divided by theirs lies between about 0.891 and 1.122.
    EXPECT_NEAR(20 * std::log10(ours / theirs), 0.0, 1.0) << "dB against fluidsynth's player";
    // 0.9 is about -0.9 dBFS and 0.2 about -14 dBFS; the band song must peak between them with
    // this SoundFont.
    EXPECT_LT(ours, 0.9f) << "headroom left: " << 20 * std::log10(ours) << " dBFS";
    EXPECT_GT(ours, 0.2f) << "not quiet: " << 20 * std::log10(ours) << " dBFS";
}

TEST_F(SequencerPlay, PauseHoldsThePositionAndResumeGoesOnFromIt) {
    Seq.Open(Song);
    ASSERT_TRUE(Seq.Play());
    RenderMs(700);
    ASSERT_TRUE(Seq.Pause());
    const double held = Seq.PositionMs();
    EXPECT_NEAR(held, 700, 50);
    RenderMs(50);
    EXPECT_LT(RenderMs(500), Quiet) << "silent while paused";
    EXPECT_EQ(Seq.PositionMs(), held);
    EXPECT_EQ(Seq.Mode(), TSequencerMode::Paused);

    ASSERT_TRUE(Seq.Resume());
    RenderMs(300);
    // Resume goes on from the held position, so 300 ms later the position reads held + 300, give
    // or take 50.
    EXPECT_NEAR(Seq.PositionMs(), held + 300, 50);
}

TEST_F(SequencerPlay, RewindStopsAtTheStart) {
    Seq.Open(Song);
    ASSERT_TRUE(Seq.Play());
    RenderMs(800);
    ASSERT_TRUE(Seq.Rewind());
    EXPECT_EQ(Seq.Mode(), TSequencerMode::Stopped);
    // Rewind leaves the song stopped at zero rather than paused. A later Play starts from there
    // and reaches about 200 ms after 200 ms.
    EXPECT_EQ(Seq.PositionMs(), 0);
    RenderMs(20);
    EXPECT_LT(RenderMs(300), Quiet);
    ASSERT_TRUE(Seq.Play());
    RenderMs(200);
    EXPECT_NEAR(Seq.PositionMs(), 200, 50);
}

TEST_F(SequencerPlay, OpeningAnotherFileStopsTheSongFirst) {
    Seq.Open(Song);
    ASSERT_TRUE(Seq.Play());
    RenderMs(500);
    const std::string other = Dir / "OTHER.MID";
    test::WriteBytes(other, test::MakeSong({.Quarters = 8}));
    // The second song has eight quarters, 4000 ms at the same 500 ms a quarter. Replacing the song
    // stops it without counting as an end, so Ends stays 0.
    Seq.Open(other);
    EXPECT_EQ(Seq.Mode(), TSequencerMode::Stopped);
    EXPECT_EQ(Seq.PositionMs(), 0);
    EXPECT_NEAR(Seq.LengthMs(), 4000, 1);
    RenderMs(20);
    EXPECT_LT(RenderMs(300), Quiet);
    EXPECT_EQ(Ends, 0);
}

TEST_F(SequencerPlay, RefusedCommandsChangeNothing) {
    // An empty name opens the device without a song: the mode is Stopped, not NotOpen, yet every
    // command is refused.
    Seq.Open("");
    EXPECT_EQ(Seq.Mode(), TSequencerMode::Stopped) << "the device is open with no file";
    EXPECT_FALSE(Seq.CanPlay());
    EXPECT_FALSE(Seq.Play());
    EXPECT_FALSE(Seq.Pause());
    EXPECT_FALSE(Seq.Resume());

    Seq.Open(Song);
    EXPECT_FALSE(Seq.Pause()) << "nothing plays";
    EXPECT_FALSE(Seq.Resume()) << "nothing is paused";
    ASSERT_TRUE(Seq.Play());
    EXPECT_FALSE(Seq.Play()) << "already playing";
    EXPECT_FALSE(Seq.Resume());
    EXPECT_EQ(Seq.Mode(), TSequencerMode::Playing);
}

// One file that Open must refuse: its bytes, or no file at all when Missing is set, and a piece of
// text the error message must contain.
struct TRefusalCase {
    const char* Title;
    TBytes Data; // empty with Missing: no file at all
    bool Missing;
    const char* Says;
};

class SequencerOpen : public testing::TestWithParam<TRefusalCase> {};

// A good song is playing first, so the test shows that a refused Open still closes it and leaves
// the device NotOpen.
TEST_P(SequencerOpen, RefusesWhatItCannotPlayAndIsLeftClosed) {
    const TRefusalCase& c = GetParam();
    TTempDir dir;
    TFluidSequencer seq{TSequencerOptions{.Drivers = {}}};
    const std::string good = dir / "GOOD.MID";
    test::WriteBytes(good, test::MakeSong());
    seq.Open(good);
    ASSERT_TRUE(seq.Play());

    const std::string path = dir / "FILE.MID";
    if (!c.Missing)
        test::WriteBytes(path, c.Data);
    try {
        seq.Open(path);
        FAIL() << "opened";
    } catch (const EMCIDeviceError& e) {
        EXPECT_NE(e.Message().find(c.Says), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(path), std::string::npos) << e.Message();
    }
    EXPECT_EQ(seq.Mode(), TSequencerMode::NotOpen) << "the song before was closed";
    EXPECT_FALSE(seq.CanPlay());
}

// A MacBinary-wrapped song, a path with no file, and three bytes of text, each with the words its
// error must contain.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequencerOpen,
    testing::Values(TRefusalCase{"Wrapped", test::Wrap(test::MakeSong()), false,
                                 "MacBinary header"},
                    TRefusalCase{"Missing", {}, true, "No such file"},
                    TRefusalCase{"Text", {'h', 'i', '\n'}, false, "not a Standard MIDI File"}),
    test::TCaseTitle());

TEST(SequencerStartUp, MissingSoundFontIsNoUsableSequencer) {
    try {
        // A SoundFont path that does not exist makes the constructor throw, and the message names
        // that path.
        TFluidSequencer seq{TSequencerOptions{.SoundFont = "/nonexistent/GM.sf2", .Drivers = {}}};
        FAIL() << "created";
    } catch (const EMCIDeviceError& e) {
        EXPECT_NE(e.Message().find("/nonexistent/GM.sf2"), std::string::npos) << e.Message();
    }
}

TEST(SequencerStartUp, WithoutAudioOutputTheDeviceStillGivesItsVerdictAndRefusesPlay) {
    TTempDir dir;
    const std::string song = dir / "SONG.MID";
    test::WriteBytes(song, test::MakeSong());
    // No driver answers to this name. Open still judges files and throws for a missing one, but
    // Play returns false rather than throwing, and no driver is named.
    TFluidSequencer seq{TSequencerOptions{.Drivers = {"no-such-driver"}}};
    EXPECT_FALSE(seq.OutputOpen()) << "nothing is opened before a Play";
    EXPECT_THROW(seq.Open(dir / "NONE.MID"), EMCIDeviceError);
    seq.Open(song);
    EXPECT_TRUE(seq.CanPlay());
    EXPECT_FALSE(seq.Play()) << "a press the device refuses";
    EXPECT_EQ(seq.Mode(), TSequencerMode::Stopped);
    EXPECT_FALSE(seq.OutputOpen());
    EXPECT_EQ(seq.DriverName(), "");
}

// The General MIDI SoundFont this machine has, as Debian's alternative names it.
std::string RealSoundFont() {
    char resolved[PATH_MAX];
    // realpath follows the alternative's chain of links to the file itself. When none is installed
    // the result is empty and SetUp fails the test.
    return ::realpath("/usr/share/sounds/sf2/default-GM.sf2", resolved) != nullptr ? resolved : "";
}

// A folder of would-be SoundFonts: links to the real one, and junk under SoundFont names.
class SoundFontSearch : public testing::Test {
protected:
    TTempDir Dir;
    std::string Real = RealSoundFont();

    void SetUp() override { ASSERT_FALSE(Real.empty()) << "a General MIDI SoundFont is installed"; }
    // Link and Junk first make the parent folders, cutting the path at its last slash:
    // mine/Concert.sf2 needs Dir/mine.
    std::string Link(const std::string& name) {
        const std::string path = Dir / name;
        test::MakeDirs(path.substr(0, path.rfind('/')));
        EXPECT_EQ(::symlink(Real.c_str(), path.c_str()), 0) << path;
        return path;
    }
    std::string Junk(const std::string& name) {
        const std::string path = Dir / name;
        test::MakeDirs(path.substr(0, path.rfind('/')));
        // Eight bytes, RIFF and a zero length: a file under a SoundFont's name that does not load,
        // as the tests below rely on.
        test::WriteBytes(path, {'R', 'I', 'F', 'F', 0, 0, 0, 0});
        return path;
    }
    std::string Config(const std::string& text) {
        const std::string path = Dir / "fluidsynth.conf";
        test::WriteBytes(path, TBytes(text.begin(), text.end()));
        return path;
    }
};

TEST_F(SoundFontSearch, CandidatesComeInTheOrderOfThePlaces) {
    const std::string configured = Link("mine/Concert.sf2");
    const std::string alternative = Junk("sf2/default-GM.sf2");
    const std::string inFolder = Junk("soundfonts/b.SF3");
    const std::string first = Junk("soundfonts/A.sf2");
    const std::string below = Junk("soundfonts/more/c.sf2");
    Junk("soundfonts/readme.txt");
    Junk("soundfonts/more/deeper/d.sf2"); // two levels down: not looked at
    const TSoundFontPlaces places{.Files = {Dir / "sf3/default-GM.sf3", alternative},
                                  .Folders = {Dir / "missing", Dir / "soundfonts"}};

    // The configured file comes first, then the listed files in turn (the missing sf3 gives
    // nothing), then each folder in turn. Inside soundfonts its own files come before those one
    // level down, b.SF3 passes despite its capitals, and readme.txt is left out; junk is listed
    // because nothing is opened here.
    EXPECT_EQ(FindSoundFonts(configured, places),
              (std::vector<std::string>{configured, alternative, first, inFolder, below}));
    EXPECT_EQ(FindSoundFonts(Dir / "gone.sf2", places).front(), alternative)
        << "a configured file that is missing is passed over";
    // This link and configured both resolve to the real SoundFont, so only the first of them is
    // listed.
    const std::string otherName = Link("sf3/default-GM.sf3");
    EXPECT_EQ(FindSoundFonts("", {.Files = {otherName, configured}, .Folders = {}}),
              std::vector<std::string>{otherName})
        << "two names for one file count once";
}

// FluidSynth's per-user file is read only when it and its home belong to the user who
// runs the program, or to root: root with another user's HOME (sudo -E) must not take
// that user's settings, which can name any file as the audio output.
struct TConfigOwnerCase {
    const char* Title;
    uid_t HomeOwner; // 0: the runner's own
    uid_t FileOwner;
    bool Read;
};

const TConfigOwnerCase ConfigOwnerCases[] = {
    {"OwnFileInOwnHome", 0, 0, true},
    {"AnotherUsersFileInOwnHome", 0, 65534, false},
    {"AnotherUsersHome", 65534, 65534, false},
};

class FluidConfigOwner : public testing::TestWithParam<TConfigOwnerCase> {};

TEST_P(FluidConfigOwner, OnlyTheRunnersOwnFileIsRead) {
    const TConfigOwnerCase& c = GetParam();
    if ((c.HomeOwner != 0 || c.FileOwner != 0) && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    TTempDir home;
    const std::string file = home / ".fluidsynth";
    test::WriteBytes(file, {'s', 'e', 't', '\n'});
    const uid_t me = ::geteuid();
    // A group of -1 leaves the group unchanged. An owner of 0 in a case means the runner's own
    // uid.
    ASSERT_EQ(::chown(file.c_str(), c.FileOwner != 0 ? c.FileOwner : me, -1), 0);
    ASSERT_EQ(::chown(home.Path().c_str(), c.HomeOwner != 0 ? c.HomeOwner : me, -1), 0);
    // HOME points at the temporary home only inside the lambda, so it is restored before the
    // expectations run.
    const std::string chosen = [&] {
        const TScopedVariable homeSet("HOME", home.Path().c_str());
        return FluidConfigFile();
    }();
    if (c.Read)
        EXPECT_EQ(chosen, file);
    else
        EXPECT_NE(chosen, file);
}

INSTANTIATE_TEST_SUITE_P(Cases, FluidConfigOwner, testing::ValuesIn(ConfigOwnerCases),
                         test::TCaseTitle());

// ALSA's per-user files can load any library into the program: the ALSA output is
// opened only when every such file, and the home it is in, is the runner's or root's.
struct TAlsaFilesCase {
    const char* Title;
    uid_t HomeOwner;  // 0: the runner's own
    const char* File; // relative to the home; null: none
    uid_t FileOwner;  // 0: the runner's own
    bool Safe;
};

const TAlsaFilesCase AlsaFilesCases[] = {
    {"NoFileInOwnHome", 0, nullptr, 0, true},
    {"OwnAsoundrc", 0, ".asoundrc", 0, true},
    {"AnotherUsersAsoundrc", 0, ".asoundrc", 65534, false},
    {"AnotherUsersXdgAsoundrc", 0, ".config/alsa/asoundrc", 65534, false},
    {"AnotherUsersHome", 65534, nullptr, 0, false},
};

class AlsaUserFiles : public testing::TestWithParam<TAlsaFilesCase> {};

TEST_P(AlsaUserFiles, AreTrustedOnlyWhenTheRunnersOwn) {
    const TAlsaFilesCase& c = GetParam();
    if ((c.HomeOwner != 0 || c.FileOwner != 0) && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    TTempDir home;
    const uid_t me = ::geteuid();
    if (c.File != nullptr) {
        const std::string file = home / c.File;
        // The XDG case needs .config/alsa made first; find_last_of cuts the path at its last
        // slash.
        test::MakeDirs(file.substr(0, file.find_last_of('/')));
        test::WriteBytes(file, {'#', '\n'});
        ASSERT_EQ(::chown(file.c_str(), c.FileOwner != 0 ? c.FileOwner : me, -1), 0);
    }
    ASSERT_EQ(::chown(home.Path().c_str(), c.HomeOwner != 0 ? c.HomeOwner : me, -1), 0);
    const bool safe = [&] {
        const TScopedVariable homeSet("HOME", home.Path().c_str());
        // With XDG_CONFIG_HOME unset, the XDG location is HOME/.config, where the XDG case puts
        // its file.
        const TScopedVariable configUnset("XDG_CONFIG_HOME", nullptr);
        return AlsaUserFilesSafe();
    }();
    ::chown(home.Path().c_str(), me, -1);
    EXPECT_EQ(safe, c.Safe);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlsaUserFiles, testing::ValuesIn(AlsaFilesCases),
                         test::TCaseTitle());

// The same through ALSA itself: an ~/.asoundrc that sends the default device to a file
// is obeyed when it is the runner's own, and never read when it is another user's.
TEST(AlsaOutput, AnotherUsersAsoundrcIsNeverRead) {
    TTempDir home;
    const std::string heard = home / "heard.raw";
    // This configuration sends the default ALSA device to a file plugin over the null device, so
    // heard.raw appears only if ALSA read and obeyed it.
    const std::string rc =
        "pcm.!default { type file; slave.pcm \"null\"; file \"" + heard + "\"; format \"raw\" }\n";
    test::WriteBytes(home / ".asoundrc", test::TBytes(rc.begin(), rc.end()));
    test::WriteBytes(home / "SONG.MID", test::MakeSong({.Quarters = 1}));
    const TScopedVariable homeSet("HOME", home.Path().c_str());
    const auto play = [&] {
        TFluidSequencer seq{TSequencerOptions{.Drivers = {"alsa"}}};
        seq.Open(home / "SONG.MID");
        const bool played = seq.Play();
        if (played)
            test::Eventually([&] { return seq.Mode() != TSequencerMode::Playing; }, 20);
        return played;
    };
    // ALSA reads its configuration once in a process: the refused file comes first.
    if (::geteuid() == 0) {
        // As root, the file is first given to another user: Play must fail and the file must not
        // be written. It is then given to root, the runner, for the second half.
        ASSERT_EQ(::chown((home / ".asoundrc").c_str(), 65534, -1), 0);
        EXPECT_FALSE(play()) << "no other output was allowed";
        EXPECT_FALSE(test::Exists(heard)) << "the file was read";
        ASSERT_EQ(::chown((home / ".asoundrc").c_str(), 0, -1), 0);
    }
    // When the test is not run as root, only this half runs, with the file still the runner's own.
    EXPECT_TRUE(play());
    EXPECT_TRUE(test::Exists(heard)) << "the runner's own file is obeyed";
}

TEST_F(SoundFontSearch, FluidSynthConfigurationChoosesTheSoundFont) {
    const std::string mine = Link("my soundfonts/Concert.sf2");
    // The configured path holds a space, so it is quoted. The gain and load lines around it do not
    // change the choice, and with no places given only the configuration can name the SoundFont.
    const std::string config = Config("# mine\nset synth.default-soundfont \"" + mine +
                                      "\"\nset synth.gain 0.3\nload /nowhere.sf2\n");
    TFluidSequencer seq{TSequencerOptions{
        .Places = {.Files = {}, .Folders = {}}, .ConfigFile = config, .Drivers = {}}};
    EXPECT_EQ(seq.SoundFontName(), mine);
}

TEST_F(SoundFontSearch, FileThatDoesNotLoadGivesWayToTheNext) {
    const std::string junk = Junk("sf2/default-GM.sf2");
    const std::string good = Link("soundfonts/GM.sf2");
    // The listed file is junk and the configured one is missing, so the link in the folder is the
    // first that loads.
    TFluidSequencer seq{
        TSequencerOptions{.Places = {.Files = {junk}, .Folders = {Dir / "soundfonts"}},
                          .ConfigFile = Config("set synth.default-soundfont /nonexistent/x.sf3\n"),
                          .Drivers = {}}};
    EXPECT_EQ(seq.SoundFontName(), good);
}

TEST_F(SoundFontSearch, NoneFoundNamesThePlacesAndThePackage) {
    const std::string junk = Junk("sf2/default-GM.sf2");
    try {
        TFluidSequencer seq{TSequencerOptions{
            .Places = {.Files = {junk, Dir / "sf3/default-GM.sf3"}, .Folders = {Dir / "fonts"}},
            .ConfigFile = Config("set synth.default-soundfont /nonexistent/x.sf3\n"),
            .Drivers = {}}};
        FAIL() << "created";
    } catch (const EMCIDeviceError& e) {
        // The message names the configured file with its setting, each place searched, the file
        // that failed to load and the package to install.
        for (const std::string& said :
             {std::string("/nonexistent/x.sf3\" (FluidSynth's synth.default-soundfont)"),
              Dir / "sf3/default-GM.sf3", Dir / "fonts", "\"" + junk + "\" did not load",
              std::string("timgm6mb-soundfont")})
            EXPECT_NE(e.Message().find(said), std::string::npos) << said << "\n" << e.Message();
    }
    // FluidSynth's default is one of the places, as Debian's is: it is named once.
    const std::string sf3 = Dir / "sf3/default-GM.sf3";
    try {
        TFluidSequencer seq{
            TSequencerOptions{.Places = {.Files = {sf3}, .Folders = {}},
                              .ConfigFile = Config("set synth.default-soundfont " + sf3 + "\n"),
                              .Drivers = {}}};
        FAIL() << "created";
    } catch (const EMCIDeviceError& e) {
        const std::string& text = e.Message();
        EXPECT_NE(text.find(sf3), std::string::npos) << text;
        EXPECT_EQ(text.find(sf3), text.rfind(sf3)) << text;
    }
}

// The load runs beside the window's making; a file that looked like a SoundFont but
// does not load leaves the verdicts as they are and is told of at Play.
TEST_F(SoundFontSearch, OneThatLooksRightButDoesNotLoadIsToldOfAtPlay) {
    const std::string broken = Dir / "sf2/default-GM.sf2";
    test::MakeDirs(Dir / "sf2");
    // Twenty bytes that begin like a RIFF sfbk file with an empty LIST: enough to be taken as a
    // candidate, not enough to load.
    test::WriteBytes(broken, {'R', 'I', 'F', 'F', 16,  0,   0, 0, 's', 'f',
                              'b', 'k', 'L', 'I', 'S', 'T', 0, 0, 0,   0});
    TFluidSequencer seq{
        TSequencerOptions{.Places = {.Files = {broken}, .Folders = {}},
                          .ConfigFile = Config("set synth.default-soundfont /nonexistent/x.sf3\n"),
                          .Drivers = {}}};
    test::WriteBytes(Dir / "SONG.MID", test::MakeSong({.Quarters = 2}));
    seq.Open(Dir / "SONG.MID");
    // CanPlay stays true because it comes from the file's validator, not the synth. The broken
    // SoundFont shows only at Play, which throws here instead of returning false.
    EXPECT_TRUE(seq.CanPlay()) << "the verdict is the validator's";
    try {
        seq.Play();
        FAIL() << "played without a SoundFont";
    } catch (const EMCIDeviceError& e) {
        EXPECT_NE(e.Message().find("\"" + broken + "\" did not load"), std::string::npos)
            << e.Message();
    }
    EXPECT_EQ(seq.Mode(), TSequencerMode::Stopped);
    EXPECT_EQ(seq.SoundFontName(), "");
}

TEST(SoundFontFolders, FollowTheXdgDataFoldersUserFirst) {
    ::setenv("XDG_DATA_HOME", "/home/u/data", 1);
    ::setenv("XDG_DATA_DIRS", "/opt/share:relative:/usr/share", 1);
    // Folders come from XDG_DATA_HOME first, then from each absolute entry of XDG_DATA_DIRS in
    // order, with the relative entry dropped; each gives soundfonts, sounds/sf2 and sounds/sf3.
    const auto folders = TSoundFontPlaces::StandardSoundFontFolders();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(folders,
              (std::vector<std::string>{
                  "/home/u/data/soundfonts", "/home/u/data/sounds/sf2", "/home/u/data/sounds/sf3",
                  "/opt/share/soundfonts", "/opt/share/sounds/sf2", "/opt/share/sounds/sf3",
                  "/usr/share/soundfonts", "/usr/share/sounds/sf2", "/usr/share/sounds/sf3"}));
}

} // namespace
} // namespace sveltor
