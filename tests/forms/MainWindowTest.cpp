// The real main window, offscreen, on real folders, with the FluidSynth sequencer
// rendering for no sound card: the road of a conversion, and the window around it.
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include "FluidSequencer.h"
#include "SequencerAhead.h"

#include "Application.h"
#include "CaseTitle.h"
#include "MacFixtures.h"
#include "MidiFixtures.h"
#include "ModalDriver.h"
#include "convert/Convert.h"
#include "files/Exception.h"
#include "files/SysCalls.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

namespace sveltor {
namespace {

using test::TBytes;
using test::TTempDir;

std::string Cwd() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

class MainWindow : public testing::Test {
protected:
    std::string OldCwd = Cwd();
    TTempDir Start;
    // The user's state folder, where the history goes when the start folder has none:
    // each test's own.
    TTempDir State;
    std::string StateHistory = State / "sveltor/dir.hst";
    std::string Music = Start / "music";
    const TBytes Song = test::MakeSong({.Quarters = 8});
    const TBytes Wrapped = test::Wrap(Song);
    std::unique_ptr<TSveltorMain> Window;
    TMediaPlayer::TDeviceFactory MakeDevice = [] {
        return std::make_unique<TFluidSequencer>(TSequencerOptions{.Drivers = {}});
    };

    void SetUp() override {
        ::mkdir(Music.c_str(), 0777);
        test::WriteBytes(Music + "/CLEAN.MID", Song);
        test::WriteBytes(Music + "/WRAPPED.MID", Wrapped);
        test::WriteBytes(Music + "/notes.txt", {'h', 'i'});
        ASSERT_EQ(::chdir(Start.Path().c_str()), 0);
        FirstActivateDone = false;
        if (const char* state = std::getenv("XDG_STATE_HOME"))
            OldState = state;
        ::setenv("XDG_STATE_HOME", State.Path().c_str(), 1);
    }
    void TearDown() override {
        test::CancelModalWaits();
        Window.reset();
        (void)!::chdir(OldCwd.c_str());
        ::setenv("XDG_STATE_HOME", OldState.c_str(), 1);
    }
    std::string OldState;

    void StartWindow() { StartWindow(MakeDevice); }
    void StartWindow(const TMediaPlayer::TDeviceFactory& makeDevice,
                     const std::string& startPath = {}) {
        Window = std::make_unique<TSveltorMain>(nullptr, makeDevice);
        if (!startPath.empty())
            Window->OpenAtStart(startPath);
        Window->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
    }
    QString Panel(std::size_t i) { return Window->StatusBar1->Panels[i].Text(); }
    // Presses Convert and confirms the backup dialog as it opens; the backup name it
    // showed.
    QString ConvertThroughTheDialog() {
        QString shown;
        test::WhenModal([&shown](QWidget* modal) {
            auto* dialog = static_cast<TForm2*>(modal);
            shown = dialog->Panel1->Caption();
            dialog->OKButton->click();
        });
        QTest::mouseClick(Window->ConvertButton, Qt::LeftButton);
        return shown;
    }
    // Opens the last outcome's details from the menu, as the user would; the box's text
    // and the details it shows open, then closes it.
    std::pair<QString, QString> OpenDetails() {
        std::pair<QString, QString> shown;
        EXPECT_TRUE(Window->Details1->isEnabled());
        test::WhenModal([&shown](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            shown = {box->text(), box->detailedText()};
            const auto* view = box->findChild<QTextEdit*>();
            EXPECT_TRUE(view != nullptr && view->isVisible()) << "the details shown";
            box->accept();
        });
        Window->Details1->trigger();
        return shown;
    }
    // Acts once a long task has begun, when the window takes no other work and its file
    // list is off: a timer on the window looks again until then, and goes with it.
    // The first look comes with the task's first step, which hands events on at once.
    void WhenRunning(std::function<void()> act, int ms = 0) {
        QTimer::singleShot(ms, Window.get(), [this, act = std::move(act)]() mutable {
            if (Window->FileListBox1->isEnabled())
                WhenRunning(std::move(act), 1);
            else
                act();
        });
    }
    void ClickFile(const char* name) {
        TFileListBox& list = *Window->FileListBox1;
        const auto found = list.findItems(QString::fromUtf8(name), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << name;
        list.scrollToItem(found[0]);
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                          list.visualItemRect(found[0]).center());
    }
};

TEST_F(MainWindow, RoadOfAConversion) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();

    // The first activation: the history applied, MIDI mode, Convert off.
    EXPECT_EQ(Window->windowTitle(), "Sveltor");
    EXPECT_EQ(Window->DirectoryListBox1->Directory(), Music);
    EXPECT_EQ(Cwd(), Music);
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.mid");
    EXPECT_EQ(Window->FileListBox1->count(), 2);
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_FALSE(Window->MediaPlayer1->isEnabled());
    EXPECT_TRUE(Window->RadioButton1->isChecked());
    EXPECT_EQ(Panel(0), "Ready");
    EXPECT_EQ(Panel(1), "Time:");
    EXPECT_TRUE(FirstActivateDone);

    // A wrapped file: the player refuses it, silently, and Convert is offered.
    ClickFile("WRAPPED.MID");
    EXPECT_EQ(Panel(0), QString::fromStdString(Music + "/WRAPPED.MID"));
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
    EXPECT_FALSE(Window->MediaPlayer1->isEnabled());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no message box";

    // Convert through the real dialog.
    const QString shownInDialog = ConvertThroughTheDialog();
    EXPECT_EQ(shownInDialog, "WRAPPED.MID.BAK");
    EXPECT_EQ(Panel(0), "Convert done.Made Backup");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_EQ(Window->FileListBox1->FileName(), "") << "the list was refreshed";
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID"), Song);
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID.BAK"), Wrapped);

    // Now clean: the player takes it and Convert stays off.
    ClickFile("WRAPPED.MID");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_TRUE(Window->MediaPlayer1->isEnabled());
    EXPECT_TRUE(Window->MediaPlayer1->IsUsable(TMediaPlayer::btPlay));
    EXPECT_FALSE(Window->MediaPlayer1->IsUsable(TMediaPlayer::btPause));

