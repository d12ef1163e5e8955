/*
 * Serves the HTML side of the webmail: the login form, the mailbox and single-message pages,
 * logout, attachment downloads and the small reports that the page script posts back.
 * RegisterWebPages binds the paths to handlers that share one TContext. The page, login and
 * download handlers first let a configured fault take over the response, and those that need a
 * user then look up the session from the cookie and redirect to the login page without one. Login
 * creates that session and Logout removes it. HTML is put together from strings, so each piece of
 * data has to be escaped where it is inserted.
 */
#include "tools/webmail/WebPages.h"

#include <set>

#include "tools/webmail/Certificate.h"
#include "tools/webmail/Content.h"
#include "tools/webmail/Digest.h"
#include "tools/webmail/PlainFaults.h"
#include "tools/webmail/Replies.h"
#include "tools/webmail/Wire.h"

namespace lorivan::webmail {

namespace {

// "standard" has no branch of its own in LoginPageHtml and gets the final else. A name added here
// without a branch there would pass IsLoginVariant and still show the standard form.
const std::set<std::string> kVariants = {"standard", "legacy", "two-passwords", "new-password",
                                         "get-form", "foreign-action", "two-forms"};
// Login tests for "direct", "foreign-307" and "found"; "see-other" is what remains and gives
// status 303.
const std::set<std::string> kRedirects = {"see-other", "found", "direct", "foreign-307"};

// Page puts this block into the head of each document it builds. The class names and ids must stay
// in step with the markup below; "nove", for instance, is what makes unread rows bold.
const char kStyle[] =
    "<style>body{font-family:Arial,sans-serif;margin:0;background:#f4f5f7;color:#222}"
    "header{background:#1f4e79;color:#fff;padding:10px 16px;display:flex;gap:16px;align-items:center}"
    "header a{color:#fff}main{padding:16px}form.ek-login{background:#fff;max-width:360px;padding:20px;"
    "margin:40px auto;border-radius:6px;box-shadow:0 1px 4px #0003}label{display:block;margin:10px 0}"
    "input{width:100%;padding:6px;box-sizing:border-box}button{padding:8px 16px}"
    ".ek-err{color:#b00020}#ek-schranka-root{display:grid;grid-template-columns:220px 1fr;gap:16px}"
    "nav a{display:block;padding:3px 0}table{border-collapse:collapse;width:100%;background:#fff}"
    "td{border-bottom:1px solid #ddd;padding:4px 8px}tr.nove td{font-weight:bold}"
    ".ek-nahled{background:#fff;padding:12px;margin-top:16px;white-space:pre-wrap;overflow-wrap:anywhere}"
    "a.ek-priloha{display:inline-block;margin:4px;padding:4px 8px;background:#e8eef5;border-radius:4px}</style>";

// Only the title is escaped here. The body goes in as markup, so callers must have escaped the
// data inside it.
std::string Page(const std::string& title, const std::string& body) {
    return "<!doctype html><html lang=\"cs\"><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
           "</title>" + kStyle + "</head><body>" + body + "</body></html>";
}

// Of the arguments only the action is escaped; the others are inserted as they are and must be
// fixed markup. The field names "login" and "password" are the ones that Login reads.
std::string LoginForm(const std::string& id, const std::string& method, const std::string& action,
                      const std::string& userAttributes, const std::string& passwordAttributes,
                      const std::string& extra, const std::string& button) {
    return "<form class=\"ek-login\" id=\"" + id + "\" method=\"" + method + "\" action=\"" + HtmlEscape(action) +
           "\"><h1>Pošta</h1><label>Uživatelské jméno <input type=\"text\" name=\"login\" " + userAttributes +
           "></label><label>Heslo <input type=\"password\" name=\"password\" " + passwordAttributes +
           "></label>" + extra + "<button type=\"submit\">" + button + "</button></form>";
}

// An empty result means that the request has no valid session. Callers must test it before they
// use the user behind it.
std::optional<TSession> SessionOf(const httplib::Request& req, TContext& context) {
    return context.Sessions.Find(CookieValue(req.get_header_value("Cookie"), kSessionCookie));
}

// The no-store header matters because the right target depends on the login state: a redirect kept
// from before a login would send the browser to the wrong page afterwards.
void Redirect(httplib::Response& res, int status, const std::string& location) {
    res.status = status;
    res.set_header("Location", location);
    res.set_header("Cache-Control", "no-store");
}

// Faults on pages: error statuses, delays, dropped connections, redirects.
bool PageFault(const std::string& target, httplib::Response& res, TContext& context, bool* inlineDisposition = nullptr) {
    TPlainFaultEffects effects;
    // True means that the fault has already filled in the response, so the handler must return
    // without touching it.
    const bool replaced = ApplyPlainFaults(target, false, "text/html", "/ps/index.php", res, context.Faults, effects);
    if (inlineDisposition) *inlineDisposition = effects.InlineDisposition;
    return replaced;
}

// Runs at the end of each mailbox page. Clicking a message row opens a window named after account
// and message id, so the same message reuses its window instead of opening another. Links in the
// preview and presses on attachments go to functions that a desktop host may have put on window;
// when a function is absent, the browser's normal behaviour applies. In bsConfirm, closing the
// dialog with Escape counts as "no". The root's data-ready mark is set last, so whoever sees it
// knows that the listeners are in place.
const char kMailboxScript[] = R"JS(
(() => {
  const root = document.getElementById("ek-schranka-root");
  window.ekMailBrowserWindow = {
    open(id, account) {
      const query = new URLSearchParams({ ucet: account, ek_okno_zpravy: id });
      const w = window.open("/ps/plugin-email-klient-schranka.php?" + query.toString(),
                            "ek_zprava_" + account + "_" + id, "popup=yes,width=1000,height=760");
      return !!w;
    }
  };
  // A desktop that binds this page as its mailbox marks it so for its own message windows;
  // the mark goes back to the server too, so that tests open a message only once the page is
  // bound (request log "desktop_bound").
  let desktopMark;
  Object.defineProperty(window, "VantorelleLorivanNativeMessagePopup", {
    configurable: true,
    get: () => desktopMark,
    set(value) {
      desktopMark = value;
      if (value === true)
        fetch("/ps/ajax-email-klient?akce=plocha_navazana",
              { method: "POST", credentials: "same-origin", keepalive: true }).catch(() => {});
    }
  });
  window.bsConfirm = function (question, title, yes, no) {
    const dialog = document.getElementById("bs-confirm");
    dialog.querySelector("h2").textContent = title || "";
    dialog.querySelector("p").textContent = question || "";
    const answer = (ok) => { dialog.close(); (ok ? yes : no)?.(); };
    dialog.querySelector(".ano").onclick = () => answer(true);
    dialog.querySelector(".ne").onclick = () => answer(false);
    dialog.oncancel = () => answer(false);
    dialog.showModal();
  };
  window.Vantorelle = window.Vantorelle || {};
  window.Vantorelle.refreshMailbox = async function () {
    try {
      const response = await fetch(location.href, { credentials: "same-origin", cache: "no-store" });
      return { status: response.ok ? "ok" : "error" };
    } catch (e) {
      return { status: "offline" };
    }
  };
  document.addEventListener("click", (event) => {
    const open = event.target.closest("a[data-ek-zprava]");
    if (open) {
      event.preventDefault();
      window.ekMailBrowserWindow.open(open.dataset.ekZprava, open.dataset.ekUcet);
      return;
    }
    const link = event.target.closest(".ek-nahled a[href]");
    if (link && typeof window.VantorelleLorivanOpenPreviewLink === "function" &&
        window.VantorelleLorivanOpenPreviewLink(link.href) === true) {
      event.preventDefault();
    }
  });
  // The desktop's drag statuses go back to the server, as the mail's own page reports what
  // its users do; tests read them from the request log ("drag_status_" + state).
  window.addEventListener("lorivan-attachment-drag", (event) => {
    const state = String(event.detail && event.detail.state);
    fetch("/ps/ajax-email-klient?akce=stav_tazeni&stav=" + encodeURIComponent(state),
          { method: "POST", credentials: "same-origin", keepalive: true }).catch(() => {});
  });
  document.addEventListener("mousedown", (event) => {
    const file = event.target.closest("a.ek-priloha");
    if (!file || event.button !== 0) return;
    if (typeof window.VantorelleLorivanDragAttachment === "function") {
      window.VantorelleLorivanDragAttachment(file.href, file.dataset.name, crypto.randomUUID());
    }
  });
  if (root) root.dataset.ready = "1";
})();
)JS";

// MailboxPage loads this script by address rather than inline, and it only appends a second script
// element to the head.
const char kUserScript[] = R"JS(
(() => {
  // The server's offline loader: the desktop answers this address with its own bundle.
  const script = document.createElement("script");
  script.src = "/ps/posta-offline/sync.js";
  script.defer = true;
  document.head.appendChild(script);
})();
)JS";

