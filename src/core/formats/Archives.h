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
};

// The Debian package that holds lsar and unar, for the message when they are missing.
inline constexpr const char* UnarPackage = "unar";

// Lists the archive open as the descriptor file (name for messages): every folder and
// data fork, resource forks left out. Raises EHelperError when lsar is missing or cannot
// read the archive.
std::vector<TArchiveEntry> ListArchive(int file, const std::string& name);

// Extracts the data forks of entries, in lsar's order, in one run of unar, and gives each
// entry's bytes to take in turn. unar is bounded: an entry that gives more bytes than
// listed stops it (a bomb), as does more processor time or memory than any real archive
// needs. Raises EHelperError when unar is missing or fails, EDamagedData when it gives
// other bytes than the list says.
void ReadArchive(
    int file, const std::string& name, const std::vector<TArchiveEntry>& entries,
    const std::function<void(const TArchiveEntry&, std::vector<unsigned char>&)>& take);

} // namespace sveltor
