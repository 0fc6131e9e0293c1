// Forms and modal dialogs, as the classic components behave.
#include "Forms.h"

#include "Accessible.h"
#include "Application.h"
#include "StdCtrls.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace sveltor {

namespace {
const QString DesignedFamily = QStringLiteral("ＭＳ Ｐゴシック");
const QString FixedSysFamily = QStringLiteral("FixedSys");
} // namespace

void InstallFontSubstitutes() {
    // fonts-ipafont-gothic ships no alias of its own for the Windows names.
    QFont::insertSubstitutions(DesignedFamily,
                               {QStringLiteral("IPAPGothic"), QStringLiteral("sans-serif")});
    QFont::insertSubstitutions(FixedSysFamily,
                               {QStringLiteral("IPAGothic"), QStringLiteral("DejaVu Sans Mono"),
                                QStringLiteral("monospace")});
}

QFont DesignedFont() {
    QFont font(DesignedFamily);
    font.setPixelSize(12);
    return font;
}

QFont FixedSysFont() {
    QFont font(FixedSysFamily);
    font.setPixelSize(12);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

TForm::TForm(QWidget* owner) : QDialog(owner) {
    InstallFontSubstitutes();
    InstallAccessibility();
    setFont(DesignedFont());
    // Qt turns only the menu key into a context-menu event; Shift+F10 is the other key
    // desktops use for it.
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    connect(menuKey, &QShortcut::activated, this, &TForm::PopupByKey);
}

void ReturnFocusTo(QWidget* owner) {
    // With a window manager this is its job; without one nobody gives the focus back,
    // and keys would go nowhere until a click.
    if (owner != nullptr && owner->window()->isVisible())
        owner->window()->activateWindow();
}

int RunModal(QDialog& dialog) {
    QWidget* owner = dialog.parentWidget();
    QTimer::singleShot(0, &dialog, [&dialog, owner] {
        // Qt places a message box on its owner by the size it had before its text was laid
        // out, 40 px too high: once shown, it is centred on the owner by its own size.
        if (owner != nullptr && qobject_cast<QMessageBox*>(&dialog) != nullptr) {
            const QRect frame = dialog.frameGeometry();
            dialog.move(owner->frameGeometry().center() -
                        QPoint(frame.width() / 2, frame.height() / 2));
        }
        dialog.activateWindow();
    });
    const int result = dialog.exec();
    ReturnFocusTo(owner);
    return result;
}

TForm::~TForm() {
    DoDestroy();
}

void TForm::DoDestroy() noexcept {
    if (FDestroyed)
        return;
    FDestroyed = true;
    if (!OnDestroy)
        return;
    try {
        OnDestroy(this);
    } catch (...) {
        if (Application != nullptr)
            Application->HandleException(std::current_exception());
    }
}

QPoint KeepOnScreen(const QRect& frame, const QRect& available) {
    QPoint at = frame.topLeft();
    if (frame.right() > available.right())
        at.rx() -= frame.right() - available.right();
    if (frame.bottom() > available.bottom())
        at.ry() -= frame.bottom() - available.bottom();
    at.setX(std::max(at.x(), available.left()));
    at.setY(std::max(at.y(), available.top()));
    return at;
}

bool TForm::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate)
        Activated();
    // Under load the frame's extents may come after the first activation, and the
    // window is centred once more, title bar included, at the first move, resize or
    // activation after them. Qt asks for static gravity, so a frame that keeps the
    // window where it was moves nothing, and only the activation is left to tell.
    const bool moved = event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                       event->type() == QEvent::WindowActivate;
    if (moved && FCentredUnframed && IsFramed() && screen() != nullptr) {
        FCentredUnframed = false;
        PlaceFramed(*screen());
    }
    return QDialog::event(event);
}

QPoint TForm::PlaceIn(QRect frame, const QScreen& screen) const {
    if (Position == poScreenCenter)
        frame.moveCenter(screen.availableGeometry().center());
    // Scaled for a high-density screen, the designed place may leave part of the window
    // off the screen.
    return KeepOnScreen(frame, screen.availableGeometry());
}

void TForm::PlaceOn(const QScreen& screen) {
    const QPoint at = PlaceIn(QRect(pos(), frameGeometry().size()), screen);
    if (at != pos())
        move(at);
}

bool TForm::IsFramed() const {
    const QWindow* window = windowHandle();
    return window != nullptr && !window->frameMargins().isNull();
}

