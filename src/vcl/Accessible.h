// What our components tell assistive technology: names, roles and states.
#pragma once

namespace sveltor {

// Gives screen readers what the components are where Qt's own guess is wrong or empty:
// the main window is a frame, not a dialog; the media-player strip is a tool bar of
// three push buttons, each with a name, a state and a press action; a status bar is a
// status bar; a bare panel holding controls is a grouping. Safe to call again.
void InstallAccessibility();

} // namespace sveltor
