// The window program's main: the application, the main window and the message loop.
#include "Application.h"
#include "SequencerAhead.h"
#include "SequencerModule.h"
#include "StartupArgs.h"
#include "Unit1.h"
#include "files/Exception.h"
#include "files/ForeignHome.h"

#include <clocale>
#include <cstdio>

using namespace sveltor;

int main(int argc, char** argv) {
    // File names are in the locale's code page; the core reads it from LC_CTYPE.
    std::setlocale(LC_ALL, "");
    // Before any library or thread looks at HOME.
    if (const std::string setAside = SetAsideForeignHome(); !setAside.empty())
        std::fprintf(stderr, "sveltor: %s\n", setAside.c_str());
    if (const int answer = EarlyAnswer(argc, argv); answer != 0)
        return answer < 0 ? 0 : answer;
    // The synthesizer module and its SoundFont load on a thread of their own while the
    // application and the window are made.
    TSequencerAhead sequencer([] { return LoadSequencerModule(); });
    TApplication application(argc, argv);
    application.EndOnTerminationSignals();
    // Shells find the window's desktop entry, its name and icon, by the desktop id: on
    // Wayland as the app id, on X11 as WM_CLASS's class, which Qt takes from the
    // application's name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.sveltor.sveltor"));
    QCoreApplication::setApplicationName(QStringLiteral("org.sveltor.sveltor"));
    const std::optional<std::string> start = StartPath(argc, argv);
    if (!start)
        return 2;
    try {
        Application->Initialize();
        Application->SetTitle(QStringLiteral("Mac binaryheader kelpo"));
        Application->CreateForm(SveltorMain, sequencer.Maker());
        if (!start->empty())
            SveltorMain->OpenAtStart(*start);
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(e);
    }
    return 0;
}
