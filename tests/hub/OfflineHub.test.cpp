// The offline hub on fakes: binding, the routing table, reply delivery and Forget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "offline/OfflineHub.h"
#include "offline/StoreContract.h"
#include "tests/fakes/FakeRuntime.h"
#include "tests/fakes/FakeSystem.h"
#include "tests/hub/HubTestKit.h"

namespace lorivan::hubtest {
namespace {

using fakes::TFakeBrowser;
using offline::TOfflineHub;
using platform::TProcessMessage;

constexpr const char* kOrigin = "https://mail.example.cz";
// The account scope must be non-empty for any page to bind; NothingBindsWithoutAScope covers the
// empty case.
const std::string kScope(64, 'a');
// Tokens are 38 characters long: braces around hex groups of 8, 4, 4, 4 and 12. The refused cases
// below each break this form in one place.
constexpr const char* kTokenA = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D}";
constexpr const char* kTokenB = "{11111111-2222-4333-8444-555555555555}";

// One address for each page kind the hub tells apart: "web", "shell" and "detail". The last two
// share a path and differ only in the fragment, so the fragment alone makes a page a detail
// window.
const std::string kWebUrl = std::string(kOrigin) + "/ps/plugin-email-klient-schranka?x=1";
const std::string kShellUrl = std::string(kOrigin) + "/ps/posta-offline/index.html";
const std::string kDetailUrl = std::string(kOrigin) + "/ps/posta-offline/index.html#detail/acc/m1";

// One call of the hub's action callback. Equality is defaulted so that whole vectors of actions
// can be compared, order included.
struct TAction {
    platform::BrowserId Id;
    std::string Text;
    bool operator==(const TAction&) const = default;
};

// Builds the three string arguments the hub expects, in the order token, text, activation. An
// empty text asks for a binding; any other text is a request from a page already bound.
TProcessMessage Message(const std::string& token, const std::string& text,
                        const std::string& activation = "0") {
    return {offline::kOfflineMessage, {token, text, activation}};
}

// Builds a hub on fakes with the shell attached and an account applied, so a test can bind pages
// at once. Deferred work waits in the fake runtime until the test calls RunPendingTasks.
class HubTest : public ::testing::Test {
protected:
    HubTest() {
        offline::THubPlatform platform;
        platform.Runtime = &Runtime;
        platform.System = &System;
        // The lambda holds its own share of the book, so each client it makes records into the
        // same place the test reads.
        platform.CreateStoreClient = [book = Store] {
            return std::make_unique<TRecordingStore>(book);
        };
        // Captures the fixture, so the hub must not call back after Actions is destroyed; the
        // member order below sees to that.
        Hub = std::make_unique<TOfflineHub>(std::move(platform),
                                            [this](platform::BrowserId id, const std::string& a) {
                                                Actions.push_back({id, a});
                                            });
        // The probe takes a reference to the hub, so it can only be attached once the hub exists.
        Hub->AttachShell(std::make_unique<TShellProbe>(*Hub, Shell));
        Hub->ApplyAccount({kOrigin, kScope});
    }

    std::shared_ptr<TFakeBrowser> Browser(platform::BrowserId id) {
        return std::make_shared<TFakeBrowser>(Runtime, 0, id, false, 0, 0, "about:blank");
    }

    // Binds a page of `url` in browser `id` with `token`.
    std::shared_ptr<TPageFrame> Bind(const std::shared_ptr<TFakeBrowser>& browser,
                                     const std::string& url, const std::string& token,
                                     const std::string& key = {}) {
        // The identifier comes from the browser alone, so binding the same browser twice gives two
        // frame objects with equal identifiers, as with a reload. Only the token then tells the
        // documents apart.
        auto frame = std::make_shared<TPageFrame>("frame-" + std::to_string(browser->Identifier()),
                                                  url);
        // True means the message was claimed, not that a document was bound. Tests of failed
        // bindings use this helper too and check Document themselves.
        EXPECT_TRUE(Hub->Receive(browser, frame, Message(token, ""), key));
        return frame;
    }

    // Returns a copy taken under the lock, reply callbacks included. A test may keep it or call
    // its callbacks while the store goes on recording.
    std::vector<TSentPacket> Sent() {
        std::lock_guard lock(Store->Lock);
        return Store->Sent;
    }
    void ClearSent() {
        std::lock_guard lock(Store->Lock);
        Store->Sent.clear();
    }
    // Counts how often the document's event was signalled. The hub signals it when the document
    // ends, so 0 means still live and 1 means closed once.
    int Signals(const std::string& token) {
        return System.Signals(offline::DocumentEventName(token));
    }

