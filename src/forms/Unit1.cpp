// The main window: the lists, the preview strip, Convert and the status bar.
#include "Unit1.h"

#include "Accessible.h"
#include "Ansi.h"
#include "Application.h"
#include "Unit2.h"
#include "Unit3.h"
#include "convert/Convert.h"
#include "convert/Preset.h"
#include "convert/TakeOut.h"
#include "files/DirHistory.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Listing.h"

#include "images/hand.xpm"
#include "images/sveltor.xpm"

#include <QBitmap>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSessionManager>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <utility>

namespace sveltor {

bool FirstActivateDone = false;
TSveltorMain* SveltorMain = nullptr;

namespace {

// The window's designed width, and the messages' panel's in it.
constexpr int DesignedWidth = 400, MessagesWidth = 320;

const char* const MidiMask = "*.mid";
const char* const AllMask = "*.*";

// The options of every conversion the window makes: damage the preview refused a file
// for is mended in the same conversion.
TConvertOptions WindowOptions() {
    TConvertOptions options;
    options.Repair = true;
    options.RepairTrailingBytes = false;
    return options;
}

// What is said after a conversion that changed nothing about damage that cannot be
// mended; empty when there is none.
std::string UnmendedNote(const TConvertResult& result) {
    if (Converted(result.Outcome) || result.Damage.empty() || CanMend(result.Damage))
        return {};
    return ", damaged: " + DamageText(result.Damage) + "; it cannot be mended";
}

std::string BaseName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// The lines of what a conversion found wrong with the MIDI data, and what it did about it.
std::string DamageLines(const TConvertResult& result) {
    std::string lines;
    for (const TMidiDamage& piece : result.Damage)
        lines += (result.Mended    ? "Mended: "
                  : piece.Mendable ? "Damaged: "
                                   : "Cannot be mended: ") +
                 piece.Text + "\n";
    return lines;
}

// A disk image's or an archive's entries: which MIDI files come out where, and what stays.
std::string TakeOutLines(const TTakeOutResult& result) {
    std::string lines;
    for (const TTakenFile& file : result.Taken) {
        lines += file.Entry + " -> " + BaseName(file.PathAfter);
        for (const TMidiDamage& piece : file.Damage)
            lines += (file.Mended ? "; mended: " : "; damaged: ") + piece.Text;
        lines += "\n";
    }
    for (const TLeftEntry& left : result.Left)
        lines += "Left inside: " + left.Entry + ": " + left.What + "\n";
    return lines;
}

// A file's line in the summary of a run of many: what it raised, or its last status
// with what it could not mend and what an interrupted conversion had left.
std::string JobLine(const TConvertJob& job, const TPresetConvertHost& host) {
    if (job.Failure) {
        try {
            std::rethrow_exception(job.Failure);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    std::string line = host.Status + UnmendedNote(job.Result);
    for (const TLeftover& leftover : job.Result.Leftovers)
        line += "; " + leftover.Message;
    return line;
}

// Looks at each of many files with a dry run, which changes nothing; returns the indexes
// of those with a header to take off, and gives every other its line.
std::vector<std::size_t> LookAtMany(const std::vector<std::string>& paths,
                                    std::vector<std::string>& lines) {
    std::deque<TPresetConvertHost> hosts;
    std::vector<TConvertJob> looks;
    std::vector<std::size_t> looked;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (const std::string what = ContainerAt(paths[i]); !what.empty()) {
            lines[i] = what + "; Convert on it alone takes its MIDI files out";
            continue;
        }
        TConvertOptions options = WindowOptions();
        options.DryRun = true;
        looks.push_back({paths[i], &hosts.emplace_back(TBackupKind::None), options});
        looked.push_back(i);
    }
    ConvertFiles(looks, [](std::size_t) { return true; });
    std::vector<std::size_t> wrapped;
    for (std::size_t j = 0; j < looks.size(); ++j) {
        if (!looks[j].Failure && looks[j].Result.Outcome == TConvertOutcome::HeaderFound)
            wrapped.push_back(looked[j]);
        else
            lines[looked[j]] = JobLine(looks[j], hosts[j]);
    }
    return wrapped;
}

// The Convert operation's view of the window.
class TWindowConvertHost : public TConvertHost {
public:
    explicit TWindowConvertHost(TSveltorMain& window) : FWindow(window) {}
    void ShowStatus(const std::string& text) override { FWindow.ShowOutcome(FromAnsi(text)); }
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        return std::make_unique<TForm2BackupPrompt>(&FWindow);
    }

private:
    TSveltorMain& FWindow;
};

} // namespace

std::string ClockText(int hour, int minute, int second) {
    char text[16];
    std::snprintf(text, sizeof text, "%2d:%02d:%02d", hour, minute, second);
    return text;
}

QPixmap ConvertGlyph() {
    QPixmap glyph(hand_xpm);
    // The bottom-left pixel's colour is the background, drawn transparent.
    const QImage image = glyph.toImage();
    glyph.setMask(
        QBitmap::fromImage(image.createMaskFromColor(image.pixel(0, image.height() - 1))));
    return glyph;
}

QPixmap ProgramIconPicture() {
    return QPixmap(sveltor_xpm);
}

TSveltorMain::TSveltorMain(QWidget* owner, TMediaPlayer::TDeviceFactory makeDevice) : TForm(owner) {
    setupUi(this);
    setObjectName(QStringLiteral("SveltorMain"));
    // The platform's default window: resizable, with minimize and maximize boxes.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowIcon(ProgramIconPicture());
    setAcceptDrops(true);
    move(388, 111);
    resize(DesignedWidth, 273);

    ConvertButton->SetGlyph(ConvertGlyph(), 2);
    ConvertButton->SetHint(QStringLiteral("Do Operation"));
    // The keyboard's way to Convert: Tab reaches it, Alt+C presses it anywhere, and so
    // does Enter on a file in the list.
    ConvertButton->setFocusPolicy(Qt::TabFocus);
    ConvertButton->SetKey(QKeySequence(Qt::ALT | Qt::Key_C));
    // After the file list, whose choice it acts on; Qt leaves a control that took no
    // focus when the form was built out of the tab order.
    setTabOrder(FileListBox1, ConvertButton);
    setTabOrder(ConvertButton, DriveComboBox1);
    // What a screen reader says for the controls without a text of their own.
    ConvertButton->setAccessibleName(QStringLiteral("Convert"));
    FileListBox1->setAccessibleName(QStringLiteral("Files"));
    DirectoryListBox1->setAccessibleName(QStringLiteral("Folders"));
    DriveComboBox1->setAccessibleName(QStringLiteral("Volume"));
    Panel1->setAccessibleName(QStringLiteral("Files shown"));
    StatusBar1->setAccessibleName(QStringLiteral("Status"));
    // Made first, it would lie under the controls it meets when the window is small.
    StatusBar1->raise();
    // The keyboard starts where the work does, not on Exit, where Enter would end the
    // program.
    FileListBox1->setFocus();
    BitBtn1->SetKind(TBitBtn::bkClose);
    // Enter in the lists must not reach the form's buttons.
    BitBtn1->setAutoDefault(false);
    Panel1->SetCaption(QString());
    Panel1->SetBevels(TPanel::bvLowered, TPanel::bvNone);
    DirectoryListBox1->FileList = FileListBox1;
    DirectoryListBox1->DriveCombo = DriveComboBox1;
    DriveComboBox1->DirList = DirectoryListBox1;
    DriveComboBox1->DirectoryChanged(DirectoryListBox1->Directory());
    TStatusPanel& messages = StatusBar1->Panels.Add();
    messages.SetText(QStringLiteral("Ready"));
    messages.SetWidth(MessagesWidth);
    TStatusPanel& clock = StatusBar1->Panels.Add();
    clock.SetText(QStringLiteral("Time:"));
    clock.SetWidth(10);

    Timer1 = new TTimer(this);
    PopupMenu1 = new TPopupMenu(this);
    Version1 = new TMenuItem(PopupMenu1);
    Version1->SetCaption(QStringLiteral("About..."));
    PopupMenu1->addAction(Version1);
    Details1 = new TMenuItem(PopupMenu1);
    Details1->SetCaption(QStringLiteral("Details..."));
    Details1->setEnabled(false);
    PopupMenu1->addAction(Details1);
    PopupMenu = PopupMenu1;

    MediaPlayer1 = new TMediaPlayer(this, std::move(makeDevice));
    MediaPlayer1->setGeometry(168, 216, 85, 25);
    MediaPlayer1->setEnabled(false);
    MediaPlayer1->setAccessibleName(QStringLiteral("Preview"));
    Loaded();
    // AutoOpen: the start-up device. Without a usable sequencer the window is not made.
    MediaPlayer1->Loaded();

    // The events, attached after the designed states are in place.
    OnActivate = [this](QObject* s) { FormActivate(s); };
    OnDestroy = [this](QObject* s) { FormDestroy(s); };
    DirectoryListBox1->OnChange = [this](QObject* s) { DirectoryListBox1Change(s); };
    FileListBox1->OnClick = [this](QObject* s) { FileListBox1Click(s); };
    // The selected file gone from the folder: Convert has nothing to act on.
    FileListBox1->OnRefresh = [this](QObject*) {
        if (FileListBox1->FileName().empty())
            ConvertButton->setEnabled(false);
    };
    FileListBox1->OnEnterKey = [this](QObject*) {
        if (ConvertButton->isEnabled())
            ConvertButton->click();
    };
    ConvertButton->OnClick = [this](QObject* s) { ConvertButtonClick(s); };
    Timer1->OnTimer = [this](QObject* s) { Timer1Timer(s); };
    Version1->OnClick = [this](QObject* s) { Version1Click(s); };
    Details1->OnClick = [this](QObject* s) { Details1Click(s); };
    StatusBar1->Panels[0].installEventFilter(this);
    RadioButton1->OnClick = [this](QObject* s) { RadioButton1Click(s); };
    RadioButton2->OnClick = [this](QObject* s) { RadioButton2Click(s); };
    // The desktop session ends: the history is saved before the program is told to end.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
        try {
            SaveHistory();
        } catch (...) {
            if (Application != nullptr)
                Application->HandleException(std::current_exception());
        }
    });
}

