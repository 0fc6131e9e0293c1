// A Mac volume in HFS, read only: its files' names, Finder types and data forks.
#include "formats/Hfs.h"

#include "files/Signals.h"
#include "formats/BigEndian.h"
#include "text/MacRoman.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace sveltor {
namespace {

// HFS B-trees are made of 512-byte nodes, and the master directory block sits at 1024.
constexpr std::size_t NodeSize = 512;
constexpr std::uint64_t MdbOffset = 1024;
// The catalog's and the extents overflow file's ids, and the root folder's.
constexpr std::uint32_t CatalogFileId = 4, RootFolderId = 2;
// No Mac let folders nest this deep (a path was at most 255 bytes): more is a loop.
constexpr int MostFolderDepth = 128;

[[noreturn]] void Fail(const TByteSource& source, const std::string& why) {
    throw EDamagedData(source.FileName(), "damaged HFS volume: " + why);
}

// Reads count bytes at offset of source, all of them: an image that ends early is damaged.
void ReadAll(TByteSource& source, std::uint64_t offset, unsigned char* buffer, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t got = source.Read(offset + done, buffer + done, count - done);
        if (got == 0)
            Fail(source, "it ends before its data does");
        done += got;
    }
}

// The three extents of an extent record.
std::vector<THfsExtent> ExtentRecord(const unsigned char* p) {
    std::vector<THfsExtent> extents;
    for (int i = 0; i < 3; ++i)
        if (const std::uint16_t count = Be16(p + 4 * i + 2); count > 0)
            extents.push_back({Be16(p + 4 * i), count});
    return extents;
}

std::uint64_t BlocksOf(const std::vector<THfsExtent>& extents) {
    std::uint64_t blocks = 0;
    for (const THfsExtent& extent : extents)
        blocks += extent.Count;
    return blocks;
}

// One record of a B-tree leaf node.
struct TRecord {
    const unsigned char* Data;
    std::size_t Size;
};

} // namespace

// A fork of the volume: where its bytes lie, and how many there are.
struct THfsVolume::TFork {
    std::vector<THfsExtent> Extents;
    std::uint64_t Length = 0;
};

namespace {

// A fork's bytes, read through its extents from the volume's source.
class THfsForkSource : public TByteSource {
public:
    THfsForkSource(TByteSource& source, std::uint64_t first, std::uint64_t blockSize,
                   std::vector<THfsExtent> extents, std::uint64_t length)
        : FSource(source), FFirst(first), FBlockSize(blockSize), FExtents(std::move(extents)),
          FLength(length) {}
    std::uint64_t Size() const override { return FLength; }
    const std::string& FileName() const override { return FSource.FileName(); }
    std::size_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t count) override {
        std::size_t done = 0;
        std::uint64_t start = 0; // the fork's offset where the extent starts
        for (const THfsExtent& extent : FExtents) {
            const std::uint64_t bytes = extent.Count * FBlockSize;
            while (done < count && offset + done < FLength && offset + done < start + bytes) {
                const std::uint64_t at = offset + done - start;
                const std::uint64_t room =
                    std::min({bytes - at, FLength - offset - done, std::uint64_t{count - done}});
                const std::size_t got = FSource.Read(FFirst + extent.Start * FBlockSize + at,
                                                     buffer + done, static_cast<std::size_t>(room));
                if (got == 0)
                    return done;
                done += got;
            }
            start += bytes;
        }
        return done;
    }

private:
    TByteSource& FSource;
    std::uint64_t FFirst, FBlockSize;
    std::vector<THfsExtent> FExtents;
    std::uint64_t FLength;
};

// The leaf records of a B-tree, in order, following the leaves' links from the first:
// each node is visited once, so a loop ends the walk with an error instead of never.
template <class TTake> void ForEachLeafRecord(TByteSource& tree, const char* name, TTake take) {
    unsigned char node[NodeSize];
    ReadAll(tree, 0, node, NodeSize);
    const auto fail = [&](const std::string& why) { Fail(tree, std::string(name) + ": " + why); };
    if (static_cast<signed char>(node[8]) != 1)
        fail("no header node");
    const std::uint32_t firstLeaf = Be32(node + 24);
    const std::uint32_t total = Be32(node + 36);
    if (Be16(node + 32) != NodeSize)
        fail("nodes are not 512 bytes");
    if (total == 0 || total > tree.Size() / NodeSize)
        fail("more nodes than the file holds");
    std::vector<bool> seen(total);
    for (std::uint32_t at = firstLeaf; at != 0; at = Be32(node)) {
        StopIfSignalled();
        if (at >= total || seen[at])
            fail(at >= total ? "a link past its end" : "its leaves link in a loop");
        seen[at] = true;
        ReadAll(tree, std::uint64_t{at} * NodeSize, node, NodeSize);
        if (static_cast<signed char>(node[8]) != -1)
            fail("a leaf link to a node that is no leaf");
        const std::uint16_t count = Be16(node + 10);
        // The records' offsets, at the node's end, last record first; one more says where
        // the free space starts.
        if (14 + 2 * (std::size_t{count} + 1) > NodeSize)
            fail("a node with more records than it holds");
        const std::size_t table = NodeSize - 2 * (std::size_t{count} + 1);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = Be16(node + NodeSize - 2 * (i + 1));
            const std::size_t to = Be16(node + NodeSize - 2 * (i + 2));
            if (from < 14 || to <= from || to > table)
                fail("a record outside its node");
            take(TRecord{node + from, to - from});
        }
    }
}

