// Pop-ups: accepted and placed by the host, or refused without freezing the opener.
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

TEST(Popups, AcceptedPopupGetsTheHostsBounds) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    session.Client().RefusePopup = [](const TPopupRequest&, TPopupWindow& window) {
        window.Bounds = TRect{40, 30, 640, 480};
        return false;
    };
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    session.Eval("window.opened = window.open('/landing?from=popup', 'detail', 'popup,width=300,height=200'); 0",
                 0, true);
    auto popup = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "popup"; });
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->OnUiThread);
    EXPECT_EQ(popup->Browser, session.Id());
    EXPECT_TRUE(popup->MainFrame);
    EXPECT_EQ(popup->Popup.TargetUrl, server + "/landing?from=popup");
    EXPECT_EQ(popup->Popup.TargetFrameName, "detail");
    EXPECT_TRUE(popup->Popup.UserGesture);
    EXPECT_EQ(popup->Popup.Disposition, TWindowDisposition::wdNewPopup);
    EXPECT_EQ(popup->Popup.Features.Width, 300);
    EXPECT_EQ(popup->Popup.Features.Height, 200);

    auto created = session.Client().WaitFor(
        [&](const TEvent& e) { return e.Kind == "created" && e.Browser != session.Id(); });
    ASSERT_TRUE(created);
    auto browser = session.Client().Browser(created->Browser);
    ASSERT_TRUE(browser);
    EXPECT_TRUE(browser->IsPopup());
    EXPECT_EQ(browser->OpenerId(), session.Id());
    EXPECT_EQ(session.Component().BrowserCount(), 2);
    EXPECT_FALSE(session.Component().IsOwnBrowser(browser->Identifier()));
    EXPECT_TRUE(session.Component().IsOwnBrowser(session.Id()));
    auto loaded = session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "loadEnd" && e.Browser == created->Browser && e.MainFrame &&
               e.Url.find("from=popup") != std::string::npos;
    });
    ASSERT_TRUE(loaded);
    // The pop-up's own first navigation went through OnBeforeBrowse and the resource
    // handler like any other.
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "browse" && e.Browser == created->Browser && e.MainFrame &&
               e.Url.find("from=popup") != std::string::npos;
    }, 1000));
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "resource" && e.Browser == created->Browser && e.Url.find("from=popup") != std::string::npos;
    }, 1000));
    EXPECT_TRUE(session.WaitForScript("window.outerWidth === 640 && window.outerHeight === 480", 5000,
                                      created->Browser))
        << session.Eval("[window.outerWidth, window.outerHeight, screenX, screenY]", created->Browser).dump();
    EXPECT_EQ(session.Eval("[screenX, screenY]", created->Browser), json::array({40, 30}));

    // The host moves it again later.
    browser->SetWindowBounds({10, 20, 500, 400});
    EXPECT_TRUE(session.WaitForScript("window.outerWidth === 500 && window.outerHeight === 400", 5000,
                                      created->Browser));
    // And closes it: OnBeforeClose follows.
    browser->CloseBrowser();
    EXPECT_TRUE(session.Client().WaitFor(
        [&](const TEvent& e) { return e.Kind == "closed" && e.Browser == created->Browser; }));
    EXPECT_FALSE(browser->IsValid());
    EXPECT_EQ(session.Component().BrowserCount(), 1);
}

TEST(Popups, RefusedPopupNeverLoadsAndTheOpenerKeepsRunning) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    session.Client().RefusePopup = [](const TPopupRequest&, TPopupWindow&) { return true; };
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    // Neither a script pop-up nor a target=_blank link gets a window; the opener's
    // script carries on right after window.open.
    json after = session.Eval(
        "const w = window.open('/landing?from=refused', '_blank', 'width=300,height=200'); 'after open'", 0,
        true);
    EXPECT_EQ(after, "after open");
    session.Eval("const a = document.createElement('a'); a.href = '/landing?from=blank'; a.target = '_blank'; "
                 "a.id = 'blank'; a.textContent = 'blank link'; document.body.prepend(a); 0");
    ASSERT_TRUE(session.Click("#blank"));
    auto second = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "popup" && e.Url.find("from=blank") != std::string::npos;
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Popup.Disposition, TWindowDisposition::wdNewForegroundTab);
    EXPECT_TRUE(second->Popup.UserGesture);
    EXPECT_EQ(session.Eval("1 + 1"), 2);
    // A pop-up allowed after them marks the end: Chromium makes its pop-ups in order and the
    // refused ones asked the server before it, so whatever they did is there by its load.
    session.Client().RefusePopup = nullptr;
    session.Eval("window.open('/landing?from=marker', '_blank', 'width=300,height=200'); 0", 0, true);
    auto marker = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "loadEnd" && e.MainFrame && e.Url.find("from=marker") != std::string::npos;
    }, 15000);
    ASSERT_TRUE(marker) << "the allowed pop-up did not load";
    EXPECT_EQ(session.Component().BrowserCount(), 2);
    // The server never saw the refused addresses.
    for (const auto& hit : TRuntimeWorld::Get().Hits())
        EXPECT_TRUE(hit.find("from=refused") == std::string::npos && hit.find("from=blank") == std::string::npos)
            << hit;
    for (auto& e : session.Client().Events()) {
        if (e.Kind == "created" && e.Browser != session.Id() && e.Browser != marker->Browser)
            ADD_FAILURE() << "refused pop-up was created";
        if (e.Kind == "loadEnd" && e.Url.find("from=refused") != std::string::npos)
            ADD_FAILURE() << "refused pop-up loaded";
    }
}

// A pop-up the page opens and closes at once, and a window.open that only navigates a
// window already open, take nothing from the pop-ups that follow: each of those is
// decided with its own address, name and features.
TEST(Popups, OpenedAndClosedAtOnceLeavesTheNextPopupsTheirOwnRequests) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    session.Eval("for (let i = 0; i < 3; ++i) window.open('/landing?from=closed' + i, '_blank', 'popup').close(); 0",
                 0, true);
    session.Eval("window.named = window.open('/landing?from=named', 'detail', 'popup'); 0", 0, true);
    auto named = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "popup" && e.Url.find("from=named") != std::string::npos;
    });
    ASSERT_TRUE(named);
    ASSERT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "loadEnd" && e.Browser != session.Id() && e.Url.find("from=named") != std::string::npos;
    }));
    // The named window exists: this only navigates it.
    session.Eval("window.open('/landing?from=again', 'detail'); 0", 0, true);
    for (int i = 1; i <= 2; ++i) {
        const std::string tag = "from=next" + std::to_string(i);
        session.Eval("window.open('/landing?" + tag + "', 'w" + std::to_string(i) + "', 'popup,width=" +
                         std::to_string(700 + i) + "'); 0",
                     0, true);
        auto popup = session.Client().WaitFor([&](const TEvent& e) {
            return e.Kind == "popup" && e.Url.find(tag) != std::string::npos;
        });
        ASSERT_TRUE(popup) << tag;
        EXPECT_EQ(popup->Popup.TargetFrameName, "w" + std::to_string(i));
        EXPECT_EQ(popup->Popup.Features.Width, 700 + i);
        EXPECT_TRUE(popup->Popup.UserGesture);
    }
    // No pop-up was decided with an address other than its own.
    for (auto& e : session.Client().Events())
        if (e.Kind == "popup")
            EXPECT_TRUE(e.Url.find("from=closed") != std::string::npos || e.Url.find("from=named") != std::string::npos ||
                        e.Url.find("from=next") != std::string::npos)
                << e.Url;
}

}  // namespace
}  // namespace lorivan::tests
