// Message window sizing, placement and titles, and the documents' detail rules.
#include <gtest/gtest.h>

#include "desktop/MessageWindows.h"
#include "tests/fakes/FakeRuntime.h"

namespace lorivan::desktop {
namespace {

using platform::TPopupFeatures;
using platform::TRect;

// A missing width or height takes its default, 1000 or 760, independently of the other one. A
// requested value is clamped instead, to 800–10000 wide and 600–10000 high. Zero and negative
// numbers count as requests, so {-5, 0} gives 800 x 600 and not the default, and {799, 601}
// changes just its width.
TEST(MessageWindowSize, PopupLogicalSizeClampsEachRequestedDimension) {
    struct TCase {
        std::optional<int> Width, Height;
        TLogicalSize Expected;
    };
    const TCase cases[] = {
        {{}, {}, {1000, 760}},          {300, 200, {800, 600}},     {20000, 20000, {10000, 10000}},
        {1200, {}, {1200, 760}},        {{}, 900, {1000, 900}},     {800, 600, {800, 600}},
        {10000, 10000, {10000, 10000}}, {-5, 0, {800, 600}},        {799, 601, {800, 601}},
    };
    for (const auto& c : cases) {
        TPopupFeatures features;
        features.Width = c.Width;
        features.Height = c.Height;
        // In the failure message an absent dimension is printed as -1.
        EXPECT_EQ(PopupLogicalSize(features), c.Expected)
            << c.Width.value_or(-1) << "x" << c.Height.value_or(-1);
    }
}

// The expected values fix the order of the steps: the logical size is raised to the minimum,
// scaled by DPI / 96, given the frame, and limited to the work area last. So {300, 200} at 144 DPI
// becomes 800 x 600 and then 1200 x 900. The frame insets are scaled too: at 144 DPI the 8 + 8 at
// the sides add 24 to 1500, which gives 1524.
TEST(MessageWindowSize, HostWindowSizeScalesByDpiAndFitsTheWorkArea) {
    const TRect large{0, 0, 4000, 3000};
    struct TCase {
        TLogicalSize Logical;
        int Dpi;
        TRect Area;
        TFrameInsets Frame;
        TLogicalSize Expected;
    };
    const TCase cases[] = {
        {{1000, 760}, 96, large, {}, {1000, 760}},
        {{1000, 760}, 144, large, {}, {1500, 1140}},  // 144 DPI: one and a half
        {{1000, 760}, 120, large, {}, {1250, 950}},
        {{300, 200}, 96, large, {}, {800, 600}},       // never below the smallest size
        {{300, 200}, 144, large, {}, {1200, 900}},
        {{1001, 761}, 144, large, {}, {1502, 1142}},  // 1501.5 and 1141.5 round up
        {{10000, 10000}, 96, {0, 0, 1920, 1040}, {}, {1920, 1040}},
        {{1000, 760}, 144, {0, 0, 1366, 728}, {}, {1366, 728}},
        {{1000, 760}, 96, large, {8, 31, 8, 8}, {1016, 799}},
        {{1000, 760}, 144, large, {8, 31, 8, 8}, {1524, 1199}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostWindowSize(c.Logical, c.Dpi, c.Area, c.Frame), c.Expected)
            << c.Logical.X << "x" << c.Logical.Y << " @" << c.Dpi;
    }
}

// The logical size is scaled and limited to the area first, and the position is clamped afterwards
// with the resulting size. With an area from 1920 to 3840 and a width of 1000, the largest left
// edge is 2840; the largest top is 1040 - 760 = 280.
TEST(MessageWindowSize, FitToMonitorClampsTheWindowIntoTheWorkArea) {
    const TRect area{1920, 0, 1920, 1040};  // a second monitor right of the first
    struct TCase {
        TRect Rect;
        int Dpi;
        TRect Expected;
    };
    const TCase cases[] = {
        {{2000, 100, 0, 0}, 96, {2000, 100, 1000, 760}},
        {{100, 100, 0, 0}, 96, {1920, 100, 1000, 760}},      // left of the area
        {{3500, 900, 0, 0}, 96, {2840, 280, 1000, 760}},     // beyond right and bottom
        {{2000, -50, 0, 0}, 96, {2000, 0, 1000, 760}},
        {{2000, 100, 0, 0}, 144, {2000, 0, 1500, 1040}},     // height limited to the area
    };
    for (const auto& c : cases) EXPECT_EQ(FitToMonitor({1000, 760}, c.Dpi, c.Rect, area), c.Expected);
}

// No document and one document both give 0. From there the offset grows by 24 up to 120 for six
// documents, and the seventh starts again at 0.
TEST(MessageWindowSize, CascadeRepeatsAfterSixWindows) {
    const int expected[] = {0, 0, 24, 48, 72, 96, 120, 0, 24};
    for (int documents = 0; documents < 9; ++documents)
        EXPECT_EQ(CascadeOffset(documents), expected[documents]) << documents;
}

TEST(MessageWindowSize, NewWindowsAreCentredWithTheCascadeOrKeepRequestedEdges) {
    const TRect area{0, 0, 1920, 1040};
    TPopupFeatures none;
    // Centred: (1920 - 1000) / 2 = 460 and (1040 - 760) / 2 = 140. The cascade offset is added to
    // both edges in the next case.
    EXPECT_EQ(MessageWindowBounds(none, 0, 96, area), (TRect{460, 140, 1000, 760}));
    EXPECT_EQ(MessageWindowBounds(none, 48, 96, area), (TRect{508, 188, 1000, 760}));
    // The cascade offset is scaled like the size: 48 at 144 DPI is 72, so the centre 1170, 510
    // moves to 1242, 582.
    EXPECT_EQ(MessageWindowBounds(none, 48, 144, {0, 0, 3840, 2160}), (TRect{1242, 582, 1500, 1140}));
    // x without y: the left edge stays (clamped), the top is centred.
    TPopupFeatures onlyX;
    // X in the features marks the left edge as requested, while the position itself comes from the
    // last argument: below, X stays 100 but a rectangle at 1500 leads to 920, the clamped 1500.
    onlyX.X = 100;
    // The cascade applies to the centred edge alone: the top is 140 + 24 = 164, and the requested
    // left edge stays at 100.
    EXPECT_EQ(MessageWindowBounds(onlyX, 24, 96, area, {100, 0, 0, 0}), (TRect{100, 164, 1000, 760}));
    EXPECT_EQ(MessageWindowBounds(onlyX, 0, 96, area, {1500, 0, 0, 0}), (TRect{920, 140, 1000, 760}));
    TPopupFeatures both;
    both.X = -40;
    both.Y = 5000;
    // With both edges requested nothing is centred; -40 is raised to 0 and 5000 lowered to 1040 -
    // 760 = 280.
    EXPECT_EQ(MessageWindowBounds(both, 0, 96, area, {-40, 5000, 0, 0}), (TRect{0, 280, 1000, 760}));
}

// Control and text direction characters are dropped without a space in their place, and the ends
// are trimmed, no-break spaces included. What is then empty, a web address or exactly
// "about:blank", in upper or lower case, gives the default title. The suffix is not added twice.
TEST(MessageWindowTitle, CleansAndMarksPageTitles) {
    struct TCase {
        std::string Title, Expected;
    };
    const TCase cases[] = {
        {"Schůzka v pondělí", "Schůzka v pondělí – Lorivan"},
        {"   ", "Zpráva – Lorivan"},
        {"", "Zpráva – Lorivan"},
        {"https://posta.example.cz/ps/x", "Zpráva – Lorivan"},
        {"HTTP://posta.example.cz/", "Zpráva – Lorivan"},
        {"About:Blank", "Zpráva – Lorivan"},
        {"about:blank 2", "about:blank 2 – Lorivan"},
        {"Pozvánka – Lorivan", "Pozvánka – Lorivan"},
        {"  Tab\tand\nline\x01 ", "Tabandline – Lorivan"},
        {"\u202eevil\u202c name\u2066", "evil name – Lorivan"},
        {"\u00a0 padded \u00a0", "padded – Lorivan"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageWindowTitle(c.Title), c.Expected) << c.Title;
    // At most 512 characters (not bytes) of the page title are kept.
    std::string longTitle;
    // This letter takes two bytes in UTF-8, so a limit of 512 bytes would keep 256 of them and
    // fail the comparison. The suffix comes on top of the 512 characters.
    for (int i = 0; i < 600; ++i) longTitle += "ž";
    std::string expected;
    for (int i = 0; i < 512; ++i) expected += "ž";
    EXPECT_EQ(MessageWindowTitle(longTitle), expected + " – Lorivan");
}

// A key such as "a1/42" is matched against the two query parameters, in either order and with the
// fragment ignored. A key that is a whole local address must match exactly. The origin has to
// agree in both cases, and a document with an empty key accepts nothing, not even an empty
// address.
TEST(MailerDocument, AcceptsOnlyItsOwnDetail) {
    const std::string origin = "https://posta.example.cz";
    const std::string page = origin + "/ps/plugin-email-klient-schranka.php";
    TMailerDocument web;
    web.MessageKey = "a1/42";
    TMailerDocument local;
    local.MessageKey = origin + "/ps/posta-offline/index.html#detail/a1/42";
    TMailerDocument main;
    struct TCase {
        const TMailerDocument* Document;
        std::string Origin, Url;
        bool Expected;
    };
    const TCase cases[] = {
        {&web, origin, page + "?ucet=a1&ek_okno_zpravy=42", true},
        {&web, origin, page + "?ek_okno_zpravy=42&ucet=a1#x", true},
        {&web, origin, page + "?ucet=a1&ek_okno_zpravy=43", false},
        {&web, "", page + "?ucet=a1&ek_okno_zpravy=42", false},
        {&web, origin, origin + "/ps/", false},
        {&local, origin, local.MessageKey, true},
        {&local, origin, local.MessageKey + "x", false},
        {&local, "https://jina.example.cz", local.MessageKey, false},
        {&main, origin, page + "?ucet=a1&ek_okno_zpravy=42", false},
        {&main, origin, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Document->AcceptDetail(c.Origin, c.Url), c.Expected) << c.Url;
}

TEST(MailerDocument, HostPlacesTheBrowserAndKeepsTheLogicalSize) {
    fakes::TFakeRuntime runtime;
    TMailerDocument document;
    platform::TPopupWindow window;
    TPopupFeatures features;
    features.Width = 300;
    // An empty work area makes the creation fail.
    EXPECT_FALSE(document.CreateHost(96, {0, 0, 0, 0}, 0, features, window));
    ASSERT_TRUE(document.CreateHost(144, {0, 0, 3840, 2160}, 24, features, window));
    EXPECT_EQ(window.Parent, 0u);
    EXPECT_EQ(window.Title, kInitialWindowTitle);
    ASSERT_TRUE(window.Bounds);
    // The width 300 is raised to 800 and the missing height is 760, which is 1200 x 1140 at 144
    // DPI. The centre is 1320, 510, and the offset 24 adds 36 to both.
    EXPECT_EQ(*window.Bounds, (TRect{1356, 546, 1200, 1140}));
    EXPECT_EQ(document.LogicalSize(), (TLogicalSize{800, 760}));
    // A user resize at 144 DPI is kept in logical pixels; a move to a 96-DPI monitor re-derives it.
    document.RecordClientSize(1500, 1200, 144);
    EXPECT_EQ(document.LogicalSize(), (TLogicalSize{1000, 800}));
    // The left edge 5000 is too far right for a width of 1000 and becomes 3840 + 1920 - 1000 =
    // 4760; the top 10 fits and stays.
    EXPECT_EQ(document.Refit({5000, 10, 0, 0}, 96, {3840, 0, 1920, 1040}), (TRect{4760, 10, 1000, 800}));
    document.Invalidate();
    EXPECT_TRUE(document.Token.empty());
}

}  // namespace
}  // namespace lorivan::desktop
