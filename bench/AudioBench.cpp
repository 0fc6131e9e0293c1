// What the preview's two moments cost in time through a real sound server, a PulseAudio
// null sink recorded from its monitor, each against its floor measured in the same run:
// - a press on Play until the song's first frame reaches the sink, against opening an
//   output alone until its first frame reaches the sink;
// - the song's last release being rendered until the strip offers Play again, against
//   FluidSynth's own end report on the same song, which waits out a grace period.
// And the loudness of a band song, against FluidSynth's own player on the same SoundFont.
// Needs a PulseAudio server with a sink named "nullsink" (scripts/bench starts one).
// Prints "name,median ms" lines, and the peaks in dBFS. Usage: sveltor_audio_bench [runs]
#include "FluidSequencer.h"
#include "MediaPlayer.h"
#include "MidiFixtures.h"

#include <QApplication>
#include <QTest>

#include <fluidsynth.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace sveltor;

constexpr double Rate = 44100;
constexpr int PeriodFrames = 512, Periods = 4; // as the sequencer's output
constexpr double SongMs = 1000;                // two quarters at 120 a minute

double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Records the sink's monitor in blocks of 3 ms and notes when sound first arrives after
// Arm.
class TMonitor {
public:
    TMonitor() {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(Rate), 2};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = BlockFrames * 2 * sizeof(float);
        int error = 0;
        FStream = pa_simple_new(nullptr, "sveltor-bench", PA_STREAM_RECORD, "nullsink.monitor",
                                "monitor", &format, nullptr, &attr, &error);
        if (FStream == nullptr)
            throw std::runtime_error(std::string("cannot record the monitor: ") +
                                     pa_strerror(error));
        FThread = std::thread([this] { Run(); });
    }
    ~TMonitor() {
        FStop = true;
        FThread.join();
        pa_simple_free(FStream);
    }
    void Arm() {
        FFirstSound = 0;
        FArmed = true;
    }
    // When sound first arrived after Arm; waits up to 5 s. 0 when none came.
    double FirstSound() const {
        const double deadline = NowMs() + 5000;
        while (FFirstSound == 0 && NowMs() < deadline)
            Sleep(1);
        return FFirstSound;
    }

private:
    static constexpr std::size_t BlockFrames = 128;

    void Run() {
        std::vector<float> block(BlockFrames * 2);
        while (!FStop) {
            int error = 0;
            if (pa_simple_read(FStream, block.data(), block.size() * sizeof(float), &error) < 0)
                return;
            const bool sound = std::any_of(block.begin(), block.end(),
                                           [](float v) { return std::fabs(v) > 1e-5f; });
            if (sound && FArmed) {
                FFirstSound = NowMs();
                FArmed = false;
            }
        }
    }

    pa_simple* FStream = nullptr;
    std::thread FThread;
    std::atomic<bool> FStop{false}, FArmed{false};
    std::atomic<double> FFirstSound{0};
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

fluid_settings_t* OutputSettings() {
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setstr(settings, "audio.driver", "pulseaudio");
    fluid_settings_setint(settings, "audio.period-size", PeriodFrames);
    fluid_settings_setint(settings, "audio.periods", Periods);
    fluid_settings_setnum(settings, "synth.sample-rate", Rate);
    return settings;
}

// Opening an output alone: a driver whose first frame already sounds.
double OutputAloneMs(TMonitor& monitor) {
    fluid_settings_t* settings = OutputSettings();
    auto tone = [](void*, int len, int, float*[], int nout, float* out[]) {
        for (int c = 0; c < nout; ++c)
            std::fill(out[c], out[c] + len, 0.1f);
        return FLUID_OK;
    };
    monitor.Arm();
    const double pressed = NowMs();
    fluid_audio_driver_t* driver = new_fluid_audio_driver2(settings, tone, nullptr);
    const double heard = monitor.FirstSound();
    delete_fluid_audio_driver(driver);
    delete_fluid_settings(settings);
    return heard - pressed;
}

// A press on Play of a song whose first note starts at once.
double PlayPressMs(TMonitor& monitor, const std::string& song) {
    TFluidSequencer seq{TSequencerOptions{.Drivers = {"pulseaudio"}}};
    seq.Open(song);
    monitor.Arm();
    const double pressed = NowMs();
    if (!seq.Play())
        throw std::runtime_error("Play was refused");
    return monitor.FirstSound() - pressed;
}

// Watches the blocks an audio thread renders and notes when the one holding the song's
// last release, SongMs after its first sound, was rendered.
class TRenderClock {
public:
    void Block(const float* left, const float* right, std::size_t frames) {
        for (std::size_t i = 0; i < frames && FFirst < 0; ++i)
            if (std::fabs(left[i]) > 1e-5f || std::fabs(right[i]) > 1e-5f)
                FFirst = FFrames + static_cast<long>(i);
        FFrames += static_cast<long>(frames);
        if (FFirst >= 0 && FFrames >= FFirst + static_cast<long>(SongMs * Rate / 1000) &&
            FReleased == 0)
            FReleased = NowMs();
    }
    // When the last release was rendered; 0 until then.
    double Released() const { return FReleased; }

private:
    long FFrames = 0, FFirst = -1; // the audio thread's own
    std::atomic<double> FReleased{0};
};