    // Declared first because the runtime and the system are both built on it.
    fakes::TVirtualClock Clock;
    fakes::TFakeRuntime Runtime{Clock};
    fakes::TFakeSystem System{Clock};
    std::shared_ptr<TRecordingStore::TBook> Store = std::make_shared<TRecordingStore::TBook>();
    std::shared_ptr<TShellProbe::TBook> Shell = std::make_shared<TShellProbe::TBook>();
    // Filled during Receive for texts a page sends, but only from RunPendingTasks for reply heads
    // and posted actions.
    std::vector<TAction> Actions;
    // Declared last so that it is destroyed first, while the fakes, the books and Actions it
    // refers to still exist.
    std::unique_ptr<TOfflineHub> Hub;
};

// ---- binding ----

TEST_F(HubTest, EmptyTextBindsTheDocumentWithAnUnsignalledEvent) {
    auto browser = Browser(7);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    // Document returns a pointer into the hub's own state, so the lock is held for as long as doc
    // is read.
    std::lock_guard lock(Hub->HubLock());
    const offline::TOfflineDocument* doc = Hub->Document(7);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->Token, kTokenA);
    EXPECT_EQ(doc->FrameId, "frame-7");
    EXPECT_EQ(doc->Kind, "shell");
    EXPECT_TRUE(doc->Started.empty());
    EXPECT_NE(doc->Cancel, nullptr);
    EXPECT_EQ(Signals(kTokenA), 0);
    EXPECT_TRUE(Sent().empty());
}

// A second binding in the same browser ends the first document: its event is signalled and the
// store gets a CLOSE for the old token. The new document's event stays unsignalled.
TEST_F(HubTest, RebindingReplacesTheDocumentAndClosesTheOldOne) {
    auto browser = Browser(7);
    Bind(browser, kWebUrl, kTokenA);
    Bind(browser, kWebUrl, kTokenB);
    EXPECT_EQ(Signals(kTokenA), 1);
    EXPECT_EQ(Signals(kTokenB), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The packet layout is command, token, activation, kind, scope, origin and payload, parted by
    // bars. CLOSE has an empty payload, so the text ends with a bar, and it expects no reply.
    EXPECT_EQ(sent[0].Packet, "CLOSE|" + std::string(kTokenA) + "|0|web|" + kScope + "|" + kOrigin + "|");
    EXPECT_FALSE(sent[0].Reply);
    std::lock_guard lock(Hub->HubLock());
    EXPECT_EQ(Hub->Document(7)->Token, kTokenB);
}

// A document without its event is not kept. The later request therefore finds no binding and
// reaches no store, although the hub still claims the message.
TEST_F(HubTest, DocumentIsDiscardedWhenItsEventCannotBeCreated) {
    System.FailNamedEvents(true);
    auto browser = Browser(7);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    {
        // The block releases the lock before Receive is called again, since the hub takes the same
        // lock itself.
        std::lock_guard lock(Hub->HubLock());
        EXPECT_EQ(Hub->Document(7), nullptr);
    }
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, "{\"v\":1}"), {}));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(HubTest, OnlyTheOfflineMessageIsClaimed) {
    auto browser = Browser(7);
    auto frame = std::make_shared<TPageFrame>("f", kShellUrl);
    // The arguments are those of a valid binding, so only the message name can be the reason it is
    // left for others.
    EXPECT_FALSE(Hub->Receive(browser, frame, {"Lorivan.FocusMessage", {kTokenA, "", "0"}}, {}));
    // Claimed even when refused.
    EXPECT_TRUE(Hub->Receive(browser, frame, {offline::kOfflineMessage, {}}, {}));
    std::lock_guard lock(Hub->HubLock());
    EXPECT_EQ(Hub->Document(7), nullptr);
}

// A binding attempt with one thing wrong. The defaults describe a main frame in a window without a
// key of its own, so a case names only what it spoils.
struct TRefusedBinding {
    const char* Name;
    std::string Url;
    TProcessMessage Msg;
    bool MainFrame = true;
    std::string Key;
};

TRefusedBinding Refused(const char* name, std::string url, TProcessMessage msg,
                        bool mainFrame = true, std::string key = {}) {
    return {name, std::move(url), std::move(msg), mainFrame, std::move(key)};
}

class HubRefusedBinding : public HubTest, public ::testing::WithParamInterface<TRefusedBinding> {};

// Refusal is silent: the message is still claimed, and the only sign is that no document exists
// afterwards.
TEST_P(HubRefusedBinding, BindsNothing) {
    const auto& c = GetParam();
    auto browser = Browser(3);
    auto frame = std::make_shared<TPageFrame>("f3", c.Url, c.MainFrame);
    EXPECT_TRUE(Hub->Receive(browser, frame, c.Msg, c.Key));
    std::lock_guard lock(Hub->HubLock());
    EXPECT_EQ(Hub->Document(3), nullptr);
}

