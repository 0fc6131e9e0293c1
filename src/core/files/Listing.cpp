// The listing of a folder: its entries, their kinds, and where a read failed.
#include "files/Listing.h"

#include "files/Exception.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace sveltor {
namespace {

using TDirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// What an entry is, with a link followed or not, asking the file system only where
// readdir could not tell or the entry is a link.
mode_t EntryType(int dirFd, const dirent* entry, bool followLink) noexcept {
    if (entry->d_type != DT_UNKNOWN && (entry->d_type != DT_LNK || !followLink))
        return static_cast<mode_t>(DTTOIF(entry->d_type));
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

// Lists the entries of a folder of one type, links followed, that pass a name test.
template <class TKeep>
std::vector<std::string> List(const std::string& directory, mode_t type, TKeep keep) {
    const TFolderContents contents = ReadFolder(directory);
    if (contents.FailedAt != TFolderContents::TStep::None)
        throw EInOutError(FileErrorMessage("Cannot read folder", directory, contents.Error),
                          contents.Error);
    std::vector<std::string> names;
    for (const TFolderEntry& entry : contents.Entries)
        if (entry.TargetType == type && keep(entry.Name.c_str()))
            names.push_back(entry.Name);
    std::sort(names.begin(), names.end(), NameLess);
    return names;
}

// Reads an opened folder (null: it could not be opened, errno says why), leaving out
// "." and "..", and hidden entries unless hidden.
TFolderContents ReadOpened(TDirHandle dir, bool hidden) {
    TFolderContents contents;
    const auto fail = [&contents](TFolderContents::TStep step) {
        contents.FailedAt = step;
        contents.Error = errno;
        return contents;
    };
    if (!dir)
        return fail(TFolderContents::TStep::Open);
    const int fd = ::dirfd(dir.get());
    struct stat self {};
    if (::fstat(fd, &self) != 0)
        return fail(TFolderContents::TStep::Status);
    contents.Folder = TFileIdentity::Of(self);
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const bool dots =
            std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
        if (!dots && (hidden || entry->d_name[0] != '.')) {
            const mode_t type = EntryType(fd, entry, false);
            contents.Entries.push_back(
                {entry->d_name, type, type == S_IFLNK ? EntryType(fd, entry, true) : type});
        }
        errno = 0;
    }
    if (errno != 0)
        return fail(TFolderContents::TStep::Read);
    return contents;
}

} // namespace

TFolderContents ReadFolder(const std::string& directory) {
    return ReadOpened(TDirHandle(::opendir(directory.c_str()), ::closedir), false);
}

TFolderContents ReadFolder(const TDirectory& folder, bool hidden) {
    // A descriptor of its own for the listing, which closedir closes.
    const int fd = ::openat(folder.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr && fd >= 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return ReadOpened(TDirHandle(dir, ::closedir), hidden);
}

bool NameLess(const std::string& a, const std::string& b) noexcept {
    const int folded = ::strcasecmp(a.c_str(), b.c_str());
    return folded != 0 ? folded < 0 : a < b;
}

bool MatchesMask(const std::string& name, const std::string& mask) noexcept {
    if (mask == "*.*" || mask == "*")
        return true;
    // The usual "*.ext" needs no pattern machine.
    if (mask.size() >= 2 && mask[0] == '*' && mask.find_first_of("*?[", 1) == std::string::npos) {
        const std::size_t tail = mask.size() - 1;
        return name.size() >= tail &&
               ::strncasecmp(name.c_str() + name.size() - tail, mask.c_str() + 1, tail) == 0;
    }
    return ::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0;
}

std::vector<std::string> ListFiles(const std::string& directory, const std::string& mask) {
    return List(directory, S_IFREG, [&mask](const char* name) { return MatchesMask(name, mask); });
}

std::vector<std::string> ListSubdirectories(const std::string& directory) {
    return List(directory, S_IFDIR, [](const char*) { return true; });
}

std::string AbsoluteDirectory(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            throw EInOutError(FileErrorMessage("Cannot resolve", path, errno), errno);
        full = JoinPath(cwd, path);
    }
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= full.size()) {
        const std::size_t next = std::min(full.find('/', pos), full.size());
        const std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

} // namespace sveltor
