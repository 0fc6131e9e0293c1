// The application object: the message loop, hints and the program's icon.
#include "Application.h"

#include "Ansi.h"
#include "Forms.h"
#include "files/Exception.h"

#include <QMessageBox>

namespace sveltor {

TApplication* Application = nullptr;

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

void TApplication::ShowException(const std::exception& e) {
    if (dynamic_cast<const EAbort*>(&e) != nullptr)
        return;
    // On the window the user is at, or else the main form: a box without a parent opens
    // wherever the window manager puts new windows, away from the program.
    QWidget* parent = activeWindow() != nullptr ? activeWindow() : FMainForm;
    QMessageBox box(QMessageBox::Critical, Title(), FromAnsi(e.what()) + ".", QMessageBox::Ok,
                    parent);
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