TSveltorMain::~TSveltorMain() {
    // The history is written while every component still exists.
    DoDestroy();
}

void TSveltorMain::resizeEvent(QResizeEvent* event) {
    TForm::resizeEvent(event);
    // Only the status bar follows the bottom edge. The messages' panel keeps its designed
    // width in the designed window and takes all the room a wider one adds, so that a
    // long outcome is read whole; the clock keeps its own.
    StatusBar1->Panels[0].SetWidth(MessagesWidth + std::max(0, width() - DesignedWidth));
    StatusBar1->setGeometry(0, height() - StatusBar1->height(), width(), StatusBar1->height());
}

void TSveltorMain::FormActivate(QObject*) {
    if (FirstActivateDone)
        return;
    StartDir = DirectoryListBox1->Directory();
    // The start folder's own history where it has one; otherwise the user's, so that no
    // file is left in whichever folder a menu or a file manager started the program from.
    if (FHistoryFolder.empty())
        FHistoryFolder = StartFolderHasHistory() ? StartDir : StateHistoryFolder();
    if (!FHistoryFailed) {
        try {
            ReadDirHistory(*DirectoryListBox1, FHistoryFolder == StartDir ? "" : FHistoryFolder);
        } catch (...) {
            FHistoryFailed = true;
            throw;
        }
    }
    FileListBox1->SetMask(MidiMask);
    ConvertButton->setEnabled(false);
    MediaPlayer1->SetWait(false);
    FirstActivateDone = true;
    if (!FStartPath.empty())
        Open(std::exchange(FStartPath, {}));
}

