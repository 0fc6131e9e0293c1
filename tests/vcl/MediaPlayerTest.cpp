// The media-player strip's buttons, by mouse, key and screen reader.
#include "MediaPlayer.h"

#include "CaseTitle.h"
#include "FakeSequencer.h"
#include "FluidSequencer.h"
#include "MidiFixtures.h"
#include "Palettes.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace sveltor {
namespace {

using B = TMediaPlayer;
using test::TFakeSequencer;

// Single-bit sets, so a combination of usable buttons can be built with |.
constexpr B::TButtonSet Play = B::Bit(B::btPlay), Pause = B::Bit(B::btPause),
                        Prev = B::Bit(B::btPrev);

// Packs IsUsable for the three buttons into a set, such as Pause | Prev while a song plays.
B::TButtonSet Usable(const TMediaPlayer& strip) {
    B::TButtonSet set = 0;
    for (auto b : {B::btPlay, B::btPause, B::btPrev})
        set |= strip.IsUsable(b) ? B::Bit(b) : 0;
    return set;
}

// Renders a set in a fixed order, Pause | Prev as "Pause+Prev" and an empty set as "none", so a
// failed comparison prints readable names.
std::string Names(B::TButtonSet set) {
    std::string text;
    for (auto [bit, name] :
         {std::pair{Play, "Play"}, std::pair{Pause, "Pause"}, std::pair{Prev, "Prev"}})
        if ((set & bit) != 0)
            text += (text.empty() ? "" : "+") + std::string(name);
    return text.empty() ? "none" : text;
}

class MediaPlayerStrip : public testing::Test {
protected:
    // Shared with every fake device: the test sets the refusal flags in it, and the fake records
    // calls, the output state and its end handler in it.
    TFakeSequencer::TScript Script;
    // Re-pointed each time the strip asks the factory for a device, so it always names the latest
    // one, which the strip owns.
    TFakeSequencer* Fake = nullptr;
    // Declared after Script and Fake, so both already exist when the strip first calls the
    // factory.
    TMediaPlayer Strip{nullptr, [this] {
                           auto device = std::make_unique<TFakeSequencer>(Script);
                           Fake = device.get();
                           return device;
                       }};

