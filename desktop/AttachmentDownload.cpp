/*
 * Writes an attachment to a partial file and decides whether it may take its final name. The
 * constructor opens the file, OnData appends and counts the pieces, and OnDone checks the answer,
 * closes, renames and reports. FFailed, once set, refuses further pieces and rules out publishing;
 * FPublished tells the destructor that there is nothing to delete. The request's callbacks share
 * ownership, so the object must live in a shared_ptr before Client is called.
 */
#include "desktop/AttachmentDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "desktop/DragRules.h"

namespace lorivan::desktop {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
    // Taken as unsigned char because tolower is undefined for negative values, which bytes above
    // 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Names match in any case and the first match wins. The pointer leads into `headers` and is valid
// no longer than they are.
const std::string* Header(const platform::THeaders& headers, const std::string& name) {
    for (const auto& [key, value] : headers)
        if (Lower(key) == Lower(name)) return &value;
    return nullptr;
}

}  // namespace

bool IsCompleteAttachment(const platform::TUrlRequestResult& result, std::size_t received) {
    if (result.ErrorCode != 0 || result.Status != 200) return false;
    const std::string* disposition = Header(result.Headers, "Content-Disposition");
    // Just the part before the first semicolon counts: "Attachment; filename=a.pdf" gives
    // "attachment". Without a semicolon the whole value is compared.
    if (!disposition || Lower(Trim(disposition->substr(0, disposition->find(';')))) != "attachment") return false;
    const std::string* length = Header(result.Headers, "Content-Length");
    // For an encoded body the length counts the encoded bytes, which need not equal the bytes
    // received here.
    if (length && !Header(result.Headers, "Content-Encoding")) {
        const std::string text = Trim(*length);
        // At most 18 digits fit a long long, so stoll cannot throw. A sign or an inner blank is
        // refused too.
        if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
        if (std::stoll(text) != static_cast<long long>(received)) return false;
    }
    return true;
}

TAttachmentDownload::TAttachmentDownload(std::string path, TDone done)
    : FPath(std::move(path)), FPart(FPath + ".part"), FDone(std::move(done)) {
    // Created anew (never an existing file or a link planted in its place), for this
    // user only.
    FFile = ::open(FPart.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (FFile < 0) throw std::system_error(errno, std::generic_category(), "Cannot create the attachment file");
}

TAttachmentDownload::~TAttachmentDownload() {
    Close();
    if (!FPublished) Discard();
}

platform::TUrlRequestClient TAttachmentDownload::Client() {
    platform::TUrlRequestClient client;
    auto self = shared_from_this();
    client.OnData = [self](const std::string& piece) { return self->OnData(piece); };
    client.OnDone = [self](const platform::TUrlRequestResult& result) { self->OnDone(result); };
    return client;
}

bool TAttachmentDownload::OnData(const std::string& piece) {
    if (FFailed) return false;
    if (static_cast<uint64_t>(piece.size()) > static_cast<uint64_t>(kLargestAttachmentBlock)) {
        std::fprintf(stderr, "[drag] Attachment block too large\n");
        FFailed = true;
    }
    // One write may take less than asked: with 4 of 10 bytes written, the next starts at byte 4.
    // An interrupted call is repeated; zero or another error ends the download.
    for (std::size_t done = 0; !FFailed && done < piece.size();) {
        const ssize_t n = ::write(FFile, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) FFailed = true;
        else done += std::size_t(n);
    }
    if (FFailed) {
        // A full disk or a vanished folder: nothing more is fetched.
        if (auto request = FRequest.lock()) request->Cancel();
        return false;
    }
    // Counted once the whole piece is written, so the number matches the file when OnDone compares
    // it with the length.
    FReceived += int64_t(piece.size());
    return true;
}

void TAttachmentDownload::OnDone(const platform::TUrlRequestResult& result) {
    std::string published;
    if (!FFailed && FFile >= 0 && IsCompleteAttachment(result, std::size_t(FReceived))) {
        // Closed before the rename, since close can still report a failed write. The descriptor is
        // spent either way, and -1 keeps Close from closing it again.
        const bool closed = ::close(FFile) == 0;
        FFile = -1;
        std::error_code ec;
        if (closed && (fs::rename(FPart, FPath, ec), !ec)) {
            FPublished = true;
            published = FPath;
        }
    }
    Close();
    // At once, not when the last reference goes: a failed download's file is gone before
    // the page hears "error".
    if (!FPublished) Discard();
    // Taken out of the member before the call, so the callback cannot run twice, even if it leads
    // back here.
    if (auto done = std::move(FDone)) {
        FDone = nullptr;
        done(published);
    }
}

// May be called repeatedly: -1 marks a file already closed.
void TAttachmentDownload::Close() {
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
}

void TAttachmentDownload::Discard() { RemovePreparedFile(FPart); }

}  // namespace lorivan::desktop
