// Root started with another user's home: that home is set aside before any library reads it.
#include "files/ForeignHome.h"

#include "files/Ownership.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace sveltor {
namespace {

// True when path is folder or lies inside it.
bool Inside(const std::string& path, const std::string& folder) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return path == base || path.compare(0, base.size() + 1, base + "/") == 0;
}

} // namespace

std::string SetAsideForeignHome() {
    const char* value = std::getenv("HOME");
    if (::geteuid() != 0 || value == nullptr || value[0] == '\0')
        return {};
    const std::string home = value;
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 || st.st_uid == 0)
        return {};
    const struct passwd* root = ::getpwuid(0);
    const std::string own = root != nullptr && root->pw_dir != nullptr ? root->pw_dir : "/root";
    ::setenv("HOME", own.c_str(), 1);
    // These name places of the user's own: inside the other home, they are theirs too.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "XAUTHORITY", "ICEAUTHORITY", "FLUIDSYNTH_CONFIG"})
        if (const char* path = std::getenv(name); path != nullptr && Inside(path, home))
            ::unsetenv(name);
    // Without an address, libdbus autolaunches a bus with dbus-launch, which writes
    // under the home it finds; an address of a kind it does not know makes it give up.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus == nullptr || bus[0] == '\0')
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return "HOME \"" + home + "\" belongs to " + OwnerText(st.st_uid) +
           ", not to root: it is ignored, and \"" + own + "\" is used instead";
}

} // namespace sveltor