    void SetUp() override {
        Strip.show();
        // Loaded creates the start-up device, whose calls StartUpDeviceOffersOnlyPrev checks.
        Strip.Loaded(); // the start-up device
        Strip.setEnabled(true);
    }
    void OpenFile(const char* name = "/m/SONG.MID") {
        Strip.SetFileName(name);
        Strip.Open();
    }
    void Click(B::TMPBtnType button) {
        QTest::mouseClick(&Strip, Qt::LeftButton, {}, Strip.ButtonRect(button).center());
    }
    // The strip learns of the end through the event loop, so processEvents is needed before the
    // buttons change.
    void EndOfSong() {
        Fake->End();
        QApplication::processEvents();
    }
};

TEST_F(MediaPlayerStrip, HasTheDesignedShapeAndNeverTakesTheFocus) {
    // Three 29-pixel buttons start at 0, 28 and 56, each sharing its edge pixel with the next, so
    // 56 + 29 gives the width of 85.
    EXPECT_EQ(Strip.size(), QSize(85, 25));
    EXPECT_EQ(Strip.ButtonRect(B::btPlay), QRect(0, 0, 29, 25));
    EXPECT_EQ(Strip.ButtonRect(B::btPause), QRect(28, 0, 29, 25));
    EXPECT_EQ(Strip.ButtonRect(B::btPrev), QRect(56, 0, 29, 25));
    EXPECT_EQ(Strip.focusPolicy(), Qt::NoFocus);
    Click(B::btPrev);
    EXPECT_FALSE(Strip.hasFocus());
}

// Without the mouse: a key for each button anywhere in the strip's window, told in the
// button's tooltip, and a screen reader's press; each does exactly what a click does,
// nothing while the button or the strip is not usable.
TEST_F(MediaPlayerStrip, KeysAndAScreenReadersPressWorkItAsClicksDo) {
    QWidget window;
    // Put inside a window so that the Alt keys pressed on the window reach the strip.
    Strip.setParent(&window);
    // Destroyed before the window, so the window does not delete the fixture's strip along with
    // its children.
    struct TGiveBack { // the fixture owns the strip, not the window
        TMediaPlayer& Strip;
        ~TGiveBack() { Strip.setParent(nullptr); }
    } giveBack{Strip};
    window.show();
    window.activateWindow();
    // Shortcuts reach the strip only once its window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    OpenFile();
    // The calls made by Open are cleared so only the key presses are counted.
    Script.Calls.clear();
    const auto key = [&](Qt::Key k) { QTest::keyClick(&window, k, Qt::AltModifier); };
    key(Qt::Key_P);
    EXPECT_EQ(Names(Usable(Strip)), "Pause+Prev");
    key(Qt::Key_P); // Play is not usable while a song plays
    key(Qt::Key_U);
    key(Qt::Key_B);
    // Alt+U works Pause, and Alt+B works Prev, which reaches the device as Rewind.
    EXPECT_EQ(Script.Calls, (std::vector<std::string>{"Play", "Pause", "Rewind"}));

    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(&Strip);
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->role(), QAccessible::ToolBar);
    ASSERT_EQ(strip->childCount(), 3);
    const char* const names[] = {"Play", "Pause", "Prev"};
    const char* const keys[] = {"Alt+P", "Alt+U", "Alt+B"};
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* button = strip->child(i);
        EXPECT_EQ(button->role(), QAccessible::Button);
        EXPECT_EQ(button->text(QAccessible::Name), names[i]);
        EXPECT_EQ(button->text(QAccessible::Description), QString(names[i]) + " (" + keys[i] + ")");
        EXPECT_EQ(button->parent(), strip);
        EXPECT_EQ(strip->indexOfChild(button), i);
        EXPECT_EQ(button->actionInterface()->keyBindingsForAction(
                      QAccessibleActionInterface::pressAction()),
                  QStringList{keys[i]});
        // Shown lists the buttons in the order of the accessible children.
        EXPECT_EQ(button->state().disabled, !Strip.IsUsable(B::Shown[std::size_t(i)]));
    }
    Script.Calls.clear();
    // After the Rewind Pause is not usable, so a screen reader's press on it sends nothing.
    strip->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(Script.Calls.empty()) << "Pause is not usable";
    strip->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(Script.Calls, std::vector<std::string>{"Play"});

    // With the strip disabled, neither a key nor a screen reader's press reaches the device, and
    // the buttons report disabled.
    Strip.setEnabled(false);
    Script.Calls.clear();
    key(Qt::Key_U);
    strip->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(Script.Calls.empty()) << "a disabled strip does nothing";
    EXPECT_TRUE(strip->child(0)->state().disabled);
}

TEST_F(MediaPlayerStrip, StartUpDeviceOffersOnlyPrev) {
    // The two calls come from Loaded in SetUp, and with no file opened only Prev is usable.
    EXPECT_EQ(Script.Calls, (std::vector<std::string>{"Close", "Open "}));
    EXPECT_EQ(Names(Usable(Strip)), "Prev");
}

// What the buttons offer after each step of a script of presses and notices.
enum TStep { PressPlay, PressPause, PressPrev, SongEnds, OpenAgain };

// Setup, when set, changes the fake's script before the file is opened.
struct TRuleCase {
    const char* Title;
    std::vector<TStep> Steps;
    std::vector<B::TButtonSet> After; // one entry per step
    void (*Setup)(TFakeSequencer::TScript&) = nullptr;
};

// A case reads step by step; in PrevWhilePlayingStops, Play leaves Pause | Prev, and Prev then
// stops the song and leaves Play | Prev; in each refused case the set stays as it was.
const TRuleCase RuleCases[] = {
    {"PlaySwapsForPause", {PressPlay}, {Pause | Prev}},
    {"PauseKeepsPauseAndOffersPlay", {PressPlay, PressPause}, {Pause | Prev, Play | Pause | Prev}},
    {"PauseAgainResumes",
     {PressPlay, PressPause, PressPause},
     {Pause | Prev, Play | Pause | Prev, Play | Pause | Prev}},
    {"PrevWhilePlayingStops", {PressPlay, PressPrev}, {Pause | Prev, Play | Prev}},
    {"EndOfSongOffersPlayAgain",
     {PressPlay, SongEnds, PressPlay},
     {Pause | Prev, Play | Prev, Pause | Prev}},
    {"OpenAgainStartsOver", {PressPlay, OpenAgain}, {Pause | Prev, Play | Prev}},
    {"RefusedPlayChangesNothing", {PressPlay}, {Play | Prev}, [](auto& s) { s.RefusePlay = true; }},
    {"PlayWithoutAudioOutputChangesNothing",
     {PressPlay, PressPrev, PressPlay},
     {Play | Prev, Play | Prev, Play | Prev},
     [](auto& s) { s.NoOutput = true; }},
    {"RefusedPauseChangesNothing",
     {PressPlay, PressPause},
     {Pause | Prev, Pause | Prev},
     [](auto& s) { s.RefusePause = true; }},
    {"RefusedPrevChangesNothing",
     {PressPlay, PressPrev},
     {Pause | Prev, Pause | Prev},
     [](auto& s) { s.RefuseRewind = true; }},
};

