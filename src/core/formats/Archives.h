// StuffIt and Compact Pro archives, listed by unar's lsar and read by unar.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sveltor {

// An entry of an archive as lsar lists it.
struct TArchiveEntry {
    std::int64_t Index = 0;        // lsar's, which unar takes
    std::vector<std::string> Path; // folders, then the name, in UTF-8
    std::string Type, Creator;     // the Finder's, four bytes each, or empty
    std::uint64_t Size = 0;        // of the data fork
    bool Directory = false;
    bool Wanted = true; // its bytes are given to ReadArchive's take
};

// An archive's entries. Indexed: unar is given the indexes of the wanted entries; else
// it gives every data fork, in this order, and the entries not wanted are read past.
struct TArchiveListing {
    std::vector<TArchiveEntry> Entries;
    bool Indexed = true;
};

// The Debian package that holds lsar and unar, for the message when they are missing.
inline constexpr const char* UnarPackage = "unar";

class TByteSource;

// Lists the archive whose bytes are bytes, open as the descriptor file (name for
// messages): every folder and data fork, resource forks left out. StuffIt 1.5, the
// archives most Mac songs come in, is listed here from its entry headers; others by lsar.
// Raises EDamagedData for an archive that does not hold together, EHelperError when
// lsar is needed and missing.
TArchiveListing ListArchive(TByteSource& bytes, int file, const std::string& name);

// What lsar lists of the archive open as the descriptor file: ListArchive's way for every
// archive but StuffIt 1.5. Raises as ListArchive does.
std::vector<TArchiveEntry> LsarEntries(int file, const std::string& name);

// Extracts the data forks of the wanted entries in one run of unar and gives each entry's
// bytes to take in turn. unar is bounded: an entry that gives more bytes than listed stops
// it (a bomb), as does more processor time or memory than any real archive needs. Raises
// EHelperError when unar is missing or fails, EDamagedData when it gives other bytes than
// the list says.
void ReadArchive(
    int file, const std::string& name, const TArchiveListing& listing,
    const std::function<void(const TArchiveEntry&, std::vector<unsigned char>&)>& take);

} // namespace sveltor
