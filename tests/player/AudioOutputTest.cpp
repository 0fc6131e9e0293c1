// The sequencer through a real audio driver: a PulseAudio server of the test's own with a
// null sink, recorded from the sink's monitor, and asked which streams it holds.
#include "FluidSequencer.h"

#include "MidiFixtures.h"
#include "PulseServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace sveltor {
namespace {

// Server is declared first, so a PulseAudio server exists before anything in a test opens output;
// SetUp writes a four-quarter song into the test's own folder.
class AudioOutput : public testing::Test {
protected:
    test::TPulseServer Server;
    test::TTempDir Dir;
    std::string Song = Dir / "SONG.MID";

    void SetUp() override { test::WriteBytes(Song, test::MakeSong({.Quarters = 4})); }
};

TEST_F(AudioOutput, SongPlaysThroughPulseAudioAndIsHeard) {
    const std::string recording = Dir / "nullsink.raw";
    {
        // parecord records raw 16-bit little-endian stereo at 44100 Hz from the null sink's
        // monitor into the recording file; the block ends the sequencer and the recorder before
        // the file is read.
        test::TBackgroundProcess recorder("/usr/bin/parecord",
                                          {"--raw", "--device=nullsink.monitor", "--format=s16le",
                                           "--channels=2", "--rate=44100"},
                                          recording);
        TFluidSequencer seq{TSequencerOptions{.Drivers = {"pulseaudio"}}};
        seq.Open(Song);
        ASSERT_TRUE(seq.Play());
        EXPECT_EQ(seq.DriverName(), "pulseaudio");
        EXPECT_TRUE(test::Eventually([&] { return seq.Mode() != TSequencerMode::Playing; }, 20));
        EXPECT_EQ(seq.Mode(), TSequencerMode::Stopped) << "the song reached its end";
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the buffered frames
        recorder.Stop();
    }

    const test::TBytes raw = test::ReadBytes(recording);
    // One second is 44100 frames of two channels of two bytes each, 176400 bytes.
    ASSERT_GT(raw.size(), 44100u * 4) << "at least a second was recorded";
    int peak = 0;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        // Little-endian: the bytes 0x10, 0xFF make 0xFF10, the int16 -240. Widening to int before
        // abs keeps -32768 from overflowing.
        const auto sample = static_cast<std::int16_t>(raw[i] | raw[i + 1] << 8);
        peak = std::max(peak, std::abs(int(sample)));
    }
    // This one-line piano song peaks near -25 dBFS; silence is 0.
    EXPECT_GT(peak, 32768 / 100) << "peak " << peak;
}

// Opening with an empty name and then the song opens the device but no stream: the server holds
// one only after Play.
TEST_F(AudioOutput, StreamIsHeldOnlyWhileThereIsSomethingToHear) {
    TFluidSequencer seq{TSequencerOptions{.Drivers = {"pulseaudio"}}};
    seq.Open("");
    seq.Open(Song);
    EXPECT_EQ(test::TPulseServer::SinkInputs(), 0) << "the device is open, the output is not";
    EXPECT_FALSE(seq.OutputOpen());

    ASSERT_TRUE(seq.Play());
    EXPECT_TRUE(seq.OutputOpen());
    // The stream may reach the server only after Play returns, so its count is polled rather than
    // read once.
    EXPECT_TRUE(test::Eventually([] { return test::TPulseServer::SinkInputs() == 1; }, 10));
    seq.ReleaseOutput();
    EXPECT_TRUE(seq.OutputOpen()) << "a song that plays keeps its output";

    // Once the song is paused, ReleaseOutput closes the stream, and Resume opens it again.
    ASSERT_TRUE(seq.Pause());
    seq.ReleaseOutput();
    EXPECT_FALSE(seq.OutputOpen());
    EXPECT_EQ(test::TPulseServer::SinkInputs(), 0);
    ASSERT_TRUE(seq.Resume()) << "resuming opens it again";
    EXPECT_EQ(test::TPulseServer::SinkInputs(), 1);

    ASSERT_TRUE(seq.Rewind());
    EXPECT_EQ(test::TPulseServer::SinkInputs(), 0) << "nothing sounds after Prev";
    ASSERT_TRUE(seq.Play());
    seq.Open(Song);
    EXPECT_EQ(test::TPulseServer::SinkInputs(), 0) << "a new Open closes the song and its output";
}

} // namespace
} // namespace sveltor
