// The real program on a real X server (Xvfb), with a PulseAudio null sink or with no
// sound at all: it starts, shows its window, converts, holds no sound stream while idle,
// closes on a close request and writes its history.
#include "MidiFixtures.h"
#include "PulseServer.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace sveltor {
namespace {

// An X server of the test's own on a free display, which this process's environment
// points at for Qt's xcb platform; stopped with the object. It never resets when its
// last client leaves, so a program started just then does not find it gone.
class TXServer {
public:
    explicit TXServer(const std::string& screen = "1024x768x24")
        : FProcess("Xvfb",
                   {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                   FDir / "display") {
        for (int i = 0; i < 250 && FDisplay.empty(); ++i) {
            ::usleep(20000);
            // Xvfb's output file is made by the child, which may not have run yet.
            if (!test::Exists(FDir / "display"))
                continue;
            const test::TBytes text = test::ReadBytes(FDir / "display");
            for (const unsigned char c : text)
                if (c >= '0' && c <= '9')
                    FDisplay += static_cast<char>(c);
        }
        if (FDisplay.empty())
            throw std::runtime_error("Xvfb did not start");
        FDisplay = ":" + FDisplay;
        ::setenv("DISPLAY", FDisplay.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

private:
    test::TTempDir FDir;
    test::TBackgroundProcess FProcess;
    std::string FDisplay;
};

// openbox managing the display the environment names, until the object goes.
class TWindowManager {
public:
    TWindowManager() : FProcess("/usr/bin/openbox", {"--sm-disable"}) {
        // It announces itself on the root window once it manages the screen.
        if (!test::Eventually(
                [] {
                    return test::RunProgram("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"})
                               .Out.find("window id") != std::string::npos;
                },
                15))
            throw std::runtime_error("openbox did not start");
    }

private:
    test::TBackgroundProcess FProcess;
};

// A window's _NET_WM_NAME, the title a window manager shows, as UTF-8.
std::string WindowTitle(const std::string& window) {
    const std::string out = test::RunProgram("/usr/bin/xprop", {"-id", window, "_NET_WM_NAME"}).Out;
    const std::size_t first = out.find('"'), last = out.rfind('"');
    return first != std::string::npos && last > first ? out.substr(first + 1, last - first - 1)
                                                      : "(none: " + out + ")";
}

// Waits up to seconds for a visible window of the process whose title is title.
bool TitledWindowAppears(pid_t pid, const std::string& title, int seconds = 15) {
    return test::Eventually(
        [&] {
            const std::string ids =
                test::RunProgram("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid",
                                                      std::to_string(pid), "--name", "."})
                    .Out;
            for (std::size_t pos = 0; pos < ids.size();) {
                const std::size_t end = std::min(ids.find('\n', pos), ids.size());
                if (WindowTitle(ids.substr(pos, end - pos)) == title)
                    return true;
                pos = end + 1;
            }
            return false;
        },
        seconds);
}

// CPU time a process has used, user and system, in clock ticks.
long CpuTicks(pid_t pid) {
    const test::TBytes raw = test::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(raw.begin(), raw.end());
    // The fields after the command name, which is in parentheses and may hold spaces;
    // utime and stime are the 12th and 13th of them.
    std::size_t pos = stat.rfind(')') + 2;
    for (int field = 0; field < 11; ++field)
        pos = stat.find(' ', pos) + 1;
    char* end = nullptr;
    const long user = std::strtol(stat.c_str() + pos, &end, 10);
    return user + std::strtol(end, nullptr, 10);
}

// The program started in a folder of its own holding CLEAN.MID and WRAPPED.MID (the
// first and second rows of the file list), after prepare has added what a test needs
// there, and its window found. Nobody clicks or gives it the focus.
class TRunningProgram {
public:
    explicit TRunningProgram(const std::function<void(const test::TTempDir&)>& prepare = {})
        : FProgram(SVELTOR_PROGRAM, {}, {}, (Prepare(prepare), FStart.Path())) {
        // A sanitizer build started while the other tests load both cores has once taken
        // longer than 30 s to show its window.
        const test::TRunResult found =
            test::RunProgram("/usr/bin/timeout", {"60", "xdotool", "search", "--sync",
                                                  "--onlyvisible", "--name", "^Sveltor$"});
        if (found.ExitCode != 0)
            throw std::runtime_error("no window: " + found.Err + Diagnosis());
        FWindow = found.Out.substr(0, found.Out.find('\n'));
        ::usleep(1000000); // time for the first activation, which reads the history
    }