    // All files: the path shown, Convert on, the player left as it was.
    QTest::mouseClick(Window->RadioButton2, Qt::LeftButton, {}, QPoint(4, 8));
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.*");
    EXPECT_FALSE(Window->MediaPlayer1->isEnabled());
    ClickFile("notes.txt");
    EXPECT_EQ(Panel(0), QString::fromStdString(Music + "/notes.txt"));
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
    EXPECT_EQ(Window->MediaPlayer1->FileName(), Music + "/WRAPPED.MID");
    EXPECT_FALSE(Window->MediaPlayer1->isEnabled());

    // Convert on a file with no header.
    QTest::mouseClick(Window->ConvertButton, Qt::LeftButton);
    EXPECT_EQ(Panel(0), "File too small");
    EXPECT_TRUE(Window->ConvertButton->isEnabled());

    // Back to MIDI files: the player is enabled even with no new file.
    QTest::mouseClick(Window->RadioButton1, Qt::LeftButton, {}, QPoint(4, 8));
    EXPECT_TRUE(Window->MediaPlayer1->isEnabled());
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.mid");
}

// The window follows what the conversion did to the file, not whether it ended well: a
// file converted before a later step failed is shown as converted, and a file with no
// header is not offered again.
TEST_F(MainWindow, ConvertButtonAndListFollowTheFilesState) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    test::WriteBytes(Music + "/PLAIN.MID", TBytes(200, 'x'));
    StartWindow();
    QTest::mouseClick(Window->RadioButton2, Qt::LeftButton, {}, QPoint(4, 8));
    ClickFile("PLAIN.MID");
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    Window->ConvertButtonClick(nullptr);
    EXPECT_EQ(Panel(0), "No header");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());

    // The folder's flush after the exchange fails; the one before it, which puts the
    // backup's name on disk, succeeds.
    struct TFolderFlushFails : sys::TFaultHook {
        std::string Folder;
        int Flushes = 0;
        int Before(const char* call, const std::string& subject) override {
            return std::string(call) == "fsync" && subject == Folder && ++Flushes > 1 ? EIO : 0;
        }
    } hook;
    hook.Folder = Music;
    ClickFile("WRAPPED.MID");
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    test::WhenModal([](QWidget* modal) { static_cast<TForm2*>(modal)->OKButton->click(); });
    sys::FaultHook = &hook;
    EXPECT_THROW(Window->ConvertButtonClick(nullptr), EFinishError);
    sys::FaultHook = nullptr;
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID"), Song);
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_EQ(Window->FileListBox1->FileName(), "") << "the list was refreshed";
    EXPECT_EQ(Window->FileListBox1->findItems("WRAPPED.MID.BAK", Qt::MatchExactly).size(), 1);
}

// A backup name another file has is refused before the question, in the words a dry run
// uses: OK could only fail. The file and the other file are left as they were.
TEST_F(MainWindow, ATakenBackupNameIsRefusedBeforeTheQuestion) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    test::WriteBytes(Music + "/WRAPPED.MID.BAK", {'m', 'i', 'n', 'e'});
    StartWindow();
    ClickFile("WRAPPED.MID");
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    bool asked = false;
    test::WhenModal([&asked](QWidget* modal) {
        asked = true;
        modal->close();
    });
    try {
        Window->ConvertButtonClick(nullptr);
        ADD_FAILURE() << "converted with the backup name taken";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Cannot rename \"" + Music + "/WRAPPED.MID\" to \"" + Music +
                                   "/WRAPPED.MID.BAK\": File exists");
    }
    QTest::qWait(50);
    EXPECT_FALSE(asked) << "the question was asked";
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID"), Wrapped);
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID.BAK"), (TBytes{'m', 'i', 'n', 'e'}));
}

// Under "All files" a Mac file of any wrapper and name converts through the same
// dialog; a name that is no MIDI file's gives way to one that is, which the status names
// and the list shows, and the player then takes.
struct TWindowFormatCase {
    const char* Title;
    const char* Name;
    TBytes (*Make)(const TBytes& song);
    const char* NameAfter;
    // A MacBinary header in front of a *.mid file goes, and only it: the padding after
    // the data stays, as it always has.
    bool HeaderOnly = false;
};

const TWindowFormatCase WindowFormatCases[] = {
    {"MacBinaryTwoFromHcopy", "Song.mid.bin",
     [](const TBytes& d) { return test::HfsCopy(d, "-m"); }, "Song.mid"},
    {"BinHex", "Theme.hqx", [](const TBytes& d) { return test::BinHex(d); }, "Theme.mid"},
    {"AppleSingleWithoutExtension", "Tune",
     [](const TBytes& d) { return test::AppleSingle(d, 0x00020000); }, "Tune.mid"},
    {"Rmid", "Karaoke.rmi", [](const TBytes& d) { return test::Rmid(d); }, "Karaoke.mid"},
    {"MacBinaryOneInAMidName", "OLD.MID", [](const TBytes& d) { return test::MacBinary(d, 1); },
     "OLD.MID", true},
};

class MainWindowFormats : public MainWindow,
                          public testing::WithParamInterface<TWindowFormatCase> {};

TEST_P(MainWindowFormats, ConvertUnderAllFilesLeavesAPlayableMidiFile) {
    const TWindowFormatCase& c = GetParam();
    const TBytes original = c.Make(Song);
    test::WriteBytes(Music + "/" + c.Name, original);
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    QTest::mouseClick(Window->RadioButton2, Qt::LeftButton, {}, QPoint(4, 8));
    ClickFile(c.Name);
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    const QString shownInDialog = ConvertThroughTheDialog();

    const std::string name = c.Name, after = c.NameAfter;
    EXPECT_EQ(shownInDialog, QString::fromStdString(name + ".BAK"));
    EXPECT_EQ(Panel(0), name == after ? QString("Convert done.Made Backup")
                                      : QString::fromStdString("Convert done.Made Backup, now \"" +
                                                               after + "\""));
    EXPECT_EQ(test::ReadBytes(Music + "/" + after),
              c.HeaderOnly ? TBytes(original.begin() + 128, original.end()) : Song);
    EXPECT_EQ(test::ReadBytes(Music + "/" + name + ".BAK"), original);
    EXPECT_EQ(
        Window->FileListBox1->findItems(QString::fromStdString(after), Qt::MatchExactly).size(), 1);
    if (name != after) {
        EXPECT_FALSE(test::Exists(Music + "/" + name));
    }

    QTest::mouseClick(Window->RadioButton1, Qt::LeftButton, {}, QPoint(4, 8));
    ClickFile(c.NameAfter);
    EXPECT_FALSE(Window->ConvertButton->isEnabled()) << "the player takes the converted file";
    EXPECT_TRUE(Window->MediaPlayer1->IsUsable(TMediaPlayer::btPlay));
}

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowFormats, testing::ValuesIn(WindowFormatCases),
                         test::TCaseTitle());

