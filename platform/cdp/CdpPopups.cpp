// Pop-ups (OnBeforePopup and after), window placement, and downloads.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpSeam.h"

namespace lorivan::platform::cdp {

namespace fs = std::filesystem;

namespace {

std::optional<int> FeatureNumber(const std::vector<std::string>& features, const std::string& key) {
    for (const auto& feature : features) {
        auto eq = feature.find('=');
        if (eq == std::string::npos || feature.substr(0, eq) != key) continue;
        char* end = nullptr;
        long value = std::strtol(feature.c_str() + eq + 1, &end, 10);
        if (end != feature.c_str() + eq + 1 && value > -100000 && value < 100000) return int(value);
    }
    return std::nullopt;
}

bool HasFeature(const std::vector<std::string>& features, const std::string& key) {
    for (const auto& feature : features)
        if (feature == key || feature.rfind(key + "=", 0) == 0) return true;
    return false;
}

}  // namespace

void TCdpCore::OnPopupAttached(const TargetPtr& popup, const TargetPtr& opener, const json& params) {
    const json info = params.at("targetInfo");
    const std::string openerFrame = StringField(info, "openerFrameId");
    // The opener's window.open does not return until this pop-up runs or closes, so the
    // decision is made at once on the UI thread.
    PostUi([this, popup, opener, openerFrame, info] { DecidePopup(popup, opener, openerFrame, info); });
}

namespace {

// A window.open that no pop-up took within this time made none (it named a window that
// exists already, or the window could not be made): it is dropped.
constexpr int64_t kOpenLifetimeMs = 10000;
// How long a pop-up's decision waits for its window.open to be reported; the report comes
// from the opener's renderer and usually arrives first.
constexpr int64_t kOpenWaitMs = 1000;
// Pairings of pop-ups that were closed before they could attach are dropped after this.
constexpr int64_t kPairingLifetimeMs = 60000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IsNamedTarget(const std::string& name) {
    return !name.empty() && name != "_blank" && name != "_self" && name != "_top" && name != "_parent";
}

}  // namespace

void TCdpCore::OnWindowOpen(const TargetPtr& opener, TWindowOpen open) {
    open.At = NowMs();
    std::function<void()> decide;
    {
        std::lock_guard lock(FLock);
        // A window.open naming a window that exists navigates that window: no pop-up follows.
        if (IsNamedTarget(open.Name))
            for (const auto& [id, other] : FTargets) {
                auto main = other->Frames.find(other->TargetId);
                if (other->State != TTargetState::tsClosed && main != other->Frames.end() &&
                    main->second.Name == open.Name)
                    return;
            }
        // A pop-up created before its window.open was reported takes it now, oldest first.
        TPopupPairing* waiting = nullptr;
        for (auto& [id, pairing] : FPairings)
            if (pairing.Opener == opener->TargetId && !pairing.Open && (!waiting || pairing.At < waiting->At))
                waiting = &pairing;
        if (waiting) {
            waiting->Open = std::move(open);
            decide = std::move(waiting->Decide);
            waiting->Decide = nullptr;
        } else {
            opener->Opens.push_back(std::move(open));
            if (opener->Opens.size() > 16) opener->Opens.pop_front();
        }
    }
    if (decide) PostUi(std::move(decide));
}

void TCdpCore::OnPopupTargetCreated(const json& info) {
    const std::string openerId = StringField(info, "openerId");
    const std::string targetId = StringField(info, "targetId");
    if (openerId.empty() || targetId.empty() || StringField(info, "type") != "page") return;
    const int64_t now = NowMs();
    std::lock_guard lock(FLock);
    for (auto it = FPairings.begin(); it != FPairings.end();)
        it = now - it->second.At > kPairingLifetimeMs && !it->second.Decide ? FPairings.erase(it) : std::next(it);
    if (FPairings.count(targetId)) return;
    auto opener = FTargets.find(openerId);
    TPopupPairing pairing;
    pairing.Opener = openerId;
    pairing.At = now;
    if (opener != FTargets.end()) {
        auto& opens = opener->second->Opens;
        while (!opens.empty() && now - opens.front().At > kOpenLifetimeMs) opens.pop_front();
        if (!opens.empty()) {
            pairing.Open = std::move(opens.front());
            opens.pop_front();
        }
    }
    FPairings[targetId] = std::move(pairing);
}

void TCdpCore::DecidePopup(const TargetPtr& popup, const TargetPtr& opener,
                           const std::string& openerFrame, const json& info, bool waited) {
    std::optional<TWindowOpen> open;
    {
        std::lock_guard lock(FLock);
        auto pairing = FPairings.find(popup->TargetId);
        if (pairing == FPairings.end()) {
            // Its creation was not seen (attached at once): it is paired now.
            OnPopupTargetCreated(info);
            pairing = FPairings.find(popup->TargetId);
        }
        if (pairing != FPairings.end() && !pairing->second.Open && !waited) {
            // The window.open is not reported yet: decide when it is, or after a while without
            // it. The UI thread goes on meanwhile.
            std::weak_ptr<TCdpCore> weak = weak_from_this();
            auto again = [weak, popup, opener, openerFrame, info] {
                if (auto self = weak.lock()) self->DecidePopup(popup, opener, openerFrame, info, true);
            };
            pairing->second.Decide = again;
            PostUiDelayed([weak, id = popup->TargetId] {
                auto self = weak.lock();
                if (!self) return;
                std::function<void()> decide;
                {
                    std::lock_guard lock(self->FLock);
                    auto it = self->FPairings.find(id);
                    if (it == self->FPairings.end() || !it->second.Decide) return;
                    decide = std::move(it->second.Decide);
                    it->second.Decide = nullptr;
                }
                decide();
            }, kOpenWaitMs);
            return;
        }
        if (pairing != FPairings.end()) {
            open = std::move(pairing->second.Open);
            FPairings.erase(pairing);
        }
    }
    TPopupRequest request;
    {
        std::lock_guard lock(FLock);
        request.PopupId = ++FNextPopup;
    }
    request.TargetUrl = open ? open->Url : StringField(info, "url");
    if (open && open->Name != "_blank") request.TargetFrameName = open->Name;
    request.UserGesture = open && open->UserGesture;
    if (open) {
        request.Features.X = FeatureNumber(open->Features, "left");
        request.Features.Y = FeatureNumber(open->Features, "top");
        request.Features.Width = FeatureNumber(open->Features, "width");
        request.Features.Height = FeatureNumber(open->Features, "height");
        bool popupWindow = request.Features.Width || request.Features.Height ||
                           HasFeature(open->Features, "popup");
        request.Disposition = popupWindow ? TWindowDisposition::wdNewPopup
                                          : TWindowDisposition::wdNewForegroundTab;
    }
    TPopupWindow window;
    bool refuse = true;
    auto component = opener->Component;
    if (TClientPass pass(component ? &component->Gate : nullptr); pass && opener->Browser && IsLive(opener)) {
        try {
            refuse = component->Client->OnBeforePopup(
                opener->Browser, MakeFrame(opener, openerFrame.empty() ? opener->TargetId : openerFrame),
                request, window);
        } catch (...) {
            refuse = true;
        }
    }
    if (refuse) {
        RefusePopup(popup);
        return;
    }
    {
        std::lock_guard lock(FLock);
        if (popup->State != TTargetState::tsSetup) {
            // Gone while the client decided.
            popup->PopupId = request.PopupId;
            popup->PopupAnnounced = true;
        } else {
            popup->Id = ++FNextBrowser;
            popup->PopupId = request.PopupId;
            popup->PopupAnnounced = true;
            popup->Parent = window.Parent;
            if (window.Bounds) popup->Bounds = *window.Bounds;
            popup->Browser = MakeBrowserObject(weak_from_this(), popup);
            FBrowsers[popup->Id] = popup;
        }
    }
    if (popup->State == TTargetState::tsClosed) {
        FinishClose(popup);
        PostUi([component, opener, id = request.PopupId] {
            if (TClientPass pass(component ? &component->Gate : nullptr); pass && opener->Browser)
                component->Client->OnBeforePopupAborted(opener->Browser, id);
        });
        return;
    }
    std::optional<TRect> bounds = window.Bounds;
    std::string title = window.Title;
    SetUpSession(popup, true, [this, popup, bounds, title] {
        if (bounds && (FOptions.Headless || popup->Parent == 0)) SetWindowBounds(popup, *bounds);
        GoLive(popup);
        // After the window has been identified (queued before this on the UI thread).
        if (!title.empty()) PostUi([this, popup, title] { SetWindowTitle(popup, title); });
    });
}

void TCdpCore::HideInitialWindow() {
    if (FOptions.Headless || !FOptions.Embedder) return;
    // Identified by the mark in its title, on the UI thread before any adoption that
    // embeds it (which maps it again inside its host).
    PostUi([this] {
        NativeWindow window = FOptions.Embedder->FindBrowserWindow(
            FProcess.Pid(), FOptions.WindowClass, FEmbedMarkPrefix + "0", {}, 8000);
        bool adopted;
        {
            std::lock_guard lock(FLock);
            adopted = FKnownWindows.count(window) > 0;
        }
        if (window && !adopted) FOptions.Embedder->Release(window);
    });
}

void TCdpCore::RefusePopup(const TargetPtr& popup) {
    {
        std::lock_guard lock(FLock);
        popup->State = TTargetState::tsRefused;
    }
    // The pop-up must run for its opener's window.open to return; every request it makes
    // is failed, and it is closed at once.
    Send(popup, "Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}});
    // A pop-up sharing its opener's process may already have its navigation under way
    // outside the interception; a navigation of our own replaces it before it runs.
    Send(popup, "Page.navigate", {{"url", "about:blank"}});
    Send(popup, "Runtime.runIfWaitingForDebugger", json::object());
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    Send(nullptr, "Target.closeTarget", {{"targetId", popup->TargetId}},
         [weak, popup](const json&, const std::string&) {
             auto self = weak.lock();
             if (!self) return;
             std::lock_guard lock(self->FLock);
             self->FTargets.erase(popup->TargetId);
             self->FSessions.erase(popup->SessionId);
         });
}

void TCdpCore::SetWindowBounds(const TargetPtr& target, const TRect& bounds) {
    if (!target) return;
    NativeWindow embedded;
    {
        std::lock_guard lock(FLock);
        embedded = target->Window;
        target->Bounds = bounds;
    }
    if (embedded && FOptions.Embedder) {
        FOptions.Embedder->Resize(embedded, bounds);
        return;
    }
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    Send(nullptr, "Browser.getWindowForTarget", {{"targetId", target->TargetId}},
         [weak, bounds](const json& result, const std::string& error) {
             auto self = weak.lock();
             if (!self || !error.empty() || !result.contains("windowId")) return;
             int windowId = result.value("windowId", 0);
             self->FConnection->Send("Browser.setWindowBounds",
                                     {{"windowId", windowId}, {"bounds", {{"windowState", "normal"}}}});
             self->FConnection->Send(
                 "Browser.setWindowBounds",
                 {{"windowId", windowId},
                  {"bounds",
                   {{"left", bounds.X}, {"top", bounds.Y}, {"width", bounds.Width}, {"height", bounds.Height}}}});
         });
}

void TCdpCore::Resize(const TargetPtr& target, const TRect& bounds) { SetWindowBounds(target, bounds); }

void TCdpCore::SetWindowTitle(const TargetPtr& target, const std::string& title) {
    // Only a browser window of its own has a title bar; an embedded one shows its host's.
    NativeWindow own;
    {
        std::lock_guard lock(FLock);
        own = target->Window ? 0 : target->TopWindow;
    }
    if (own && FOptions.Embedder) FOptions.Embedder->SetTitle(own, title);
}

void TCdpCore::Focus(const TargetPtr& target) {
    if (!IsLive(target)) return;
    Send(target, "Page.bringToFront", json::object());
    NativeWindow embedded;
    {
        std::lock_guard lock(FLock);
        embedded = target->Window;
    }
    if (embedded && FOptions.Embedder) FOptions.Embedder->Focus(embedded);
}

namespace {

class TDownloadCallback : public IDownloadCallback {
public:
    TDownloadCallback(std::weak_ptr<TCdpCore> core, std::string guid)
        : FCore(std::move(core)), FGuid(std::move(guid)) {}
    void Continue(const std::string& path, bool showDialog) override {
        if (auto core = FCore.lock()) core->ContinueDownload(FGuid, path, showDialog);
    }

private:
    std::weak_ptr<TCdpCore> FCore;
    std::string FGuid;
};

std::string DefaultDownloadFolder() {
    if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir) return dir;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/Downloads";
    return fs::temp_directory_path().string();
}

std::string SafeFileName(const std::string& name) {
    std::string out;
    for (char c : name)
        if (c != '/' && c != '\0') out += c;
    if (out.empty() || out == "." || out == "..") out = "download";
    return out;
}

// A name in the folder of `path` that no file has yet: "name (1).ext", "name (2).ext", ...
std::string FreePath(const std::string& path) {
    std::error_code ec;
    fs::path wanted(path);
    if (!fs::exists(wanted, ec)) return path;
    const std::string stem = wanted.stem().string(), extension = wanted.extension().string();
    for (int n = 1; n < 10000; ++n) {
        fs::path candidate = wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!fs::exists(candidate, ec)) return candidate.string();
    }
    return {};
}

bool MoveFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::remove(from, ec);
    return true;
}