// The last group has 13 digits instead of 12, which makes 39 characters.
const std::string kLongToken = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3DD}";
// Each case breaks one condition and leaves the rest valid, so a failure points at one check.
// DetailBadFragment passes a key equal to its address, which leaves the space in "a b" as the
// reason rather than a key mismatch. ShellWithQuery is refused although the web page binds with a
// query.
INSTANTIATE_TEST_SUITE_P(
    Hub, HubRefusedBinding,
    ::testing::Values(
        Refused("TokenTooShort", kShellUrl, Message("{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3}", "")),
        Refused("TokenTooLong", kShellUrl, Message(kLongToken, "")),
        Refused("TokenWithG", kShellUrl, Message("{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3G}", "")),
        Refused("TokenWithoutBraces", kShellUrl, Message("(0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D)", "")),
        Refused("TwoArguments", kShellUrl, {offline::kOfflineMessage, {kTokenA, ""}}),
        Refused("FourArguments", kShellUrl, {offline::kOfflineMessage, {kTokenA, "", "0", "x"}}),
        Refused("NumberArgument", kShellUrl, {offline::kOfflineMessage, {kTokenA, int64_t{0}, "0"}}),
        Refused("SubFrame", kShellUrl, Message(kTokenA, ""), false),
        Refused("OtherOrigin", "https://other.example.cz/ps/posta-offline/index.html", Message(kTokenA, "")),
        Refused("OtherPath", std::string(kOrigin) + "/ps/jine.html", Message(kTokenA, "")),
        Refused("ShellWithQuery", kShellUrl + "?a=1", Message(kTokenA, "")),
        Refused("DetailOfAnotherKey", kDetailUrl, Message(kTokenA, ""), true,
                        std::string(kOrigin) + "/ps/posta-offline/index.html#detail/acc/m2"),
        Refused("DetailBadFragment", std::string(kOrigin) + "/ps/posta-offline/index.html#detail/a b/c",
                        Message(kTokenA, ""), true,
                        std::string(kOrigin) + "/ps/posta-offline/index.html#detail/a b/c")),
    [](const auto& info) { return std::string(info.param.Name); });

// A detail page binds only when the key passed to Receive equals its full address, fragment
// included. DetailOfAnotherKey above is the opposite case, with m1 shown and m2 as the key.
TEST_F(HubTest, DetailWindowBindsWhenItShowsItsOwnKey) {
    auto browser = Browser(4);
    Bind(browser, kDetailUrl, kTokenA, kDetailUrl);
    std::lock_guard lock(Hub->HubLock());
    ASSERT_NE(Hub->Document(4), nullptr);
    EXPECT_EQ(Hub->Document(4)->Kind, "detail");
}

// A bound message window whose page moved on to another message (a fragment change, so
// no new binding) is not served until it shows its own key again.
TEST_F(HubTest, DetailWindowThatLeftItsOwnKeyIsNotServed) {
    auto browser = Browser(4);
    auto frame = Bind(browser, kDetailUrl, kTokenA, kDetailUrl);
    frame->SetUrl(std::string(kOrigin) + "/ps/posta-offline/index.html#detail/acc/m2");
    // Both kinds of text are tried while the page shows m2: one that would go to the store and one
    // that would become an action. Neither may get through.
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, "{\"n\":1}"), kDetailUrl));
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, "CLOSE_OK"), kDetailUrl));
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Actions.empty());
    frame->SetUrl(kDetailUrl);
    // Back on its own key, the page is served under the old binding without binding again. The
    // payload with n 2 shows that the earlier request was dropped, not held back.
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, "{\"n\":2}"), kDetailUrl));
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].Fields().Payload, "{\"n\":2}");
}

TEST_F(HubTest, NothingBindsWithoutAScope) {
    // Replaces the account the fixture applied, keeping the origin, so the empty scope is the only
    // difference from a binding that works.
    Hub->ApplyAccount({kOrigin, ""});
    auto browser = Browser(7);
    Bind(browser, kShellUrl, kTokenA);
    std::lock_guard lock(Hub->HubLock());
    EXPECT_EQ(Hub->Document(7), nullptr);
}

TEST_F(HubTest, OversizedTextIsIgnoredAndTheLimitItselfPasses) {
    auto browser = Browser(7);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    // The limit is 33554432 characters, which is 32 times 1024 times 1024, and it is inclusive:
    // one more is dropped without a packet. The text matches no routing row, so the one that
    // passes goes out as RPC.
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, std::string(33554433, 'x')), {}));
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, std::string(33554432, 'x')), {}));
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].Fields().Command, "RPC");
}

// ---- texts from a bound page that do not match it ----

