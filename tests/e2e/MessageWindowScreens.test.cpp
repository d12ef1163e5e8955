// The program itself on two monitors of one Xvfb screen (RandR monitors; Qt's factor 1 on
// the left one, 1.5 on the right one) with openbox, against the substitute web mail: a
// message window opened from the mailbox at 100 % and moved, as a user's move ends, to the
// 150 % monitor keeps its logical size, the embedded Chromium window always covers its client
// area, the window never gets smaller than the smallest logical size, and it carries the
// page's title the way message windows name it. Screenshots of the main window and of the
// message window on both monitors are saved for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/e2e/ProgramRun.h"
#include "tests/e2e/XSession.h"

namespace lorivan::e2e {
namespace {

using namespace std::chrono_literals;

const TMonitor kLeft{"LEFT", 0, 0, 1280, 1000};     // 100 %
const TMonitor kRight{"RIGHT", 1280, 0, 1920, 1440};  // 150 %: 1280 × 960 logical
constexpr double kRightScale = 1.5;

bool Inside(const TXWindow& w, const TMonitor& m) {
    return w.X >= m.X && w.Y >= m.Y && w.X + w.Width <= m.X + m.Width && w.Y + w.Height <= m.Y + m.Height;
}

std::string Describe(const TXWindow& w) {
    return w.Id + " \"" + w.Name + "\" " + std::to_string(w.Width) + "x" + std::to_string(w.Height) + "+" +
           std::to_string(w.X) + "+" + std::to_string(w.Y);
}

class MessageWindowScreens : public ::testing::Test {
protected:
    void SetUp() override {
        Run = std::make_unique<TProgramRun>("screens");
        XDisplay = std::make_unique<TXSession>(kRight.X + kRight.Width, kRight.Height, std::vector{kLeft, kRight});
        ASSERT_TRUE(XDisplay->Started()) << XDisplay->Problem();
        // Qt takes each monitor as a screen of its own, by the monitor's name.
        ::setenv("QT_SCREEN_SCALE_FACTORS", "LEFT=1;RIGHT=1.5", 1);
        const std::string problem = Run->Start();
        ASSERT_TRUE(problem.empty()) << problem;
    }

    void TearDown() override {
        if (Run) Run->Stop();
        XDisplay.reset();
        ::unsetenv("QT_SCREEN_SCALE_FACTORS");
        Run.reset();
    }

    std::string Shot(const std::string& name) const { return Run->ScreenshotPath(name); }

    // Chromium's window inside the host window, once it covers the host's client area.
    ::testing::AssertionResult BrowserCovers(const std::string& host) {
        TXWindow outer, inner;
        const bool covered = WaitUntil([&] {
            outer = TXSession::Place(host);
            inner = {};
            for (const TXWindow& w : TXSession::Descendants(host))
                if (w.Class == "LorivanChromium") inner = w;
            return !inner.Id.empty() && inner.X == outer.X && inner.Y == outer.Y && inner.Width == outer.Width &&
                   inner.Height == outer.Height;
        }, 15s);
        if (covered) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "host " << Describe(outer) << ", browser " << Describe(inner);
    }

