// sveltor-convert: strips the MacBinary header from MIDI files, from the command line.
#include "Batch.h"
#include "Report.h"

#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef SVELTOR_VERSION
#define SVELTOR_VERSION "unknown"
#endif

namespace {

using namespace sveltor::cli;

constexpr int ExitOk = 0, ExitFailed = 1, ExitUsage = 2;
// A dry run's answers: nothing to convert, something to convert, a file not examined.
constexpr int ExitNothingToDo = 0, ExitWouldConvert = 1, ExitNotExamined = 3;

const char* const Program = "sveltor-convert";

// The first interrupt, hang-up or termination asked for. The run then stops between
// files; the conversion in hand holds any such signal back until it is done.
volatile std::sig_atomic_t StopSignal = 0;

void RequestStop(int signal) {
    if (StopSignal == 0)
        StopSignal = signal;
}
// Below this many files a bar would only flicker.
constexpr std::size_t ProgressThreshold = 20;

void PrintUsage(std::FILE* out) {
    std::fputs("Usage: sveltor-convert [OPTION]... PATH...\n"
               "  or:  sveltor-convert [OPTION]... --files0-from=FILE\n"
               "Strip the 128-byte MacBinary header from MIDI files, in place.\n"
               "\n"
               "  -r, --recursive         walk folders and their subfolders\n"
               "      --backup=KIND       keep the unchanged file as FILE.MID.BAK (bak, the\n"
               "                          default), as $ILE.MID (dollar), or not at all (none)\n"
               "  -n, --dry-run, --check  report what would happen, refusals included; change\n"
               "                          nothing\n"
               "      --exact             also drop what follows the MIDI data (the padding and\n"
               "                          the resource fork), by the data length the MacBinary\n"
               "                          header gives; a header that does not validate (zero\n"
               "                          bytes, name length, version, CRC) refuses the file\n"
               "      --all-files         in folders, take every file, not only *.mid\n"
               "      --files0-from=FILE  take the names from FILE, each ended by a NUL byte;\n"
               "                          - reads standard input\n"
               "      --json              report one JSON object a line: path, outcome, status,\n"
               "                          size, size_after, backup\n"
               "  -q, --quiet             report only the files that fail\n"
               "  -v, --verbose           also report what walks pass over, and why\n"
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

int UsageError(const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "%s: %s\n", Program, message.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", Program);
    return ExitUsage;
}

// The report's two streams. A failed write to standard output stops the run: a report
// nobody can read would hide what happened to the files.
class TOutput {
public:
    // Writes one line; false once standard output has failed.
    bool Line(std::FILE* to, const std::string& text) {
        if (std::fputs(text.c_str(), to) == EOF || std::fputc('\n', to) == EOF ||
            std::fflush(to) == EOF)
            Failed(to);
        return FError == 0;
    }
    // Flushes standard output at the end; false when it has failed.
    bool Finish() {
        if (std::fflush(stdout) == EOF)
            Failed(stdout);
        return FError == 0;
    }
    int Error() const noexcept { return FError; }

private:
    void Failed(std::FILE* to) {
        if (to == stdout && FError == 0)
            FError = errno != 0 ? errno : EIO;
    }
    int FError = 0;
};

// A one-line bar on standard error, as wide as the terminal, redrawn in place and
// cleared before every report line and at the end, so it never wraps or stays behind.
class TProgress {
public:
    TProgress(std::size_t total, long long bytes, bool shown)
        : FTotal(total), FBytes(bytes), FShown(shown), FStart(Clock::now()) {}
    ~TProgress() { Clear(); }
    void Clear() {
        if (FShown && FDrawn) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            FDrawn = false;
        }
    }
    void Draw(std::size_t done, long long bytesDone) {
        if (!FShown)
            return;
        const auto now = Clock::now();
        // Ten times a second is enough for the eye; the last file is always drawn.
        if (FDrawn && done < FTotal && now - FLastDraw < std::chrono::milliseconds(100))
            return;
        FLastDraw = now;
        const double elapsed = std::chrono::duration<double>(now - FStart).count();
        char tail[96];
        int n = std::snprintf(tail, sizeof tail, " %zu/%zu files, %.1f/%.1f MiB", done, FTotal,
                              double(bytesDone) / 1048576, double(FBytes) / 1048576);
        // An estimate once the run has gone on long enough to make one.
        if (elapsed > 2 && bytesDone > 0 && bytesDone < FBytes) {
            const auto left =
                static_cast<long long>(elapsed * double(FBytes - bytesDone) / double(bytesDone));
            std::snprintf(tail + n, sizeof tail - std::size_t(n), ", %lld:%02lld left", left / 60,
                          left % 60);
        }
        const std::string text = tail;
        winsize size{};
        const int columns =
            ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        // One column short of the width: a line that fills it wraps on some terminals.
        const int room = columns - 1 - static_cast<int>(text.size()) - 2;
        std::string line;
        if (room >= 10) {
            const auto bar = static_cast<std::size_t>(room);
            const std::size_t filled = FTotal == 0 ? bar : done * bar / FTotal;
            line = "[" + std::string(filled, '#') + std::string(bar - filled, ' ') + "]" + text;
        } else {
            line = text.substr(1, static_cast<std::size_t>(std::max(0, columns - 1)));
        }
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        FDrawn = true;
    }

private:
    using Clock = std::chrono::steady_clock;
    std::size_t FTotal;
    long long FBytes;
    bool FShown;
    bool FDrawn = false;
    Clock::time_point FStart, FLastDraw;
};

// Reads NUL-separated names from a file, or standard input for "-". An empty name is a
// problem of its own, reported as GNU du reports it.
bool ReadNames(const std::string& from, std::vector<std::string>& names,
               std::vector<TItemResult>& problems) {
    std::FILE* in = from == "-" ? stdin : std::fopen(from.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "%s: cannot open '%s' for reading: %s\n", Program,
                     EscapeText(from).c_str(), std::strerror(errno));
        return false;
    }
    std::string name;
    std::size_t number = 0;
    bool ok = true;
    const auto take = [&] {
        ++number;
        if (name.empty()) {
            problems.push_back(
                NotExamined(from + ":" + std::to_string(number), "invalid zero-length file name"));
        } else {
            names.push_back(name);
        }
        name.clear();
    };
    for (int c; (c = std::getc(in)) != EOF;) {
        if (c == '\0')
            take();
        else
            name += static_cast<char>(c);
    }
    if (std::ferror(in)) {
        std::fprintf(stderr, "%s: cannot read '%s': %s\n", Program, EscapeText(from).c_str(),
                     std::strerror(errno));
        ok = false;
    }
    if (!name.empty())
        take(); // the last name may lack its NUL
    if (in != stdin)
        std::fclose(in);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A failed write must come back as an error, not end the process half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &stop, nullptr);

