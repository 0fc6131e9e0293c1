// A folder of a fuzz target's own for the whole run, in TMPDIR, removed at exit.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sveltor::fuzz {

// Kept in a plain array: a string would be destroyed before the exit handler that needs
// it runs.
inline char FolderPath[4096];

// Removes the files of a folder.
inline void Empty(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((folder + "/" + e->d_name).c_str());
        ::closedir(dir);
    }
}

// Removes the files of the folder, and the folder.
inline void RemoveFolder() {
    Empty(FolderPath);
    ::rmdir(FolderPath);
}

// The folder, made on the first call.
inline const char* Folder() {
    static const bool made = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::snprintf(FolderPath, sizeof FolderPath, "%s/sveltor-fuzz-XXXXXX",
                      tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        if (::mkdtemp(FolderPath) == nullptr)
            std::abort();
        std::atexit(RemoveFolder);
        return true;
    }();
    (void)made;
    return FolderPath;
}

} // namespace sveltor::fuzz
