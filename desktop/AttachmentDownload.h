// One attachment download of the drag-out: every piece of the body goes straight into
// "<path>.part" as it arrives (never held whole), the finished answer is checked, and only
// a complete attachment is moved to its final name. Whatever ends otherwise, or goes
// with the download unfinished, leaves no file and no folder behind.
//
// Runtime UI thread: the request's client calls (TUrlRequestClient).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Runtime.h"

namespace lorivan::desktop {

// The largest piece one write takes.
inline constexpr int64_t kLargestAttachmentBlock = 2147483647;

// The checks of a finished download: no failure, status 200, an "attachment" disposition,
// and a Content-Length (when present and the body is not encoded) equal to the bytes
// received.
bool IsCompleteAttachment(const platform::TUrlRequestResult& result, std::size_t received);

class TAttachmentDownload : public std::enable_shared_from_this<TAttachmentDownload> {
public:
    // Called once with the final path, or with an empty text when the download failed.
    using TDone = std::function<void(const std::string& path)>;

    // Opens `path` + ".part" for writing, created anew and for this user only; throws
    // std::system_error when it cannot.
    TAttachmentDownload(std::string path, TDone done);
    ~TAttachmentDownload();
    TAttachmentDownload(const TAttachmentDownload&) = delete;
    TAttachmentDownload& operator=(const TAttachmentDownload&) = delete;

    // The request's client; it keeps the download alive until the request has ended.
    platform::TUrlRequestClient Client();
    // The request to cancel when a piece cannot be written.
    void Attach(const platform::UrlRequestPtr& request) { FRequest = request; }

    const std::string& PartPath() const { return FPart; }
    int64_t Received() const { return FReceived; }

private:
    bool OnData(const std::string& piece);
    void OnDone(const platform::TUrlRequestResult& result);
    void Close();
    // Deletes the partial file, and its folder when that is left empty.
    void Discard();

    std::string FPath, FPart;
    int FFile = -1;
    TDone FDone;
    std::weak_ptr<platform::IUrlRequest> FRequest;
    int64_t FReceived = 0;
    bool FFailed = false;
    bool FPublished = false;
};

}  // namespace lorivan::desktop
