// The host program for real: under its own Xvfb and window manager, Lorivan opens its main
// window with the base caption, and closing the window ends the program cleanly with its
// browser runtime.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

extern char** environ;

namespace lorivan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "lorivan-client-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// Runs a program with extra environment entries; stdout goes to `output` when given.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
            const std::string& output = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The program gets a private desktop: no session bus, no data folder override.
        if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || entry.rfind("LOCALAPPDATA=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The output of a shell command run on `display`.
std::string Shell(const std::string& display, const std::string& command) {
    const std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(full.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// Asks a window to close the way a window manager's close box does (WM_DELETE_WINDOW).
bool RequestClose(const std::string& display, unsigned long window) {
    ::Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(connection, window, False, NoEventMask, &event) != 0;
    XSync(connection, False);
    XCloseDisplay(connection);
    return sent;
}

// Processes whose command line mentions `text` (the browser's profile folder of this run).
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// Ends a child: SIGTERM, then SIGKILL after a grace period. Returns the wait status.
int Stop(pid_t pid) {
    if (pid <= 0) return 0;
    int status = 0;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

class ClientWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Home = TempFolder();
        ASSERT_FALSE(Home.empty());
        const std::string numberFile = Home + "/display";
        Xvfb = Spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
                     {}, numberFile);
        ASSERT_GT(Xvfb, 0);
        ASSERT_TRUE(WaitFor([&] {
            std::ifstream in(numberFile);
            std::string n;
            in >> n;
            if (n.empty()) return false;
            Display = ":" + n;
            return true;
        }, 10s)) << "Xvfb did not start";
        WindowManager = Spawn({"openbox"}, {"DISPLAY=" + Display});
        ASSERT_GT(WindowManager, 0);
        ASSERT_TRUE(WaitFor([&] {
            return Shell(Display, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        }, 10s)) << "openbox did not come up";
    }

    void TearDown() override {
        Stop(Client);
        Stop(WindowManager);
        Stop(Xvfb);
        std::error_code ignored;
        if (!Home.empty()) fs::remove_all(Home, ignored);
    }

    std::string Home, Display;
    pid_t Xvfb = -1, WindowManager = -1, Client = -1;
};

TEST_F(ClientWindowTest, OpensTheMainWindowAndEndsWhenItIsClosed) {
    const char* bin = std::getenv("LORIVAN_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string program = std::string(bin) + "/Lorivan";
    ASSERT_TRUE(fs::exists(program));
    for (const char* sub : {"/config", "/data", "/cache"}) fs::create_directories(Home + sub);
    Client = Spawn({program}, {"DISPLAY=" + Display, "XDG_CONFIG_HOME=" + Home + "/config",
                               "XDG_DATA_HOME=" + Home + "/data", "XDG_CACHE_HOME=" + Home + "/cache"});
    ASSERT_GT(Client, 0);

    std::string window;
    ASSERT_TRUE(WaitFor([&] {
        std::istringstream ids(Shell(Display, "xdotool search --onlyvisible --name '^Lorivan CEF'"));
        return static_cast<bool>(ids >> window);
    }, 30s)) << "no main window appeared";
    const std::string info = Shell(Display, "xwininfo -id " + window);
    EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 1100"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 740"), std::string::npos) << info;
    const std::string name = Shell(Display, "xdotool getwindowname " + window);
    EXPECT_EQ(name.rfind("Lorivan CEF", 0), 0u) << name;

    // The browser runtime runs beside it, with its profile in this run's data folder.
    EXPECT_TRUE(WaitFor([&] { return !ProcessesMentioning(Home + "/data/LorivanCEF").empty(); }, 10s))
        << "no browser process of this run";

    // With nothing stored the options dialog opens by itself above the window; closing it
    // (cancelling the first start) ends the program, as the close box of the window would.
    std::string dialog;
    ASSERT_TRUE(WaitFor([&] {
        std::istringstream ids(Shell(Display, "xdotool search --onlyvisible --name '^Nastavení Lorivanu$'"));
        return static_cast<bool>(ids >> dialog);
    }, 30s)) << "the options dialog did not open at the first start";

    // The close box: the close query allows it, the loop ends, the program exits.
    ASSERT_TRUE(RequestClose(Display, std::stoul(dialog)));
    int status = -1;
    const bool exited = WaitFor([&] { return ::waitpid(Client, &status, WNOHANG) == Client; }, 30s);
    ASSERT_TRUE(exited) << "Lorivan did not end after its window was closed";
    Client = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The runtime's browser processes went with it.
    EXPECT_TRUE(WaitFor([&] {
        return ProcessesMentioning(Home + "/data/LorivanCEF").empty();
    }, 10s)) << "browser processes of this run are still alive";
}

}  // namespace
}  // namespace lorivan::app
