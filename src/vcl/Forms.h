// Forms and modal dialogs of the component layer, with the layer's rules.
#pragma once

// The component layer: small classes on Qt Widgets that behave as the classic
// components the windows were designed with. Its rules:
// - Each control is the Qt widget it derives from, and Qt's API is its API: enabled,
//   text, geometry and the rest are set and read through Qt. Qt's setter may do less
//   than the component must, as when a press is dropped while the media-player strip
//   is disabled. The control then does the rest in Qt's change events, so no second
//   setter can be bypassed.
// - A property the designs name (Caption, Hint, Picture) is a Name()/SetName() pair
//   that does exactly what Qt's setter does, never more. What Qt lacks is added the
//   same way; an event is a public TNotifyEvent On<Event> member, run with the control
//   as the sender.
// - Positions and sizes are pixels at 96 dpi, as designed; Qt's scaling does the rest.
// - Modal results are mrOk and mrCancel; a form's events reach the exception display of
//   the application object, never a handler's own message box.

#include <QDialog>

#include <functional>

class QMenu;
class QScreen;

namespace sveltor {

// The handler of a component's event; sender is the component.
using TNotifyEvent = std::function<void(QObject* sender)>;

// Modal results: 1 confirms, 2 cancels.
inline constexpr int mrNone = 0, mrOk = 1, mrCancel = 2;

// Installs the font substitutes the forms' designed fonts need on Linux: the Japanese
// proportional UI font becomes IPAPGothic, FixedSys a fixed-pitch font. Safe to call
// again.
void InstallFontSubstitutes();

// The designed UI font: "ＭＳ Ｐゴシック", characters 12 pixels high.
QFont DesignedFont();
// The designed fixed font: "FixedSys", characters 12 pixels high.
QFont FixedSysFont();

// Where a window of frame's size goes so that it lies inside available: where frame is,
// moved in as little as it takes; a window larger than available keeps its top-left
// corner inside.
QPoint KeepOnScreen(const QRect& frame, const QRect& available);

// Gives the focus back to owner's window once a modal window over it has closed.
void ReturnFocusTo(QWidget* owner);
// Runs a message box or other dialog modally: it asks for the focus as it shows, and its
// owner gets the focus back after. Its result.
int RunModal(QDialog& dialog);

// A form: a top-level window laid out in pixels at 96 dpi, run modally by ShowModal.
// At its designed position it is moved as little as it takes to lie on the screen.
// Closing it by its close box gives mrCancel; Esc closes it only when it has a cancel
// button, and Enter presses the default button.
class TForm : public QDialog {
    Q_OBJECT

public:
    enum TPosition { poDesigned, poScreenCenter };
    enum TBorderStyle { bsSizeable, bsDialog };

    explicit TForm(QWidget* owner);
    ~TForm() override;

    // Raised each time the form becomes the active window. The first time is owed once
    // the form is shown: when it cannot get the focus (no window manager gives it, or
    // one refuses it), it is raised all the same, once, a moment after the show.
    TNotifyEvent OnActivate;
    // Raised once as the form goes, while all its components still exist. An exception
    // from it is shown, and the destruction goes on.
    TNotifyEvent OnDestroy;
    // Opened by a right click anywhere on the form or its components, disabled ones and
    // those with a menu of their own included, and by the menu key and Shift+F10.
    QMenu* PopupMenu = nullptr;
    // How long a shown form waits for the focus before its first activation runs anyway.
    static constexpr int FirstActivationWaitMs = 300;

    // Finishes the form once its components are built: labels take their text's width.
    void Loaded();
    // Shows the form modally and returns its modal result; the owner's window has the
    // focus again afterwards.
    int ShowModal();
    int ModalResult() const noexcept { return result(); }

    TPosition Position = poDesigned;
    // Fixed size, a close box, no minimize or maximize.
    void SetBorderStyle(TBorderStyle style);
    // Keeps the window above the others while it is open.
    void SetStayOnTop(bool onTop);

protected:
    // Runs OnDestroy, once. A form with an OnDestroy that reads its own members calls this
    // first thing in its destructor, while they still exist.
    void DoDestroy() noexcept;

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    bool HasCancelButton() const;
    // Where Position puts a frame on screen: centred, or where it stands; moved in as
    // little as it takes to lie on the screen.
    QPoint PlaceIn(QRect frame, const QScreen& screen) const;
    // Moves the form where Position puts it, before it is shown: its frame as the widget
    // knows it.
    void PlaceOn(const QScreen& screen);
    // Moves the shown form where Position puts it: its frame as the window system knows
    // it now.
    void PlaceFramed(const QScreen& screen);
    // True once the window manager has given the form's window a frame.
    bool IsFramed() const;
    // Opens PopupMenu for the keyboard: at the focused control, its first item active.
    void PopupByKey();
    TBorderStyle FBorderStyle = bsSizeable;
    void Activated();
    bool FDestroyed = false;
    bool FShown = false;
    bool FActivated = false;
    // Centred before the window manager's frame was known: centred again once it is.
    bool FCentredUnframed = false;
};

} // namespace sveltor