    // Waits until the host window has `width` × `height` device pixels.
    ::testing::AssertionResult Sized(const std::string& host, int width, int height) {
        TXWindow now;
        if (WaitUntil([&] {
                now = TXSession::Place(host);
                return now.Width == width && now.Height == height;
            }, 20s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "expected " << width << "x" << height << ", is " << Describe(now);
    }

    // Presses on the window's title bar, moves the pointer until the window's client area
    // is at (`x`, `y`) and releases, every step waited for by the window's movement.
    ::testing::AssertionResult DragTitleBar(const std::string& host, int x, int y) {
        const TXWindow start = TXSession::Place(host);
        const int grabX = start.X + 300, grabY = start.Y - 8;  // openbox's title bar
        auto pointer = [](int px, int py, const std::string& then = "") {
            std::system(("xdotool mousemove --sync " + std::to_string(px) + " " + std::to_string(py) + " " + then).c_str());
        };
        pointer(grabX, grabY, "mousedown 1");
        TXWindow now;
        // A first small step starts the window manager's move, the next one moves the window.
        pointer(grabX + 20, grabY + 10);
        pointer(grabX + 40, grabY + 20);
        const bool started = WaitUntil([&] { return (now = TXSession::Place(host)).X != start.X; }, 10s);
        const int endX = x + (grabX - start.X), endY = y + (grabY - start.Y);
        pointer((grabX + endX) / 2, (grabY + endY) / 2);
        pointer(endX, endY);
        const bool arrived = started && WaitUntil([&] {
            now = TXSession::Place(host);
            return now.X == x && now.Y == y;
        }, 10s);
        std::system("xdotool mouseup 1");
        if (arrived) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the window did not follow the pointer: " << Describe(now);
    }

    // Waits until something is painted in the part of the screen.
    static bool Painted(int x, int y, int width, int height) {
        return WaitUntil([&] { return TXSession::Variation(x, y, width, height) > 0.01; }, 30s);
    }

    std::unique_ptr<TProgramRun> Run;
    std::unique_ptr<TXSession> XDisplay;
};

TEST_F(MessageWindowScreens, AMessageWindowKeepsItsLogicalSizeOnA150PercentMonitorAndNeverGoesBelowTheSmallest) {
    // Two monitors, as Qt and the window manager see them.
    const std::vector<TMonitor> monitors = XDisplay->Monitors();
    ASSERT_EQ(monitors.size(), 2u);

    // The main window with the web mail, logged in by the program itself, on the left monitor.
    TXWindow main;
    ASSERT_TRUE(WaitUntil([&] { return !(main = TXSession::FindWindow("– Pošta – schránka$")).Id.empty(); }, 90s));
    EXPECT_TRUE(Inside(main, kLeft)) << Describe(main);
    // The list's date column (the login form never reaches that far) is painted.
    ASSERT_TRUE(Painted(main.X + 850, main.Y + 84, 150, 20));
    EXPECT_TRUE(TXSession::Screenshot(Shot("screens-main-window.png"), kLeft.X, kLeft.Y, kLeft.Width, kLeft.Height));

    // The second message of the list opens in a message window named after its page, once
    // the host has bound the page as its mailbox (else a click opens an ordinary pop-up).
    ASSERT_TRUE(WaitUntil([&] { return Run->Logged("desktop_bound") > 0; }, 30s)) << "the host did not bind the mailbox page";
    std::system(("xdotool mousemove " + std::to_string(main.X + 635) + " " + std::to_string(main.Y + 94) + " click 1")
                    .c_str());
    TXWindow host;
    ASSERT_TRUE(WaitUntil([&] { return !(host = TXSession::FindWindow("^Pošta – zpráva – Lorivan$")).Id.empty(); }, 30s))
        << "windows named after the message's address: " << TXSession::FindWindow("ek_okno_zpravy").Name;
    EXPECT_TRUE(TXSession::FindWindow("ek_okno_zpravy").Id.empty()) << TXSession::FindWindow("ek_okno_zpravy").Name;

    // 100 %: 1000 × 760 device pixels for 1000 × 760 logical ones, Chromium's window over all
    // of it, the smallest size 800 × 600.
    EXPECT_TRUE(Sized(host.Id, 1000, 760));
    EXPECT_TRUE(Inside(TXSession::Place(host.Id), kLeft)) << Describe(TXSession::Place(host.Id));
    EXPECT_TRUE(BrowserCovers(host.Id));
    EXPECT_NE(TXSession::Property(host.Id, "WM_NORMAL_HINTS").find("minimum size: 800 by 600"), std::string::npos)
        << TXSession::Property(host.Id, "WM_NORMAL_HINTS");
    host = TXSession::Place(host.Id);
    ASSERT_TRUE(Painted(host.X + 10, host.Y + 70, 400, 200));
    EXPECT_TRUE(TXSession::Screenshot(Shot("screens-message-window-100.png"), kLeft.X, kLeft.Y, kLeft.Width, kLeft.Height));

    // Moved onto the 150 % monitor: the same logical size in one and a half times the pixels,
    // the browser following, the smallest size scaled alike.
    std::system(("xdotool windowmove " + host.Id + " " + std::to_string(kRight.X + 220) + " 100").c_str());
    ASSERT_TRUE(Sized(host.Id, int(1000 * kRightScale), int(760 * kRightScale)));
    EXPECT_TRUE(BrowserCovers(host.Id));
    host = TXSession::Place(host.Id);
    EXPECT_TRUE(Inside(host, kRight)) << Describe(host);
    EXPECT_NE(TXSession::Property(host.Id, "WM_NORMAL_HINTS").find("minimum size: 1200 by 900"), std::string::npos)
        << TXSession::Property(host.Id, "WM_NORMAL_HINTS");
    ASSERT_TRUE(Painted(host.X + 10, host.Y + 70, 400, 200));
    EXPECT_TRUE(TXSession::Screenshot(Shot("screens-message-window-150.png"), kRight.X, kRight.Y, kRight.Width, kRight.Height));

    // The user makes it smaller than the smallest size: it stops at 800 × 600 logical.
    std::system(("xdotool windowsize " + host.Id + " 600 450").c_str());
    EXPECT_TRUE(Sized(host.Id, int(800 * kRightScale), int(600 * kRightScale)));
    EXPECT_TRUE(BrowserCovers(host.Id));

    // Dragged back by its title bar onto the 100 % monitor, as a user moves it: it keeps the
    // size the user chose, and is never smaller.
    ASSERT_TRUE(DragTitleBar(host.Id, 200, 100));
    EXPECT_TRUE(Sized(host.Id, 800, 600));
    EXPECT_TRUE(BrowserCovers(host.Id));
    EXPECT_TRUE(Inside(TXSession::Place(host.Id), kLeft)) << Describe(TXSession::Place(host.Id));
    EXPECT_NE(TXSession::Property(host.Id, "WM_NORMAL_HINTS").find("minimum size: 800 by 600"), std::string::npos)
        << TXSession::Property(host.Id, "WM_NORMAL_HINTS");
    EXPECT_EQ(TXSession::FindWindow("^Pošta – zpráva – Lorivan$").Id, host.Id);
}

}  // namespace
}  // namespace lorivan::e2e