// A file named on the command line, by a file manager's Open With, or dropped on the
// window is selected exactly as a click selects it, wherever the history pointed.
// Under all files a disk image says what it holds; Convert asks once and takes its songs
// out into a new folder, which the lists then show.
TEST_F(MainWindow, ADiskImagesSongsAreTakenOutAfterOneQuestion) {
    test::WriteBytes(Music + "/Songs.dsk",
                     test::HfsVolume("Songs", {{"Tune", Song}, {"Jazz:Blue", Wrapped}}));
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    QTest::mouseClick(Window->RadioButton2, Qt::LeftButton, {}, QPoint(4, 8));
    ClickFile("Songs.dsk");
    EXPECT_EQ(Panel(0).toStdString(),
              Music + "/Songs.dsk: an HFS volume \"Songs\", 2 MIDI files inside");
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
    EXPECT_EQ(OpenDetails().second.toStdString(), "Tune -> Tune.mid\nJazz/Blue -> Blue.mid");
    // A double-click on the status opens them too.
    bool opened = false;
    test::WhenModal([&opened](QWidget* modal) {
        opened = qobject_cast<QMessageBox*>(modal) != nullptr;
        static_cast<QDialog*>(modal)->accept();
    });
    QTest::mouseDClick(&Window->StatusBar1->Panels[0], Qt::LeftButton);
    EXPECT_TRUE(opened);

    QString asked;
    test::WhenModal([&asked](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        asked = box->text();
        box->button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(Window->ConvertButton, Qt::LeftButton);
    EXPECT_EQ(asked, "Take the 2 MIDI files out of \"Songs.dsk\" into \"Songs\"?");
    EXPECT_EQ(Panel(0), "Took 2 MIDI files out into \"Songs\"");
    EXPECT_EQ(Window->DirectoryListBox1->Directory(), Music + "/Songs");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_EQ(test::Snapshot(Music + "/Songs"),
              (std::map<std::string, TBytes>{{"Tune.mid", Song}, {"Jazz/Blue.mid", Song}}));

    // Once out, the image says so and offers nothing more.
    Window->DirectoryListBox1->SetDirectory(Music);
    ClickFile("Songs.dsk");
    EXPECT_EQ(Panel(0).toStdString(), Music + "/Songs.dsk: an HFS volume \"Songs\"; Its 2 MIDI "
                                              "files are out already, in \"Songs\"");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
}

// Several files chosen by Ctrl+A: Enter asks the backup question once, naming the first
// wrapped file, then converts every wrapped one; a summary box lists each file's outcome.
// A file whose backup name is taken is left as it was, and the others still convert.
TEST_F(MainWindow, ManyChosenFilesAreConvertedAfterOneQuestion) {
    test::WriteBytes(Music + "/A.MID", Wrapped);
    test::WriteBytes(Music + "/TAKEN.MID", Wrapped);
    test::WriteBytes(Music + "/TAKEN.MID.BAK", {'m', 'i', 'n', 'e'});
    test::WriteBytes(Music + "/TINY.MID", {'M', 'T'});
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    TFileListBox& list = *Window->FileListBox1;
    list.setFocus();
    QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Panel(0), "5 files chosen");
    ASSERT_TRUE(Window->ConvertButton->isEnabled());

    int questions = 0;
    QString proposed, summary, details;
    test::WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<TForm2*>(modal);
        ASSERT_NE(dialog, nullptr);
        ++questions;
        proposed = dialog->Panel1->Caption();
        test::WhenModal([&](QWidget* next) {
            auto* box = qobject_cast<QMessageBox*>(next);
            ASSERT_NE(box, nullptr) << "a second question";
            summary = box->text();
            details = box->detailedText();
            box->accept();
        });
        dialog->OKButton->click();
    });
    QTest::keyClick(&list, Qt::Key_Return);

    EXPECT_EQ(questions, 1);
    EXPECT_EQ(proposed, "A.MID.BAK + 2 more");
    EXPECT_EQ(summary, "Converted 2 of 5 files.");
    EXPECT_EQ(Panel(0), "Converted 2 of 5 files");
    const QStringList lines = details.split('\n');
    ASSERT_EQ(lines.size(), 5) << details.toStdString();
    EXPECT_EQ(lines[0].toStdString(), "A.MID: Convert done.Made Backup");
    // Shorter than a header: a clean song this small is too small to hold one.
    EXPECT_EQ(lines[1].toStdString(), "CLEAN.MID: File too small");
    EXPECT_EQ(lines[2].toStdString(), "TAKEN.MID: Cannot rename \"" + Music + "/TAKEN.MID\" to \"" +
                                          Music + "/TAKEN.MID.BAK\": File exists");
    EXPECT_EQ(lines[3].toStdString(), "TINY.MID: File too small");
    EXPECT_EQ(lines[4].toStdString(), "WRAPPED.MID: Convert done.Made Backup");
    for (const char* name : {"A.MID", "WRAPPED.MID"}) {
        EXPECT_EQ(test::ReadBytes(Music + "/" + name), Song) << name;
        EXPECT_EQ(test::ReadBytes(Music + "/" + name + ".BAK"), Wrapped) << name;
    }
    EXPECT_EQ(test::ReadBytes(Music + "/TAKEN.MID"), Wrapped);
    EXPECT_EQ(test::ReadBytes(Music + "/TAKEN.MID.BAK"), (TBytes{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(test::ReadBytes(Music + "/CLEAN.MID"), Song);
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_TRUE(list.isEnabled());
}

// Esc while many files convert stops after the file in hand: the first goes alone, and
// the rest are left as they were and listed so. Cancel converts nothing at all.
TEST_F(MainWindow, EscStopsARunOfManyAfterTheFileInHand) {
    for (const char* name : {"B.MID", "C.MID", "D.MID"})
        test::WriteBytes(Music + "/" + name, Wrapped);
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    TFileListBox& list = *Window->FileListBox1;
    list.selectAll();

    test::WhenModal([](QWidget* modal) { static_cast<TForm2*>(modal)->CancelButton->click(); });
    Window->ConvertButtonClick(nullptr);
    EXPECT_EQ(Panel(0), "Cancelled");
    for (const char* name : {"B.MID", "C.MID", "D.MID", "WRAPPED.MID"})
        EXPECT_EQ(test::ReadBytes(Music + "/" + name), Wrapped) << name;

    // Esc as soon as the run has begun.
    QString summary, details;
    test::WhenModal([&](QWidget* modal) {
        test::WhenModal([&](QWidget* next) {
            auto* box = static_cast<QMessageBox*>(next);
            summary = box->text();
            details = box->detailedText();
            box->accept();
        });
        WhenRunning([this] { QTest::keyClick(Window.get(), Qt::Key_Escape); });
        static_cast<TForm2*>(modal)->OKButton->click();
    });
    Window->ConvertButtonClick(nullptr);
    EXPECT_EQ(summary, "Converted 1 of 5 files, stopped by Esc.");
    EXPECT_EQ(test::ReadBytes(Music + "/B.MID"), Song);
    for (const char* name : {"C.MID", "D.MID", "WRAPPED.MID"}) {
        EXPECT_EQ(test::ReadBytes(Music + "/" + name), Wrapped) << name;
        EXPECT_TRUE(details.contains(QString(name) + ": Left as it was: stopped before it"))
            << details.toStdString();
    }
}

// Closing the window while many files convert waits for the files in hand: the run
// stops there, the summary says so, and then the window closes.
TEST_F(MainWindow, ClosingTheWindowDuringARunOfManyWaitsForTheFilesInHand) {
    for (const char* name : {"B.MID", "C.MID"})
        test::WriteBytes(Music + "/" + name, Wrapped);
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    Window->FileListBox1->selectAll();
    QString summary;
    test::WhenModal([&](QWidget* modal) {
        test::WhenModal([&](QWidget* next) {
            summary = static_cast<QMessageBox*>(next)->text();
            EXPECT_TRUE(Window->isVisible()) << "open until the summary is read";
            static_cast<QDialog*>(next)->accept();
        });
        WhenRunning([this] { EXPECT_FALSE(Window->close()) << "closed in the middle of a run"; });
        static_cast<TForm2*>(modal)->OKButton->click();
    });
    Window->ConvertButtonClick(nullptr);
    EXPECT_EQ(summary, "Converted 1 of 4 files, stopped as the window closes.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Window->isVisible(); }, 2000)) << "closed after";
    EXPECT_EQ(test::ReadBytes(Music + "/B.MID"), Song);
    for (const char* name : {"C.MID", "WRAPPED.MID"})
        EXPECT_EQ(test::ReadBytes(Music + "/" + name), Wrapped) << name;
}

// Taking songs out shows the same progress as converting many files, and Esc there
// stops it with nothing made.
TEST_F(MainWindow, EscStopsATakeOutWithNothingMade) {
    test::WriteBytes(Music + "/Songs.dsk",
                     test::HfsVolume("Songs", {{"Tune", Song}, {"Jazz:Blue", Wrapped}}));
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    QTest::mouseClick(Window->RadioButton2, Qt::LeftButton, {}, QPoint(4, 8));
    ClickFile("Songs.dsk");
    QString shown;
    test::WhenModal([&](QWidget* modal) {
        WhenRunning([&] {
            shown = Panel(0);
            QTest::keyClick(Window.get(), Qt::Key_Escape);
        });
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    Window->ConvertButtonClick(nullptr);
    EXPECT_EQ(shown, "Taking out Tune (1 of 2)");
    EXPECT_EQ(Panel(0), "Stopped: nothing was taken out");
    EXPECT_EQ(test::ListNames(Music),
              (std::vector<std::string>{"CLEAN.MID", "Songs.dsk", "WRAPPED.MID", "notes.txt"}));
    EXPECT_TRUE(Window->FileListBox1->isEnabled());
}

TEST_F(MainWindow, AFileNamedAtStartIsSelectedAsAClickWould) {
    test::WriteBytes(Start / "dir.hst", TBytes(Start.Path().begin(), Start.Path().end()));
    StartWindow(MakeDevice, Music + "/WRAPPED.MID");
    EXPECT_EQ(Window->DirectoryListBox1->Directory(), Music);
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.mid");
    EXPECT_EQ(Window->FileListBox1->FileName(), Music + "/WRAPPED.MID");
    EXPECT_EQ(Panel(0), QString::fromStdString(Music + "/WRAPPED.MID"));
    EXPECT_TRUE(Window->ConvertButton->isEnabled()) << "the player refused it";

    // A clean song: the player takes it, and Convert stays off.
    Window->Open(Music + "/CLEAN.MID");
    EXPECT_EQ(Window->FileListBox1->FileName(), Music + "/CLEAN.MID");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_TRUE(Window->MediaPlayer1->IsUsable(TMediaPlayer::btPlay));
}

// A file named at start that is not there says so; its folder is still opened.
TEST_F(MainWindow, AMissingFileNamedAtStartSaysSo) {
    test::WriteBytes(Start / "dir.hst", TBytes(Start.Path().begin(), Start.Path().end()));
    StartWindow(MakeDevice, Music + "/GONE.MID");
    EXPECT_EQ(Window->DirectoryListBox1->Directory(), Music);
    EXPECT_EQ(Panel(0).toStdString(),
              "Cannot open file \"" + Music + "/GONE.MID\": No such file or directory");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
}

// After the folder changes nothing is chosen, so Convert goes off.
TEST_F(MainWindow, ConvertGoesOffWhenTheFolderChanges) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    ClickFile("WRAPPED.MID");
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    Window->DirectoryListBox1->SetDirectory(Start.Path());
    EXPECT_EQ(Window->FileListBox1->FileName(), "");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
}

// The lists follow the folder: a file another program copies in appears, the selected
// file stays selected, and once it is removed Convert goes off; a subfolder made shows.
TEST_F(MainWindow, TheFileListFollowsChangesToTheFolder) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    ClickFile("WRAPPED.MID");
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    test::WriteBytes(Music + "/NEW.MID", Wrapped);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !Window->FileListBox1->findItems("NEW.MID", Qt::MatchExactly).isEmpty(); },
        5000));
    EXPECT_EQ(Window->FileListBox1->FileName(), Music + "/WRAPPED.MID");
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
    ASSERT_EQ(::unlink((Music + "/WRAPPED.MID").c_str()), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Window->ConvertButton->isEnabled(); }, 5000));
    EXPECT_EQ(Window->FileListBox1->FileName(), "");
    // The folder list too: a subfolder made shows.
    ASSERT_EQ(::mkdir((Music + "/Jazz").c_str(), 0777), 0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !Window->DirectoryListBox1->findItems("Jazz", Qt::MatchExactly).isEmpty(); },
        5000));
}

