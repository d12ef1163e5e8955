// Host-side pieces shared by the real-Chromium tests of the hub and the bundles: a tap on
// the real store client and the browser client that hands every event to the hub.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "offline/OfflineHub.h"
#include "offline/StoreThread.h"
#include "platform/Process.h"
#include "platform/Runtime.h"

namespace lorivan::hubkit {

// The real store client with a tap: every packet the hub sends is recorded, and so is
// every answer that came back over the pipes.
class TTappedStore final : public offline::IStoreClient {
public:
    TTappedStore(platform::IProcessLauncher& launcher, std::string executable)
        : FInner(launcher, std::move(executable)) {
        FInner.Start();
    }
    bool Send(std::string data, offline::TOfflineResult reply) override {
        {
            std::lock_guard guard(FLock);
            FPackets.push_back(data);
        }
        return FInner.Send(std::move(data), [this, reply](const std::string& answer) {
            {
                std::lock_guard guard(FLock);
                FAnswers.push_back(answer);
                FChanged.notify_all();
            }
            if (reply) reply(answer);
        });
    }
    std::vector<std::string> Packets() {
        std::lock_guard guard(FLock);
        return FPackets;
    }
    std::vector<std::string> Packets(const std::string& command) {
        std::lock_guard guard(FLock);
        std::vector<std::string> out;
        for (const auto& p : FPackets)
            if (p.rfind(command + "|", 0) == 0) out.push_back(p);
        return out;
    }
    // The scripted store answers each request with "|pid=..;n=..;" + the request, so its
    // answers show what crossed the pipes. Waits until `count` packets of `command` came back.
    bool WaitFor(const std::string& command, std::size_t count, int timeoutMs = 10000) {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            std::size_t n = 0;
            for (const auto& a : FAnswers) n += a.find(";" + command + "|") != std::string::npos;
            return n >= count;
        });
    }
    bool Echoed(const std::string& packet) {
        std::lock_guard guard(FLock);
        for (const auto& a : FAnswers)
            if (a.size() >= packet.size() &&
                a.compare(a.size() - packet.size(), packet.size(), packet) == 0 &&
                a.rfind("|pid=", 0) == 0)
                return true;
        return false;
    }

private:
    offline::TStoreThread FInner;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FPackets;
    std::vector<std::string> FAnswers;
};

// The main window's part for one browser: main-frame navigations forget the page,
// channel messages and resource events go to the hub.
class THubBrowserClient : public platform::IBrowserClient {
public:
    explicit THubBrowserClient(offline::TOfflineHub& hub) : FHub(hub) {}

    void OnAfterCreated(const platform::BrowserPtr& browser) override {
        std::lock_guard guard(FLock);
        FBrowser = browser;
        FChanged.notify_all();
    }
    bool OnBeforeBrowse(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                        const platform::TBrowseRequest&) override {
        if (frame && frame->IsMain()) FHub.Forget(browser->Identifier());
        return false;
    }
    void OnLoadEnd(const platform::BrowserPtr&, const platform::FramePtr& frame, int) override {
        if (!frame || !frame->IsMain()) return;
        std::lock_guard guard(FLock);
        ++FLoads;
        FChanged.notify_all();
    }
    // The message key of a window is the address it shows.
    bool OnProcessMessageReceived(const platform::BrowserPtr& browser,
                                  const platform::FramePtr& frame,
                                  const platform::TProcessMessage& message) override {
        return FHub.Receive(browser, frame, message, frame ? frame->Url() : std::string());
    }
    std::optional<platform::TResourceResponse> OnGetResourceHandler(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request) override {
        return FHub.Resource(browser, frame, request);
    }
    std::shared_ptr<platform::IResponseFilter> OnGetResourceResponseFilter(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request,
        const platform::TResponseInfo& response) override {
        return FHub.Response(browser, frame, request, response);
    }
    void OnResourceLoadComplete(const platform::BrowserPtr& browser,
                                const platform::FramePtr& frame,
                                const platform::TResourceRequest& request,
                                const platform::TResponseInfo& response,
                                platform::TUrlRequestStatus status, int64_t received) override {
        FHub.CompleteRequest(browser, frame, request, response, status, received);
    }

    platform::BrowserPtr WaitForBrowser(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, timeout, [&] { return FBrowser != nullptr; });
        return FBrowser;
    }
    int Loads() {
        std::lock_guard guard(FLock);
        return FLoads;
    }
    bool WaitForLoads(int count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, timeout, [&] { return FLoads >= count; });
    }

protected:
    offline::TOfflineHub& FHub;

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    platform::BrowserPtr FBrowser;
    int FLoads = 0;
};

}  // namespace lorivan::hubkit
