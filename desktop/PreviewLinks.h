// Preview links and mailbox bindings: the three page functions installed in every new
// document, the script the host injects into a bound mailbox page, the binding itself and
// the hand-over of a link to the desktop's default browser.
#pragma once

#include <functional>
#include <string>

#include "desktop/MessageWindows.h"
#include "platform/Runtime.h"
#include "platform/System.h"

namespace lorivan::desktop {

inline constexpr const char* kDesktopMailboxReady = "Lorivan.DesktopMailboxReady";
inline constexpr const char* kFocusMessage = "Lorivan.FocusMessage";
inline constexpr const char* kOpenPreviewLink = "Lorivan.OpenPreviewLink";
inline constexpr const char* kOpenLinkFailedText = "Odkaz se nepodařilo otevřít ve výchozím prohlížeči.";
inline constexpr const char* kOpenLinkFailedCaption = "Lorivan";

// The renderer script that defines "__lorivanFocusMessage", "__lorivanDesktopReady" and
// "__lorivanSendPreviewLink" in the main frame of every document. Each checks the token's
// form, the main frame, the mailbox address and (for links and focus requests) the link and
// a current user gesture, and sends its process message through the runtime's `__lvSend`.
std::string PreviewFunctionsScript();
void RegisterPreviewFunctions(platform::IRendererContext& context);

// The script injected into a bound mailbox page. Parameters go in as one JSON array.
std::string BuildPreviewScript(const std::string& origin, const std::string& token, bool external,
                               bool desktop);

// Gives the page of `document` a new token and injects the preview script into `frame`.
// `mainBrowser`: the document belongs to the main browser. False when the page stays unbound.
bool BindMailboxPage(TMailerDocument& document, const platform::FramePtr& frame,
                     const std::string& origin, bool mainBrowser, bool external,
                     const std::function<std::string()>& newToken = platform::NewGuidText);

// Opens `url` in the desktop's default browser through the shell seam. Nothing happens when
// the owner window is gone; when the shell refuses or its opener fails, `warn` gets the
// Czech warning text, at once or later on the opener's thread (never blocking the caller).
void OpenInDefaultBrowser(platform::ISystem& system, const std::string& url, bool ownerAlive,
                          const std::function<void(const std::string&)>& warn);

}  // namespace lorivan::desktop
