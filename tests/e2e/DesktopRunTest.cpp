// The real program on a real X server (Xvfb), with a PulseAudio null sink or with no
// sound at all: it starts, shows its window, converts, holds no sound stream while idle,
// closes on a close request and writes its history.
#include "MidiFixtures.h"
#include "PulseServer.h"
#include "TestFiles.h"
#include "TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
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
    // Stops the window manager until Resume, as a loaded machine may: windows mapped
    // meanwhile wait to be framed.
    void Pause() { ::kill(FProcess.Pid(), SIGSTOP); }
    void Resume() { ::kill(FProcess.Pid(), SIGCONT); }
    ~TWindowManager() { Resume(); }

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

// The first visible window of the process whose title is title, or empty.
std::string WindowTitled(pid_t pid, const std::string& title) {
    const std::string ids =
        test::RunProgram("/usr/bin/xdotool",
                         {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "."})
            .Out;
    for (const std::string& id : test::Lines(ids))
        if (WindowTitle(id) == title)
            return id;
    return {};
}

// Waits up to seconds for a visible window of the process whose title is title.
bool TitledWindowAppears(pid_t pid, const std::string& title, int seconds = 15) {
    return test::Eventually([&] { return !WindowTitled(pid, title).empty(); }, seconds);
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
        : FProgram("/usr/bin/env", {"XDG_STATE_HOME=" + FState.Path(), SVELTOR_PROGRAM}, {},
                   (Prepare(prepare), FStart.Path())) {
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
    // The history the program keeps for a start folder without one of its own.
    std::string StateHistory() const { return FState / "sveltor/dir.hst"; }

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
    // Waits for the program to end by itself; its exit code, or -1.
    int WaitForExit(int timeoutMs) { return FProgram.Wait(timeoutMs); }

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
    test::TTempDir FState; // the user's state folder, this run's own
    test::TBackgroundProcess FProgram;
    std::string FWindow;
};

// Keys typed as a user types them, to the window that has the focus, each given time
// to take effect.
void Keys(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        TRunningProgram::Xdotool({"key", key});
        ::usleep(400000);
    }
}

// A property of a window as xprop prints it, after the "=".
std::string WindowProperty(const std::string& window, const char* name) {
    const std::string out = test::RunProgram("/usr/bin/xprop", {"-id", window, name}).Out;
    const std::size_t at = out.find(" = ");
    return at == std::string::npos ? "" : out.substr(at + 3);
}

const char* const BackupTitle = "MacBin Header Found";
const char* const AboutTitle = "ﾊﾞｰｼﾞｮﾝ情報";

// The whole road by keyboard alone, xdotool's keys and nothing else, with a window
// manager and without one, where nobody gives the focus back after a modal window: a
// wrapped file is found, converted with a backup, the About box is opened and closed,
// and Alt+X ends the program.
class KeyboardRoad : public testing::TestWithParam<bool> {};

TEST_P(KeyboardRoad, AWrappedFileIsConvertedWithABackupByKeysAlone) {
    TXServer x;
    std::optional<TWindowManager> wm;
    if (GetParam())
        wm.emplace();
    TRunningProgram program;

    Keys({"Down", "Return"}); // CLEAN.MID: the preview takes it, Convert is off
    EXPECT_FALSE(TitledWindowAppears(program.Pid(), BackupTitle, 1));
    Keys({"Down", "Return"}); // WRAPPED.MID
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle)) << program.Diagnosis();
    Keys({"Return"});
    EXPECT_TRUE(test::Eventually(
        [&] { return test::ReadBytes(program.Start() / "WRAPPED.MID") == program.Song; }, 10));
    EXPECT_EQ(test::ReadBytes(program.Start() / "WRAPPED.MID.BAK"), program.Wrapped);

    Keys({"Menu", "Return"});
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), AboutTitle)) << program.Diagnosis();
    Keys({"Return"});
    EXPECT_TRUE(
        test::Eventually([&] { return WindowTitled(program.Pid(), AboutTitle).empty(); }, 5));
    Keys({"shift+F10", "Escape", "alt+x"});
    EXPECT_EQ(program.WaitForExit(15000), 0) << "Alt+X reached the window";
    const test::TBytes history = test::ReadBytes(program.StateHistory());
    EXPECT_EQ(std::string(history.begin(), history.end()), program.Start().Path());
    EXPECT_FALSE(test::Exists(program.Start() / "dir.hst")) << "no history in the start folder";
}

