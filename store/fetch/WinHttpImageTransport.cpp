// One remote image request on WinHTTP (Windows): https only, no proxy, no redirect, no
// cookies, no credentials, and the address WinHTTP is about to connect to checked first.
//
// WinHTTP takes neither a certificate authority nor a name-to-port mapping per request, so
// the test hooks (LORIVAN_STORE_IMAGE_TEST_HOST and _CA) work with the Linux transport only:
// here the test host is never contacted.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/ImageAddress.h"
#include "store/fetch/ImageBody.h"
#include "store/fetch/ImageTransport.h"
#include "store/fetch/WinHttpText.h"
#include "store/fetch/WinHttpUrl.h"

namespace lorivan::store {

namespace {

constexpr DWORD kConnectMs = 10000;
constexpr DWORD kReadChunk = 65536;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
constexpr DWORD kTls13 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#else
constexpr DWORD kTls13 = 0x00002000;  // not yet in every SDK's header
#endif
// Says nothing about the reader: the image's server learns as little as possible.
constexpr const wchar_t* kUserAgent = L"Mozilla/5.0";
constexpr const wchar_t* kAccept = L"Accept: image/png,image/jpeg,image/gif,image/webp,image/bmp";

struct TInternetClose {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using TInternet = std::unique_ptr<void, TInternetClose>;

// The request handle, closed once by whoever comes first: the request at its end, the
// address check on a refused address, or the stop watcher. WinHTTP ends a call in progress
// on a handle that is closed; later calls see Alive() false and are not made.
class TRequestHandle {
public:
    explicit TRequestHandle(HINTERNET h) : FHandle(h) {}
    ~TRequestHandle() { Close(); }
    TRequestHandle(const TRequestHandle&) = delete;
    TRequestHandle& operator=(const TRequestHandle&) = delete;

    HINTERNET Get() const { return FHandle; }
    bool Alive() {
        std::lock_guard lock(FLock);
        return !FClosed;
    }
    void Close() {
        std::lock_guard lock(FLock);
        if (FClosed || !FHandle) return;
        FClosed = true;
        WinHttpCloseHandle(FHandle);
    }

private:
    std::mutex FLock;
    HINTERNET FHandle;
    bool FClosed = false;
};

struct TCheck {
    TRequestHandle* Request = nullptr;
    bool Refused = false;
};

// WinHTTP names the address it resolved just before it connects; one that is not public
// ends the request there, whatever the name said.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER || !context) return;
    auto& check = *reinterpret_cast<TCheck*>(context);
    const auto* ip = static_cast<const wchar_t*>(information);
    const std::optional<std::string> text = ip ? Utf8Of(ip) : std::nullopt;
    if (text && IsPublicIpLiteral(*text)) return;
    check.Refused = true;
    check.Request->Close();
}

// Ends the request when the store stops or the time for the whole fetch is up: WinHTTP's
// own time-outs bound each step, not a server that sends a byte now and then.
class TStopWatch {
public:
    TStopWatch(TRequestHandle& request, const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline)
        : FThread([this, &request, &stop, deadline] {
              std::unique_lock lock(FLock);
              while (!FDone) {
                  const bool late = std::chrono::steady_clock::now() >= deadline;
                  if (stop.load() || late) {
                      FTimedOut = late;
                      request.Close();
                      return;
                  }
                  FWake.wait_for(lock, std::chrono::milliseconds(100));
              }
          }) {}
    ~TStopWatch() {
        {
            std::lock_guard lock(FLock);
            FDone = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    bool TimedOut() {
        std::lock_guard lock(FLock);
        return FTimedOut;
    }

private:
    std::mutex FLock;
    std::condition_variable FWake;
    bool FDone = false;
    bool FTimedOut = false;
    std::thread FThread;
};

std::optional<std::wstring> QueryText(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    out.resize(size / sizeof(wchar_t));
    return out;
}

THopEnd FailureOf(DWORD error, const TCheck& check, bool timedOut) {
    if (check.Refused) return THopEnd::heRefused;
    if (error == ERROR_WINHTTP_TIMEOUT || timedOut) return THopEnd::heTimeout;
    return THopEnd::heNetwork;
}

}  // namespace

TImageNetwork::TImageNetwork() = default;
TImageNetwork::~TImageNetwork() = default;

THop RequestImageOnce(const std::string& url, bool testHost, const TImageFetchOptions&, std::chrono::milliseconds left,
                      TImageBody& body, const std::atomic<bool>& stop) {
    THop hop;
    const auto deadline = std::chrono::steady_clock::now() + left;
    const std::optional<TWinTarget> target = testHost ? std::nullopt : WinTargetOf(url);
    if (!target || _wcsicmp(target->Scheme.c_str(), L"https") != 0) return hop;
    std::wstring host = target->Host;
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);

    // No proxy: it would connect on our behalf, past the address check.
    TInternet session(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return hop;
    // TLS 1.2 or later where the system knows it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | kTls13;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    const DWORD total = static_cast<DWORD>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
    WinHttpSetTimeouts(session.get(), static_cast<int>(total), static_cast<int>(std::min(kConnectMs, total)),
                       static_cast<int>(total), static_cast<int>(total));
    TInternet connection(WinHttpConnect(session.get(), host.c_str(), target->Port, 0));
    if (!connection) return hop;
    TRequestHandle request(WinHttpOpenRequest(connection.get(), L"GET", target->Path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    HINTERNET r = request.Get();
    if (!r) return hop;
    // Each redirect target is checked by the caller before it is requested; the image's
    // server gets no cookie and no Windows logon.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    TCheck check{&request};
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
    if (!WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
        !WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
        !WinHttpSetOption(r, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon) ||
        !WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(r, OnStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK)
        return hop;

    TStopWatch watch(request, stop, deadline);
    const auto failed = [&] {
        const DWORD error = GetLastError();  // before anything else may change it
        return FailureOf(error, check, watch.TimedOut());
    };
    if (!WinHttpSendRequest(r, kAccept, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(r, nullptr)) {
        hop.End = failed();
        return hop;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!request.Alive() || !WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return hop;
    hop.Status = static_cast<long>(status);
    // An announced length above the bound ends the request before any byte of it.
    if (const std::optional<std::wstring> length = QueryText(r, WINHTTP_QUERY_CONTENT_LENGTH)) {
        const unsigned long long announced = wcstoull(length->c_str(), nullptr, 10);
        if (announced > kMaxImageBytes) {
            hop.End = THopEnd::heTooLarge;
            return hop;
        }
    }
    if (const std::optional<std::wstring> location = QueryText(r, WINHTTP_QUERY_LOCATION)) {
        const std::optional<std::string> text = Utf8Of(*location);
        const std::optional<std::string> absolute = text ? ResolveUrl(url, *text) : std::nullopt;
        if (absolute) hop.Location = *absolute;
    }
    std::string chunk;
    for (;;) {
        DWORD available = 0;
        if (!request.Alive() || !WinHttpQueryDataAvailable(r, &available)) {
            hop.End = failed();
            return hop;
        }
        if (available == 0) break;
        chunk.resize(std::min(available, kReadChunk));
        DWORD read = 0;
        if (!request.Alive() || !WinHttpReadData(r, chunk.data(), static_cast<DWORD>(chunk.size()), &read)) {
            hop.End = failed();
            return hop;
        }
        if (read == 0) break;
        if (!body.Take(hop.Status, std::string_view(chunk.data(), read))) break;
    }
    hop.End = THopEnd::heAnswered;
    return hop;
}

}  // namespace lorivan::store