    const std::string& Window() const noexcept { return FWindow; }
    const test::TTempDir& Start() const noexcept { return FStart; }

    // What the screen holds when the main window did not show: whether the program still
    // runs, and its windows, mapped or not, with their titles.
    std::string Diagnosis() {
        std::string text = FProgram.Wait(0) == -1 ? "; the program runs" : "; the program ended";
        const std::string ids =
            test::RunProgram("/usr/bin/xdotool", {"search", "--pid", std::to_string(Pid())}).Out;
        for (std::size_t pos = 0; pos < ids.size();) {
            const std::size_t end = std::min(ids.find('\n', pos), ids.size());
            const std::string id = ids.substr(pos, end - pos);
            const std::string state = test::RunProgram("/usr/bin/xwininfo", {"-id", id}).Out;
            const std::size_t at = state.find("Map State: ");
            text +=
                "; window " + id + " \"" + WindowTitle(id) + "\" " +
                (at == std::string::npos ? "?"
                                         : state.substr(at + 11, state.find('\n', at) - at - 11));
            pos = end + 1;
        }
        return text;
    }
    pid_t Pid() const noexcept { return FProgram.Pid(); }

    // Asks the window to close, as a window manager's close button does, and waits for
    // the program to end; its exit code, or -1.
    int CloseByRequest() {
        if (test::RunProgram(SVELTOR_CLOSE_REQUEST, {FWindow}).ExitCode != 0)
            return -1;
        return FProgram.Wait(15000);
    }

    // A left click at x, y in the window's own coordinates.
    void Click(int x, int y) {
        Xdotool({"mousemove", "--window", FWindow, std::to_string(x), std::to_string(y)});
        Xdotool({"click", "1"});
        ::usleep(300000);
    }
    // Rows of the file list, the Convert button and the strip's Play, as laid out.
    void ClickRow(int row) { Click(40, 47 + 15 * row); }
    void ClickConvert() { Click(20, 20); }
    void ClickPlay() { Click(182, 228); }

    static void Xdotool(const std::vector<std::string>& args) {
        const test::TRunResult done = test::RunProgram("/usr/bin/xdotool", args);
        EXPECT_EQ(done.ExitCode, 0) << done.Err;
    }

    const test::TBytes Song = test::MakeSong({.Quarters = 2});
    const test::TBytes Wrapped = test::Wrap(Song);

private:
    void Prepare(const std::function<void(const test::TTempDir&)>& prepare) {
        test::WriteBytes(FStart / "CLEAN.MID", Song);
        test::WriteBytes(FStart / "WRAPPED.MID", Wrapped);
        if (prepare)
            prepare(FStart);
    }

