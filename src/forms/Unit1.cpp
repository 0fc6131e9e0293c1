// The main window: the lists, the preview strip, Convert and the status bar.
#include "Unit1.h"

#include "Ansi.h"
#include "Application.h"
#include "Unit2.h"
#include "Unit3.h"
#include "convert/Convert.h"
#include "convert/TakeOut.h"
#include "files/DirHistory.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Listing.h"

#include "images/hand.xpm"
#include "images/sveltor.xpm"

#include <QBitmap>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <QResizeEvent>
#include <QSessionManager>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace sveltor {

bool FirstActivateDone = false;
TSveltorMain* SveltorMain = nullptr;

namespace {

// The window's designed width, and the messages' panel's in it.
constexpr int DesignedWidth = 400, MessagesWidth = 320;

const char* const MidiMask = "*.mid";
const char* const AllMask = "*.*";

// The Convert operation's view of the window.
class TWindowConvertHost : public TConvertHost {
public:
    explicit TWindowConvertHost(TSveltorMain& window) : FWindow(window) {}
    void ShowStatus(const std::string& text) override {
        FWindow.StatusBar1->Panels[0].SetText(FromAnsi(text));
    }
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
    const std::string name = path.substr(path.find_last_of('/') + 1);
    DirectoryListBox1->SetDirectory(folder.empty() ? "/" : folder);
    // A file that is not there is said, where the lists alone would show nothing.
    if (!found) {
        StatusBar1->Panels[0].SetText(FromAnsi(FileErrorMessage("Cannot open file", path, error)));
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
    const std::string path = FileListBox1->FileName();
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
    } catch (const Exception& e) {
        text += ": " + std::string(e.what());
    }
    StatusBar1->Panels[0].SetText(FromAnsi(text));
    ConvertButton->setEnabled(offered);
}

void TSveltorMain::TakeOutOf(const std::string& path) {
    const TTakeOutResult plan = TakeOut(path, {.DryRun = true, .Repair = true});
    if (plan.Outcome != TTakeOutOutcome::WouldTakeOut) {
        StatusBar1->Panels[0].SetText(FromAnsi(plan.Status));
        ConvertButton->setEnabled(false);
        return;
    }
    const auto base = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
    QMessageBox box(QMessageBox::Question, windowTitle(),
                    FromAnsi(TakeOutQuestion(plan.Taken.size(), base(path), base(plan.Folder))),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::Yes);
    if (RunModal(box) != QMessageBox::Yes) {
        StatusBar1->Panels[0].SetText(QStringLiteral("Cancelled"));
        return;
    }
    const TTakeOutResult done = TakeOut(path, {.Repair = true});
    ConvertButton->setEnabled(false);
    DirectoryListBox1->SetDirectory(done.Folder);
    StatusBar1->Panels[0].SetText(FromAnsi(done.Status));
}

void TSveltorMain::ConvertButtonClick(QObject*) {
    if (const std::string path = FileListBox1->FileName(); !ContainerAt(path).empty()) {
        TakeOutOf(path);
        return;
    }
    TWindowConvertHost host(*this);
    TConvertOutcome outcome = TConvertOutcome::Cancelled;
    try {
        // Damage the preview refused the file for is mended in the same conversion.
        TConvertOptions options;
        options.Repair = true;
        options.RepairTrailingBytes = false;
        const TConvertResult result = ConvertFile(FileListBox1->FileName(), host, options);
        outcome = result.Outcome;
        ShowLeftovers(result.Leftovers);
        // Damage that could not be mended: the status says what it is.
        if (!Converted(outcome) && !result.Damage.empty() && !CanMend(result.Damage))
            StatusBar1->Panels[0].SetText(
                StatusBar1->Panels[0].Text() +
                FromAnsi(", damaged: " + DamageText(result.Damage) + "; it cannot be mended"));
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

void TSveltorMain::ShowLeftovers(const std::vector<TLeftover>& leftovers) {
    if (leftovers.empty())
        return;
    QString text;
    for (const TLeftover& leftover : leftovers)
        text += FromAnsi(leftover.Message) + ".\n";
    QMessageBox box(QMessageBox::Information, windowTitle(), text.trimmed(), QMessageBox::Ok, this);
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
