// The main window: the lists, the preview strip, Convert and the status bar.
#pragma once

#include "ExtCtrls.h"
#include "FileCtrls.h"
#include "Forms.h"
#include "MediaPlayer.h"
#include "StdCtrls.h"
#include "convert/Convert.h"
#include "convert/Recovery.h"
#include "ui_Unit1.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sveltor {

// The main window: a file browser, the MIDI/all-files filter, the Convert button, the
// preview strip, Exit, a status bar with the last message and a clock, and a popup
// menu with the About box.
class TSveltorMain : public TForm, public Ui_TSveltorMain {
    Q_OBJECT

public:
    // makeDevice makes the preview strip's sequencer: at once, for the start-up device,
    // and again whenever the strip needs a new one.
    TSveltorMain(QWidget* owner, TMediaPlayer::TDeviceFactory makeDevice);
    ~TSveltorMain() override;

    TMediaPlayer* MediaPlayer1 = nullptr;
    TTimer* Timer1 = nullptr;
    TPopupMenu* PopupMenu1 = nullptr;
    TMenuItem* Version1 = nullptr;
    // Opens the details of the last outcome; enabled while it has any.
    TMenuItem* Details1 = nullptr;

    void DirectoryListBox1Change(QObject* sender);
    void RadioButton1Click(QObject* sender);
    void RadioButton2Click(QObject* sender);
    void FileListBox1Click(QObject* sender);
    void FormActivate(QObject* sender);
    void ConvertButtonClick(QObject* sender);
    void FormDestroy(QObject* sender);
    void Timer1Timer(QObject* sender);
    void Version1Click(QObject* sender);
    void Details1Click(QObject* sender);

    // A file or folder named on the command line: shown once the first activation has
    // applied the history, as Open would.
    void OpenAtStart(const std::string& path) { FStartPath = path; }
    // Goes to a folder, or to a file's folder with the file selected exactly as a click
    // would select it (the preview's verdict, the Convert button); a file the MIDI list
    // does not show switches to all files. Absolute paths only.
    void Open(const std::string& path);

    // Shows the outcome of what the user did in the status bar, and has a screen reader
    // say it; the clock and the selection's path are shown without a word. details, one
    // item a line, are what the status has no room for: what was mended, a disk image's
    // files. The menu's Details and a double-click on the status open them.
    void ShowOutcome(const QString& text, const QString& details = {});

protected:
    void resizeEvent(QResizeEvent* event) override;
    // While many files are converted: Esc stops after the files in hand, and closing the
    // window waits for them.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A file manager's drop does what naming the first file on the command line does.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // After a conversion changed the selected file: the list is read again and Convert
    // goes off.
    void ShowConverted();
    // Writes the folder history where it was read from, at the first try that fails no
    // more after it.
    void SaveHistory();
    // Tells what a conversion found an interrupted one had left in the folder, and what
    // became of it.
    void ShowLeftovers(const std::vector<TLeftover>& leftovers);
    // Under all files: says what the disk image or archive at path (what) is and how many
    // MIDI files it holds, and offers Convert when there are any to take out.
    void ShowContainer(const std::string& path, const std::string& what);
    // Convert on a disk image or an archive: asks once, takes its MIDI files out into a
    // new folder beside it, and opens that folder in the lists.
    void TakeOutOf(const std::string& path);
    // Convert with several files chosen: asks the backup question once for every file
    // that has a header to take off, converts them through the core's batch with a
    // progress bar, and lists each file's outcome in a summary box.
    void ConvertMany(const std::vector<std::string>& paths);
    // Tells a long task's progress: done items of the total, and the next one's name.
    // False once the user or the system has asked the task to stop.
    using TProgressStep = std::function<bool(std::size_t done, const std::string& next)>;
    // Runs work with a progress bar in the status bar, "verb NAME (i of total)" beside it
    // and the window's other controls off; work calls its step between items.
    void RunWithProgress(const std::string& verb, std::size_t total,
                         const std::function<void(const TProgressStep&)>& work);
    // Says how a run of many ended, in the status and in a summary box listing each
    // file's line; stopped: it ended before its last file.
    void ShowManyOutcome(const std::vector<std::string>& paths,
                         const std::vector<std::string>& lines, std::size_t converted,
                         bool stopped);

    std::string StartDir;
    // Where the history is read and written: the start folder when it has a "dir.hst" of
    // its own, the user's state folder otherwise. Chosen at the first activation.
    std::string FHistoryFolder;
    bool FHistoryUnsaved = false; // a save failed and was said
    std::string FStartPath;
    // Set once reading the history has raised: closing the message box activates the
    // window again, and reading the same file again would raise the same error forever.
    bool FHistoryFailed = false;
    // A run of many files is under way; Esc or closing the window has asked it to stop.
    bool FRunning = false;
    bool FStopAsked = false;
    bool FCloseAsked = false;
    QString FDetails; // the last outcome's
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