class MediaPlayerRules : public MediaPlayerStrip, public testing::WithParamInterface<TRuleCase> {};

TEST_P(MediaPlayerRules, ButtonsFollowTheDevice) {
    const TRuleCase& c = GetParam();
    // Run before OpenFile so that a refusal holds from the first command on.
    if (c.Setup != nullptr)
        c.Setup(Script);
    OpenFile();
    ASSERT_EQ(Names(Usable(Strip)), "Play+Prev") << "after an Open";
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
        switch (c.Steps[i]) {
        case PressPlay:
            Click(B::btPlay);
            break;
        case PressPause:
            Click(B::btPause);
            break;
        case PressPrev:
            Click(B::btPrev);
            break;
        case SongEnds:
            EndOfSong();
            break;
        case OpenAgain:
            OpenFile("/m/OTHER.MID");
            break;
        }
        // Comparing names rather than bits makes a failure show which buttons differ.
        EXPECT_EQ(Names(Usable(Strip)), Names(c.After[i])) << "after step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaPlayerRules, testing::ValuesIn(RuleCases), test::TCaseTitle());

TEST_F(MediaPlayerStrip, RefusedResumeFallsBackToPlay) {
    Script.RefuseResume = true;
    OpenFile();
    Click(B::btPlay);
    Click(B::btPause);
    Script.Calls.clear();
    Click(B::btPause);
    // A refused Resume is followed by Play, so the song still ends up playing.
    EXPECT_EQ(Script.Calls, (std::vector<std::string>{"Resume", "Play"}));
    EXPECT_EQ(Fake->Mode(), TSequencerMode::Playing);
}

TEST_F(MediaPlayerStrip, ClicksOnUnusableButtonsAreIgnored) {
    OpenFile();
    Script.Calls.clear();
    Click(B::btPause);
    EXPECT_TRUE(Script.Calls.empty());
    Click(B::btPlay);
    // The second click lands on Play while it is not usable, so only one Play reaches the device.
    Click(B::btPlay);
    EXPECT_EQ(Script.Calls, std::vector<std::string>{"Play"}) << "Play is not usable while playing";
}

TEST_F(MediaPlayerStrip, DisabledStripIgnoresInputAndLeavesTheSongPlaying) {
    OpenFile();
    Click(B::btPlay);
    Strip.setEnabled(false);
    Script.Calls.clear();
    Click(B::btPause);
    Click(B::btPrev);
    EXPECT_TRUE(Script.Calls.empty());
    // Disabling the strip sends nothing to the device, so the song keeps playing.
    EXPECT_EQ(Fake->Mode(), TSequencerMode::Playing);
}

// Qt's own setEnabled is the strip's: a press the disabling cut short sends nothing
// when the button is released after the strip is enabled again.
TEST_F(MediaPlayerStrip, DisablingDropsAPressInProgress) {
    OpenFile();
    Script.Calls.clear();
    QTest::mousePress(&Strip, Qt::LeftButton, {}, Strip.ButtonRect(B::btPlay).center());
    // Disabling cuts the press short; enabling again does not bring it back.
    Strip.setEnabled(false);
    Strip.setEnabled(true);
    QTest::mouseRelease(&Strip, Qt::LeftButton, {}, Strip.ButtonRect(B::btPlay).center());
    EXPECT_TRUE(Script.Calls.empty());
    Click(B::btPlay);
    EXPECT_EQ(Script.Calls, std::vector<std::string>{"Play"}) << "the next click counts";
}

TEST_F(MediaPlayerStrip, PressReleasedOverAnotherButtonDoesNothing) {
    OpenFile();
    Script.Calls.clear();
    QTest::mousePress(&Strip, Qt::LeftButton, {}, Strip.ButtonRect(B::btPlay).center());
    QTest::mouseMove(&Strip, Strip.ButtonRect(B::btPrev).center());
    // A press released over a different button works neither button.
    QTest::mouseRelease(&Strip, Qt::LeftButton, {}, Strip.ButtonRect(B::btPrev).center());
    EXPECT_TRUE(Script.Calls.empty());
    EXPECT_EQ(Names(Usable(Strip)), "Play+Prev");
}

TEST_F(MediaPlayerStrip, RefusedOpenLeavesNoButtonAndRaises) {
    OpenFile();
    Script.RefuseOpen = true;
    Strip.SetFileName("/m/WRAPPED.MID");
    // The refused Open throws EMCIDeviceError and leaves every button unusable, so later clicks
    // send nothing.
    EXPECT_THROW(Strip.Open(), EMCIDeviceError);
    EXPECT_EQ(Names(Usable(Strip)), "none");
    Script.Calls.clear();
    Click(B::btPlay);
    Click(B::btPrev);
    EXPECT_TRUE(Script.Calls.empty());
}

TEST_F(MediaPlayerStrip, StaleEndNoticeOfAClosedSongIsIgnored) {
    OpenFile();
    Click(B::btPlay);
    // A copy of the first song's end handler, called after a new song was opened.
    auto notice = Script.EndHandler;
    OpenFile("/m/OTHER.MID");
    Click(B::btPlay);
    notice();                 // the old song's end, posted before the new Open
    OpenFile("/m/THIRD.MID"); // bumps the generation after the post
    Click(B::btPlay);
    QApplication::processEvents();
    EXPECT_EQ(Names(Usable(Strip)), "Pause+Prev");
}

TEST_F(MediaPlayerStrip, WaitAppliesToTheNextCommandOnly) {
    // The flag holds for one command and is true again once Open has run.
    Strip.SetWait(false);
    EXPECT_FALSE(Strip.Wait());
    OpenFile();
    EXPECT_TRUE(Strip.Wait());
}

class MediaPlayerPictures : public MediaPlayerStrip,
                            public testing::WithParamInterface<test::TPaletteCase> {
protected:
    // How well the button's picture stands out from its face.
    int Contrast(B::TMPBtnType button) {
        // The whole strip is grabbed, and each button's rectangle is inset by 4 pixels so its
        // border does not count as the picture.
        const QImage shot = Strip.grab().toImage();
        return test::MaxContrast(shot, Strip.ButtonRect(button).adjusted(4, 4, -4, -4),
                                 Strip.palette().color(QPalette::Button));
    }
};

TEST_P(MediaPlayerPictures, ReadOnThePalette) {
    Strip.setPalette(GetParam().Make());
    OpenFile();
    EXPECT_GE(Contrast(B::btPlay), 100);
    EXPECT_GE(Contrast(B::btPrev), 100);
    Click(B::btPlay);
    EXPECT_GE(Contrast(B::btPause), 100) << "the coloured one too";
}

INSTANTIATE_TEST_SUITE_P(Palettes, MediaPlayerPictures, testing::ValuesIn(test::Palettes),
                         test::TCaseTitle());

// When the strip lets the audio output go: an idle strip holds no sound stream.
class MediaPlayerOutput : public MediaPlayerStrip {
protected:
    void SetUp() override {
        MediaPlayerStrip::SetUp();
        // Short times keep these tests quick: a 100 ms pause hold, a 20 ms tail check and a 200 ms
        // tail limit.
        Strip.PauseReleaseMs = 100;
        Strip.TailCheckMs = 20;
        Strip.TailLimitMs = 200;
        OpenFile();
        Click(B::btPlay);
        // Play has opened the audio output, which the tests below expect to see let go.
        ASSERT_TRUE(Script.OutputOpen);
        Script.Calls.clear();
    }
    // Whether the output was let go within ms.
    bool ReleasedWithin(int ms) {
        // qWaitFor keeps processing events until the output is closed or ms have passed.
        return QTest::qWaitFor([this] { return !Script.OutputOpen; }, ms);
    }
};

TEST_F(MediaPlayerOutput, PauseHeldForAWhileLetsItGoAndResumeOpensItAgain) {
    Click(B::btPause);
    EXPECT_TRUE(Script.OutputOpen) << "a short pause keeps it";
    EXPECT_TRUE(ReleasedWithin(2000));
    Click(B::btPause);
    EXPECT_TRUE(Script.OutputOpen);
    EXPECT_EQ(Fake->Mode(), TSequencerMode::Playing);
}

TEST_F(MediaPlayerOutput, ResumeBeforeTheHoldEndsKeepsIt) {
    Click(B::btPause);
    Click(B::btPause);
    // This wait runs past the 100 ms hold, so any release would have happened by now.
    QTest::qWait(300);
    EXPECT_TRUE(Script.OutputOpen);
    EXPECT_EQ(std::count(Script.Calls.begin(), Script.Calls.end(), "ReleaseOutput"), 0);
}

TEST_F(MediaPlayerOutput, EndLetsItGoOnceTheReleaseTailIsQuiet) {
    // While Sounding is true the fake reports a tail still ringing, so the strip keeps the output
    // open.
    Script.Sounding = true;
    EndOfSong();
    QTest::qWait(100);
    EXPECT_TRUE(Script.OutputOpen) << "the tail still rings";
    Script.Sounding = false;
    EXPECT_TRUE(ReleasedWithin(2000));
}

TEST_F(MediaPlayerOutput, TailThatNeverEndsIsCutAtTheLimit) {
    Script.Sounding = true;
    EndOfSong();
    // The tail never goes quiet, so the release comes from the 200 ms TailLimitMs, well inside
    // 3000 ms.
    EXPECT_TRUE(ReleasedWithin(3000));
}

TEST_F(MediaPlayerOutput, PlayAfterTheEndKeepsItForTheNewRun) {
    EndOfSong();
    Click(B::btPlay);
    QTest::qWait(300);
    EXPECT_TRUE(Script.OutputOpen);
}

TEST_F(MediaPlayerOutput, PrevAndANewOpenLetItGoAtOnce) {
    Click(B::btPrev);
    // Prev lets the output go at once, without waiting for any hold.
    EXPECT_FALSE(Script.OutputOpen);
    Click(B::btPlay);
    OpenFile("/m/OTHER.MID");
    // Opening another file also lets the output go at once.
    EXPECT_FALSE(Script.OutputOpen);
}

// The real synth with no driver, rendered on a second thread as the audio thread would:
// the end notice must reach the strip through the event loop.
TEST(MediaPlayerWithSynth, EndNoticeArrivesOnTheUiThread) {
    test::TTempDir dir;
    const std::string song = dir / "SONG.MID";
    // A two-quarter song ends within a few render blocks.
    test::WriteBytes(song, test::MakeSong({.Quarters = 2}));
    TFluidSequencer* synth = nullptr;
    TMediaPlayer strip(nullptr, [&] {
        // No drivers are opened, so sound is made only by the explicit Render calls below.
        auto device = std::make_unique<TFluidSequencer>(TSequencerOptions{.Drivers = {}});
        synth = device.get();
        return device;
    });
    strip.show();
    strip.SetFileName(song);
    strip.Open();
    QTest::mouseClick(&strip, Qt::LeftButton, {}, strip.ButtonRect(B::btPlay).center());
    ASSERT_EQ(Names(Usable(strip)), "Pause+Prev");

    std::thread audio([synth] {
        std::vector<float> left(512), right(512);
        // At most 2000 blocks of 512 frames are rendered, stopping as soon as the song is no
        // longer playing.
        for (int i = 0; i < 2000 && synth->Mode() == TSequencerMode::Playing; ++i)
            synth->Render(left.data(), right.data(), left.size());
    });
    audio.join();
    ASSERT_EQ(synth->Mode(), TSequencerMode::Stopped);
    // The synth has stopped, but the strip changes its buttons only when the posted notice is
    // handled on the UI thread.
    EXPECT_EQ(Names(Usable(strip)), "Pause+Prev") << "nothing changes off the UI thread";
    QApplication::processEvents();
    EXPECT_EQ(Names(Usable(strip)), "Play+Prev");
}

} // namespace
} // namespace sveltor
