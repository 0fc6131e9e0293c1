// What our components tell assistive technology: names, roles and states.
#pragma once

class QString;
class QWidget;

namespace sveltor {

// Gives screen readers what the components are where Qt's own guess is wrong or empty.
// The main window is a frame, not a dialog. A speed button's press returns at once, its
// click queued. The media-player strip is a tool bar of three push buttons, each with a
// name, a state and a press action. The drive box is named by its name, not its volume.
// A status bar is a status bar, and a bare panel holding controls is a grouping. Safe to
// call again.
void InstallAccessibility();

// How urgently a screen reader should say an announcement: after what it is saying, or
// at once.
enum class TPoliteness { Polite = 1, Assertive = 2 };

// Says text through a screen reader, as coming from source: an outcome in the status
// bar, an error. It is sent as an AT-SPI announcement on the accessibility bus, where
// Qt's bridge has connected; without one it costs nothing.
void Announce(QWidget* source, const QString& text, TPoliteness politeness = TPoliteness::Polite);

} // namespace sveltor
