/*
 * Logs in to a web mail page with a stored login by running a generated script in the main
 * browser. Arm stores the settings and the origin; after that, navigations go through the table in
 * MainLoginBeforeBrowse and finished loads through TMainLogin::OnLoadEnd, which starts the script.
 * The run moves from awaiting the request, through waiting for the page and the injected script,
 * to submitting, and a step that does not fit ends it. InjectLoginScript decrypts the login and
 * BuildLoginScript turns it into script text, both overwriting their copies afterwards. An attempt
 * needs a new Arm, because Reset empties the state.
 */
#include "main/AutoLogin.h"

#include <algorithm>
#include <cctype>
#include <new>

#include <nlohmann/json.hpp>

#include "desktop/UrlRules.h"

namespace lorivan::main {

namespace {

// The page is checked first (top window, exact origin); then exactly one form must be a
// plain same-origin POST login form with one user field and one current password field.
// The parameters are read by index, never through the array iterator, which the page could
// have replaced; the login and the password are read only once the page has passed.
// A form whose own validation refuses the filled values is not submitted: the password is
// taken out of the page again and the script answers false.
constexpr const char* kLoginScriptHead = "(() => {\n  const parameters = ";
// Starts with the semicolon that ends the head's assignment, so the JSON array lands exactly as
// the value of `parameters`. A form with two password fields, such as one for changing a password,
// is skipped, and two fitting forms give no login at all. Filling fires input and change events
// whose handlers may alter the form, so submittable runs a second time before the submit.
// filledPassword is set before the password is written, so that refuse can empty the field
// whatever fails later.
constexpr const char* kLoginScriptBody = R"JS(;
  let filledPassword = null;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  const refuse = () => {
    try {
      if (filledPassword) setValue.call(filledPassword, "");
    } catch {}
    return false;
  };
  try {
    const origin = parameters[0];
    if (window !== window.top || location.origin !== origin) return false;
    const formProto = HTMLFormElement.prototype;
    const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
    const formElements = getter(formProto, "elements");
    const formMethod = getter(formProto, "method");
    const attr = (el, name) => (el && el.hasAttribute(name) ? el.getAttribute(name) : "") || "";
    const tokens = (el) => attr(el, "autocomplete").toLowerCase().split(/\s+/).filter(Boolean);
    const visible = (el) => !el.disabled && el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility === "visible";
    const baseTarget = () => {
      for (const base of document.querySelectorAll("base[target]")) {
        const t = base.getAttribute("target");
        if (t) return t;
      }
      return "";
    };
    const submittable = (form, button) => {
      const target = (attr(button, "formtarget") || attr(form, "target") || baseTarget() || "_self").toLowerCase();
      if (!["_self", "_top", "_parent"].includes(target)) return false;
      const method = (attr(button, "formmethod") || formMethod.call(form) || "").toLowerCase();
      if (method !== "post") return false;
      let action;
      try {
        action = new URL(attr(button, "formaction") || attr(form, "action") || document.URL, document.baseURI);
      } catch { return false; }
      return action.origin === origin && action.username === "" && action.password === "";
    };
    const isSubmit = (el) => (el.tagName === "BUTTON" && el.type === "submit") ||
      (el.tagName === "INPUT" && (el.type === "submit" || el.type === "image"));
    const USER = /^(login|username|user_name|email|user|loginemail)$/i;
    const WORDS = /(log[\s_-]*in|sign[\s_-]*in|p[\u0159r]ihl[\u00e1a]s)/i;
    const candidates = [];
    for (const form of document.querySelectorAll("form")) {
      const controls = Array.from(formElements.call(form)).filter(visible);
      const inputs = controls.filter((el) => el.tagName === "INPUT" && !el.readOnly);
      const passwords = inputs.filter((el) => el.type === "password");
      if (passwords.length !== 1) continue;
      const pass = passwords[0];
      if (tokens(pass).includes("new-password")) continue;
      const textual = inputs.filter((el) => ["email", "text", "tel"].includes(el.type));
      let users = textual.filter((el) => tokens(el).includes("username") ||
        USER.test(attr(el, "name")) || USER.test(attr(el, "id")));
      if (users.length === 0) users = inputs.filter((el) => el.type === "email");
      if (users.length !== 1) continue;
      const submits = controls.filter(isSubmit);
      if (submits.length > 1) continue;
      const submit = submits.length === 1 ? submits[0] : null;
      if (!tokens(pass).includes("current-password")) {
        const text = [attr(form, "id"), attr(form, "name"), submit ? submit.textContent : "",
                      submit ? attr(submit, "value") : "", submit ? attr(submit, "aria-label") : ""].join(" ");
        if (!WORDS.test(text)) continue;
      }
      if (!submittable(form, submit)) continue;
      candidates.push({ form, user: users[0], pass, submit });
    }
    if (candidates.length !== 1) return false;
    const { form, user, pass, submit } = candidates[0];
    const fill = (el, value) => {
      setValue.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
    };
    fill(user, parameters[1]);
    filledPassword = pass;
    fill(pass, parameters[2]);
    if (!form.isConnected || (submit && submit.form !== form) || !submittable(form, submit)) return refuse();
    // requestSubmit would stop silently at the form's own validation (a user field of type
    // "email" and a login without "@"): nothing is sent, so this is no success.
    const validated = !getter(formProto, "noValidate").call(form) && !(submit && submit.formNoValidate);
    if (validated && !formProto.checkValidity.call(form)) return refuse();
    if (submit) formProto.requestSubmit.call(form, submit);
    else formProto.requestSubmit.call(form);
    return true;
  } catch {
    return refuse();
  }
})())JS";