    test::TTempDir FStart;
    test::TBackgroundProcess FProgram;
    std::string FWindow;
};

// A file manager or a user asks the program what it is before it opens a window: the
// answers come at once, without a display, and a wrong option is a usage error.
TEST(ProgramCommandLine, HelpAndVersionPrintAndExitWithoutAWindow) {
    const test::TRunResult help = test::RunProgram(
        "/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", SVELTOR_PROGRAM, "--help"});
    EXPECT_EQ(help.ExitCode, 0) << help.Err;
    EXPECT_EQ(help.Out.rfind("Usage: sveltor [FILE|FOLDER]...\n", 0), 0u) << help.Out;
    const test::TRunResult version = test::RunProgram(
        "/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", SVELTOR_PROGRAM, "--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out.rfind("sveltor ", 0), 0u) << version.Out;
    const test::TRunResult wrong = test::RunProgram(
        "/usr/bin/env", {"QT_QPA_PLATFORM=offscreen", SVELTOR_PROGRAM, "--no-such-option"});
    EXPECT_EQ(wrong.ExitCode, 2);
    EXPECT_NE(wrong.Err.find("sveltor: unrecognized option '--no-such-option'"), std::string::npos)
        << wrong.Err;
}

TEST(DesktopRun, WithoutAnySoundTheWindowStartsJudgesAndConverts) {
    TXServer x;
    test::TTempDir home;
    const std::string noAlsa = home / "asound.conf"; // defines no device, not even default
    test::WriteBytes(noAlsa, {});
    ::setenv("HOME", home.Path().c_str(), 1);
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    ::setenv("ALSA_CONFIG_PATH", noAlsa.c_str(), 1);
    struct TRestore {
        ~TRestore() {
            ::unsetenv("PULSE_SERVER");
            ::unsetenv("ALSA_CONFIG_PATH");
        }
    } restore;

    TRunningProgram program;
    program.ClickRow(0);
    program.ClickPlay(); // refused: nothing to play through
    program.ClickConvert();
    ::usleep(700000);
    EXPECT_NE(
        test::RunProgram("/usr/bin/xdotool", {"search", "--name", "^MacBin Header Found"}).ExitCode,
        0)
        << "Convert is not offered for a clean file";

    program.ClickRow(1);
    program.ClickConvert();
    const test::TRunResult dialog =
        test::RunProgram("/usr/bin/timeout",
                         {"15", "xdotool", "search", "--sync", "--name", "^MacBin Header Found"});
    ASSERT_EQ(dialog.ExitCode, 0) << "the wrapped file is offered for conversion";
    const std::string dialogWindow = dialog.Out.substr(0, dialog.Out.find('\n'));
    TRunningProgram::Xdotool({"windowfocus", "--sync", dialogWindow});
    // To the focused window: the dialog is gone before the key's release is sent.
    TRunningProgram::Xdotool({"key", "Return"});
    EXPECT_TRUE(test::Eventually(
        [&] { return test::ReadBytes(program.Start() / "WRAPPED.MID") == program.Song; }, 10));
    EXPECT_EQ(test::ReadBytes(program.Start() / "WRAPPED.MID.BAK"), program.Wrapped);
    EXPECT_EQ(test::ReadBytes(program.Start() / "CLEAN.MID"), program.Song);

    EXPECT_EQ(program.CloseByRequest(), 0);
}

TEST(DesktopRun, IdleWindowHoldsNoSoundStreamAndCostsAlmostNothing) {
    test::TPulseServer audio;
    TXServer x;

    TRunningProgram program;
    program.ClickRow(0); // a clean song, ready to play
    EXPECT_EQ(test::TPulseServer::SinkInputs(), 0)
        << "the sequencer is open, the audio output is not";

    // 2% of a core over 10 s; before, the open output cost ten times as much. On a busy
    // machine the start-up's last work (the SoundFont's load, the first paints) may come
    // late, so the count starts once a whole second has gone by without any.
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    EXPECT_TRUE(test::Eventually(
        [&] {
            const long before = CpuTicks(program.Pid());
            ::sleep(1);
            return CpuTicks(program.Pid()) - before <= ticksPerSecond / 100;
        },
        30))
        << "the window never settles";
    const long window0 = CpuTicks(program.Pid()), server0 = CpuTicks(audio.Pid());
    ::sleep(10);
    const long window = CpuTicks(program.Pid()) - window0;
    const long server = CpuTicks(audio.Pid()) - server0;
    EXPECT_LT(window, ticksPerSecond * 10 * 2 / 100) << "window: " << window << " ticks in 10 s";
    EXPECT_LT(server, ticksPerSecond * 10 * 2 / 100) << "server: " << server << " ticks in 10 s";
    EXPECT_EQ(test::TPulseServer::SinkInputs(), 0);

    program.ClickPlay();
    EXPECT_TRUE(test::Eventually([] { return test::TPulseServer::SinkInputs() == 1; }, 5))
        << "Play opens the output";
    EXPECT_TRUE(test::Eventually([] { return test::TPulseServer::SinkInputs() == 0; }, 15))
        << "a one-second song ends and the output is let go";

    EXPECT_EQ(program.CloseByRequest(), 0);
}

TEST(DesktopRun, StartsShowsClosesOnRequestAndWritesItsHistory) {
    test::TPulseServer audio;
    TXServer x;
    TRunningProgram program;
    // Shells match the window to its desktop entry, org.sveltor.sveltor.desktop, by the
    // class in WM_CLASS.
    const std::string wmClass =
        test::RunProgram("/usr/bin/xprop", {"-id", program.Window(), "WM_CLASS"}).Out;
    EXPECT_NE(wmClass.find(", \"org.sveltor.sveltor\""), std::string::npos) << wmClass;
    EXPECT_EQ(program.CloseByRequest(), 0) << "the program ended by itself, returning 0";

    const test::TBytes history = test::ReadBytes(program.Start() / "dir.hst");
    EXPECT_EQ(std::string(history.begin(), history.end()), program.Start().Path());
}

TEST(DesktopRun, WithoutAWindowManagerTheInitialStateHoldsWithoutAClick) {
    TXServer x;
    std::string music;
    TRunningProgram program([&music](const test::TTempDir& start) {
        music = start / "music";
        test::MakeDirs(music);
        test::WriteBytes(music + "/A.TXT", {'h', 'i'});
        test::WriteBytes(music + "/SONG.MID", test::Wrap(test::MakeSong()));
        test::WriteBytes(start / "dir.hst", test::TBytes(music.begin(), music.end()));
    });
    // Convert is disabled: a press shows no error about an empty path.
    program.ClickConvert();
    EXPECT_FALSE(TitledWindowAppears(program.Pid(), "Mac binaryheader kelpo", 2));
    // The list holds *.mid: its first row is the song, which Convert offers.
    program.ClickRow(0);
    program.ClickConvert();
    EXPECT_TRUE(TitledWindowAppears(program.Pid(), "MacBin Header Found"));
    TRunningProgram::Xdotool({"key", "Escape"});
    // The history was applied: it is written back as it was read.
    EXPECT_EQ(program.CloseByRequest(), 0);
    const test::TBytes history = test::ReadBytes(program.Start() / "dir.hst");
    EXPECT_EQ(std::string(history.begin(), history.end()), music);
}

TEST(DesktopRun, UnderAWindowManagerTheTitlesAreExact) {
    TXServer x;
    TWindowManager wm;
    TRunningProgram program;
    EXPECT_EQ(WindowTitle(program.Window()), "Sveltor");

    program.ClickRow(1); // WRAPPED.MID
    program.ClickConvert();
    EXPECT_TRUE(TitledWindowAppears(program.Pid(), "MacBin Header Found"));
    TRunningProgram::Xdotool({"key", "Escape"});

    // The About box, from the popup menu.
    TRunningProgram::Xdotool({"mousemove", "--window", program.Window(), "100", "20"});
    TRunningProgram::Xdotool({"click", "3"});
    ::usleep(300000);
    TRunningProgram::Xdotool({"key", "Down", "Return"});
    EXPECT_TRUE(TitledWindowAppears(program.Pid(), "ﾊﾞｰｼﾞｮﾝ情報"));
    TRunningProgram::Xdotool({"key", "Return"});
    EXPECT_EQ(program.CloseByRequest(), 0);
}

TEST(DesktopRun, DoubledForADenseScreenTheWindowStaysOnIt) {
    TXServer x("1280x1024x24");
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    struct TRestore {
        ~TRestore() { ::unsetenv("QT_SCALE_FACTOR"); }
    } restore;
    TRunningProgram program;
    const std::string geometry =
        test::RunProgram("/usr/bin/xwininfo", {"-id", program.Window()}).Out;
    auto field = [&geometry](const char* name) {
        const std::size_t at = geometry.find(name);
        return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + std::strlen(name));
    };
    const int left = field("Absolute upper-left X:"), top = field("Absolute upper-left Y:");
    const int width = field("Width:"), height = field("Height:");
    EXPECT_EQ(width, 800) << geometry;
    EXPECT_GE(left, 0);
    EXPECT_GE(top, 0);
    EXPECT_LE(left + width, 1280) << geometry;
    EXPECT_LE(top + height, 1024) << geometry;
    EXPECT_EQ(program.CloseByRequest(), 0);
}

} // namespace
} // namespace sveltor
