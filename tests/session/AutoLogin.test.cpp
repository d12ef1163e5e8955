// The login script's text and the main browser's login run, row by row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/AutoLogin.h"
#include "tests/session/SessionHarness.h"

namespace lorivan::session::test {
namespace {

using main::TLoginState;
using platform::TBrowseRequest;

// The login name holds a quote and a backslash, so the script is valid only if both are escaped.
// Parsing the array back out and comparing values checks the escaping without tying the test to
// one spelling of it.
TEST(LoginScript, IsOneExpressionWithTheParametersAsAJsonArray) {
    const settings::TLoginCredentials credentials{"jana\"\\", kPassword};
    std::string script = main::BuildLoginScript(kOrigin, credentials);
    // A search from position 0 backwards can match only at position 0, so this is a starts-with
    // check. Together with the last four characters it shows that nothing, not even a semicolon,
    // follows the call.
    ASSERT_EQ(script.rfind("(() => {", 0), 0u);
    ASSERT_EQ(script.substr(script.size() - 4), "})()");
    // One array read by index: a page's own array iterator never sees the parameters.
    EXPECT_EQ(script.find("const [origin, login, password]"), std::string::npos);
    const std::string marker = "const parameters = ";
    const auto at = script.find(marker);
    ASSERT_NE(at, std::string::npos);
    const auto end = script.find(";\n", at);
    // The array lies between the 19-character marker and the first ";\n" after it: with the marker
    // at 100 and the end at 180, 61 characters from 119 on. A raw line break is not legal inside a
    // JSON string, so the cut cannot fall within a valid parameter. Were no end found, substr
    // would run to the end of the script and the parse would throw.
    const auto parameters = nlohmann::json::parse(script.substr(at + marker.size(), end - at - marker.size()));
    EXPECT_EQ(parameters, nlohmann::json::array({kOrigin, "jana\"\\", kPassword}));
    // The password never appears raw: no closing tag, no line separator, only ASCII.
    EXPECT_EQ(script.find("</script>"), std::string::npos);
    // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would be
    // negative and pass the comparison.
    for (unsigned char c : script) EXPECT_LT(c, 0x80);
    for (const char* step : {"requestSubmit", "new-password", "current-password", "formaction", "_parent",
                             "HTMLInputElement.prototype", "isConnected", "checkValidity"})
        EXPECT_NE(script.find(step), std::string::npos) << step;
    main::WipeText(script);
    EXPECT_TRUE(script.empty());
}

// Feeds the transition function directly, with no rig. Rows do not depend on each other, because
// each brings its own starting state and request.
TEST(LoginTable, MainBrowserBeforeBrowseRowByRow) {
    using S = TLoginState;
    const std::string start = kOrigin + "/ps/index.php";
    const std::string other = "https://jinde.example.cz/ps/index.php";
    struct TCase {
        S State;
        std::string Url, Method;
        bool Gesture, Redirect;
        S Expected;
        // Reset means the run is over, Cancel that the request itself must be stopped. In these
        // rows Cancel comes only with Reset, for a POST redirected to another origin while
        // submitting; the same redirect as a GET resets but goes ahead.
        bool Reset, Cancel;
    };
    // Three details are easy to break: the method is matched without regard to case ("post" also
    // leads to lsSubmitting), a gesture does not end lsWaitingForPage when the request is a
    // redirect, and about:blank leaves lsAwaitingRequest alone even with a gesture. An idle login
    // reports no reset whatever its row brings.
    const TCase cases[] = {
        // lsAwaitingRequest
        {S::lsAwaitingRequest, kStartUrl, "GET", false, false, S::lsWaitingForPage, false, false},
        {S::lsAwaitingRequest, kMailbox, "GET", false, false, S::lsWaitingForPage, false, false},
        {S::lsAwaitingRequest, kStartUrl, "GET", true, false, S::lsIdle, true, false},
        {S::lsAwaitingRequest, kStartUrl, "GET", false, true, S::lsIdle, true, false},
        {S::lsAwaitingRequest, other, "GET", false, false, S::lsIdle, true, false},
        {S::lsAwaitingRequest, "about:blank", "GET", true, false, S::lsAwaitingRequest, false, false},
        // lsWaitingForPage
        {S::lsWaitingForPage, other, "GET", false, true, S::lsIdle, true, false},
        {S::lsWaitingForPage, start, "GET", true, false, S::lsIdle, true, false},
        {S::lsWaitingForPage, start, "POST", false, false, S::lsIdle, true, false},
        {S::lsWaitingForPage, kMailbox, "GET", false, false, S::lsIdle, true, false},
        {S::lsWaitingForPage, kMailbox, "GET", false, true, S::lsWaitingForPage, false, false},
        {S::lsWaitingForPage, start, "GET", true, true, S::lsWaitingForPage, false, false},
        {S::lsWaitingForPage, start, "GET", false, false, S::lsWaitingForPage, false, false},
        // lsScriptInjected
        {S::lsScriptInjected, start, "POST", false, false, S::lsSubmitting, false, false},
        {S::lsScriptInjected, start, "post", false, true, S::lsSubmitting, false, false},
        {S::lsScriptInjected, start, "POST", true, false, S::lsIdle, true, false},
        {S::lsScriptInjected, other, "POST", false, false, S::lsIdle, true, false},
        {S::lsScriptInjected, start, "GET", false, false, S::lsIdle, true, false},
        // lsSubmitting
        {S::lsSubmitting, kMailbox, "GET", false, true, S::lsSubmitting, false, false},
        {S::lsSubmitting, other, "POST", false, true, S::lsIdle, true, true},
        {S::lsSubmitting, other, "GET", false, true, S::lsIdle, true, false},
        {S::lsSubmitting, kMailbox, "GET", false, false, S::lsIdle, true, false},
        // lsIdle
        {S::lsIdle, other, "POST", true, true, S::lsIdle, false, false},
    };
    for (const auto& c : cases) {
        TBrowseRequest request{c.Url, c.Method, c.Gesture, c.Redirect};
        const main::TLoginStep step = main::MainLoginBeforeBrowse(c.State, kOrigin, request);
        const std::string row = std::string(main::LoginStateName(c.State)) + " " + c.Method + " " + c.Url +
                                (c.Gesture ? " gesture" : "") + (c.Redirect ? " redirect" : "");
        EXPECT_EQ(step.Reset, c.Reset) << row;
        EXPECT_EQ(step.Cancel, c.Cancel) << row;
        // After a reset the returned state is not compared, so the lsIdle in those rows only
        // documents where the run ends.
        if (!c.Reset) {
            EXPECT_EQ(step.State, c.Expected) << row;
        }
    }
}

// Walks one successful run through the session's events. Navigate covers both the request and the
// finished load, so lsWaitingForPage is passed without being seen here.
TEST(MainLogin, InjectsOnceThePageOfTheOriginHasLoaded) {
    TSessionRig rig;
    rig.Apply(rig.Settings());
    EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsAwaitingRequest);
    ASSERT_TRUE(rig.Navigate(rig.Main->Identifier(), kStartUrl));
    EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsScriptInjected);
    const std::string script = rig.LastScript();
    EXPECT_NE(script.find("const parameters = "), std::string::npos);
    EXPECT_NE(script.find("\"jana\""), std::string::npos);
    // The form's POST, a redirect inside the origin, then the first finished load ends the run.
    auto frame = rig.Main->Main();
    // False means the browser may go on with the request. The two fields left out keep their
    // defaults, which gives the table's plain POST from lsScriptInjected to lsSubmitting.
    EXPECT_FALSE(rig.Fake->FireBeforeBrowse(rig.Main->Identifier(), frame, {kOrigin + "/ps/index.php", "POST"}));
    EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsSubmitting);
    // The last value marks a redirect. Without it this would be the table's fresh GET of the
    // mailbox during lsSubmitting, which ends the run.
    EXPECT_FALSE(rig.Fake->FireBeforeBrowse(rig.Main->Identifier(), frame, {kMailbox, "GET", false, true}));
    EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsSubmitting);
    // The load event carries only a frame and a status, so the frame has to show its new address
    // before the event is fired.
    frame->SetUrl(kMailbox);
    rig.Fake->FireLoadEnd(rig.Main->Identifier(), frame, 200);
    EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsIdle);
    EXPECT_TRUE(rig.Session.Login().Origin().empty());
}

