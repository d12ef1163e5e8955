/*
 * Exchanges NUL-terminated JSON messages with a browser over two file descriptors. Callers write
 * on their own threads, while one reader thread splits the incoming stream and hands each message
 * to Dispatch, which matches responses to waiting replies by id and passes the rest on as events.
 * The table of pending replies is shared under FPendingLock, and writes are serialised by
 * FWriteLock. Closing first clears FOpen and then fails what is still pending, so a command either
 * is refused at once or has its reply swept up.
 */
#include "platform/cdp/CdpConnection.h"
#include "platform/cdp/WipedText.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace lorivan::platform::cdp {

namespace {

// Larger than any sane message; a peer that never sends a NUL cannot make us grow forever.
constexpr size_t kMaxMessage = 256u * 1024u * 1024u;

// Loops because a pipe may take only part of the data, and retries when a signal interrupts the
// write.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Keeps an exception from one reply from ending the reader thread or stopping the loops that fail
// several replies in turn.
void SafeReply(const TReply& reply, const json& result, const std::string& error) {
    try {
        reply(result, error);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "[cdp] reply handler failed: %s\n", failure.what());
    }
}

}  // namespace

TCdpConnection::TCdpConnection(int writeFd, int readFd, ICdpEvents& events)
    : FWriteFd(writeFd), FReadFd(readFd), FEvents(events) {
    // A vanished browser must give EPIPE on write, not kill the host.
    ::signal(SIGPIPE, SIG_IGN);
    // Without a wake pipe both ends are -1, and ReadLoop then polls the browser's descriptor
    // alone.
    if (::pipe2(FWakeFd, O_CLOEXEC) != 0) FWakeFd[0] = FWakeFd[1] = -1;
    // Started last, since the loop uses the wake pipe at once.
    FReader = std::thread([this] { ReadLoop(); });
}

TCdpConnection::~TCdpConnection() {
    // Comes before the join: its wake byte ends a poll that otherwise has no time limit.
    Close("connection closed");
    if (FReader.joinable()) {
        if (FReader.get_id() == std::this_thread::get_id())
            FReader.detach();
        else
            FReader.join();
    }
    ::close(FWriteFd);
    ::close(FReadFd);
    if (FWakeFd[0] >= 0) ::close(FWakeFd[0]);
    if (FWakeFd[1] >= 0) ::close(FWakeFd[1]);
}

void TCdpConnection::Send(const std::string& method, const json& params,
                          const std::string& sessionId, TReply reply) {
    int64_t id;
    {
        std::lock_guard lock(FPendingLock);
        if (!FOpen.load()) {
            if (reply) reply(json(), "connection closed");
            return;
        }
        id = ++FNextId;
        // Registered before the message is written, as the response may reach the reader before
        // the write returns. Without a reply nothing is stored, and Dispatch drops the response.
        if (reply) FPending.emplace(id, TPending{std::move(reply), sessionId});
    }
    json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    // Invalid UTF-8 is replaced instead of making dump throw.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // The NUL marks the end of the message. It cannot occur earlier, because JSON text escapes
    // control characters.
    text.push_back('\0');
    bool ok;
    {
        // Held for the whole message, so that two threads cannot mix their bytes in the pipe.
        std::lock_guard lock(FWriteLock);
        ok = WriteAll(FWriteFd, text.data(), text.size());
    }
    if (!ok) {
        TReply failed;
        {
            std::lock_guard lock(FPendingLock);
            // The entry may be gone already if the connection closed meanwhile; removing it under
            // the lock means the reply is taken by one side only.
            auto it = FPending.find(id);
            if (it != FPending.end()) {
                failed = std::move(it->second.Reply);
                FPending.erase(it);
            }
        }
        if (failed) failed(json(), "cannot write to the browser");
    }
}

// Sends a command whose parameters are secret and takes no reply, so a response to its id is
// ignored. The parameters are wiped even when the connection is already closed.
void TCdpConnection::SendWiped(const std::string& method, json&& params, const std::string& sessionId) {
    int64_t id;
    {
        std::lock_guard lock(FPendingLock);
        if (!FOpen.load()) {
            WipeJsonStrings(params);
            return;
        }
        id = ++FNextId;
    }
    // The parameters move into the message, and the text is written into room it cannot
    // outgrow: no copy of the secret is left in memory that is given back unwiped.
    json message = json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    std::string text;
    // One byte more than the bound, for the NUL; growing the string would leave an unwiped copy in
    // the old buffer.
    text.reserve(SerialisedBound(message) + 1);
    SerialiseWiped(message, text);
    text.push_back('\0');
    {
        std::lock_guard lock(FWriteLock);
        WriteAll(FWriteFd, text.data(), text.size());
    }
    // Growing to the capacity does not reallocate, and makes the string cover its whole buffer
    // before it is zeroed.
    text.resize(text.capacity());
    SecureZero(text);
    WipeJsonStrings(message);
    WipeJsonStrings(params);  // what the move left behind
}

// Blocks until the reply comes or the time runs out. Must not be called on the reader thread, for
// instance from an event handler: that thread delivers the response, so the call would wait out
// its timeout.
json TCdpConnection::Call(const std::string& method, const json& params,
                          const std::string& sessionId, int timeoutMs, std::string* error) {
    struct TWait {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        json Result;
        std::string Error;
    };
    // Shared with the reply, which may still run after a timeout has ended this call.
    auto wait = std::make_shared<TWait>();
    Send(method, params, sessionId, [wait](const json& result, const std::string& failure) {
        std::lock_guard lock(wait->Lock);
        wait->Result = result;
        wait->Error = failure;
        wait->Finished = true;
        wait->Done.notify_all();
    });
    // Locked only after Send, which may run the reply on this very thread; holding the lock there
    // would deadlock.
    std::unique_lock lock(wait->Lock);
    if (!wait->Done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return wait->Finished; })) {
        if (error) *error = "timed out waiting for " + method;
        return json();
    }
    if (error) *error = wait->Error;
    return wait->Result;
}

