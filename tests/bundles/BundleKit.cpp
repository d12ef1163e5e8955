/*
 * Builds signed releases and plays the server that offers them. MakeRelease turns four files into
 * a payload and SignPayload signs it; the result can then be written to a folder, placed in a
 * resource map under the names the shell looks up, or served by the fake HTTP client. That client
 * looks up its answer by exact URL and may be called from several threads, so its tables, request
 * log and hold flag are shared under FLock, while callbacks run outside the lock.
 */
#include "tests/bundles/BundleKit.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lorivan::bundles_test {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
    std::string pattern = (fs::temp_directory_path() / "lorivan-bundles-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and FPath
    // can be set only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern + "/";
}

TTempDir::~TTempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(FPath, error);
}

std::array<std::string, 4> SampleFiles(const std::string& tag) {
    return {"<!DOCTYPE html><title>" + tag + "</title><script src=\"sync.js\"></script>",
            "body { color: #123; } /* " + tag + " */",
            "window.__sync = \"" + tag + "\";\n",
            "document.title = \"" + tag + "\";\n"};
}

TRelease SignPayload(const sign::TSigningKey& key, std::string payload,
                     std::array<std::string, 4> files, bool desktop) {
    TRelease release;
    release.Desktop = desktop;
    release.Files = std::move(files);
    release.Payload = std::move(payload);
    // The files are not compared with the payload, so a test can sign a payload that does not
    // match them. Number stays 0 here; MakeRelease sets it.
    release.Signature = key.Sign(release.Payload);
    release.Manifest = sign::MakeManifest(release.Payload, release.Signature);
    return release;
}

TRelease MakeRelease(const sign::TSigningKey& key, std::int64_t number, bool desktop,
                     std::array<std::string, 4> files) {
    std::vector<sign::TReleaseFile> list;
    // The list must be filled and turned into the payload before files is moved into SignPayload.
    for (int i = 0; i < 4; ++i) list.push_back({sign::kBundleNames[i], files[i]});
    std::string payload = sign::MakePayload(desktop ? sign::kDesktopProduct : sign::kOfflineProduct,
                                            number, list);
    TRelease release = SignPayload(key, payload, std::move(files), desktop);
    release.Number = number;
    return release;
}

void WriteRelease(const std::string& folder, const TRelease& release) {
    fs::create_directories(folder);
    for (int i = 0; i < 4; ++i) sign::WriteWholeFile(folder + "/" + sign::kBundleNames[i], release.Files[i]);
    sign::WriteWholeFile(folder + "/release.json", release.Manifest);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // A missing or unreadable folder sets the error and ends the loop, so the result is empty or
    // partial instead of an exception.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TKeys::TKeys() : Offline(sign::TSigningKey::Generate()), Desktop(sign::TSigningKey::Generate()) {}

TMapResources BuiltinResourcesFor(const TKeys& keys, std::int64_t number) {
    TMapResources resources;
    TRelease offline = MakeRelease(keys.Offline, number, false, SampleFiles("built-in offline"));
    TRelease desktop = MakeRelease(keys.Desktop, number, true, SampleFiles("built-in desktop"));
    for (int i = 0; i < 4; ++i) {
        resources.Items[std::string(offline::kOfflineResourceNames[i])] = offline.Files[i];
        resources.Items[std::string(offline::kDesktopResourceNames[i])] = desktop.Files[i];
    }
    resources.Items["OFFMANIFEST"] = offline.Manifest;
    resources.Items["DESKMANIFEST"] = desktop.Manifest;
    resources.Items["OFFKEY"] = keys.Offline.PublicDer();
    resources.Items["DESKKEY"] = keys.Desktop.PublicDer();
    resources.Items["DSTIMING"] = "((launch)=>launch(window.fetch))";
    resources.Items["DSWEBGATE"] = "((launch)=>launch())";
    return resources;
}

platform::THttpResponse TFakeHttp::Execute(const platform::THttpRequest& request) {
    TAnswer answer;
    std::function<void()> delivered;
    bool found = false;
    {
        std::unique_lock guard(FLock);
        // Logged before the wait, so Requests() also shows a request that is still held.
        FRequests.push_back(request);
        // The wait gives up FLock, so Serve can still change the answer of a held request: the
        // lookup comes after it.
        FHoldChanged.wait(guard, [this] { return !FHold; });
        auto it = FAnswers.find(request.Url);
        if (it != FAnswers.end()) {
            answer = it->second;
            found = true;
        }
        if (auto hook = FDelivered.find(request.Url); hook != FDelivered.end()) delivered = hook->second;
    }
    platform::THttpResponse response;
    if (!found) {
        response.Completed = true;
        response.Status = 404;
        return response;
    }
    if (answer.Fail) {
        response.Error = "connection refused";
        return response;
    }
    // For a body of 3000 bytes, -2 announces 3000, while -1 is passed on as it is.
    const std::int64_t announced =
        answer.Announced == -2 ? static_cast<std::int64_t>(answer.Body.size()) : answer.Announced;
    if (request.OnProgress && !request.OnProgress(0, announced)) {
        response.Aborted = true;
        return response;
    }
    std::size_t sent = 0;
    while (sent < answer.Body.size()) {
        // A body of 2500 bytes reports 1024, 2048 and 2500. Refusing at 2048 returns an aborted
        // response with those 2048 bytes.
        std::size_t chunk = std::min<std::size_t>(1024, answer.Body.size() - sent);
        sent += chunk;
        if (request.OnProgress && !request.OnProgress(static_cast<std::int64_t>(sent), announced)) {
            response.Aborted = true;
            response.Body = answer.Body.substr(0, sent);
            return response;
        }
    }
    response.Completed = true;
    response.Status = answer.Status;
    response.Body = answer.Body;
    // Runs without FLock, so the action may call Serve or Hold. Failed, aborted and unknown
    // requests do not get here.
    if (delivered) delivered();
    return response;
}

void TFakeHttp::Serve(const std::string& url, TAnswer answer) {
    std::lock_guard guard(FLock);
    FAnswers[url] = std::move(answer);
}

void TFakeHttp::ServeRelease(const std::string& base, const TRelease& release) {
    // Serve takes FLock for each entry, so it must not be held here. The base has to end with a
    // slash.
    Serve(base + "release.json", {200, release.Manifest});
    for (int i = 0; i < 4; ++i) Serve(base + sign::kBundleNames[i], {200, release.Files[i]});
}

void TFakeHttp::AfterDelivery(const std::string& url, std::function<void()> action) {
    std::lock_guard guard(FLock);
    FDelivered[url] = std::move(action);
}

std::vector<platform::THttpRequest> TFakeHttp::Requests() {
    std::lock_guard guard(FLock);
    return FRequests;
}

void TFakeHttp::Hold() {
    std::lock_guard guard(FLock);
    FHold = true;
}

void TFakeHttp::Release() {
    {
        std::lock_guard guard(FLock);
        FHold = false;
    }
    // Several requests may be waiting, so one notification would not be enough.
    FHoldChanged.notify_all();
}

}  // namespace lorivan::bundles_test
