// What a batch takes: files named are always taken; folders are walked in byte order,
// keeping *.mid and passing over, with a reason, what a walk must not convert.
#include "Batch.h"

#include "CaseTitle.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace sveltor::cli {
namespace {

using test::TTempDir;

// A tree with one of everything a walk meets.
class Walk : public testing::Test {
protected:
    TTempDir Dir;
    void SetUp() override {
        test::MakeDirs(Dir / "m/sub");
        for (const char* name : {"m/B.MID", "m/a.mid", "m/$A.MID", "m/notes.txt", "m/.hidden.mid",
                                 "m/OLD.MID.BAK", "m/sub/c.Mid"})
            test::WriteBytes(Dir / name, {'x'});
        ASSERT_EQ(::symlink("a.mid", (Dir / "m/link.mid").c_str()), 0);
        ASSERT_EQ(::mkfifo((Dir / "m/fifo.mid").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir((Dir / "m/.hidden").c_str(), 0700), 0);
        test::WriteBytes(Dir / "m/.hidden/d.mid", {'x'});
    }
    std::vector<std::string> Relative(const std::vector<TFileItem>& files) const {
        std::vector<std::string> paths;
        for (const TFileItem& f : files)
            paths.push_back(f.Path.substr(Dir.Path().size() + 1));
        return paths;
    }
    std::vector<std::string> Relative(const std::vector<TItemResult>& results) const {
        std::vector<std::string> lines;
        for (const TItemResult& r : results)
            lines.push_back(r.Path.substr(Dir.Path().size() + 1) + ": " + r.Text);
        return lines;
    }
};

TEST_F(Walk, TakesMidiFilesInByteOrderAndSaysWhatItPassesOver) {
    const TWork work = CollectFiles({Dir / "m"}, {.Recursive = true});
    EXPECT_EQ(Relative(work.Files),
              (std::vector<std::string>{"m/$A.MID", "m/B.MID", "m/a.mid", "m/sub/c.Mid"}));
    EXPECT_EQ(Relative(work.PassedOver),
              (std::vector<std::string>{"m/OLD.MID.BAK: Passed over: a backup",
                                        "m/fifo.mid: Passed over: not a regular file",
                                        "m/link.mid: Passed over: a symbolic link",
                                        "m/notes.txt: Passed over: not *.mid"}));
    EXPECT_TRUE(work.Problems.empty());
    for (const TFileItem& f : work.Files) {
        EXPECT_TRUE(f.Walked);
        EXPECT_EQ(f.Size, 1);
    }
}

TEST_F(Walk, AllFilesTakesEveryRegularFileButBackups) {
    const TWork work = CollectFiles({Dir / "m"}, {.Recursive = true, .AllFiles = true});
    EXPECT_EQ(Relative(work.Files), (std::vector<std::string>{"m/$A.MID", "m/B.MID", "m/a.mid",
                                                              "m/notes.txt", "m/sub/c.Mid"}));
}

TEST_F(Walk, NamedFilesAreAlwaysTakenAndFoldersNeedRecursive) {
    const TWork work = CollectFiles(
        {Dir / "m/OLD.MID.BAK", Dir / "m/link.mid", Dir / "gone", Dir / "m", Dir / "m/fifo.mid"},
        {});
    EXPECT_EQ(Relative(work.Files),
              (std::vector<std::string>{"m/OLD.MID.BAK", "m/link.mid", "gone", "m/fifo.mid"}));
    EXPECT_FALSE(work.Files[0].Walked);
    EXPECT_EQ(work.Files[1].Size, 1) << "a link is sized by what it names";
    EXPECT_EQ(work.Files[2].Size, -1) << "unknown: the conversion refuses it";
    EXPECT_EQ(work.Files[3].Size, -1) << "not a regular file: the conversion refuses it";
    EXPECT_EQ(Relative(work.Problems),
              std::vector<std::string>{"m: Is a folder (use -r to walk it)"});
}

struct TNameCase {
    const char* Title;
    const char* Name;
    bool Midi;
    bool Backup;
};

const TNameCase NameCases[] = {
    {"Upper", "A.MID", true, false},        {"Mixed", "a.Mid", true, false},
    {"BareExtension", ".mid", true, false}, {"Backup", "A.MID.BAK", false, true},
    {"LowerBackup", "x.bak", false, true},  {"Midi2", "a.midi", false, false},
    {"NoDot", "amid", false, false},        {"Short", "mid", false, false},
};

class Names : public testing::TestWithParam<TNameCase> {};

TEST_P(Names, MidiAndBackupByExtensionIgnoringCase) {
    EXPECT_EQ(IsMidiName(GetParam().Name), GetParam().Midi);
    EXPECT_EQ(IsBackupName(GetParam().Name), GetParam().Backup);
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, testing::ValuesIn(NameCases), test::TCaseTitle());

} // namespace
} // namespace sveltor::cli
