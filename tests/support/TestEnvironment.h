// The environment every test program sets up: locale, folders, displays.
#pragma once

#include "TestFiles.h"

namespace sveltor::test {

// Gives the test process, and every program it starts, an environment of its own, so
// that no result depends on who runs the tests or what their desktop has set up:
// - a fresh home with empty XDG folders, so no ~/.fluidsynth, ~/.asoundrc, Qt theme
//   configuration or remembered state of the user's is read;
// - the standard system data folders;
// - LANG=C.UTF-8 with every other locale variable unset, so child tools (xprop, the
//   programs under test) print UTF-8 whatever the caller's locale; a test that wants
//   another locale sets LC_ALL for its child;
// - none of the desktop's Qt theme, style or scaling variables, nor a sound server
//   named elsewhere;
// - a session bus address where no bus listens, so that none is started.
// The folder goes, with everything in it, when the object does. One per process, made
// in main before anything reads the environment.
class TIsolatedEnvironment {
public:
    TIsolatedEnvironment();
    TIsolatedEnvironment(const TIsolatedEnvironment&) = delete;
    TIsolatedEnvironment& operator=(const TIsolatedEnvironment&) = delete;

    const std::string& Home() const noexcept { return FHome.Path(); }

private:
    TTempDir FHome;
};

} // namespace sveltor::test
