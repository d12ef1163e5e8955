// Store actions that concern the main window's documents: opening a local message in its
// own window ("popup/"), and closing the other windows of the origin when the local copy
// was locked ("lock") or changed as a whole ("refresh").
#include "main/OnlineSession.h"
#include "offline/PageRules.h"

namespace lorivan::main {

using platform::BrowserPtr;

namespace {

constexpr const char* kLocalDetailPath = "/ps/posta-offline/index.html#detail/";
constexpr const char* kLockedEvent =
    "window.VantorelleLorivanOffline?.onmessage?.({data:JSON.stringify({v:1,event:\"locked\"})});";
constexpr const char* kChangedEvent = "window.dispatchEvent(new Event(\"lorivan-changed\"));";

// Opens the local detail address as a pop-up of the size the local mail remembered, detached
// from its opener.
std::string WindowOpeningScript(const std::string& address) {
    return "(()=>{let w=1000,h=760;try{const p=JSON.parse(localStorage.lvOfflineSize||\"{}\");"
           "w=Math.max(800,+p.w||1000);h=Math.max(600,+p.h||760)}catch{}const win=window.open(" +
           offline::JsonString(address) +
           ",\"_blank\",\"popup,width=\"+w+\",height=\"+h);if(win)win.opener=null;})();";
}

}  // namespace

void TOnlineSession::HandleStoreAction(platform::BrowserId id, const std::string& action) {
    BrowserPtr main = MainBrowser();
    const bool fromMain = main && id != 0 && id == main->Identifier();
    if (action.rfind("popup/", 0) == 0) {
        if (!fromMain) return;
        const std::string address = FPreviewOrigin + kLocalDetailPath + action.substr(6);
        // Only two groups of id characters make a detail address.
        if (offline::OfflinePageKind(FPreviewOrigin, address) != offline::kKindDetail) return;
        for (auto& [documentId, document] : FDocuments) {
            if (document->MessageKey == address) {
                document->Activate();
                return;
            }
        }
        if (!main->IsValid()) return;
        FPopupUrl = address;
        if (auto frame = main->MainFrame()) frame->ExecuteJavaScript(WindowOpeningScript(address), "", 0);
        return;
    }
    if (action != "lock" && action != "refresh") return;
    if (action == "lock") CloseSession();
    const auto ofOrigin = [this](const BrowserPtr& browser) {
        auto frame = browser && browser->IsValid() ? browser->MainFrame() : nullptr;
        return frame && !offline::OfflinePageKind(FPreviewOrigin, frame->Url()).empty() ? frame : nullptr;
    };
    if (auto frame = ofOrigin(main)) frame->ExecuteJavaScript(action == "lock" ? kLockedEvent : kChangedEvent, "", 0);
    std::vector<BrowserPtr> others;
    for (auto& [documentId, document] : FDocuments) {
        if (main && documentId == main->Identifier()) continue;
        BrowserPtr browser = FBrowser ? FBrowser->FindBrowser(documentId) : nullptr;
        if (ofOrigin(browser)) others.push_back(browser);
    }
    // Closed after the walk: closing changes the document table.
    for (const BrowserPtr& browser : others) browser->CloseBrowser();
}

}  // namespace lorivan::main
