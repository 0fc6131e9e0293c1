// The command-line tool's options, parsed from its arguments, and its help.
#include "CommandLine.h"

#include "Report.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#ifndef SVELTOR_VERSION
#error "SVELTOR_VERSION is set by the build"
#endif

namespace sveltor::cli {
namespace {

// Writes the whole help in one fputs to the stream given. Only -h calls it, with stdout, and
// Printed then flushes so that a failed write is seen. The exit statuses the text lists are the
// constants in CommandLine.h, so a change to either must be made to both.
void PrintUsage(std::FILE* out) {
    std::fputs("Usage: sveltor-convert [OPTION]... PATH...\n"
               "  or:  sveltor-convert [OPTION]... --files0-from=FILE\n"
               "Take the Mac wrappers off MIDI files: MacBinary I, II and III, BinHex 4.0,\n"
               "AppleSingle and RIFF RMID, one inside another included. A file named *.mid,\n"
               "*.midi, *.kar or *.smf is rewritten in place; any other takes its name less\n"
               "the wrapper's extension, with .mid added (Song.mid.bin becomes Song.mid).\n"
               "\n"
               "  -r, --recursive         walk folders and their subfolders; files are found\n"
               "                          by what they hold, whatever their names\n"
               "      --backup=KIND       keep the unchanged file as FILE.MID.BAK (bak, the\n"
               "                          default), as $ILE.MID (dollar), or not at all (none)\n"
               "  -n, --dry-run, --check  report what would happen, refusals included; change\n"
               "                          nothing\n"
               "      --exact             keep the MIDI data alone: for MacBinary also drop what\n"
               "                          follows it (the padding and the resource fork), by\n"
               "                          the data length the header gives; a header that does\n"
               "                          not validate (zero bytes, name length, version, CRC)\n"
               "                          refuses the file\n"
               "      --repair            also mend MIDI data that players refuse for small\n"
               "                          damage, every event kept: End of Track added, a track\n"
               "                          cut off ended at its last whole event, the track\n"
               "                          count set, bytes after the last track dropped, a\n"
               "                          meta event running past its track dropped; without\n"
               "                          it, -n and -v say what --repair would mend\n"
               "      --all-files         in folders, hand every file to the conversion and\n"
               "                          report each, whatever it holds\n"
               "      --files0-from=FILE  take the names from FILE, each ended by a NUL byte;\n"
               "                          - reads standard input\n"
               "      --json              report one JSON object a line: path, outcome, status,\n"
               "                          size, size_after, backup, wrappers, content,\n"
               "                          path_after, damage, mended\n"
               "  -q, --quiet             report only the files that fail\n"
               "  -v, --verbose           also say what each file is, and what walks pass over\n"
               "                          and why\n"
               "  -h, --help              show this help and exit\n"
               "  -V, --version           show the version and exit\n"
               "\n"
               "Options may come anywhere; -- ends them. Files named are always taken. Each file\n"
               "gets one line: its path, then what happened to it; names with control characters\n"
               "or bytes the locale's encoding does not allow are quoted as ls quotes them.\n"
               "\n"
               "Exit status: 0 when every file ended well, 1 when any failed, 2 for a usage\n"
               "error, 128 plus the signal's number when a signal stopped the run after the file\n"
               "in hand. With --dry-run: 0 when nothing needs converting, 1 when something would\n"
               "be converted or would be refused, 2 for a usage error, 3 when a file could not\n"
               "be examined.\n",
               out);
}

// An empty message prints only the hint; that form is for options getopt_long has already
// complained about on standard error. Returning no run with ExitUsage (2) makes the caller exit
// before any file is touched.
TParsed UsageError(const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "%s: %s\n", Program, message.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", Program);
    return {std::nullopt, ExitUsage};
}

// An exit once standard output has taken what was printed.
TParsed Printed() {
    // fflush returns nonzero when buffered output could not be written, for example to a closed
    // pipe or a full disk. Help or a version that never reached its reader then exits with
    // ExitFailed (1) rather than 0.
    return {std::nullopt, std::fflush(stdout) == 0 ? ExitOk : ExitFailed};
}

// Long-only options take codes from 256 up so that none can equal a short option's character,
// which always fits in a byte. Each enumerator counts on from the one before: OptAllFiles is 257
// and OptRepair 261.
enum { OptBackup = 256, OptAllFiles, OptExact, OptJson, OptFiles0From, OptRepair };

// getopt_long needs the table ended by an all-zero entry. With a null flag pointer it returns the
// fourth field, so "dry-run" and "check" both come back as 'n' and both set DryRun.
const option LongOptions[] = {
    {"recursive", no_argument, nullptr, 'r'},
    {"backup", required_argument, nullptr, OptBackup},
    {"dry-run", no_argument, nullptr, 'n'},
    {"check", no_argument, nullptr, 'n'},
    {"exact", no_argument, nullptr, OptExact},
    {"repair", no_argument, nullptr, OptRepair},
    {"all-files", no_argument, nullptr, OptAllFiles},
    {"files0-from", required_argument, nullptr, OptFiles0From},
    {"json", no_argument, nullptr, OptJson},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The backup kinds by their names on the command line.
const struct {
    const char* Name;
    TBackupKind Kind;
} BackupKinds[] = {
    {"bak", TBackupKind::Bak}, {"dollar", TBackupKind::Dollar}, {"none", TBackupKind::None}};

// The match is exact and case-sensitive, so "--backup=BAK" fails. On failure kind is left as it
// was and the caller reports a usage error. A repeated --backup keeps the last valid value.
bool SetBackup(const char* name, TBackupKind& kind) {
    for (const auto& known : BackupKinds) {
        if (std::strcmp(name, known.Name) == 0) {
            kind = known.Kind;
            return true;
        }
    }
    return false;
}

// Applies one option to line; an exit when the option ends the parse.
std::optional<TParsed> TakeOption(int option, TCommandLine& line) {
    // Options that only set a field return nullopt so the parse loop goes on, and repeating one of
    // them changes nothing. The first usage error, -h or -V met in argument order ends the parse,
    // and later arguments are never looked at.
    switch (option) {
    case 'r':
        line.Options.Recursive = true;
        break;
    case 'q':
        line.Options.Quiet = true;
        break;
    case 'v':
        line.Options.Verbose = true;
        break;
    case 'n':
        line.Options.DryRun = true;
        break;
    case OptBackup:
        // getopt_long sets optarg for required_argument options. EscapeText writes any control
        // bytes in the value as escapes, so they do not reach the terminal raw.
        if (!SetBackup(optarg, line.Options.Backup))
            return UsageError("invalid backup kind '" + EscapeText(optarg) +
                              "': use bak, dollar or none");
        break;
    case OptRepair:
        line.Options.Repair = true;
        break;
    case OptExact:
        line.Options.Exact = true;
        break;
    case OptAllFiles:
        line.Options.AllFiles = true;
        break;
    case OptFiles0From:
        line.Files0From = optarg;
        break;
    case OptJson:
        // --json also turns on NameContent, so that the machine report names what a non-MIDI file
        // holds, as the dry run and -v do.
        line.Json = true;
        line.Options.NameContent = true;
        break;
    case 'h':
        PrintUsage(stdout);
        return Printed();
    case 'V':
        std::printf("%s %s\n", Program, SVELTOR_VERSION);
        return Printed();
    // getopt_long returns '?' for an unknown or ambiguous option and for a missing argument, after
    // printing its own message. That is why UsageError gets an empty message here.
    default:
        return UsageError({}); // getopt has said what is wrong
    }
    return std::nullopt;
}

} // namespace

TParsed ParseCommandLine(int argc, char** argv) {
    TCommandLine line;
    // getopt names the program by argv[0]; the messages name it as the user knows it.
    std::vector<char*> args(argv, argv + argc);
    std::string name = Program;
    // GNU getopt_long permutes the array it is given, moving operands to the end. Working on the
    // copy keeps the caller's argv in its own order. args[0] points into name, which lives until
    // this function returns.
    args[0] = name.data();
    optind = 0; // a full start, as for a program of its own, on every call
    // The short option string does not start with '+' or '-', so GNU rules apply: options are
    // taken anywhere and "--" ends them. No short option takes an argument. The long option index
    // is not needed, hence nullptr.
    for (int c; (c = getopt_long(argc, args.data(), "rnqvhV", LongOptions, nullptr)) != -1;)
        if (auto exit = TakeOption(c, line))
            return *exit;

    // After permutation every operand lies from optind on, in its original order. For example,
    // "sveltor-convert a.mid -r b" becomes {prog, -r, a.mid, b}; optind is then 2 and Paths is
    // {a.mid, b}.
    line.Paths.assign(args.begin() + optind, args.end());
    // Names come either from the list file or from operands, never both; only the first extra
    // operand is named in the message.
    if (line.Files0From && !line.Paths.empty())
        return UsageError("extra operand '" + EscapeText(line.Paths[0]) +
                          "'\nfile operands cannot be combined with --files0-from");
    if (!line.Files0From && line.Paths.empty())
        return UsageError("no file or folder named");
    return {std::move(line), ExitOk};
}

} // namespace sveltor::cli
