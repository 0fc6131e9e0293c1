// A path split into drive, directory, name and extension, and merged again.
#include "text/SplitPath.h"

#include <cstring>

namespace sveltor {
namespace {

bool IsSeparator(char c, const TPathSyntax& syntax) noexcept {
    return c == '/' || (c == '\\' && syntax.BackslashSeparates);
}

} // namespace

// The working copy of a split: at most PathLimit bytes of whole characters, each byte
// classed so the scan can go backwards without losing track of double-byte characters.
struct TSplitPath::TWorkingCopy {
    static constexpr unsigned char Inside = 0, Single = 1, MultiStart = 2;

    char Text[TSplitPath::PathLimit + 1];
    unsigned char Kind[TSplitPath::PathLimit + 1];
    std::size_t Length = 0;
    bool Cut = false;

    TWorkingCopy(const char* path, const TCodePage& cp, TCodePage::TTrailRule rule) noexcept {
        // Only whether the path goes on past the limit matters, not how far; a character
        // that starts before the limit is seen whole, so it is never taken for broken.
        const std::size_t size = ::strnlen(path, TSplitPath::PathLimit + 4);
        while (Length < size) {
            const std::size_t n = cp.CharLength(path, Length, size, rule);
            if (n == 0 || Length + n > TSplitPath::PathLimit)
                break;
            Kind[Length] = n == 1 ? Single : MultiStart;
            Text[Length] = path[Length];
            for (std::size_t i = 1; i < n; ++i) {
                Kind[Length + i] = Inside;
                Text[Length + i] = path[Length + i];
            }
            Length += n;
        }
        Text[Length] = '\0';
        Kind[Length] = Single; // the end is a boundary
        Cut = Length < size;
    }

    bool IsBoundary(std::size_t pos) const noexcept { return Kind[pos] != Inside; }
    // A single-byte character equal to c at pos.
    bool Is(std::size_t pos, char c) const noexcept {
        return pos < Length && Kind[pos] == Single && Text[pos] == c;
    }
};

TSplitPath::TSplitPath(const char* path, const TCodePage& codePage,
                       const TPathSyntax& syntax) noexcept
    : FCodePage(&codePage), FSyntax(&syntax) {
    Split(path);
}

// The scan of a split: from the path's end backwards, the extension, then the name, then
// the directory up to a drive.
class TSplitPath::TScan {
public:
    TScan(TSplitPath& out, const TWorkingCopy& w) noexcept
        : FOut(out), FW(w), FSyntax(*out.FSyntax), FRemaining(w.Length) {}

    // Fills the parts of out and its Flags.
    void Run() noexcept {
        for (std::size_t pos = FW.Length; pos-- > 0 && !FDriveFound;)
            if (FW.Kind[pos] == TWorkingCopy::Single) // a multi-byte character is ordinary text
                At(pos, FW.Text[pos]);
        if (FDriveFound)
            return;
        if (!FNameTaken)
            TakeName(0);
        else if (Take(FOut.Directory, CutDirectory, 0, FRemaining) > 0)
            FOut.Flags |= sfDirectory;
    }

private:
    // Looks at the single-byte character c at pos.
    void At(std::size_t pos, char c) noexcept {
        if (c == '.')
            Dot(pos);
        else if ((c == '*' || c == '?') && !FNameTaken)
            FOut.Flags |= sfWildcards;
        else if (IsSeparator(c, FSyntax) && !FNameTaken) {
            TakeName(pos + 1);
            FRemaining = pos + 1;
            FNameTaken = true;
        } else if (c == ':' && pos == 1 && FSyntax.Drives)
            Drive();
    }

    void Dot(std::size_t pos) noexcept {
        if (FNameTaken)
            return;
        if (pos + 1 == FRemaining) {
            const bool dotDot = pos > 0 && FW.Is(pos - 1, '.') && PrecedesComponent(pos - 1);
            if (dotDot || PrecedesComponent(pos)) {
                FNameTaken = true; // "." or "..": no name, all of it is directory
                return;
            }
        }
        if (FExtensionTaken)
            return;
        Take(FOut.Extension, CutExtension, pos, FRemaining);
        FOut.Flags |= sfExtension;
        FRemaining = pos;
        FExtensionTaken = true;
    }

    void Drive() noexcept {
        if (!FNameTaken)
            TakeName(2);
        else if (Take(FOut.Directory, CutDirectory, 2, FRemaining) > 0)
            FOut.Flags |= sfDirectory;
        FOut.Drive[0] = FW.Text[0];
        FOut.Drive[1] = FW.Text[1];
        FOut.Drive[2] = '\0';
        FOut.Flags |= sfDrive;
        FDriveFound = true;
    }

