/*
 * Performs store requests one at a time on a worker thread. Send queues a packet, Execute takes it
 * out, and Transact writes it as a frame and reads the framed reply, starting the process when
 * none is held. A failed exchange drops the process and answers with kLockReply, so the next
 * request begins with a fresh one. The destructor shares FEnded and FProcess with the worker, each
 * under its own mutex.
 */
#include "offline/StoreThread.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "offline/StoreContract.h"
#include "platform/System.h"
#include "platform/Types.h"

namespace lorivan::offline {

namespace {

// "/opt/app/LorivanStore" gives "/opt/app", a bare name gives "." and "/LorivanStore" gives "/",
// so the result is never empty.
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// FFolder is computed from FExecutable, which must therefore stay declared before it.
TStoreThread::TStoreThread(platform::IProcessLauncher& launcher, std::string executable)
    : FLauncher(launcher), FExecutable(std::move(executable)), FFolder(FolderOf(FExecutable)) {}

std::string TStoreThread::DefaultExecutable(platform::ISystem& system) {
    std::string folder = system.ApplicationFolder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + kStoreExecutable;
}

void TStoreThread::Start() {
    if (FThread.joinable()) return;
    FThread = std::thread([this] { Execute(); });
}

bool TStoreThread::Send(std::string data, TOfflineResult reply) {
    // This is the class's own nested TStoreRequest, not the seven-field struct of the contract.
    TStoreRequest request{std::move(data), std::move(reply)};
    return FQueue.TryPush(request);
}

TStoreThread::~TStoreThread() {
    FTerminated = true;
    if (FThread.joinable()) {
        std::unique_lock lock(FEndMutex);
        if (!FEndSignal.wait_for(lock, std::chrono::milliseconds(kDestroyWaitMs),
                                 [this] { return FEnded; })) {
            // The worker sits in a pipe read or write on a store that does not answer.
            // A cancel can land just before the call blocks, so it is repeated until the
            // worker has let go.
            while (!FEnded) {
                // The worker needs FEndMutex to set FEnded, so it is released during the cancel.
                lock.unlock();
                CancelPendingIo();
                lock.lock();
                FEndSignal.wait_for(lock, std::chrono::milliseconds(kPopWaitMs),
                                    [this] { return FEnded; });
            }
        }
        lock.unlock();
        FThread.join();
    }
    FQueue.Clear();
}

void TStoreThread::CancelPendingIo() {
    // Holding the lock keeps StopProcess from taking the process away and destroying it during the
    // cancel.
    std::lock_guard lock(FProcessMutex);
    if (FProcess) FProcess->CancelIo();
}

void TStoreThread::Execute() {
    while (!FTerminated) {
        auto request = FQueue.Pop(std::chrono::milliseconds(kPopWaitMs));
        if (!request) continue;
        std::string reply;
        try {
            reply = Transact(request->Packet);
        } catch (...) {
            // After a failure, part of an old reply may still be in the pipe and would be read as
            // the answer to the next request.
            StopProcess();
            reply = std::string(kLockReply);
        }
        // The callback runs outside the try block, so it must not throw: an exception leaving the
        // thread function ends the program.
        if (!FTerminated && request->Reply) request->Reply(reply);
    }
    StopProcess();
    {
        std::lock_guard lock(FEndMutex);
        FEnded = true;
    }
    FEndSignal.notify_all();
}

std::string TStoreThread::Transact(const std::string& packet) {
    if (!FProcess) StartProcess();
    if (packet.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw platform::TSystemError("Offline");
    // FProcessMutex is not held here, or CancelPendingIo could not get through to a blocked write.
    // The 4 is the length prefix.
    FProcess->Write(EncodeFrame(packet).data(), packet.size() + 4);

    unsigned char prefix[4];
    ReadExact(prefix, sizeof prefix);
    const std::int32_t length = DecodeLength(prefix);
    // Checked before allocating, because a negative length would turn into a huge size.
    if (length < kMinReplyLength || length > kMaxReplyLength)
        throw platform::TSystemError("Offline");
    std::string reply(static_cast<std::size_t>(length), '\0');
    ReadExact(reply.data(), reply.size());
    return reply;
}

void TStoreThread::ReadExact(void* buffer, std::size_t count) {
    auto* at = static_cast<char*>(buffer);
    while (count > 0) {
        // A read may return less than asked, for instance 1 and then 3 bytes of the prefix; zero
        // counts as the end of the stream.
        const std::size_t got = FProcess->Read(at, count);
        if (got == 0) throw platform::TSystemError("Offline");
        at += got;
        count -= got;
    }
}

void TStoreThread::StartProcess() {
    auto process = FLauncher.Start(FExecutable, FFolder);
    if (!process) throw platform::TSystemError("Offline");
    std::lock_guard lock(FProcessMutex);
    FProcess = std::move(process);
}

void TStoreThread::StopProcess() {
    // Moving the process out under the lock leaves FProcess null and the mutex free during the
    // wait for exit.
    std::unique_ptr<platform::IPipeProcess> process;
    {
        std::lock_guard lock(FProcessMutex);
        process = std::move(FProcess);
    }
    if (!process) return;
    try {
        process->CloseInput();
        process->CloseOutput();
        process->WaitForExit(kProcessExitWaitMs);
    } catch (...) {
        // Closing a broken pipe may itself fail; the process is released either way.
    }
}

}  // namespace lorivan::offline
