// The painted sync status bar on Qt's offscreen platform: each state at 28 pixels and at
// 42 pixels (150 %), each at three widths, compared with the reference PNGs under
// reference/ and saved for review. Beside the comparison each image is checked on its own:
// the top line, the dot, the link exactly when the layout has room for it, and no ink
// outside the boxes the layout gave the texts (nothing overlapping, nothing past the edge).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "offline/SyncBar.h"
#include "platform/qt/QtSyncBar.h"
#include "platform/qt/QtWindow.h"
#include "tests/syncbar/PixelCompare.h"

namespace lorivan::platform::qt {
namespace {

using offline::TSyncSnapshot;

constexpr int64_t kNow = 1772712000000;           // 2026-03-05 13:00:00 in Prague
constexpr int64_t kEarlierToday = kNow - 5025000;  // 11:36:15
constexpr int64_t kYesterday = 1772665199000;     // 2026-03-04 23:59:59 in Prague

// Debian's DejaVu Sans (fonts-dejavu-core): present wherever the project is built, and the
// same glyphs on every such machine.
const char* const kFontFamily = "DejaVu Sans";

offline::TSyncTextContext Prague() {
    offline::TSyncTextContext context;
    context.NowUtcMs = kNow;
    context.UtcOffset = [](int64_t) { return int64_t{3600}; };
    context.ThousandsSeparator = "\u00A0";
    return context;
}

struct TBarCase {
    std::string Name;
    std::vector<std::string> Packets;
};

std::string State(const std::string& status, int ready, int64_t missing, int64_t pending, int64_t last) {
    return "SYNC_STATE/" + status + "/" + std::to_string(ready) + "/" + std::to_string(missing) + "/" +
           std::to_string(pending) + "/" + std::to_string(last);
}

const std::vector<TBarCase>& Cases() {
    static const std::vector<TBarCase> cases = {
        {"syncing", {"SYNC_META/0/3/0/135", State("syncing", 0, 1234, 0, kYesterday)}},
        {"offline", {"SYNC_META/0/3/1", State("offline", 1, 0, 5, kEarlierToday)}},
        {"auth-required", {"SYNC_META/0/3/1", State("auth_required", 1, 0, 0, kEarlierToday)}},
        {"full", {"SYNC_META/2/3/1", State("full", 1, 12, 0, kYesterday)}},
        {"error", {"SYNC_META/0/3/0", State("error", 1, 0, 0, kYesterday)}},
        {"disabled", {"SYNC_META/0/3/1", State("disabled", 0, 0, 0, 0)}},
        {"location", {"SYNC_META/0/3/1", State("location", 1, 40, 2, kEarlierToday)}},
        {"locked", {State("locked", 0, 0, 0, 0)}},
        {"unavailable", {State("unavailable", 0, 0, 0, 0)}},
        {"ok-current", {"SYNC_META/0/2/1", State("ok", 1, 0, 0, kEarlierToday)}},
        {"ok-no-boxes", {"SYNC_META/0/0/1", State("ok", 1, 0, 0, kEarlierToday)}},
        {"ok-missing", {"SYNC_META/1/2/0/20", State("ok", 1, 5, 0, kYesterday)}},
        {"ok-pending", {"SYNC_META/0/2/1", State("ok", 1, 0, 3, kEarlierToday)}},
        {"ok-preparing", {State("ok", 1, 0, 0, 0)}},
    };
    return cases;
}

// Widths of a wide window, of one where the long time gives way, and of a narrow one;
// at 150 % the same window is half as wide again.
const std::vector<int> kWidthsAt28 = {1100, 640, 380};

class SyncBarPixels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "syncbar_pixels_test";
        static char* argv[] = {name, nullptr};
        Application = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete Application;
        Application = nullptr;
    }

    static QFont BarFont() {
        QFont font(QString::fromLatin1(kFontFamily));
        font.setStyleStrategy(QFont::NoFontMerging);
        return font;
    }

    static QString Folder(const char* variable) {
        const char* value = std::getenv(variable);
        return value ? QString::fromLocal8Bit(value) : QString();
    }

    inline static QApplication* Application = nullptr;
};

bool Ink(QRgb pixel) {
    const QRgb bg = qRgb(0xF8, 0xFA, 0xFB);
    return std::abs(qRed(pixel) - qRed(bg)) > 40 || std::abs(qGreen(pixel) - qGreen(bg)) > 40 ||
           std::abs(qBlue(pixel) - qBlue(bg)) > 40;
}

bool Close(QRgb a, uint32_t rgb, int tolerance) {
    return std::abs(qRed(a) - static_cast<int>((rgb >> 16) & 0xFF)) <= tolerance &&
           std::abs(qGreen(a) - static_cast<int>((rgb >> 8) & 0xFF)) <= tolerance &&
           std::abs(qBlue(a) - static_cast<int>(rgb & 0xFF)) <= tolerance;
}

