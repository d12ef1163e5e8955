// The start-mode table, the apply closure and the automatic switch to the local mail.
#include <gtest/gtest.h>

#include "main/Messages.h"
#include "main/StartUrl.h"
#include "tests/session/SessionHarness.h"

namespace lorivan::session::test {
namespace {

using settings::TMailerStartupMode;

// The offline and online modes ignore the connection; the automatic mode alone depends on it.
// Without a connection it starts in the local mail at once. With one it starts in the web mail but
// sets AutoOpening, so that a failing first load can still switch to the local mail.
TEST(StartMode, FirstApplyDecidesByModeAndConnection) {
    struct TCase {
        TMailerStartupMode Mode;
        bool Connected, Local, AutoOpening;
    };
    const TCase cases[] = {
        {TMailerStartupMode::msOffline, true, true, false},   {TMailerStartupMode::msOffline, false, true, false},
        {TMailerStartupMode::msAutomatic, false, true, false}, {TMailerStartupMode::msAutomatic, true, false, true},
        {TMailerStartupMode::msOnline, true, false, false},   {TMailerStartupMode::msOnline, false, false, false},
    };
    for (const auto& c : cases) {
        const main::TStartDecision decision = main::DecideStart(c.Mode, c.Connected);
        EXPECT_EQ(decision.Local, c.Local) << settings::StartupModeName(c.Mode) << c.Connected;
        EXPECT_EQ(decision.AutoOpening, c.AutoOpening) << settings::StartupModeName(c.Mode) << c.Connected;
    }
}

// Three applies run on one state and a fourth on a new one. The first apply of a state follows the
// startup mode, the later ones follow what was requested, so the order of the calls below matters.
TEST(StartMode, ConnectivityIsAskedOnlyAtTheFirstApplyAndLaterAppliesFollowTheRequest) {
    main::TStartUrlState state;
    settings::TStartupSettings s;
    s.Url = kStartUrl;
    s.StartupMode = TMailerStartupMode::msOffline;
    int asked = 0;
    bool wasOnline = false;
    // The counter shows when Prepare calls the probe. The first apply calls it even in offline
    // mode, where the answer does not change the decision, because wasOnline has to receive it.
    auto connected = [&] { ++asked; return true; };
    main::TApplyClosure first = state.Prepare(s, true, connected, wasOnline);
    EXPECT_TRUE(first.Local);
    EXPECT_FALSE(first.AutomaticStart);
    EXPECT_TRUE(wasOnline);
    EXPECT_FALSE(state.InitialLaunch());
    // "Přihlásit online…": the web mail, whatever the mode.
    main::TApplyClosure online = state.Prepare(s, true, connected, wasOnline);
    // The mode is still msOffline here. The web mail comes up all the same, because the initial
    // launch was used up by the first apply.
    EXPECT_FALSE(online.Local);
    // The request for the local mail holds for one apply: the next Prepare reads it and clears it.
    // If it stayed set, each later apply would end in the local mail again.
    state.SetLocalStartup(true);
    main::TApplyClosure local = state.Prepare(s, false, connected, wasOnline);
    EXPECT_TRUE(local.Local);
    EXPECT_FALSE(state.LocalStartup());  // consumed
    EXPECT_EQ(asked, 1);
    // A fresh state is needed, since the first one no longer consults the mode. Automatic mode
    // with a connection must come out as AutomaticStart.
    main::TStartUrlState automatic;
    s.StartupMode = TMailerStartupMode::msAutomatic;
    EXPECT_TRUE(automatic.Prepare(s, true, connected, wasOnline).AutomaticStart);
}

// One rig goes through all the applies in turn, and each step builds on what the frame shows after
// the one before. The reload case in particular works only because the start URL was loaded just
// above it.
TEST(ApplyClosure, OpensLocalMailWebMailReloadOrTheEmptyPage) {
    TSessionRig rig;
    auto s = rig.Settings();
    s.OpenPreviewLinksExternally = false;
    rig.Apply(s, true, true);
    EXPECT_EQ(rig.Main->LoadedUrls().back(), kLocal);
    // The local mail needs no web login, so the login stays idle although the same second argument
    // arms it in the next apply.
    EXPECT_EQ(rig.Session.Login().State(), main::TLoginState::lsIdle);
    EXPECT_EQ(rig.Session.PreviewOrigin(), kOrigin);
    EXPECT_FALSE(rig.Session.PreviewExternal());
    // The host is handed the same origin that the session uses for its previews.
    EXPECT_EQ(rig.Host.DragOrigins.back(), kOrigin);

    rig.Apply(s, true);
    EXPECT_EQ(rig.Main->LoadedUrls().back(), kStartUrl);
    // Loading the web mail with the second argument true leaves the login waiting for its request;
    // the next apply passes false and brings it back to idle.
    EXPECT_EQ(rig.Session.Login().State(), main::TLoginState::lsAwaitingRequest);
    rig.Apply(s, false);  // the frame shows the start URL already: reload
    EXPECT_EQ(rig.Main->Reloads(), 1);
    EXPECT_EQ(rig.Session.Login().State(), main::TLoginState::lsIdle);

    settings::TStartupSettings none;
    rig.Apply(none, true, true);  // no origin: no local mail, the empty page
    EXPECT_EQ(rig.Main->LoadedUrls().back(), "about:blank");
    // A start URL without an https origin: loaded as stored, no login armed.
    settings::TStartupSettings plain = s;
    plain.Url = "http://posta.example.cz/ps/";
    rig.Apply(plain, true);
    EXPECT_EQ(rig.Main->LoadedUrls().back(), plain.Url);
    EXPECT_EQ(rig.Session.Login().State(), main::TLoginState::lsIdle);
}

// An apply replaces the page, so nothing that belonged to the old one may survive: neither its
// detail windows nor the token that binds a document.
TEST(ApplyClosure, ClosesDetailWindowsAndUnbindsEveryDocument) {
    TSessionRig rig;
    rig.Apply(rig.Settings(), false);
    rig.Session.SetPopupUrl(kLocal + "#detail/a1/42");
    rig.Main->Main()->SetUrl(kLocal);
    // This is an ASSERT because LastBrowser below must return the detail window. Without the popup
    // it would give some other browser and the last check would mean nothing.
    ASSERT_TRUE(rig.Popup(rig.Main->Identifier(), kLocal + "#detail/a1/42"));
    auto detail = rig.LastBrowser();
    EXPECT_EQ(rig.Session.LocalDetails(), 1);
    // The token is written straight into the document, so that the second apply has something to
    // clear.
    rig.Session.Document(rig.Main->Identifier())->Token = "{00000000-0000-0000-0000-000000000000}";
    rig.Apply(rig.Settings(), false);
    EXPECT_TRUE(rig.Session.Document(rig.Main->Identifier())->Token.empty());
    // Either result will do: the window may already be closing, or may only have been asked to
    // close.
    EXPECT_TRUE(detail->Closing() || detail->CloseRequests() > 0);
}

TEST(AutomaticSwitch, A503AtTheFirstLoadOpensTheLocalMailOnce) {
    TSessionRig rig;
    rig.Apply(rig.Settings(TMailerStartupMode::msAutomatic), true, false, true);
    // Without the armed switch the 503 below would have nothing to trigger, so the test stops here
    // if the apply did not arm it.
    ASSERT_TRUE(rig.Session.AutoOpening());
    // The events come in the order of a real load: the navigation is announced, the frame takes
    // the URL, then the load ends with its status. The announcement of the start URL itself must
    // leave the switch armed.
    rig.Fake->FireBeforeBrowse(rig.Main->Identifier(), rig.Main->Main(), {kStartUrl});
    rig.Main->Main()->SetUrl(kStartUrl);
    rig.Fake->FireLoadEnd(rig.Main->Identifier(), rig.Main->Main(), 503);
    EXPECT_EQ(rig.Main->LoadedUrls().back(), kLocal);
    EXPECT_FALSE(rig.Session.AutoOpening());
    EXPECT_EQ(rig.Session.Login().State(), main::TLoginState::lsIdle);
}

// StillArmed is the expected AutoOpening after the step. An answer from the server ends the
// waiting whatever its status, 404 as well as 200, while a blank page or an aborted load says
// nothing about the server and keeps it.
TEST(AutomaticSwitch, EndsAtTheFirstAnswerAClickOrAForeignNavigation) {
    struct TCase {
        const char* Name;
        std::function<void(TSessionRig&)> Step;
        bool StillArmed;
    };
    const TCase cases[] = {
        {"page loaded", [](TSessionRig& r) { r.Navigate(r.Main->Identifier(), kStartUrl, 200); }, false},
        {"404 answered", [](TSessionRig& r) { r.Navigate(r.Main->Identifier(), kStartUrl, 404); }, false},
        {"click", [](TSessionRig& r) {
             // The address is the start URL, whose plain navigation leaves the switch armed in the
             // 503 test. The additional fields that make this request a click are what end it
             // here.
             platform::TBrowseRequest click{kStartUrl, "GET", true, false};
             r.Fake->FireBeforeBrowse(r.Main->Identifier(), r.Main->Main(), click);
         }, false},
        {"foreign origin", [](TSessionRig& r) {
             r.Fake->FireBeforeBrowse(r.Main->Identifier(), r.Main->Main(), {"https://jinde.example.cz/"});
         }, false},
        {"about:blank", [](TSessionRig& r) {
             r.Fake->FireBeforeBrowse(r.Main->Identifier(), r.Main->Main(), {"about:blank"});
         }, true},
        {"aborted load", [](TSessionRig& r) {
             // An aborted load is no failure of the connection, so the switch waits for the next
             // result.
             r.Fake->FireLoadError(r.Main->Identifier(), r.Main->Main(), -3, "aborted", kStartUrl);
         }, true},
        {"other error", [](TSessionRig& r) {
             r.Fake->FireLoadError(r.Main->Identifier(), r.Main->Main(), -200, "cert", kStartUrl);
         }, false},
    };
    for (const auto& c : cases) {
        // Each step gets its own rig, because a step that disarms the switch would decide the
        // result of those after it.
        TSessionRig rig;
        rig.Apply(rig.Settings(TMailerStartupMode::msAutomatic), true, false, true);
        c.Step(rig);
        EXPECT_EQ(rig.Session.AutoOpening(), c.StillArmed) << c.Name;
    }
}

TEST(AutomaticSwitch, NetworkErrorsSwitchOrOffer) {
    {
        TSessionRig rig;
        rig.Apply(rig.Settings(TMailerStartupMode::msAutomatic), true, false, true);
        // With the switch armed, a failed name lookup opens the local mail directly, and no offer
        // is posted on top of it.
        rig.Fake->FireLoadError(rig.Main->Identifier(), rig.Main->Main(), -105, "name", kStartUrl);
        EXPECT_EQ(rig.Main->LoadedUrls().back(), kLocal);
        EXPECT_EQ(rig.Host.CountPosted(main::WM_OFFER_LOCAL, 0), 0);
    }
    {
        TSessionRig rig;
        // Online mode never arms the switch. The same kind of failure therefore leaves the start
        // URL in the frame and posts one offer to the host instead.
        rig.Apply(rig.Settings(TMailerStartupMode::msOnline));
        rig.Fake->FireLoadError(rig.Main->Identifier(), rig.Main->Main(), -106, "offline", kStartUrl);
        EXPECT_EQ(rig.Main->LoadedUrls().back(), kStartUrl);
        EXPECT_EQ(rig.Host.CountPosted(main::WM_OFFER_LOCAL, 0), 1);
        // The local mail failing, or another origin failing, offers nothing.
        rig.Fake->FireLoadError(rig.Main->Identifier(), rig.Main->Main(), -106, "offline", kLocal);
        rig.Fake->FireLoadError(rig.Main->Identifier(), rig.Main->Main(), -106, "offline", "https://jinde.cz/");
        // The count is cumulative: it is still the one offer from the start URL, so neither of the
        // two later errors added another.
        EXPECT_EQ(rig.Host.CountPosted(main::WM_OFFER_LOCAL, 0), 1);
    }
    {
        // While the message windows close, the switch does not happen.
        TSessionRig rig;
        rig.Apply(rig.Settings(TMailerStartupMode::msAutomatic), true, false, true);
        rig.Host.IsClosingDetails = true;
        // The refusal must not use up the switch, since the same call succeeds below once the
        // windows have closed.
        EXPECT_FALSE(rig.Session.TryOpenLocal(rig.Main->Main(), kStartUrl));
        rig.Host.IsClosingDetails = false;
        // A failure of the local mail itself cannot be answered by opening the local mail. This
        // refusal keeps the switch armed too.
        EXPECT_FALSE(rig.Session.TryOpenLocal(rig.Main->Main(), kLocal));
        EXPECT_TRUE(rig.Session.TryOpenLocal(rig.Main->Main(), kStartUrl));
        EXPECT_FALSE(rig.Session.TryOpenLocal(rig.Main->Main(), kStartUrl));  // only once
    }
}

}  // namespace
}  // namespace lorivan::session::test