void TSveltorMain::Open(const std::string& path) {
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    const int error = errno;
    if (found && S_ISDIR(st.st_mode)) {
        DirectoryListBox1->SetDirectory(path);
        return;
    }
    const std::string folder = FolderOf(path);
    const std::string name = BaseName(path);
    DirectoryListBox1->SetDirectory(folder.empty() ? "/" : folder);
    // A file that is not there is said, where the lists alone would show nothing.
    if (!found) {
        ShowOutcome(FromAnsi(FileErrorMessage("Cannot open file", path, error)));
        return;
    }
    // The list that shows the file: a MIDI file's, where it is previewed, or all files.
    if (!MatchesMask(name, MidiMask) && !RadioButton2->isChecked()) {
        RadioButton2->setChecked(true);
        RadioButton2Click(nullptr);
    } else if (MatchesMask(name, MidiMask) && RadioButton2->isChecked()) {
        RadioButton1->setChecked(true);
        RadioButton1Click(nullptr);
    }
    if (FileListBox1->Select(name))
        FileListBox1Click(nullptr);
}

void TSveltorMain::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls() && !event->mimeData()->urls().front().toLocalFile().isEmpty())
        event->acceptProposedAction();
}

void TSveltorMain::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty() || urls.front().toLocalFile().isEmpty())
        return;
    event->acceptProposedAction();
    // The name's bytes, as the file system has them.
    Open(QFile::encodeName(urls.front().toLocalFile()).toStdString());
}

