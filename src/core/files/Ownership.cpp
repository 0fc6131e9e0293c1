// Whether a file found where a conversion of ours would have put one is ours to take.
#include "files/Ownership.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace sveltor {
namespace {

// The group a new file of ours gets in folder: the folder's where it passes its group
// on (set-group-ID), our own otherwise.
gid_t NewFileGroup(const struct stat& folder) noexcept {
    return (folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid();
}

} // namespace

bool AsOurCopyWouldBe(const struct stat& file, const struct stat& source,
                      const struct stat& folder) noexcept {
    const uid_t self = ::geteuid();
    const uid_t owner = self == 0 || self == source.st_uid ? source.st_uid : self;
    const bool group =
        file.st_gid == source.st_gid || (self != 0 && file.st_gid == NewFileGroup(folder));
    // Where the file system refuses a mode (vfat, FUSE), the copy keeps the one it was
    // made with.
    const mode_t mode = file.st_mode & 07777;
    if (file.st_uid != owner || !group || (mode != (source.st_mode & 07777) && mode != 0600))
        return false;
    return self != 0 || file.st_uid == 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool MadeByUs(const struct stat& file) noexcept {
    return file.st_uid == ::geteuid();
}

std::string OwnerText(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    const std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return number;
    return "user \"" + std::string(found->pw_name) + "\" (" + number + ")";
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace sveltor
