// The application object: the message loop, hints and the program's icon.
#pragma once

#include <QApplication>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace sveltor {

class TForm;

// The application object: owns the forms it creates, runs the message loop, and shows
// every exception that escapes an event handler, then goes on with the next event.
class TApplication : public QApplication {
    Q_OBJECT

public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Sets up what every window needs before the first is made: the fonts.
    void Initialize();

    // The caption of the exception display. It is not Qt's application display name,
    // which Qt would append to every window's title on X11 and Wayland.
    QString Title() const { return FTitle; }
    void SetTitle(const QString& title) { FTitle = title; }

    // Makes a form owned by the application, with the constructor's arguments after its
    // owner, and stores it in reference; the first becomes the main form. When the
    // constructor fails, reference is put back to null and the exception goes on.
    template <class T, class... TArgs> void CreateForm(T*& reference, TArgs&&... args) {
        reference = nullptr;
        try {
            reference = new T(nullptr, std::forward<TArgs>(args)...);
        } catch (...) {
            reference = nullptr;
            throw;
        }
        Adopt(reference);
    }
    TForm* MainForm() const noexcept { return FMainForm; }

    // Shows the main form and processes events until it is closed.
    void Run();
    // Makes SIGTERM, SIGHUP and SIGINT end the message loop as closing the main form
    // does, so the forms are destroyed and save what they keep (a logout, kill, Ctrl+C in
    // the terminal). A second such signal ends the program at once, as by default.
    void EndOnTerminationSignals();
    // Whether such a signal has asked the program to end: a long task that processes
    // events itself stops at its next safe point.
    bool EndRequested() const noexcept { return FEndRequested; }

    // The exception display: a message box with the critical icon and one OK button,
    // captioned with the title, whose text is the message and a full stop. EAbort shows
    // nothing.
    void ShowException(const std::exception& e);
    // Shows the exception in flight; for catch blocks.
    void HandleException(std::exception_ptr e);

    // Where events are dispatched: an exception out of a handler is shown here.
    bool notify(QObject* receiver, QEvent* event) override;

    // Destroys the forms the application owns, the main form last.
    void DestroyForms() noexcept;

private:
    void Adopt(TForm* form);

    QString FTitle;
    std::vector<TForm*> FForms;
    TForm* FMainForm = nullptr;
    bool FEndRequested = false;
};

// The one application object, while it exists.
extern TApplication* Application;

} // namespace sveltor
