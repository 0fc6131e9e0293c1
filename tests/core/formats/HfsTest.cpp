// The HFS reader on volumes hfsutils made, whole and damaged.
#include "formats/Hfs.h"

#include "MacFixtures.h"
#include "TestFiles.h"
#include "text/MacRoman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sveltor::test {
namespace {

// Reads count bytes big-endian starting at at: the bytes 0x12 0x34 with count 2 give 0x1234.
std::uint32_t Get(const TBytes& b, std::size_t at, int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i)
        v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Writes the low count bytes of v big-endian, filling from the last byte back: count 2 with v
// 0x1234 puts 0x12 at at and 0x34 at at + 1.
void Put(TBytes& b, std::size_t at, int count, std::uint32_t v) {
    for (int i = count - 1; i >= 0; --i, v >>= 8)
        b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
}

// Where the structures of an hfsutils volume lie, read from its published layout.
struct TLayout {
    // Fields of the block at byte 1024 are read: the 4 bytes at 20 as BlockSize, the 2 bytes at 28
    // times 512 as FirstBlock, and the 2 bytes at 150 as a block count past FirstBlock for
    // Catalog. With BlockSize 512, 3 and 2, FirstBlock is 1536 and Catalog is 1536 + 1024 = 2560.
    explicit TLayout(const TBytes& image)
        : BlockSize(Get(image, 1024 + 20, 4)), FirstBlock(Get(image, 1024 + 28, 2) * 512u),
          Catalog(FirstBlock + Get(image, 1024 + 150, 2) * BlockSize) {}
    // All three are byte offsets or sizes within the image.
    std::size_t BlockSize, FirstBlock, Catalog;
    // The byte where a catalog leaf record of name begins its data (the record type).
    static std::size_t RecordOf(const TBytes& image, const std::string& name) {
        const TBytes key(name.begin(), name.end());
        // Finds the first place the name's bytes occur anywhere in the image, so the name must
        // first appear in the record wanted.
        auto at = std::search(image.begin(), image.end(), key.begin(), key.end());
        EXPECT_NE(at, image.end()) << name;
        // The key's length byte lies 7 bytes before the name. The data starts after the length
        // byte and the key, rounded up to an even byte: with keyStart 100 and key length 11, (100
        // + 1 + 11 + 1) & ~1 gives 112.
        const auto keyStart = static_cast<std::size_t>(at - image.begin()) - 7;
        return (keyStart + 1 + image[keyStart] + 1) & ~std::size_t{1};
    }
};

TBytes Bytes(std::size_t count, unsigned seed) {
    TBytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = static_cast<unsigned char>((i * 31 + seed) ^ (i >> 7));
    return b;
}

// Each file of the volume, by its path joined with '/', with its type and data.
struct TSeen {
    std::string Type;
    TBytes Data;
    // The number of extents the catalog gives the data fork, read by the fragmentation test.
    std::size_t Extents;
};
std::map<std::string, TSeen> ReadAllFiles(const TBytes& image, std::string* name = nullptr) {
    TMemorySource source(image, "disk");
    // The volume is the whole image, from offset 0 to its size. Each file's data fork is read in
    // full, from 0 to the fork's Size.
    THfsVolume volume(source, {0, image.size()});
    if (name)
        *name = volume.Name();
    std::map<std::string, TSeen> seen;
    for (const THfsFile& file : volume.Files()) {
        std::string path;
        for (const std::string& part : file.Path)
            path += (path.empty() ? "" : "/") + part;
        const auto fork = volume.DataFork(file);
        seen[path] = {file.Type, ReadRange(*fork, {0, fork->Size()}), file.DataExtents.size()};
    }
    return seen;
}

TEST(HfsVolume, GivesEveryFileWithItsFoldersTypeAndDataAsHfsutilsWroteThem) {
    const TBytes tune = CleanMidi(), blue = Bytes(5000, 1), readme = Bytes(700, 2);
    // "Tune" is given no type here and must still come back as "Midi". "Deep:er:still:Empty" makes
    // three nested folders that hold an empty file.
    const TBytes image = HfsVolume("Songs", {{"Tune", tune},
                                             {"Jazz:Blue Note", blue},
                                             {"Jazz:Read Me", readme, "TEXT", "ttxt"},
                                             {"Deep:er:still:Empty", {}}});
    std::string name;
    const auto files = ReadAllFiles(image, &name);
    EXPECT_EQ(name, "Songs");
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at("Tune").Data, tune);
    EXPECT_EQ(files.at("Tune").Type, "Midi");
    EXPECT_EQ(files.at("Jazz/Blue Note").Data, blue);
    EXPECT_EQ(files.at("Jazz/Read Me").Data, readme);
    EXPECT_EQ(files.at("Jazz/Read Me").Type, "TEXT");
    EXPECT_TRUE(files.at("Deep/er/still/Empty").Data.empty());
}

