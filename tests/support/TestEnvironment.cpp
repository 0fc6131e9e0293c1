// The environment every test program sets up: locale, folders, displays.
#include "TestEnvironment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace sveltor::test {
namespace {

// Variables of the caller's desktop and session that change how Qt, FluidSynth, ALSA or
// PulseAudio behave.
const char* const Unset[] = {
    "LANGUAGE",
    "QT_QPA_PLATFORMTHEME",
    "QT_STYLE_OVERRIDE",
    "QT_SCALE_FACTOR",
    "QT_SCREEN_SCALE_FACTORS",
    "QT_AUTO_SCREEN_SCALE_FACTOR",
    "QT_ENABLE_HIGHDPI_SCALING",
    "QT_FONT_DPI",
    "QT_SCALE_FACTOR_ROUNDING_POLICY",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QT_PLUGIN_PATH",
    "QT_WAYLAND_DECORATION",
    "WAYLAND_DISPLAY",
    "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_DESKTOP",
    "XDG_SESSION_TYPE",
    "DESKTOP_SESSION",
    "KDE_FULL_SESSION",
    "KDE_SESSION_VERSION",
    "GNOME_DESKTOP_SESSION_ID",
    "GTK_THEME",
    "PULSE_SERVER",
    "PULSE_SINK",
    "PULSE_RUNTIME_PATH",
    "PULSE_COOKIE",
    "ALSA_CONFIG_PATH",
    "ALSA_CARD",
    "SDL_AUDIODRIVER",
};

void Set(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0)
        throw std::runtime_error(std::string("setenv ") + name + " failed");
}

void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + path);
}

} // namespace

TIsolatedEnvironment::TIsolatedEnvironment() {
    const std::string& home = FHome.Path();
    Set("HOME", home);
    for (const char* sub : {"config", "data", "cache", "state", "runtime"})
        MakeFolder(home + "/." + sub);
    Set("XDG_CONFIG_HOME", home + "/.config");
    Set("XDG_DATA_HOME", home + "/.data");
    Set("XDG_CACHE_HOME", home + "/.cache");
    Set("XDG_STATE_HOME", home + "/.state");
    Set("XDG_RUNTIME_DIR", home + "/.runtime");
    Set("XDG_CONFIG_DIRS", "/etc/xdg");
    Set("XDG_DATA_DIRS", "/usr/local/share:/usr/share");

    // Every LC_ variable goes; LANG alone then decides, and C.UTF-8 is on every Debian
    // system (libc-bin).
    std::vector<std::string> localeNames;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "LC_", 3) == 0)
            localeNames.emplace_back(*entry, std::strcspn(*entry, "="));
    for (const std::string& name : localeNames)
        ::unsetenv(name.c_str());
    Set("LANG", "C.UTF-8");
    for (const char* name : Unset)
        ::unsetenv(name);
    // No session bus, and none to be started: with the address unset, libdbus forks
    // dbus-launch from Qt's D-Bus thread, and a sanitizer build's child can hang there
    // before its exec, holding the window back and outliving the test.
    Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/.runtime/no-session-bus");
}

} // namespace sveltor::test