    enum { OptBackup = 256, OptAllFiles, OptExact, OptJson, OptFiles0From };
    static const option longOptions[] = {
        {"recursive", no_argument, nullptr, 'r'},
        {"backup", required_argument, nullptr, OptBackup},
        {"dry-run", no_argument, nullptr, 'n'},
        {"check", no_argument, nullptr, 'n'},
        {"exact", no_argument, nullptr, OptExact},
        {"all-files", no_argument, nullptr, OptAllFiles},
        {"files0-from", required_argument, nullptr, OptFiles0From},
        {"json", no_argument, nullptr, OptJson},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    TBatchOptions options;
    bool json = false;
    std::string files0From;
    bool haveFiles0From = false;
    // getopt names the program by argv[0]; the messages name it as the user knows it.
    std::vector<char*> args(argv, argv + argc);
    std::string name = Program;
    args[0] = name.data();
    for (int c; (c = getopt_long(argc, args.data(), "rnqvhV", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'r':
            options.Recursive = true;
            break;
        case 'q':
            options.Quiet = true;
            break;
        case 'v':
            options.Verbose = true;
            break;
        case 'n':
            options.DryRun = true;
            break;
        case OptBackup:
            if (std::strcmp(optarg, "bak") == 0)
                options.Backup = TBackupKind::Bak;
            else if (std::strcmp(optarg, "dollar") == 0)
                options.Backup = TBackupKind::Dollar;
            else if (std::strcmp(optarg, "none") == 0)
                options.Backup = TBackupKind::None;
            else
                return UsageError("invalid backup kind '" + EscapeText(optarg) +
                                  "': use bak, dollar or none");
            break;
        case OptExact:
            options.Exact = true;
            break;
        case OptAllFiles:
            options.AllFiles = true;
            break;
        case OptFiles0From:
            files0From = optarg;
            haveFiles0From = true;
            break;
        case OptJson:
            json = true;
            break;
        case 'h':
            PrintUsage(stdout);
            return std::fflush(stdout) == 0 ? ExitOk : ExitFailed;
        case 'V':
            std::printf("sveltor-convert %s\n", SVELTOR_VERSION);
            return std::fflush(stdout) == 0 ? ExitOk : ExitFailed;
        default:
            return UsageError({}); // getopt has said what is wrong
        }
    }

    std::vector<std::string> paths(args.begin() + optind, args.end());
    std::vector<TItemResult> listProblems;
    if (haveFiles0From) {
        if (!paths.empty())
            return UsageError("extra operand '" + EscapeText(paths[0]) +
                              "'\nfile operands cannot be combined with --files0-from");
        if (!ReadNames(files0From, paths, listProblems))
            return ExitFailed;
        if (paths.empty() && listProblems.empty())
            return ExitOk; // an empty list names nothing to do
    } else if (paths.empty()) {
        return UsageError("no file or folder named");
    }

    TWork work = CollectFiles(paths, options);
    work.Problems.insert(work.Problems.begin(), listProblems.begin(), listProblems.end());
    long long bytes = 0;
    for (const TFileItem& file : work.Files)
        bytes += std::max(file.Size, 0LL);
    // The bar goes to standard error when a person watches both streams there, or only
    // that one with -q; never into a pipe or a file, nor beside a report for programs.
    const bool barShown = !json && work.Files.size() >= ProgressThreshold && ::isatty(2) &&
                          (::isatty(1) || options.Quiet);
    TProgress progress(work.Files.size(), bytes, barShown);
    TOutput output;

    std::size_t converted = 0, unchanged = 0, failed = 0;
    bool notExamined = false;
    auto report = [&](const TItemResult& r) {
        if (r.Code != "passed-over") {
            if (r.Failed)
                ++failed;
            else if (r.Converted)
                ++converted;
            else
                ++unchanged;
            notExamined = notExamined || !r.Examined;
        }
        if (options.Quiet && !r.Failed)
            return;
        progress.Clear();
        if (json)
            output.Line(stdout, JsonLine(r));
        else
            output.Line(r.Failed ? stderr : stdout, ReportLine(r));
    };

    for (const TItemResult& problem : work.Problems)
        report(problem);
    if (options.Verbose)
        for (const TItemResult& passed : work.PassedOver)
            report(passed);
    std::size_t done = 0;
    long long bytesDone = 0;
    if (StopSignal == 0 && output.Error() == 0)
        done = ConvertAll(work.Files, options, [&](const TItemResult& r, std::size_t i) {
            report(r);
            bytesDone += std::max(work.Files[i].Size, 0LL);
            progress.Draw(i + 1, bytesDone);
            return StopSignal == 0 && output.Error() == 0;
        });
    progress.Clear();
    if (!options.Quiet && !json && output.Error() == 0) {
        char summary[160];
        std::snprintf(summary, sizeof summary, "%zu %s: %zu %s, %zu unchanged, %zu failed",
                      converted + unchanged + failed,
                      converted + unchanged + failed == 1 ? "file" : "files", converted,
                      options.DryRun ? "to convert" : "converted", unchanged, failed);
        output.Line(stdout, summary);
    }
    output.Finish();
    if (output.Error() != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", Program, std::strerror(output.Error()));
        if (done < work.Files.size())
            std::fprintf(stderr, "%s: stopped; %zu of %zu files not done\n", Program,
                         work.Files.size() - done, work.Files.size());
        return ExitFailed;
    }
    if (StopSignal != 0) {
        std::fprintf(stderr, "%s: interrupted; %zu of %zu files not done\n", Program,
                     work.Files.size() - done, work.Files.size());
        return 128 + StopSignal;
    }
    if (options.DryRun)
        return notExamined ? ExitNotExamined
                           : (converted > 0 || failed > 0 ? ExitWouldConvert : ExitNothingToDo);
    return failed == 0 ? ExitOk : ExitFailed;
}
