// One run of the command-line tool: its options, its batch, its report and its exit status.
#include "Run.h"

#include "Report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace sveltor::cli {
namespace {

// Below this many files a bar would only flicker.
constexpr std::size_t ProgressThreshold = 20;

// The report's two streams. A failed write to standard output stops the run: a report
// nobody can read would hide what happened to the files.
class TOutput {
public:
    // Writes one line; false once standard output has failed. The line goes to the
    // descriptor at once, past stdio. A signal that comes while a reader lets the pipe
    // fill interrupts write(2): the stop handler does not restart calls, so that a read
    // of the names from a terminal can be stopped. stdio would give the line up as an
    // error, where it only has to be written again.
    bool Line(std::FILE* to, const std::string& text) {
        const std::string line = text + '\n';
        const int fd = ::fileno(to);
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                Failed(to);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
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
    TProgress(const TProgress&) = delete;
    TProgress& operator=(const TProgress&) = delete;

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
        std::fprintf(stderr, "\r%s\033[K", Line(done, bytesDone, now).c_str());
        std::fflush(stderr);
        FDrawn = true;
    }

private:
    using Clock = std::chrono::steady_clock;

    // The counts, and an estimate once the run has gone on long enough to make one.
    std::string Counts(std::size_t done, long long bytesDone, Clock::time_point now) const {
        const double elapsed = std::chrono::duration<double>(now - FStart).count();
        char tail[96];
        int n = std::snprintf(tail, sizeof tail, " %zu/%zu files, %.1f/%.1f MiB", done, FTotal,
                              double(bytesDone) / 1048576, double(FBytes) / 1048576);
        if (elapsed > 2 && bytesDone > 0 && bytesDone < FBytes) {
            const auto left =
                static_cast<long long>(elapsed * double(FBytes - bytesDone) / double(bytesDone));
            std::snprintf(tail + n, sizeof tail - std::size_t(n), ", %lld:%02lld left", left / 60,
                          left % 60);
        }
        return tail;
    }
    // The bar and the counts, one column short of the terminal's width: a line that fills
    // it wraps on some terminals.
    std::string Line(std::size_t done, long long bytesDone, Clock::time_point now) const {
        const std::string text = Counts(done, bytesDone, now);
        winsize size{};
        const int columns =
            ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        const int room = columns - 1 - static_cast<int>(text.size()) - 2;
        if (room < 10)
            return text.substr(1, static_cast<std::size_t>(std::max(0, columns - 1)));
        const auto bar = static_cast<std::size_t>(room);
        const std::size_t filled = FTotal == 0 ? bar : done * bar / FTotal;
        return "[" + std::string(filled, '#') + std::string(bar - filled, ' ') + "]" + text;
    }

    std::size_t FTotal;
    long long FBytes;
    bool FShown;
    bool FDrawn = false;
    Clock::time_point FStart, FLastDraw;
};

// Reads NUL-separated names from a file, or standard input for "-". An empty name is a
// problem of its own, reported as GNU du reports it. False, having said why, when the
// list cannot be read.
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
    const auto take = [&] {
        ++number;
        if (name.empty())
            problems.push_back(
                NotExamined(from + ":" + std::to_string(number), "invalid zero-length file name"));
        else
            names.push_back(std::move(name));
        name.clear();
    };
    for (int c; (c = std::getc(in)) != EOF;) {
        if (c == '\0')
            take();
        else
            name += static_cast<char>(c);
    }
    const bool ok = std::ferror(in) == 0;
    if (!ok)
        std::fprintf(stderr, "%s: cannot read '%s': %s\n", Program, EscapeText(from).c_str(),
                     std::strerror(errno));
    if (!name.empty())
        take(); // the last name may lack its NUL
    if (in != stdin)
        std::fclose(in);
    return ok;
}

// The run's report: each line as it comes, counted for the summary.
class TReporter {
public:
    TReporter(const TCommandLine& line, TTally& tally, TOutput& output, TProgress& progress)
        : FLine(line), FTally(tally), FOutput(output), FProgress(progress) {}

    void operator()(const TItemResult& r) {
        if (!r.Extracted.empty() || !r.LeftInside.empty()) {
            Container(r);
            return;
        }
        // What a folder holds is told once, however many of its files meet it and
        // whichever way they name the folder.
        const bool leftover = r.Code == "recovered" || r.Code == "leftover" || r.Code == "note";
        if (leftover && !FToldLeftovers.insert(LeftoverKey(r)).second)
            return;
        Count(r);
        if (FLine.Options.Quiet && !r.Failed)
            return;
        FProgress.Clear();
        if (FLine.Json)
            FOutput.Line(stdout, JsonLine(r));
        else
            FOutput.Line(r.Failed ? stderr : stdout, ReportLine(r));
    }

