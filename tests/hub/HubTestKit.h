// Test doubles for driving the offline hub: a store client that records packets and
// lets the test answer them, a page frame whose identity and address the test sets,
// and shell services that record what the hub delegated.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "offline/HubShell.h"
#include "offline/OfflineHub.h"
#include "offline/StoreContract.h"
#include "offline/StoreThread.h"
#include "platform/Runtime.h"

namespace lorivan::hubtest {

// One accepted Send. The reply callback is kept next to the raw text, so a test can answer late,
// out of order or not at all.
struct TSentPacket {
    std::string Packet;
    offline::TOfflineResult Reply;
    // Dereferences the split result directly, so call it on well-formed packets; tests of the
    // exact wire text compare Packet instead.
    offline::TStoreRequest Fields() const { return *offline::SplitRequest(Packet); }
};

// The records live in a shared book rather than in the client, so a test can still read them after
// the hub and its client are gone.
class TRecordingStore final : public offline::IStoreClient {
public:
    struct TBook {
        std::mutex Lock;
        std::vector<TSentPacket> Sent;
        bool Refuse = false;
    };

    explicit TRecordingStore(std::shared_ptr<TBook> book) : FBook(std::move(book)) {}
    bool Send(std::string data, offline::TOfflineResult reply) override {
        std::lock_guard lock(FBook->Lock);
        // A refused packet leaves no trace: it is not recorded and its reply is dropped
        // unanswered. Sent therefore lists just the packets reported as taken.
        if (FBook->Refuse) return false;
        FBook->Sent.push_back({std::move(data), std::move(reply)});
        return true;
    }

private:
    std::shared_ptr<TBook> FBook;
};

class TPageFrame final : public platform::IFrame {
public:
    TPageFrame(std::string id, std::string url, bool main = true)
        : FId(std::move(id)), FUrl(std::move(url)), FMain(main) {}

    bool IsValid() const override { return FValid; }
    bool IsMain() const override { return FMain; }
    std::string Identifier() const override { return FId; }
    std::string Url() const override { return FUrl; }
    // Nothing is run, so no page code answers back; tests compare the recorded text, address and
    // start line.
    void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl,
                           int startLine) override {
        Executed.push_back({code, scriptUrl, startLine});
    }

    // Changes the address in place while the identifier stays the same, which is how a test
    // imitates a page that moves without a new binding.
    void SetUrl(std::string url) { FUrl = std::move(url); }
    void SetValid(bool valid) { FValid = valid; }

    struct TRun {
        std::string Code, ScriptUrl;
        int StartLine;
    };
    std::vector<TRun> Executed;

private:
    std::string FId;
    std::string FUrl;
    bool FMain;
    bool FValid = true;
};

class TShellProbe final : public offline::IShellServices {
public:
    struct TBook {
        std::vector<std::string> Origins;  // AccountChanging
        std::vector<platform::BrowserId> Unpinned;
        int Checks = 0;
        bool LockHeldInCheck = false;
    };

    // Holds the hub by reference, so the hub must be built first and must outlive any use of the
    // probe.
    TShellProbe(offline::IHubAccess& hub, std::shared_ptr<TBook> book)
        : FHub(hub), FBook(std::move(book)) {}

    void AccountChanging(const std::string& newOrigin) override {
        FBook->Origins.push_back(newOrigin);
    }
    void Unpin(platform::BrowserId id) override { FBook->Unpinned.push_back(id); }
    void CheckShell() override {
        ++FBook->Checks;
        // The hub calls in with its lock held: a try from another thread must fail.
        bool free = false;
        // Trying on the calling thread would prove nothing: relocking a held mutex is undefined,
        // or succeeds if it is recursive. The join makes the write to free visible before it is
        // read below.
        std::thread([&] {
            free = FHub.HubLock().try_lock();
            if (free) FHub.HubLock().unlock();
        }).join();
        // Overwritten on each call, so it tells about the latest check; Checks tells how many
        // there were.
        FBook->LockHeldInCheck = !free;
    }
    std::string ShellInfo(platform::BrowserId id) override {
        return "bundle for " + std::to_string(id);
    }
    std::optional<platform::TResourceResponse> Resource(const platform::BrowserPtr&,
                                                        const platform::FramePtr&,
                                                        const platform::TResourceRequest&) override {
        return std::nullopt;
    }
    std::shared_ptr<platform::IResponseFilter> Response(const platform::BrowserPtr&,
                                                        const platform::FramePtr&,
                                                        const platform::TResourceRequest&,
                                                        const platform::TResponseInfo&) override {
        return nullptr;
    }
    void CompleteRequest(const platform::BrowserPtr&, const platform::FramePtr&,
                         const platform::TResourceRequest&, const platform::TResponseInfo&,
                         platform::TUrlRequestStatus, std::int64_t) override {}

private:
    offline::IHubAccess& FHub;
    std::shared_ptr<TBook> FBook;
};

}  // namespace lorivan::hubtest