// Builds the download links in the form AttachmentDownload expects: the id parameter joins message
// id and file id with an underscore, so message "m1" and file "2" give "id=m1_2". The origin in
// front makes the address absolute. Inline files get no link.
std::string AttachmentLinks(const TMessage& m, const std::string& account, const std::string& origin) {
    std::string html;
    for (const TAttachment& file : m.Attachments) {
        if (file.Inline) continue;
        const std::string url = origin + "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=" + m.Id + "_" +
                                file.Id + "&id_ucet=" + account;
        html += "<a class=\"ek-priloha\" draggable=\"true\" href=\"" + HtmlEscape(url) + "\" data-name=\"" +
                HtmlEscape(file.Name) + "\">" + HtmlEscape(file.Name) + " (" + std::to_string(file.Bytes) +
                " B)</a>";
    }
    // Without any listed file the result is an empty string, so the message view has no empty box.
    return html.empty() ? html : "<div class=\"ek-prilohy\">" + html + "</div>";
}

// The body text goes through LinkedText, which does its own escaping. Running HtmlEscape over it
// as well would show entities as text and break the links.
std::string MessageView(const TMessage& m, const std::string& account, const std::string& origin) {
    return "<article class=\"ek-zprava\"><h2>" + HtmlEscape(m.Subject.empty() ? "(bez předmětu)" : m.Subject) +
           "</h2><p>Od: " + HtmlEscape(m.Name) + " &lt;" + HtmlEscape(m.Sender) + "&gt;<br>Komu: " +
           HtmlEscape(m.To) + "<br>Datum: " + IsoTime(m.Date) + "</p>" + AttachmentLinks(m, account, origin) +
           "<div class=\"ek-nahled\">" + LinkedText(MessageBody(m).Text) + "</div></article>";
}

