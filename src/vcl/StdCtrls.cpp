// Check boxes, radio buttons, buttons, labels and lists, as the classic components behave.
#include "StdCtrls.h"

#include <QDialog>
#include <QEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace sveltor {

// Draws a 16-pixel cross in the button-text colour, once for the normal and once for the disabled
// icon mode, so a disabled button shows the palette's disabled colour.
QIcon CloseGlyph(const QPalette& palette) {
    QIcon icon;
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const QPalette::ColorGroup group =
            mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
        p.setPen(
            QPen(palette.color(group, QPalette::ButtonText), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
        // The painter is ended before the pixmap is handed to the icon, so the pixmap is no longer
        // being painted on when the icon takes it.
        p.end();
        icon.addPixmap(pixmap, mode);
    }
    return icon;
}

TCheckBox::TCheckBox(QWidget* parent) : QCheckBox(parent) {
    // Qt emits toggled on every change of the check state, including one made by setChecked, so
    // OnClick runs for those too.
    connect(this, &QCheckBox::toggled, this, [this] {
        if (OnClick)
            OnClick(this);
    });
}

TRadioButton::TRadioButton(QWidget* parent) : QRadioButton(parent) {
    // Only the button that becomes checked raises OnClick; the one it unchecks in the group stays
    // silent.
    connect(this, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked && OnClick)
            OnClick(this);
    });
}

void TLabel::AdjustToText() {
    // The width only grows: a label 40 wide whose text needs 63 becomes 63, while one 80 wide
    // stays 80.
    if (AutoSize && !wordWrap())
        resize(std::max(width(), sizeHint().width()), height());
}

TButton::TButton(QWidget* parent) : QPushButton(parent) {
    connect(this, &QPushButton::clicked, this, [this] { Click(); });
}

void TButton::Click() {
    // mrNone closes nothing; any other result ends the button's window with that result, but only
    // when the window is a dialog.
    if (ModalResult != 0) {
        if (auto* dialog = qobject_cast<QDialog*>(window()))
            dialog->done(ModalResult);
    }
}

void TBitBtn::SetKind(TKind kind) {
    FKind = kind;
    switch (kind) {
    case bkOK:
        setDefault(true);
        ModalResult = mrOk;
        break;
    case bkCancel:
        // Marks the button as the one Esc relies on, since a form closes on Esc only when it has a
        // cancel button.
        Cancel = true;
        ModalResult = mrCancel;
        break;
    case bkClose:
    case bkCustom:
        break;
    }
    UpdateGlyph();
}

void TBitBtn::UpdateGlyph() {
    switch (FKind) {
    case bkOK:
        setIcon(style()->standardIcon(QStyle::SP_DialogOkButton, nullptr, this));
        break;
    case bkCancel:
        setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton, nullptr, this));
        break;
    case bkClose:
        // Drawn, not the icon theme's window-close: finding that costs more at start-up
        // than making the rest of the window.
        setIcon(CloseGlyph(palette()));
        break;
    case bkCustom:
        break;
    }
}

void TBitBtn::changeEvent(QEvent* event) {
    TButton::changeEvent(event);
    // Palette and style changes redraw the icon, so the drawn cross takes the new colours and the
    // standard icons follow the new style.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        UpdateGlyph();
}

void TBitBtn::Click() {
    if (FKind == bkClose)
        window()->close();
    else
        TButton::Click();
}

TPanel::TPanel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    SetBevels(bvRaised, bvNone);
}

void TPanel::SetBevels(TBevel outer, TBevel inner) {
    // The outer bevel picks the frame and its shading, and an inner bevel adds a one-pixel middle
    // line.
    setFrameShape(outer == bvNone ? QFrame::NoFrame : QFrame::Panel);
    setFrameShadow(outer == bvLowered ? QFrame::Sunken : QFrame::Raised);
    setLineWidth(1);
    setMidLineWidth(inner == bvNone ? 0 : 1);
}

TImage::TImage(QWidget* parent) : QLabel(parent) {}

} // namespace sveltor