    void TakeName(std::size_t from) noexcept {
        if (Take(FOut.Name, CutName, from, FRemaining) > 0)
            FOut.Flags |= sfName;
    }

    bool PrecedesComponent(std::size_t pos) const noexcept {
        return pos == 0 || FW.Is(pos - 1, '/') ||
               (FSyntax.BackslashSeparates && FW.Is(pos - 1, '\\')) ||
               (FSyntax.Drives && pos == 2 && FW.Is(1, ':'));
    }

    // Copies FW.Text[from..to) into a part of PartLimit bytes at most, cut on a character
    // boundary.
    std::size_t Take(char* part, unsigned cutBit, std::size_t from, std::size_t to) noexcept {
        std::size_t n = to - from;
        if (n > PartLimit) {
            n = PartLimit;
            while (n > 0 && !FW.IsBoundary(from + n))
                --n;
            FOut.FCut |= cutBit;
        }
        std::memcpy(part, FW.Text + from, n);
        part[n] = '\0';
        return n;
    }

    TSplitPath& FOut;
    const TWorkingCopy& FW;
    const TPathSyntax& FSyntax;
    std::size_t FRemaining;
    bool FNameTaken = false;
    bool FExtensionTaken = false;
    bool FDriveFound = false;
};

const char* TSplitPath::Split(const char* path) noexcept {
    Flags = 0;
    Directory[0] = Drive[0] = Name[0] = Extension[0] = '\0';
    const TWorkingCopy w(path == nullptr ? "" : path, *FCodePage, FSyntax->TrailRule);
    FCut = w.Cut ? CutInput : 0;
    TScan(*this, w).Run();
    return Merge();
}

const char* TSplitPath::Merge() noexcept {
    std::size_t length = 0;
    bool cut = false;
    // Appends whole characters while they fit in MergedPath with its terminator; after a
    // cut nothing more is appended, so a cut path is a clean prefix of the whole one.
    auto append = [&](const char* text, std::size_t size) noexcept {
        if (cut)
            return;
        const std::size_t room = MergedCapacity - 1 - length;
        std::size_t n = size;
        if (n > room) {
            n = FCodePage->FitLength(text, size, room, FSyntax->TrailRule);
            cut = true;
        }
        std::memcpy(MergedPath + length, text, n);
        length += n;
    };

    if (Drive[0] != '\0') {
        append(Drive, 1);
        append(":", 1);
    }
    if (const std::size_t size = std::strlen(Directory); size > 0) {
        append(Directory, size);
        // Find the last character; a second byte equal to '\' is not a separator.
        std::size_t last = 0;
        for (std::size_t pos = 0; pos < size;) {
            const std::size_t n = FCodePage->CharLength(Directory, pos, size, FSyntax->TrailRule);
            last = pos;
            pos += n == 0 ? size - pos : n;
        }
        const bool endsInSeparator = last + 1 == size && IsSeparator(Directory[last], *FSyntax);
        if (!endsInSeparator)
            append(FSyntax->BackslashSeparates ? "\\" : "/", 1);
    }
    append(Name, std::strlen(Name));
    if (const std::size_t size = std::strlen(Extension); size > 0) {
        if (Extension[0] != '.')
            append(".", 1);
        append(Extension, size);
    }
    MergedPath[length] = '\0';
    FCut = cut ? FCut | CutMerged : FCut & ~CutMerged;
    return MergedPath;
}

const char* TSplitPath::SetPart(char* part, std::size_t capacity, unsigned cutBit,
                                const char* text) noexcept {
    if (text == nullptr)
        text = "";
    const std::size_t size = std::strlen(text);
    std::size_t n = size;
    FCut &= ~cutBit;
    if (n > capacity - 1) {
        n = FCodePage->FitLength(text, size, capacity - 1, FSyntax->TrailRule);
        FCut |= cutBit;
    }
    std::memcpy(part, text, n);
    part[n] = '\0';
    return part;
}

const char* TSplitPath::SetDirectory(const char* text) noexcept {
    return SetPart(Directory, DirectoryCapacity, CutDirectory, text);
}
const char* TSplitPath::SetDrive(const char* text) noexcept {
    return SetPart(Drive, DriveCapacity, CutDrive, text);
}
const char* TSplitPath::SetName(const char* text) noexcept {
    return SetPart(Name, NameCapacity, CutName, text);
}
const char* TSplitPath::SetExtension(const char* text) noexcept {
    return SetPart(Extension, ExtensionCapacity, CutExtension, text);
}

} // namespace sveltor