INSTANTIATE_TEST_SUITE_P(, KeyboardRoad, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "UnderOpenbox" : "WithoutAWindowManager";
                         });

// The stale-history box closed by its key: the first activation then runs without a
// click, so the list holds *.mid (its second row is WRAPPED.MID, not CLEAN.MID after
// A.TXT) and Convert on it asks the backup question.
TEST(DesktopRun, WithoutAWindowManagerTheStaleHistoryBoxLeavesTheWindowReadyForKeys) {
    TXServer x;
    TRunningProgram program([](const test::TTempDir& start) {
        test::WriteBytes(start / "A.TXT", {'h', 'i'});
        const std::string gone = start / "gone";
        test::WriteBytes(start / "dir.hst", test::TBytes(gone.begin(), gone.end()));
    });
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), "Mac binaryheader kelpo"));
    // Without a window manager nobody moves the box: it must sit centred on the window
    // itself, by the size it has once shown.
    const auto centre = [](const std::string& window) {
        const std::string info = test::RunProgram("/usr/bin/xwininfo", {"-id", window}).Out;
        const auto field = [&info](const char* name) {
            const std::size_t at = info.find(name);
            return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
        };
        return std::make_pair(field("Absolute upper-left X:") + field("Width:") / 2.0,
                              field("Absolute upper-left Y:") + field("Height:") / 2.0);
    };
    const auto box = centre(WindowTitled(program.Pid(), "Mac binaryheader kelpo"));
    const auto main = centre(program.Window());
    EXPECT_NEAR(box.first, main.first, 1.5);
    EXPECT_NEAR(box.second, main.second, 1.5);
    Keys({"Return"});
    Keys({"Down", "Down", "Return"});
    EXPECT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle)) << program.Diagnosis();
    Keys({"Escape", "alt+x"});
    EXPECT_EQ(program.WaitForExit(15000), 0);
}

// A logout or a kill (SIGTERM) ends the program as Exit does, a modal question open or
// not: the file asked about is left as it was, and the folder history is saved.
TEST(DesktopRun, WithoutAWindowManagerSigtermEndsTheProgramSavingItsHistory) {
    TXServer x;
    TRunningProgram program;
    Keys({"Down", "Down", "Return"}); // WRAPPED.MID: the backup question opens
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle)) << program.Diagnosis();
    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(15000), 0);
    EXPECT_EQ(test::ReadBytes(program.Start() / "WRAPPED.MID"), program.Wrapped);
    const test::TBytes history = test::ReadBytes(program.StateHistory());
    EXPECT_EQ(std::string(history.begin(), history.end()), program.Start().Path());
}

// A backup name another file has: the error box comes instead of the question, whose OK
// could only fail, and both files stay as they were.
TEST(DesktopRun, WithoutAWindowManagerATakenBackupNameIsRefusedBeforeTheQuestion) {
    TXServer x;
    const test::TBytes mine = {'m', 'i', 'n', 'e'};
    TRunningProgram program([&mine](const test::TTempDir& start) {
        test::WriteBytes(start / "WRAPPED.MID.BAK", mine);
    });
    Keys({"Down", "Down", "Return"}); // WRAPPED.MID
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), "Mac binaryheader kelpo"))
        << program.Diagnosis();
    EXPECT_TRUE(WindowTitled(program.Pid(), BackupTitle).empty()) << "the question was asked";
    Keys({"Return", "alt+x"});
    EXPECT_EQ(program.WaitForExit(15000), 0);
    EXPECT_EQ(test::ReadBytes(program.Start() / "WRAPPED.MID"), program.Wrapped);
    EXPECT_EQ(test::ReadBytes(program.Start() / "WRAPPED.MID.BAK"), mine);
}