// A MIDI file opened, or dropped, while all files show goes back to the MIDI list, where
// it is previewed, as it would be when named at start.
TEST_F(MainWindow, AMidiFileOpenedUnderAllFilesIsPreviewed) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    QTest::mouseClick(Window->RadioButton2, Qt::LeftButton, {}, QPoint(4, 8));
    ASSERT_EQ(Window->FileListBox1->Mask(), "*.*");
    Window->Open(Music + "/CLEAN.MID");
    EXPECT_TRUE(Window->RadioButton1->isChecked());
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.mid");
    EXPECT_EQ(Window->FileListBox1->FileName(), Music + "/CLEAN.MID");
    EXPECT_TRUE(Window->MediaPlayer1->IsUsable(TMediaPlayer::btPlay)) << "previewed";
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
}

TEST_F(MainWindow, AFileTheMidiListDoesNotShowSwitchesToAllFiles) {
    test::WriteBytes(Music + "/Song.hqx", test::BinHex(Song));
    StartWindow(MakeDevice, Music + "/Song.hqx");
    EXPECT_TRUE(Window->RadioButton2->isChecked());
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.*");
    EXPECT_EQ(Window->FileListBox1->FileName(), Music + "/Song.hqx");
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
}

TEST_F(MainWindow, AFolderNamedAtStartIsOpenedWithNothingSelected) {
    StartWindow(MakeDevice, Music);
    EXPECT_EQ(Window->DirectoryListBox1->Directory(), Music);
    EXPECT_EQ(Window->FileListBox1->FileName(), "");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
}