void TSveltorMain::DirectoryListBox1Change(QObject*) {
    FileListBox1->SetDirectory(DirectoryListBox1->Directory());
    // The new list has nothing chosen: Convert would have no file to act on.
    ConvertButton->setEnabled(false);
}

void TSveltorMain::RadioButton1Click(QObject*) {
    FileListBox1->SetMask(MidiMask);
    MediaPlayer1->setEnabled(true);
}

void TSveltorMain::RadioButton2Click(QObject*) {
    FileListBox1->SetMask(AllMask);
    MediaPlayer1->setEnabled(false);
}

void TSveltorMain::FileListBox1Click(QObject*) {
    // What is shown now is the choice, not the last outcome.
    FDetails.clear();
    Details1->setEnabled(false);
    const std::vector<std::string> chosen = FileListBox1->FileNames();
    if (chosen.size() > 1) {
        StatusBar1->Panels[0].SetText(QStringLiteral("%1 files chosen").arg(chosen.size()));
        ConvertButton->setEnabled(true);
        return;
    }
    const std::string path = chosen.empty() ? std::string() : chosen.front();
    if (path.empty()) {
        StatusBar1->Panels[0].SetText(QStringLiteral("No file"));
        ConvertButton->setEnabled(false);
        return;
    }
    StatusBar1->Panels[0].SetText(FromAnsi(path));
    ConvertButton->setEnabled(true);
    if (FileListBox1->Mask() != MidiMask) {
        if (const std::string what = ContainerAt(path); !what.empty())
            ShowContainer(path, what);
        return;
    }
    MediaPlayer1->setEnabled(true);
    MediaPlayer1->SetFileName(path);
    try {
        MediaPlayer1->Open();
        ConvertButton->setEnabled(false);
    } catch (...) {
        // The sequencer's refusal is the answer: the file still needs converting.
        MediaPlayer1->setEnabled(false);
    }
}

