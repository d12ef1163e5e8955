// The program itself under Xvfb with a window manager, against the substitute web mail:
// an attachment dragged out of a message window arrives as a file, with the server's bytes,
// at a small XDND drop target; a second drag within 120 s takes the same file without a
// second download; a release while the server holds the download reports "ready" to the
// page and starts no drag. Screenshots of the main window and of the message window are
// saved for review.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/webmail/WebmailProcess.h"

extern char** environ;

namespace lorivan::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webmail::test::TMailClient;
using webmail::test::TWebmailProcess;

pid_t Spawn(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid, int graceMs = 2000) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < graceMs / 20; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A window's client area on the screen, from xwininfo.
struct TPlace {
    int X = -1, Y = -1, Width = 0, Height = 0;
};
TPlace PlaceOf(const std::string& window) {
    const std::string info = Output("xwininfo -id " + window + " 2>/dev/null");
    TPlace place;
    std::smatch m;
    if (std::regex_search(info, m, std::regex("Absolute upper-left X:\\s+(-?\\d+)"))) place.X = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Absolute upper-left Y:\\s+(-?\\d+)"))) place.Y = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Width:\\s+(\\d+)"))) place.Width = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Height:\\s+(\\d+)"))) place.Height = std::stoi(m[1]);
    return place;
}

std::string FirstWindow(const std::string& namePattern) {
    const std::string out = Output("xdotool search --onlyvisible --name '" + namePattern + "' 2>/dev/null");
    return out.substr(0, out.find('\n'));
}

class DragOut : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("LORIVAN_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        Bin = bin;
        Home = fs::temp_directory_path() / ("lorivan-dragout-" + std::to_string(::getpid()));
        fs::remove_all(Home);
        for (const char* sub : {"config", "data", "cache", "tmp"}) fs::create_directories(Home / sub);
        fs::permissions(Home, fs::perms::owner_all);
        ::setenv("HOME", Home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (Home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (Home / "cache").c_str(), 1);
        ::setenv("TMPDIR", (Home / "tmp").c_str(), 1);
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("WAYLAND_DISPLAY");
        for (int n = 60 + int(::getpid() % 30); n < 200 && Xvfb < 0; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            pid_t pid = Spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
            if (pid > 0 && WaitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 5s)) {
                Xvfb = pid;
                ::setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
            } else {
                Stop(pid);
            }
        }
        ASSERT_GT(Xvfb, 0) << "Xvfb did not start";
        WindowManager = Spawn({"openbox"});
        ASSERT_TRUE(WaitFor([] { return Output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
                                        std::string::npos; }, 10s));
        Server = std::make_unique<TWebmailProcess>();
        const fs::path passwordFile = Home / "password";
        std::ofstream(passwordFile) << Server->Password();
        fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(Shell("'" + Bin + "/lorivan-demo-account' '" + Server->Origin() + "/ps/' demo '" + passwordFile.string() +
                      "' >/dev/null"),
                  0);
        ::setenv("LORIVAN_DEMO_TRUSTED_SPKI", Server->Ready().at("spki").get<std::string>().c_str(), 1);
        ::setenv("LORIVAN_DEMO_HOST_RULES", Server->Ready().at("host_resolver_rules").get<std::string>().c_str(), 1);
        Client = Spawn({Bin + "/Lorivan"});
        ASSERT_GT(Client, 0);
    }
    // The drop target, over the lower right corner of the screen (after the screenshots).
    void StartReceiver() {
        Receiver = Spawn({Bin + "/lorivan-xdnd-receiver", "980", "560"}, (Home / "drops.txt").string());
        ASSERT_TRUE(WaitFor([&] { return Drops().find("ready") != std::string::npos; }, 10s));
    }

    void TearDown() override {
        Stop(Receiver);
        Stop(Client, 8000);
        Server.reset();
        Stop(WindowManager);
        Stop(Xvfb);
        fs::remove_all(Home);
    }

    std::string Drops() const { return ReadFile(Home / "drops.txt"); }
    int DropCount() const {
        const std::string text = Drops();
        int n = 0;
        for (std::size_t at = text.find("drop "); at != std::string::npos; at = text.find("drop ", at + 1)) ++n;
        return n;
    }
    // The files the desktop prepared for drags.
    std::vector<fs::path> Prepared(const std::string& name) const {
        std::vector<fs::path> out;
        std::error_code ec;
        const fs::path root = Home / "tmp" / "LorivanDrag";
        if (!fs::exists(root, ec)) return out;
        for (auto& entry : fs::recursive_directory_iterator(root, ec))
            if (entry.path().filename() == name) out.push_back(entry.path());
        return out;
    }
    void Shot(const std::string& name) {
        const fs::path folder = fs::path(Bin).parent_path() / "test-screenshots";
        fs::create_directories(folder);
        Shell("import -window root '" + (folder / name).string() + "' 2>/dev/null");
    }
    // Presses on the screen point, holds, moves to the drop target in steps, releases.
    void DragTo(int x, int y, const std::function<void()>& whileHeld) {
        Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 mousedown 1");
        whileHeld();
        for (auto [px, py] : {std::pair{x + 40, y + 20}, {600, 500}, {900, 620}, {1100, 700}, {1110, 710}})
            Shell("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " sleep 0.2");
        Shell("xdotool sleep 0.5 mouseup 1");
    }

    std::string Bin;
    fs::path Home;
    pid_t Xvfb = -1, WindowManager = -1, Client = -1, Receiver = -1;
    std::unique_ptr<TWebmailProcess> Server;
};

