// The program itself under Xvfb with a window manager, against the substitute web mail:
// an attachment dragged out of a message window arrives as a file, with the server's bytes,
// at a small XDND drop target; a second drag within 120 s takes the same file without a
// second download; a release while the server holds the download reports "ready" to the
// page and starts no drag. Screenshots of the main window and of the message window are
// saved for review.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "tests/e2e/ProgramRun.h"
#include "tests/e2e/XSession.h"
#include "tests/webmail/WebmailProcess.h"

namespace lorivan::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webmail::test::TMailClient;

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How often `word` starts a line of `text`.
int Lines(const std::string& text, const std::string& word) {
    int n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        if (at == 0 || text[at - 1] == '\n') ++n;
    return n;
}

// Waits until something is painted in the part of the screen.
bool Painted(int x, int y, int width, int height) {
    return WaitUntil([&] { return TXSession::Variation(x, y, width, height) > 0.01; }, 30s);
}

std::string Pointer(int x, int y) { return "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y); }

class DragOut : public ::testing::Test {
protected:
    void SetUp() override {
        Run = std::make_unique<TProgramRun>("dragout");
        XDisplay = std::make_unique<TXSession>(1280, 900, std::vector<TMonitor>{});
        ASSERT_TRUE(XDisplay->Started()) << XDisplay->Problem();
        const std::string problem = Run->Start();
        ASSERT_TRUE(problem.empty()) << problem;
    }
    // The drop target, over the lower right corner of the screen (after the screenshots).
    void StartReceiver() {
        Receiver = SpawnProgram({Run->Bin() + "/lorivan-xdnd-receiver", "980", "560"}, (Run->Home() / "drops.txt").string());
        ASSERT_TRUE(WaitUntil([&] { return Drops().find("ready") != std::string::npos; }, 10s));
    }

    void TearDown() override {
        StopProgram(Receiver);
        if (Run) Run->Stop();
        XDisplay.reset();
        Run.reset();
    }

    std::string Drops() const { return ReadFile(Run->Home() / "drops.txt"); }
    int DropCount() const { return Lines(Drops(), "drop "); }
    // How often the drop target heard where a drag is over it.
    int PositionCount() const { return Lines(Drops(), "position "); }
    // The files the desktop prepared for drags.
    std::vector<fs::path> Prepared(const std::string& name) const {
        std::vector<fs::path> out;
        std::error_code ec;
        const fs::path root = Run->Home() / "tmp" / "LorivanDrag";
        if (!fs::exists(root, ec)) return out;
        for (auto& entry : fs::recursive_directory_iterator(root, ec))
            if (entry.path().filename() == name) out.push_back(entry.path());
        return out;
    }
    long long Logged(const std::string& step) const { return Run->Logged(step); }
    bool Shot(const std::string& name) { return TXSession::Screenshot(Run->ScreenshotPath(name), 0, 0, 1280, 900); }
    // Presses on the screen point and holds until `dragging` says the drag began, then moves
    // to the drop target and releases once the target has answered where the drag is (so
    // that the source knows the target takes the drop).
    void DragTo(int x, int y, const std::function<bool()>& dragging) {
        Shell(Pointer(x, y) + " mousedown 1");
        ASSERT_TRUE(WaitUntil(dragging, 20s)) << "the drag did not begin";
        for (auto [px, py] : {std::pair{x + 40, y + 20}, {600, 500}, {900, 620}}) Shell(Pointer(px, py));
        // The source sends the next position only after the target's answer to the last one.
        for (auto [px, py] : {std::pair{1100, 700}, {1110, 710}}) {
            const int heard = PositionCount();
            Shell(Pointer(px, py));
            ASSERT_TRUE(WaitUntil([&] { return PositionCount() > heard; }, 10s)) << "the target heard no position: " << Drops();
        }
        Shell("xdotool mouseup 1");
    }

    std::unique_ptr<TProgramRun> Run;
    std::unique_ptr<TXSession> XDisplay;
    pid_t Receiver = -1;
};

TEST_F(DragOut, AnAttachmentLeavesAMessageWindowAsAFileAndIsTakenAgainWithoutADownload) {
    // The main window with the web mail, logged in by the program itself.
    TXWindow main;
    ASSERT_TRUE(WaitUntil([&] { return !(main = TXSession::FindWindow("Pošta – schránka")).Id.empty(); }, 60s));
    ASSERT_GT(main.Width, 800);
    // The list's date column (the login form never reaches that far) is painted.
    ASSERT_TRUE(Painted(main.X + 850, main.Y + 84, 150, 20));
    EXPECT_TRUE(Shot("dragout-main-window.png"));

    // The second message of the list carries two attachments; once the host has bound the
    // page as its mailbox (else a click opens an ordinary pop-up), its window opens.
    ASSERT_TRUE(WaitUntil([&] { return Logged("desktop_bound") > 0; }, 30s)) << "the host did not bind the mailbox page";
    Shell("xdotool mousemove " + std::to_string(main.X + 635) + " " + std::to_string(main.Y + 94) + " click 1");
    TXWindow message;
    ASSERT_TRUE(WaitUntil([&] { return !(message = TXSession::FindWindow("ek_okno_zpravy=m497|Pošta – zpráva")).Id.empty(); }, 30s));
    const TXWindow place = message;
    // 1000 x 760 logical at 100 %, with the web page embedded.
    EXPECT_EQ(place.Width, 1000);
    EXPECT_EQ(place.Height, 760);
    // The attachment links and the message text are painted.
    ASSERT_TRUE(Painted(place.X + 20, place.Y + 262, 200, 20));
    ASSERT_TRUE(Painted(place.X + 20, place.Y + 360, 200, 120));
    EXPECT_TRUE(Shot("dragout-message-window.png"));
    StartReceiver();

    TMailClient web(Run->Server());
    ASSERT_TRUE(web.Login());
    const std::string expected =
        web.Get("/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m497_p1&id_ucet=a1").Body;
    ASSERT_FALSE(expected.empty());

    // The drag begins once the file is prepared; the page hears "dragging" and tells its server.
    const int linkX = place.X + 122, linkY = place.Y + 272;
    ASSERT_NO_FATAL_FAILURE(DragTo(linkX, linkY, [&] {
        return !Prepared("podklady-497.pdf").empty() && Logged("drag_status_dragging") == 1;
    }));
    ASSERT_TRUE(WaitUntil([&] { return DropCount() == 1; }, 20s)) << Drops();
    std::smatch m;
    const std::string drops = Drops();
    ASSERT_TRUE(std::regex_search(drops, m, std::regex("drop file://(\\S+)")));
    const fs::path dropped = m[1].str();
    EXPECT_EQ(dropped.filename(), "podklady-497.pdf");
    EXPECT_EQ(ReadFile(dropped), expected);

    // Again within 120 s: the same prepared file, no second download (which would prepare
    // a second copy in a folder of its own; the first one stays for 120 s).
    ASSERT_NO_FATAL_FAILURE(DragTo(linkX, linkY, [&] { return Logged("drag_status_dragging") == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return DropCount() == 2; }, 20s)) << Drops();
    EXPECT_EQ(Prepared("podklady-497.pdf").size(), 1u);
    EXPECT_NE(Drops().rfind("drop file://" + dropped.string()), std::string::npos);

    // A release while the download runs: the server holds the body halfway until the button
    // is up, then the file is prepared, the page hears "ready" and no drag starts.
    const long long stalled = Logged("attachment_stalled"), ready = Logged("drag_status_ready");
    Run->Server().Control("POST", "/faults", {{"kind", "stall"}, {"target", "attachment_download"}, {"delay_ms", 60000}});
    Shell(Pointer(linkX, linkY + 34) + " mousedown 1");
    ASSERT_TRUE(WaitUntil([&] { return Logged("attachment_stalled") > stalled; }, 20s)) << "the download did not begin";
    EXPECT_TRUE(Prepared("poznamky.txt").empty()) << "the held download finished";
    Shell("xdotool mouseup 1");
    Run->Server().Control("POST", "/faults/release");
    ASSERT_TRUE(WaitUntil([&] { return !Prepared("poznamky.txt").empty(); }, 20s));
    // The host either starts the drag or says "ready" when the download ends: "ready" means
    // that no drag began. The pointer over the target shows no drag either.
    ASSERT_TRUE(WaitUntil([&] { return Logged("drag_status_ready") > ready; }, 20s))
        << "the page was not told \"ready\" after the release";
    const std::size_t seen = Drops().size();
    for (auto [px, py] : {std::pair{900, 620}, {1100, 700}, {1110, 710}}) Shell(Pointer(px, py));
    EXPECT_EQ(Drops().size(), seen) << "a drag started after the release: " << Drops().substr(seen);
    EXPECT_EQ(DropCount(), 2);
    EXPECT_EQ(Logged("drag_status_dragging"), 2) << "only the two drags above began";
}

}  // namespace
}  // namespace lorivan::e2e