void TSveltorMain::ShowContainer(const std::string& path, const std::string& what) {
    std::string text = path + ": " + what;
    std::string details;
    bool offered = false;
    try {
        const TTakeOutResult inside = TakeOut(path, {.DryRun = true, .Repair = true});
        const std::size_t n = inside.Taken.size();
        if (inside.Outcome == TTakeOutOutcome::AlreadyOut)
            text += "; " + inside.Status;
        else
            text += n == 0 ? ", no MIDI file inside"
                           : ", " + std::to_string(n) + (n == 1 ? " MIDI file" : " MIDI files") +
                                 " inside";
        offered = inside.Outcome == TTakeOutOutcome::WouldTakeOut;
        details = TakeOutLines(inside);
    } catch (const Exception& e) {
        text += ": " + std::string(e.what());
    }
    ShowOutcome(FromAnsi(text), FromAnsi(details).trimmed());
    ConvertButton->setEnabled(offered);
}

void TSveltorMain::TakeOutOf(const std::string& path) {
    const TTakeOutResult plan = TakeOut(path, {.DryRun = true, .Repair = true});
    if (plan.Outcome != TTakeOutOutcome::WouldTakeOut) {
        ShowOutcome(FromAnsi(plan.Status));
        ConvertButton->setEnabled(false);
        return;
    }
    QMessageBox box(
        QMessageBox::Question, windowTitle(),
        FromAnsi(TakeOutQuestion(plan.Taken.size(), BaseName(path), BaseName(plan.Folder))),
        QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::Yes);
    if (RunModal(box) != QMessageBox::Yes) {
        ShowOutcome(QStringLiteral("Cancelled"));
        return;
    }
    // Every entry is looked at once more, the songs and what stays inside.
    TTakeOutResult done;
    try {
        RunWithProgress(
            "Taking out", plan.Taken.size() + plan.Left.size(), [&](const TProgressStep& step) {
                std::size_t looked = 0;
                done = TakeOut(path, {.Repair = true, .OnEntry = [&](const std::string& entry) {
                                          return step(looked++, entry);
                                      }});
            });
    } catch (const EAbort&) {
        ShowOutcome(QStringLiteral("Stopped: nothing was taken out"));
        if (FCloseAsked)
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    ConvertButton->setEnabled(false);
    DirectoryListBox1->SetDirectory(done.Folder);
    ShowOutcome(FromAnsi(done.Status), FromAnsi(TakeOutLines(done)).trimmed());
}

void TSveltorMain::ConvertButtonClick(QObject*) {
    const std::vector<std::string> chosen = FileListBox1->FileNames();
    if (chosen.size() > 1) {
        ConvertMany(chosen);
        return;
    }
    const std::string path = chosen.empty() ? FileListBox1->FileName() : chosen.front();
    if (!ContainerAt(path).empty()) {
        TakeOutOf(path);
        return;
    }
    TWindowConvertHost host(*this);
    TConvertOutcome outcome = TConvertOutcome::Cancelled;
    try {
        const TConvertResult result = ConvertFile(path, host, WindowOptions());
        outcome = result.Outcome;
        ShowLeftovers(result.Leftovers);
        // Damage that could not be mended: the status says what it is. Each piece of
        // damage, mended or not, is a line of the details; the outcome was said already.
        const QString details = FromAnsi(DamageLines(result)).trimmed();
        if (const std::string note = UnmendedNote(result); !note.empty()) {
            ShowOutcome(StatusBar1->Panels[0].Text() + FromAnsi(note), details);
        } else {
            FDetails = details;
            Details1->setEnabled(!details.isEmpty());
        }
    } catch (const EFinishError&) {
        // The file changed all the same: the list must show it as it is now.
        ShowConverted();
        throw;
    }
    if (Converted(outcome))
        ShowConverted();
    else if (outcome == TConvertOutcome::NoHeader)
        ConvertButton->setEnabled(false);
}

void TSveltorMain::ConvertMany(const std::vector<std::string>& paths) {
    // Each file's outcome, as a line of the summary.
    std::vector<std::string> lines(paths.size());
    const std::vector<std::size_t> wrapped = LookAtMany(paths, lines);
    std::size_t converted = 0, ended = 0;
    if (!wrapped.empty()) {
        // One question for them all, its name the first file's.
        TBackupKind backup = TBackupKind::Bak;
        {
            TForm2BackupPrompt prompt(this);
            TSplitPath parts(paths[wrapped.front()].c_str(), ProgramCodePage(), pathsyntax::Posix);
            Form2->SetupBackupNames(parts, wrapped.size() - 1);
            if (Form2->ShowModal() != mrOk) {
                ShowOutcome(QStringLiteral("Cancelled"));
                return;
            }
            backup = Form2->BackupKind();
        }
        std::deque<TPresetConvertHost> hosts;
        std::vector<TConvertJob> jobs;
        for (const std::size_t i : wrapped)
            jobs.push_back({paths[i], &hosts.emplace_back(backup), WindowOptions()});
        RunWithProgress("Converting", jobs.size(), [&](const TProgressStep& step) {
            step(0, jobs.front().Path);
            ended = ConvertFiles(jobs, [&](std::size_t i) {
                return step(i + 1, i + 1 < jobs.size() ? jobs[i + 1].Path : std::string());
            });
        });
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            lines[wrapped[j]] =
                j < ended ? JobLine(jobs[j], hosts[j]) : "Left as it was: stopped before it";
            converted += j < ended && !jobs[j].Failure && Converted(jobs[j].Result.Outcome);
        }
        FileListBox1->Update();
        ConvertButton->setEnabled(false);
    }
    ShowManyOutcome(paths, lines, converted, ended < wrapped.size());
}