// From the song's last release being rendered to the strip offering Play again. The
// frame reaches the sink one output buffer (46 ms) later, so this is the longer span.
double StripEndMs(const std::string& song) {
    TRenderClock clock;
    TMediaPlayer strip(nullptr, [&clock] {
        return std::make_unique<TFluidSequencer>(
            TSequencerOptions{.Drivers = {"pulseaudio"},
                              .Tap = [&clock](const float* l, const float* r, std::size_t n) {
                                  clock.Block(l, r, n);
                              }});
    });
    strip.show();
    strip.SetFileName(song);
    strip.Open();
    QTest::mouseClick(&strip, Qt::LeftButton, {}, strip.ButtonRect(TMediaPlayer::btPlay).center());
    const double deadline = NowMs() + 10000;
    while (!strip.IsUsable(TMediaPlayer::btPlay) && NowMs() < deadline) {
        QApplication::processEvents();
        Sleep(1);
    }
    return NowMs() - clock.Released();
}

// The same for FluidSynth's own player reporting DONE.
double FluidDoneMs(const std::string& song, const std::string& soundFont) {
    struct TRun {
        fluid_synth_t* Synth;
        TRenderClock Clock;
    } run{nullptr, {}};
    fluid_settings_t* settings = OutputSettings();
    run.Synth = new_fluid_synth(settings);
    fluid_synth_sfload(run.Synth, soundFont.c_str(), 1);
    fluid_player_t* player = new_fluid_player(run.Synth);
    fluid_player_add(player, song.c_str());
    auto render = [](void* data, int len, int, float*[], int, float* out[]) {
        auto& r = *static_cast<TRun*>(data);
        const int done = fluid_synth_write_float(r.Synth, len, out[0], 0, 1, out[1], 0, 1);
        r.Clock.Block(out[0], out[1], static_cast<std::size_t>(len));
        return done;
    };
    fluid_audio_driver_t* driver = new_fluid_audio_driver2(settings, render, &run);
    fluid_player_play(player);
    const double deadline = NowMs() + 10000;
    while (fluid_player_get_status(player) != FLUID_PLAYER_DONE && NowMs() < deadline)
        Sleep(1);
    const double latency = NowMs() - run.Clock.Released();
    delete_fluid_audio_driver(driver);
    delete_fluid_player(player);
    delete_fluid_synth(run.Synth);
    delete_fluid_settings(settings);
    return latency;
}

// The peak of the band song in dBFS, as the sequencer renders it.
double OurPeakDb(const std::string& song) {
    TFluidSequencer seq{TSequencerOptions{.Drivers = {}}};
    seq.Open(song);
    seq.Play();
    std::vector<float> left(512), right(512);
    float peak = 0;
    for (int i = 0; i < 5000 && seq.Mode() == TSequencerMode::Playing; ++i) {
        seq.Render(left.data(), right.data(), left.size());
        for (std::size_t k = 0; k < left.size(); ++k)
            peak = std::max({peak, std::fabs(left[k]), std::fabs(right[k])});
    }
    return 20 * std::log10(peak);
}

// The same by FluidSynth's command-line player.
double FluidSynthPeakDb(const std::string& song, const std::string& soundFont,
                        const std::string& raw) {
    const std::string command = "fluidsynth -ni -q -F '" + raw + "' -T raw -O float -r 44100 '" +
                                soundFont + "' '" + song + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("fluidsynth failed");
    const test::TBytes bytes = test::ReadBytes(raw);
    float peak = 0;
    for (std::size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
        float sample;
        std::memcpy(&sample, bytes.data() + i, sizeof sample);
        peak = std::max(peak, std::fabs(sample));
    }
    return 20 * std::log10(peak);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    test::TTempDir dir;
    const std::string song = dir / "SONG.MID";
    test::WriteBytes(song, test::MakeSong({.Quarters = 2}));
    const std::string soundFont = TFluidSequencer{TSequencerOptions{.Drivers = {}}}.SoundFontName();

    TMonitor monitor;
    std::vector<double> alone, play, strip, fluid;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so a slow moment of the machine falls on both.
        alone.push_back(OutputAloneMs(monitor));
        Sleep(200);
        play.push_back(PlayPressMs(monitor, song));
        Sleep(200);
    }
    for (int i = 0; i < std::max(3, runs / 2); ++i) {
        strip.push_back(StripEndMs(song));
        Sleep(200);
        fluid.push_back(FluidDoneMs(song, soundFont));
        Sleep(200);
    }
    std::printf("output_alone,%.1f\nplay_press,%.1f\nstrip_end,%.1f\nfluid_done,%.1f\n",
                Median(alone), Median(play), Median(strip), Median(fluid));

    const std::string band = dir / "BAND.MID";
    test::WriteBytes(band, test::MakeBandSong());
    std::printf("peak_ours_db,%.1f\npeak_fluidsynth_db,%.1f\n", OurPeakDb(band),
                FluidSynthPeakDb(band, soundFont, dir / "band.raw"));
    return 0;
}
