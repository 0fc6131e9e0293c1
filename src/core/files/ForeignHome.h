// Root started with another user's home: that home is set aside before any library reads it.
#pragma once

#include <string>

namespace sveltor {

// Where root runs with a HOME that belongs to another user (sudo -E, su without -),
// that user could lead every file a library opens or writes there (D-Bus's autolaunch,
// Qt's and fontconfig's caches, FluidSynth's and ALSA's settings) to a file of root's.
// Sets HOME to root's own, drops the variables that point into the other home, and
// keeps the session bus from being autolaunched. Returns the line that says so, once;
// empty when nothing was set aside. Call it first, before any thread starts.
std::string SetAsideForeignHome();

} // namespace sveltor
