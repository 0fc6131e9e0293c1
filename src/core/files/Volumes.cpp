// The mounted volumes the window's drive box offers.
#include "files/Volumes.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace sveltor {
namespace {

// File system types that hold no user files. A mount of any of these is skipped whatever its mount
// point. Matching is exact, so a type not listed here passes.
bool IsPseudo(const std::string& type) {
    static const std::set<std::string> pseudo = {
        "proc",    "sysfs",    "devtmpfs",    "devpts",          "tmpfs",
        "cgroup",  "cgroup2",  "securityfs",  "pstore",          "debugfs",
        "tracefs", "configfs", "fusectl",     "mqueue",          "hugetlbfs",
        "bpf",     "autofs",   "binfmt_misc", "efivarfs",        "rpc_pipefs",
        "nsfs",    "ramfs",    "overlay_tmp", "fuse.gvfsd-fuse", "fuse.portal"};
    return pseudo.count(type) != 0;
}

// True only for a path strictly inside folder: "/mnt/usb" is under "/mnt", but "/mnt" itself and
// "/mntx" are not.
bool IsUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// /proc/self/mounts writes a space in a path as \040, and so on.
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape is a backslash and three octal digits: "\040" gives 32, a space. Only the
        // first digit is checked before stoi reads the three as base 8.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

std::vector<std::string> ParseVolumes(const std::string& mounts) {
    // The root is offered even when no mount qualifies. The set drops a point listed twice and
    // keeps the result sorted.
    std::set<std::string> found = {"/"};
    std::istringstream lines(mounts);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string device, point, type;
        // Each line starts with device, mount point and type. A line with fewer than three fields
        // is skipped.
        if (!(fields >> device >> point >> type) || IsPseudo(type))
            continue;
        point = Unescape(point);
        // Only /home itself and points strictly inside /media, /run/media or /mnt are offered, so
        // /boot or /mnt itself are left out.
        if (point == "/home" || IsUnder(point, "/media") || IsUnder(point, "/run/media") ||
            IsUnder(point, "/mnt"))
            found.insert(point);
    }
    return {found.begin(), found.end()};
}

std::vector<std::string> MountedVolumes() {
    // If the file cannot be opened the text read is empty and the list holds just "/".
    std::ifstream in("/proc/self/mounts");
    return ParseVolumes(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Picks the longest volume that equals directory or contains it. With volumes "/" and "/media/a",
// "/media/a/b" gives "/media/a", and a directory under neither gives "/".
std::string VolumeOf(const std::string& directory, const std::vector<std::string>& volumes) {
    std::string best = "/";
    for (const std::string& volume : volumes) {
        if ((directory == volume || IsUnder(directory, volume)) && volume.size() > best.size())
            best = volume;
    }
    return best;
}

} // namespace sveltor
