// The only way from the host to the store process: a bounded queue of requests that
// one worker thread performs strictly one after another over the store's two pipes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "offline/BoundedQueue.h"
#include "platform/Process.h"

namespace lorivan::platform {
class ISystem;
}

namespace lorivan::offline {

// Receives one store reply, on the store thread. It must only copy the reply and hand
// it to another thread: a callback that blocks stalls every later request.
using TOfflineResult = std::function<void(const std::string& reply)>;

// The store client as its users see it.
class IStoreClient {
public:
    virtual ~IStoreClient() = default;
    // From any thread. False when the request was refused; its callback is then never
    // invoked. An empty `reply` makes the request fire-and-forget.
    virtual bool Send(std::string data, TOfflineResult reply) = 0;
};

class TStoreThread final : public IStoreClient {
public:
    static constexpr std::size_t kQueueDepth = 512;
    static constexpr int kPopWaitMs = 100;
    static constexpr int kDestroyWaitMs = 1200;
    static constexpr int kProcessExitWaitMs = 3000;

    // `executable`: the store program; its folder becomes the store's working folder.
    // No thread runs and no process starts until Start and the first request.
    TStoreThread(platform::IProcessLauncher& launcher, std::string executable);
    // Stops the worker: waits kDestroyWaitMs, then cancels the blocked pipe I/O and waits
    // for the worker to end. Requests still queued are dropped without their callbacks.
    ~TStoreThread();

    TStoreThread(const TStoreThread&) = delete;
    TStoreThread& operator=(const TStoreThread&) = delete;

    // "LorivanStore" in the folder of the running executable.
    static std::string DefaultExecutable(platform::ISystem& system);

    void Start();

    // Refuses at once when kQueueDepth requests are already waiting.
    bool Send(std::string data, TOfflineResult reply) override;

    std::size_t QueuedCount() const { return FQueue.Size(); }

private:
    // One queued request: the packet text and the callback that wants its reply.
    struct TStoreRequest {
        std::string Packet;
        TOfflineResult Reply;
    };

    void Execute();
    std::string Transact(const std::string& packet);
    void ReadExact(void* buffer, std::size_t count);
    void StartProcess();
    void StopProcess();
    void CancelPendingIo();

    platform::IProcessLauncher& FLauncher;
    const std::string FExecutable;
    const std::string FFolder;

    TBoundedQueue<TStoreRequest> FQueue{kQueueDepth};
    std::thread FThread;
    std::atomic<bool> FTerminated{false};

    // The worker ends by setting FEnded; Destroy waits on it with a time limit.
    std::mutex FEndMutex;
    std::condition_variable FEndSignal;
    bool FEnded = false;

    // Written only by the worker; Destroy reads it to cancel a blocked read or write.
    std::mutex FProcessMutex;
    std::unique_ptr<platform::IPipeProcess> FProcess;
};

}  // namespace lorivan::offline
