// Creating the main browser, picking it, applying the start URL and the window title.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

// Follows the main browser from the first creation attempt to the page title in the window
// caption, on a fake runtime and a hand-driven clock. Work crosses two queues:
// Runtime.RunPendingTasks runs what waits on the runtime's thread, and
// Form().DeliverPostedMessages runs what was posted to the window. The tests step these queues one
// at a time to see which side does what, or call Settle when the order between them does not
// matter. Settings, Version and WithRuntime have to be set before the window is created.
class CreationRetryTest : public MailerFormTest, public ::testing::WithParamInterface<int> {};

// With 3 refusals the attempts fall at 0, 40, 80 and 120 ms, and the fourth is accepted, so the
// elapsed time is 40 * 3. With 0 refusals the loop is skipped and the immediate attempt succeeds.
TEST_P(CreationRetryTest, RetriesEvery40msAndAppliesTheStartUrlOnlyOnceCreated) {
    const int refusals = GetParam();
    StoreSettings(kStartUrl);
    Runtime.RefuseCreations(refusals);
    const std::uint64_t start = Clock.Now();
    Create();
    TFakeComponent& browser = MainComponent();
    ASSERT_EQ(browser.CreationAttempts().size(), 1u) << "the first attempt is made at once";
    for (int retry = 1; retry <= refusals; ++retry) {
        // Stopping at 39 ms and then adding 1 ms pins the period exactly: a shorter timer fails
        // the first check, a longer one the second.
        Clock.AdvanceBy(39);
        EXPECT_EQ(browser.CreationAttempts().size(), static_cast<std::size_t>(retry));
        Clock.AdvanceBy(1);
        EXPECT_EQ(browser.CreationAttempts().size(), static_cast<std::size_t>(retry + 1));
    }
    ASSERT_EQ(browser.CreationsAccepted(), 1);
    EXPECT_EQ(Clock.Now() - start, 40u * static_cast<std::uint64_t>(refusals));

    // Accepted: no more attempts, however long the runtime takes to report the browser.
    Clock.AdvanceBy(400);
    // The 400 ms would have held ten more attempts had the retry timer kept running after the
    // acceptance.
    EXPECT_EQ(browser.CreationAttempts().size(), static_cast<std::size_t>(refusals + 1));
    EXPECT_EQ(Form().CountPosted(WM_BROWSER_CREATED), 0);

    Runtime.RunPendingTasks();  // OnAfterCreated on the runtime's UI thread
    auto main = browser.OwnBrowser();
    ASSERT_TRUE(main);
    EXPECT_EQ(Form().CountPosted(WM_BROWSER_CREATED), 1);
    EXPECT_TRUE(main->LoadedUrls().empty()) << "nothing is loaded before the message";
    EXPECT_TRUE(Form().StatusVisible());

    // Delivering the message only swaps the status text for the host and queues the load. The URL
    // reaches the browser with the next run of the runtime's tasks.
    Form().DeliverPostedMessages();
    EXPECT_FALSE(Form().StatusVisible());
    EXPECT_TRUE(Form().Hosts()[0]->Visible());
    EXPECT_TRUE(main->LoadedUrls().empty()) << "the start URL is loaded on the runtime's thread";
    Runtime.RunPendingTasks();
    EXPECT_EQ(main->LoadedUrls(), (std::vector<std::string>{kStartUrl}));
}

INSTANTIATE_TEST_SUITE_P(Refusals, CreationRetryTest, ::testing::Values(0, 1, 3, 10));

TEST_F(MailerFormTest, RuntimeNotReadyIsAskedAgainUntilItIs) {
    StoreSettings(kStartUrl);
    Runtime.SetReady(false);
    Create();
    Clock.AdvanceBy(200);
    // One immediate attempt plus retries at 40, 80, 120, 160 and 200 ms makes six. A runtime that
    // is not ready is thus retried at the same pace as one that refuses.
    EXPECT_EQ(MainComponent().CreationAttempts().size(), 6u);
    EXPECT_EQ(MainComponent().CreationsAccepted(), 0);
    Runtime.SetReady(true);
    Clock.AdvanceBy(40);
    ASSERT_EQ(MainComponent().CreationsAccepted(), 1);
    Settle();
    EXPECT_EQ(MainComponent().OwnBrowser()->LoadedUrls(), (std::vector<std::string>{kStartUrl}));
}

