// Writes PNG pictures of the program's windows for the README and the software centres:
// each window is shown on the X server DISPLAY names, framed by its window manager, and
// the screen is grabbed where the frame lies, title bar and all. The main window shows
// the folder it is started in; scripts/screenshots makes a tidy one.
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include "FluidSequencer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QStyle>

#include <fstream>

#include <cstdio>
#include <cstdlib>

using namespace sveltor;

namespace {

bool Save(QWidget& window, const QDir& folder, const char* name) {
    window.show();
    window.activateWindow();
    // The frame is known once the window manager has put it round the window; then the
    // window is given time to paint in it.
    QDeadlineTimer framed(5000);
    while (window.frameGeometry() == window.geometry() && !framed.hasExpired())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    QDeadlineTimer painted(700);
    while (!painted.hasExpired())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    const QRect frame = window.frameGeometry();
    const QPixmap picture =
        window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    window.hide();
    const QString path = folder.filePath(QString::fromUtf8(name));
    if (!picture.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    // The argument: where the pictures go.
    const QDir folder(
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs")).absolutePath());

    bool ok = true;
    // Two clean songs and two still wrapped, alternating, in the current directory.
    const std::string clean("MThd\0\0\0\6\0\0\0\1\1\340MTrk\0\0\0\4\0\377\57\0", 26);
    int i = 0;
    for (const char* name : {"BALLAD.MID", "JAZZ.MID", "RAGTIME.MID", "WALTZ.MID"}) {
        std::ofstream file(name, std::ios::binary);
        file << (i++ % 2 == 0 ? clean : std::string(128, '\0') + clean);
    }
    const TMediaPlayer::TDeviceFactory makeDevice = [] {
        return std::make_unique<TFluidSequencer>(TSequencerOptions{.Drivers = {}});
    };
    // The main window with a wrapped file chosen, Convert on; then on a dark palette, as
    // dark desktop themes give one (Qt derives the rest from two colours), with a clean
    // song in the player.
    for (const bool dark : {false, true}) {
        if (dark)
            QApplication::setPalette(QPalette(QColor(60, 60, 64), QColor(45, 45, 48)));
        TSveltorMain window(nullptr, makeDevice);
        window.show();
        QDeadlineTimer deadline(2000);
        while (!FirstActivateDone && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        window.FileListBox1->setCurrentRow(dark ? 0 : 1);
        window.FileListBox1Click(window.FileListBox1);
        window.Timer1Timer(&window);
        ok = Save(window, folder, dark ? "main-window-dark.png" : "main-window.png") && ok;
        FirstActivateDone = false;
    }
    QApplication::setPalette(QApplication::style()->standardPalette());

    TSplitPath parts("/home/user/Music/Mac songs/JAZZ.MID", ProgramCodePage());
    TForm2 backup(nullptr);
    backup.SetupBackupNames(parts);
    ok = Save(backup, folder, "backup-dialog.png") && ok;

    TAboutBox about(nullptr);
    ok = Save(about, folder, "about-box.png") && ok;
    return ok ? 0 : 1;
}
