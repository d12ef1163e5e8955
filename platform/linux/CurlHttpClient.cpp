/*
 * Runs each HTTP request on a fresh libcurl easy handle and turns the outcome into a
 * THttpResponse. Execute keeps a TTransfer on its stack and gives its address to the callbacks,
 * which run inside curl_easy_perform: one collects headers, one passes on the body and one watches
 * the time. A callback can only tell libcurl to stop, so it first notes the reason in the
 * TTransfer, and Execute reads it afterwards to choose the error text. The handle ends with the
 * call; the cookie share lasts as long as the client.
 */
#include "platform/linux/CurlHttpClient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace lorivan::platform::linux_ {

namespace {

// curl_global_init is not thread-safe before libcurl 7.84; call it once.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using TClock = std::chrono::steady_clock;

struct TTransfer {
    const THttpRequest* Request = nullptr;
    CURL* Handle = nullptr;
    THttpResponse Response;
    std::int64_t Received = 0;
    TClock::time_point LastActivity = TClock::now();
    bool StoppedByCaller = false;
    bool TimedOut = false;
};

std::string Trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// libcurl passes one header line at a time, without a terminating zero, so the length must come
// from size * count. Returning any other number than that length would end the transfer with an
// error.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const std::size_t total = size * count;
    std::string line(data, total);
    t->LastActivity = TClock::now();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after 100 Continue or a followed redirect).
        t->Response.Headers.clear();
        return total;
    }
    // Only the first colon splits the line, so "X-Time: 10:30" gives "X-Time" and "10:30". The
    // blank line that closes the headers has no colon and is skipped.
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon > 0)
        t->Response.Headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    return total;
}

// Gives -1 when the server announced no length, so OnProgress must cope with an unknown total.
std::int64_t AnnouncedTotal(CURL* handle) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
    return length;
}

// With OnData set, the body goes there piece by piece and Response.Body stays empty. The view
// points into libcurl's buffer and ends with the callback, so OnData must copy what it wants to
// keep.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const std::size_t total = size * count;
    if (t->Request->OnData) {
        if (!t->Request->OnData(std::string_view(data, total))) {
            t->StoppedByCaller = true;
            return 0;
        }
    } else {
        t->Response.Body.append(data, total);
    }
    t->Received += static_cast<std::int64_t>(total);
    t->LastActivity = TClock::now();
    if (t->Request->OnProgress && !t->Request->OnProgress(t->Received, AnnouncedTotal(t->Handle))) {
        t->StoppedByCaller = true;
        return 0;  // makes libcurl end the transfer
    }
    return total;
}

// Called about once a second while nothing arrives: enforces the response time-out, which
// counts from the connection (the connect time-out covers the time before it).
int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<TTransfer*>(user);
    curl_off_t connected = 0;
    curl_easy_getinfo(t->Handle, CURLINFO_APPCONNECT_TIME_T, &connected);
    // Plain http has no TLS handshake, so the first time stays 0 and the TCP connect time decides.
    // When both are 0 there is no connection yet, and the idle clock is pushed forward.
    if (connected == 0) curl_easy_getinfo(t->Handle, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
        t->LastActivity = TClock::now();
        return 0;
    }
    const auto idle = TClock::now() - t->LastActivity;
    // A limit of 0 or less turns the check off. With 5000 ms, data arriving at second 4 restarts
    // the count, so the stop comes no earlier than second 9.
    if (t->Request->ResponseTimeoutMs > 0 &&
        idle > std::chrono::milliseconds(t->Request->ResponseTimeoutMs)) {
        t->TimedOut = true;
        return 1;
    }
    return 0;
}

}  // namespace

struct TCurlHttpClient::TCookieJar {
    CURLSH* Share = curl_share_init();
    std::mutex Lock;
    ~TCookieJar() { curl_share_cleanup(Share); }
};

TCurlHttpClient::TCurlHttpClient(THttpClientOptions options)
    : FOptions(std::move(options)), FCookies(std::make_unique<TCookieJar>()) {
    GlobalInit();
    curl_share_setopt(FCookies->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(FCookies->Share, CURLSHOPT_USERDATA, FCookies.get());
    // libcurl does not lock shared data by itself; these two callbacks keep simultaneous requests
    // from changing the cookies at the same time.
    curl_share_setopt(FCookies->Share, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data, curl_lock_access, void* jar) {
                          static_cast<TCookieJar*>(jar)->Lock.lock();
                      });
    curl_share_setopt(FCookies->Share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void* jar) {
        static_cast<TCookieJar*>(jar)->Lock.unlock();
    });
}

// Defined here because unique_ptr needs the complete TCookieJar to delete it, and the header only
// declares that type.
TCurlHttpClient::~TCurlHttpClient() = default;

THttpResponse TCurlHttpClient::Execute(const THttpRequest& request) {
    TTransfer t;
    t.Request = &request;
    t.Handle = curl_easy_init();
    if (!t.Handle) {
        t.Response.Error = "the HTTP client could not be created";
        return t.Response;
    }
    CURL* h = t.Handle;
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
    for (const auto& [name, value] : request.Headers)
        // "Name;" is libcurl's way to send a header with an empty value.
        headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
    // libcurl would add "Expect: 100-continue" to larger bodies; plain requests are wanted.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& host : FOptions.LoopbackHosts)
        connectTo = curl_slist_append(connectTo, (host + "::127.0.0.1:").c_str());

    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (request.Method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.Method != "GET" || !request.Body.empty()) {
        // libcurl does not copy the body, so request.Body must stay unchanged until the transfer
        // ends. This option also switches the method to POST, which is why other methods, even GET
        // with a body, are named below.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
        // Any method other than POST is named explicitly (a 303 then still turns into GET
        // only when libcurl's own POST handling applies).
        if (request.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (request.UseCookies) {
        curl_easy_setopt(h, CURLOPT_SHARE, FCookies->Share);
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the in-memory cookie engine
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!FOptions.ExtraCaFile.empty()) {
        // CAINFO takes the place of libcurl's default bundle, so the system's certificate folder
        // is named as well.
        curl_easy_setopt(h, CURLOPT_CAINFO, FOptions.ExtraCaFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this line OnTick would not run and the response
    // time-out would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnTick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.Response.Status = static_cast<int>(status);
    // The flags are looked at before libcurl's own text, since a stop by a callback would
    // otherwise show up as a write or callback error.
    if (code == CURLE_OK) {
        t.Response.Completed = true;
    } else if (t.StoppedByCaller) {
        t.Response.Aborted = true;
        t.Response.Error = "the transfer was aborted";
    } else if (t.TimedOut) {
        t.Response.Error = "the server did not answer in time";
    } else {
        t.Response.Error = curl_easy_strerror(code);
    }
    // libcurl keeps pointers to these lists instead of copying them, so they can be freed only
    // after the transfer.
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    curl_easy_cleanup(h);
    return std::move(t.Response);
}

}  // namespace lorivan::platform::linux_
