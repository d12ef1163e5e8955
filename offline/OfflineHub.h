// The offline hub: binds page documents that may talk to the local store, carries their
// texts to the store process or to the main window, and brings the store's replies back
// into the right document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "offline/DataFolder.h"
#include "offline/HubShell.h"
#include "offline/PageRules.h"
#include "offline/StoreThread.h"
#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Process.h"
#include "platform/Runtime.h"
#include "platform/System.h"
#include "settings/Settings.h"

namespace lorivan::offline {

// The main window's handler for page and store actions (HandleOfflineAction).
using TOfflineAction = std::function<void(platform::BrowserId id, const std::string& action)>;

// The process message a page's channel sends: token, text, activation.
inline constexpr const char* kOfflineMessage = "Lorivan.OfflineV1";

// One bound page document of a browser.
struct TOfflineDocument {
    std::string Token;
    std::string FrameId;
    std::string Kind;
    // Request identifier to the tick count at which an observed server request started.
    std::map<std::uint64_t, std::uint64_t> Started;
    // Named manual-reset event (DocumentEventName(Token)); signalled when the document goes.
    std::unique_ptr<platform::INamedEvent> Cancel;

    TOfflineDocument() = default;
    TOfflineDocument(TOfflineDocument&&) = default;
    TOfflineDocument& operator=(TOfflineDocument&&) = delete;
    ~TOfflineDocument() { Release(); }
    // Signals and closes the event; later calls do nothing.
    void Release();
};

// What the hub needs from the platform. Non-owning; all must outlive the hub.
struct THubPlatform {
    platform::IBrowserRuntime* Runtime = nullptr;  // UI-thread tasks
    platform::ISystem* System = nullptr;           // events, mouse, folders
    platform::ICrypto* Crypto = nullptr;           // the account scope
    platform::IDataProtection* DataProtection = nullptr;  // the stored login
    platform::IProcessLauncher* Processes = nullptr;      // the store process
    // The store program; empty: "LorivanStore" beside the running executable.
    std::string StoreExecutable;
    // Queues work to the application's main thread, where maintenance answers are
    // stored. Empty: the answer is stored on the thread that produced it.
    std::function<void(std::function<void()>)> QueueToMain;
    // Replaces the store process client (tests); empty: a TStoreThread is created.
    std::function<std::unique_ptr<IStoreClient>()> CreateStoreClient;
};

class TOfflineHub final : public IHubAccess {
public:
    // Keeps the handler, creates the store client and starts it. No account is set.
    TOfflineHub(THubPlatform platform, TOfflineAction action);
    // Empties the document table (events signalled, no "CLOSE" sent), then frees the shell
    // services and the store client.
    ~TOfflineHub() override;

    TOfflineHub(const TOfflineHub&) = delete;
    TOfflineHub& operator=(const TOfflineHub&) = delete;

    // The bundle side plugs in here once; without it the shell operations do nothing.
    void AttachShell(std::unique_ptr<IShellServices> shell);

    // A process message from a renderer of a browser the main window knows; `key` is
    // that browser's message key. True exactly when the name is "Lorivan.OfflineV1".
    bool Receive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                 const platform::TProcessMessage& message, const std::string& key);
    // A browser closed, or its main frame started a new navigation.
    void Forget(platform::BrowserId id);

    // The account (DataFolder.cpp): origin and scope of the settings' URL and stored login.
    // Unchanged settings have no effect; another account drops every page document and
    // sends "LOCK" for the account being left.
    void SetAccount(const settings::TStartupSettings& settings);
    void ApplyAccount(const TAccount& account);
    std::string DefaultDataFolder() override;
    std::string DataFolder();
    std::string FolderToShow() { return DataFolder(); }
    bool Available();
    TMaintenanceReader RequestMaintenance(const std::string& command);

    // Delegated to the shell services.
    void CheckShell();
    std::string ShellInfo(platform::BrowserId id);
    std::optional<platform::TResourceResponse> Resource(const platform::BrowserPtr& browser,
                                                        const platform::FramePtr& frame,
                                                        const platform::TResourceRequest& request);
    std::shared_ptr<platform::IResponseFilter> Response(const platform::BrowserPtr& browser,
                                                        const platform::FramePtr& frame,
                                                        const platform::TResourceRequest& request,
                                                        const platform::TResponseInfo& response);
    void CompleteRequest(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                         const platform::TResourceRequest& request,
                         const platform::TResponseInfo& response,
                         platform::TUrlRequestStatus status, std::int64_t received);

    // A store reply on its way to the page that asked.
    struct TReadyReply {
        platform::BrowserPtr Browser;
        platform::FramePtr Frame;
        std::string Token;
        std::string Reply;
    };

    // Runtime UI thread: hands a store reply to the page that asked.
    void DeliverReply(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                      const std::string& token, const std::string& reply);
    // Runtime UI thread: hands over every reply that is ready, in the order the store gave
    // them; the consecutive replies of one page go into that page in one script.
    void DeliverReplies(std::vector<TReadyReply>& replies);

    // IHubAccess.
    std::recursive_mutex& HubLock() override { return FLock; }
    std::string Origin() override;
    std::string Scope() override;
    std::string AppDataFolder() override;
    TOfflineDocument* Document(platform::BrowserId id) override;
    std::string BuildPacket(const std::string& command, const std::string& token,
                            const std::string& activation, const std::string& kind,
                            const std::string& payload) override;
    bool SendToStore(std::string packet, TOfflineResult reply) override;
    void PostAction(platform::BrowserId id, std::string action) override;
    std::uint64_t TickCount() override;

private:
    // Lets tasks posted to other threads find out whether the hub still exists.
    struct TLife {
        std::mutex Mutex;
        TOfflineHub* Hub = nullptr;
        // Replies the store gave that no UI task has taken yet: one task takes all of them,
        // so that a page busy with many calls gets their answers together.
        std::mutex ReadyMutex;
        std::vector<TReadyReply> Ready;
    };

    void RouteText(platform::BrowserId id, const TOfflineDocument& doc, const std::string& text,
                   const std::string& activation, const platform::BrowserPtr& browser,
                   const platform::FramePtr& frame);
    void SendRequest(const TOfflineDocument& doc, const std::string& text,
                     std::string activation, const platform::BrowserPtr& browser,
                     const platform::FramePtr& frame);
    void ClearDocuments();
    std::shared_ptr<IShellServices> Shell();
    void StoreAnswer(const std::shared_ptr<struct TMaintenanceState>& state, std::string answer);

    THubPlatform FPlatform;
    TOfflineAction FAction;
    std::recursive_mutex FLock;  // the hub lock
    std::map<platform::BrowserId, TOfflineDocument> FDocs;
    std::string FOrigin;
    std::string FScope;
    // Shared so that a resource event on the I/O thread keeps the shell alive for its call.
    std::shared_ptr<IShellServices> FShell;
    std::unique_ptr<IStoreClient> FWorker;
    std::shared_ptr<TLife> FLife;
};

}  // namespace lorivan::offline
