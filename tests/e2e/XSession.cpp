/*
 * Brings up a virtual X display with a window manager and reads its state by running command-line
 * tools and parsing what they print. The constructor works in a fixed order: start the server,
 * learn its display number from a file, export DISPLAY, set the monitors, start openbox. The first
 * step that fails leaves its reason in FProblem and, before openbox, ends the setup. The static
 * queries keep no session state; they reach the display through the process-wide DISPLAY, so they
 * need a constructed session first.
 */
#include "tests/e2e/XSession.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace lorivan::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the child's pid, or -1 when the spawn fails, a value StopProgram ignores. The caller owns
// the child and has to reap it, which StopProgram does.
pid_t SpawnProgram(const std::vector<std::string>& args, const std::string& output) {
    // argv needs writable, null-terminated strings, so it points into this copy, which must not
    // change until the spawn is done.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC drops text left by an earlier run, which a reader polling the file could otherwise
    // take for new output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void StopProgram(pid_t pid, int graceMs) {
    // kill() gives 0 and -1 a special meaning: the caller's own process group, and every process
    // it may signal. A program that never started must therefore stop here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (std::chrono::steady_clock::now() < until) {
        // WNOHANG polls without blocking and also reaps the child, so one that ends early costs no
        // more than about one 20 ms step.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The shell runs the command, so pipes and redirections work. The exit status is dropped: callers
// see a failure only in the text, often as an empty string.
std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check after the deadline, so `done` runs at least once even with a zero bound. With
    // 120 ms and a quick `done`, the checks fall near 0, 50, 100 and 150 ms.
    return done();
}

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Geometry(int x, int y, int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

// Millimetres of `pixels` at 96 pixels per inch: every monitor has the same density, so
// that the scale of each comes from the test's factors alone.
int Millimetres(int pixels) { return pixels * 254 / 960; }

// xdotool prints ids in decimal, xwininfo in hexadecimal: "12582929" becomes "0xc00011".
std::string HexId(const std::string& decimal) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", std::strtoul(decimal.c_str(), nullptr, 10));
    return text;
}

}  // namespace

TXSession::TXSession(int width, int height, const std::vector<TMonitor>& monitors) {
    FDisplayFile = (fs::temp_directory_path() / ("lorivan-xvfb-" + std::to_string(::getpid()))).string();
    // -noreset: monitors set with xrandr are part of the server's state, which a server that
    // resets when its last client leaves (xrandr itself, before the window manager comes)
    // forgets again; then every program sees the whole screen as one monitor.
    FXvfb = SpawnProgram({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                          std::to_string(width) + "x" + std::to_string(height) + "x24"},
                         FDisplayFile);
    std::string number;
    WaitUntil([&] {
        const std::string text = ReadText(FDisplayFile);
        // The number counts only once its newline is there; without this, a read during the write
        // could take "1" for "12".
        if (text.find('\n') == std::string::npos) return false;
        number = text.substr(0, text.find('\n'));
        return true;
    }, 10s);
    if (FXvfb <= 0 || number.empty()) {
        FProblem = "Xvfb did not start";
        return;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    if (!monitors.empty()) {
        // The first monitor takes the screen's one output, so that no monitor of the whole
        // screen is left beside the ones asked for.
        std::string output = CommandOutput("xrandr 2>/dev/null | awk '/ connected/ {print $1; exit}'");
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const TMonitor& m = monitors[i];
            // The form is width/mm x height/mm + x + y: 1920 by 1080 pixels at 1920,0 gives
            // "1920/508x1080/285+1920+0".
            const std::string geometry = std::to_string(m.Width) + "/" + std::to_string(Millimetres(m.Width)) + "x" +
                                         std::to_string(m.Height) + "/" + std::to_string(Millimetres(m.Height)) + "+" +
                                         std::to_string(m.X) + "+" + std::to_string(m.Y);
            const std::string outputs = i == 0 && !output.empty() ? output : "none";
            if (std::system(("xrandr --setmonitor '" + m.Name + "' " + geometry + " " + outputs + " >/dev/null 2>&1").c_str()) != 0) {
                FProblem = "xrandr cannot set the monitor " + m.Name;
                return;
            }
        }
        // Reads the list back, since xrandr's exit status does not show what the display now
        // reports. Only the number of monitors is compared.
        if (Monitors().size() != monitors.size()) {
            FProblem = "the display lists other monitors than were set: " + CommandOutput("xrandr --listmonitors");
            return;
        }
    }
    FWindowManager = SpawnProgram({"openbox"});
    // A window manager following EWMH sets this root property once it runs; xprop then prints a
    // "window id".
    if (!WaitUntil([] {
            return CommandOutput("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
        }, 10s))
        FProblem = "openbox did not start";
}

// Also runs after a setup that stopped halfway, where unstarted programs still have pid -1. The
// window manager goes first, as it is a client of the server. The error_code form of remove keeps
// the destructor from throwing.
TXSession::~TXSession() {
    StopProgram(FWindowManager);
    StopProgram(FXvfb);
    std::error_code ec;
    fs::remove(FDisplayFile, ec);
}

std::vector<TMonitor> TXSession::Monitors() const {
    std::vector<TMonitor> out;
    std::istringstream lines(CommandOutput("xrandr --listmonitors 2>/dev/null"));
    // Skips the "+" and "*" flags and the millimetres: " 0: +*left 1920/508x1080/285+0+0" yields
    // left, 1920, 1080, 0, 0. The offsets come last here but go before the size in TMonitor.
    static const std::regex line(R"(^\s*\d+: [+*]*(\S+) (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
    std::string text;
    std::smatch m;
    while (std::getline(lines, text))
        if (std::regex_search(text, m, line))
            out.push_back({m[1], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])});
    return out;
}

