// Timers, panels, images and glyph buttons, as the classic components behave.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QSizeGrip>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>
#include <vector>

#include "Forms.h"

namespace sveltor {

// A timer that runs from its creation and raises OnTimer every Interval milliseconds
// on the user-interface thread.
class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject* owner);
    TNotifyEvent OnTimer;
    bool Enabled() const { return FTimer.isActive(); }
    void SetEnabled(bool enabled);
    int Interval() const { return FTimer.interval(); }
    void SetInterval(int ms);

private:
    QTimer FTimer;
};

// A flat button with a glyph of two images side by side: the first shows while
// enabled, the second while disabled, when a disabled button ignores clicks. Its Hint
// shows as a tooltip, followed by its key when it has one.
class TSpeedButton : public QToolButton {
    Q_OBJECT

public:
    explicit TSpeedButton(QWidget* parent = nullptr);
    TNotifyEvent OnClick;
    // glyph holds NumGlyphs images of equal width, side by side.
    void SetGlyph(const QPixmap& glyph, int numGlyphs = 2);
    void SetHint(const QString& hint);
    QString Hint() const { return FHint; }
    // A key that clicks the button, while enabled, anywhere in its window.
    void SetKey(const QKeySequence& key);

private:
    void UpdateToolTip();
    QString FHint;
};

// One panel of a status bar.
class TStatusPanel : public QLabel {
    Q_OBJECT

public:
    explicit TStatusPanel(QWidget* parent) : QLabel(parent) {}
    QString Text() const { return text(); }
    // The text, and the same as the tooltip: a panel too narrow for it shows it whole
    // there.
    void SetText(const QString& text) {
        setText(text);
        setToolTip(text);
    }
    int Width() const { return FWidth; }
    void SetWidth(int width);

private:
    int FWidth = 50;
};

// A status bar along the bottom of its window with a size grip. Its panels are laid out
// from the left, each as wide as its Width with a gap of two pixels after it, except the
// last, which reaches the right edge; the size grip lies over the last one's end.
class TStatusBar : public QWidget {
    Q_OBJECT

public:
    explicit TStatusBar(QWidget* parent);
    // The room the size grip takes at the right end; 0 while it is hidden.
    int GripWidth() const;

    class TPanels {
    public:
        explicit TPanels(TStatusBar& bar) : FBar(bar) {}
        TStatusPanel& Add();
        TStatusPanel& operator[](std::size_t index) { return *FItems.at(index); }
        std::size_t Count() const noexcept { return FItems.size(); }

    private:
        friend class TStatusBar;
        TStatusBar& FBar;
        std::vector<TStatusPanel*> FItems;
    };
    TPanels Panels{*this};

    // Gives every panel but the last its Width; the last takes the rest.
    void Relayout();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static constexpr int PanelGap = 2;
    QSizeGrip* FGrip;
};

// A menu entry.
class TMenuItem : public QAction {
    Q_OBJECT

public:
    explicit TMenuItem(QObject* owner);
    TNotifyEvent OnClick;
    void SetCaption(const QString& caption) { setText(caption); }
};

// A popup menu, opened by its form on a right click.
class TPopupMenu : public QMenu {
    Q_OBJECT

public:
    explicit TPopupMenu(QWidget* owner) : QMenu(owner) {}
};

} // namespace sveltor