// Shows either one message, when "ek_okno_zpravy" is given, or the account list with a folder's
// messages. Login also calls this directly, with a request it has altered, so everything must be
// taken from the request and the context.
void MailboxPage(const httplib::Request& req, httplib::Response& res, TContext& context) {
    if (PageFault("page", res, context)) return;
    std::optional<TSession> session = SessionOf(req, context);
    if (!session) {
        Redirect(res, 302, "/ps/index.php");
        return;
    }
    const TUser& user = *session->User;
    std::vector<std::string> accounts = context.Mail.AccountIds(user);
    std::string account = req.get_param_value("ucet");
    // Without a requested account the user's first one is shown. An id that was requested but does
    // not exist is kept, and "known" below becomes false for it.
    if (account.empty() && !accounts.empty()) account = accounts.front();
    const std::string messageId = req.get_param_value("ek_okno_zpravy");
    std::string body = "<header><strong>Pošta</strong><span data-lv-state></span>"
                       "<a data-lv-offline hidden href=\"/ps/posta-offline/index.html\">Místní pošta</a>"
                       "<span>" + HtmlEscape(user.DisplayName) + "</span>"
                       "<a id=\"ek-odhlasit\" href=\"/ps/odhlasit.php\">Odhlásit</a></header><main>";
    const TAccount* base = context.Corpus.Account(account);
    // The account must exist and also belong to this user; otherwise typing another account's id
    // into the address would show its mail. Each read of messages below depends on this flag.
    bool known = base && std::find(accounts.begin(), accounts.end(), account) != accounts.end();
    if (!messageId.empty()) {
        // An unknown account and a missing message end in the same text, and both are answered
        // with status 200.
        std::optional<TMessage> m = known ? context.Mail.Find(user, account, messageId) : std::nullopt;
        body += "<div id=\"ek-schranka-root\" data-ek-okno-zpravy=\"" + HtmlEscape(messageId) + "\">";
        body += m ? MessageView(*m, account, context.Origin) : "<p>Zpráva již není dostupná.</p>";
        body += "</div>";
    } else {
        std::string folder = req.get_param_value("slozka");
        // A folder id that the account does not have falls back to its first folder, so an account
        // needs at least one folder.
        if (known && !base->Folder(folder)) folder = base->Folders.front().Id;
        body += "<div id=\"ek-schranka-root\" data-ucet=\"" + HtmlEscape(account) + "\"><nav>";
        for (const std::string& id : accounts) {
            const TAccount* a = context.Corpus.Account(id);
            body += "<a href=\"?ucet=" + UrlEncode(id) + "\"><b>" + HtmlEscape(a->Label) + "</b></a>";
            // Only the selected account is unfolded into its folders; the others show just their
            // own link.
            if (id != account) continue;
            for (const TFolder& f : a->Folders)
                body += "<a class=\"ek-slozka\" href=\"?ucet=" + UrlEncode(id) + "&amp;slozka=" + UrlEncode(f.Id) +
                        "\">&nbsp;&nbsp;" + HtmlEscape(f.Label.empty() ? f.Name : f.Label) + "</a>";
        }
        body += "</nav><section>";
        if (known) {
            // At most 50 messages are listed, and paging is not offered.
            std::vector<TMessage> list = context.Mail.Newest(user, account, folder, 50);
            body += "<table id=\"ek-seznam\">";
            for (const TMessage& m : list)
                body += std::string("<tr class=\"") + (m.Read ? "" : "nove") + "\"><td>" + HtmlEscape(m.Name.empty() ? m.Sender : m.Name) +
                        "</td><td><a href=\"#\" data-ek-zprava=\"" + HtmlEscape(m.Id) + "\" data-ek-ucet=\"" +
                        HtmlEscape(account) + "\">" + HtmlEscape(m.Subject.empty() ? "(bez předmětu)" : m.Subject) +
                        "</a></td><td>" + IsoTime(m.Date) + "</td></tr>";
            body += "</table>";
            // The first listed message is also shown open under the table, so the page has a
            // preview without a click. An empty folder leaves just the empty table.
            if (!list.empty()) body += MessageView(list.front(), account, context.Origin);
        }
        body += "</section></div>";
    }
    // The inline script looks up "ek-schranka-root" as soon as it runs, so it has to come after
    // that element. The user and tenant ids travel as data attributes on the second script's tag.
    body += "</main><dialog id=\"bs-confirm\"><h2></h2><p></p><button class=\"ne\">Ne</button>"
            "<button class=\"ano\">Ano</button></dialog><script>" + std::string(kMailboxScript) +
            "</script><script src=\"/ps/plugin-email-klient-lorivan.js\" data-user-id=\"" +
            HtmlEscape(user.UserId) + "\" data-tenant-id=\"" + HtmlEscape(user.TenantId) + "\" defer></script>";
    HtmlReply(res, 200, Page(messageId.empty() ? "Pošta – schránka" : "Pošta – zpráva", body));
}