TEST(HfsVolume, FollowsAFragmentedForkIntoTheExtentsOverflowFile) {
    const TBytes big = Bytes(60 * 1024, 3);
    const TBytes image = HfsVolume("Frag", {{"Small", Bytes(100, 4)}, {"Big", big}}, 800, true);
    const auto files = ReadAllFiles(image);
    // An HFS catalog record holds three extents, so more than three shows the rest came from the
    // extents overflow file. If the fixture did not fragment the file, this test checks nothing.
    EXPECT_GT(files.at("Big").Extents, 3u) << "the fixture did not fragment the file";
    EXPECT_EQ(files.at("Big").Data, big);
}

TEST(HfsVolume, TurnsMacRomanNamesIntoUtf8WithASlashAsAColon) {
    // "Ä" 0x80, "é" 0x8E, "•" 0xA5, "€" 0xDB; a '/' is a letter of a Mac name.
    const TBytes image = HfsVolume("Mus\x8Fk", {{"\x80\x8E"
                                                 "A/B\xA5\xDB",
                                                 CleanMidi()}});
    std::string name;
    const auto files = ReadAllFiles(image, &name);
    // The volume's name goes through the same Mac Roman conversion as the file names.
    EXPECT_EQ(name, "Mus\xC3\xA8k");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, "\xC3\x84\xC3\xA9"
                                    "A:B\xE2\x80\xA2\xE2\x82\xAC");
}

TEST(MacRoman, EveryByteAboveAsciiBecomesTheLetterMacOsShowsForIt) {
    // Python's mac_roman codec, which the standard library ships, gives this text of
    // bytes 0x80 to 0xFF.
    const std::string expected =
        "\xc3\x84\xc3\x85\xc3\x87\xc3\x89\xc3\x91\xc3\x96\xc3\x9c\xc3\xa1\xc3\xa0\xc3\xa2"
        "\xc3\xa4\xc3\xa3\xc3\xa5\xc3\xa7\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xad\xc3\xac"
        "\xc3\xae\xc3\xaf\xc3\xb1\xc3\xb3\xc3\xb2\xc3\xb4\xc3\xb6\xc3\xb5\xc3\xba\xc3\xb9"
        "\xc3\xbb\xc3\xbc\xe2\x80\xa0\xc2\xb0\xc2\xa2\xc2\xa3\xc2\xa7\xe2\x80\xa2\xc2\xb6"
        "\xc3\x9f\xc2\xae\xc2\xa9\xe2\x84\xa2\xc2\xb4\xc2\xa8\xe2\x89\xa0\xc3\x86\xc3\x98"
        "\xe2\x88\x9e\xc2\xb1\xe2\x89\xa4\xe2\x89\xa5\xc2\xa5\xc2\xb5\xe2\x88\x82\xe2\x88"
        "\x91\xe2\x88\x8f\xcf\x80\xe2\x88\xab\xc2\xaa\xc2\xba\xce\xa9\xc3\xa6\xc3\xb8\xc2"
        "\xbf\xc2\xa1\xc2\xac\xe2\x88\x9a\xc6\x92\xe2\x89\x88\xe2\x88\x86\xc2\xab\xc2\xbb"
        "\xe2\x80\xa6\xc2\xa0\xc3\x80\xc3\x83\xc3\x95\xc5\x92\xc5\x93\xe2\x80\x93\xe2\x80"
        "\x94\xe2\x80\x9c\xe2\x80\x9d\xe2\x80\x98\xe2\x80\x99\xc3\xb7\xe2\x97\x8a\xc3\xbf"
        "\xc5\xb8\xe2\x81\x84\xe2\x82\xac\xe2\x80\xb9\xe2\x80\xba\xef\xac\x81\xef\xac\x82"
        "\xe2\x80\xa1\xc2\xb7\xe2\x80\x9a\xe2\x80\x9e\xe2\x80\xb0\xc3\x82\xc3\x8a\xc3\x81"
        "\xc3\x8b\xc3\x88\xc3\x8d\xc3\x8e\xc3\x8f\xc3\x8c\xc3\x93\xc3\x94\xef\xa3\xbf\xc3"
        "\x92\xc3\x9a\xc3\x9b\xc3\x99\xc4\xb1\xcb\x86\xcb\x9c\xc2\xaf\xcb\x98\xcb\x99\xcb"
        "\x9a\xc2\xb8\xcb\x9d\xcb\x9b\xcb\x87";
    std::string high;
    // b is an int, so the loop ends after 0xFF instead of wrapping around. All 128 high bytes, in
    // order, are checked in one comparison.
    for (int b = 0x80; b <= 0xFF; ++b)
        high += static_cast<char>(b);
    EXPECT_EQ(MacRomanToUtf8(high), expected);
}