// Many files by the keyboard alone, without a window manager: Ctrl+A chooses every file,
// Enter asks the backup question once, and every wrapped file is converted with its
// backup; the summary box closes with Enter and the window takes keys again.
TEST(DesktopRun, WithoutAWindowManagerCtrlAThenEnterConvertsEveryWrappedFile) {
    TXServer x;
    const std::vector<std::string> wrapped = {"A.MID", "B.MID", "WRAPPED.MID", "Z.MID"};
    TRunningProgram program([](const test::TTempDir& start) {
        for (const char* name : {"A.MID", "B.MID", "Z.MID"})
            test::WriteBytes(start / name, test::Wrap(test::MakeSong({.Quarters = 2})));
    });
    Keys({"ctrl+a", "Return"});
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle)) << program.Diagnosis();
    Keys({"Return"});
    EXPECT_TRUE(test::Eventually(
        [&] {
            return std::all_of(wrapped.begin(), wrapped.end(), [&](const std::string& name) {
                return test::ReadBytes(program.Start() / name) == program.Song;
            });
        },
        15));
    for (const std::string& name : wrapped)
        EXPECT_EQ(test::ReadBytes(program.Start() / (name + ".BAK")), program.Wrapped) << name;
    EXPECT_EQ(test::ReadBytes(program.Start() / "CLEAN.MID"), program.Song);
    EXPECT_TRUE(WindowTitled(program.Pid(), BackupTitle).empty()) << "asked a second time";
    Keys({"Return", "alt+x"}); // the summary box, then Exit
    EXPECT_EQ(program.WaitForExit(15000), 0) << program.Diagnosis();
}

// SIGTERM (a logout) while many files convert ends the program once the files in hand
// are done, with no box left to hold it open: every file is whole, converted with its
// backup or as it was.
TEST(DesktopRun, WithoutAWindowManagerSigtermDuringARunOfManyEndsItWithEveryFileWhole) {
    TXServer x;
    constexpr int Files = 600;
    TRunningProgram program([](const test::TTempDir& start) {
        const test::TBytes wrapped = test::Wrap(test::MakeSong({.Quarters = 2}));
        for (int i = 0; i < Files; ++i)
            test::WriteBytes(start / ("S" + std::to_string(i) + ".MID"), wrapped);
    });
    Keys({"ctrl+a", "Return"});
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle)) << program.Diagnosis();
    TRunningProgram::Xdotool({"key", "Return"});
    ::usleep(100000);
    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(30000), 0) << program.Diagnosis();
    int converted = 0;
    for (int i = 0; i < Files; ++i) {
        const std::string name = program.Start() / ("S" + std::to_string(i) + ".MID");
        const test::TBytes now = test::ReadBytes(name);
        if (now == program.Song) {
            ++converted;
            EXPECT_EQ(test::ReadBytes(name + ".BAK"), program.Wrapped) << name;
        } else {
            EXPECT_EQ(now, program.Wrapped) << name;
            EXPECT_FALSE(test::Exists(name + ".BAK")) << name;
        }
    }
    EXPECT_FALSE(test::Exists(program.Start() / "MID5.TMP"));
    const test::TBytes history = test::ReadBytes(program.StateHistory());
    EXPECT_EQ(std::string(history.begin(), history.end()), program.Start().Path());
    std::printf("%d of %d files converted before the end\n", converted, Files);
}

