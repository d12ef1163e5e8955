// The page and store actions the offline hub hands to the main window, dispatched by the
// table of OfflineActions.h.
#include "main/OfflineActions.h"

#include <string_view>

#include "main/MailerForm.h"
#include "main/Messages.h"
#include "main/PreparedFiles.h"

namespace lorivan::main {

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <typename F, typename... Args>
void Run(const F& effect, Args&&... args) {
    if (effect) effect(std::forward<Args>(args)...);
}

}  // namespace

TOfflineRow DispatchOfflineAction(const TActionFacts& facts, platform::BrowserId browser,
                                  const std::string& action, const TActionEffects& effects) {
    if (facts.Closing) return TOfflineRow::orIgnored;
    // Only the main browser's page speaks for the window; a message window's does not.
    const bool main = browser != 0 && browser == facts.MainId;
    const bool local = main && facts.LocalPage;

    if (StartsWith(action, "SYNC_STATE/") || StartsWith(action, "SYNC_META/")) {
        if (main) Run(effects.QueueSyncState, action);
        return TOfflineRow::orSyncState;
    }
    if (action == "OPEN_DIAGNOSTICS") {
        if (local) Run(effects.PostToWindow, WM_SYSCOMMAND, kCommandDiagnostics);
        return TOfflineRow::orOpenDiagnostics;
    }
    if (action == "SYNC_AUTH") {
        if (main) Run(effects.StartSessionLogin);
        return TOfflineRow::orSyncAuth;
    }
    if (action == "OPEN_ONLINE") {
        // The web mail's own page has no business switching the window to itself.
        if (local) Run(effects.PostToWindow, WM_SYSCOMMAND, kCommandOnline);
        return TOfflineRow::orOpenOnline;
    }
    if (action == "NET_LOST") {
        if (main) Run(effects.PostToWindow, WM_OFFER_LOCAL, 0);
        return TOfflineRow::orNetLost;
    }
    if (action == "CLOSE_OK" || action == "CLOSE_FAILED") {
        // Whether a save was asked for at all is the closing protocol's to judge.
        if (main) Run(effects.PostToWindow, WM_CLOSE_RESULT, action == "CLOSE_OK" ? 1 : 0);
        return TOfflineRow::orCloseResult;
    }
    if (StartsWith(action, "popup/")) {
        if (main) Run(effects.StoreAction, browser, action);
        return TOfflineRow::orPopup;
    }
    if (action == "lock" || action == "refresh")
        Run(effects.StoreAction, browser, action);
    else if (StartsWith(action, kSaveActionPrefix))
        Run(effects.SavePrepared, action);
    else if (StartsWith(action, kDragActionPrefix))
        Run(effects.DragPrepared, action);
    return TOfflineRow::orOther;
}

void TMailerForm::HandleOfflineAction(platform::BrowserId id, const std::string& action) {
    TActionFacts facts;
    facts.Closing = FClosing;
    facts.MainId = FMainId.load();
    facts.LocalPage = FOnline && FOnline->LocalPage() == 1;

    TActionEffects effects;
    effects.QueueSyncState = [this](const std::string& packet) { QueueSyncState(packet); };
    effects.PostToWindow = [this](uint32_t message, intptr_t wParam) { PostNotification(message, wParam); };
    effects.StartSessionLogin = [this] {
        if (FOnline) FOnline->StartSessionLogin();
    };
    effects.StoreAction = [this](platform::BrowserId browser, const std::string& storeAction) {
        if (FOnline) FOnline->HandleStoreAction(browser, storeAction);
    };
    // The save dialogs belong to the window thread.
    effects.SavePrepared = [this](const std::string& saveAction) {
        std::vector<TPreparedFile> files = ParseSaveAction(saveAction);
        if (!files.empty())
            QueueToWindow([this, files = std::move(files)] { SavePreparedFiles(*FForm, files); });
    };
    // The file drag belongs to the window thread, while the button is still held.
    effects.DragPrepared = [this](const std::string& dragAction) {
        std::vector<std::string> paths = ParseDragAction(dragAction);
        if (!paths.empty()) QueueToWindow([this, paths = std::move(paths)] { DragPreparedFiles(paths); });
    };
    DispatchOfflineAction(facts, id, action, effects);
}

}  // namespace lorivan::main