TEST_F(MainWindow, ADroppedFileIsSelectedAsAClickWould) {
    StartWindow();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(Music + "/WRAPPED.MID")),
                  QUrl::fromLocalFile(QString::fromStdString(Music + "/CLEAN.MID"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(Window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(Window.get(), &drop);
    EXPECT_EQ(Window->FileListBox1->FileName(), Music + "/WRAPPED.MID") << "the first of them";
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
}

TEST_F(MainWindow, ExitWritesTheHistoryAndARestartAppliesIt) {
    StartWindow();
    Window->DirectoryListBox1->SetDirectory(Music);
    EXPECT_EQ(Cwd(), Music);
    QTest::mouseClick(Window->BitBtn1, Qt::LeftButton);
    EXPECT_FALSE(Window->isVisible());
    Window.reset(); // what the application object does at program end
    EXPECT_EQ(test::ReadBytes(StateHistory), TBytes(Music.begin(), Music.end()))
        << "in the user's state folder, made for the owner alone";
    struct stat st {};
    EXPECT_EQ(::stat((State / "sveltor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(test::Exists(Start / "dir.hst")) << "nothing is left in the start folder";

    ASSERT_EQ(::chdir(Start.Path().c_str()), 0);
    FirstActivateDone = false;
    StartWindow();
    EXPECT_EQ(Window->DirectoryListBox1->Directory(), Music);
}

TEST_F(MainWindow, LaterActivationsChangeNothing) {
    StartWindow();
    Window->FileListBox1->SetMask("*.*");
    Window->FormActivate(Window.get());
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.*");
}

// A song players refuse for small damage (its track has no End of Track): the preview
// refuses it too, so Convert is offered; Convert asks the backup question as for a
// header and mends it, the status saying what was mended; the preview then plays it.
// Damage that cannot be mended is said to be so, and the file is left alone.
TEST_F(MainWindow, ConvertMendsADamagedSongThroughTheBackupDialog) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    const TBytes broken = test::WithoutLastEndOfTrack(Song);
    test::WriteBytes(Music + "/BROKEN.MID", broken);
    TBytes hopeless = Song;
    hopeless[14 + 9] = 0x3C; // the first event's status byte, now data with none running
    hopeless[12] = 0xE7;     // and a time base in SMPTE frames, which nothing mends
    test::WriteBytes(Music + "/HOPELESS.MID", hopeless);
    StartWindow();

    ClickFile("BROKEN.MID");
    ASSERT_TRUE(Window->ConvertButton->isEnabled()) << "the preview refuses it";
    EXPECT_EQ(ConvertThroughTheDialog(), "BROKEN.MID.BAK");
    EXPECT_TRUE(Panel(0).startsWith("Convert done.Made Backup, mended: track "))
        << Panel(0).toStdString();
    EXPECT_TRUE(Panel(0).contains("has no End of Track event")) << Panel(0).toStdString();
    EXPECT_EQ(test::ReadBytes(Music + "/BROKEN.MID.BAK"), broken);
    EXPECT_EQ(test::ReadBytes(Music + "/BROKEN.MID"), Song) << "the End of Track back in place";
    // The whole outcome and what was mended, a line each, in the details box.
    const QString status = Panel(0);
    // The song's last track, its second, lost its End of Track: its data ends with the
    // file.
    const auto [text, details] = OpenDetails();
    EXPECT_EQ(text, status);
    EXPECT_EQ(details.toStdString(), "Mended: track 2 has no End of Track event (at byte " +
                                         std::to_string(broken.size()) + ")");
    ClickFile("BROKEN.MID");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_TRUE(Window->MediaPlayer1->isEnabled()) << "the preview plays it";
    EXPECT_FALSE(Window->Details1->isEnabled()) << "a new choice has no details";

    ClickFile("HOPELESS.MID");
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    QTest::mouseClick(Window->ConvertButton, Qt::LeftButton);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "nothing to ask";
    EXPECT_TRUE(Panel(0).contains(", damaged: its time base is SMPTE frames"))
        << Panel(0).toStdString();
    EXPECT_TRUE(Panel(0).contains("; an event without a status byte in track 1"))
        << Panel(0).toStdString();
    EXPECT_TRUE(Panel(0).endsWith("; it cannot be mended")) << Panel(0).toStdString();
    EXPECT_EQ(test::ReadBytes(Music + "/HOPELESS.MID"), hopeless);
    EXPECT_EQ(OpenDetails().second.split('\n').size(), 2);
}

// The whole road without a mouse: the file list has the focus, arrows choose a file as
// a click does, Enter on a wrapped one runs Convert, Enter in the dialog confirms it;
// Tab reaches Convert; typing a name's start finds the folder; Shift+F10 and the menu
// key open the popup menu with About highlighted.
TEST_F(MainWindow, TheKeyboardAloneConvertsAndReachesEveryPart) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    ::mkdir((Music + "/Alpha").c_str(), 0777);
    ::mkdir((Music + "/Beta").c_str(), 0777);
    StartWindow();
    TFileListBox& files = *Window->FileListBox1;
    EXPECT_EQ(QApplication::focusWidget(), &files) << "where the work starts";

    QTest::keyClick(&files, Qt::Key_Down);
    EXPECT_EQ(files.FileName(), Music + "/CLEAN.MID");
    EXPECT_FALSE(Window->ConvertButton->isEnabled()) << "the preview takes it";
    QTest::keyClick(&files, Qt::Key_Return);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "Enter does nothing here";

    QTest::keyClick(&files, Qt::Key_Down);
    EXPECT_EQ(Panel(0), QString::fromStdString(Music + "/WRAPPED.MID"));
    ASSERT_TRUE(Window->ConvertButton->isEnabled());
    QTest::keyClick(&files, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Window->ConvertButton)
        << QApplication::focusWidget()->objectName().toStdString();
    QTest::keyClick(Window->ConvertButton, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), &files);

    QString asked;
    test::WhenModal([&asked](QWidget* modal) {
        asked = modal->windowTitle();
        QTest::keyClick(modal, Qt::Key_Return);
    });
    QTest::keyClick(&files, Qt::Key_Return);
    EXPECT_EQ(asked, "MacBin Header Found");
    EXPECT_EQ(Panel(0), "Convert done.Made Backup");
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID"), Song);
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID.BAK"), Wrapped);
    EXPECT_TRUE(QTest::qWaitForWindowActive(Window.get())) << "the focus is back";

    // Alt+C presses Convert wherever the focus is; here there is nothing to convert.
    QTest::keyClick(Window.get(), Qt::Key_C, Qt::AltModifier);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    TDirectoryListBox& folders = *Window->DirectoryListBox1;
    folders.setFocus();
    QTest::keyClicks(&folders, "be");
    ASSERT_NE(folders.currentItem(), nullptr);
    EXPECT_EQ(folders.currentItem()->text(), "Beta") << "the name, without an indent";
    QTest::keyClick(&folders, Qt::Key_Return);
    EXPECT_EQ(folders.Directory(), Music + "/Beta");

    for (const bool menuKey : {false, true}) {
        if (menuKey) {
            // What Qt makes of the menu key, sent where it sends it: to the focused list,
            // which passes it on to its window.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(2, 2),
                                    folders.mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(&folders, &event);
        } else
            QTest::keyClick(&folders, Qt::Key_F10, Qt::ShiftModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Window->PopupMenu1->isVisible(); }, 2000))
            << (menuKey ? "menu key" : "Shift+F10");
        EXPECT_EQ(Window->PopupMenu1->activeAction(), Window->Version1);
        Window->PopupMenu1->close();
    }
}