// Each block builds its own rig, because a run that has ended stays at lsIdle and could not show
// the next case. The first three must end with no script executed; the last has injected and is
// stopped while submitting.
TEST(MainLogin, EndsWithoutInjectingForAFailedPageAClickOrAnUnreadableLogin) {
    {
        TSessionRig rig;
        rig.Apply(rig.Settings());
        ASSERT_TRUE(rig.Navigate(rig.Main->Identifier(), kStartUrl, 500));
        EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsIdle);
        EXPECT_TRUE(rig.Runtime.ExecutedScripts().empty());
    }
    {
        TSessionRig rig;
        rig.Apply(rig.Settings());
        TBrowseRequest click;
        click.UserGesture = true;
        // Navigate still succeeds: a click ends the automatic login, not the user's own
        // navigation.
        ASSERT_TRUE(rig.Navigate(rig.Main->Identifier(), kStartUrl, 200, click));
        EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsIdle);
        EXPECT_TRUE(rig.Runtime.ExecutedScripts().empty());
    }
    {
        TSessionRig rig;
        // The settings must be taken before the user changes, since the login has to be sealed for
        // the first user and opened as the second.
        auto settings = rig.Settings();
        rig.Protection.SetUser("someone else");  // the sealed login no longer opens
        rig.Apply(settings);
        ASSERT_TRUE(rig.Navigate(rig.Main->Identifier(), kStartUrl));
        EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsIdle);
        EXPECT_TRUE(rig.Runtime.ExecutedScripts().empty());
    }
    {
        TSessionRig rig;
        rig.Apply(rig.Settings());
        ASSERT_TRUE(rig.Navigate(rig.Main->Identifier(), kStartUrl));
        // A POST redirected to another origin is cancelled.
        auto frame = rig.Main->Main();
        rig.Fake->FireBeforeBrowse(rig.Main->Identifier(), frame, {kOrigin + "/ps/index.php", "POST"});
        // True means cancelled. A redirect that keeps the POST method would send the form's body
        // on to the other host.
        EXPECT_TRUE(rig.Fake->FireBeforeBrowse(rig.Main->Identifier(), frame,
                                               {"https://jinde.example.cz/login", "POST", false, true}));
        EXPECT_EQ(rig.Session.Login().State(), TLoginState::lsIdle);
    }
}

}  // namespace
}  // namespace lorivan::session::test