// Under a window manager the fixed dialogs offer neither maximize nor minimize in their
// hints; openbox gives dialogs a minimize button whatever the hints say, and a dialog
// minimized comes straight back. The About box is centred by its frame, title bar and
// all, even when the window manager frames it only after the box gave up waiting for
// its first activation.
TEST(DesktopRun, UnderAWindowManagerFixedDialogsCannotBeLostAndSitCentred) {
    TXServer x; // 1024 x 768
    TWindowManager wm;
    TRunningProgram program;
    Keys({"Down", "Down", "Return"});
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle));
    const std::string backup = WindowTitled(program.Pid(), BackupTitle);
    for (const std::string& window : {backup}) {
        const std::string allowed = WindowProperty(window, "_NET_WM_ALLOWED_ACTIONS");
        EXPECT_EQ(allowed.find("MAXIMIZE"), std::string::npos) << allowed;
        EXPECT_EQ(allowed.find("RESIZE"), std::string::npos) << allowed;
        // Motif's functions: 8 is minimize, 16 maximize.
        const std::string motif = WindowProperty(window, "_MOTIF_WM_HINTS");
        const long functions = std::strtol(motif.c_str() + motif.find(", ") + 2, nullptr, 16);
        EXPECT_EQ(functions & (8 | 16), 0) << motif;
    }
    Keys({"Escape"});

    wm.Pause();
    Keys({"shift+F10", "Return"});
    ::usleep(1000000);
    wm.Resume();
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), AboutTitle));
    const std::string about = WindowTitled(program.Pid(), AboutTitle);
    // The window manager frames and places the box after it is mapped, and under load
    // that may take a moment: its last place is the one that counts.
    std::string geometry;
    int extents[4] = {}; // left, right, top, bottom
    int frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0;
    const auto look = [&] {
        geometry = test::RunProgram("/usr/bin/xwininfo", {"-id", about}).Out;
        const auto field = [&geometry](const char* name) {
            const std::size_t at = geometry.find(name);
            return at == std::string::npos ? -1
                                           : std::atoi(geometry.c_str() + at + std::strlen(name));
        };
        std::sscanf(WindowProperty(about, "_NET_FRAME_EXTENTS").c_str(), "%d, %d, %d, %d",
                    &extents[0], &extents[1], &extents[2], &extents[3]);
        frameLeft = field("Absolute upper-left X:") - extents[0];
        frameTop = field("Absolute upper-left Y:") - extents[2];
        frameWidth = field("Width:") + extents[0] + extents[1];
        frameHeight = field("Height:") + extents[2] + extents[3];
        return std::abs(frameLeft + frameWidth / 2.0 - 512) <= 1.5 &&
               std::abs(frameTop + frameHeight / 2.0 - 384) <= 1.5;
    };
    test::Eventually(look, 5);
    EXPECT_GT(extents[2], 0) << "framed by the window manager";
    EXPECT_NEAR(frameLeft + frameWidth / 2.0, 512, 1.5) << geometry;
    EXPECT_NEAR(frameTop + frameHeight / 2.0, 384, 1.5) << geometry;

    TRunningProgram::Xdotool({"windowminimize", about});
    ::usleep(1000000);
    EXPECT_NE(test::RunProgram("/usr/bin/xwininfo", {"-id", about}).Out.find("IsViewable"),
              std::string::npos)
        << "the minimized dialog came back";
    TRunningProgram::Xdotool({"windowfocus", "--sync", about});
    Keys({"Return"});
    EXPECT_TRUE(
        test::Eventually([&] { return WindowTitled(program.Pid(), AboutTitle).empty(); }, 5));
    EXPECT_EQ(program.CloseByRequest(), 0);
}