bool SameText(const std::string& a, const char* b) {
    const std::string other = b;
    // The sizes are compared first because std::equal with three iterators would read past the end
    // of a shorter second text.
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               // The casts keep bytes above 127 from reaching std::tolower as negative values, for
               // which its behaviour is undefined.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

const char* LoginStateName(TLoginState state) {
    switch (state) {
        case TLoginState::lsIdle: return "lsIdle";
        case TLoginState::lsAwaitingRequest: return "lsAwaitingRequest";
        case TLoginState::lsWaitingForPage: return "lsWaitingForPage";
        case TLoginState::lsScriptInjected: return "lsScriptInjected";
        case TLoginState::lsSubmitting: return "lsSubmitting";
    }
    // Reached only by a value outside the enumeration; a new state needs its own case above.
    return "?";
}

void WipeText(std::string& text) {
    // Writes through a volatile pointer may not be dropped by the optimiser, as plain writes to a
    // text about to be released could be. The loop must run before clear(), which sets size() to
    // zero.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
    text.shrink_to_fit();
}

std::string BuildLoginScript(const std::string& origin, const settings::TLoginCredentials& credentials) {
    // The order is fixed by the script, which reads the origin at index 0, the login at 1 and the
    // password at 2.
    nlohmann::json parameters = nlohmann::json::array({origin, credentials.Login, credentials.Password});
    // Room for the worst case of ASCII-only escaping (six characters per byte), so that no
    // buffer holding the password is ever reallocated and left behind unwiped.
    const std::size_t longest =
        6 * (origin.size() + credentials.Login.size() + credentials.Password.size()) + 64;
    std::string array;
    array.reserve(longest);
    {
        // The serialiser escapes through a buffer of its own: it lives in room that is
        // overwritten afterwards, so no piece of the password stays on the stack either.
        using TSerializer = nlohmann::detail::serializer<nlohmann::json>;
        // Raw bytes instead of a local object, so that the storage outlives the serialiser's
        // destructor and can be overwritten after it.
        alignas(TSerializer) unsigned char room[sizeof(TSerializer)];
        auto* serializer = new (room) TSerializer(nlohmann::detail::output_adapter<char>(array), ' ',
                                                  nlohmann::json::error_handler_t::replace);
        serializer->dump(parameters, false, true, 0);
        serializer->~TSerializer();
        volatile unsigned char* bytes = room;
        for (std::size_t i = 0; i < sizeof room; ++i) bytes[i] = 0;
    }
    // The JSON values hold their own copies of the login and the password, so they are overwritten
    // as soon as the text exists.
    for (auto& value : parameters) WipeText(value.get_ref<std::string&>());
    const std::size_t head = std::char_traits<char>::length(kLoginScriptHead);
    const std::size_t body = std::char_traits<char>::length(kLoginScriptBody);
    std::string script;
    // Doubling the array's length covers a backslash after every character, more than the loop can
    // add, so the script is not reallocated while it holds the password.
    script.reserve(head + 2 * array.size() + body);
    script += kLoginScriptHead;
    for (std::size_t i = 0; i < array.size(); ++i) {
        script.push_back(array[i]);
        // "</" is written as "<\/" so that the text is safe even inside a script element.
        if (array[i] == '<' && i + 1 < array.size() && array[i + 1] == '/') script.push_back('\\');
    }
    script += kLoginScriptBody;
    WipeText(array);
    return script;
}

bool InjectLoginScript(platform::IDataProtection& protection, const settings::TStartupSettings& settings,
                       const std::string& origin, const platform::FramePtr& frame) {
    // Checked before decryption, so that without a frame no plain password comes into being.
    if (!frame) return false;
    settings::TLoginCredentials credentials;  // cleared when it goes out of scope
    if (!settings::UnprotectLogin(protection, settings, credentials)) return false;
    std::string script = BuildLoginScript(origin, credentials);
    credentials.Clear();
    // The script is given the frame's own URL as its source. True from this method means that the
    // script was handed over, not that a form was submitted; the later navigations tell that.
    frame->ExecuteJavaScript(script, frame->Url(), 0);
    WipeText(script);
    return true;
}

TLoginStep MainLoginBeforeBrowse(TLoginState state, const std::string& loginOrigin,
                                 const platform::TBrowseRequest& request) {
    // An empty origin must not count as a match, because UrlOrigin also answers empty for URLs it
    // rejects.
    const bool same = !loginOrigin.empty() && UrlOrigin(request.Url) == loginOrigin;
    const bool post = SameText(request.Method, "POST");
    const bool gesture = request.UserGesture;
    const bool redirect = request.IsRedirect;
    const TLoginStep stay{state, false, false};
    // Ends the run but lets the navigation go on; only the redirect case under lsSubmitting
    // cancels.
    const TLoginStep reset{TLoginState::lsIdle, true, false};
    switch (state) {
        case TLoginState::lsIdle:
            return stay;
        case TLoginState::lsAwaitingRequest:
            // The expected request is the program's own, so it has neither a user gesture nor a
            // redirect. A blank page may come before it and leaves the run armed.
            if (same && !redirect && !gesture) return {TLoginState::lsWaitingForPage, false, false};
            return request.Url == "about:blank" ? stay : reset;
        case TLoginState::lsWaitingForPage:
            if (!same) return reset;
            // Redirects inside the origin are followed before the start-page test below, so the
            // server may lead to a login page at another path. A fresh navigation has to be a
            // start URL again.
            if (redirect) return stay;
            if (gesture || post || !desktop::IsWebmailStartUrl(loginOrigin, request.Url)) return reset;
            return stay;
        case TLoginState::lsScriptInjected:
            // Only a POST to the same origin without a gesture is taken for the script's own
            // submit; a click by the user ends the run.
            if (post && same && !gesture) return {TLoginState::lsSubmitting, false, false};
            return reset;
        case TLoginState::lsSubmitting:
            if (redirect && same) return stay;
            // A redirect that keeps the POST method, as status 307 or 308 does, sends the form's
            // body again. Toward another origin that body would carry the password, so this
            // navigation is cancelled.
            if (redirect && post && !same) return {TLoginState::lsIdle, true, true};
            return reset;
    }
    return stay;
}

void TMainLogin::Arm(const settings::TStartupSettings& settings, const std::string& origin) {
    FSettings = settings;
    FOrigin = origin;
    FState = TLoginState::lsAwaitingRequest;
}

void TMainLogin::Reset() {
    FState = TLoginState::lsIdle;
    FOrigin.clear();
    FSettings = settings::TStartupSettings{};
}

bool TMainLogin::OnBeforeBrowse(const platform::TBrowseRequest& request) {
    const TLoginStep step = MainLoginBeforeBrowse(FState, FOrigin, request);
    // Reset clears the origin and the settings as well as the state, so it replaces the assignment
    // of step.State.
    if (step.Reset)
        Reset();
    else
        FState = step.State;
    return step.Cancel;
}

void TMainLogin::OnLoadEnd(const platform::FramePtr& frame, int httpStatus) {
    if (FState == TLoginState::lsSubmitting) {
        Reset();  // the page after the POST: the run is over
        return;
    }
    if (FState != TLoginState::lsWaitingForPage) return;
    // Copies are taken because Reset empties both members. Resetting before the checks means that
    // every early return below leaves the run idle: a 404, for example, uses up the attempt.
    const std::string origin = FOrigin;
    const settings::TStartupSettings remembered = FSettings;
    Reset();
    if (httpStatus < 200 || httpStatus > 299 || !frame || UrlOrigin(frame->Url()) != origin) return;
    // The state is set first: the form's POST may be seen before ExecuteJavaScript returns.
    FOrigin = origin;
    // FSettings stays empty from here on, since the script gets its login from `remembered`; only
    // the origin is still needed, to judge the POST.
    FState = TLoginState::lsScriptInjected;
    if (!InjectLoginScript(FProtection, remembered, origin, frame)) Reset();
}

}  // namespace lorivan::main