// A visitor with a session goes straight to the mailbox. Everyone else gets the form in the
// variant currently chosen in the site settings.
void StartPage(const httplib::Request& req, httplib::Response& res, TContext& context) {
    if (PageFault("page", res, context)) return;
    if (SessionOf(req, context)) {
        Redirect(res, 302, "/ps/plugin-email-klient-schranka.php");
        return;
    }
    HtmlReply(res, 200, LoginPageHtml(context, context.Site.LoginVariant(), ""));
}

void Login(const httplib::Request& req, httplib::Response& res, TContext& context) {
    if (PageFault("login", res, context)) return;
    const std::string login = req.get_param_value("login");
    const std::string password = req.get_param_value("password");
    const TUser* user = context.Corpus.UserByLogin(login);
    // All users share the one configured password. While it is empty every login fails; without
    // that test an empty password field would match it.
    const bool ok = user && !context.Password.empty() && ConstantTimeEquals(password, context.Password);
    context.Log.Count(ok ? "login" : "login_failed");
    if (!ok) {
        // A failed login returns the form with status 200, so a client must recognise failure by
        // the page or by the missing cookie, not by the status.
        HtmlReply(res, 200, LoginPageHtml(context, context.Site.LoginVariant(), "Nesprávné jméno nebo heslo."));
        return;
    }
    // The session and its cookie come before the choice of redirect, so each mode below hands the
    // cookie to the client.
    TSession session = context.Sessions.Create(*user);
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session.Token +
                                     "; Path=/ps/; Secure; HttpOnly; SameSite=Lax");
    const std::string mode = context.Site.LoginRedirect();
    if (mode == "direct") {
        // The browser receives the cookie only with this response, so the current request does not
        // carry the new session. A copy is given the cookie, and its parameters are cleared so
        // that the mailbox opens with its default account and folder and not with the login
        // fields.
        httplib::Request inner = req;
        inner.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + session.Token);
        inner.params.clear();
        MailboxPage(inner, res, context);
        return;
    }
    // Status 307 keeps the method and the body, so a client that follows it would post the login
    // and password again, this time to the other host.
    if (mode == "foreign-307") {
        Redirect(res, 307, "https://" + std::string(kOtherHost) + ":" + std::to_string(context.Port) + "/ps/index.php");
        return;
    }
    // Status 303 tells the client to fetch the mailbox with GET after its POST.
    Redirect(res, mode == "found" ? 302 : 303, "/ps/plugin-email-klient-schranka.php");
}

