#pragma once

#include "ExtCtrls.h"
#include "FileCtrls.h"
#include "Forms.h"
#include "MediaPlayer.h"
#include "StdCtrls.h"
#include "ui_Unit1.h"

#include <future>
#include <memory>
#include <string>

namespace sveltor {

// The main window: a file browser, the MIDI/all-files filter, the Convert button, the
// preview strip, Exit, a status bar with the last message and a clock, and a popup
// menu with the About box.
class TSveltorMain : public TForm, public Ui_TSveltorMain {
    Q_OBJECT

public:
    explicit TSveltorMain(QWidget* owner);
    ~TSveltorMain() override;

    TMediaPlayer* MediaPlayer1 = nullptr;
    TTimer* Timer1 = nullptr;
    TPopupMenu* PopupMenu1 = nullptr;
    TMenuItem* Version1 = nullptr;

    void DirectoryListBox1Change(QObject* sender);
    void RadioButton1Click(QObject* sender);
    void RadioButton2Click(QObject* sender);
    void FileListBox1Click(QObject* sender);
    void FormActivate(QObject* sender);
    void ConvertButtonClick(QObject* sender);
    void FormDestroy(QObject* sender);
    void Timer1Timer(QObject* sender);
    void Version1Click(QObject* sender);

    // Makes the preview strip's sequencer: FluidSynth, from the synthesizer module, which
    // opens its audio output on Play; unless a test puts another here before the window is
    // made.
    static TMediaPlayer::TDeviceFactory MakeSequencer;

    // Makes the sequencer with MakeSequencer on a thread of its own while it lives, from
    // its construction on, and the next main window made meanwhile takes it instead of
    // making one; a failure reaches that window's construction as it would have there.
    // The synthesizer then loads while the application and the window are set up; the
    // thread reads the font configuration for the window first. One at a time; a
    // sequencer no window took goes with the object.
    class TSequencerAhead {
    public:
        TSequencerAhead();
        ~TSequencerAhead();
        TSequencerAhead(const TSequencerAhead&) = delete;
        TSequencerAhead& operator=(const TSequencerAhead&) = delete;

    private:
        friend class TSveltorMain;
        std::future<std::unique_ptr<TSequencer>> FDevice;
    };

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // After a conversion changed the selected file: the list is read again and Convert
    // goes off.
    void ShowConverted();

    std::string StartDir;
    // Set once reading the history has raised: closing the message box activates the
    // window again, and reading the same file again would raise the same error forever.
    bool FHistoryFailed = false;
};

// Set by the first activation that gets through, and never cleared.
extern bool FirstActivateDone;
// The main window, once start-up has made it.
extern TSveltorMain* SveltorMain;

// The clock's text: the hour right-aligned in two characters, minutes and seconds in two
// digits, as " 9:05:07".
std::string ClockText(int hour, int minute, int second);

// The Convert button's picture: a hand pointing right and its greyed copy, side by side,
// the olive background transparent.
QPixmap ConvertGlyph();
// The program's icon, 32 x 32.
QPixmap ProgramIconPicture();

} // namespace sveltor