void TSveltorMain::ShowManyOutcome(const std::vector<std::string>& paths,
                                   const std::vector<std::string>& lines, std::size_t converted,
                                   bool stopped) {
    std::string summary =
        "Converted " + std::to_string(converted) + " of " + std::to_string(paths.size()) + " files";
    const bool ending = Application != nullptr && Application->EndRequested();
    if (stopped)
        summary += ending        ? ", stopped as the program ends"
                   : FCloseAsked ? ", stopped as the window closes"
                                 : ", stopped by Esc";
    std::string details;
    for (std::size_t i = 0; i < paths.size(); ++i)
        details += BaseName(paths[i]) + ": " + lines[i] + "\n";
    ShowOutcome(FromAnsi(summary), FromAnsi(details).trimmed());
    // A program told to end has its loops ended already: a box now would hold it open.
    if (ending)
        return;
    QMessageBox box(QMessageBox::Information, windowTitle(), FromAnsi(summary + "."),
                    QMessageBox::Ok, this);
    box.setDetailedText(FDetails);
    RunModal(box);
    if (FCloseAsked)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TSveltorMain::RunWithProgress(const std::string& verb, std::size_t total,
                                   const std::function<void(const TProgressStep&)>& work) {
    TStatusPanel& panel = StatusBar1->Panels[0];
    // Made for the run alone: an idle window holds no more than it shows.
    const std::unique_ptr<QProgressBar> progress = std::make_unique<QProgressBar>(StatusBar1);
    progress->setRange(0, int(total));
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setAccessibleName(FromAnsi(verb));
    constexpr int ProgressWidth = 100;
    progress->setGeometry(panel.geometry().right() - ProgressWidth, panel.geometry().top() + 2,
                          ProgressWidth, panel.geometry().height() - 4);
    progress->show();

    // The window takes no other work meanwhile; Esc and its closing reach eventFilter.
    const std::vector<QWidget*> controls = {
        DriveComboBox1, DirectoryListBox1, FileListBox1, RadioButton1,
        RadioButton2,   ConvertButton,     MediaPlayer1, BitBtn1};
    std::vector<bool> enabled;
    for (QWidget* control : controls) {
        enabled.push_back(control->isEnabled());
        control->setEnabled(false);
    }
    struct TRunGuard {
        TSveltorMain& Window;
        const std::vector<QWidget*>& Controls;
        const std::vector<bool>& Enabled;
        ~TRunGuard() {
            qApp->removeEventFilter(&Window);
            Window.FRunning = false;
            for (std::size_t i = 0; i < Controls.size(); ++i)
                Controls[i]->setEnabled(Enabled[i]);
            Window.FileListBox1->setFocus();
        }
    } guard{*this, controls, enabled};
    FRunning = true;
    FStopAsked = false;
    qApp->installEventFilter(this);

    work([&](std::size_t done, const std::string& next) {
        progress->setValue(int(done));
        if (!next.empty())
            panel.SetText(FromAnsi(verb + " " + BaseName(next) + " (" + std::to_string(done + 1) +
                                   " of " + std::to_string(total) + ")"));
        QCoreApplication::processEvents();
        return !FStopAsked && !(Application != nullptr && Application->EndRequested());
    });
}

bool TSveltorMain::eventFilter(QObject* watched, QEvent* event) {
    if (!FRunning) {
        if (event->type() == QEvent::MouseButtonDblClick && watched == &StatusBar1->Panels[0] &&
            !FDetails.isEmpty()) {
            Details1Click(nullptr);
            return true;
        }
        return TForm::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            FStopAsked = true;
            return true;
        }
        break;
    // Closing waits for the files in hand, then the window closes.
    case QEvent::Close:
        if (watched == this) {
            FStopAsked = FCloseAsked = true;
            event->ignore();
            return true;
        }
        break;
    // No menu and no About box in the middle of a run.
    case QEvent::ContextMenu:
        return true;
    default:
        break;
    }
    return TForm::eventFilter(watched, event);
}

