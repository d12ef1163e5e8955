// LayoutSyncBar with a text measure of fixed width per character: what gives way, in which
// order, as the bar narrows; where the dot goes; and that no two texts ever overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "offline/SyncBar.h"

namespace lorivan::offline {
namespace {

int CodePoints(const std::string& text) {
    return static_cast<int>(std::count_if(text.begin(), text.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// 6 pixels per character on a 28-pixel bar, growing with the bar like a real font.
TMeasureText FixedPitch(int height) {
    return [height](const std::string& text) { return CodePoints(text) * ScaleToBar(6, height); };
}

platform::TSyncBarView View() {
    platform::TSyncBarView view;
    view.State = "Část offline pošty chybí";                // 24 characters: 144 px
    view.Detail = "Zbývá stáhnout 2 položky";               // 24 characters: 144 px
    view.Time = "Poslední synchronizace  13:00:00";          // 32 characters: 192 px
    view.ShortTime = "13:00:00";                            // 8 characters: 48 px
    view.Dot = 0xAD7105;
    return view;
}

const TSyncBarText* Find(const TSyncBarLayout& layout, const std::string& text) {
    for (const auto& t : layout.Texts)
        if (t.Text == text) return &t;
    return nullptr;
}

struct TWidthCase {
    int Width;
    bool Diagnostics;
    TSyncTimeFit Time;
    int StateRight;  // where the state sentence must end (it is cut when below 172)
};

class NarrowingBar : public ::testing::TestWithParam<TWidthCase> {};

// On a 28-pixel bar: StateEnd = 28 + 144 = 172, "Diagnostika…" is 72 wide.
TEST_P(NarrowingBar, GivesWayInOrder) {
    const auto& c = GetParam();
    const auto layout = LayoutSyncBar(View(), c.Width, 28, FixedPitch(28));
    EXPECT_EQ(layout.ShowsDiagnostics, c.Diagnostics) << c.Width;
    EXPECT_EQ(layout.Time, c.Time) << c.Width;
    const auto* state = Find(layout, View().State);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->X1, 28);
    EXPECT_EQ(state->X2, c.StateRight) << c.Width;
    const auto* link = Find(layout, kDiagnosticsLink);
    EXPECT_EQ(link != nullptr, c.Diagnostics);
    if (link) {
        EXPECT_EQ(link->X2, c.Width - 12);
        EXPECT_TRUE(link->RightAligned);
        EXPECT_EQ(link->Colour, kLinkColour);
    }
}

using enum TSyncTimeFit;
INSTANTIATE_TEST_SUITE_P(
    Table, NarrowingBar,
    ::testing::Values(
        // Everything: right = W - 102 after the link, long time needs 534 of it.
        TWidthCase{900, true, tfLong, 900 - 102 - 192 - 16},
        TWidthCase{636, true, tfLong, 636 - 102 - 192 - 16},
        // The long time gives way to the short one ...
        TWidthCase{635, true, tfShort, 635 - 102 - 48 - 16},
        TWidthCase{344, true, tfShort, 344 - 102 - 48 - 16},
        // ... which is then dropped, while the link still fits beside the whole sentence.
        TWidthCase{343, true, tfNone, 343 - 102},
        TWidthCase{289, true, tfNone, 289 - 102},
        // The link goes before the sentence is cut; the room it leaves takes the short time.
        TWidthCase{288, false, tfShort, 288 - 12 - 48 - 16},
        TWidthCase{254, false, tfShort, 254 - 12 - 48 - 16},
        // Only now is the sentence cut.
        TWidthCase{253, false, tfNone, 253 - 12},
        TWidthCase{120, false, tfNone, 120 - 12}));

TEST(SyncLayout, TimeTextsSitRightOfTheDetailInTheirColour) {
    const auto layout = LayoutSyncBar(View(), 900, 28, FixedPitch(28));
    const auto* time = Find(layout, View().Time);
    ASSERT_NE(time, nullptr);
    EXPECT_TRUE(time->RightAligned);
    EXPECT_EQ(time->X2, 900 - 102);
    EXPECT_EQ(time->X1, 900 - 102 - 192);
    EXPECT_EQ(time->Colour, kDetailColour);
    const auto* detail = Find(layout, View().Detail);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->X1, 172 + 14);
    EXPECT_EQ(detail->X2, time->X1 - 16);
    EXPECT_EQ(detail->Colour, kDetailColour);
    EXPECT_EQ(Find(layout, View().State)->Colour, kStateColour);
    EXPECT_EQ(Find(layout, View().ShortTime), nullptr);
}

TEST(SyncLayout, DetailIsCutFirstAndLeftOutWhenNoRoomIsLeft) {
    // At 344 the detail has 186..178: nothing.
    EXPECT_EQ(Find(LayoutSyncBar(View(), 344, 28, FixedPitch(28)), View().Detail), nullptr);
    // At 450 it is cut (186..284 for 144 px of text).
    // The layout outlives the pointer into it.
    const auto wide = LayoutSyncBar(View(), 450, 28, FixedPitch(28));
    const auto* cut = Find(wide, View().Detail);
    ASSERT_NE(cut, nullptr);
    EXPECT_LT(cut->X2 - cut->X1, 144);
}

TEST(SyncLayout, EmptyTextsAreNotLaidOut) {
    platform::TSyncBarView view = View();
    view.Detail.clear();
    view.Time.clear();
    view.ShortTime.clear();
    const auto layout = LayoutSyncBar(view, 900, 28, FixedPitch(28));
    EXPECT_EQ(layout.Time, tfNone);
    ASSERT_EQ(layout.Texts.size(), 2u);  // the link and the sentence
    EXPECT_EQ(layout.Texts[1].X2, 900 - 102);
}

TEST(SyncLayout, ScalesWithTheBar) {
    const auto at28 = LayoutSyncBar(View(), 900, 28, FixedPitch(28));
    EXPECT_EQ(at28.DotX, 16);
    EXPECT_EQ(at28.DotY, 14);
    EXPECT_EQ(at28.HaloRadius, 7);
    EXPECT_EQ(at28.DotRadius, 4);
    EXPECT_EQ(at28.FontPixels, 12);
    // 150 %: half pixels round up, as an integer multiply-divide does.
    const auto at42 = LayoutSyncBar(View(), 1350, 42, FixedPitch(42));
    EXPECT_EQ(at42.DotX, 24);
    EXPECT_EQ(at42.DotY, 21);
    EXPECT_EQ(at42.HaloRadius, 11);
    EXPECT_EQ(at42.DotRadius, 6);
    EXPECT_EQ(at42.FontPixels, 18);
    // The same bar at 150 % of the width makes the same choices.
    EXPECT_EQ(at42.ShowsDiagnostics, at28.ShowsDiagnostics);
    EXPECT_EQ(at42.Time, at28.Time);
    EXPECT_EQ(ScaleToBar(12, 35), 15);
    EXPECT_EQ(ScaleToBar(0, 42), 0);
}

// The painted extent of a text: right-aligned ones end at X2, left-aligned ones start at
// X1 and end where their text or their box ends.
std::pair<int, int> Extent(const TSyncBarText& t, const TMeasureText& measure) {
    const int w = std::min(measure(t.Text), t.X2 - t.X1);
    return t.RightAligned ? std::pair{t.X2 - w, t.X2} : std::pair{t.X1, t.X1 + w};
}

TEST(SyncLayout, NoTwoTextsOverlapAtAnyWidth) {
    for (const int height : {28, 42}) {
        const auto measure = FixedPitch(height);
        for (int width = 60; width <= 1400; ++width) {
            const auto layout = LayoutSyncBar(View(), width, height, measure);
            const int dotRight = layout.DotX + layout.HaloRadius;
            for (std::size_t i = 0; i < layout.Texts.size(); ++i) {
                const auto a = Extent(layout.Texts[i], measure);
                EXPECT_GT(a.first, dotRight) << width << " " << layout.Texts[i].Text;
                EXPECT_LE(a.second, width) << width;
                for (std::size_t j = i + 1; j < layout.Texts.size(); ++j) {
                    const auto b = Extent(layout.Texts[j], measure);
                    EXPECT_TRUE(a.second <= b.first || b.second <= a.first)
                        << width << ": " << layout.Texts[i].Text << " / " << layout.Texts[j].Text;
                }
            }
            // The link is only there while the sentence is whole.
            if (layout.ShowsDiagnostics) {
                EXPECT_GE(Find(layout, View().State)->X2, ScaleToBar(28, height) + measure(View().State))
                    << width;
            }
        }
    }
}

}  // namespace
}  // namespace lorivan::offline