// The pattern stands inside single quotes in a shell command, so it must not contain one. No match
// gives a window with an empty Id.
TXWindow TXSession::FindWindow(const std::string& namePattern) {
    const std::string out = CommandOutput("xdotool search --onlyvisible --name '" + namePattern + "' 2>/dev/null");
    const std::string first = out.substr(0, out.find('\n'));
    if (first.empty()) return {};
    return Place(HexId(first));
}

TXWindow TXSession::Place(const std::string& id) {
    const std::string info = CommandOutput("xwininfo -id " + id + " 2>/dev/null");
    TXWindow window;
    std::smatch m;
    // The name is optional because xwininfo prints no quoted text for an unnamed window; Name is
    // then empty. Class is not filled in here.
    if (!std::regex_search(info, m, std::regex(R"re(Window id: (0x[0-9a-f]+) (?:"(.*)")?)re"))) return window;
    window.Id = m[1];
    window.Name = m[2];
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) window.X = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) window.Y = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Width:\s+(\d+))"))) window.Width = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Height:\s+(\d+))"))) window.Height = std::stoi(m[1]);
    return window;
}

// The last pair of offsets on a line is the place on the screen, the one before it is relative to
// the parent. The sample line below gives X 1501, Y 120 and size 1500 by 1140. The header lines do
// not match, so the window `id` itself is not in the result.
std::vector<TXWindow> TXSession::Descendants(const std::string& id) {
    std::vector<TXWindow> out;
    std::istringstream lines(CommandOutput("xwininfo -tree -id " + id + " 2>/dev/null"));
    // "     0xc00011 "name": ("instance" "Class")  1500x1140+0+0  +1501+120"
    static const std::regex line(
        R"re(^\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"[^"]*" "([^"]*)")?\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    std::string text;
    std::smatch m;
    while (std::getline(lines, text))
        if (std::regex_search(text, m, line))
            out.push_back({m[1], m[2], m[3], std::stoi(m[6]), std::stoi(m[7]), std::stoi(m[4]), std::stoi(m[5])});
    return out;
}

std::string TXSession::Property(const std::string& id, const std::string& property) {
    return CommandOutput("xprop -id " + id + " " + property + " 2>/dev/null");
}

double TXSession::Variation(int x, int y, int width, int height) {
    const std::string out = CommandOutput("import -window root -crop " + Geometry(x, y, width, height) +
                                          " +repage -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null");
    // A failed capture prints nothing and so gives 0, the same as a uniform area.
    return out.empty() ? 0 : std::atof(out.c_str());
}

bool TXSession::Screenshot(const std::string& path, int x, int y, int width, int height) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // An old file must go first, or it would pass the check at the end when the capture writes
    // nothing.
    fs::remove(path, ec);
    std::system(("import -window root -crop " + Geometry(x, y, width, height) + " +repage '" + path + "' 2>/dev/null").c_str());
    return fs::exists(path, ec) && fs::file_size(path, ec) > 0;
}

}  // namespace lorivan::e2e
