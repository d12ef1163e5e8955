// Attachment drag-out: the renderer's drag function, the script injected into each bound
// mailbox page, and the coordinator that downloads the attachment with the page's own login
// while the button is held and hands the file to the desktop's file drag.
//
// Runtime UI thread: everything of TAttachmentDrag. The file drag itself runs on the window
// thread (TDragServices::StartFileDrag) and reports back by a task on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop/AttachmentDownload.h"
#include "platform/Runtime.h"

namespace lorivan::desktop {

inline constexpr const char* kAttachmentDragMessage = "Lorivan.AttachmentDrag";
inline constexpr int64_t kPreparedReuseMs = 120000;
inline constexpr int64_t kButtonWatchMs = 25;
inline constexpr int64_t kDownloadLimitMs = 50000;
inline constexpr const char* kPartSuffix = ".part";
inline constexpr int64_t kAttachmentByteLimit = 2147483647;

// Defines "__lorivanAttachmentDrag(token, id, url, name)" in the main frame of every
// document: the form of each argument, the mailbox page, the attachment's address and
// name and a current user gesture (not for a release, whose URL is empty); then the
// process message "Lorivan.AttachmentDrag" with the four arguments.
std::string DragFunctionScript();
void RegisterDragFunction(platform::IRendererContext& context);

// The script injected into a bound mailbox page: VantorelleLorivanDragAttachment(url, name,
// id), the release on pointer up, cancel and Escape, and __lorivanAttachmentDragStatus,
// which re-publishes statuses as the window event "lorivan-attachment-drag".
std::string BuildDragScript(const std::string& token, const std::string& origin);

// What the coordinator needs of the desktop.
struct TDragServices {
    std::function<void(std::function<void()>)> PostTask;                   // runtime UI thread
    std::function<void(std::function<void()>, int64_t)> PostDelayedTask;   // runtime UI thread
    std::function<int64_t()> NowMs;
    std::function<bool()> LeftButtonDown;
    std::function<bool()> EscapeDown;
    // A fresh private path for the file (PrepareDragPath); throws when none can be made.
    std::function<std::string(const std::string& name)> PreparePath;
    // Window thread: the desktop's file drag of `path` (copy only). `done(true)` when it ran
    // to its end (dropped or cancelled), `done(false)` when it could not run. Called only
    // while the left button is down.
    std::function<void(const std::string& path, std::function<void(bool)> done)> StartFileDrag;
    // Queues work to the window thread (never runs it inline).
    std::function<void(std::function<void()>)> QueueToWindow;
    std::function<std::string()> NewGuid;  // braced GUID text
    // How long a download may run, and how large the attachment may be; a server that
    // stalls or streams without end is cut off by whichever comes first.
    int64_t DownloadLimitMs = kDownloadLimitMs;
    int64_t DownloadByteLimit = kAttachmentByteLimit;
};

class TAttachmentDrag : public std::enable_shared_from_this<TAttachmentDrag> {
public:
    explicit TAttachmentDrag(TDragServices services);
    ~TAttachmentDrag();

    void SetOrigin(const std::string& origin);
    void Configure(const platform::BrowserPtr& browser, const platform::FramePtr& frame);
    void Forget(platform::BrowserId id);
    // True for "Lorivan.AttachmentDrag", acted on or not.
    bool Receive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                 const platform::TProcessMessage& message);

    // For tests: the state of the current request.
    bool Downloading() const { return FDownloading; }
    bool Dragging() const { return FDragging; }
    bool Held() const { return FHeld; }
    const std::string& Prepared() const { return FPrepared; }
    std::string TokenOf(platform::BrowserId id) const;

private:
    struct TDocument {
        std::string FrameId;
        std::string Token;
    };
    void PostStatus(const std::string& state);
    void Reset();
    void WatchButton(int serial, const std::string& requestId);
    void DownloadFinished(int serial, const std::string& path);
    void StartDrag();
    void Fail(const std::string& path);

    TDragServices FServices;
    std::map<platform::BrowserId, TDocument> FDocuments;
    std::string FOrigin, FToken, FRequestId, FUrl, FName, FPrepared;
    platform::FramePtr FFrame;
    platform::UrlRequestPtr FRequest;  // the running download
    platform::BrowserId FBrowserId = 0;
    int FSerial = 0;
    std::shared_ptr<std::atomic<int>> FDragAllowed = std::make_shared<std::atomic<int>>(0);
    int64_t FExpires = 0;
    bool FHeld = false;
    bool FDragging = false;
    bool FDownloading = false;
};

}  // namespace lorivan::desktop