// A volume damaged one way, and what the reader must say of it.
struct TDamage {
    // Name also titles the test case. Says must appear somewhere in the error's text.
    const char* Name;
    std::function<void(TBytes&, const TLayout&)> Damage;
    const char* Says;
};

class HfsDamage : public testing::TestWithParam<TDamage> {};

TEST_P(HfsDamage, IsRefusedWithAClearErrorInsteadOfBeingRead) {
    // One volume for every case: hfsutils takes longer than the test.
    static const TBytes whole =
        HfsVolume("Songs", {{"Tune", CleanMidi()}, {"Other", Bytes(3000, 5)}});
    TBytes image = whole;
    GetParam().Damage(image, TLayout(image));
    TMemorySource source(image, "disk.img");
    try {
        THfsVolume volume(source, {0, image.size()});
        // Every data fork is read to its DataLength, so damage the reader only finds while reading
        // a fork is refused here too. Reaching FAIL means nothing was refused.
        for (const THfsFile& file : volume.Files())
            ReadRange(*volume.DataFork(file), {0, file.DataLength});
        FAIL() << "read a volume with " << GetParam().Name;
    } catch (const EDamagedData& e) {
        // Only EDamagedData is caught; any other exception fails the test.
        EXPECT_NE(std::string(e.what()).find(GetParam().Says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, HfsDamage,
    testing::Values(
        TDamage{"no signature", [](TBytes& b, const TLayout&) { b[1024] = 'X'; },
                "no HFS signature"},
        TDamage{"blocks of 0 bytes", [](TBytes& b, const TLayout&) { Put(b, 1024 + 20, 4, 0); },
                "allocation blocks of 0 bytes"},
        TDamage{"absurd node count",
                [](TBytes& b, const TLayout& l) { Put(b, l.Catalog + 36, 4, 0xFFFFFFFF); },
                "more nodes than the file holds"},
        TDamage{"a leaf linked to itself",
                [](TBytes& b, const TLayout& l) {
                    // The 4 bytes at Catalog + 24 are taken as a leaf node's number. That number
                    // is written into the first 4 bytes of the same 512-byte node, so it names
                    // itself as its next node.
                    const std::uint32_t leaf = Get(b, l.Catalog + 24, 4);
                    Put(b, l.Catalog + leaf * 512, 4, leaf);
                },
                "loop"},
        TDamage{"a record offset outside its node",
                [](TBytes& b, const TLayout& l) {
                    const std::uint32_t leaf = Get(b, l.Catalog + 24, 4);
                    // The last 2 bytes of the 512-byte node hold a record offset. 600 lies beyond
                    // the node's 512 bytes.
                    Put(b, l.Catalog + leaf * 512 + 510, 2, 600);
                },
                "a record outside its node"},
        TDamage{"a fork past the volume's end",
                [](TBytes& b, const TLayout&) {
                    // The 2 bytes at 74 into Other's record are set to 0xFFF0, which this case
                    // expects to place the fork past the volume's end.
                    Put(b, TLayout::RecordOf(b, "Other") + 74, 2, 0xFFF0);
                },
                "past the end"},
        TDamage{"two files on the same blocks",
                [](TBytes& b, const TLayout&) {
                    const std::size_t tune = TLayout::RecordOf(b, "Tune");
                    // Copies Tune's same 2 bytes into Other's record, so both files claim the same
                    // blocks.
                    Put(b, TLayout::RecordOf(b, "Other") + 74, 2, Get(b, tune + 74, 2));
                },
                "overlap"},
        TDamage{"a fork longer than its blocks",
                [](TBytes& b, const TLayout&) {
                    // The 4 bytes at 26 into Tune's record become 0x00FFFFFF, that is 16777215
                    // bytes.
                    Put(b, TLayout::RecordOf(b, "Tune") + 26, 4, 0x00FFFFFF);
                },
                "longer than the blocks"},
        TDamage{"a file in a folder that is not there",
                [](TBytes& b, const TLayout&) {
                    const std::size_t tune = TLayout::RecordOf(b, "Tune");
                    // The key's parent id, 6 bytes into the key before the record.
                    Put(b, tune - 10, 4, 777);
                },
                "is missing"},
        TDamage{"an image cut in its catalog",
                [](TBytes& b, const TLayout& l) { b.resize(l.Catalog + 100); },
                "ends before its data"}),
    [](const testing::TestParamInfo<TDamage>& param) {
        std::string name = param.param.Name;
        // gtest case names take only letters, digits and '_', so "a leaf linked to itself" becomes
        // "a_leaf_linked_to_itself".
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

} // namespace
} // namespace sveltor::test