// A session bus of the test's own with the accessibility bus turned on, as a screen
// reader turns it on: the program finds it as it would under Orca. The accessibility
// bus's launcher and registry are started by the session bus and leave with it.
class TAccessibilityBus {
public:
    TAccessibilityBus()
        : FRuntime(MakeRuntimeDir(FDir)),
          FDaemon("dbus-daemon", {"--session", "--nofork", "--print-address=1"}, FDir / "address") {
        std::string address;
        for (int i = 0; i < 250 && address.empty(); ++i) {
            ::usleep(20000);
            if (test::Exists(FDir / "address")) {
                const test::TBytes text = test::ReadBytes(FDir / "address");
                const std::string line(text.begin(), text.end());
                if (line.find('\n') != std::string::npos)
                    address = line.substr(0, line.find('\n'));
            }
        }
        if (address.empty())
            throw std::runtime_error("dbus-daemon did not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        const test::TRunResult enabled =
            test::RunProgram("/usr/bin/dbus-send",
                             {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                              "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                              "string:IsEnabled", "variant:boolean:true"});
        if (enabled.ExitCode != 0)
            throw std::runtime_error("the accessibility bus did not start: " + enabled.Err);
    }
    ~TAccessibilityBus() {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    // What atspi.py says for args.
    static test::TRunResult Ask(const std::vector<std::string>& args) {
        std::vector<std::string> all = {SVELTOR_ATSPI_SCRIPT};
        all.insert(all.end(), args.begin(), args.end());
        return test::RunProgram("/usr/bin/python3", all);
    }

private:
    // The buses' sockets go in a runtime folder of the test's own, not the user's.
    static std::string MakeRuntimeDir(const test::TTempDir& dir) {
        const std::string runtime = dir / "run";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        return runtime;
    }
    test::TTempDir FDir;
    std::string FRuntime;
    test::TBackgroundProcess FDaemon;
};

// One object of the accessibility tree as atspi.py prints it.
struct TAccessible {
    int Depth = 0;
    std::string Role, Name, Actions, States;
};

std::vector<TAccessible> AccessibleTree() {
    const test::TRunResult tree = TAccessibilityBus::Ask({"tree"});
    EXPECT_EQ(tree.ExitCode, 0) << tree.Err;
    std::vector<TAccessible> objects;
    for (const std::string& line : test::Lines(tree.Out)) {
        std::vector<std::string> fields;
        for (std::size_t pos = 0;;) {
            const std::size_t tab = line.find('\t', pos);
            fields.push_back(line.substr(pos, tab - pos));
            if (tab == std::string::npos)
                break;
            pos = tab + 1;
        }
        fields.resize(5);
        objects.push_back(
            {std::atoi(fields[0].c_str()), fields[1], fields[2], fields[3], fields[4]});
    }
    return objects;
}

// The window of the tree titled title, with everything in it.
std::vector<TAccessible> AccessibleWindow(const std::vector<TAccessible>& tree,
                                          const std::string& title) {
    std::vector<TAccessible> window;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        if (tree[i].Depth != 1 || tree[i].Name != title)
            continue;
        window.push_back(tree[i]);
        for (std::size_t j = i + 1; j < tree.size() && tree[j].Depth > 1; ++j)
            window.push_back(tree[j]);
    }
    return window;
}

// Every object shown has a role a screen reader knows and a name it can speak, a label's
// name being its text. Left out: the list inside a combo box, which is its drop-down and
// is named by the box, and a list's rows; and what is not shown, which a screen reader
// passes over.
void ExpectEveryControlNamed(const std::vector<TAccessible>& window) {
    ASSERT_FALSE(window.empty());
    for (std::size_t i = 0; i < window.size(); ++i) {
        const TAccessible& object = window[i];
        const bool comboChild =
            i > 0 && window[i - 1].Role == "combo box" && object.Depth == window[i - 1].Depth + 1;
        EXPECT_TRUE(object.Role != "filler" && object.Role != "unknown" && object.Role != "invalid")
            << object.Role << " \"" << object.Name << "\"";
        if (comboChild || object.Role == "list item" ||
            object.States.find("showing") == std::string::npos)
            continue;
        EXPECT_FALSE(object.Name.empty())
            << "a " << object.Role << " without a name in \"" << window[0].Name << "\", after "
            << (i > 0 ? window[i - 1].Role + " \"" + window[i - 1].Name + "\"" : "nothing");
    }
}

const TAccessible* Find(const std::vector<TAccessible>& window, const std::string& role,
                        const std::string& name) {
    for (const TAccessible& object : window)
        if (object.Role == role && object.Name == name)
            return &object;
    return nullptr;
}

// What a screen reader finds in the three windows: a name and a role for every control,
// the player's buttons as push buttons with a Press action that works, and each
// outcome announced on the accessibility bus as a listener hears it.
TEST(DesktopRun, AScreenReaderFindsEveryControlNamedAndCanPressThePlayer) {
    test::TPulseServer audio;
    TXServer x;
    TAccessibilityBus bus;
    // X.MID's backup name is taken: converting it is an error, said at once.
    TRunningProgram program([](const test::TTempDir& start) {
        test::WriteBytes(start / "X.MID", test::Wrap(test::MakeSong({.Quarters = 2})));
        test::WriteBytes(start / "X.MID.BAK", {'m', 'i', 'n', 'e'});
    });

    const std::vector<TAccessible> main = AccessibleWindow(AccessibleTree(), "Sveltor");
    ExpectEveryControlNamed(main);
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(main[0].Role, "frame");
    for (const auto& [role, name] :
         std::vector<std::pair<std::string, std::string>>{{"push button", "Convert"},
                                                          {"list", "Files"},
                                                          {"list", "Folders"},
                                                          {"push button", "Exit"},
                                                          {"panel", "Files shown"},
                                                          {"radio button", "MIDI Files"},
                                                          {"radio button", "All files"},
                                                          {"status bar", "Status"},
                                                          {"combo box", "Volume"},
                                                          {"label", "Ready"},
                                                          {"tool bar", "Preview"},
                                                          {"push button", "Play"},
                                                          {"push button", "Pause"},
                                                          {"push button", "Prev"}})
        EXPECT_NE(Find(main, role, name), nullptr) << role << " \"" << name << "\"";
    for (const char* button : {"Play", "Pause", "Prev"}) {
        const TAccessible* found = Find(main, "push button", button);
        EXPECT_TRUE(found != nullptr && found->Actions == "Press") << button;
    }

    // Every outcome is announced, and so is the name the backup question proposes; the
    // clock never is.
    const std::string heard = program.Start() / ".heard";
    test::TBackgroundProcess hear("/usr/bin/python3", {SVELTOR_ATSPI_SCRIPT, "hear", "16"}, heard);
    EXPECT_TRUE(test::Eventually(
        [&] { return test::Exists(heard) && !test::ReadBytes(heard).empty(); }, 15));
    Keys({"Down"}); // CLEAN.MID, which the player takes
    const test::TRunResult pressed = TAccessibilityBus::Ask({"press", "Play"});
    EXPECT_EQ(pressed.ExitCode, 0) << pressed.Err;
    EXPECT_TRUE(test::Eventually([] { return test::TPulseServer::SinkInputs() == 1; }, 5))
        << "Play pressed by the screen reader plays";

    Keys({"Down", "Return"});
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle));
    const std::vector<TAccessible> backup = AccessibleWindow(AccessibleTree(), BackupTitle);
    ExpectEveryControlNamed(backup);
    EXPECT_EQ(backup.front().Role, "dialog");
    EXPECT_NE(Find(backup, "check box", "Make Backup"), nullptr);
    EXPECT_NE(Find(backup, "push button", "OK"), nullptr);
    Keys({"Return"});
    EXPECT_TRUE(test::Eventually(
        [&] { return test::ReadBytes(program.Start() / "WRAPPED.MID") == program.Song; }, 10));
    // The list read again has no current row: the first key makes the first row current.
    Keys({"Down", "End", "Return"}); // X.MID
    EXPECT_TRUE(TitledWindowAppears(program.Pid(), "Mac binaryheader kelpo"));
    Keys({"Return"});
    EXPECT_EQ(hear.Wait(30000), 0);
    const test::TBytes bytes = test::ReadBytes(heard);
    const std::vector<std::string> said = test::Lines(std::string(bytes.begin(), bytes.end()));
    const auto heardLine = [&said](const std::string& line) {
        return std::find(said.begin(), said.end(), line) != said.end();
    };
    EXPECT_TRUE(heardLine("status bar\t1\tHeader found"));
    EXPECT_TRUE(heardLine("dialog\t1\tMacBin Header Found. Backup file name: WRAPPED.MID.BAK"));
    EXPECT_TRUE(heardLine("status bar\t1\tConvert done.Made Backup"));
    EXPECT_TRUE(heardLine("frame\t2\tCannot rename \"" + program.Start() / "X.MID\" to \"" +
                          program.Start() / "X.MID.BAK\": File exists."));
    // X.MID's header is found, and said, before its backup name is refused.
    EXPECT_EQ(said.size(), 6U) << "watching, then five announcements: "
                               << std::string(bytes.begin(), bytes.end());

    Keys({"shift+F10", "Return"});
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), AboutTitle));
    const std::vector<TAccessible> about = AccessibleWindow(AccessibleTree(), AboutTitle);
    ExpectEveryControlNamed(about);
    EXPECT_EQ(about.front().Role, "dialog");
    EXPECT_NE(Find(about, "image", "Sveltor picture"), nullptr);
    Keys({"Return"});
    EXPECT_EQ(program.CloseByRequest(), 0);
}