void TCdpConnection::Close(const std::string& reason) {
    // The exchange lets only the call that actually closes the connection write the wake byte.
    bool wasOpen = FOpen.exchange(false);
    if (wasOpen && FWakeFd[1] >= 0) {
        char byte = 1;
        (void)!::write(FWakeFd[1], &byte, 1);
    }
    FailAll(reason);
}

void TCdpConnection::FailAll(const std::string& reason) {
    std::map<int64_t, TPending> pending;
    {
        std::lock_guard lock(FPendingLock);
        // Taken out under the lock but run without it, because a reply may call Send, which needs
        // the same lock.
        pending.swap(FPending);
    }
    for (auto& [id, entry] : pending) SafeReply(entry.Reply, json(), reason);
}

void TCdpConnection::FailSession(const std::string& sessionId, const std::string& reason) {
    // Commands sent without a session are stored with an empty id, and would all match here.
    if (sessionId.empty()) return;
    std::vector<TReply> failed;
    {
        std::lock_guard lock(FPendingLock);
        for (auto it = FPending.begin(); it != FPending.end();) {
            if (it->second.Session == sessionId) {
                failed.push_back(std::move(it->second.Reply));
                it = FPending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& reply : failed) SafeReply(reply, json(), reason);
}

void TCdpConnection::ReadLoop() {
    pthread_setname_np(pthread_self(), "cdp-reader");
    std::string buffer;
    std::string reason = "browser closed the pipe";
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{FReadFd, POLLIN, 0}, {FWakeFd[0], POLLIN, 0}};
        int ready = ::poll(fds, FWakeFd[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            reason = "cannot read from the browser";
            break;
        }
        // Checked before the data, so once the wake byte is seen nothing more is read or
        // dispatched.
        if (FWakeFd[0] >= 0 && (fds[1].revents & POLLIN)) {
            reason = "connection closed";
            break;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(FReadFd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // End of file and read errors both keep the default reason set above.
        if (got <= 0) break;
        // Earlier bytes are known to hold no NUL, so the search starts at the new ones. With "ab"
        // left over and "c", NUL, "d" read, it starts at 2, dispatches "abc" and keeps "d".
        size_t start = buffer.size();
        buffer.append(chunk, static_cast<size_t>(got));
        size_t from = 0;
        for (size_t at = buffer.find('\0', start); at != std::string::npos;
             at = buffer.find('\0', from)) {
            Dispatch(buffer.substr(from, at - from));
            from = at + 1;
        }
        buffer.erase(0, from);
        // Complete messages are already removed, so this measures only the unfinished one.
        if (buffer.size() > kMaxMessage) {
            reason = "message from the browser too large";
            break;
        }
    }
    // FOpen must be cleared before the sweep, or Send could register a reply that nobody would
    // fail. The owner hears of the closing last, after the pending replies.
    FOpen.store(false);
    FailAll(reason);
    std::call_once(FClosedOnce, [&] { FEvents.OnCdpClosed(reason); });
}

void TCdpConnection::Dispatch(const std::string& text) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        ++FMalformed;
        return;
    }
    auto idIt = message.find("id");
    // A message with an id is a response; one without is treated as an event.
    if (idIt != message.end()) {
        if (!idIt->is_number_integer()) {
            ++FMalformed;
            return;
        }
        TReply reply;
        {
            std::lock_guard lock(FPendingLock);
            auto it = FPending.find(idIt->get<int64_t>());
            // Normal for commands sent without a reply or already failed, so it is not counted as
            // malformed.
            if (it == FPending.end()) return;
            reply = std::move(it->second.Reply);
            FPending.erase(it);
        }
        auto errorIt = message.find("error");
        if (errorIt != message.end()) {
            std::string text = errorIt->is_object() && errorIt->contains("message") &&
                                       (*errorIt)["message"].is_string()
                                   ? (*errorIt)["message"].get<std::string>()
                                   : std::string("protocol error");
            // Success is reported with an empty error text, so a failure must never carry one.
            if (text.empty()) text = "protocol error";
            SafeReply(reply, json(), text);
            return;
        }
        auto resultIt = message.find("result");
        SafeReply(reply, resultIt != message.end() && resultIt->is_object() ? *resultIt : json::object(), {});
        return;
    }
    auto methodIt = message.find("method");
    if (methodIt == message.end() || !methodIt->is_string()) {
        ++FMalformed;
        return;
    }
    std::string sessionId;
    auto sessionIt = message.find("sessionId");
    if (sessionIt != message.end() && sessionIt->is_string()) sessionId = sessionIt->get<std::string>();
    auto paramsIt = message.find("params");
    static const json empty = json::object();
    const json& params = paramsIt != message.end() && paramsIt->is_object() ? *paramsIt : empty;
    try {
        // Runs on the reader thread, so a slow handler holds up all later messages.
        FEvents.OnCdpEvent(methodIt->get<std::string>(), params, sessionId);
    } catch (const std::exception& error) {
        // An event whose fields have unexpected types ends only its own handling.
        ++FMalformed;
        std::fprintf(stderr, "[cdp] event %s dropped: %s\n", methodIt->get<std::string>().c_str(),
                     error.what());
    }
}

}  // namespace lorivan::platform::cdp