// A catalog entry's key: its parent folder and its name.
struct TKey {
    std::uint32_t Parent = 0;
    std::string Name; // Mac Roman
    std::size_t DataAt = 0;
};

std::optional<TKey> CatalogKey(const TRecord& record) {
    if (record.Size < 8)
        return std::nullopt;
    const std::size_t keyLength = record.Data[0];
    const std::size_t nameLength = record.Data[6];
    if (keyLength < 6 || 1 + keyLength > record.Size || nameLength > 31 ||
        7 + nameLength > 1 + keyLength)
        return std::nullopt;
    TKey key;
    key.Parent = Be32(record.Data + 2);
    key.Name.assign(reinterpret_cast<const char*>(record.Data + 7), nameLength);
    key.DataAt = (1 + keyLength + 1) & ~std::size_t{1}; // records start on an even byte
    return key;
}

// A file as the catalog's leaf records give it, before its folders are known.
struct TFileRecord {
    std::uint32_t Parent = 0;
    std::string Name;
    THfsFile File;
};

} // namespace

namespace {

// The extents overflow file's records of forks, by file and fork (0x00 data, 0xFF
// resource): each the fork's block where it starts and its three extents.
using TOverflow = std::multimap<std::pair<std::uint32_t, std::uint8_t>,
                                std::pair<std::uint32_t, std::vector<THfsExtent>>>;

TOverflow ReadOverflow(TByteSource& tree) {
    TOverflow more;
    ForEachLeafRecord(tree, "extents file", [&](const TRecord& r) {
        if (r.Size >= 20 && r.Data[0] >= 7)
            more.emplace(std::make_pair(Be32(r.Data + 2), r.Data[1]),
                         std::make_pair(std::uint32_t{Be16(r.Data + 6)}, ExtentRecord(r.Data + 8)));
    });
    return more;
}

// Adds to a data fork's extents those the overflow file holds for it until they cover
// length; false when they never do.
bool Complete(const TOverflow& more, std::uint32_t id, std::vector<THfsExtent>& extents,
              std::uint64_t length, std::uint64_t blockSize) {
    const auto [from, to] = more.equal_range({id, 0x00});
    while (BlocksOf(extents) * blockSize < length) {
        const auto next = std::find_if(
            from, to, [&](const auto& entry) { return entry.second.first == BlocksOf(extents); });
        if (next == to || next->second.second.empty())
            return false;
        extents.insert(extents.end(), next->second.second.begin(), next->second.second.end());
    }
    return true;
}

// The folders of a catalog by their ids, each with its parent and its name; and its files.
struct TCatalog {
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::string>> Folders;
    std::vector<TFileRecord> Files;
};

// Takes one catalog leaf record: a folder or a file; threads are not needed.
void TakeCatalogRecord(TCatalog& catalog, const TRecord& r, TByteSource& source) {
    const std::optional<TKey> key = CatalogKey(r);
    if (!key || key->DataAt >= r.Size)
        Fail(source, "catalog: a record with a broken key");
    const unsigned char* d = r.Data + key->DataAt;
    const std::size_t size = r.Size - key->DataAt;
    if ((d[0] == 1 && size < 70) || (d[0] == 2 && size < 102))
        Fail(source, "catalog: a record cut short");
    if (d[0] == 1) {
        catalog.Folders[Be32(d + 6)] = {key->Parent, key->Name};
    } else if (d[0] == 2) {
        TFileRecord file;
        file.Parent = key->Parent;
        file.Name = key->Name;
        file.File.Type.assign(reinterpret_cast<const char*>(d + 4), 4);
        file.File.Creator.assign(reinterpret_cast<const char*>(d + 8), 4);
        file.File.Id = Be32(d + 20);
        file.File.DataLength = Be32(d + 26);
        file.File.ResourceLength = Be32(d + 36);
        file.File.DataExtents = ExtentRecord(d + 74);
        catalog.Files.push_back(std::move(file));
    }
}

// The folders from the root down to a file's folder, put before its name.
void PutFolders(std::vector<std::string>& path, std::uint32_t parent, const TCatalog& catalog,
                TByteSource& source) {
    for (int depth = 0; parent != RootFolderId; ++depth) {
        const auto folder = catalog.Folders.find(parent);
        if (folder == catalog.Folders.end())
            Fail(source, "catalog: a folder of \"" + path.back() + "\" is missing");
        if (depth == MostFolderDepth)
            Fail(source, "catalog: folders that hold each other");
        path.insert(path.begin(), MacRomanToUtf8(folder->second.second));
        parent = folder->second.first;
    }
}

} // namespace