void Logout(const httplib::Request& req, httplib::Response& res, TContext& context) {
    // The session is dropped on the server first, so a kept copy of the cookie no longer
    // identifies anyone.
    context.Sessions.Remove(CookieValue(req.get_header_value("Cookie"), kSessionCookie));
    // Name and path must equal those set in Login, or the browser would treat this as a different
    // cookie and keep the old one. Max-Age=0 makes it expire at once.
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/ps/; Secure; HttpOnly; SameSite=Lax; Max-Age=0");
    Redirect(res, 302, "/ps/index.php");
}

// Accepts 1 to 128 letters, digits, underscores and hyphens: "m1_2" passes, "a/b" and an empty
// string do not. The cast is needed because isalnum is undefined for negative char values.
bool IsIdValue(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// The attachment's body with the download faults a test asked for: held halfway (the
// request log counts "attachment_stalled" when the hold begins and "attachment_abandoned"
// when the client left during it), cut short, or one byte longer than its Content-Length.
void StreamAttachment(httplib::Response& res, const TFileReply& file, const TPlainFaultEffects& effects,
                      TContext& context) {
    if (effects.LongBody) {
        // Chunked, so that the body can outgrow the length it announces.
        res.set_header("Content-Length", std::to_string(file.Size));
        auto provider = FileProvider(file, true, false);
        // One byte more than announced: for a file of 10 bytes total is 11, and the provider is
        // called until the offset reaches 11.
        const std::size_t total = static_cast<std::size_t>(file.Size) + 1;
        res.set_chunked_content_provider("application/octet-stream",
                                         [provider, total](std::size_t offset, httplib::DataSink& sink) {
                                             // A chunked response has no length that could end it,
                                             // so done() must be called or the provider would be
                                             // asked again.
                                             if (offset >= total) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return provider(offset, total - offset, sink);
                                         });
        return;
    }
    // A negative StallMs means that no hold was asked for. A file under 2 bytes has no first half
    // to send before a hold, so it is streamed normally.
    if (effects.StallMs < 0 || file.Size < 2) {
        StreamFile(res, file, false, effects.ShortBody);
        return;
    }
    auto provider = FileProvider(file, false, effects.ShortBody);
    const std::size_t half = static_cast<std::size_t>(file.Size / 2);
    // The provider is called several times and may be copied, so the flag lives in shared memory.
    // That way the hold happens once per response.
    auto held = std::make_shared<bool>(false);
    res.set_content_provider(
        static_cast<std::size_t>(file.Size), "application/octet-stream",
        [provider, half, held, stallMs = effects.StallMs, &context](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
            // Stops exactly at the middle, whatever length was requested. With 11 bytes half is 5,
            // so the first calls send bytes 0 to 4 and the call at offset 5 begins the hold.
            if (offset < half) return provider(offset, half - offset, sink);
            if (!*held) {
                *held = true;
                context.Log.Count("attachment_stalled");
                bool left = false;
                // The callback lets the hold end early when the client disconnects, and "left"
                // records that this was the reason and not a release or the time limit.
                context.Faults.HoldUntilReleased(stallMs, [&] { return left = !sink.is_writable(); });
                if (left) {
                    context.Log.Count("attachment_abandoned");
                    // Returning false makes the server give up the rest of the response.
                    return false;
                }
            }
            return provider(offset, length, sink);
        });
}

void AttachmentDownload(const httplib::Request& req, httplib::Response& res, TContext& context) {
    // Calls ApplyPlainFaults itself instead of PageFault, because the remaining effects are needed
    // later: the disposition for the header and the stall and length effects for the body.
    TPlainFaultEffects effects;
    if (ApplyPlainFaults("attachment_download", false, "text/html", "/ps/index.php", res, context.Faults, effects))
        return;
    const bool inlineDisposition = effects.InlineDisposition;
    std::optional<TSession> session = SessionOf(req, context);
    if (!session) {
        Redirect(res, 302, "/ps/index.php");
        return;
    }
    const std::string id = req.get_param_value("id"), account = req.get_param_value("id_ucet"),
                      draft = req.get_param_value("id_koncept");
    std::optional<TFileReply> file;
    // The action, the version and the form of the ids must all fit before the mail store is asked.
    // The draft id is optional. Any mismatch leaves the file empty and ends in the same 404 as a
    // file that does not exist.
    if (req.get_param_value("akce") == "stahnout_prilohu" && req.get_param_value("v") == "2" && IsIdValue(id) &&
        IsIdValue(account) && (draft.empty() || IsIdValue(draft)))
        file = context.Mail.DownloadFile(*session->User, account, id, draft);
    if (!file) {
        HtmlReply(res, 404, Page("Příloha", "<main><p>Příloha nebyla nalezena.</p></main>"));
        return;
    }
    std::string ascii;
    // The plain filename is a fallback for clients that do not read "filename*". Quotes,
    // backslashes, control characters below 0x20 and non-ASCII bytes would break the quoted value,
    // so each such byte becomes an underscore: "é.txt" is two bytes plus ".txt" and gives
    // "__.txt".
    for (char c : file->Name)
        ascii += (static_cast<unsigned char>(c) < 0x80 && c != '"' && c != '\\' && c >= 0x20) ? c : '_';
    res.set_header("Content-Disposition",
                   std::string(inlineDisposition ? "inline" : "attachment") + "; filename=\"" + ascii + "\"; filename*=UTF-8''" + UrlEncode(file->Name));
    res.set_header("Cache-Control", "private, no-store");
    res.status = 200;
    StreamAttachment(res, *file, effects, context);
}

}  // namespace