// A list with the focus frames its current row, so a keyboard user sees where they are
// whatever the style makes of the selection.
TEST_F(MainWindow, ListWithTheFocusShowsItsCurrentRow) {
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    for (QListWidget* list : {static_cast<QListWidget*>(Window->DirectoryListBox1),
                              static_cast<QListWidget*>(Window->FileListBox1)}) {
        list->setCurrentRow(0);
        Window->BitBtn1->setFocus();
        const QImage without = list->viewport()->grab().toImage();
        list->setFocus();
        const QImage with = list->viewport()->grab().toImage();
        const QRect row = list->visualItemRect(list->currentItem());
        int differing = 0;
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = row.left(); x <= row.right(); ++x)
                differing += with.pixel(x, y) != without.pixel(x, y) ? 1 : 0;
        EXPECT_GE(differing, row.width()) << list->accessibleName().toStdString();
    }
}

TEST_F(MainWindow, AboutFromThePopupMenu) {
    StartWindow();
    bool centred = false;
    test::WhenModal([&](QWidget* modal) {
        EXPECT_EQ(modal, AboutBox);
        EXPECT_EQ(AboutBox->parentWidget(), Window.get()) << "owned by the main window";
        centred = AboutBox->Position == TForm::poScreenCenter;
        AboutBox->OKButton->click();
    });
    Window->Version1->trigger();
    EXPECT_TRUE(centred);
    EXPECT_EQ(AboutBox, nullptr);
    EXPECT_EQ(Window->Version1->text(), "About...");
    EXPECT_EQ(Window->PopupMenu, Window->PopupMenu1);
}

TEST_F(MainWindow, ClockShowsTheTimeOfDay) {
    StartWindow();
    Window->Timer1Timer(Window->Timer1);
    EXPECT_TRUE(QRegularExpression("^[ 12][0-9]:[0-5][0-9]:[0-5][0-9]$").match(Panel(1)).hasMatch())
        << Panel(1).toStdString();
    EXPECT_EQ(Window->Timer1->Interval(), 1000);
    EXPECT_TRUE(Window->Timer1->Enabled());
}

struct TClockCase {
    const char* Title;
    int H, M, S;
    const char* Text;
};

class Clock : public testing::TestWithParam<TClockCase> {};

