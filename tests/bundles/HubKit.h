// A scripted hub and plain frames and browsers for the shell resource and request
// observation tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "offline/HubShell.h"
#include "offline/OfflineHub.h"
#include "platform/Runtime.h"

namespace lorivan::bundles_test {

// Stands in for the hub, a frame and a browser, so that shell code can be tested without a real
// store or window. A test fills in the hub's public values, binds a document to a browser id and
// runs the code under test. Packets and actions are recorded instead of carried out; the test
// collects packets with TakeSent and can call a packet's Reply itself to play the store's answer.
// The frame and the browser give fixed answers and ignore commands.
struct TSentPacket {
    std::string Packet;
    offline::TOfflineResult Reply;
};

// Document and Bind take no lock themselves, so threads that share Docs must hold HubLock. The
// recorded lists have a separate mutex, which lets SendToStore and PostAction be called with or
// without HubLock held.
class TScriptedHub final : public offline::IHubAccess {
public:
    std::recursive_mutex& HubLock() override { return FLock; }
    std::string Origin() override { return OriginValue; }
    std::string Scope() override { return ScopeValue; }
    std::string AppDataFolder() override { return AppData; }
    std::string DefaultDataFolder() override { return DefaultData; }
    // The pointer leads into the map and stays good until Bind is called again for the same id. An
    // unknown id gives null.
    offline::TOfflineDocument* Document(platform::BrowserId id) override {
        auto it = Docs.find(id);
        return it == Docs.end() ? nullptr : &it->second;
    }
    std::string BuildPacket(const std::string& command, const std::string& token,
                            const std::string& activation, const std::string& kind,
                            const std::string& payload) override {
        // Joins the fields without escaping: "get", "t1", "a1", "mail", scope "s", origin "o" and
        // payload "p" give "get|t1|a1|mail|s|o|p".
        return command + "|" + token + "|" + activation + "|" + kind + "|" + ScopeValue + "|" +
               OriginValue + "|" + payload;
    }
    bool SendToStore(std::string packet, offline::TOfflineResult reply) override {
        std::lock_guard guard(FSentLock);
        Sent.push_back({std::move(packet), std::move(reply)});
        return true;
    }
    void PostAction(platform::BrowserId id, std::string action) override {
        std::lock_guard guard(FSentLock);
        Actions.emplace_back(id, std::move(action));
    }
    // Time stands still until the test changes Tick.
    std::uint64_t TickCount() override { return Tick; }

    offline::TOfflineDocument& Bind(platform::BrowserId id, std::string token, std::string frameId,
                                    std::string kind) {
        // Erasing first gives the new document default values in all other fields, with nothing
        // left over from the previous one.
        Docs.erase(id);
        auto& doc = Docs[id];
        doc.Token = std::move(token);
        doc.FrameId = std::move(frameId);
        doc.Kind = std::move(kind);
        return doc;
    }
    std::vector<TSentPacket> TakeSent() {
        std::lock_guard guard(FSentLock);
        // Empties the list, so each packet is handed out once. Replies then run outside the lock,
        // and one that sends another packet does not block on FSentLock.
        return std::exchange(Sent, {});
    }

    std::string OriginValue, ScopeValue, AppData, DefaultData;
    std::map<platform::BrowserId, offline::TOfflineDocument> Docs;
    std::uint64_t Tick = 1000;
    std::vector<TSentPacket> Sent;
    std::vector<std::pair<platform::BrowserId, std::string>> Actions;

private:
    std::recursive_mutex FLock;
    std::mutex FSentLock;
};

class TPlainFrame final : public platform::IFrame {
public:
    TPlainFrame(std::string id, bool main, std::string url)
        : FId(std::move(id)), FMain(main), FUrl(std::move(url)) {}
    bool IsValid() const override { return true; }
    bool IsMain() const override { return FMain; }
    std::string Identifier() const override { return FId; }
    std::string Url() const override { return FUrl; }
    void ExecuteJavaScript(const std::string&, const std::string&, int) override {}
    // Changes the address while the identifier stays the same, as when a frame navigates.
    void SetUrl(std::string url) { FUrl = std::move(url); }

private:
    std::string FId;
    bool FMain;
    std::string FUrl;
};

class TPlainBrowser final : public platform::IBrowser {
public:
    explicit TPlainBrowser(platform::BrowserId id) : FId(id) {}
    platform::BrowserId Identifier() const override { return FId; }
    bool IsValid() const override { return true; }
    bool IsPopup() const override { return false; }
    platform::BrowserId OpenerId() const override { return 0; }
    platform::NativeWindow HostWindow() const override { return 0; }
    platform::FramePtr MainFrame() override { return nullptr; }
    platform::FramePtr FrameByIdentifier(const std::string&) override { return nullptr; }
    std::vector<platform::FramePtr> Frames() override { return {}; }
    void LoadUrl(const std::string&) override {}
    void Reload() override {}
    bool IsLoading() const override { return false; }
    void CloseBrowser() override {}
    void SetWindowBounds(const platform::TRect&) override {}
    void SetWindowTitle(const std::string&) override {}
    void Focus() override {}
    platform::UrlRequestPtr StartUrlRequest(const platform::FramePtr&, const platform::TUrlRequest&,
                                            platform::TUrlRequestClient) override {
        // No request is started, and the client passed in gets no callback.
        return nullptr;
    }

private:
    platform::BrowserId FId;
};

}  // namespace lorivan::bundles_test