void TForm::PlaceFramed(const QScreen& screen) {
    // The widget learns its frame at its next move or resize, and a frame that comes
    // without one goes unseen there: the window asks the window system.
    QWindow* window = windowHandle();
    if (window == nullptr)
        return PlaceOn(screen);
    const QPoint at = PlaceIn(window->frameGeometry(), screen);
    if (at != window->framePosition())
        window->setFramePosition(at);
}

void TForm::Activated() {
    // By now a window manager has framed the window: a centred window is centred by its
    // frame, title bar included.
    if (!FActivated && Position == poScreenCenter && isVisible() && screen() != nullptr) {
        PlaceFramed(*screen());
        FCentredUnframed = !IsFramed();
    }
    FActivated = true;
    if (OnActivate)
        OnActivate(this);
}

bool TForm::eventFilter(QObject* watched, QEvent* event) {
    // Every mouse press of the window passes here before Qt picks its widget, so a
    // disabled control, which Qt gives no events, or a combo box, which keeps right
    // clicks to itself, still opens the form's menu.
    if (watched == windowHandle() && event->type() == QEvent::MouseButtonPress &&
        PopupMenu != nullptr) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            PopupMenu->popup(mouse->globalPosition().toPoint());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TForm::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key; Shift+F10 is a shortcut and the mouse is caught in eventFilter.
    if (PopupMenu == nullptr)
        return QDialog::contextMenuEvent(event);
    event->accept();
    if (event->reason() == QContextMenuEvent::Mouse)
        PopupMenu->popup(event->globalPos());
    else
        PopupByKey();
}

void TForm::PopupByKey() {
    if (PopupMenu == nullptr)
        return;
    // At the focused control, as a keyboard user is looking there, with the first item
    // highlighted so that Enter chooses it.
    const QWidget* focus = focusWidget() != nullptr ? focusWidget() : this;
    PopupMenu->popup(focus->mapToGlobal(QPoint(focus->width() / 2, focus->height() / 2)),
                     PopupMenu->actions().value(0));
    if (!PopupMenu->actions().isEmpty())
        PopupMenu->setActiveAction(PopupMenu->actions().front());
}

void TForm::Loaded() {
    for (TLabel* label : findChildren<TLabel*>())
        label->AdjustToText();
}

int TForm::ShowModal() {
    setResult(mrNone);
    const int result = exec();
    ReturnFocusTo(parentWidget());
    return result;
}

void TForm::SetBorderStyle(TBorderStyle style) {
    FBorderStyle = style;
    if (style == bsDialog) {
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                       (windowFlags() & Qt::WindowStaysOnTopHint));
        setFixedSize(size());
    } else {
        setWindowFlags(Qt::Window);
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
}

void TForm::SetStayOnTop(bool onTop) {
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
}

void TForm::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Some window managers (openbox) give every dialog a minimize button whatever its
    // hints say; a modal dialog minimized would leave its owner blocked and nothing to
    // bring it back with. It comes back at once, its owner with it.
    if (event->type() == QEvent::WindowStateChange && FBorderStyle == bsDialog && isModal() &&
        isMinimized()) {
        QTimer::singleShot(0, this, [this] {
            if (parentWidget() != nullptr && parentWidget()->window()->isMinimized())
                parentWidget()->window()->showNormal();
            showNormal();
            activateWindow();
        });
    }
}

void TForm::showEvent(QShowEvent* event) {
    const QScreen* screen = QGuiApplication::screenAt(pos());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    // pos() is where the frame goes; the frame's size is known once it is mapped, and
    // the first activation places a centred form again by it.
    if (screen != nullptr)
        PlaceOn(*screen);
    QDialog::showEvent(event);
    if (FShown)
        return;
    FShown = true;
    windowHandle()->installEventFilter(this);
    // Without a window manager nobody gives a new window the focus: ask for it, and
    // should it not come, the first activation runs all the same.
    activateWindow();
    QTimer::singleShot(FirstActivationWaitMs, this, [this] {
        if (!FActivated && isVisible())
            Activated();
    });
}

void TForm::closeEvent(QCloseEvent* event) {
    // The close box cancels, whether or not the form has a cancel button.
    if (isModal() && result() == mrNone)
        setResult(mrCancel);
    QDialog::done(result());
    event->accept();
}

void TForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !HasCancelButton()) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TForm::reject() {
    if (HasCancelButton())
        done(mrCancel);
}

bool TForm::HasCancelButton() const {
    for (const TButton* button : findChildren<TButton*>()) {
        if (button->Cancel)
            return true;
    }
    return false;
}

} // namespace sveltor