TEST_F(SyncBarPixels, FontIsTheOneTheReferencesWereMadeWith) {
    const QFontInfo info(BarFont());
    EXPECT_EQ(info.family().toStdString(), kFontFamily) << "install fonts-dejavu-core";
}

TEST_F(SyncBarPixels, EachStateAtBothHeightsAndThreeWidths) {
    const QString references = Folder("LORIVAN_SYNCBAR_REFERENCES");
    const QString screenshots = Folder("LORIVAN_SYNCBAR_SCREENSHOTS");
    ASSERT_FALSE(references.isEmpty());
    ASSERT_FALSE(screenshots.isEmpty());

    for (const auto& c : Cases()) {
        TSyncSnapshot snapshot;
        for (const auto& packet : c.Packets) ASSERT_TRUE(offline::ParseSyncPacket(snapshot, packet)) << packet;
        const TSyncBarView view = offline::DescribeSyncSnapshot(snapshot, Prague());
        ASSERT_FALSE(view.State.empty());

        for (const int height : {28, 42}) {
            for (const int width28 : kWidthsAt28) {
                const int width = width28 * height / 28;
                const std::string label = c.Name + " at " + std::to_string(width) + "x" + std::to_string(height);
                SCOPED_TRACE(label);
                TSyncBarWidget bar(nullptr);
                bar.setFont(BarFont());
                bar.resize(width, height);
                bar.Display(view);
                const QImage image = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
                ASSERT_EQ(image.size(), QSize(width, height));

                // The layout the widget painted, measured in the same font.
                QFont font = BarFont();
                font.setPixelSize(offline::ScaleToBar(12, height));
                const QFontMetricsF metrics(font);
                const auto measure = [&metrics](const std::string& text) {
                    return static_cast<int>(std::ceil(metrics.horizontalAdvance(QString::fromStdString(text))));
                };
                const auto layout = offline::LayoutSyncBar(view, width, height, measure);

                for (int x = 0; x < width; ++x) ASSERT_TRUE(Close(image.pixel(x, 0), offline::kBarTopLine, 0)) << x;
                EXPECT_TRUE(Close(image.pixel(layout.DotX, layout.DotY), view.Dot, 24));

                // Ink only in the dot's square and in the painted extents of the texts
                // (two pixels of slack for glyphs that reach past their advance).
                std::vector<bool> allowed(width, false);
                for (int x = layout.DotX - layout.HaloRadius - 1; x <= layout.DotX + layout.HaloRadius + 1; ++x)
                    if (x >= 0 && x < width) allowed[x] = true;
                bool linkInk = false;
                for (const auto& t : layout.Texts) {
                    // A text its box holds is painted whole, without an ellipsis.
                    if (measure(t.Text) <= t.X2 - t.X1) {
                        EXPECT_EQ(metrics.elidedText(QString::fromStdString(t.Text), Qt::ElideRight, t.X2 - t.X1)
                                      .toStdString(),
                                  t.Text);
                    }
                    const int w = std::min(measure(t.Text), t.X2 - t.X1);
                    const int from = t.RightAligned ? t.X2 - w : t.X1;
                    for (int x = std::max(0, from - 2); x < std::min(width, from + w + 2); ++x) allowed[x] = true;
                    if (t.Text == offline::kDiagnosticsLink)
                        for (int x = from; x < from + w; ++x)
                            for (int y = 1; y < height; ++y) linkInk = linkInk || Close(image.pixel(x, y), offline::kLinkColour, 40);
                }
                int stray = 0;
                for (int y = 1; y < height; ++y)
                    for (int x = 0; x < width; ++x) stray += !allowed[x] && Ink(image.pixel(x, y));
                EXPECT_EQ(stray, 0) << "ink outside the texts' boxes";
                EXPECT_EQ(linkInk, layout.ShowsDiagnostics);
                // The right margin stays empty: nothing runs past the edge.
                for (int x = width - offline::ScaleToBar(12, height) + 2; x < width; ++x)
                    for (int y = 1; y < height; ++y) ASSERT_FALSE(Ink(image.pixel(x, y))) << x << "," << y;

                const QString name = QString::fromStdString(c.Name + "-h" + std::to_string(height) + "-w" +
                                                            std::to_string(width));
                const auto verdict = lorivan::testing::CompareWithReference(image, name, references, screenshots);
                EXPECT_TRUE(verdict.Matches) << verdict.Message;
            }
        }
    }
}

