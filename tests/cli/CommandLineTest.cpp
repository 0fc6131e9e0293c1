// The command line by GNU rules: options anywhere, "--" ends them, abbreviations while
// unique, and usage errors with exit status 2.
#include "CommandLine.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sveltor::cli {
namespace {

// Status is -1 when parsing should go on to a run; otherwise it is the exit status expected, and
// Expected is ignored.
struct TParseCase {
    const char* Title;
    std::vector<std::string> Args; // after the program's name
    int Status;                    // when parsing ends the program
    TCommandLine Expected = {};    // when it runs
};

// Builds the expected TCommandLine in the aggregate's field order (options, JSON flag, list file,
// paths), with every option at its default unless given.
TCommandLine Line(std::vector<std::string> paths, TBatchOptions options = {}, bool json = false,
                  std::optional<std::string> files0From = std::nullopt) {
    return TCommandLine{options, json, std::move(files0From), std::move(paths)};
}

// LastBackupWins expects the default options after "--backup=none --backup bak", so the default
// backup kind is bak.
const TParseCase ParseCases[] = {
    {"DefaultsKeepABakBackup", {"a.mid"}, -1, Line({"a.mid"})},
    {"OptionsMayFollowOperands",
     {"a.mid", "-r", "b"},
     -1,
     Line({"a.mid", "b"}, {.Recursive = true})},
    {"ShortOptionsCombine",
     {"-rnqv", "x"},
     -1,
     Line({"x"}, {.Recursive = true, .DryRun = true, .Quiet = true, .Verbose = true})},
    {"DoubleDashEndsOptions", {"--", "-r"}, -1, Line({"-r"})},
    {"CheckIsTheDryRun", {"--check", "x"}, -1, Line({"x"}, {.DryRun = true})},
    {"UniqueAbbreviation",
     {"--rec", "--ex", "x"},
     -1,
     Line({"x"}, {.Recursive = true, .Exact = true})},
    {"BackupKinds", {"--backup=dollar", "x"}, -1, Line({"x"}, {.Backup = TBackupKind::Dollar})},
    {"LastBackupWins", {"--backup=none", "--backup", "bak", "x"}, -1, Line({"x"})},
    {"AllFilesAndJson", {"--all-files", "--json", "x"}, -1, Line({"x"}, {.AllFiles = true}, true)},
    {"Repair", {"x", "--repair"}, -1, Line({"x"}, {.Repair = true})},
    {"NamesFromAList", {"--files0-from=-"}, -1, Line({}, {}, false, "-")},
    {"UnknownBackupKind", {"--backup=zip", "x"}, ExitUsage},
    {"UnknownOption", {"--frobnicate", "x"}, ExitUsage},
    {"AmbiguousAbbreviation", {"--ver", "x"}, ExitUsage}, // --verbose or --version
    {"MissingArgument", {"x", "--backup"}, ExitUsage},
    {"NothingNamed", {"-r"}, ExitUsage},
    {"OperandsBesideAList", {"--files0-from=list", "x"}, ExitUsage},
};

class ParseCommandLine : public testing::TestWithParam<TParseCase> {};

TEST_P(ParseCommandLine, TakesWhatGnuToolsTake) {
    const TParseCase& c = GetParam();
    // argv[0] is a placeholder program name, as parsing skips it; args must outlive argv, whose
    // pointers point into its strings.
    std::vector<std::string> args = {"/usr/bin/anything"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The array ends with a null pointer after argc entries, as C's argv does; argc below does not
    // count it.
    argv.push_back(nullptr);

    const TParsed parsed = cli::ParseCommandLine(static_cast<int>(args.size()), argv.data());
    // A usage error, or anything else that ends the program, gives a status and no run.
    if (c.Status >= 0) {
        EXPECT_FALSE(parsed.Run.has_value());
        EXPECT_EQ(parsed.Status, c.Status);
        return;
    }
    ASSERT_TRUE(parsed.Run.has_value()) << "exit " << parsed.Status;
    const TCommandLine& got = *parsed.Run;
    const TCommandLine& want = c.Expected;
    // Each field is compared on its own, so an option not listed here is never checked.
    EXPECT_EQ(got.Paths, want.Paths);
    EXPECT_EQ(got.Json, want.Json);
    EXPECT_EQ(got.Files0From, want.Files0From);
    EXPECT_EQ(got.Options.Backup, want.Options.Backup);
    EXPECT_EQ(got.Options.Recursive, want.Options.Recursive);
    EXPECT_EQ(got.Options.DryRun, want.Options.DryRun);
    EXPECT_EQ(got.Options.AllFiles, want.Options.AllFiles);
    EXPECT_EQ(got.Options.Exact, want.Options.Exact);
    EXPECT_EQ(got.Options.Repair, want.Options.Repair);
    EXPECT_EQ(got.Options.Quiet, want.Options.Quiet);
    EXPECT_EQ(got.Options.Verbose, want.Options.Verbose);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseCommandLine, testing::ValuesIn(ParseCases),
                         test::TCaseTitle());

} // namespace
} // namespace sveltor::cli
