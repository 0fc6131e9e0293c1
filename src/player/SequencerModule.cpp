// The synthesizer module, loaded when the preview first needs it.
#include "SequencerModule.h"

#include "files/FileSystem.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace sveltor {
namespace {

using TEntry = TSequencer* (*)();

// The folder the running program lies in, links resolved, or empty.
std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string program(path, static_cast<std::size_t>(n));
    return program.substr(0, program.find_last_of('/'));
}

} // namespace

std::vector<std::string> SequencerModulePaths() {
    const std::string folder = ProgramFolder();
    if (folder.empty())
        return {SVELTOR_MODULE_INSTALLED};
#ifdef SVELTOR_MODULE_FROM_BUILD
    return {JoinPath(folder, SVELTOR_MODULE_FROM_BIN), JoinPath(folder, SVELTOR_MODULE_FROM_BUILD)};
#else
    return {JoinPath(folder, SVELTOR_MODULE_FROM_BIN)};
#endif
}

std::unique_ptr<TSequencer> LoadSequencerModule(const std::vector<std::string>& paths) {
    std::string tried;
    for (const std::string& path : paths) {
        if (::access(path.c_str(), F_OK) != 0) {
            tried += "\n" + path + ": not there";
            continue;
        }
        // Never closed: the sequencer's code and FluidSynth's threads must outlive
        // every device made from it.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = ::dlerror();
            tried += "\n" + path + ": " + (why != nullptr ? why : "cannot be loaded");
            continue;
        }
        const auto entry = reinterpret_cast<TEntry>(::dlsym(module, SequencerModuleEntry));
        if (entry == nullptr) {
            tried += "\n" + path + ": no entry point " + SequencerModuleEntry;
            continue;
        }
        return std::unique_ptr<TSequencer>(entry());
    }
    throw EMCIDeviceError("Cannot load the synthesizer module; looked at:" + tried, ENOENT);
}

} // namespace sveltor