// The pop-up belongs to the same component as the main browser, so its creation and its titles
// reach the same client. The window has to tell them apart by browser, or a pop-up would reload
// the start page and rename the window.
TEST_F(MailerFormTest, OnlyTheComponentsOwnFirstBrowserBecomesTheMainBrowser) {
    auto main = StartWithMainBrowser();
    ASSERT_TRUE(main);
    platform::TPopupRequest request;
    request.PopupId = 5;
    request.TargetUrl = std::string(kStartUrl) + "detail";
    ASSERT_TRUE(MainComponent().OpenPopup(main->Identifier(), main->Main(), request));
    Settle();
    EXPECT_EQ(MainComponent().BrowserCount(), 2);
    // CountPosted goes by history: the message from the start was delivered long ago and still
    // counts as the one.
    EXPECT_EQ(Form().CountPosted(WM_BROWSER_CREATED), 1);
    EXPECT_EQ(main->LoadedUrls().size(), 1u) << "a pop-up does not apply the start URL again";
    // The pop-up's title is not the window's.
    MainComponent().FireTitleChange(main->Identifier() + 1, "Zpráva");
    EXPECT_EQ(Form().CountPosted(WM_TITLE_CHANGED), 0);
}

TEST_F(MailerFormTest, SessionBrowserRefusesEveryPopup) {
    ASSERT_TRUE(StartWithMainBrowser());
    platform::TPopupWindow window;
    platform::TPopupRequest request;
    request.TargetUrl = kStartUrl;
    // True cancels the pop-up. Browser and frame are null here, so the refusal must not depend on
    // who asks.
    EXPECT_TRUE(SessionComponent().Client().OnBeforePopup(nullptr, nullptr, request, window));
}

TEST_F(MailerFormTest, ApplyingAgainReloadsWhenTheStartUrlIsAlreadyShown) {
    auto main = StartWithMainBrowser();
    ASSERT_TRUE(main);
    Window->ApplyStartUrl(true);
    Runtime.RunPendingTasks();
    EXPECT_EQ(main->LoadedUrls().size(), 1u);
    // The count of loaded URLs stays at 1 because the page is refreshed through a reload, not
    // through a second load of the same address.
    EXPECT_EQ(main->Reloads(), 1);
}

TEST_F(MailerFormTest, TheHostPassesItsSizeToTheMainBrowser) {
    auto main = StartWithMainBrowser();
    ASSERT_TRUE(main);
    ASSERT_FALSE(MainComponent().Resizes().empty()) << "showing the page sizes the browser";
    EXPECT_EQ(MainComponent().Resizes().back(),
              (std::pair<BrowserId, TRect>{main->Identifier(), {0, 0, 1100, 740}}));
    // The main host is aligned to the client area, so a new client size reaches the browser
    // without any call from the test.
    Form().ResizeClient(800, 600);
    EXPECT_EQ(MainComponent().Resizes().back(),
              (std::pair<BrowserId, TRect>{main->Identifier(), {0, 0, 800, 600}}));
}

TEST_F(MailerFormTest, ShowStatusHidesThePageAndShowingThePageHidesTheStatus) {
    auto main = StartWithMainBrowser();
    ASSERT_TRUE(main);
    TFakeBrowserHost* host = Form().Hosts()[0];
    ASSERT_TRUE(host->Visible());
    ASSERT_FALSE(Form().StatusVisible());
    const int shown = Form().StatusShowCount();
    Window->ShowStatus("Stránku nelze načíst.");
    EXPECT_FALSE(host->Visible());
    EXPECT_TRUE(Form().StatusVisible());
    EXPECT_EQ(Form().StatusText(), "Stránku nelze načíst.");
    // Comparing with the count taken before shows that one ShowStatus call shows the label once,
    // not repeatedly.
    EXPECT_EQ(Form().StatusShowCount(), shown + 1);
    Window->ApplyStartUrl(false);
    Settle();
    EXPECT_TRUE(host->Visible());
    EXPECT_FALSE(Form().StatusVisible());
}