THfsVolume::THfsVolume(TByteSource& source, TByteRange range) : FSource(source), FRange(range) {
    unsigned char mdb[NodeSize];
    if (range.Length < MdbOffset + NodeSize)
        Fail(source, "too small to hold one");
    ReadAll(source, range.Offset + MdbOffset, mdb, NodeSize);
    if (Be16(mdb) != 0x4244)
        Fail(source, "no HFS signature");
    FBlockCount = Be16(mdb + 18);
    FBlockSize = Be32(mdb + 20);
    FFirstBlock = std::uint64_t{Be16(mdb + 28)} * 512;
    if (FBlockSize == 0 || FBlockSize % 512 != 0)
        Fail(source, "allocation blocks of " + std::to_string(FBlockSize) + " bytes");
    const std::size_t nameLength = std::min<std::size_t>(mdb[36], 27);
    FName = MacRomanToUtf8({reinterpret_cast<const char*>(mdb + 37), nameLength});

    const TFork overflow{ExtentRecord(mdb + 134), Be32(mdb + 130)};
    TFork catalog{ExtentRecord(mdb + 150), Be32(mdb + 146)};
    if (BlocksOf(overflow.Extents) * FBlockSize < overflow.Length)
        Fail(source, "the extents file's extents end before it does");
    const auto forkSource = [&](const TFork& fork) {
        return THfsForkSource(source, FRange.Offset + FFirstBlock, FBlockSize, fork.Extents,
                              fork.Length);
    };
    TOverflow more;
    if (overflow.Length > 0) {
        THfsForkSource tree = forkSource(overflow);
        more = ReadOverflow(tree);
    }
    // The catalog may go on in the overflow file, as any file's fork may.
    if (!Complete(more, CatalogFileId, catalog.Extents, catalog.Length, FBlockSize))
        Fail(source, "the catalog's extents end before it does");
    FSystemExtents = overflow.Extents;
    FSystemExtents.insert(FSystemExtents.end(), catalog.Extents.begin(), catalog.Extents.end());

    TCatalog records;
    THfsForkSource tree = forkSource(catalog);
    ForEachLeafRecord(tree, "catalog",
                      [&](const TRecord& r) { TakeCatalogRecord(records, r, source); });
    for (TFileRecord& record : records.Files) {
        THfsFile& file = record.File;
        if (!Complete(more, file.Id, file.DataExtents, file.DataLength, FBlockSize))
            Fail(source, "the data of \"" + MacRomanToUtf8(record.Name) +
                             "\" is longer than the blocks it is given");
        file.Path.push_back(MacRomanToUtf8(record.Name));
        PutFolders(file.Path, record.Parent, records, source);
        FFiles.push_back(std::move(file));
    }
    CheckExtents();
}

void THfsVolume::CheckExtents() const {
    std::vector<THfsExtent> all = FSystemExtents;
    for (const THfsFile& file : FFiles)
        all.insert(all.end(), file.DataExtents.begin(), file.DataExtents.end());
    std::sort(all.begin(), all.end(),
              [](const THfsExtent& a, const THfsExtent& b) { return a.Start < b.Start; });
    // The blocks that lie within the volume's bytes, and that it says it has.
    const std::uint64_t fit =
        FRange.Length > FFirstBlock ? (FRange.Length - FFirstBlock) / FBlockSize : 0;
    const std::uint64_t blocks = std::min<std::uint64_t>(FBlockCount, fit);
    std::uint64_t end = 0;
    for (const THfsExtent& extent : all) {
        if (std::uint64_t{extent.Start} + extent.Count > blocks)
            Fail(FSource, "data past the end of the volume");
        if (extent.Start < end)
            Fail(FSource, "the data of two files overlap");
        end = std::uint64_t{extent.Start} + extent.Count;
    }
}

std::unique_ptr<TByteSource> THfsVolume::DataFork(const THfsFile& file) const {
    return std::make_unique<THfsForkSource>(FSource, FRange.Offset + FFirstBlock, FBlockSize,
                                            file.DataExtents, file.DataLength);
}

bool LooksLikeHfs(TByteSource& source, TByteRange range) {
    unsigned char signature[2];
    return range.Length >= MdbOffset + NodeSize &&
           source.Read(range.Offset + MdbOffset, signature, 2) == 2 && Be16(signature) == 0x4244;
}

} // namespace sveltor