TEST_P(Clock, FormatsLikeTwoDigitColumns) {
    EXPECT_EQ(ClockText(GetParam().H, GetParam().M, GetParam().S), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Times, Clock,
                         testing::Values(TClockCase{"Morning", 9, 5, 7, " 9:05:07"},
                                         TClockCase{"LastSecond", 23, 59, 59, "23:59:59"},
                                         TClockCase{"Midnight", 0, 0, 0, " 0:00:00"}),
                         test::TCaseTitle());

TEST_F(MainWindow, HistoryThatCannotBeEnteredIsShownOnceAndRepairedAtExit) {
    const std::string gone = Start / "gone";
    test::WriteBytes(Start / "dir.hst", TBytes(gone.begin(), gone.end()));
    QString shown;
    test::WhenModal([&](QWidget* modal) {
        shown = static_cast<QMessageBox*>(modal)->text();
        static_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
    });
    Window = std::make_unique<TSveltorMain>(nullptr, MakeDevice);
    Window->show();
    for (int i = 0; i < 100 && shown.isEmpty(); ++i)
        QTest::qWait(10);
    EXPECT_TRUE(shown.contains(QString::fromStdString(gone))) << shown.toStdString();

    // Closing the message box gives the window the focus back, which activates it again,
    // without a click: the activation runs its steps again, but the same broken history
    // is not read, and shown, over and over.
    for (int i = 0; i < 100 && !FirstActivateDone; ++i)
        QTest::qWait(10);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(FirstActivateDone);
    EXPECT_EQ(Window->FileListBox1->Mask(), "*.mid");
    EXPECT_EQ(Window->DirectoryListBox1->Directory(), Start.Path());

    // At exit the history is written anew, which repairs it.
    Window.reset();
    EXPECT_EQ(test::ReadBytes(Start / "dir.hst"), TBytes(Start.Path().begin(), Start.Path().end()));
}

TEST_F(MainWindow, NoUsableSequencerMeansNoWindow) {
    // No SoundFont anywhere: FluidSynth's own default is pointed away as well.
    const std::string config = Start / "fluidsynth.conf";
    const std::string line = "set synth.default-soundfont /nonexistent/GM.sf2\n";
    test::WriteBytes(config, TBytes(line.begin(), line.end()));
    MakeDevice = [config] {
        return std::make_unique<TFluidSequencer>(TSequencerOptions{
            .Places = {.Files = {}, .Folders = {}}, .ConfigFile = config, .Drivers = {}});
    };
    TSveltorMain* window = nullptr;
    EXPECT_THROW(Application->CreateForm(window, MakeDevice), EMCIDeviceError);
    EXPECT_EQ(window, nullptr);
    // The same when the sequencer was being made ahead, as at start-up.
    {
        TSequencerAhead ahead(MakeDevice);
        EXPECT_THROW(Application->CreateForm(window, ahead.Maker()), EMCIDeviceError);
    }
    EXPECT_EQ(window, nullptr);
    EXPECT_FALSE(test::Exists(Start / "dir.hst")) << "no history is written";
}

// Made ahead, the sequencer is made once, on a thread of its own, and it is the one
// that judges the window's files.
TEST_F(MainWindow, SequencerMadeAheadIsTheWindowsOwn) {
    std::atomic<int> made{0};
    std::thread::id madeOn;
    MakeDevice = [&] {
        ++made;
        madeOn = std::this_thread::get_id();
        return std::make_unique<TFluidSequencer>(TSequencerOptions{.Drivers = {}});
    };
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    {
        TSequencerAhead ahead(MakeDevice);
        StartWindow(ahead.Maker());
    }
    EXPECT_EQ(made, 1);
    EXPECT_NE(madeOn, std::this_thread::get_id());
    ClickFile("WRAPPED.MID");
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
    ClickFile("CLEAN.MID");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    EXPECT_EQ(made, 1);
}

// No sound server and no sound card: the window works, and Play is a refused press.
TEST_F(MainWindow, WithoutAudioOutputFilesAreStillJudgedAndConverted) {
    MakeDevice = [] {
        return std::make_unique<TFluidSequencer>(TSequencerOptions{.Drivers = {"no-such-driver"}});
    };
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();

    ClickFile("CLEAN.MID");
    EXPECT_FALSE(Window->ConvertButton->isEnabled());
    TMediaPlayer& strip = *Window->MediaPlayer1;
    ASSERT_TRUE(strip.isEnabled());
    QTest::mouseClick(&strip, Qt::LeftButton, {}, strip.ButtonRect(TMediaPlayer::btPlay).center());
    EXPECT_TRUE(strip.IsUsable(TMediaPlayer::btPlay)) << "the press changed nothing";
    EXPECT_FALSE(strip.IsUsable(TMediaPlayer::btPause));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "and showed nothing";

    ClickFile("WRAPPED.MID");
    EXPECT_TRUE(Window->ConvertButton->isEnabled());
    test::WhenModal([](QWidget* modal) { static_cast<TForm2*>(modal)->OKButton->click(); });
    QTest::mouseClick(Window->ConvertButton, Qt::LeftButton);
    EXPECT_EQ(Panel(0), "Convert done.Made Backup");
    EXPECT_EQ(test::ReadBytes(Music + "/WRAPPED.MID"), Song);
}

TEST_F(MainWindow, LayoutAsDesigned) {
    StartWindow();
    EXPECT_EQ(Window->size(), QSize(400, 273));
    EXPECT_EQ(Window->ConvertButton->geometry(), QRect(8, 8, 25, 25));
    EXPECT_EQ(Window->ConvertButton->Hint(), "Do Operation");
    EXPECT_EQ(Window->ConvertButton->toolTip(), "Do Operation (Alt+C)") << "with its key";
    EXPECT_EQ(Window->FileListBox1->geometry(), QRect(8, 40, 145, 209));
    EXPECT_EQ(Window->DirectoryListBox1->geometry(), QRect(168, 40, 217, 97));
    EXPECT_EQ(Window->BitBtn1->geometry(), QRect(304, 216, 75, 25));
    EXPECT_EQ(Window->BitBtn1->text(), "E&xit");
    EXPECT_EQ(Window->Panel1->geometry(), QRect(168, 144, 129, 49));
    EXPECT_EQ(Window->RadioButton1->geometry(), QRect(16, 8, 97, 17));
    EXPECT_EQ(Window->RadioButton2->geometry(), QRect(16, 24, 81, 17));
    EXPECT_EQ(Window->DriveComboBox1->geometry(), QRect(168, 16, 217, 18));
    EXPECT_EQ(Window->MediaPlayer1->geometry(), QRect(168, 216, 85, 25));
    EXPECT_EQ(Window->StatusBar1->geometry(), QRect(0, 254, 400, 19));
    EXPECT_EQ(Window->StatusBar1->Panels[0].Width(), 320);
    const QImage glyph = ConvertGlyph().toImage();
    EXPECT_EQ(glyph.size(), QSize(32, 16));
    EXPECT_EQ(qAlpha(glyph.pixel(0, 15)), 0) << "the olive background is transparent";
    EXPECT_EQ(ProgramIconPicture().size(), QSize(32, 32));

    Window->resize(500, 400);
    EXPECT_EQ(Window->StatusBar1->geometry(), QRect(0, 381, 500, 19))
        << "only the status bar follows";
    EXPECT_EQ(Window->BitBtn1->geometry(), QRect(304, 216, 75, 25));
}

// A right click on the control a row names, given to the window as the X server gives it,
// so that Qt picks the widget itself.
struct TRightClickCase {
    const char* Title;
    QWidget* (*Control)(TSveltorMain&);
};

const TRightClickCase RightClickCases[] = {
    {"FormBackground", [](TSveltorMain& w) -> QWidget* { return &w; }},
    {"DisabledConvertButton", [](TSveltorMain& w) -> QWidget* { return w.ConvertButton; }},
    {"DriveBox", [](TSveltorMain& w) -> QWidget* { return w.DriveComboBox1; }},
    {"FileList", [](TSveltorMain& w) -> QWidget* { return w.FileListBox1->viewport(); }},
    {"DirectoryList", [](TSveltorMain& w) -> QWidget* { return w.DirectoryListBox1->viewport(); }},
    {"DisabledPlayer", [](TSveltorMain& w) -> QWidget* { return w.MediaPlayer1; }},
    {"RadioButton", [](TSveltorMain& w) -> QWidget* { return w.RadioButton2; }},
    {"ExitButton", [](TSveltorMain& w) -> QWidget* { return w.BitBtn1; }},
    {"StatusBar", [](TSveltorMain& w) -> QWidget* { return &w.StatusBar1->Panels[0]; }},
};

class MainWindowRightClick : public MainWindow,
                             public testing::WithParamInterface<TRightClickCase> {};

TEST_P(MainWindowRightClick, OpensThePopupMenuAtTheMouse) {
    StartWindow();
    QWidget* control = GetParam().Control(*Window);
    // The form's own background: a spot no control covers.
    const QPoint at = control == Window.get()
                          ? QPoint(100, 20)
                          : control->mapTo(Window.get(), control->rect().center());
    ASSERT_EQ(Window->childAt(at) == nullptr, control == Window.get())
        << "the spot is the control's";
    QTest::mouseClick(Window->windowHandle(), Qt::RightButton, {}, at);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Window->PopupMenu1->isVisible(); }, 1000));
    // At the mouse: a corner there, or moved aside as far as the screen's edge demands.
    EXPECT_TRUE(
        Window->PopupMenu1->geometry().adjusted(-2, -2, 2, 2).contains(Window->mapToGlobal(at)))
        << "at the mouse";
    Window->PopupMenu1->hide();
}