void TSveltorMain::ShowOutcome(const QString& text, const QString& details) {
    StatusBar1->Panels[0].SetText(text);
    FDetails = details;
    Details1->setEnabled(!details.isEmpty());
    Announce(StatusBar1, details.isEmpty() ? text : text + QStringLiteral(". Details in the menu"));
}

void TSveltorMain::Details1Click(QObject*) {
    if (FDetails.isEmpty())
        return;
    QMessageBox box(QMessageBox::Information, windowTitle(), StatusBar1->Panels[0].Text(),
                    QMessageBox::Ok, this);
    box.setDetailedText(FDetails);
    // Asked for, the details show at once: the box's own button would hide them.
    for (QAbstractButton* button : box.buttons())
        if (box.buttonRole(button) == QMessageBox::ActionRole)
            button->click();
    RunModal(box);
}

void TSveltorMain::ShowLeftovers(const std::vector<TLeftover>& leftovers) {
    if (leftovers.empty())
        return;
    QString text;
    for (const TLeftover& leftover : leftovers)
        text += FromAnsi(leftover.Message) + ".\n";
    QMessageBox box(QMessageBox::Information, windowTitle(), text.trimmed(), QMessageBox::Ok, this);
    // What became of another conversion's files is said as an outcome is.
    Announce(this, box.text());
    RunModal(box);
}

void TSveltorMain::ShowConverted() {
    FileListBox1->Update();
    ConvertButton->setEnabled(false);
}

void TSveltorMain::FormDestroy(QObject*) {
    SaveHistory();
}

void TSveltorMain::SaveHistory() {
    // A history that could not be saved is said once: a session's end saves it before
    // the window goes, which would try again.
    if (StartDir.empty() || FHistoryUnsaved)
        return;
    try {
        WriteDirHistory(FHistoryFolder, *DirectoryListBox1, FHistoryFolder != StartDir);
    } catch (...) {
        FHistoryUnsaved = true;
        throw;
    }
}

void TSveltorMain::Timer1Timer(QObject*) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    StatusBar1->Panels[1].SetText(
        QString::fromStdString(ClockText(local.tm_hour, local.tm_min, local.tm_sec)));
}

void TSveltorMain::Version1Click(QObject*) {
    // Destroyed on every way out, the modal run included.
    struct TAboutBoxGuard {
        ~TAboutBoxGuard() {
            delete AboutBox;
            AboutBox = nullptr;
        }
    } guard;
    AboutBox = new TAboutBox(this);
    AboutBox->ShowModal();
}

} // namespace sveltor
