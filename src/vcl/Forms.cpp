#include "Forms.h"

#include "Application.h"
#include "StdCtrls.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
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
    setFont(DesignedFont());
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
    return QDialog::event(event);
}

void TForm::Activated() {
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
    // The menu key and Shift+F10; the mouse is caught in eventFilter.
    if (PopupMenu == nullptr)
        return QDialog::contextMenuEvent(event);
    PopupMenu->popup(event->reason() == QContextMenuEvent::Mouse
                         ? event->globalPos()
                         : mapToGlobal(QPoint(width() / 2, height() / 2)));
    event->accept();
}

void TForm::Loaded() {
    for (TLabel* label : findChildren<TLabel*>())
        label->AdjustToText();
}

int TForm::ShowModal() {
    setResult(mrNone);
    return exec();
}

void TForm::SetBorderStyle(TBorderStyle style) {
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

void TForm::showEvent(QShowEvent* event) {
    const QScreen* screen = QGuiApplication::screenAt(pos());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        // pos() is where the frame goes; the frame's size is known once it is mapped.
        QRect frame(pos(), frameGeometry().size());
        if (Position == poScreenCenter)
            frame.moveCenter(screen->availableGeometry().center());
        // Scaled for a high-density screen, the designed place may leave part of the
        // window off the screen.
        const QPoint at = KeepOnScreen(frame, screen->availableGeometry());
        if (at != pos())
            move(at);
    }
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