// What gives way first as the window narrows, with the real font and texts.
TEST_F(SyncBarPixels, NarrowingGivesWayInOrder) {
    TSyncSnapshot snapshot;
    ASSERT_TRUE(offline::ParseSyncPacket(snapshot, "SYNC_META/1/2/0/20"));
    ASSERT_TRUE(offline::ParseSyncPacket(snapshot, State("ok", 1, 5, 0, kYesterday)));
    const TSyncBarView view = offline::DescribeSyncSnapshot(snapshot, Prague());
    QFont font = BarFont();
    font.setPixelSize(12);
    const QFontMetricsF metrics(font);
    const auto measure = [&metrics](const std::string& text) {
        return static_cast<int>(std::ceil(metrics.horizontalAdvance(QString::fromStdString(text))));
    };
    const int stateEnd = 28 + measure(view.State);
    using enum offline::TSyncTimeFit;
    std::vector<offline::TSyncTimeFit> seen;
    bool linkGone = false;
    for (int width = 1400; width >= 120; --width) {
        const auto layout = offline::LayoutSyncBar(view, width, 28, measure);
        if (seen.empty() || seen.back() != layout.Time) seen.push_back(layout.Time);
        const auto& state = *std::find_if(layout.Texts.begin(), layout.Texts.end(),
                                          [&](const auto& t) { return t.Text == view.State; });
        if (state.X2 < stateEnd) {
            EXPECT_FALSE(layout.ShowsDiagnostics) << width;  // cut only without the link
        }
        if (linkGone) {
            EXPECT_FALSE(layout.ShowsDiagnostics) << width;  // once gone, it stays gone
        }
        if (!layout.ShowsDiagnostics) linkGone = true;
    }
    // Long, short, none while the link is there; the short one may come back in the room
    // the link leaves, and goes again before the sentence is cut.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], tfLong);
    EXPECT_EQ(seen[1], tfShort);
    EXPECT_EQ(seen[2], tfNone);
    EXPECT_EQ(seen.back(), tfNone);
}

// Inside the form: shown, the bar takes its height along the bottom and the page above it
// ends there; hidden, the page has the whole client area again.
TEST_F(SyncBarPixels, BarTakesRoomAlongTheBottomWhileShown) {
    TClientArea area(nullptr);
    area.resize(800, 500);
    area.show();  // a hidden window hears of its new size only when shown
    QWidget page(&area);
    area.AddClientAligned(&page);
    TQtSyncBar bar(&area);
    bar.SetHeight(28);
    EXPECT_FALSE(bar.Visible());
    EXPECT_EQ(page.geometry(), QRect(0, 0, 800, 500));

    TSyncBarView view;
    view.State = "Offline pošta je aktuální";
    view.Hint = "Offline pošta je aktuální\r\nKliknutím otevřete diagnostiku synchronizace.";
    view.Dot = 0x197755;
    bar.Display(view);
    EXPECT_TRUE(bar.Visible());
    EXPECT_EQ(bar.Widget()->geometry(), QRect(0, 472, 800, 28));
    EXPECT_EQ(page.geometry(), QRect(0, 0, 800, 472));
    EXPECT_EQ(bar.Widget()->toolTip().toStdString(),
              "Offline pošta je aktuální\nKliknutím otevřete diagnostiku synchronizace.");

    area.resize(600, 300);
    EXPECT_EQ(bar.Widget()->geometry(), QRect(0, 272, 600, 28));
    EXPECT_EQ(page.geometry(), QRect(0, 0, 600, 272));

    bar.SetHeight(42);
    EXPECT_EQ(page.geometry(), QRect(0, 0, 600, 258));

    bar.Display({});
    EXPECT_FALSE(bar.Visible());
    EXPECT_TRUE(bar.Widget()->toolTip().isEmpty());
    EXPECT_EQ(page.geometry(), QRect(0, 0, 600, 300));
}

TEST_F(SyncBarPixels, ClickReportsOnlyTheLeftButtonReleasedInside) {
    TClientArea area(nullptr);
    area.resize(400, 200);
    TQtSyncBar bar(&area);
    bar.SetHeight(28);
    int clicks = 0;
    bar.SetOnClick([&] { ++clicks; });
    TSyncBarView view;
    view.State = "Offline pošta je vypnutá";
    bar.Display(view);
    auto release = [&](Qt::MouseButton button, QPointF at) {
        QMouseEvent event(QEvent::MouseButtonRelease, at, bar.Widget()->mapToGlobal(at), button, Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(bar.Widget(), &event);
    };
    release(Qt::LeftButton, {10, 10});
    release(Qt::RightButton, {10, 10});
    release(Qt::LeftButton, {10, 40});  // dragged out of the bar before letting go
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(bar.Widget()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(bar.Widget()->focusPolicy(), Qt::NoFocus);
}

}  // namespace
}  // namespace lorivan::platform::qt
