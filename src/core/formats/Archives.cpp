// StuffIt and Compact Pro archives, listed by unar's lsar and read by unar.
#include "formats/Archives.h"

#include "files/Exception.h"
#include "files/Process.h"
#include "files/Signals.h"
#include "formats/BigEndian.h"
#include "formats/Wrappers.h"
#include "text/Json.h"
#include "text/MacRoman.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace sveltor {
namespace {

// lsar's listing of even a large archive is a few MiB.
constexpr std::size_t MostListing = 64u << 20;
// The archive reaches the helpers as their descriptor 3.
constexpr const char* PassedFile = "/dev/fd/3";

// The helper's path, or why it cannot be had.
std::string Helper(const char* name) {
    std::string path = FindProgram(name);
    if (path.empty())
        throw EHelperError(std::string("Reading StuffIt and Compact Pro archives needs ") + name +
                               ", from the package \"" + UnarPackage +
                               "\"; install it with "
                               "\"apt install " +
                               UnarPackage + "\"",
                           ENOENT);
    return path;
}

// What a helper said when it failed, in one line.
std::string Said(const THelperEnd& end) {
    std::string text = end.Errors.substr(0, end.Errors.find('\n'));
    if (text.empty())
        text = end.Signal != 0 ? "ended by signal " + std::to_string(end.Signal)
                               : "exit status " + std::to_string(end.Status);
    return text;
}

// The four letters of a Finder type lsar gives as a number.
std::string FourCc(std::int64_t number) {
    if (number <= 0 || number > 0xFFFFFFFF)
        return {};
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[static_cast<std::size_t>(i)] = static_cast<char>(number >> (24 - 8 * i));
    return text;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// StuffIt 1.5's CRC-16: the reflected polynomial 0xA001, starting at 0.
std::uint16_t Crc16(const unsigned char* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ p[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// One entry of a StuffIt 1.5 archive from its 112-byte header h, in the folders open; a
// folder's start opens it. False for the end of a folder, which closes it.
bool StuffIt15Entry(const unsigned char* h, std::vector<std::string>& folders,
                    TArchiveEntry& entry) {
    const int method = h[0] >= 32 ? h[0] : h[1];
    if (method == 33) {
        if (!folders.empty())
            folders.pop_back();
        return false;
    }
    entry.Path = folders;
    entry.Path.push_back(
        MacRomanToUtf8({reinterpret_cast<const char*>(h + 3), std::min<std::size_t>(h[2], 63)}));
    if (method == 32) {
        entry.Directory = true;
        folders = entry.Path;
        return true;
    }
    entry.Type.assign(reinterpret_cast<const char*>(h + 66), 4);
    entry.Creator.assign(reinterpret_cast<const char*>(h + 70), 4);
    entry.Size = Be32(h + 88);
    return true;
}

// The entries of a StuffIt 1.5 archive, from its entry headers: lsar would take longer to
// start than this takes. Empty for another kind of archive.
std::optional<std::vector<TArchiveEntry>> StuffIt15Entries(TByteSource& bytes,
                                                           const std::string& name) {
    unsigned char h[112];
    if (bytes.Read(0, h, 22) != 22 || std::memcmp(h + 10, "rLau", 4) != 0)
        return std::nullopt;
    const std::uint64_t end = std::min<std::uint64_t>(Be32(h + 6), bytes.Size());
    std::vector<TArchiveEntry> entries;
    std::vector<std::string> folders;
    for (std::uint64_t at = 22; at + 112 <= end;) {
        StopIfSignalled();
        if (bytes.Read(at, h, 112) != 112 || Crc16(h, 110) != Be16(h + 110))
            throw EDamagedData(name, "a StuffIt entry header whose CRC does not match");
        at += 112;
        TArchiveEntry entry;
        entry.Index = static_cast<std::int64_t>(entries.size());
        if (!StuffIt15Entry(h, folders, entry))
            continue;
        if (!entry.Directory)
            at += std::uint64_t{Be32(h + 92)} + Be32(h + 96);
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

std::vector<TArchiveEntry> LsarEntries(int file, const std::string& name) {
    const std::string lsar = Helper("lsar");
    std::string listing;
    // Its JSON in ASCII, names escaped: plain -j writes a name's letters past ASCII as
    // broken bytes. Names are Mac Roman where the archive does not say.
    const THelperEnd end = RunHelper(lsar, {"-ja", "-nr", "-e", "macintosh", PassedFile}, file, {},
                                     [&](const unsigned char* data, std::size_t n) {
                                         listing.append(reinterpret_cast<const char*>(data), n);
                                         return listing.size() <= MostListing;
                                     });
    if (end.Stopped)
        throw EDamagedData(name, "its archive lists more entries than any real archive");
    const std::optional<TJson> json = ParseJson(listing);
    const TJson* contents = json ? json->Find("lsarContents") : nullptr;
    if (end.Status != 0 || contents == nullptr || contents->Type != TJson::TType::Array)
        throw EDamagedData(name, "lsar cannot read its archive: " + Said(end));
    std::vector<TArchiveEntry> entries;
    for (const TJson& item : contents->Array) {
        if (item.Integer("XADIsResourceFork") != 0 || item.Integer("XADIsLink") != 0)
            continue;
        TArchiveEntry entry;
        entry.Index = item.Integer("XADIndex", -1);
        entry.Path = SplitPath(item.Text("XADFileName"));
        entry.Directory = item.Integer("XADIsDirectory") != 0;
        entry.Type = FourCc(item.Integer("XADFileType"));
        entry.Creator = FourCc(item.Integer("XADFileCreator"));
        const std::int64_t size = item.Integer("XADFileSize", item.Integer("XADDataLength", -1));
        if (entry.Index < 0 || (!entry.Directory && size < 0))
            throw EDamagedData(name, "lsar lists an entry without its index or size");
        entry.Size = entry.Directory ? 0 : static_cast<std::uint64_t>(size);
        entries.push_back(std::move(entry));
    }
    return entries;
}

TArchiveListing ListArchive(TByteSource& bytes, int file, const std::string& name) {
    TArchiveListing listing;
    if (std::optional<std::vector<TArchiveEntry>> entries = StuffIt15Entries(bytes, name)) {
        listing.Entries = std::move(*entries);
        listing.Indexed = false;
    } else {
        listing.Entries = LsarEntries(file, name);
    }
    return listing;
}

namespace {

using TTake = std::function<void(const TArchiveEntry&, std::vector<unsigned char>&)>;

// Cuts unar's output, the entries one after the other, into entries by their listed sizes.
class TSplitter {
public:
    TSplitter(const std::vector<const TArchiveEntry*>& order, const TTake& take)
        : FOrder(order), FTake(take) {}

    // Takes the next bytes; false, to stop unar, when they run past the last entry.
    bool Fill(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            if (FNext == FOrder.size()) {
                More = true;
                return false;
            }
            const TArchiveEntry& entry = *FOrder[FNext];
            const auto part = static_cast<std::size_t>(
                std::min<std::uint64_t>(entry.Size - FData.size() - FPassed, n));
            if (entry.Wanted)
                FData.insert(FData.end(), p, p + part);
            else
                FPassed += part;
            p += part;
            n -= part;
            Give();
        }
        return true;
    }
    // Gives every wanted entry whose bytes are all there, those of no bytes included.
    void Give() {
        while (FNext < FOrder.size() && FData.size() + FPassed == FOrder[FNext]->Size) {
            if (FOrder[FNext]->Wanted)
                FTake(*FOrder[FNext], FData);
            ++FNext;
            FData.clear();
            FPassed = 0;
        }
    }
    bool Whole() const noexcept { return FNext == FOrder.size(); }
    bool More = false; // bytes past the last entry: unar gives more than the list says

private:
    const std::vector<const TArchiveEntry*>& FOrder;
    const TTake& FTake;
    std::size_t FNext = 0;
    std::vector<unsigned char> FData;
    std::uint64_t FPassed = 0; // of an entry not wanted, read past
};

} // namespace

void ReadArchive(int file, const std::string& name, const TArchiveListing& listing,
                 const TTake& take) {
    // unar writes the entries it gives to its standard output one after the other, in its
    // list's order: each entry's listed size says where the next starts.
    std::vector<const TArchiveEntry*> order;
    for (const TArchiveEntry& entry : listing.Entries)
        if (!entry.Directory && (entry.Wanted || !listing.Indexed))
            order.push_back(&entry);
    if (std::none_of(order.begin(), order.end(), [](const TArchiveEntry* e) { return e->Wanted; }))
        return;
    const std::string unar = Helper("unar");
    std::vector<std::string> args{"-q", "-o", "-", "-nr", "-k", "skip"};
    if (listing.Indexed) {
        std::sort(order.begin(), order.end(), [](const TArchiveEntry* a, const TArchiveEntry* b) {
            return a->Index < b->Index;
        });
        args.emplace_back("-i");
        args.emplace_back(PassedFile);
        for (const TArchiveEntry* entry : order)
            args.push_back(std::to_string(entry->Index));
    } else {
        args.emplace_back(PassedFile);
    }
    TSplitter splitter(order, take);
    splitter.Give();
    const THelperEnd end =
        RunHelper(unar, args, file, {},
                  [&](const unsigned char* p, std::size_t n) { return splitter.Fill(p, n); });
    if (splitter.More)
        throw EDamagedData(name,
                           "its archive gives more bytes than it lists: a decompression bomb?");
    if (end.Status != 0)
        throw EDamagedData(name, "unar cannot extract its archive: " + Said(end));
    if (!splitter.Whole())
        throw EDamagedData(name, "its archive gives fewer bytes than it lists");
}

} // namespace sveltor
