// An HTTP client for the dialog and schedule tests: canned answers by path, and an installer
// transfer that can stop half-way or after its last byte until the test lets it go on, so
// that the dialog's in-between states can be looked at without any timing.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/Http.h"

namespace lorivan::update::test {

class TFakeHttp final : public platform::IHttpClient {
public:
    struct TAnswer {
        int Status = 200;
        std::string Body;
        bool Fails = false;  // no connection
    };
    // Where the installer transfer waits for Release().
    enum class THold { hNone, hHalfway, hAllBytes };

    void Answer(const std::string& path, TAnswer answer) {
        std::lock_guard lock(FLock);
        FAnswers[path] = std::move(answer);
    }
    void Hold(THold hold) {
        std::lock_guard lock(FLock);
        FHold = hold;
        FReleased = false;
    }
    // Blocks until the transfer has reached its hold.
    bool WaitHeld() {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(30), [this] { return FHeld; });
    }
    void Release() {
        std::lock_guard lock(FLock);
        FReleased = true;
        FChanged.notify_all();
    }
    int Requests(const std::string& path) {
        std::lock_guard lock(FLock);
        return FCounts[path];
    }

    platform::THttpResponse Execute(const platform::THttpRequest& request) override {
        const std::string path = request.Url.substr(request.Url.find('/', std::string("https://").size()));
        TAnswer answer;
        THold hold;
        {
            std::lock_guard lock(FLock);
            ++FCounts[path];
            answer = FAnswers.count(path) ? FAnswers[path] : TAnswer{404, "", false};
            hold = path.find(".deb") != std::string::npos ? FHold : THold::hNone;
        }
        platform::THttpResponse response;
        response.Status = answer.Fails ? 0 : answer.Status;
        if (answer.Fails) {
            response.Error = "Could not connect to server";
            return response;
        }
        const std::string& body = answer.Body;
        const std::int64_t total = static_cast<std::int64_t>(body.size());
        std::size_t sent = 0;
        auto deliver = [&](std::size_t upTo) {
            if (upTo <= sent) return true;
            const std::string_view block(body.data() + sent, upTo - sent);
            if (request.OnData && !request.OnData(block)) return false;
            if (!request.OnData) response.Body.append(block);
            sent = upTo;
            return !request.OnProgress || request.OnProgress(static_cast<std::int64_t>(sent), total);
        };
        auto wait = [&] {
            std::unique_lock lock(FLock);
            FHeld = true;
            FChanged.notify_all();
            FChanged.wait_for(lock, std::chrono::seconds(60), [this] { return FReleased; });
            FHeld = false;
        };
        bool go = deliver(hold == THold::hHalfway ? body.size() / 2 : body.size());
        if (go && hold != THold::hNone) wait();
        if (go) go = deliver(body.size());
        if (!go) {
            response.Aborted = true;
            response.Error = "the transfer was aborted";
            return response;
        }
        response.Completed = true;
        return response;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::map<std::string, TAnswer> FAnswers;
    std::map<std::string, int> FCounts;
    THold FHold = THold::hNone;
    bool FHeld = false;
    bool FReleased = false;
};

}  // namespace lorivan::update::test
