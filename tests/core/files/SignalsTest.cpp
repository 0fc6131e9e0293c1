// Interrupts wait while a conversion changes files, and reach the program afterwards.
#include "files/Signals.h"

#include "MidiFixtures.h"
#include "midi/Smf.h"

#include <gtest/gtest.h>

#include <csignal>

namespace sveltor {
namespace {

volatile std::sig_atomic_t Handled = 0;

void CountSignal(int) {
    Handled = Handled + 1;
}

// Installs a handler of the program's own for the test's length.
class SignalHandler : public testing::Test {
protected:
    struct sigaction Previous[2]{};
    void SetUp() override {
        Handled = 0;
        struct sigaction count {};
        count.sa_handler = CountSignal;
        sigemptyset(&count.sa_mask);
        ::sigaction(SIGINT, &count, &Previous[0]);
        ::sigaction(SIGTERM, &count, &Previous[1]);
    }
    void TearDown() override {
        ::sigaction(SIGINT, &Previous[0], nullptr);
        ::sigaction(SIGTERM, &Previous[1], nullptr);
    }
};

TEST_F(SignalHandler, HeldSignalsAreCountedAndRaisedAgainAtTheEnd) {
    {
        const TSignalDeferral deferral;
        EXPECT_EQ(TSignalDeferral::Arrived(), 0);
        ::raise(SIGINT);
        ::raise(SIGTERM);
        EXPECT_EQ(Handled, 0) << "the program's handler waits";
        EXPECT_EQ(TSignalDeferral::Arrived(), 2) << "a second asks to give up";
    }
    EXPECT_EQ(Handled, 2) << "each reaches the program's own handler afterwards";
    {
        const TSignalDeferral next;
        EXPECT_EQ(TSignalDeferral::Arrived(), 0) << "every deferral counts anew";
    }
    ::raise(SIGINT);
    EXPECT_EQ(Handled, 3) << "the handler is back in place";
}

// Judging a file changes nothing, so a held signal stops it at its next block; reading in
// a conversion that has begun is never stopped so.
TEST_F(SignalHandler, ReadingThatChangesNothingStopsAtAHeldSignal) {
    const test::TBytes song = test::MakeSong({.Quarters = 40000}); // a few blocks long
    {
        const TSignalDeferral deferral;
        ::raise(SIGINT);
        EXPECT_NO_THROW(DiagnoseMidi(song.data(), song.size()));
        {
            const TInterruptibleReading judging;
            EXPECT_THROW(DiagnoseMidi(song.data(), song.size()), EInterrupted);
        }
        EXPECT_NO_THROW(DiagnoseMidi(song.data(), song.size())) << "only while judging";
    }
    EXPECT_EQ(Handled, 1);
    const TInterruptibleReading judging;
    EXPECT_NO_THROW(DiagnoseMidi(song.data(), song.size())) << "no signal held: reads on";
}

TEST(SignalDeferral, AnIgnoredSignalStaysIgnored) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, &previous);
    {
        const TSignalDeferral deferral;
        ::raise(SIGHUP);
        EXPECT_EQ(TSignalDeferral::Arrived(), 0);
    }
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGHUP, &previous, nullptr);
}

} // namespace
} // namespace sveltor
