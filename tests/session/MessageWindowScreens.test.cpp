// Message host windows on two screens of different scale (Qt's offscreen platform with a
// 100 % and a 150 % screen): the window keeps its logical size when it moves between them,
// never goes below the smallest size, stays inside the work area, and the browser's window
// is told the client size in device pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/MessageWindows.h"
#include "desktop/QtMessageWindow.h"

namespace lorivan::desktop {
namespace {

using platform::TRect;

bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

QWidget* HostWidget(const QString& title) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowTitle() == title && widget->isVisible()) return widget;
    return nullptr;
}

class Screens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string config = (std::filesystem::temp_directory_path() /
                                    ("lorivan-screens-" + std::to_string(::getpid()) + ".json")).string();
        std::ofstream(config) << R"({"synchronousWindowSystemEvents": true, "screens": [
 {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 900, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
 {"name": "right", "x": 1280, "y": 0, "width": 1600, "height": 1000, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1.5}]})";
        const std::string platform = "offscreen:configfile=" + config;
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        static int argc = 1;
        static char name[] = "message_window_screens_test";
        static char* argv[] = {name, nullptr};
        App = new QApplication(argc, argv);
    }
    static inline QApplication* App = nullptr;

    std::unique_ptr<IMessageHostWindow> Make(const std::string& title, int offset = 0,
                                             platform::TPopupFeatures features = {}) {
        TQtMessageHostOptions options;
        options.MainBounds = [] { return TRect{100, 100, 800, 600}; };  // on the left screen
        options.OnCreated = [this](platform::NativeWindow) { ++Created; };
        auto hosts = QtMessageHosts(options);
        TMessageHostPlan plan;
        plan.Title = title;
        plan.Offset = offset;
        plan.Features = features;
        plan.OnCloseRequest = [this] { ++CloseRequests; };
        plan.OnClientResized = [this](const TRect& client) { LastClient = client; };
        auto host = hosts(plan);
        if (host) host->Show();
        return host;
    }
    int Created = 0, CloseRequests = 0;
    TRect LastClient;
};

TEST_F(Screens, TheLogicalSizeSurvivesAMoveToA150PercentScreenAndBack) {
    auto host = Make("Zpráva – Lorivan");
    ASSERT_TRUE(host);
    EXPECT_EQ(Created, 1);
    QWidget* window = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (window = HostWidget("Zpráva – Lorivan")) != nullptr; }));
    // 100 %: 1000 x 760 logical, centred in the left screen's work area.
    EXPECT_EQ(window->size(), QSize(1000, 760));
    EXPECT_EQ(window->minimumSize(), QSize(800, 600));
    EXPECT_EQ(window->screen()->name(), "left");
    EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(140, 70));
    EXPECT_EQ(host->ClientRect(), (TRect{0, 0, 1000, 760}));

    // To the 150 % screen: the same logical size, one and a half times the pixels.
    window->move(1400, 100);
    ASSERT_TRUE(PumpUntil([&] { return window->screen()->name() == "right" && LastClient.Width == 1500; }))
        << window->screen()->name().toStdString() << " " << LastClient.Width;
    EXPECT_EQ(window->size(), QSize(1000, 760));
    EXPECT_EQ(host->ClientRect(), (TRect{0, 0, 1500, 1140}));
    EXPECT_EQ(LastClient, (TRect{0, 0, 1500, 1140}));

    // The user makes it as small as it goes: the smallest size holds on this screen too.
    window->resize(500, 400);
    ASSERT_TRUE(PumpUntil([&] { return window->size() == QSize(800, 600); }));
    EXPECT_EQ(host->ClientRect(), (TRect{0, 0, 1200, 900}));
    // Back on the 100 % screen it keeps the size the user chose, never less.
    window->move(200, 100);
    ASSERT_TRUE(PumpUntil([&] { return window->screen()->name() == "left" && LastClient.Width == 800; }));
    EXPECT_EQ(window->size(), QSize(800, 600));
    EXPECT_EQ(host->ClientRect(), (TRect{0, 0, 800, 600}));

    // A resize by the user on one screen is the size that the next screen keeps.
    window->resize(1100, 800);
    ASSERT_TRUE(PumpUntil([&] { return window->size() == QSize(1100, 800); }));
    window->move(1300, 50);
    ASSERT_TRUE(PumpUntil([&] { return window->screen()->name() == "right" && LastClient.Width == 1650; }));
    EXPECT_EQ(window->size(), QSize(1100, 800));
}

TEST_F(Screens, AMoveToAnotherScreenKeepsTheWindowInsideItsWorkArea) {
    auto host = Make("Faktura – Lorivan");
    ASSERT_TRUE(host);
    QWidget* window = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (window = HostWidget("Faktura – Lorivan")) != nullptr; }));
    // Dropped with most of it past the right screen's bottom right corner.
    window->move(1280 + 1500, 950);
    ASSERT_TRUE(PumpUntil([&] { return window->screen()->name() == "right" && LastClient.Width == 1500; }));
    ASSERT_TRUE(PumpUntil([&] {
        const QRect frame = window->frameGeometry();
        return frame.right() < 1280 + 1600 && frame.bottom() < 1000;
    })) << window->frameGeometry().x() << "," << window->frameGeometry().y();
    EXPECT_EQ(window->size(), QSize(1000, 760));
}

TEST_F(Screens, TheCloseBoxOnlyAsksAndTheWindowGoesWithItsHost) {
    auto host = Make("Dotaz – Lorivan", 48);
    ASSERT_TRUE(host);
    QWidget* window = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (window = HostWidget("Dotaz – Lorivan")) != nullptr; }));
    // The cascade offset moves it right and down from the centre.
    EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(140 + 48, 70 + 48));
    window->close();
    EXPECT_EQ(CloseRequests, 1);
    EXPECT_TRUE(window->isVisible());
    host->SetTitle("Dotaz k zakázce – Lorivan");
    ASSERT_TRUE(PumpUntil([&] { return window->windowTitle() == "Dotaz k zakázce – Lorivan"; }));
    QPointer<QWidget> watched = window;
    host.reset();
    EXPECT_TRUE(PumpUntil([&] { return watched.isNull(); }));
}

TEST_F(Screens, RequestedSizesAreClampedLikeEveryMessageWindow) {
    platform::TPopupFeatures features;
    features.Width = 300;
    features.Height = 20000;
    auto host = Make("Velká – Lorivan", 0, features);
    ASSERT_TRUE(host);
    QWidget* window = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (window = HostWidget("Velká – Lorivan")) != nullptr; }));
    EXPECT_EQ(window->width(), 800);
    EXPECT_LE(window->height(), 900);  // limited to the work area
}

}  // namespace
}  // namespace lorivan::desktop