// Coming back to the file list, a screen reader hears the file chosen there, not only
// the list's name.
TEST(DesktopRun, AScreenReaderHearsTheChosenFileOnComingBackToTheList) {
    TXServer x;
    TAccessibilityBus bus;
    TRunningProgram program;
    Keys({"Down", "Down"}); // WRAPPED.MID, which leaves Convert on
    const std::string heard = program.Start() / ".focus";
    test::TBackgroundProcess listen("/usr/bin/python3", {SVELTOR_ATSPI_SCRIPT, "focus", "3"},
                                    heard);
    EXPECT_TRUE(test::Eventually(
        [&] { return test::Exists(heard) && !test::ReadBytes(heard).empty(); }, 15));
    Keys({"Tab", "shift+Tab"}); // to Convert and back
    EXPECT_EQ(listen.Wait(20000), 0);
    const test::TBytes bytes = test::ReadBytes(heard);
    const std::vector<std::string> lines = test::Lines(std::string(bytes.begin(), bytes.end()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "list item\tWRAPPED.MID"), lines.end())
        << std::string(bytes.begin(), bytes.end());
    EXPECT_EQ(program.CloseByRequest(), 0);
}

// A screen reader's press on Convert returns at once, while the backup question it
// opened waits for an answer: a press that waited for the dialog would time out.
TEST(DesktopRun, AScreenReadersPressOnConvertReturnsWhileTheQuestionIsOpen) {
    TXServer x;
    TAccessibilityBus bus;
    TRunningProgram program;
    Keys({"Down", "Down"}); // WRAPPED.MID
    const test::TRunResult pressed = test::RunProgram(
        "/usr/bin/timeout", {"10", "/usr/bin/python3", SVELTOR_ATSPI_SCRIPT, "press", "Convert"});
    EXPECT_EQ(pressed.ExitCode, 0) << pressed.Err;
    ASSERT_TRUE(TitledWindowAppears(program.Pid(), BackupTitle)) << program.Diagnosis();
    EXPECT_EQ(test::ReadBytes(program.Start() / "WRAPPED.MID"), program.Wrapped);
    Keys({"Return"});
    EXPECT_TRUE(test::Eventually(
        [&] { return test::ReadBytes(program.Start() / "WRAPPED.MID") == program.Song; }, 10));
    EXPECT_EQ(program.CloseByRequest(), 0);
}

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
    // machine the start-up's last work (the first paints, the lists' reads) may come late,
    // so the count starts once a whole second has gone by without any.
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

    const test::TBytes history = test::ReadBytes(program.StateHistory());
    EXPECT_EQ(std::string(history.begin(), history.end()), program.Start().Path());
    EXPECT_FALSE(test::Exists(program.Start() / "dir.hst")) << "no history in the start folder";
}

