// Page titles reach the client for pop-ups as for the main browser: a pop-up's first page
// takes over the window of its initial empty document (same origin), so anything the page
// scripts of that empty document set up watches a document that is no longer shown.
#include "platform/cdp/PageTitle.h"
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

std::optional<TResourceResponse> ServeTitledPages(const TResourceRequest& request) {
    const std::string path = request.Url.substr(0, request.Url.find('?'));
    if (path == kAppOrigin + "/opener")
        return HtmlResponse("<!doctype html><title>Schránka</title><p>seznam</p>");
    if (path == kAppOrigin + "/message")
        return HtmlResponse("<!doctype html><meta charset=utf-8><title>Podklady k poradě – Pošta</title>"
                            "<p>zpráva</p>");
    if (path == kAppOrigin + "/untitled") return HtmlResponse("<!doctype html><p>bez titulku</p>");
    if (path == kAppOrigin + "/late")
        return HtmlResponse("<!doctype html><title>Načítání</title><button id=rename "
                            "onclick=\"document.title = 'Faktura za listopad'\">přejmenovat</button>");
    return std::nullopt;
}

// The last title the client was told for `browser` once `expected` arrived, or the last one.
std::string TitleOf(TTestClient& client, BrowserId browser, const std::string& expected, size_t from = 0) {
    auto event = client.WaitFor(
        [&](const TEvent& e) { return e.Kind == "title" && e.Browser == browser && e.Text == expected; }, 10000,
        from);
    if (event) return event->Text;
    std::string last = "(none)";
    for (const TEvent& e : client.Events())
        if (e.Kind == "title" && e.Browser == browser) last = e.Text;
    return last;
}

BrowserId OpenPopup(TBrowserSession& session, const std::string& url) {
    const size_t from = session.Client().EventCount();
    session.Eval("window.open(" + json(url).dump() + ", 'detail', 'popup=yes,width=900,height=700'); 0", 0, true);
    auto created = session.Client().WaitFor(
        [&](const TEvent& e) { return e.Kind == "created" && e.Browser != session.Id(); }, 10000, from);
    return created ? created->Browser : 0;
}

TEST(PopupTitles, APopupsPageTitleIsReportedForThePopup) {
    struct TCase {
        std::string Url;
        std::string Title;
    };
    // A page of the opener's origin takes over the pop-up's first window; one of another
    // origin gets a window of its own.
    const std::vector<TCase> cases = {
        {kAppOrigin + "/message?id=1", "Podklady k poradě – Pošta"},
        {TRuntimeWorld::Get().ServerOrigin() + "/landing?from=popup", "Landing"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        TBrowserSession session;
        session.Client().Serve = ServeTitledPages;
        ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/opener"));
        EXPECT_EQ(TitleOf(session.Client(), session.Id(), "Schránka"), "Schránka");
        const BrowserId popup = OpenPopup(session, c.Url);
        ASSERT_NE(popup, 0);
        EXPECT_EQ(TitleOf(session.Client(), popup, c.Title), c.Title);
    }
}

TEST(PopupTitles, APopupWithoutATitleIsReportedByItsWholeAddress) {
    TBrowserSession session;
    session.Client().Serve = ServeTitledPages;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/opener"));
    const BrowserId popup = OpenPopup(session, kAppOrigin + "/untitled?ucet=a1");
    ASSERT_NE(popup, 0);
    const std::string address = kAppOrigin + "/untitled?ucet=a1";
    EXPECT_EQ(TitleOf(session.Client(), popup, address), address);
    // Never the address as Chromium displays it, which would pass for a title.
    for (const TEvent& e : session.Client().Events())
        if (e.Kind == "title" && e.Browser == popup)
            EXPECT_TRUE(e.Text.empty() || e.Text == address) << e.Text;
}

TEST(PopupTitles, TheTargetListsAddressTitlesAreToldFromPageTitles) {
    using platform::cdp::ReportedTargetTitle;
    struct TCase {
        std::string Title, Url, Reported;
    };
    const std::vector<TCase> cases = {
        {"posta.example.cz/ps/okno.php?ucet=a1&ek_okno_zpravy=42", "https://posta.example.cz/ps/okno.php?ucet=a1&ek_okno_zpravy=42",
         "https://posta.example.cz/ps/okno.php?ucet=a1&ek_okno_zpravy=42"},
        {"posta.example.cz:8443/ps/", "https://posta.example.cz:8443/ps/", "https://posta.example.cz:8443/ps/"},
        {"posta.example.cz", "https://posta.example.cz/", "https://posta.example.cz/"},
        {"posta.example.cz/ps/složka", "https://posta.example.cz/ps/slo%C5%BEka", "https://posta.example.cz/ps/slo%C5%BEka"},
        {"example.org/", "http://example.org/", "http://example.org/"},
        {"about:blank", "about:blank", "about:blank"},
        {"data:text/html,<p>x", "data:text/html,<p>x", "data:text/html,<p>x"},
        // Titles the page set stay, also one that names a host.
        {"Pošta – zpráva", "https://posta.example.cz/ps/okno.php", "Pošta – zpráva"},
        {"posta.example.cz", "https://posta.example.cz/ps/", "posta.example.cz"},
        {"", "https://posta.example.cz/ps/", ""},
        {"Bez adresy", "", "Bez adresy"},
    };
    for (const TCase& c : cases) EXPECT_EQ(ReportedTargetTitle(c.Title, c.Url), c.Reported) << c.Title << " / " << c.Url;
}

TEST(PopupTitles, ATitleThePopupsPageChangesLaterIsReported) {
    TBrowserSession session;
    session.Client().Serve = ServeTitledPages;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/opener"));
    const BrowserId popup = OpenPopup(session, kAppOrigin + "/late");
    ASSERT_NE(popup, 0);
    ASSERT_EQ(TitleOf(session.Client(), popup, "Načítání"), "Načítání");
    const size_t from = session.Client().EventCount();
    ASSERT_TRUE(session.WaitForScript("!!document.getElementById('rename')", 10000, popup));
    ASSERT_TRUE(session.Click("#rename", popup));
    EXPECT_EQ(TitleOf(session.Client(), popup, "Faktura za listopad", from), "Faktura za listopad");

    // A later page in the same pop-up is a document of its own: its title comes too.
    const size_t next = session.Client().EventCount();
    session.Eval("location.href = '/message?id=2'; 0", popup);
    EXPECT_EQ(TitleOf(session.Client(), popup, "Podklady k poradě – Pošta", next), "Podklady k poradě – Pošta");
}

TEST(PopupTitles, TheMainBrowsersTitlesStillComeOncePerChange) {
    TBrowserSession session;
    session.Client().Serve = ServeTitledPages;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/late"));
    ASSERT_EQ(TitleOf(session.Client(), session.Id(), "Načítání"), "Načítání");
    ASSERT_TRUE(session.Click("#rename"));
    ASSERT_EQ(TitleOf(session.Client(), session.Id(), "Faktura za listopad"), "Faktura za listopad");
    // The same title set again is no change.
    session.Eval("document.title = 'Faktura za listopad'; document.title = 'Faktura za listopad'; 0");
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/opener"));
    ASSERT_EQ(TitleOf(session.Client(), session.Id(), "Schránka"), "Schránka");
    int renamed = 0;
    for (const TEvent& e : session.Client().Events())
        if (e.Kind == "title" && e.Browser == session.Id() && e.Text == "Faktura za listopad") ++renamed;
    EXPECT_EQ(renamed, 1);
}

}  // namespace
}  // namespace lorivan::tests