TEST_F(DragOut, AnAttachmentLeavesAMessageWindowAsAFileAndIsTakenAgainWithoutADownload) {
    // The main window with the web mail, logged in by the program itself.
    std::string main;
    ASSERT_TRUE(WaitFor([&] { return !(main = FirstWindow("Pošta – schránka")).empty(); }, 60s));
    const TPlace mainPlace = PlaceOf(main);
    ASSERT_GT(mainPlace.Width, 800);
    std::this_thread::sleep_for(1s);  // the list paints after the title
    Shot("dragout-main-window.png");

    // The second message of the list carries two attachments; its window opens.
    Shell("xdotool mousemove " + std::to_string(mainPlace.X + 635) + " " + std::to_string(mainPlace.Y + 94) + " click 1");
    std::string message;
    ASSERT_TRUE(WaitFor([&] { return !(message = FirstWindow("ek_okno_zpravy=m497|Pošta – zpráva")).empty(); }, 30s));
    const TPlace place = PlaceOf(message);
    // 1000 x 760 logical at 100 %, with the web page embedded.
    EXPECT_EQ(place.Width, 1000);
    EXPECT_EQ(place.Height, 760);
    std::this_thread::sleep_for(1500ms);
    Shot("dragout-message-window.png");
    StartReceiver();

    TMailClient web(*Server);
    ASSERT_TRUE(web.Login());
    const std::string expected =
        web.Get("/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m497_p1&id_ucet=a1").Body;
    ASSERT_FALSE(expected.empty());

    const int linkX = place.X + 122, linkY = place.Y + 272;
    DragTo(linkX, linkY, [&] { ASSERT_TRUE(WaitFor([&] { return !Prepared("podklady-497.pdf").empty(); }, 20s)); });
    ASSERT_TRUE(WaitFor([&] { return DropCount() == 1; }, 20s)) << Drops();
    std::smatch m;
    const std::string drops = Drops();
    ASSERT_TRUE(std::regex_search(drops, m, std::regex("drop file://(\\S+)")));
    const fs::path dropped = m[1].str();
    EXPECT_EQ(dropped.filename(), "podklady-497.pdf");
    EXPECT_EQ(ReadFile(dropped), expected);

    // Again within 120 s: the same prepared file, no second download (which would prepare
    // a second copy in a folder of its own; the first one stays for 120 s).
    DragTo(linkX, linkY, [] { std::this_thread::sleep_for(500ms); });
    ASSERT_TRUE(WaitFor([&] { return DropCount() == 2; }, 20s)) << Drops();
    EXPECT_EQ(Prepared("podklady-497.pdf").size(), 1u);
    EXPECT_NE(Drops().rfind("drop file://" + dropped.string()), std::string::npos);

    // A release while the download runs: the server holds the body halfway until the button
    // is up, then the file is prepared, the page hears "ready" and no drag starts.
    auto logged = [&](const std::string& step) {
        const auto requests = Server->Control("GET", "/state").at("requests");
        return requests.contains(step) ? requests[step].get<long long>() : 0LL;
    };
    const long long stalled = logged("attachment_stalled"), ready = logged("drag_status_ready");
    Server->Control("POST", "/faults", {{"kind", "stall"}, {"target", "attachment_download"}, {"delay_ms", 60000}});
    Shell("xdotool mousemove " + std::to_string(linkX) + " " + std::to_string(linkY + 34) + " sleep 0.2 mousedown 1");
    ASSERT_TRUE(WaitFor([&] { return logged("attachment_stalled") > stalled; }, 20s)) << "the download did not begin";
    EXPECT_TRUE(Prepared("poznamky.txt").empty()) << "the held download finished";
    Shell("xdotool mouseup 1");
    Server->Control("POST", "/faults/release");
    ASSERT_TRUE(WaitFor([&] { return !Prepared("poznamky.txt").empty(); }, 20s));
    ASSERT_TRUE(WaitFor([&] { return logged("drag_status_ready") > ready; }, 20s))
        << "the page was not told \"ready\" after the release";
    const std::size_t seen = Drops().size();
    for (auto [px, py] : {std::pair{900, 620}, {1100, 700}, {1110, 710}})
        Shell("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " sleep 0.3");
    EXPECT_EQ(Drops().size(), seen) << "a drag started after the release: " << Drops().substr(seen);
    EXPECT_EQ(DropCount(), 2);
    EXPECT_EQ(logged("drag_status_dragging"), 2) << "only the two drags above began";
}

}  // namespace
}  // namespace lorivan::e2e
