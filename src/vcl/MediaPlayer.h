// The media-player strip: its buttons and their states, over a sequencer.
#pragma once

#include "Sequencer.h"

#include <QKeySequence>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace sveltor {

// The media-player strip: three buttons (Play, Pause, Prev) over a MIDI sequencer. It
// never takes the focus: the mouse works it, and so do a key for each button (in its
// tooltip) and a screen reader's press. Which buttons are usable follows the device:
// after an Open, Play (when the device can play) and Prev; Play swaps with Pause while a
// song plays; Pause toggles between pausing and resuming.
class TMediaPlayer : public QWidget {
    Q_OBJECT

public:
    // The buttons of the classic strip, in its order; this strip shows three of them.
    enum TMPBtnType { btPlay, btPause, btStop, btNext, btPrev, btStep, btBack, btRecord, btEject };
    using TButtonSet = unsigned; // one bit per TMPBtnType
    static constexpr TButtonSet Bit(TMPBtnType b) noexcept { return 1u << b; }
    enum TDeviceType { dtSequencer };

    using TDeviceFactory = std::function<std::unique_ptr<TSequencer>()>;

    // makeDevice is called at the first Open, which opens the start-up device.
    TMediaPlayer(QWidget* parent, TDeviceFactory makeDevice);
    ~TMediaPlayer() override;

    // The configuration as the form stores it.
    TDeviceType DeviceType = dtSequencer;
    bool AutoOpen = true;
    bool AutoEnable = true;
    bool AutoRewind = true;
    bool Shareable = false;
    const TButtonSet VisibleButtons = Bit(btPlay) | Bit(btPause) | Bit(btPrev);
    TButtonSet ColoredButtons =
        Bit(btPause) | Bit(btNext) | Bit(btStep) | Bit(btBack) | Bit(btRecord) | Bit(btEject);

    // The audio output is opened by Play and let go when nothing is left to hear, so an
    // idle strip holds no sound stream. It goes at once after Prev and a new Open, and
    // after a pause held this long. After a song's end it goes once the release tail has
    // died away: looked at this often, and let go after the limit whatever still sounds.
    int PauseReleaseMs = 5000;
    int TailCheckMs = 250;
    int TailLimitMs = 8000;

    // Runs once the form has set the configuration: opens the start-up device when
    // AutoOpen is set. Raises EMCIDeviceError when there is no usable sequencer.
    void Loaded();

    const std::string& FileName() const noexcept { return FFileName; }
    // Recorded only; the next Open uses it.
    void SetFileName(const std::string& fileName) { FFileName = fileName; }
    // Closes the device (stopping a song that plays), then opens the sequencer with
    // FileName, or with no file when it is empty. Raises EMCIDeviceError when refused;
    // the strip is then left with no device.
    void Open();
    bool Wait() const noexcept { return FWait; }
    // A one-shot setting: applies to the next device command only.
    void SetWait(bool wait) noexcept { FWait = wait; }

    bool IsUsable(TMPBtnType button) const noexcept { return (FUsable & Bit(button)) != 0; }
    // What a click on the button does: nothing while the strip is disabled or the button
    // is not usable.
    void Click(TMPBtnType button);
    // The buttons shown, in their order.
    static constexpr std::array<TMPBtnType, 3> Shown = {btPlay, btPause, btPrev};
    // A button's name, as its tooltip and a screen reader give it.
    static QString ButtonName(TMPBtnType button);
    // The key that clicks a button anywhere in the strip's window.
    static QKeySequence ButtonKey(TMPBtnType button);
    // A button's tooltip, which a screen reader reads as its description: its name and
    // its key, "Play (Alt+P)".
    static QString ButtonHint(TMPBtnType button);
    // The area of a visible button, in the strip's coordinates.
    QRect ButtonRect(TMPBtnType button) const;
    // The sequencer, once the first Open has made it.
    TSequencer* Device() const noexcept { return FDevice.get(); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    static constexpr int ButtonWidth = 29; // neighbours share a border
    static constexpr int NoButton = -1;

    // Draws the pictures in the palette's colours, so they read on light and dark ones.
    void UpdateGlyphs();
    int ButtonAt(const QPoint& pos) const;
    void Press(TMPBtnType button);
    void SongEnded(unsigned generation);
    void SetUsable(TButtonSet usable);
    TButtonSet ReadyButtons() const;
    void CommandSent() noexcept { FWait = true; }
    void ReleaseTimerTimeout();

    TDeviceFactory FMakeDevice;
    std::unique_ptr<TSequencer> FDevice;
    bool FDeviceOpen = false;
    std::string FFileName;
    bool FWait = true;
    TButtonSet FUsable = 0;
    int FPressed = NoButton;
    bool FPressedInside = false;
    QTimer FReleaseTimer;
    int FTailWaitedMs = 0;
    // Tells an end notice from a song that has since been closed.
    std::atomic<unsigned> FGeneration{0};

    // Pictures, per shown button: enabled, disabled, and coloured where ColoredButtons
    // asks for it.
    std::array<QPixmap, 3> FEnabledGlyph, FDisabledGlyph, FColoredGlyph;
};

} // namespace sveltor
