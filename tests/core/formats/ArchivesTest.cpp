// StuffIt archives as we list them against lsar's listing, and unar's bytes read both ways.
#include "formats/Archives.h"

#include "MacFixtures.h"
#include "TestFiles.h"
#include "files/FileSystem.h"
#include "formats/Wrappers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sveltor::test {
namespace {

// Joins the parts with '/' and no leading slash: {"Jazz", "Deep", "Read Me"} gives "Jazz/Deep/Read
// Me", and an empty path gives "".
std::string Joined(const std::vector<std::string>& path) {
    std::string text;
    for (const std::string& part : path)
        text += (text.empty() ? "" : "/") + part;
    return text;
}

// Every wanted entry's bytes, by path, as ReadArchive gives them.
std::map<std::string, TBytes> Read(int file, const TArchiveListing& listing) {
    std::map<std::string, TBytes> read;
    ReadArchive(file, "songs.sit", listing,
                [&](const TArchiveEntry& entry, std::vector<unsigned char>& data) {
                    // Each entry ReadArchive hands over is kept under its joined path; a path
                    // given twice keeps the later bytes.
                    read[Joined(entry.Path)] = data;
                });
    return read;
}

TEST(Archives, OurStuffItListingIsLsarsAndUnarGivesTheSameBytesBothWays) {
    const TBytes fanfare = Song("fanfare.mid"), lively = Song("lively.mid");
    const TBytes text = Text("Play them loud.\n");
    // Folders are written with ':', so "Jazz:Deep:Read Me" makes two nested folders. "Caf\x8E" is
    // a Mac Roman name, expected back as the UTF-8 bytes listed in expected below.
    const TBytes archive = StuffIt15({{"Fanfare", fanfare},
                                      {"Jazz:Lively", lively},
                                      {"Jazz:Deep:Read Me", text, "TEXT", "ttxt"},
                                      {"Empty", {}},
                                      {"Caf\x8E", fanfare}});
    TTempDir dir;
    WriteBytes(dir / "songs.sit", archive);
    TFileStream file = TFileStream::OpenRead(dir / "songs.sit");
    TMemorySource bytes(archive);

    // Our listing is made from the bytes in memory, with the file's handle passed along; Indexed
    // false means lsar was not used for it.
    const TArchiveListing ours = ListArchive(bytes, file.Handle(), "songs.sit");
    EXPECT_FALSE(ours.Indexed) << "StuffIt 1.5 is listed without lsar";
    const std::vector<TArchiveEntry> lsar = LsarEntries(file.Handle(), "songs.sit");
    // An ASSERT, so the loop below never indexes past the end of ours.Entries.
    ASSERT_EQ(ours.Entries.size(), lsar.size());
    for (std::size_t i = 0; i < lsar.size(); ++i) {
        const std::string where = Joined(lsar[i].Path);
        EXPECT_EQ(ours.Entries[i].Path, lsar[i].Path) << where;
        EXPECT_EQ(ours.Entries[i].Directory, lsar[i].Directory) << where;
        EXPECT_EQ(ours.Entries[i].Size, lsar[i].Size) << where;
        // Type is compared for files only; a folder's type is not checked.
        if (!lsar[i].Directory) {
            EXPECT_EQ(ours.Entries[i].Type, lsar[i].Type) << where;
        }
    }

    const std::map<std::string, TBytes> expected = {{"Fanfare", fanfare},
                                                    {"Jazz/Lively", lively},
                                                    {"Jazz/Deep/Read Me", text},
                                                    {"Empty", {}},
                                                    {"Caf\xC3\xA9", fanfare}};
    EXPECT_EQ(Read(file.Handle(), ours), expected);
    // {lsar, true} is the same entries marked Indexed, so the bytes must come out alike through
    // the other way of reading.
    EXPECT_EQ(Read(file.Handle(), {lsar, true}), expected);

    // An entry not wanted is read past, by either way.
    TArchiveListing some = ours;
    TArchiveListing someByIndex{lsar, true};
    // Both listings get the same marks, with only "Jazz/Lively" unwanted, so the reader must skip
    // its data and still read every entry after it right.
    for (TArchiveListing* listing : {&some, &someByIndex})
        for (TArchiveEntry& entry : listing->Entries)
            entry.Wanted = Joined(entry.Path) != "Jazz/Lively";
    std::map<std::string, TBytes> rest = expected;
    rest.erase("Jazz/Lively");
    EXPECT_EQ(Read(file.Handle(), some), rest);
    EXPECT_EQ(Read(file.Handle(), someByIndex), rest);
}

TEST(Archives, AnEntryHeaderWhoseCrcIsWrongIsDamage) {
    TBytes archive = StuffIt15({{"Fanfare", Song("fanfare.mid")}});
    // Flipping bit 0x20 changes the letter's case, so the entry header no longer matches its
    // stored CRC. Listing then throws EDamagedData from the bytes in memory alone, with a handle
    // of -1.
    archive[22 + 3] ^= 0x20; // a letter of the name
    TMemorySource bytes(archive);
    EXPECT_THROW(ListArchive(bytes, -1, "songs.sit"), EDamagedData);
}

} // namespace
} // namespace sveltor::test