TEST_F(HubTest, TextsOfAnotherTokenFrameOrKindAreIgnored) {
    // A text is served only if the browser has a document and the token, the frame identifier and
    // the page kind all match it. Each refused message below spoils one or more of these, and the
    // single accepted one shows that the refusals did not end the binding.
    auto browser = Browser(7);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenB, "{}"), {}));
    auto otherFrame = std::make_shared<TPageFrame>("frame-other", kShellUrl);
    EXPECT_TRUE(Hub->Receive(browser, otherFrame, Message(kTokenA, "{}"), {}));
    // Same frame, now showing the settings view: still "shell", accepted.
    frame->SetUrl(kShellUrl + "#settings");
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, "{\"ok\":1}"), {}));
    // Same frame, now a detail address (a kind of its own): ignored.
    frame->SetUrl(kDetailUrl);
    EXPECT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, "{}"), kDetailUrl));
    // The frame and token belong to browser 7, so nothing is bound under 8 and the text is
    // ignored.
    auto unbound = Browser(8);
    EXPECT_TRUE(Hub->Receive(unbound, frame, Message(kTokenA, "{}"), kDetailUrl));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Fields().Payload, "{\"ok\":1}");
    EXPECT_TRUE(Actions.empty());
}

// ---- routing ----

struct TRouteCase {
    const char* Name;
    std::string Kind;  // "web", "shell", "detail"
    std::string Text;
    std::string Activation;
    std::vector<std::string> Commands;  // store packets, in order
    bool ActionExpected;
    bool CheckShellExpected = false;
};

class HubRouting : public HubTest, public ::testing::WithParamInterface<TRouteCase> {};

// Binding sends nothing to the store, so the packets, actions and checks found afterwards all come
// from the one text.
TEST_P(HubRouting, RoutesByTheFirstMatchingRow) {
    const auto& c = GetParam();
    const std::string url = c.Kind == "web" ? kWebUrl : c.Kind == "shell" ? kShellUrl : kDetailUrl;
    auto browser = Browser(9);
    auto frame = Bind(browser, url, kTokenA, c.Kind == "detail" ? kDetailUrl : "");
    ASSERT_TRUE(Hub->Receive(browser, frame, Message(kTokenA, c.Text, c.Activation),
                             c.Kind == "detail" ? kDetailUrl : ""));
    std::vector<std::string> commands;
    for (const auto& packet : Sent()) commands.push_back(packet.Fields().Command);
    EXPECT_EQ(commands, c.Commands);
    // The action carries the whole text unchanged and the sending browser's id. It has already
    // arrived here without RunPendingTasks, so these actions are made during Receive.
    if (c.ActionExpected)
        EXPECT_EQ(Actions, (std::vector<TAction>{{9, c.Text}}));
    else
        EXPECT_TRUE(Actions.empty());
    EXPECT_EQ(Shell->Checks, c.CheckShellExpected ? 1 : 0);
    for (const auto& packet : Sent()) {
        const auto fields = packet.Fields();
        EXPECT_EQ(fields.Token, kTokenA);
        EXPECT_EQ(fields.Kind, c.Kind);
        EXPECT_EQ(fields.Scope, kScope);
        EXPECT_EQ(fields.Origin, kOrigin);
        // RPC is the one command that expects an answer: it carries the page's text whole and a
        // reply callback. The other commands are sent with activation "0" and no callback,
        // whatever the page passed.
        if (fields.Command == "RPC") {
            EXPECT_EQ(fields.Payload, c.Text);
            EXPECT_TRUE(packet.Reply);
        } else {
            EXPECT_EQ(fields.Activation, "0");
            EXPECT_FALSE(packet.Reply);
        }
    }
}

// Fills up with the digit 1 to an exact length: "SYNC_TIMING/" has 12 characters, so a length of
// 384 adds 372. The length must not be below the prefix size, or the unsigned subtraction wraps
// round.
std::string Padded(const std::string& prefix, std::size_t length) {
    return prefix + std::string(length - prefix.size(), '1');
}