// Moves a finished download to where it goes. A file the user already has under the
// default name is never replaced: the download takes the next free name instead. A
// path the client chose is taken as it is.
void SaveDownload(const std::string& from, const std::string& to, bool defaultName) {
    std::error_code ec;
    std::string destination = defaultName ? FreePath(to) : to;
    if (defaultName && !destination.empty())
        fs::create_directories(fs::path(destination).parent_path(), ec);
    if (destination.empty() || !MoveFile(from, destination))
        std::fprintf(stderr, "[cdp] cannot save the download to %s\n", to.c_str());
}

}  // namespace

void TCdpCore::OnDownloadEvent(const std::string& method, const json& params) {
    const std::string guid = StringField(params, "guid");
    if (guid.empty()) return;
    if (method == "Browser.downloadWillBegin") {
        auto target = TargetByFrame(StringField(params, "frameId"));
        TDownloadItem item;
        item.Url = StringField(params, "url");
        item.SuggestedName = StringField(params, "suggestedFilename");
        {
            std::lock_guard lock(FLock);
            auto& download = FDownloads[guid];
            download.Guid = guid;
            download.Browser = target ? target->Id : 0;
            download.TempPath = FDownloadFolder + "/" + guid;
            download.Destination = DefaultDownloadFolder() + "/" + SafeFileName(item.SuggestedName);
        }
        std::weak_ptr<TCdpCore> weak = weak_from_this();
        PostUi([weak, target, item, guid] {
            auto self = weak.lock();
            if (!self) return;
            bool handled = false;
            auto component = target ? target->Component : nullptr;
            if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser) {
                auto callback = std::make_shared<TDownloadCallback>(weak, guid);
                handled = component->Client->OnBeforeDownload(target->Browser, item, callback);
            }
            // Without a handler nothing is saved.
            if (!handled) {
                self->FConnection->Send("Browser.cancelDownload", {{"guid", guid}});
                std::lock_guard lock(self->FLock);
                self->FDownloads.erase(guid);
            }
        });
    } else if (method == "Browser.downloadProgress") {
        std::string state = StringField(params, "state");
        if (state == "inProgress") return;
        std::string from, to;
        bool move = false, defaultName = false;
        {
            std::lock_guard lock(FLock);
            auto it = FDownloads.find(guid);
            if (it == FDownloads.end()) return;
            if (state == "canceled") {
                std::error_code ec;
                fs::remove(it->second.TempPath, ec);
                FDownloads.erase(it);
                return;
            }
            it->second.Finished = true;
            if (it->second.Continued) {
                move = true;
                from = it->second.TempPath;
                to = it->second.Destination;
                defaultName = it->second.DefaultName;
                FDownloads.erase(it);
            }
        }
        if (move) SaveDownload(from, to, defaultName);
    }
}

void TCdpCore::ContinueDownload(const std::string& guid, const std::string& path, bool) {
    std::string from, to;
    bool defaultName;
    {
        std::lock_guard lock(FLock);
        auto it = FDownloads.find(guid);
        if (it == FDownloads.end() || it->second.Continued) return;
        it->second.Continued = true;
        // There is no save dialog of the runtime's own: the default path stands in for it.
        if (!path.empty()) {
            it->second.Destination = path;
            it->second.DefaultName = false;
        }
        if (!it->second.Finished) return;
        from = it->second.TempPath;
        to = it->second.Destination;
        defaultName = it->second.DefaultName;
        FDownloads.erase(it);
    }
    SaveDownload(from, to, defaultName);
}

}  // namespace lorivan::platform::cdp
