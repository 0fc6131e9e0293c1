// What our components tell assistive technology: names, roles and states.
#include "Accessible.h"

#include "ExtCtrls.h"
#include "FileCtrls.h"
#include "Forms.h"
#include "MediaPlayer.h"
#include "StdCtrls.h"

#include <QAccessible>
#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaObject>
#include <QPointer>
#include <QWindow>

#include <array>

namespace sveltor {
namespace {

// One button of the strip. It has no widget of its own, so it lives in Qt's cache of
// interfaces, registered by the strip's interface and removed with it.
class TStripButtonAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TStripButtonAccessible(TMediaPlayer* player, TMediaPlayer::TMPBtnType button)
        : FPlayer(player), FButton(button) {}

    bool isValid() const override { return !FPlayer.isNull(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return FPlayer ? FPlayer->window()->windowHandle() : nullptr;
    }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation) const override {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return FPlayer ? QAccessible::queryAccessibleInterface(FPlayer.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name:
            return TMediaPlayer::ButtonName(FButton);
        case QAccessible::Accelerator:
            return TMediaPlayer::ButtonKey(FButton).toString(QKeySequence::NativeText);
        // The key, where a screen reader reads it: a keyboard user never sees a tooltip.
        case QAccessible::Description:
            return TMediaPlayer::ButtonHint(FButton);
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!FPlayer)
            return {};
        const QRect r = FPlayer->ButtonRect(FButton);
        return QRect(FPlayer->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.disabled = !FPlayer || !FPlayer->isEnabled() || !FPlayer->IsUsable(FButton);
        s.invisible = !FPlayer || !FPlayer->isVisible();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && FPlayer)
            FPlayer->Click(FButton);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name != pressAction())
            return {};
        return {TMediaPlayer::ButtonKey(FButton).toString(QKeySequence::NativeText)};
    }

private:
    QPointer<TMediaPlayer> FPlayer;
    TMediaPlayer::TMPBtnType FButton;
};

// The strip: a tool bar whose children are its buttons.
class TMediaPlayerAccessible : public QAccessibleWidget {
public:
    explicit TMediaPlayerAccessible(TMediaPlayer* player)
        : QAccessibleWidget(player, QAccessible::ToolBar) {}
    ~TMediaPlayerAccessible() override {
        for (const QAccessible::Id id : FChildren)
            if (id != 0)
                QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return int(TMediaPlayer::Shown.size()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        QAccessible::Id& id = FChildren[std::size_t(index)];
        if (id == 0) {
            auto* button =
                new TStripButtonAccessible(Player(), TMediaPlayer::Shown[std::size_t(index)]);
            id = QAccessible::registerAccessibleInterface(button);
        }
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i)
            if (FChildren[std::size_t(i)] != 0 &&
                QAccessible::accessibleInterface(FChildren[std::size_t(i)]) == child)
                return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface* button = child(i); button->rect().contains(x, y))
                return button;
        return nullptr;
    }

private:
    TMediaPlayer* Player() const { return static_cast<TMediaPlayer*>(widget()); }
    mutable std::array<QAccessible::Id, TMediaPlayer::Shown.size()> FChildren{};
};

// A status bar: its panels, whose texts are read as they change. The size grip is left
// out, as it is of no use without a mouse and has no role a screen reader knows.
class TStatusBarAccessible : public QAccessibleWidget {
public:
    explicit TStatusBarAccessible(TStatusBar* bar)
        : QAccessibleWidget(bar, QAccessible::StatusBar) {}
    int childCount() const override { return int(Panels().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<TStatusPanel*> panels = Panels();
        return index >= 0 && index < panels.size()
                   ? QAccessible::queryAccessibleInterface(panels[index])
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return int(Panels().indexOf(qobject_cast<TStatusPanel*>(child->object())));
    }

private:
    QList<TStatusPanel*> Panels() const {
        return widget()->findChildren<TStatusPanel*>(Qt::FindDirectChildrenOnly);
    }
};

// A speed button: a push button whose press is queued, so that a screen reader's call
// returns at once even when the press opens a modal dialog, which would keep it waiting
// until the dialog closed.
class TSpeedButtonAccessible : public QAccessibleWidget {
public:
    explicit TSpeedButtonAccessible(TSpeedButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        auto* button = static_cast<TSpeedButton*>(widget());
        if (name == pressAction() && button->isEnabled())
            QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        const QKeySequence key = static_cast<TSpeedButton*>(widget())->shortcut();
        if (name != pressAction() || key.isEmpty())
            return {};
        return {key.toString(QKeySequence::NativeText)};
    }
};

// The drive box: a combo box named by its own name, "Volume", with the volume shown as
// its value. Qt's combo box takes its current text for its name on Linux, expecting a
// label beside it, and the window has none: a screen reader said "/".
class TDriveComboBoxAccessible : public QAccessibleWidget {
public:
    explicit TDriveComboBoxAccessible(TDriveComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return Box()->currentText();
        return QAccessibleWidget::text(t);
    }
    // Its drop-down list, as Qt's own combo box has it.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(Box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child != nullptr && child->object() == Box()->view() ? 0 : -1;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = Box()->view()->isVisible();
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& name) override {
        if (name == showMenuAction() || name == pressAction())
            QMetaObject::invokeMethod(Box(), &QComboBox::showPopup, Qt::QueuedConnection);
    }

private:
    TDriveComboBox* Box() const { return static_cast<TDriveComboBox*>(widget()); }
};

QAccessibleInterface* Factory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr)
        return nullptr;
    if (auto* player = qobject_cast<TMediaPlayer*>(widget))
        return new TMediaPlayerAccessible(player);
    if (auto* bar = qobject_cast<TStatusBar*>(widget))
        return new TStatusBarAccessible(bar);
    if (auto* button = qobject_cast<TSpeedButton*>(widget))
        return new TSpeedButtonAccessible(button);
    if (auto* box = qobject_cast<TDriveComboBox*>(widget))
        return new TDriveComboBoxAccessible(box);
    // A form made a plain window is the program's frame; the others stay dialogs.
    if (qobject_cast<TForm*>(widget) != nullptr && widget->windowType() == Qt::Window)
        return new QAccessibleWidget(widget, QAccessible::Window);
    if (auto* panel = qobject_cast<TPanel*>(widget);
        panel != nullptr && panel->Caption().isEmpty() && !panel->children().isEmpty())
        return new QAccessibleWidget(widget, QAccessible::Grouping);
    return nullptr;
}

} // namespace

void InstallAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    (void)installed;
}

void Announce(QWidget* source, const QString& text, TPoliteness politeness) {
    if (source == nullptr || text.isEmpty() || !QAccessible::isActive())
        return;
    // Qt 6.4's bridge has no announcements of its own; it sends its events over the
    // connection it named "a11y", from a path made of each object's id, and this one
    // goes the same way.
    const QDBusConnection bus(QStringLiteral("a11y"));
    QAccessibleInterface* object = QAccessible::queryAccessibleInterface(source);
    if (!bus.isConnected() || object == nullptr)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/a11y/atspi/accessible/") +
            QString::number(QAccessible::uniqueId(object)),
        QStringLiteral("org.a11y.atspi.Event.Object"), QStringLiteral("Announcement"));
    // The event's kind (none), its politeness, an unused number, the text, and no
    // properties.
    signal.setArguments({QString(), int(politeness), 0, QVariant::fromValue(QDBusVariant(text)),
                         QVariant::fromValue(QVariantMap())});
    (void)bus.send(signal);
}

} // namespace sveltor
