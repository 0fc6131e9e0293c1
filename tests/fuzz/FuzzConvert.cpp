// The Convert operation as a whole: any content under any name, with the backup choice,
// the file system's abilities, mending or not, and one failing call picked by the input. Whatever
// happens, the file's name holds the original or the whole stripped copy (or, for a name
// that is no MIDI file's, the original's name holds the original or the new name the
// whole MIDI data), and nothing else is left but a kept backup.
#include "convert/BackupNames.h"
#include "convert/Convert.h"
#include "files/Exception.h"
#include "files/SysCalls.h"
#include "formats/Wrappers.h"
#include "midi/Smf.h"

#include "FuzzFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace sveltor;

namespace {

using TBytes = std::vector<unsigned char>;

enum class TBackup { Bak, Dollar, None };

class THost : public TConvertHost {
public:
    explicit THost(TBackup backup) : FBackup(backup) {}
    void ShowStatus(const std::string&) override {}
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        struct TPrompt : TBackupPrompt {
            TBackup Backup;
            explicit TPrompt(TBackup backup) : Backup(backup) {}
            bool Confirm(TSplitPath& parts) override {
                TBackupNames names;
                names.SetupBackupNames(parts);
                if (Backup == TBackup::Dollar)
                    names.ApplyOption2();
                return true;
            }
            bool BackupWanted() const override { return Backup != TBackup::None; }
        };
        return std::make_unique<TPrompt>(FBackup);
    }

private:
    TBackup FBackup;
};

// Plays a file system without unnamed files or without links, and fails the Nth call.
class THook : public sys::TFaultHook {
public:
    THook(int fs, int failAt) : FFs(fs), FFailAt(failAt) {}
    int Before(const char* call, const std::string&) override {
        const std::string c = call;
        if (FFs >= 1 && c == "open(O_TMPFILE)")
            return EOPNOTSUPP;
        if (FFs == 2 && c == "linkat")
            return EPERM;
        if (FFs == 2 && (c == "renameat2(RENAME_NOREPLACE)" || c == "renameat2(RENAME_EXCHANGE)"))
            return EINVAL;
        return ++FCount == FFailAt ? EIO : 0;
    }

private:
    int FFs, FFailAt, FCount = 0;
};

bool Read(const std::string& path, TBytes& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bytes.clear();
    unsigned char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    ::close(fd);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const int failAt = data[0];
    const auto backup = static_cast<TBackup>(data[1] % 3);
    const int fs = (data[1] / 3) % 3;
    const bool wrap = (data[1] & 0x80) != 0;
    const bool repair = (data[2] & 0x80) != 0;
    std::size_t nameLength = data[2] % 32 + 1;
    data += 3;
    size -= 3;
    nameLength = std::min(nameLength, size);
    std::string name(reinterpret_cast<const char*>(data), nameLength);
    for (char& c : name) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    if (name.empty() || name == "." || name == ".." || name == TempFileName)
        name = "F.MID";
    TBytes original(data + nameLength, data + size);
    if (wrap && original.size() >= 132) {
        original[0] = 0;
        std::memcpy(&original[128], "MThd", 4);
    }

    const std::string folder = fuzz::Folder();
    fuzz::Empty(folder);
    const std::string path = folder + "/" + name;
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            return 0; // a name the file system refuses
        if (::write(fd, original.data(), original.size()) != static_cast<ssize_t>(original.size()))
            std::abort();
        ::close(fd);
    }

    THost host(backup);
    THook hook(fs, failAt);
    sys::FaultHook = &hook;
    try {
        ConvertFile(path, host, {.CodePage = &codepage::Utf8, .Repair = repair});
    } catch (const Exception& e) {
        if (e.Message().empty())
            std::abort(); // a failure always says why
    }
    sys::FaultHook = nullptr;

    // What a conversion may leave: a MacBinary header in front of a file converted in
    // place goes with nothing else; anything else leaves the MIDI data inside.
    const std::string after = ConvertedName(name);
    TBytes result;
    {
        TMemorySource source(original, name);
        const TJudgement judgement = Judge(source);
        if (judgement.Kind == TKind::Midi && !judgement.Layers.empty()) {
            const TLayer& first = judgement.Layers.front();
            if (after == name && judgement.Layers.size() == 1 &&
                first.Wrapper <= TWrapper::MacBinaryIII && first.Data.Offset == 128) {
                result.assign(original.begin() + 128, original.end());
            } else {
                result.resize(static_cast<std::size_t>(judgement.Midi->Size()));
                try {
                    if (judgement.Midi->Read(0, result.data(), result.size()) != result.size())
                        result.clear();
                } catch (const Exception&) {
                    result.clear(); // damaged: nothing may have been converted
                }
            }
        } else if (judgement.Kind == TKind::Midi && repair) {
            result = original; // a MIDI file with no wrapper converts only when mended
        }
        // With Repair, MIDI data with damage that can be mended is kept mended.
        if (repair && !result.empty()) {
            if (auto mended = MendMidi(result.data(), result.size()))
                result = std::move(*mended);
            else if (judgement.Kind == TKind::Midi && judgement.Layers.empty())
                result.clear();
        }
    }
    TBytes now, made;
    const bool named = Read(path, now), renamed = after != name && Read(folder + "/" + after, made);
    if (after == name) {
        if (!named) {
            // Only without links may the name be empty after a failure between the renames.
            if (fs != 2)
                std::abort();
        } else if (now != original && (result.empty() || now != result)) {
            std::abort();
        }
    } else {
        if (named && now != original)
            std::abort();
        if (renamed && (result.empty() || made != result))
            std::abort(); // the new name only ever holds the whole MIDI data
        if (!named && !renamed)
            std::abort();
    }
    // Nothing else is left but a backup holding the original, or the original on its way
    // out under a name of ours after a failed delete.
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* e = ::readdir(dir)) {
        const std::string other = e->d_name;
        if (other == "." || other == ".." || other == name || (renamed && other == after))
            continue;
        TBytes content;
        if (!Read(folder + "/" + other, content) || content != original)
            std::abort();
    }
    ::closedir(dir);
    return 0;
}