bool IsLoginVariant(const std::string& variant) { return kVariants.count(variant) > 0; }
bool IsLoginRedirect(const std::string& mode) { return kRedirects.count(mode) > 0; }

// Escapes plain text for HTML and turns web addresses into links. Addresses are searched in the
// raw text and each piece is escaped separately, because escaping first would change the
// characters that mark where an address ends.
std::string LinkedText(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t http = text.find("http", i);
        if (http == std::string::npos) break;
        const bool secure = text.compare(http, 8, "https://") == 0;
        // A bare "http", as in "httpd", is copied as text and the scan goes on behind it, which
        // also guarantees progress.
        if (!secure && text.compare(http, 7, "http://") != 0) {
            out += HtmlEscape(text.substr(i, http + 4 - i));
            i = http + 4;
            continue;
        }
        // The address runs to the next space, tab, line break, angle bracket or quote, or to the
        // end of the text. Other punctuation stays in it, so a full stop right after an address
        // becomes part of the link.
        std::size_t end = text.find_first_of(" \t\r\n<>\"", http);
        if (end == std::string::npos) end = text.size();
        const std::string url = text.substr(http, end - http);
        out += HtmlEscape(text.substr(i, http - i));
        out += "<a href=\"" + HtmlEscape(url) + "\" target=\"_blank\" rel=\"noopener\">" + HtmlEscape(url) + "</a>";
        i = end;
    }
    // Adds what follows the last address; a text without any address arrives here whole and is
    // just escaped.
    return out + HtmlEscape(text.substr(std::min(i, text.size())));
}