    // The closing line: how many files, and how each ended.
    void Summary() {
        if (FLine.Options.Quiet || FLine.Json || FOutput.Error() != 0)
            return;
        const std::size_t all = FTally.Converted + FTally.Unchanged + FTally.Failed;
        char summary[160];
        std::snprintf(summary, sizeof summary, "%zu %s: %zu %s, %zu unchanged, %zu failed", all,
                      all == 1 ? "file" : "files", FTally.Converted,
                      FLine.Options.DryRun ? "to convert" : "converted", FTally.Unchanged,
                      FTally.Failed);
        FOutput.Line(stdout, summary);
    }

private:
    // A disk image's or an archive's lines. Each file taken out counts, as a file converted
    // does; the container's own line says where they went, and with -v or -n each file and
    // each entry left inside has a line. A report for programs has one line a file made.
    void Container(const TItemResult& r) {
        const bool details = FLine.Options.Verbose || FLine.Options.DryRun;
        for (const TItemResult& file : r.Extracted)
            Count(file);
        if (r.Extracted.empty())
            Count(r);
        if (FLine.Options.Quiet && !r.Failed)
            return;
        FProgress.Clear();
        if (FLine.Json) {
            for (const TItemResult& file : r.Extracted)
                FOutput.Line(stdout, JsonLine(file));
            if (r.Extracted.empty())
                FOutput.Line(stdout, JsonLine(r));
            if (details)
                for (const TItemResult& left : r.LeftInside)
                    FOutput.Line(stdout, JsonLine(left));
            return;
        }
        FOutput.Line(r.Failed ? stderr : stdout, ReportLine(r));
        if (!details)
            return;
        for (const TItemResult& file : r.Extracted)
            FOutput.Line(stdout, ReportLine(file));
        for (const TItemResult& left : r.LeftInside)
            FOutput.Line(stdout, ReportLine(left));
    }
    void Count(const TItemResult& r) {
        if (r.Code == "passed-over" || r.Code == "recovered" || r.Code == "note")
            return;
        if (r.Failed)
            ++FTally.Failed;
        else if (r.Converted)
            ++FTally.Converted;
        else
            ++FTally.Unchanged;
        FTally.NotExamined = FTally.NotExamined || !r.Examined;
    }

    const TCommandLine& FLine;
    TTally& FTally;
    TOutput& FOutput;
    TProgress& FProgress;
    std::set<std::string> FToldLeftovers;

    // A leftover's file by its folder's real path, and what became of it.
    static std::string LeftoverKey(const TItemResult& r) {
        const std::size_t slash = r.Path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : r.Path.substr(0, slash + 1);
        char* real = ::realpath(folder.c_str(), nullptr);
        std::string key = real != nullptr ? real : folder;
        std::free(real);
        return key + '/' + r.Path.substr(slash + 1) + '\n' + r.Code;
    }
};

long long TotalBytes(const std::vector<TFileItem>& files) {
    long long bytes = 0;
    for (const TFileItem& file : files)
        bytes += std::max(file.Size, 0LL);
    return bytes;
}

} // namespace

TTally RunCommand(const TCommandLine& line, const volatile std::sig_atomic_t& stop) {
    TTally tally;
    std::vector<std::string> paths = line.Paths;
    std::vector<TItemResult> listProblems;
    if (line.Files0From) {
        tally.ListUnread = !ReadNames(*line.Files0From, paths, listProblems);
        // An empty list names nothing to do, and nothing is said.
        if (tally.ListUnread || (paths.empty() && listProblems.empty()))
            return tally;
    }
    TWork work = CollectFiles(paths, line.Options);
    work.Problems.insert(work.Problems.begin(), listProblems.begin(), listProblems.end());
    tally.Total = work.Files.size();
    // The bar goes to standard error when a person watches both streams there, or only
    // that one with -q; never into a pipe or a file, nor beside a report for programs.
    const bool barShown = !line.Json && work.Files.size() >= ProgressThreshold && ::isatty(2) &&
                          (::isatty(1) || line.Options.Quiet);
    TProgress progress(work.Files.size(), TotalBytes(work.Files), barShown);
    TOutput output;
    TReporter report(line, tally, output, progress);

    for (const TItemResult& problem : work.Problems)
        report(problem);
    if (line.Options.Verbose)
        for (const TItemResult& passed : work.PassedOver)
            report(passed);
    if (stop == 0)
        for (const TItemResult& leftover : RecoverLeftovers(work.Folders, line.Options))
            report(leftover);
    long long bytesDone = 0;
    if (stop == 0 && output.Error() == 0)
        tally.Done = ConvertAll(work.Files, line.Options, [&](const TItemResult& r, std::size_t i) {
            for (const TItemResult& leftover : r.Leftovers)
                report(leftover);
            report(r);
            bytesDone += std::max(work.Files[i].Size, 0LL);
            progress.Draw(i + 1, bytesDone);
            return stop == 0 && output.Error() == 0;
        });
    progress.Clear();
    report.Summary();
    output.Finish();
    tally.WriteError = output.Error();
    return tally;
}

int ExitStatus(const TTally& tally, const TBatchOptions& options, int stopSignal) {
    if (tally.ListUnread)
        return ExitFailed;
    // A reader that went away, as head does once it has its lines, cut the report where it
    // wanted it cut: nothing to complain of, and the exit status of a program SIGPIPE ends.
    if (tally.WriteError == EPIPE) {
        if (!options.DryRun && tally.Done < tally.Total)
            std::fprintf(stderr, "%s: stopped; %zu of %zu files not done\n", Program,
                         tally.Total - tally.Done, tally.Total);
        return 128 + SIGPIPE;
    }
    if (tally.WriteError != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", Program, std::strerror(tally.WriteError));
        if (tally.Done < tally.Total)
            std::fprintf(stderr, "%s: stopped; %zu of %zu files not done\n", Program,
                         tally.Total - tally.Done, tally.Total);
        return ExitFailed;
    }
    if (stopSignal != 0) {
        std::fprintf(stderr, "%s: interrupted; %zu of %zu files not done\n", Program,
                     tally.Total - tally.Done, tally.Total);
        return 128 + stopSignal;
    }
    if (!options.DryRun)
        return tally.Failed == 0 ? ExitOk : ExitFailed;
    if (tally.NotExamined)
        return ExitNotExamined;
    return tally.Converted > 0 || tally.Failed > 0 ? ExitWouldConvert : ExitNothingToDo;
}

} // namespace sveltor::cli
