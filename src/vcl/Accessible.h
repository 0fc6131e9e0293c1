// What our components tell assistive technology: names, roles and states.
#pragma once

namespace sveltor {

// Gives screen readers what the components are where Qt's own guess is wrong or empty.
// The main window is a frame, not a dialog. The media-player strip is a tool bar of
// three push buttons, each with a name, a state and a press action. A status bar is a
// status bar, and a bare panel holding controls is a grouping. Safe to call again.
void InstallAccessibility();

} // namespace sveltor
