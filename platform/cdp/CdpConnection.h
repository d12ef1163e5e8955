// One DevTools protocol connection over a pair of pipes: NUL-terminated JSON messages,
// commands answered by id, events routed to one sink. Flattened sessions travel on the
// same pipe, each message carrying its "sessionId".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace lorivan::platform::cdp {

using json = nlohmann::json;

// A string field of a protocol message; empty when it is missing or not a string.
inline std::string StringField(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An answer: the result, or a non-empty error text (protocol error, closed pipe, ...).
using TReply = std::function<void(const json& result, const std::string& error)>;

class ICdpEvents {
public:
    virtual ~ICdpEvents() = default;
    // Reader thread. Must not block for long: it holds up every later message.
    virtual void OnCdpEvent(const std::string& method, const json& params,
                            const std::string& sessionId) = 0;
    // Reader thread, once: the peer closed the pipe or sent something unreadable for good.
    virtual void OnCdpClosed(const std::string& reason) = 0;
};

class TCdpConnection {
public:
    // Takes ownership of both descriptors.
    TCdpConnection(int writeFd, int readFd, ICdpEvents& events);
    ~TCdpConnection();
    TCdpConnection(const TCdpConnection&) = delete;
    TCdpConnection& operator=(const TCdpConnection&) = delete;

    // The reply runs on the reader thread (or at once, with an error, when the pipe is closed).
    void Send(const std::string& method, const json& params, const std::string& sessionId = {},
              TReply reply = {});
    // Like Send without an answer, for a command that may carry a secret (a script with the
    // login): the parameters are taken over and they and the written text are overwritten
    // once the message is on its way.
    void SendWiped(const std::string& method, json&& params, const std::string& sessionId);
    // Waits for the answer; never call it on the reader thread.
    json Call(const std::string& method, const json& params, const std::string& sessionId,
              int timeoutMs, std::string* error);
    bool IsOpen() const { return FOpen.load(); }
    // Fails every pending command and stops the reader.
    void Close(const std::string& reason);
    // Fails the pending commands of one session (its target has gone; Chromium will
    // not answer them).
    void FailSession(const std::string& sessionId, const std::string& reason);
    uint64_t MalformedCount() const { return FMalformed.load(); }

private:
    void ReadLoop();
    void Dispatch(const std::string& text);
    void FailAll(const std::string& reason);

    int FWriteFd;
    int FReadFd;
    int FWakeFd[2] = {-1, -1};
    ICdpEvents& FEvents;
    std::atomic<bool> FOpen{true};
    std::atomic<uint64_t> FMalformed{0};
    std::mutex FWriteLock;
    std::mutex FPendingLock;
    struct TPending {
        TReply Reply;
        std::string Session;
    };
    std::map<int64_t, TPending> FPending;
    int64_t FNextId = 0;
    std::once_flag FClosedOnce;
    std::thread FReader;
};

}  // namespace lorivan::platform::cdp
