// The saved window placement: its 44 bytes, the fitting onto work areas, and the main window
// restoring, re-fitting and saving it on the fakes.
#include <gtest/gtest.h>

#include "settings/WindowBounds.h"
#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

using platform::TRect;
using settings::TWindowPlacement;

// Two monitors side by side; the primary's panel takes 40 px at the bottom.
const std::vector<platform::TMonitor> kTwoMonitors = {
    {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}, {{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, false}};

std::vector<settings::TMonitorArea> Areas(const std::vector<platform::TMonitor>& monitors) {
    std::vector<settings::TMonitorArea> areas;
    for (const auto& m : monitors) areas.push_back({m.Monitor, m.Work});
    return areas;
}

TEST(PlacementValue, RoundTripsIn44LittleEndianBytes) {
    // MinX is negative to cover the sign, and the four edges all differ, so a swapped pair would
    // not survive the round trip.
    TWindowPlacement p;
    p.ShowCommand = settings::kShowMaximized;
    p.MinX = -1;
    p.Left = 100;
    p.Top = 50;
    p.Right = 1300;
    p.Bottom = 850;
    const auto bytes = settings::EncodePlacement(p);
    ASSERT_EQ(bytes.size(), 44u);
    // Numbers are stored low byte first: bytes 0 to 3 give the total length, 44, and bytes 8 to 11
    // the show command, 3 for maximized.
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12)),
              (std::vector<std::uint8_t>{44, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
    // MinX starts at byte 12, where -1 in two's complement gives 0xFF. Left starts at byte 28, and
    // its 100 fits in the low byte.
    EXPECT_EQ(bytes[12], 0xFF);
    EXPECT_EQ(bytes[28], 100);
    const auto back = settings::DecodePlacement(platform::TRegValue::Binary(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
}

// Every case spoils one thing in a value that otherwise decodes, so a failure points to a single
// rule. The unspoilt value is decoded at the end to prove that the base itself is accepted.
TEST(PlacementValue, InvalidValuesAreIgnored) {
    TWindowPlacement p;
    p.Left = 10, p.Top = 10, p.Right = 500, p.Bottom = 400;
    const auto good = settings::EncodePlacement(p);
    auto shortened = good;
    shortened.pop_back();
    auto longer = good;
    longer.push_back(0);
    auto badLength = good;
    // Only the length field changes; the value still has 44 bytes, so checking the size alone
    // would let it through.
    badLength[0] = 40;
    TWindowPlacement minimized = p;
    minimized.ShowCommand = settings::kShowMinimized;
    TWindowPlacement empty = p;
    // Left and Right are both 10, which makes the width zero.
    empty.Right = empty.Left;
    TWindowPlacement flipped = p;
    flipped.Top = 500;
    // The last case holds the same 44 good bytes under the registry's string type, so the type
    // must be checked and not just the content.
    const std::pair<const char*, platform::TRegValue> cases[] = {
        {"43 bytes", platform::TRegValue::Binary(shortened)},
        {"45 bytes", platform::TRegValue::Binary(longer)},
        {"length 40", platform::TRegValue::Binary(badLength)},
        {"show command 2", platform::TRegValue::Binary(settings::EncodePlacement(minimized))},
        {"empty width", platform::TRegValue::Binary(settings::EncodePlacement(empty))},
        {"top below bottom", platform::TRegValue::Binary(settings::EncodePlacement(flipped))},
        {"a string", platform::TRegValue::String(std::string(good.begin(), good.end()))}};
    for (const auto& [name, value] : cases) EXPECT_FALSE(settings::DecodePlacement(value)) << name;
    EXPECT_TRUE(settings::DecodePlacement(platform::TRegValue::Binary(good)));
}

// The last check passes primary index 7 for two areas and expects the second one to be used:
// centred there, x is 1920 + (1280 - 800) / 2 = 2160 and y is (1024 - 600) / 2 = 212.
TEST(Fitting, TheAreaHoldingMostOfTheRectangleTakesIt) {
    const std::vector<TRect> areas = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
    // Starts at a value that none of the checks expect, so a call that failed to set it would be
    // noticed.
    int chosen = -2;
    // From x 1800 an 800 px window has 120 px on the first area and 680 on the second, so it moves
    // right to 1920. From 1500 it has 420 and 380, so it moves left until it ends at 1920, at x
    // 1120. From 1520 both hold 400 and the lower index wins. Centring gives (1920 - 800) / 2 =
    // 560 and (1040 - 600) / 2 = 220.
    struct TCase {
        const char* Name;
        TRect In, Out;
        int Chosen;
    } cases[] = {
        {"inside the first", {100, 100, 800, 600}, {100, 100, 800, 600}, 0},
        {"mostly on the second", {1800, 100, 800, 600}, {1920, 100, 800, 600}, 1},
        {"mostly on the first", {1500, 100, 800, 600}, {1120, 100, 800, 600}, 0},
        {"on no monitor: centred on the primary", {5000, 5000, 800, 600}, {560, 220, 800, 600}, 0},
        {"too large: shrunk to the area", {-100, -100, 4000, 3000}, {0, 0, 1920, 1040}, 0},
        {"too small: grown to the minimum", {10, 10, 100, 100}, {10, 10, 360, 260}, 0},
        {"an equal share: the earlier monitor", {1520, 0, 800, 600}, {1120, 0, 800, 600}, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(settings::FitRectToWorkAreas(c.In, areas, 0, 360, 260, chosen), c.Out) << c.Name;
        EXPECT_EQ(chosen, c.Chosen) << c.Name;
    }
    // A work area smaller than the minimum: the window takes all of it.
    EXPECT_EQ(settings::FitRectToWorkAreas({0, 0, 800, 600}, {{0, 0, 320, 200}}, 0, 360, 260, chosen),
              (TRect{0, 0, 320, 200}));
    // No monitors: unchanged.
    EXPECT_EQ(settings::FitRectToWorkAreas({5, 6, 7, 8}, {}, 0, 360, 260, chosen), (TRect{5, 6, 7, 8}));
    // With no area to choose, the index is -1, so a caller must not use it as a subscript
    // unchecked.
    EXPECT_EQ(chosen, -1);
    // A primary index out of range is clamped.
    EXPECT_EQ(settings::FitRectToWorkAreas({9000, 0, 800, 600}, areas, 7, 360, 260, chosen), (TRect{2160, 212, 800, 600}));
}

TEST(Fitting, WorkspaceCoordinatesCountFromEachWorkArea) {
    // A panel at the top of the primary: its work area starts 30 px down.
    const std::vector<settings::TMonitorArea> monitors = {{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}}};
    // The flag marks workspace coordinates, which count from the work area: y 0 becomes 0 + 30 on
    // the screen.
    EXPECT_EQ(settings::FitWindowBounds({100, 0, 800, 600}, true, 360, 260, monitors, 0), (TRect{100, 30, 800, 600}));
    // The same result for another reason: y 0 is now a screen coordinate under the panel, and the
    // fitting pushes the window down to 30.
    EXPECT_EQ(settings::FitWindowBounds({100, 0, 800, 600}, false, 360, 260, monitors, 0), (TRect{100, 30, 800, 600}));
    // Already inside the work area, so nothing is added and y stays 100.
    EXPECT_EQ(settings::FitWindowBounds({100, 100, 800, 600}, false, 360, 260, monitors, 0), (TRect{100, 100, 800, 600}));
}

class Placement : public MailerFormTest {
protected:
    // The monitors, and whatever a test stores in Registry, must be in place before Create(),
    // which reads and fits the placement. Show() follows because a stored maximized state takes
    // effect only then.
    TMailerForm& CreateOn(const std::vector<platform::TMonitor>& monitors) {
        Toolkit.SetFormMonitors(monitors);
        Create();
        Form().Show();
        return *Window;
    }
    // Goes around SaveWindowPlacement, so that a test can store bytes that are not a valid
    // placement.
    void StoreRaw(platform::TBytes bytes) {
        Registry.SetValue(settings::kSettingsKey, settings::kWindowPlacementValue,
                          platform::TRegValue::Binary(std::move(bytes)));
    }
    // Fails the test when no valid placement is stored, and then still returns a default one.
    TWindowPlacement Saved() {
        TWindowPlacement p;
        EXPECT_TRUE(settings::LoadWindowPlacement(Registry, p));
        return p;
    }
    // Takes edges, not a size: 2000 to 2900 is a width of 900.
    static TWindowPlacement Normal(int left, int top, int right, int bottom, int show = settings::kShowNormal) {
        TWindowPlacement p;
        p.ShowCommand = show;
        p.Left = left, p.Top = top, p.Right = right, p.Bottom = bottom;
        return p;
    }
};

TEST_F(Placement, AStoredPlacementReturnsOnItsMonitor) {
    settings::SaveWindowPlacement(Registry, Normal(2000, 100, 2900, 800));
    CreateOn(kTwoMonitors);
    EXPECT_EQ(Form().Bounds(), (TRect{2000, 100, 900, 700}));
    EXPECT_FALSE(Form().Maximized());
}

TEST_F(Placement, AStoredPlacementOnARemovedMonitorOpensCentredOnThePrimary) {
    settings::SaveWindowPlacement(Registry, Normal(2000, 100, 2900, 800));
    CreateOn({kTwoMonitors[0]});
    // The stored place lies wholly beyond x 1920, so the size is kept and the window centred:
    // (1920 - 900) / 2 = 510 and (1040 - 700) / 2 = 170.
    EXPECT_EQ(Form().Bounds(), (TRect{510, 170, 900, 700}));
}

TEST_F(Placement, InvalidStoredValuesAreIgnored) {
    auto bytes = settings::EncodePlacement(Normal(2000, 100, 2900, 800));
    bytes.pop_back();
    StoreRaw(bytes);
    CreateOn(kTwoMonitors);
    // The form's own size, centred on the primary's work area.
    const TRect b = Form().Bounds();
    // Comparing the centre keeps the test independent of the form's own size: 960 is half of 1920,
    // and 520 half of the work area's 1040.
    EXPECT_EQ(b.X + b.Width / 2, 960);
    EXPECT_EQ(b.Y + b.Height / 2, 520);
    Window.reset();
    settings::SaveWindowPlacement(Registry, Normal(2000, 100, 2900, 800, settings::kShowMinimized));
    CreateOn(kTwoMonitors);
    // Had the minimized placement been used, the window would have opened at x 2000 on the second
    // monitor.
    EXPECT_LT(Form().Bounds().X, 1920);
}

TEST_F(Placement, AMaximizedWindowReturnsToItsNormalRectangleAndMaximizesWhenShown) {
    settings::SaveWindowPlacement(Registry, Normal(100, 100, 900, 700, settings::kShowMaximized));
    Toolkit.SetFormMonitors(kTwoMonitors);
    Create();
    // Create() already applies the normal rectangle, 900 - 100 by 700 - 100, so there is a place
    // to return to once the window is maximized.
    EXPECT_EQ(Form().Bounds(), (TRect{100, 100, 800, 600}));
    EXPECT_FALSE(Form().Maximized());
    Form().Show();
    EXPECT_TRUE(Form().Maximized());
    // Closing while maximized stores show command 3 and the normal rectangle.
    Form().Close();
    const auto saved = Saved();
    EXPECT_EQ(saved.ShowCommand, settings::kShowMaximized);
    EXPECT_EQ(saved.Left, 100);
    EXPECT_EQ(saved.Right, 900);
}

TEST_F(Placement, MovesAreSavedAfter350msWithTheirWorkspaceCoordinates) {
    // A panel at the top of the only monitor: workspace coordinates start below it.
    CreateOn({{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}, true}});
    Form().SetBounds({200, 230, 800, 600});
    Form().ResizeClient(800, 600);
    // The clock moves only when the test advances it, so the limit is exact: nothing is stored
    // after 349 ms, and the next millisecond brings the save.
    Clock.AdvanceBy(349);
    TWindowPlacement p;
    EXPECT_FALSE(settings::LoadWindowPlacement(Registry, p));
    Clock.AdvanceBy(1);
    const auto saved = Saved();
    EXPECT_EQ(saved.ShowCommand, settings::kShowNormal);
    EXPECT_EQ(saved.Left, 200);
    // The panel's 30 px are taken off the screen position: the top is 230 - 30 = 200 and the
    // bottom 230 + 600 - 30 = 800. Left stays 200 because the work area starts at x 0. The next
    // start adds the 30 again.
    EXPECT_EQ(saved.Top, 200);
    EXPECT_EQ(saved.Bottom, 800);
    // The next start puts it back where it was on the screen.
    Window.reset();
    CreateOn({{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}, true}});
    EXPECT_EQ(Form().Bounds(), (TRect{200, 230, 800, 600}));
}

TEST_F(Placement, ADisplayChangeRefitsTheWindowOnceItIsNeitherMaximizedNorMinimized) {
    CreateOn(kTwoMonitors);
    // A place on the second monitor, so that the window is left without one when that monitor
    // goes.
    Form().SetBounds({2200, 100, 900, 700});
    Form().SetMaximized(true);
    Form().SetMonitors({kTwoMonitors[0]});  // the second monitor goes
    Form().ChangeDisplays();
    Clock.AdvanceBy(400);
    EXPECT_EQ(Form().Bounds().X, 2200) << "not while maximized";
    Form().SetMaximized(false);
    // The skipped re-check is not lost: activating the window, now no longer maximized, lets it
    // run after the delay.
    Form().Activate();  // the re-check is still pending
    Clock.AdvanceBy(400);
    EXPECT_EQ(Form().Bounds(), (TRect{510, 170, 900, 700}));
}

TEST_F(Placement, AFailedSaveOnCloseWarnsAndTheWindowClosesAnyway) {
    CreateOn(kTwoMonitors);
    // Set after the window has started, so that the failure meets the save on closing.
    Registry.FailWrites(true, "Přístup odepřen");
    Form().Close();
    EXPECT_TRUE(Form().Closed());
    // An assertion and not an expectation, because back() on an empty list is undefined.
    ASSERT_FALSE(Form().MessageBoxes().empty());
    // The fixed sentence comes first, then the registry's own error text on a new line.
    EXPECT_EQ(Form().MessageBoxes().back().Text, "Polohu a velikost okna se nepodařilo uložit.\r\nPřístup odepřen");
    EXPECT_EQ(Form().MessageBoxes().back().Kind, platform::TMessageKind::mkWarning);
}

}  // namespace
}  // namespace lorivan::main::testing