INSTANTIATE_TEST_SUITE_P(Controls, MainWindowRightClick, testing::ValuesIn(RightClickCases),
                         test::TCaseTitle());

// A wider window gives its room to the messages, whose whole text is also the tooltip.
TEST_F(MainWindow, TheMessagesPanelTakesTheRoomAWiderWindowAddsAndTellsItsWholeText) {
    StartWindow();
    TStatusPanel& messages = Window->StatusBar1->Panels[0];
    EXPECT_EQ(messages.width(), 320) << "as designed";
    Window->resize(900, 273);
    QApplication::processEvents();
    EXPECT_EQ(messages.width(), 820);
    const QString longText = QString("Convert done.Made Backup, mended: ") + QString(200, 'x');
    messages.SetText(longText);
    EXPECT_EQ(messages.toolTip(), longText);
}

TEST_F(MainWindow, ListRowsAreSixteenPixelsHigh) {
    ::mkdir((Music + "/sub").c_str(), 0777);
    test::WriteBytes(Start / "dir.hst", TBytes(Music.begin(), Music.end()));
    StartWindow();
    ASSERT_GT(Window->FileListBox1->count(), 1);
    ASSERT_GT(Window->DirectoryListBox1->count(), 1);
    for (QListWidget* list : {static_cast<QListWidget*>(Window->FileListBox1),
                              static_cast<QListWidget*>(Window->DirectoryListBox1)}) {
        EXPECT_EQ(list->visualItemRect(list->item(0)).height(), 16)
            << list->objectName().toStdString();
        EXPECT_EQ(list->visualItemRect(list->item(1)).top(),
                  list->visualItemRect(list->item(0)).top() + 16);
    }
}

TEST_F(MainWindow, ClockShowsWholeBesideTheSizeGrip) {
    StartWindow();
    TStatusPanel& messages = Window->StatusBar1->Panels[0];
    TStatusPanel& clock = Window->StatusBar1->Panels[1];
    messages.SetText(QString(200, QLatin1Char('W')));
    clock.SetText(QStringLiteral("23:59:59"));
    QApplication::processEvents();
    EXPECT_EQ(messages.geometry(), QRect(0, messages.y(), 320, messages.height()));
    EXPECT_GT(clock.geometry().left(), messages.geometry().right()) << "no overlap";
    const int needed = clock.fontMetrics().horizontalAdvance(clock.text());
    EXPECT_GE(clock.contentsRect().width() - Window->StatusBar1->GripWidth(), needed)
        << "the clock is not clipped, beside the size grip";
}

// Made smaller than its design, the window's status bar lies over the controls it meets
// and hides them: none shows through it.
TEST_F(MainWindow, StatusBarCoversWhatItMeetsInASmallWindow) {
    StartWindow();
    Window->resize(300, 150);
    QApplication::processEvents();
    TStatusBar* bar = Window->StatusBar1;
    EXPECT_TRUE(bar->autoFillBackground());
    for (const int x : {20, 200}) {
        const QPoint at(x, bar->y() + bar->height() / 2);
        QWidget* top = Window->childAt(at);
        EXPECT_TRUE(top == bar || bar->isAncestorOf(top))
            << x << ": " << (top != nullptr ? top->metaObject()->className() : "nothing");
    }
}

} // namespace
} // namespace sveltor
