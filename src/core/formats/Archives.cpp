// StuffIt and Compact Pro archives, listed by unar's lsar and read by unar.
#include "formats/Archives.h"

#include "files/Exception.h"
#include "files/Process.h"
#include "formats/Wrappers.h"
#include "text/Json.h"

#include <algorithm>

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

} // namespace

std::vector<TArchiveEntry> ListArchive(int file, const std::string& name) {
    const std::string lsar = Helper("lsar");
    std::string listing;
    const THelperEnd end = RunHelper(lsar, {"-j", "-nr", PassedFile}, file, {},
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

void ReadArchive(
    int file, const std::string& name, const std::vector<TArchiveEntry>& entries,
    const std::function<void(const TArchiveEntry&, std::vector<unsigned char>&)>& take) {
    if (entries.empty())
        return;
    const std::string unar = Helper("unar");
    // unar writes the chosen entries to its standard output one after the other, in its
    // list's order: each entry's listed size says where the next starts.
    std::vector<const TArchiveEntry*> order;
    for (const TArchiveEntry& entry : entries)
        order.push_back(&entry);
    std::sort(order.begin(), order.end(),
              [](const TArchiveEntry* a, const TArchiveEntry* b) { return a->Index < b->Index; });
    std::vector<std::string> args{"-q", "-o", "-", "-nr", "-k", "skip", "-i", PassedFile};
    for (const TArchiveEntry* entry : order)
        args.push_back(std::to_string(entry->Index));
    std::size_t next = 0;
    std::vector<unsigned char> data;
    // Gives every entry whose bytes are all there, those of no bytes included.
    const auto give = [&] {
        while (next < order.size() && data.size() == order[next]->Size) {
            take(*order[next++], data);
            data.clear();
        }
    };
    bool more = false; // bytes past the last entry: unar gives more than the list says
    const auto fill = [&](const unsigned char* p, std::size_t n) {
        while (n > 0) {
            if (next == order.size()) {
                more = true;
                return false;
            }
            const std::size_t part =
                std::min(static_cast<std::size_t>(order[next]->Size) - data.size(), n);
            data.insert(data.end(), p, p + part);
            p += part;
            n -= part;
            give();
        }
        return true;
    };
    give();
    const THelperEnd end = RunHelper(unar, args, file, {}, fill);
    if (more)
        throw EDamagedData(name,
                           "its archive gives more bytes than it lists: a decompression bomb?");
    if (end.Status != 0)
        throw EDamagedData(name, "unar cannot extract its archive: " + Said(end));
    if (next != order.size())
        throw EDamagedData(name, "its archive gives fewer bytes than it lists");
}

} // namespace sveltor