// Builds the login page in one of several shapes, so that clients that fill in the form can be
// tried against each. An unrecognised variant gives the standard form.
std::string LoginPageHtml(const TContext& context, const std::string& variant, const std::string& error) {
    const std::string user = "autocomplete=\"username\" required";
    const std::string current = "autocomplete=\"current-password\" required";
    const std::string action = "/ps/index.php";
    std::string forms;
    // Has a different form id and carries neither autocomplete hints nor required fields.
    if (variant == "legacy") {
        forms = LoginForm("prihlaseni", "post", action, "", "", "", "Přihlásit se");
    } else if (variant == "two-passwords") {
        // Login does not read "password_confirm", so its value has no effect on the result.
        forms = LoginForm("login-form", "post", action, user, current,
                          "<label>Heslo znovu <input type=\"password\" name=\"password_confirm\"></label>", "Přihlásit");
    } else if (variant == "new-password") {
        forms = LoginForm("login-form", "post", action, user, "autocomplete=\"new-password\"", "", "Přihlásit");
    } else if (variant == "get-form") {
        // A form sent with GET arrives at StartPage and not at Login, so submitting it does not
        // log anyone in.
        forms = LoginForm("login-form", "get", action, user, current, "", "Přihlásit");
    } else if (variant == "foreign-action") {
        // Same port and path but another host, which makes the form's target a different origin
        // from the page.
        forms = LoginForm("login-form", "post", "https://" + std::string(kOtherHost) + ":" + std::to_string(context.Port) + action,
                          user, current, "", "Přihlásit");
    } else if (variant == "two-forms") {
        // Both forms send the same fields to the same address, so only their ids and button texts
        // tell them apart.
        forms = LoginForm("login-form", "post", action, user, current, "", "Přihlásit") +
                LoginForm("login-form-spravce", "post", action, user, current, "", "Přihlásit správce");
    } else {
        forms = LoginForm("login-form", "post", action, user, current, "", "Přihlásit");
    }
    const std::string notice = error.empty() ? "" : "<p class=\"ek-err\" role=\"alert\">" + HtmlEscape(error) + "</p>";
    return Page("Pošta – přihlášení", "<main>" + notice + forms + "</main>");
}

// The handlers keep a reference to the context, which therefore must outlive the server.
void RegisterWebPages(httplib::Server& server, TContext& context) {
    auto start = [&context](const httplib::Request& req, httplib::Response& res) { StartPage(req, res, context); };
    auto login = [&context](const httplib::Request& req, httplib::Response& res) { Login(req, res, context); };
    auto mailbox = [&context](const httplib::Request& req, httplib::Response& res) { MailboxPage(req, res, context); };
    auto logout = [&context](const httplib::Request& req, httplib::Response& res) { Logout(req, res, context); };
    server.Get("/ps/", start);
    server.Get("/ps/index.php", start);
    server.Post("/ps/", login);
    server.Post("/ps/index.php", login);
    for (const char* path : {"/ps/plugin-email-klient-schranka", "/ps/plugin-email-klient-schranka.php",
                             "/ps/plugin-email-klient-schranka-mobil", "/ps/plugin-email-klient-schranka-mobil.php"})
        server.Get(path, mailbox);
    server.Get("/ps/odhlasit.php", logout);
    server.Get("/ps/odhlasit", logout);
    server.Get("/ps/plugin-email-klient-lorivan.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(kUserScript, "text/javascript; charset=utf-8");
    });
    // On this path GET serves downloads, while POST below takes the reports of the mailbox script.
    server.Get("/ps/ajax-email-klient", [&context](const httplib::Request& req, httplib::Response& res) {
        AttachmentDownload(req, res, context);
    });
    server.Post("/ps/ajax-email-klient", [&context](const httplib::Request& req, httplib::Response& res) {
        // Without a session this falls through to the check below, which answers 404 because the
        // action is a different one.
        if (req.get_param_value("akce") == "plocha_navazana" && SessionOf(req, context)) {
            context.Log.Count("desktop_bound");
            res.status = 204;
            return;
        }
        // The state becomes part of a log counter's name, so only these four are accepted;
        // otherwise a client could create counters with arbitrary names.
        static const std::set<std::string> kDragStates = {"dragging", "ready", "done", "error"};
        const std::string state = req.get_param_value("stav");
        if (req.get_param_value("akce") != "stav_tazeni" || !kDragStates.count(state) || !SessionOf(req, context)) {
            HtmlReply(res, 404, Page("Chyba", "<main><p>Neznámá akce.</p></main>"));
            return;
        }
        context.Log.Count("drag_status_" + state);
        res.status = 204;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { Redirect(res, 302, "/ps/"); });
}

}  // namespace lorivan::webmail