// Sets an environment variable, or unsets it with null, for a scope.
class TEnvironmentValue {
public:
    TEnvironmentValue(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name); old != nullptr)
            FOld = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~TEnvironmentValue() {
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }
    TEnvironmentValue(const TEnvironmentValue&) = delete;
    TEnvironmentValue& operator=(const TEnvironmentValue&) = delete;

private:
    const char* FName;
    std::optional<std::string> FOld;
};

// Everything under root, links not followed: each path with its kind and size.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        for (const std::string& name : test::ListNames(folder)) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            ::lstat(path.c_str(), &st);
            entries.push_back(path + " " + std::to_string(st.st_mode) + " " +
                              std::to_string(st.st_size));
            if (S_ISDIR(st.st_mode))
                walk(path);
        }
    };
    walk(root);
    return entries;
}

// Root with another user's HOME (sudo -E) starts the window. Nothing may open or make
// files under that home: its links could lead anywhere, and libdbus's autolaunch
// (dbus-launch, found on PATH) writes where HOME says. The home is set aside, once, and
// said so.
TEST(DesktopRun, RootWithAnotherUsersHomeLeavesThatHomeAlone) {
    const std::optional<test::TTestUser> alice = test::TestUser("sveltor-test-alice");
    if (!alice)
        GTEST_SKIP() << "another user's home needs root and useradd";
    test::TTempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string home = dir / "alice", kept = dir / "kept", bin = dir / "bin";
    for (const std::string& folder : {home, kept, bin})
        test::MakeDirs(folder);
    // Her links lead into a folder of root's.
    for (const char* name : {".dbus", ".cache", ".config", ".local"})
        ASSERT_EQ(::symlink(kept.c_str(), (home + "/" + name).c_str()), 0);
    test::GiveTo(home, *alice);
    const std::string marker = dir / "autolaunched";
    const std::string launcher = "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n";
    test::WriteBytes(bin + "/dbus-launch", test::TBytes(launcher.begin(), launcher.end()));
    ASSERT_EQ(::chmod((bin + "/dbus-launch").c_str(), 0755), 0);
    const std::vector<std::string> before = Tree(home), keptBefore = Tree(kept);

    const std::string path = bin + ":" + std::getenv("PATH");
    const TEnvironmentValue homeValue("HOME", home.c_str()), pathValue("PATH", path.c_str()),
        bus("DBUS_SESSION_BUS_ADDRESS", nullptr), runtime("XDG_RUNTIME_DIR", nullptr),
        config("XDG_CONFIG_HOME", nullptr), cache("XDG_CACHE_HOME", nullptr);
    const test::TRunResult told = test::RunProgram(SVELTOR_PROGRAM, {"--version"});
    const std::string line = "HOME \"" + home + "\" belongs to user \"sveltor-test-alice\"";
    const std::size_t first = told.Err.find(line);
    EXPECT_NE(first, std::string::npos) << told.Err;
    EXPECT_EQ(told.Err.find(line, first + 1), std::string::npos) << "said once: " << told.Err;
    {
        TXServer x;
        TRunningProgram program;
        EXPECT_EQ(program.CloseByRequest(), 0);
    }
    EXPECT_FALSE(test::Exists(marker)) << "the session bus was autolaunched";
    EXPECT_EQ(Tree(home), before);
    EXPECT_EQ(Tree(kept), keptBefore);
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
