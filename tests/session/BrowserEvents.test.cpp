// Pop-up routing, page bindings, process messages, detail windows' links and downloads.
#include <gtest/gtest.h>

#include <thread>


#include "desktop/PreviewLinks.h"
#include "main/BrowserEvents.h"
#include "main/Messages.h"
#include "tests/session/SessionHarness.h"

namespace lorivan::session::test {
namespace {

using platform::TProcessMessage;
using platform::TWindowDisposition;

// A message address is reduced to a key of account and message, here "a1/42", which the tests
// below read back from the document.
const std::string kMessageUrl = kMailbox + "?ucet=a1&ek_okno_zpravy=42";

platform::TDownloadItem Download(const std::string& url) {
    platform::TDownloadItem item;
    item.Url = url;
    return item;
}

// A main browser that shows the mailbox home page, bound and announced as a desktop mailbox.
class Events : public ::testing::Test {
protected:
    // The order matters: the token exists only once the mailbox page has loaded and been bound,
    // and the ready message must carry that token. A failed assertion here also keeps the test
    // body from running.
    void SetUp() override {
        Rig.Apply(Rig.Settings(), false);
        ASSERT_TRUE(Rig.Navigate(MainId(), kMailbox));
        Token = Rig.Session.Document(MainId())->Token;
        // The token is a GUID in braces: 32 digits, 4 hyphens and 2 braces make 38 characters.
        ASSERT_EQ(Token.size(), 38u);
        ASSERT_TRUE(Send(MainId(), {desktop::kDesktopMailboxReady, {Token}}));
        ASSERT_TRUE(Rig.Session.Document(MainId())->MailboxReady);
    }
    platform::BrowserId MainId() const { return Rig.Main->Identifier(); }
    // Without a frame the message comes from the browser's main frame. The result tells whether
    // the message was taken, not whether it had any effect: a stale token is also answered with
    // true, so tests must check the effect separately.
    bool Send(platform::BrowserId id, TProcessMessage message, platform::FramePtr frame = nullptr) {
        return Rig.Fake->FireProcessMessage(id, frame ? frame : Rig.Fake->Browser(id)->Main(), message);
    }
    TSessionRig Rig;
    // The token of the page bound in SetUp. It goes stale as soon as the main browser is bound
    // again.
    std::string Token;
};

TEST_F(Events, TheBindingScriptCarriesOriginTokenAndFlags) {
    const std::string script = Rig.LastScript();
    EXPECT_EQ(script, desktop::BuildPreviewScript(kOrigin, Token, true, true));
    // The comparison above would follow any change in the builder, so the start of the script is
    // also pinned literally. The two flags appear in the array as 1 rather than true.
    EXPECT_EQ(script.rfind("(() => {const [origin, token, external, desktop] = [\"" + kOrigin + "\",\"" + Token +
                               "\",1,1];", 0),
              0u);
}

TEST_F(Events, PopupsBecomeMessageWindowsOnlyFromTheBoundMailbox) {
    struct TCase {
        const char* Name;
        std::string Target;
        bool Gesture;
        TWindowDisposition Disposition;
        // Refused means that no window opens at all. A pop-up that is neither refused nor a
        // message window is left to the runtime and not tracked, as the foreign address shows.
        bool Refused, MessageWindow;
    };
    // The first row meets every condition: a mailbox address with a message key, a user gesture
    // and the pop-up disposition. The next three each drop one of them and get an untracked window
    // instead.
    const TCase cases[] = {
        {"message", kMessageUrl, true, TWindowDisposition::wdNewPopup, false, true},
        {"no gesture", kMessageUrl, false, TWindowDisposition::wdNewPopup, false, false},
        {"tab", kMessageUrl, true, TWindowDisposition::wdNewForegroundTab, false, false},
        {"no key", kMailbox + "?ucet=a1", true, TWindowDisposition::wdNewPopup, false, false},
        {"foreign", "https://www.example.org/", true, TWindowDisposition::wdNewPopup, false, false},
        {"unannounced local detail", kLocal + "#detail/a1/42", true, TWindowDisposition::wdNewPopup, true, false},
    };
    for (const auto& c : cases) {
        const std::size_t before = Rig.Session.DocumentCount();
        auto window = Rig.Popup(MainId(), c.Target, c.Gesture, c.Disposition);
        EXPECT_EQ(!window.has_value(), c.Refused) << c.Name;
        // Counted against the number before the row, since a window opened by an earlier row is
        // still there.
        EXPECT_EQ(Rig.Session.DocumentCount(), before + (c.MessageWindow ? 1 : 0)) << c.Name;
        if (c.MessageWindow) {
            auto popup = Rig.LastBrowser();
            auto* document = Rig.Session.Document(popup->Identifier());
            ASSERT_NE(document, nullptr);
            EXPECT_EQ(document->MessageKey, "a1/42");
            ASSERT_TRUE(popup->WindowBounds());
            EXPECT_EQ(*popup->WindowBounds(), (platform::TRect{460, 140, 1000, 760}));
            EXPECT_GE(popup->FocusCount(), 1);
        }
    }
    EXPECT_EQ(Rig.Session.PendingPopupCount(), 0u);
    // While closing, or from the session browser, every pop-up is refused.
    Rig.Host.IsClosingDetails = true;
    // The same address and gesture opened a message window in the table, so only the closing flag
    // can cause this refusal.
    EXPECT_FALSE(Rig.Popup(MainId(), kMessageUrl));
    Rig.Host.IsClosingDetails = false;
    platform::TPopupWindow window;
    // Here true means refused. The browser and frame are still the main ones; the last argument
    // alone marks the call as coming from the session browser.
    EXPECT_TRUE(Rig.Session.OnBeforePopup(Rig.Main, Rig.Main->Main(), {}, window, true));
}

TEST_F(Events, FocusMessageActivatesTheOpenWindowAndCascadeRepeats) {
    ASSERT_TRUE(Rig.Popup(MainId(), kMessageUrl));
    auto first = Rig.LastBrowser();
    // Opening a window already gives it focus, so the test counts from here instead of from zero.
    const int focused = first->FocusCount();
    ASSERT_TRUE(Send(MainId(), {desktop::kFocusMessage, {Token, kMessageUrl}}));
    EXPECT_EQ(first->FocusCount(), focused + 1);
    // A stale token, a window that is not open, an extra argument: nothing.
    EXPECT_TRUE(Send(MainId(), {desktop::kFocusMessage, {std::string("{11111111-1111-1111-1111-111111111111}"), kMessageUrl}}));
    EXPECT_TRUE(Send(MainId(), {desktop::kFocusMessage, {Token, kMailbox + "?ucet=a1&ek_okno_zpravy=43"}}));
    EXPECT_TRUE(Send(MainId(), {desktop::kFocusMessage, {Token, kMessageUrl, std::string("x")}}));
    EXPECT_EQ(first->FocusCount(), focused + 1);
    // Windows two to seven: the seventh opens at the first one's offset.
    std::vector<platform::TRect> bounds{*first->WindowBounds()};
    // The numbers run from 42 to 47. The first pass asks for message 42, which the first window
    // already shows, and still gets a place of its own.
    for (int i = 2; i <= 7; ++i) {
        ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ucet=a1&ek_okno_zpravy=" + std::to_string(40 + i)));
        bounds.push_back(*Rig.LastBrowser()->WindowBounds());
    }
    EXPECT_EQ(bounds[1].X - bounds[0].X, 24);
    // Index 6 is the seventh window: the cascade has six places and then starts again at the
    // first.
    EXPECT_EQ(bounds[6], bounds[0]);
}

TEST_F(Events, StaleTokensFramesAndForeignPagesAreSwallowed) {
    const std::string stale = Token;
    // Loading the same address again is enough to replace the token and to clear MailboxReady, so
    // a page has to announce itself after each load.
    ASSERT_TRUE(Rig.Navigate(MainId(), kMailbox));  // a new binding, a new token
    const std::string fresh = Rig.Session.Document(MainId())->Token;
    ASSERT_NE(fresh, stale);
    EXPECT_FALSE(Rig.Session.Document(MainId())->MailboxReady);
    EXPECT_TRUE(Send(MainId(), {desktop::kDesktopMailboxReady, {stale}}));
    EXPECT_FALSE(Rig.Session.Document(MainId())->MailboxReady);
    auto sub = Rig.Main->AddFrame(kMailbox);
    // The subframe has the mailbox address and the current token; it is ignored because only the
    // main frame may announce the mailbox.
    EXPECT_TRUE(Send(MainId(), {desktop::kDesktopMailboxReady, {fresh}}, sub));
    EXPECT_FALSE(Rig.Session.Document(MainId())->MailboxReady);
    // The announcement must have exactly one argument, a string equal to the token. An extra
    // argument, a number and an empty list are swallowed, and the well-formed message that follows
    // shows that they left the binding usable.
    EXPECT_TRUE(Send(MainId(), {desktop::kDesktopMailboxReady, {fresh, std::string("x")}}));
    EXPECT_FALSE(Rig.Session.Document(MainId())->MailboxReady);
    EXPECT_TRUE(Send(MainId(), {desktop::kDesktopMailboxReady, {int64_t{5}}}));
    EXPECT_TRUE(Send(MainId(), {desktop::kDesktopMailboxReady, {}}));
    EXPECT_TRUE(Send(MainId(), {desktop::kDesktopMailboxReady, {fresh}}));
    EXPECT_TRUE(Rig.Session.Document(MainId())->MailboxReady);
    // Preview links go to the shell only with the right token.
    EXPECT_TRUE(Send(MainId(), {desktop::kOpenPreviewLink, {stale, std::string("https://www.example.org/")}}));
    // Links are opened from the window thread's queue. Without running it, the empty list below
    // would prove nothing.
    Rig.Host.RunWindowQueue();
    EXPECT_TRUE(Rig.System.ShellOpened().empty());
    // The token is right here, but the address holds a space, so it never reaches the shell; the
    // exact list below contains only the second link.
    EXPECT_TRUE(Send(MainId(), {desktop::kOpenPreviewLink, {fresh, std::string("https://www.example.org/a b")}}));
    EXPECT_TRUE(Send(MainId(), {desktop::kOpenPreviewLink, {fresh, std::string("https://www.example.org/")}}));
    Rig.Host.RunWindowQueue();
    EXPECT_EQ(Rig.System.ShellOpened(), std::vector<std::string>{"https://www.example.org/"});
    // Other names are not handled here; the hub's are routed with the document's key.
    EXPECT_FALSE(Send(MainId(), {"Lorivan.Other", {fresh}}));
    EXPECT_TRUE(Send(MainId(), {"Lorivan.OfflineV1", {fresh, std::string(""), std::string("0")}}));
    EXPECT_EQ(Rig.Host.HubKeys, std::vector<std::string>{""});
    // Navigating away unbinds.
    ASSERT_TRUE(Rig.Navigate(MainId(), kStartUrl));
    EXPECT_TRUE(Rig.Session.Document(MainId())->Token.empty());
}

TEST_F(Events, WithThePreviewOptionOffLinksStayInThePage) {
    // Changing the option rebinds the open page at once: it gets a new token and a new script
    // whose external flag is off.
    Rig.Session.ApplyPreviewPreference(false);
    const std::string token = Rig.Session.Document(MainId())->Token;
    EXPECT_NE(token, Token);
    EXPECT_EQ(Rig.LastScript(), desktop::BuildPreviewScript(kOrigin, token, false, true));
    Send(MainId(), {desktop::kDesktopMailboxReady, {token}});
    // The page is bound and announced and the message is taken, yet nothing opens. The option is
    // thus enforced when the message arrives and not just by the script in the page.
    EXPECT_TRUE(Send(MainId(), {desktop::kOpenPreviewLink, {token, std::string("https://www.example.org/")}}));
    Rig.Host.RunWindowQueue();
    EXPECT_TRUE(Rig.System.ShellOpened().empty());
}

// Starts each test with the main page at the local address and one detail window opened from it.
// The main frame's address is set by hand, so no load runs and neither document is bound.
class LocalDetail : public ::testing::Test {
protected:
    void SetUp() override {
        Rig.Apply(Rig.Settings(), false, true);
        Rig.Main->Main()->SetUrl(kLocal);
        // The address must be announced before the pop-up is requested. An unannounced local
        // detail is refused, as the pop-up table above shows.
        Rig.Session.SetPopupUrl(Detail);
        ASSERT_TRUE(Rig.Popup(Rig.Main->Identifier(), Detail));
        Popup = Rig.LastBrowser();
        Popup->Main()->SetUrl(Detail);
        ASSERT_EQ(Rig.Session.LocalDetails(), 1);
    }
    // True means that the window does not follow the navigation itself. The defaults describe a
    // user's click on an ordinary link.
    bool Browse(const std::string& url, bool gesture = true, const char* method = "GET") {
        return Rig.Fake->FireBeforeBrowse(Popup->Identifier(), Popup->Main(), {url, method, gesture, false});
    }
    const std::string Detail = kLocal + "#detail/a1/42";
    TSessionRig Rig;
    std::shared_ptr<fakes::TFakeBrowser> Popup;
};

TEST_F(LocalDetail, ExternalLinksGoToTheShellOrAPlainPopup) {
    EXPECT_TRUE(Browse("https://www.example.org/x"));
    Rig.Host.RunWindowQueue();
    EXPECT_EQ(Rig.System.ShellOpened(), std::vector<std::string>{"https://www.example.org/x"});
    // The start page of the web mail stays in the window; anything else is refused silently.
    EXPECT_FALSE(Browse(kStartUrl));
    // No gesture, a POST and the mailbox address: each is stopped in the window and none reaches
    // the shell, so the count stays at the one link opened before.
    EXPECT_TRUE(Browse("https://www.example.org/y", false));
    EXPECT_TRUE(Browse("https://www.example.org/z", true, "POST"));
    EXPECT_TRUE(Browse(kMailbox));
    Rig.Host.RunWindowQueue();
    EXPECT_EQ(Rig.System.ShellOpened().size(), 1u);
    // When the shell cannot open it, the window warns (the outcome's warning is queued to
    // the window thread in its turn).
    Rig.System.SetShellOpenResult(false);
    EXPECT_TRUE(Browse("https://www.example.org/w"));
    Rig.Host.RunWindowQueue();
    Rig.Host.RunWindowQueue();
    EXPECT_EQ(Rig.Host.Warnings, std::vector<std::string>{desktop::kOpenLinkFailedText});
}

// The opener's own outcome counts, and it comes later, on the opener's thread: the window
// thread never waits for it, and the warning is shown on the window thread.
TEST_F(LocalDetail, TheOpenersLateFailureWarnsOnTheWindowThread) {
    // While outcomes are held, the shell records the address but reports neither success nor
    // failure until FinishShellOpen is called.
    Rig.System.HoldShellOutcomes(true);
    EXPECT_TRUE(Browse("https://www.example.org/late"));
    Rig.Host.RunWindowQueue();
    EXPECT_EQ(Rig.System.ShellOpened(), std::vector<std::string>{"https://www.example.org/late"});
    EXPECT_TRUE(Rig.Host.Queued.empty() && Rig.Host.Warnings.empty()) << "no outcome yet, nothing to show";
    // The outcome is delivered on a second thread. Joining it before the next check keeps the test
    // free of races and means that a warning shown directly from that thread would already be in
    // the list.
    std::thread([&] { EXPECT_TRUE(Rig.System.FinishShellOpen(false)); }).join();
    EXPECT_TRUE(Rig.Host.Warnings.empty()) << "the opener's thread shows nothing itself";
    Rig.Host.RunWindowQueue();
    EXPECT_EQ(Rig.Host.Warnings, std::vector<std::string>{desktop::kOpenLinkFailedText});
    // An opener that succeeds warns nothing.
    EXPECT_TRUE(Browse("https://www.example.org/fine"));
    Rig.Host.RunWindowQueue();
    std::thread([&] { EXPECT_TRUE(Rig.System.FinishShellOpen(true)); }).join();
    Rig.Host.RunWindowQueue();
    EXPECT_EQ(Rig.Host.Warnings.size(), 1u);
}

TEST_F(LocalDetail, WithTheOptionOffTheLinkOpensAsARuntimePopup) {
    auto s = Rig.Settings();
    s.OpenPreviewLinksExternally = false;
    Rig.Session.ApplyPreviewPreference(false);
    // The click is cancelled in the detail window, and a script then opens the same address as a
    // pop-up.
    EXPECT_TRUE(Browse("https://www.example.org/x"));
    EXPECT_EQ(Rig.LastScript(), main::OpenAsPopupScript("https://www.example.org/x"));
    // Pins the literal text as well, since the comparison above would follow any change in the
    // helper. With noopener the new page gets no reference to the window that opened it.
    EXPECT_EQ(Rig.LastScript(), "window.open(\"https://www.example.org/x\",\"_blank\",\"noopener\");");
}

TEST_F(LocalDetail, DownloadsFromTheOriginAskWhereToSave) {
    // Records each Continue call, so the test can tell a download the session took over from one
    // left to the runtime.
    struct TCallback : platform::IDownloadCallback {
        void Continue(const std::string& path, bool dialog) override { Calls.emplace_back(path, dialog); }
        std::vector<std::pair<std::string, bool>> Calls;
    };
    auto callback = std::make_shared<TCallback>();
    // Unbound: left to the runtime. Bound (a load of its own address): the save dialog.
    EXPECT_FALSE(Rig.Fake->FireBeforeDownload(Popup->Identifier(), Download("blob:" + kOrigin + "/abc"), callback));
    // Setting a token is the only change between the refused call above and the accepted one
    // below: a document with no token counts as unbound.
    Rig.Session.Document(Popup->Identifier())->Token = "{22222222-2222-2222-2222-222222222222}";
    // The origin of a blob address stands after "blob:". It is compared just as for the plain
    // address below; a blob of another origin is left to the runtime.
    EXPECT_TRUE(Rig.Fake->FireBeforeDownload(Popup->Identifier(), Download("blob:" + kOrigin + "/abc"), callback));
    EXPECT_TRUE(Rig.Fake->FireBeforeDownload(Popup->Identifier(), Download(kOrigin + "/ps/ajax-email-klient"), callback));
    EXPECT_FALSE(Rig.Fake->FireBeforeDownload(Popup->Identifier(), Download("blob:https://jinde.cz/abc"), callback));
    EXPECT_FALSE(Rig.Fake->FireBeforeDownload(Rig.Main->Identifier(), Download("blob:" + kOrigin + "/abc"), callback));
    // Two calls for five downloads: wherever the answer was false, the callback was left alone.
    ASSERT_EQ(callback->Calls.size(), 2u);
    EXPECT_TRUE(callback->Calls[0].second);
}

TEST_F(LocalDetail, ClosingTheLastDetailTellsTheWindow) {
    Rig.Fake->FireTitleChange(Popup->Identifier(), "Faktura");
    EXPECT_EQ(Popup->WindowTitle(), "Faktura – Lorivan");
    Popup->CloseBrowser();
    // Closing finishes in posted tasks, so the count, the message to the window and the removed
    // document can be checked only after they have run.
    Rig.Runtime.RunPendingTasks();
    EXPECT_EQ(Rig.Session.LocalDetails(), 0);
    EXPECT_EQ(Rig.Host.CountPosted(main::WM_LOCAL_DETAILS_CLOSED, 0), 1);
    EXPECT_EQ(Rig.Session.Document(Popup->Identifier()), nullptr);
}

TEST(PopupOrder, AnAbortedPopupLeavesTheOthersMatched) {
    TSessionRig rig;
    rig.Apply(rig.Settings(), false);
    ASSERT_TRUE(rig.Navigate(rig.Main->Identifier(), kMailbox));
    const std::string token = rig.Session.Document(rig.Main->Identifier())->Token;
    // Without this announcement the pop-up below would not be treated as a message window.
    rig.Fake->FireProcessMessage(rig.Main->Identifier(), rig.Main->Main(), {desktop::kDesktopMailboxReady, {token}});
    platform::TPopupRequest request;
    request.PopupId = 77;
    request.TargetUrl = kMessageUrl;
    request.UserGesture = true;
    request.Disposition = TWindowDisposition::wdNewPopup;
    platform::TPopupWindow window;
    // Called directly because Rig.Popup would go on to create the browser. Stopping here leaves
    // the pop-up allowed but pending, the state in which an abort has to find it by its id.
    ASSERT_FALSE(rig.Session.OnBeforePopup(rig.Main, rig.Main->Main(), request, window, false));
    EXPECT_EQ(rig.Session.PendingPopupCount(), 1u);
    rig.Fake->AbortPopup(rig.Main->Identifier(), 77);
    EXPECT_EQ(rig.Session.PendingPopupCount(), 0u);
    // An abort also makes the host check its detail windows once, since the pop-up given up might
    // have been the last one it was waiting for.
    EXPECT_EQ(rig.Host.DetailChecks, 1);
    ASSERT_TRUE(rig.Popup(rig.Main->Identifier(), kMessageUrl));
    EXPECT_NE(rig.Session.Document(rig.LastBrowser()->Identifier()), nullptr);
}

// Pop-ups that never become browsers (opened and closed at once, refused, aborted) leave
// nothing behind: each later message window gets its own message's key.
class PopupMatching : public Events, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter selects host windows or the runtime's own. It is set before the shared setup,
    // so it already holds for the first pop-up.
    void SetUp() override {
        Rig.Host.UseHostWindows = GetParam();
        Events::SetUp();
    }
    // window.open(url).close(): the runtime's own window, given up before its browser exists.
    void OpenAndCloseAtOnce(const std::string& url, bool gesture) {
        platform::TPopupRequest request;
        request.PopupId = ++Rig.NextPopup;
        request.TargetUrl = url;
        request.UserGesture = gesture;
        // A foreground tab is never made a message window, so neither the opening nor the abort
        // may leave a pending entry.
        request.Disposition = TWindowDisposition::wdNewForegroundTab;
        platform::TPopupWindow window;
        ASSERT_FALSE(Rig.Session.OnBeforePopup(Rig.Main, Rig.Main->Main(), request, window, false));
        Rig.Fake->AbortPopup(MainId(), request.PopupId);
    }
    std::string KeyOfLast() {
        auto* document = Rig.Session.Document(Rig.LastBrowser()->Identifier());
        // A fixed text for a missing document keeps an untracked browser distinct from a tracked
        // one whose key is empty.
        return document ? document->MessageKey : std::string("(untracked)");
    }
};

TEST_P(PopupMatching, OpenAndCloseAtOnceThenTwoMessageClicks) {
    OpenAndCloseAtOnce("https://example.org/", false);
    OpenAndCloseAtOnce("https://example.org/", true);
    EXPECT_EQ(Rig.Session.PendingPopupCount(), 0u);
    ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ucet=a1&ek_okno_zpravy=42"));
    auto first = Rig.LastBrowser();
    EXPECT_EQ(KeyOfLast(), "a1/42");
    // The parameters are in reverse order here, yet the key is still account first, "a1/43".
    ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ek_okno_zpravy=43&ucet=a1"));
    auto second = Rig.LastBrowser();
    EXPECT_EQ(KeyOfLast(), "a1/43");
    EXPECT_EQ(Rig.Session.PendingPopupCount(), 0u);
    // Each window's own message stays in it; the other's is refused there.
    EXPECT_FALSE(Rig.Fake->FireBeforeBrowse(second->Identifier(), second->Main(),
                                            {kMailbox + "?ucet=a1&ek_okno_zpravy=43", "GET", false, false}));
    EXPECT_TRUE(Rig.Fake->FireBeforeBrowse(second->Identifier(), second->Main(),
                                           {kMailbox + "?ucet=a1&ek_okno_zpravy=42", "GET", false, false}));
    // Focus goes to the window of the message asked for.
    const int firstFocus = first->FocusCount(), secondFocus = second->FocusCount();
    ASSERT_TRUE(Send(MainId(), {desktop::kFocusMessage, {Token, kMailbox + "?ucet=a1&ek_okno_zpravy=43"}}));
    EXPECT_EQ(first->FocusCount(), firstFocus);
    EXPECT_EQ(second->FocusCount(), secondFocus + 1);
}

TEST_P(PopupMatching, RuntimeWindowsAndAbortedMessageWindowsBetweenClicks) {
    // A plain runtime pop-up that does get a browser, an aborted message window and a
    // refused local detail, in between two message windows.
    ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ucet=a1&ek_okno_zpravy=1"));
    EXPECT_EQ(KeyOfLast(), "a1/1");
    // This pop-up does get a browser but belongs to no message. If browsers were matched to
    // pending entries by order alone, it could take the key of a later message window.
    ASSERT_TRUE(Rig.Popup(MainId(), "https://example.org/", false));
    EXPECT_EQ(KeyOfLast(), "(untracked)");
    platform::TPopupRequest request;
    request.PopupId = ++Rig.NextPopup;
    request.TargetUrl = kMailbox + "?ucet=a1&ek_okno_zpravy=2";
    request.UserGesture = true;
    request.Disposition = TWindowDisposition::wdNewPopup;
    platform::TPopupWindow window;
    ASSERT_FALSE(Rig.Session.OnBeforePopup(Rig.Main, Rig.Main->Main(), request, window, false));
    EXPECT_EQ(Rig.Session.PendingPopupCount(), 1u);
    Rig.Fake->AbortPopup(MainId(), request.PopupId);
    EXPECT_EQ(Rig.Session.PendingPopupCount(), 0u);
    if (GetParam()) {
        ASSERT_FALSE(Rig.Host.HostWindows.empty());
        // The aborted window's host was the last one made, so back() is the right one. It must be
        // destroyed with the abort, as no browser will ever fill it.
        EXPECT_TRUE(Rig.Host.HostWindows.back()->Destroyed) << "the aborted window's host stays";
    }
    // Refused because its address was not announced first. Messages 3 and 4 must still get their
    // own keys after this gap.
    EXPECT_FALSE(Rig.Popup(MainId(), kLocal + "#detail/a1/9"));
    ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ucet=a1&ek_okno_zpravy=3"));
    EXPECT_EQ(KeyOfLast(), "a1/3");
    ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ucet=a1&ek_okno_zpravy=4"));
    EXPECT_EQ(KeyOfLast(), "a1/4");
}

// Bool() yields false and true, so each PopupMatching test runs once with the runtime's windows
// and once with host windows.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutHostWindows, PopupMatching, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostWindows" : "RuntimeWindows"; });

TEST_F(Events, MessageWindowsLiveInTheirHostWindows) {
    Rig.Host.UseHostWindows = true;
    auto window = Rig.Popup(MainId(), kMessageUrl, true);
    ASSERT_TRUE(window);
    ASSERT_EQ(Rig.Host.HostWindows.size(), 1u);
    auto log = Rig.Host.HostWindows[0];
    auto popup = Rig.LastBrowser();
    // Created inside the host, covering its client area; the host is shown and brought forward.
    EXPECT_EQ(window->Parent, platform::NativeWindow(0x900001));
    EXPECT_EQ(popup->HostWindow(), platform::NativeWindow(0x900001));
    ASSERT_TRUE(popup->WindowBounds());
    // Inside a host the bounds count from its client area, so they start at 0,0 and not at the
    // screen position 460,140 used without a host.
    EXPECT_EQ(*popup->WindowBounds(), (platform::TRect{0, 0, 1000, 760}));
    EXPECT_EQ(log->Plan.Title, desktop::kInitialWindowTitle);
    EXPECT_EQ(log->Plan.Offset, 0);
    EXPECT_EQ(log->Shown, 1);
    EXPECT_GE(log->Activated, 1);
    EXPECT_GE(popup->FocusCount(), 1);
    // Titles go to the host window.
    Rig.Fake->FireTitleChange(popup->Identifier(), "Faktura");
    EXPECT_EQ(log->Title, "Faktura – Lorivan");
    // A resize of the host reaches the browser on the UI thread.
    log->Plan.OnClientResized({0, 0, 1200, 900});
    Rig.Runtime.RunPendingTasks();
    EXPECT_EQ(*popup->WindowBounds(), (platform::TRect{0, 0, 1200, 900}));
    // The close box asks the browser to close; the host goes with the document.
    log->Plan.OnCloseRequest();
    Rig.Runtime.RunPendingTasks();
    EXPECT_EQ(Rig.Session.Document(popup->Identifier()), nullptr);
    EXPECT_TRUE(log->Destroyed);
    // A second window cascades; one whose host cannot be made is the runtime's own window.
    ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ucet=a1&ek_okno_zpravy=43"));
    EXPECT_EQ(Rig.Host.HostWindows.back()->Plan.Offset, 0);  // the first one is gone again
    Rig.Host.RefuseHostWindows = true;
    // A host that cannot be made does not refuse the pop-up: it still opens, but untracked and
    // with no pending entry left behind.
    ASSERT_TRUE(Rig.Popup(MainId(), kMailbox + "?ucet=a1&ek_okno_zpravy=44"));
    EXPECT_EQ(Rig.Session.Document(Rig.LastBrowser()->Identifier()), nullptr);
    EXPECT_EQ(Rig.Session.PendingPopupCount(), 0u);
}

TEST_F(Events, ClosingAMessageWindowBeforeItsBrowserExistsDoesNothing) {
    Rig.Host.UseHostWindows = true;
    platform::TPopupRequest request;
    request.PopupId = ++Rig.NextPopup;
    request.TargetUrl = kMessageUrl;
    request.UserGesture = true;
    request.Disposition = TWindowDisposition::wdNewPopup;
    platform::TPopupWindow window;
    ASSERT_FALSE(Rig.Session.OnBeforePopup(Rig.Main, Rig.Main->Main(), request, window, false));
    ASSERT_EQ(Rig.Host.HostWindows.size(), 1u);
    Rig.Host.HostWindows[0]->Plan.OnCloseRequest();
    Rig.Runtime.RunPendingTasks();
    // The entry and its host must stay, because the runtime may still deliver the browser for this
    // pop-up. The close request must not fall on the opener either, which the next check covers.
    EXPECT_EQ(Rig.Session.PendingPopupCount(), 1u);
    EXPECT_EQ(Rig.Main->CloseRequests(), 0);
    EXPECT_FALSE(Rig.Host.HostWindows[0]->Destroyed);
}

TEST(NetworkErrors, TheListThatCountsAsALostConnection) {
    for (int code : {-7, -21, -100, -101, -102, -104, -105, -106, -109, -118, -137})
        EXPECT_TRUE(main::IsNetworkLossError(code)) << code;
    // The codes are matched one by one, not as a range: -103 lies between two codes that count and
    // -138 is next to -137, yet neither counts as a lost connection.
    for (int code : {0, -2, -3, -6, -103, -200, -324, -138}) EXPECT_FALSE(main::IsNetworkLossError(code)) << code;
}

// Store actions about documents: "popup/" opens one local detail window per message and
// brings it forward when asked again; "refresh" and "lock" close the other windows of the
// origin and tell the main page.
class StoreActions : public ::testing::Test {
protected:
    void SetUp() override {
        Rig.Apply(Rig.Settings(), false, true);
        Rig.Main->Main()->SetUrl(kLocal);
    }
    // Runs the action; the window-opening script, when one ran, is answered by the runtime
    // with the pop-up it asks for.
    void Act(const std::string& action) {
        const std::size_t before = Rig.Runtime.ExecutedScripts().size();
        Rig.Session.HandleStoreAction(Rig.Main->Identifier(), action);
        // "popup/" has six characters, so "popup/a1/m-42" leaves "a1/m-42". A new script is the
        // sign that a window was asked for; a repeated action only focuses the open window, runs
        // none and so gets no second pop-up. Only pop-up actions may go through here, as others
        // also run scripts.
        if (Rig.Runtime.ExecutedScripts().size() > before) Rig.Popup(Rig.Main->Identifier(), kLocal + "#detail/" + action.substr(6));
    }
    TSessionRig Rig;
};

TEST_F(StoreActions, APopupOpensOneDetailWindowAndTheSecondBringsItForward) {
    Act("popup/a1/m-42");
    ASSERT_EQ(Rig.Session.LocalDetails(), 1);
    EXPECT_NE(Rig.LastScript().find("\"" + kLocal + "#detail/a1/m-42\""), std::string::npos)
        << Rig.LastScript();
    auto detail = Rig.LastBrowser();
    detail->Main()->SetUrl(kLocal + "#detail/a1/m-42");
    const int focused = detail->FocusCount();
    // The detail is already open, so the count of details must stay at one while its focus count
    // rises.
    Act("popup/a1/m-42");
    EXPECT_EQ(Rig.Session.LocalDetails(), 1);
    EXPECT_GT(detail->FocusCount(), focused);
}

TEST_F(StoreActions, MalformedPopupsOpenNothing) {
    const std::size_t before = Rig.Runtime.ExecutedScripts().size();
    // In turn: no message part, one part too many, a message id of 257 characters, a space, an
    // empty account and an empty message id.
    for (const std::string& rest : std::vector<std::string>{"a1", "a1/m/3", "a1/" + std::string(257, 'x'), "a1/m 1", "/m1", "a1/"})
        Rig.Session.HandleStoreAction(Rig.Main->Identifier(), "popup/" + rest);
    EXPECT_EQ(Rig.Runtime.ExecutedScripts().size(), before);
    // From another browser than the main one, nothing either.
    Rig.Session.HandleStoreAction(Rig.Main->Identifier() + 100, "popup/a1/m1");
    EXPECT_EQ(Rig.Runtime.ExecutedScripts().size(), before);
}

TEST_F(StoreActions, RefreshAndLockCloseTheOtherWindowsOfTheOriginAndTellTheMainPage) {
    // Both actions run on the same rig. The second pass can open message m-1 again only because
    // the first pass really removed its window.
    for (const char* action : {"refresh", "lock"}) {
        Act("popup/a1/m-1");
        auto detail = Rig.LastBrowser();
        detail->Main()->SetUrl(kLocal + "#detail/a1/m-1");
        ASSERT_EQ(Rig.Session.LocalDetails(), 1) << action;
        // Called directly and not through Act, which would take the script sent to the main page
        // for a request to open a pop-up.
        Rig.Session.HandleStoreAction(Rig.Main->Identifier(), action);
        Rig.Runtime.RunPendingTasks();
        EXPECT_EQ(Rig.Session.LocalDetails(), 0) << action;
        // The last script shows what the main page was told: "lock" hands a "locked" event to the
        // page's handler if there is one, as the optional chaining does nothing otherwise, and
        // "refresh" dispatches a window event.
        EXPECT_EQ(Rig.LastScript(), std::string(action) == "lock"
                                        ? "window.VantorelleLorivanOffline?.onmessage?.({data:JSON.stringify({v:1,event:\"locked\"})});"
                                        : "window.dispatchEvent(new Event(\"lorivan-changed\"));")
            << action;
        EXPECT_TRUE(Rig.Main->IsValid()) << action;
    }
}


}  // namespace
}  // namespace lorivan::session::test