using V = std::vector<std::string>;
// Rows pair an accepted text with near misses on kind, length or activation, and a near miss falls
// through to RPC. An error state from a web page is traced and then routed on: at 24 characters it
// also becomes an action, while at 141 it passes the limit of 140, so TRACE is followed by RPC.
// The trailing space in "ONLINE " shows that commands match exactly.
INSTANTIATE_TEST_SUITE_P(
    Hub, HubRouting,
    ::testing::Values(
        TRouteCase{"OnlineFromDetail", "detail", "ONLINE", "0", {}, false, true},
        TRouteCase{"OnlineWithSpaceIsARequest", "web", "ONLINE ", "0", V{"RPC"}, false},
        TRouteCase{"DiagnosticsActivatedShell", "shell", "OPEN_DIAGNOSTICS", "1", {}, true},
        TRouteCase{"DiagnosticsWithoutActivation", "shell", "OPEN_DIAGNOSTICS", "0", V{"RPC"}, false},
        TRouteCase{"DiagnosticsFromWeb", "web", "OPEN_DIAGNOSTICS", "1", V{"RPC"}, false},
        TRouteCase{"TimingAtLimit", "web", Padded("SYNC_TIMING/", 384), "0", V{"MEASURE"}, false},
        TRouteCase{"TimingOverLimit", "web", Padded("SYNC_TIMING/", 385), "0", V{"RPC"}, false},
        TRouteCase{"StateErrorFromWeb", "web", "SYNC_STATE/error/0/0/0/0", "0", V{"TRACE"}, true},
        TRouteCase{"LongStateErrorFromWeb", "web", Padded("SYNC_STATE/error/", 141), "0",
                   V{"TRACE", "RPC"}, false},
        TRouteCase{"StateErrorFromShell", "shell", "SYNC_STATE/error/0/0/0/0", "0", V{"RPC"}, false},
        TRouteCase{"AuthFromShell", "shell", "SYNC_AUTH", "0", {}, true},
        TRouteCase{"AuthFromWeb", "web", "SYNC_AUTH", "0", {}, true},
        TRouteCase{"AuthFromDetail", "detail", "SYNC_AUTH", "0", V{"RPC"}, false},
        TRouteCase{"OpenOnlineFromShell", "shell", "OPEN_ONLINE", "0", {}, true},
        TRouteCase{"OpenOnlineFromWeb", "web", "OPEN_ONLINE", "0", V{"RPC"}, false},
        TRouteCase{"NetLostFromWeb", "web", "NET_LOST", "0", {}, true},
        TRouteCase{"NetLostFromShell", "shell", "NET_LOST", "0", V{"RPC"}, false},
        TRouteCase{"StateAtLimit", "web", Padded("SYNC_STATE/ok/", 140), "0", {}, true},
        TRouteCase{"StateOverLimit", "web", Padded("SYNC_STATE/ok/", 141), "0", V{"RPC"}, false},
        TRouteCase{"StateFromShell", "shell", "SYNC_STATE/ok/1/0/0/0", "0", V{"RPC"}, false},
        TRouteCase{"CloseOkFromDetail", "detail", "CLOSE_OK", "0", {}, true},
        TRouteCase{"CloseFailedFromShell", "shell", "CLOSE_FAILED", "0", {}, true},
        TRouteCase{"EnvelopeGoesToTheStore", "shell", "{\"v\":1,\"id\":\"1\",\"method\":\"list\",\"args\":{}}",
                   "1", V{"RPC"}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// MEASURE passes on just what follows "SYNC_TIMING/". The trace of an error state instead has a
// fixed payload, so the "/1" the page sent does not show up in it.
TEST_F(HubTest, MeasureCarriesTheTextAfterItsPrefix) {
    auto browser = Browser(2);
    auto frame = Bind(browser, kWebUrl, kTokenA);
    Hub->Receive(browser, frame, Message(kTokenA, "SYNC_TIMING/{\"ms\":5}"), {});
    Hub->Receive(browser, frame, Message(kTokenA, "SYNC_STATE/error/1"), {});
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Packet,
              "MEASURE|" + std::string(kTokenA) + "|0|web|" + kScope + "|" + kOrigin + "|{\"ms\":5}");
    EXPECT_EQ(sent[1].Fields().Payload, R"({"step":"cycle","code":"sync_error"})");
}

// Drag decides whether the request text contains a true drag flag, ButtonDown is what the fake
// system reports, and Expected is the activation field of the resulting packet.
struct TActivationCase {
    const char* Name;
    std::string Sent;
    bool Drag;
    bool ButtonDown;
    std::string Expected;
};

class HubActivation : public HubTest, public ::testing::WithParamInterface<TActivationCase> {};

// The hub does not forward the page's word as it is. "1" becomes "2" only when the request asks
// for a drag and the left button is down; "1" and "2" otherwise stay, and any other word tried
// here becomes "0".
TEST_P(HubActivation, IsNormalisedForTheStore) {
    const auto& c = GetParam();
    System.SetLeftMouseButtonDown(c.ButtonDown);
    auto browser = Browser(5);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    const std::string text = c.Drag ? R"({"v":1,"args":{"drag":true}})" : R"({"v":1,"args":{}})";
    Hub->Receive(browser, frame, Message(kTokenA, text, c.Sent), {});
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].Fields().Activation, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hub, HubActivation,
    ::testing::Values(TActivationCase{"DragWithButtonDown", "1", true, true, "2"},
                      TActivationCase{"DragWithButtonUp", "1", true, false, "1"},
                      TActivationCase{"NoDragWithButtonDown", "1", false, true, "1"},
                      TActivationCase{"DragWithoutActivation", "0", true, true, "0"},
                      TActivationCase{"UnknownWord", "yes", false, false, "0"},
                      TActivationCase{"EmptyWord", "", true, true, "0"},
                      TActivationCase{"TwoKept", "2", false, false, "2"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- replies ----

class HubReplies : public HubTest {
protected:
    // Binds browser `id`, sends one request and returns its reply callback.
    offline::TOfflineResult Request(const std::shared_ptr<TFakeBrowser>& browser,
                                    const std::shared_ptr<TPageFrame>& frame,
                                    const std::string& token) {
        // The page must already be bound with this token; otherwise nothing is recorded and the
        // count check below fails.
        const std::size_t before = Sent().size();
        Hub->Receive(browser, frame, Message(token, R"({"v":1,"id":"r"})"), {});
        const auto sent = Sent();
        EXPECT_EQ(sent.size(), before + 1);
        // The callback is a copy, so the caller can run it after a rebinding, after Forget or even
        // after the hub is destroyed.
        return sent.back().Reply;
    }
};

// A raw store reply with its two possible effects: a script for the page and an action for the
// host. Either may be missing.
struct TReplyCase {
    const char* Name;
    std::string Reply;
    std::string Script;  // empty: none
    std::vector<std::string> Actions;
};

class HubReplyShapes : public HubReplies, public ::testing::WithParamInterface<TReplyCase> {};

// The reply is cut at its first bar. The head becomes an action and the body becomes the argument
// of the page's receiver; an empty part has no effect.
TEST_P(HubReplyShapes, SplitsHeadAndBody) {
    const auto& c = GetParam();
    auto browser = Browser(6);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    auto reply = Request(browser, frame, kTokenA);
    reply(c.Reply);
    EXPECT_TRUE(frame->Executed.empty()) << "delivery belongs to the runtime's UI thread";
    // The callback only queues work. The script and the action both appear once the runtime's
    // queue is run.
    Runtime.RunPendingTasks();
    if (c.Script.empty()) {
        EXPECT_TRUE(frame->Executed.empty());
    } else {
        ASSERT_EQ(frame->Executed.size(), 1u);
        EXPECT_EQ(frame->Executed[0].Code, c.Script);
        EXPECT_EQ(frame->Executed[0].ScriptUrl, kShellUrl);
        EXPECT_EQ(frame->Executed[0].StartLine, 0);
    }
    std::vector<std::string> actions;
    for (const auto& action : Actions) {
        EXPECT_EQ(action.Id, 6);
        actions.push_back(action.Text);
    }
    EXPECT_EQ(actions, c.Actions);
}

// The start of the call into the page. The receiver's name includes the token, so it belongs to
// one document, and the optional call makes it a no-op in a page that has not defined it.
const std::string kReceiver = std::string("window[\"__lvReceive") + kTokenA + "\"]?.(";
// "SYNC_META/1/2|x|y" shows the cut at the first bar: the later one stays in the body "x|y". The
// head "disk" is special, as it adds a second argument, true, instead of an action. In the last
// row the quote, newline, U+2028 and backslash are escaped, while the closing script tag passes
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Hub, HubReplyShapes,
    ::testing::Values(
        TReplyCase{"PlainAnswer", R"(|{"v":1,"id":"r","ok":true})",
                   kReceiver + R"("{\"v\":1,\"id\":\"r\",\"ok\":true}");)", {}},
        TReplyCase{"NoBarIsAllBody", R"({"a":"b"})", kReceiver + R"("{\"a\":\"b\"}");)", {}},
        TReplyCase{"DiskMarksTheReplyLost", R"(disk|{"code":"location"})",
                   kReceiver + R"("{\"code\":\"location\"}",true);)", {}},
        TReplyCase{"LockWithoutBody", "lock|", "", {"lock"}},
        TReplyCase{"RefreshWithBody", "refresh|{}", kReceiver + R"("{}");)", {"refresh"}},
        TReplyCase{"PopupKey", "popup/acc/m1|", "", {"popup/acc/m1"}},
        TReplyCase{"SyncMeta", "SYNC_META/1/2|x|y", kReceiver + R"("x|y");)", {"SYNC_META/1/2"}},
        TReplyCase{"EmptyHeadEmptyBody", "|", "", {}},
        TReplyCase{"BodyIsEscapedForScript", "|\"</script>\n\u2028\\",
                   kReceiver + "\"\\\"</script>\\n\\u2028\\\\\");", {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HubReplies, ReplyReachesOnlyTheDocumentThatAsked) {
    auto first = Browser(1);
    auto second = Browser(2);
    auto frameOne = Bind(first, kShellUrl, kTokenA);
    auto frameTwo = Bind(second, kWebUrl, kTokenB);
    auto replyOne = Request(first, frameOne, kTokenA);
    auto replyTwo = Request(second, frameTwo, kTokenB);
    // Answered in the opposite order to the requests, so matching replies to pages by arrival
    // order would fail here.
    replyTwo("|two");
    replyOne("|one");
    Runtime.RunPendingTasks();
    ASSERT_EQ(frameOne->Executed.size(), 1u);
    ASSERT_EQ(frameTwo->Executed.size(), 1u);
    EXPECT_NE(frameOne->Executed[0].Code.find(kTokenA), std::string::npos);
    EXPECT_NE(frameOne->Executed[0].Code.find("\"one\""), std::string::npos);
    EXPECT_NE(frameTwo->Executed[0].Code.find(kTokenB), std::string::npos);
    EXPECT_NE(frameTwo->Executed[0].Code.find("\"two\""), std::string::npos);
}

TEST_F(HubReplies, RepliesReadyTogetherReachThePageInOneScriptInOrder) {
    auto browser = Browser(1);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    auto first = Request(browser, frame, kTokenA);
    auto second = Request(browser, frame, kTokenA);
    auto third = Request(browser, frame, kTokenA);
    auto fourth = Request(browser, frame, kTokenA);
    first("|one");
    second("disk|two");
    third("refresh|three");  // its head acts only after the page has its answer
    fourth("|four");
    Runtime.RunPendingTasks();

    // Four replies make two scripts. The first three are joined, and the third closes the batch
    // because its head must act after its body is delivered; the fourth then starts a new script.
    ASSERT_EQ(frame->Executed.size(), 2u);
    const std::string joined = frame->Executed[0].Code;
    const std::string call = kReceiver;
    // Each call of a joined script is guarded: a handler that throws does not cost the
    // page its later answers.
    EXPECT_EQ(joined, "try{" + call + "\"one\")}catch(e){}try{" + call + "\"two\",true)}catch(e){}try{" +
                          call + "\"three\")}catch(e){}");
    // A script with a single call is written without the try guard.
    EXPECT_EQ(frame->Executed[1].Code, call + "\"four\");");
    ASSERT_EQ(Actions.size(), 1u);
    EXPECT_EQ(Actions[0].Text, "refresh");
}

TEST_F(HubReplies, JoinedRepliesStayWithTheirOwnPage) {
    auto first = Browser(1);
    auto second = Browser(2);
    auto frameOne = Bind(first, kShellUrl, kTokenA);
    auto frameTwo = Bind(second, kWebUrl, kTokenB);
    auto a1 = Request(first, frameOne, kTokenA);
    auto a2 = Request(first, frameOne, kTokenA);
    auto a3 = Request(first, frameOne, kTokenA);
    auto b1 = Request(second, frameTwo, kTokenB);
    auto stale = Request(second, frameTwo, kTokenB);
    // Queued as a1, b1, a2. Only neighbouring replies of the same page may be joined, so b1 splits
    // the two for the first page into separate scripts.
    a1("|a1");
    b1("|b1");
    a2("|a2");
    Runtime.RunPendingTasks();
    ASSERT_EQ(frameOne->Executed.size(), 2u) << "another page's answer in between keeps the order";
    EXPECT_EQ(frameOne->Executed[0].Code, kReceiver + "\"a1\");");
    EXPECT_EQ(frameOne->Executed[1].Code, kReceiver + "\"a2\");");
    ASSERT_EQ(frameTwo->Executed.size(), 1u);
    EXPECT_NE(frameTwo->Executed[0].Code.find("\"b1\""), std::string::npos);

    Bind(second, kWebUrl, "{22222222-3333-4444-8555-666666666666}");  // the second page reloaded
    // Its document was replaced just above, so it is dropped, while a3, queued behind it for the
    // other page, must still arrive.
    stale("|late");
    a3("|a3");
    Runtime.RunPendingTasks();
    EXPECT_EQ(frameTwo->Executed.size(), 1u) << "a reply of a replaced document is dropped";
    ASSERT_EQ(frameOne->Executed.size(), 3u);
    EXPECT_EQ(frameOne->Executed[2].Code, kReceiver + "\"a3\");");
}

// The new page has the same browser, frame identifier and address, so only the token shows that
// the reply belongs to the old document. Its head "lock" must be dropped together with its body.
TEST_F(HubReplies, ReplyForAReplacedDocumentIsDropped) {
    auto browser = Browser(1);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    auto stale = Request(browser, frame, kTokenA);
    Bind(browser, kShellUrl, kTokenB);  // a reload
    stale("lock|{\"late\":true}");
    Runtime.RunPendingTasks();
    EXPECT_TRUE(frame->Executed.empty());
    EXPECT_TRUE(Actions.empty());
}

// The match is checked again at delivery, not only when the request is made. The reply used has
// both a head and a body, so a missed check would show as an action, a script or both.
TEST_F(HubReplies, ReplyIsDroppedWhenThePageNoLongerMatches) {
    auto browser = Browser(1);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    auto reply = Request(browser, frame, kTokenA);
    auto second = Request(browser, frame, kTokenA);
    auto third = Request(browser, frame, kTokenA);

    frame->SetUrl(kWebUrl);  // another kind of page now
    reply("refresh|{}");
    Runtime.RunPendingTasks();
    // The address is put back before the frame is made invalid, and the frame before the browser
    // is closed, so each reply meets just one reason to be dropped.
    frame->SetUrl(kShellUrl);
    frame->SetValid(false);  // the frame went away
    second("refresh|{}");
    Runtime.RunPendingTasks();
    frame->SetValid(true);
    browser->Invalidate();  // the browser closed
    third("refresh|{}");
    Runtime.RunPendingTasks();
    EXPECT_TRUE(frame->Executed.empty());
    EXPECT_TRUE(Actions.empty());
}

// Forget removes the document while its request is still open, so the late answer finds nobody to
// go to.
TEST_F(HubReplies, ReplyAfterForgetIsDropped) {
    auto browser = Browser(1);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    auto reply = Request(browser, frame, kTokenA);
    Hub->Forget(1);
    reply("|late");
    Runtime.RunPendingTasks();
    EXPECT_TRUE(frame->Executed.empty());
}

TEST_F(HubReplies, ReplyAfterTheHubIsGoneDoesNothing) {
    auto browser = Browser(1);
    auto frame = Bind(browser, kShellUrl, kTokenA);
    auto reply = Request(browser, frame, kTokenA);
    // The recorded callback outlives the hub, as a store answering late would hold it. Calling it
    // must neither reach the destroyed hub nor leave a task with any effect.
    Hub.reset();
    reply("refresh|{}");
    Runtime.RunPendingTasks();
    EXPECT_TRUE(frame->Executed.empty());
    EXPECT_TRUE(Actions.empty());
}

// ---- Forget and the end ----

TEST_F(HubTest, ForgetSignalsClosesAndUnpins) {
    auto browser = Browser(7);
    Bind(browser, kDetailUrl, kTokenA, kDetailUrl);
    Hub->Forget(7);
    EXPECT_EQ(Signals(kTokenA), 1);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The kind in the packet is "detail", so it describes the document being closed.
    EXPECT_EQ(sent[0].Packet,
              "CLOSE|" + std::string(kTokenA) + "|0|detail|" + kScope + "|" + kOrigin + "|");
    EXPECT_EQ(Shell->Unpinned, (std::vector<platform::BrowserId>{7}));
    {
        std::lock_guard lock(Hub->HubLock());
        EXPECT_EQ(Hub->Document(7), nullptr);
    }
    // A browser without a document: its pin goes, nothing is sent.
    Hub->Forget(8);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Shell->Unpinned, (std::vector<platform::BrowserId>{7, 8}));
}

// Tearing down differs from Forget: each document's event is signalled, so waiting work can stop,
// but no CLOSE is sent. The counts and packets stay readable because the fixture owns the fake
// system and the book.
TEST_F(HubTest, DestroyingTheHubSignalsEveryDocumentWithoutClose) {
    Bind(Browser(1), kShellUrl, kTokenA);
    Bind(Browser(2), kWebUrl, kTokenB);
    Hub.reset();
    EXPECT_EQ(Signals(kTokenA), 1);
    EXPECT_EQ(Signals(kTokenB), 1);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(HubTest, OnlineAsksTheShellUnderTheHubLock) {
    auto browser = Browser(7);
    auto frame = Bind(browser, kWebUrl, kTokenA);
    Hub->Receive(browser, frame, Message(kTokenA, "ONLINE"), {});
    EXPECT_EQ(Shell->Checks, 1);
    // Shows that the shell is asked while the hub holds its lock, so a real CheckShell must not
    // wait for another thread that needs that lock.
    EXPECT_TRUE(Shell->LockHeldInCheck);
    // No page was bound in browser 3, so the hub passes the question to the shell without needing
    // a document.
    EXPECT_EQ(Hub->ShellInfo(3), "bundle for 3");
}

// PostAction only queues: the callback must not run inside the call. Id 0 belongs to no browser
// here, and the action still arrives, so no document is needed.
TEST_F(HubTest, PostedActionsRunOnTheUiQueue) {
    Hub->PostAction(0, "lock");
    EXPECT_TRUE(Actions.empty());
    Runtime.RunPendingTasks();
    EXPECT_EQ(Actions, (std::vector<TAction>{{0, "lock"}}));
}

}  // namespace
}  // namespace lorivan::hubtest
