// The application object: the message loop, hints and the program's icon.
#include "Application.h"

#include "Accessible.h"
#include "Ansi.h"
#include "Forms.h"
#include "files/Exception.h"

#include <QMessageBox>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace sveltor {

TApplication* Application = nullptr;

namespace {

// The signal handler's way into the message loop: a byte down a pipe, which is all a
// handler may safely do.
int SignalPipe[2] = {-1, -1};
std::atomic<int> SignalsArrived{0};

extern "C" void OnTerminationSignal(int signal) {
    // A program that does not end on the first gets the default the second time.
    if (SignalsArrived.fetch_add(1) > 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const int saved = errno;
    const char byte = 1;
    (void)!::write(SignalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    Application = this;
    // The main form's closing ends the loop; the forms' own closing rules decide.
    setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication() {
    DestroyForms();
    Application = nullptr;
}

void TApplication::Initialize() {
    InstallFontSubstitutes();
}

void TApplication::Adopt(TForm* form) {
    FForms.push_back(form);
    if (FMainForm == nullptr) {
        FMainForm = form;
        connect(form, &QDialog::finished, this, &QApplication::quit);
    }
}

void TApplication::Run() {
    if (FMainForm == nullptr)
        return;
    FMainForm->show();
    exec();
}

void TApplication::EndOnTerminationSignals() {
    if (SignalPipe[0] >= 0 || ::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(SignalPipe[0], &byte, 1) > 0) {
        }
        FEndRequested = true;
        // Every loop ends, a modal dialog's too, and Run returns.
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

void TApplication::ShowException(const std::exception& e) {
    if (dynamic_cast<const EAbort*>(&e) != nullptr)
        return;
    // On the window the user is at, or else the main form: a box without a parent opens
    // wherever the window manager puts new windows, away from the program.
    QWidget* parent = activeWindow() != nullptr ? activeWindow() : FMainForm;
    QMessageBox box(QMessageBox::Critical, Title(), FromAnsi(e.what()) + ".", QMessageBox::Ok,
                    parent);
    Announce(parent, box.text(), TPoliteness::Assertive);
    box.setWindowTitle(Title());
    RunModal(box);
}

void TApplication::HandleException(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& shown) {
        ShowException(shown);
    }
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowException(e);
    }
    return false;
}

void TApplication::DestroyForms() noexcept {
    // In reverse order of creation, so the main form, made first, goes last.
    while (!FForms.empty()) {
        TForm* form = FForms.back();
        FForms.pop_back();
        if (form == FMainForm)
            FMainForm = nullptr;
        delete form;
    }
}

} // namespace sveltor
