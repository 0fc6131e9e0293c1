// Writes PNG pictures of the program's windows, for the README, and the program's icon:
// each window is laid out for real on the offscreen platform and grabbed. The main
// window shows a demo folder of its own.
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include "FluidSequencer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QStyle>
#include <QTemporaryDir>

#include <fstream>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

using namespace sveltor;

namespace {

bool Save(QWidget& window, const QDir& folder, const char* name) {
    window.show();
    QApplication::processEvents();
    const QString path = folder.filePath(QString::fromUtf8(name));
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // Arguments: where the pictures go, and where the icon goes.
    const QDir folder(
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs")).absolutePath());
    const QString iconFolder =
        argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).absolutePath() : QString();

    bool ok = true;
    QTemporaryDir demo;
    // Two clean songs and two still wrapped, alternating.
    const std::string clean("MThd\0\0\0\6\0\0\0\1\1\340MTrk\0\0\0\4\0\377\57\0", 26);
    int i = 0;
    for (const char* name : {"BALLAD.MID", "JAZZ.MID", "RAGTIME.MID", "WALTZ.MID"}) {
        std::ofstream file(demo.filePath(QString::fromUtf8(name)).toStdString(), std::ios::binary);
        file << (i++ % 2 == 0 ? clean : std::string(128, '\0') + clean);
    }
    if (::chdir(demo.path().toLocal8Bit().constData()) != 0)
        return 1;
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
    if (!iconFolder.isEmpty())
        ok = ProgramIconPicture().save(iconFolder + "/sveltor.png") && ok;

    TSplitPath parts("/home/user/Music/SONG.MID", ProgramCodePage());
    TForm2 backup(nullptr);
    backup.SetupBackupNames(parts);
    ok = Save(backup, folder, "backup-dialog.png") && ok;

    TAboutBox about(nullptr);
    ok = Save(about, folder, "about-box.png") && ok;
    return ok ? 0 : 1;
}