TEST_F(MailerFormTest, WithoutARuntimeTheWindowSaysThatNoPageCanLoad) {
    WithRuntime = false;
    StoreSettings(kStartUrl);
    Create();
    // A second is 25 retry periods, long enough for a loading text to have been set if creation
    // were still being tried.
    Clock.AdvanceBy(1000);
    Form().DeliverPostedMessages();
    EXPECT_TRUE(Form().StatusVisible());
    EXPECT_EQ(Form().StatusText(), main::kRuntimeFailedText) << "not a loading text that never ends";
    EXPECT_NE(Form().StatusText(), main::kLoadingText);
    EXPECT_EQ(Form().Hosts().size(), 2u);
    EXPECT_FALSE(Form().Hosts()[0]->Visible());
}

TEST_F(MailerFormTest, ClosingTheLastBrowserReportsThatNoneIsLeft) {
    auto main = StartWithMainBrowser();
    ASSERT_TRUE(main);
    main->CloseBrowser();
    // CloseBrowser only queues the close. The message that no browser is left is posted once the
    // runtime's tasks have run.
    Runtime.RunPendingTasks();
    EXPECT_EQ(Form().CountPosted(WM_BROWSERS_GONE), 1);
    Form().DeliverPostedMessages();
    EXPECT_FALSE(Form().Closed()) << "without a close under way the window stays";
}

// Version is what the window is built with, Title the last title the page reports, and Caption the
// full text expected from both.
struct TTitleCase {
    const char* Version;
    const char* Title;
    const char* Caption;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints readable text
// instead of raw bytes.
void PrintTo(const TTitleCase& c, std::ostream* os) {
    *os << "version \"" << c.Version << "\", title \"" << c.Title << "\"";
}

class TitleTest : public MailerFormTest, public ::testing::WithParamInterface<TTitleCase> {};

TEST_P(TitleTest, CaptionIsTheBaseCaptionAndThePageTitle) {
    Version = GetParam().Version;
    auto main = StartWithMainBrowser();
    ASSERT_TRUE(main);
    const std::string base = Version.empty() ? "Lorivan CEF" : "Lorivan CEF " + Version;
    EXPECT_EQ(Form().Caption(), base);
    MainComponent().FireTitleChange(main->Identifier(), "Přihlášení");
    // The second title arrives before the first is delivered. Both post a message, but the window
    // reads one pending title, so the last one wins. An empty last title leaves the base caption
    // without a dash: "1.2.3" and "" give "Lorivan CEF 1.2.3".
    MainComponent().FireTitleChange(main->Identifier(), GetParam().Title);
    EXPECT_EQ(Form().Caption(), base) << "the caption changes on the window thread only";
    EXPECT_EQ(Form().CountPosted(WM_TITLE_CHANGED), 2);
    Form().DeliverPostedMessages();
    EXPECT_EQ(Form().Caption(), GetParam().Caption);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleTest,
    ::testing::Values(TTitleCase{"1.2.3", "Doručená pošta", "Lorivan CEF 1.2.3 \u2013 Doručená pošta"},
                      TTitleCase{"1.2.3", "", "Lorivan CEF 1.2.3"},
                      TTitleCase{"", "Pošta", "Lorivan CEF \u2013 Pošta"},
                      TTitleCase{"", "", "Lorivan CEF"}));

TEST_F(MailerFormTest, TitlesFromTheRuntimeThreadRaceSafelyWithTheWindowThread) {
    auto main = StartWithMainBrowser();
    ASSERT_TRUE(main);
    // The title handler runs on the runtime's thread while the window thread reads the
    // pending title; the fake's event helpers are single-threaded, so the client is called
    // directly here.
    platform::IBrowserClient& client = MainComponent().Client();
    // Set as the thread's last act, it ends the polling loop below. It must be atomic because both
    // threads touch it.
    std::atomic<bool> done{false};
    std::thread runtimeThread([&] {
        for (int i = 0; i < 2000; ++i) client.OnTitleChange(main, "Titulek " + std::to_string(i));
        done = true;
    });
    while (!done) Form().DeliverPostedMessages();
    // The join comes before the last delivery: the loop may have seen done only after a pass that
    // missed the final titles. After it, title 1999 is certain to be the pending one.
    runtimeThread.join();
    Form().DeliverPostedMessages();
    EXPECT_EQ(Form().Caption(), "Lorivan CEF 1.2.3 \u2013 Titulek 1999");
}

}  // namespace
}  // namespace lorivan::main::testing
