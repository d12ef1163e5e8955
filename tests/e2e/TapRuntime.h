// A browser runtime that passes everything to a real one and lets a test hear the page
// messages its own probe script sends ("E2E.*"); every other event reaches the window.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Runtime.h"

namespace lorivan::e2e {

// The probe's answers, by request number.
class TProbeAnswers {
public:
    void Put(int id, std::string text);
    // The answer to `id` once it is there; nothing yet otherwise.
    std::optional<std::string> Take(int id);

private:
    std::mutex FLock;
    std::map<int, std::string> FAnswers;
};

class TTapRuntime final : public platform::IBrowserRuntime {
public:
    TTapRuntime(std::unique_ptr<platform::IBrowserRuntime> inner, TProbeAnswers& answers);
    ~TTapRuntime() override;

    bool Start(const platform::TRuntimeSettings& settings) override { return FInner->Start(settings); }
    void Shutdown() override { FInner->Shutdown(); }
    bool IsReady() const override { return FInner->IsReady(); }
    std::unique_ptr<platform::IBrowserComponent> CreateComponent(platform::IBrowserClient& client) override;
    void SetRendererHook(platform::TRendererHook hook) override { FInner->SetRendererHook(std::move(hook)); }
    void RefreshRendererHook() override { FInner->RefreshRendererHook(); }
    void SetInterceptedUrlPatterns(const std::vector<std::string>& patterns) override {
        FInner->SetInterceptedUrlPatterns(patterns);
    }
    void SetObservedUrlPatterns(const std::vector<std::string>& patterns) override {
        FInner->SetObservedUrlPatterns(patterns);
    }
    void PostTask(std::function<void()> task) override { FInner->PostTask(std::move(task)); }
    void PostDelayedTask(std::function<void()> task, int64_t delayMs) override {
        FInner->PostDelayedTask(std::move(task), delayMs);
    }
    bool OnUiThread() const override { return FInner->OnUiThread(); }
    // The real runtime, for input a test sends as the user would.
    platform::IBrowserRuntime& Inner() { return *FInner; }

private:
    std::unique_ptr<platform::IBrowserRuntime> FInner;
    TProbeAnswers& FAnswers;
    // Clients live as long as the runtime: components may still call them while closing.
    std::vector<std::unique_ptr<platform::IBrowserClient>> FClients;
};

// The probe script, installed in the local mail page's main frame only:
// window.__e2eRun(id, fn) runs fn and sends "E2E.Result" [id, JSON {ok, value|error}].
std::string ProbeScript();

}  // namespace lorivan::e2e
