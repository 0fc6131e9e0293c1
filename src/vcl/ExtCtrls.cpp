// Timers, panels, images and glyph buttons, as the classic components behave.
#include "ExtCtrls.h"

#include "Accessible.h"

#include <QIcon>

#include <algorithm>

namespace sveltor {

// Starts counting at once with a 1000 ms interval; each timeout raises OnTimer only while a
// handler is set.
TTimer::TTimer(QObject* owner) : QObject(owner) {
    connect(&FTimer, &QTimer::timeout, this, [this] {
        if (OnTimer)
            OnTimer(this);
    });
    FTimer.start(1000);
}

// start() with no argument restarts with the current interval, so a re-enabled timer waits a full
// interval before its next OnTimer.
void TTimer::SetEnabled(bool enabled) {
    if (enabled)
        FTimer.start();
    else
        FTimer.stop();
}

void TTimer::SetInterval(int ms) {
    FTimer.setInterval(ms);
}

TSpeedButton::TSpeedButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(false);
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QToolButton::clicked, this, [this] {
        if (OnClick)
            OnClick(this);
    });
}

void TSpeedButton::SetHint(const QString& hint) {
    FHint = hint;
    UpdateToolTip();
}

void TSpeedButton::SetKey(const QKeySequence& key) {
    setShortcut(key);
    UpdateToolTip();
}

// With hint "Open" and key Ctrl+O the tooltip reads "Open (Ctrl+O)" in the platform's key names;
// with no key it is the hint alone.
void TSpeedButton::UpdateToolTip() {
    setToolTip(shortcut().isEmpty()
                   ? FHint
                   : FHint + QStringLiteral(" (") + shortcut().toString(QKeySequence::NativeText) +
                         QLatin1Char(')'));
}

// A 64-pixel-wide glyph with numGlyphs 2 gives two 32-pixel images. A numGlyphs of 0 or less
// counts as 1, and images past the second are ignored.
void TSpeedButton::SetGlyph(const QPixmap& glyph, int numGlyphs) {
    const int width = glyph.width() / std::max(1, numGlyphs);
    QIcon icon;
    icon.addPixmap(glyph.copy(0, 0, width, glyph.height()), QIcon::Normal);
    if (numGlyphs >= 2)
        icon.addPixmap(glyph.copy(width, 0, width, glyph.height()), QIcon::Disabled);
    setIcon(icon);
    setIconSize(QSize(width, glyph.height()));
}

// The new width shows at once only when the panel lies on a TStatusBar; elsewhere it is just
// stored.
void TStatusPanel::SetWidth(int width) {
    FWidth = width;
    if (auto* bar = qobject_cast<TStatusBar*>(parentWidget()))
        bar->Relayout();
}

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent), FGrip(new QSizeGrip(this)) {
    InstallAccessibility();
    // In a window made smaller than its design, the bar covers what it lies over rather
    // than showing it through.
    setAutoFillBackground(true);
}

int TStatusBar::GripWidth() const {
    return FGrip->isVisible() ? FGrip->width() : 0;
}

// The bar is the panel's Qt parent, and FItems keeps the panels in the order they were added,
// which is their order from the left.
TStatusPanel& TStatusBar::TPanels::Add() {
    auto* panel = new TStatusPanel(&FBar);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // A long text is cut at the panel's edge, never drawn past it.
    panel->setMinimumWidth(0);
    panel->show();
    FItems.push_back(panel);
    FBar.Relayout();
    return *panel;
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Relayout();
}

// On a bar 300 wide with panels of Width 50, 50 and any: x=0 w=50, x=52 w=50, x=104 w=196; each is
// PanelGap from the top.
void TStatusBar::Relayout() {
    int left = 0;
    for (std::size_t i = 0; i < Panels.FItems.size(); ++i) {
        TStatusPanel* panel = Panels.FItems[i];
        const bool last = i + 1 == Panels.FItems.size();
        const int w = last ? std::max(0, width() - left) : panel->Width();
        panel->setGeometry(left, PanelGap, w, height() - PanelGap);
        left += w + PanelGap;
    }
    const QSize grip = FGrip->sizeHint();
    FGrip->setGeometry(width() - grip.width(), height() - grip.height(), grip.width(),
                       grip.height());
    // The grip is placed last and raised, so it stays above the last panel, which reaches the
    // right edge beneath it.
    FGrip->raise();
}

TMenuItem::TMenuItem(QObject* owner) : QAction(owner) {
    connect(this, &QAction::triggered, this, [this] {
        if (OnClick)
            OnClick(this);
    });
}

} // namespace sveltor
