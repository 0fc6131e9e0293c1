// Taking the songs out of any disk image, in a dry run: no crash, no read outside the
// image, and every file it would make inside the folder it would make, under a name with
// no control character and no part that leads elsewhere.
#include "convert/TakeOut.h"
#include "files/Exception.h"
#include "files/Signals.h"
#include "formats/Containers.h"
#include "formats/Wrappers.h"

#include "FuzzFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace sveltor;

namespace {

// The image holds the input, then zeros up to 2 MiB, so that a small input is a
// partitioned disk, a DiskCopy image or a floppy with room for its volume.
constexpr off_t ImageSize = 2 * 1024 * 1024;

// True when a path the take-out would make lies in folder, by parts that name nothing
// else.
bool Inside(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size() + 1, folder + "/") != 0)
        return false;
    for (std::size_t start = folder.size() + 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > 255)
            return false;
        for (const char c : part)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return false;
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = std::string(fuzz::Folder()) + "/disk.image";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) ||
        ::ftruncate(fd, std::max<off_t>(ImageSize, static_cast<off_t>(size))) != 0)
        std::abort();
    ::close(fd);
    // Archives go to unar, a program of its own: the fuzzing is of our readers.
    TMemorySource head({data, data + std::min<std::size_t>(size, 16384)});
    const TJudgement judgement = Judge(head);
    if (judgement.Kind == TKind::Container &&
        (judgement.Container->Kind == TContainerKind::StuffIt ||
         judgement.Container->Kind == TContainerKind::CompactPro))
        return 0;
    try {
        const TTakeOutResult result = TakeOut(path, {.DryRun = true});
        for (const TTakenFile& file : result.Taken)
            if (!Inside(file.PathAfter, result.Folder))
                std::abort();
    } catch (const Exception&) {
        // A damaged image, or none: said in words.
    }
    return 0;
}
