// TMailerForm: the closing protocol. Closing may lose no work and leave no browser behind:
// the local mail page saves first (up to 10 seconds), secondary browsers close before the
// main browser, and the window closes only once the component reports that none is left.
// While local message windows are open the close box only hides the main window.
#include "main/Closing.h"

#include "main/MailerForm.h"
#include "main/Messages.h"

namespace lorivan::main {

// Window thread: the gate of every close request.
bool TMailerForm::OnCloseQuery() {
    if (FCanClose) return true;
    // Nothing to close: no main browser exists and none is on its way.
    if (!FBrowser || (!FBrowserReady && !FBrowserPending)) return true;
    if (FClosing) return false;  // under way
    if (FBrowserReady && FOnline && FOnline->LocalPage() == 1 && !FCloseVerified) {
        // The second request while the page is saving is refused silently.
        if (!FWaitingSave) {
            FWaitingSave = true;
            FSaveTimer->SetEnabled(true);
            PostToUi([this] {
                platform::BrowserPtr browser = FOnline ? FOnline->MainBrowser() : nullptr;
                platform::FramePtr frame = browser && browser->IsValid() ? browser->MainFrame() : nullptr;
                if (frame) frame->ExecuteJavaScript(kSaveBeforeCloseScript, "", 0);
            });
        }
        return false;
    }
    FClosing = true;
    if (FCreateTimer) FCreateTimer->SetEnabled(false);
    CancelPendingLogin();
    // A browser still being created is closed by WM_BROWSER_CREATED.
    if (FBrowserReady) CloseBrowserWindow();
    return false;
}

// The close box: with local message windows open the main window only hides; the program
// ends when the last of them closes.
bool TMailerForm::OnCloseBox() {
    if (FClosing || !FOnline || FOnline->LocalDetails() <= 0 || !FPendingInstaller.empty()) return false;
    try {
        SavePlacementNow();  // a hidden window saves nothing more
    } catch (const std::exception&) {
    }
    FLocalHidden = true;
    FForm->Hide();
    return true;
}

// WM_CLOSE_RESULT: the page's answer to the save request.
void TMailerForm::CloseResult(bool saved) {
    if (!FWaitingSave) return;  // nobody asked
    FWaitingSave = false;
    FSaveTimer->SetEnabled(false);
    if (saved) {
        FCloseVerified = true;
        FForm->Close();
        return;
    }
    FPendingInstaller.clear();  // an accepted update waits for a program that really ends
    ShowAgainIfHidden();
    FForm->MessageBox(platform::TMessageKind::mkWarning, kSaveFailedText, platform::TMessageButtons::mbOk,
                      platform::TMessageResult::mrOk);
}

// FSaveTimer: the page did not answer within 10 seconds.
void TMailerForm::SaveTimeout() {
    FSaveTimer->SetEnabled(false);
    if (!FWaitingSave) return;
    FWaitingSave = false;
    ShowAgainIfHidden();
    const auto answer = FForm->MessageBox(platform::TMessageKind::mkWarning, kSaveUnconfirmedText,
                                          platform::TMessageButtons::mbYesNo, platform::TMessageResult::mrNo);
    if (answer == platform::TMessageResult::mrYes) {
        FCloseVerified = true;
        FForm->Close();
    } else {
        FPendingInstaller.clear();
    }
}

void TMailerForm::ShowAgainIfHidden() {
    if (!FLocalHidden) return;
    FLocalHidden = false;
    FForm->Show();
}

// Window thread; the body runs on the runtime's UI thread: the secondary browsers close
// first, the main browser once they are gone (WM_DETAILS_CLOSED).
void TMailerForm::CloseBrowserWindow() {
    if (!FRuntime || !FBrowser) return;
    PostToUi([this] {
        FClosingDetails = true;
        if (!FOnline || !FBrowser) return;
        FOnline->CloseSession();
        const platform::BrowserId mainId = FMainId;
        for (platform::BrowserId id : FOnline->DocumentIds()) {
            if (id == mainId) continue;
            if (platform::BrowserPtr browser = FBrowser->FindBrowser(id); browser && browser->IsValid())
                browser->CloseBrowser();
        }
        CheckDetailsClosed();
        // The main browser may have gone on its own before closing began: then nothing is
        // left to report its close, and the window may close at once.
        if (FBrowser->BrowserCount() == 0) PostNotification(WM_BROWSERS_GONE);
    });
}

// Runtime UI thread: only the main browser is left once closing details began.
void TMailerForm::CheckDetailsClosed() {
    if (!FClosingDetails || !FOnline) return;
    if (FOnline->SessionLive() || FOnline->PendingPopupCount() != 0) return;
    const platform::BrowserId mainId = FMainId;
    if (FOnline->DocumentCount() == 1 && mainId != 0 && FOnline->Document(mainId))
        PostNotification(WM_DETAILS_CLOSED);
}

// WM_DETAILS_CLOSED: the main browser closes last; its host goes with it.
void TMailerForm::DetailsClosed() {
    if (!FClosing || FCanClose || !FBrowserHost) return;
    if (FBrowser) FBrowser->CloseAllBrowsers();
    auto host = std::move(FBrowserHost);  // the field is cleared before the control goes
    host.reset();
}

// WM_BROWSERS_GONE: the component has no browser left.
void TMailerForm::BrowsersGone() {
    if (!FClosing) return;
    FCanClose = true;
    FForm->PostMessage(WM_CLOSE);
}

// WM_LOCAL_DETAILS_CLOSED: the last local message window closed.
void TMailerForm::LocalDetailsClosed() {
    if (FLocalHidden && FOnline && FOnline->LocalDetails() == 0) FForm->Close();
}

}  // namespace lorivan::main
