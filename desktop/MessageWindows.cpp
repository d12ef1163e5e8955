/*
 * Computes the size, place and title of message windows and ties each browser to the window that
 * shows it. For a pop-up, one of the two CreateHost overloads first fills in the window it is to
 * open in; Attach then takes the finished browser, sizes it, shows it and gives it focus. The host
 * window's close and resize handlers reach the browser through a locked slot that they hold
 * weakly, so they may outlive the document. Release empties that slot, and the destructor does so
 * before the host window goes.
 */
#include "desktop/MessageWindows.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <string_view>

#include "desktop/UrlRules.h"
#include "platform/TextCoding.h"

namespace lorivan::desktop {

namespace {

int Clamp(int value, int low, int high) {
    // A window larger than the work area keeps its left/top edge at the area's edge.
    if (high < low) return low;
    // std::clamp is undefined when high is below low, so the test above has to come first.
    return std::clamp(value, low, high);
}

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string Decode(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A bad or cut-off sequence uses up one byte only, so the bytes after it are read afresh:
        // C3 41 gives U+FFFD and then "A".
        if (length == 0 || i + length > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = length == 1 ? c : c & (0x7F >> length);
        bool ok = true;
        for (int k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) ok = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

std::string Encode(const std::u32string& text) {
    std::string out;
    for (char32_t cp : text) platform::AppendUtf8(out, cp);
    return out;
}

// Only the text is lower-cased, so the prefix has to be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (a != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// The 64-bit product keeps large values from overflowing before the division. Adding half the
// denominator away from zero does the rounding: 2 * 120 / 96 is 2.5, and (240 + 48) / 96 gives 3;
// -2 gives -3. A zero denominator yields -1.
int ScaleRounded(int value, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const std::int64_t product = static_cast<std::int64_t>(value) * numerator;
    const std::int64_t half = std::abs(static_cast<std::int64_t>(denominator)) / 2;
    std::int64_t result = product >= 0 ? (product + half) / denominator : (product - half) / denominator;
    return static_cast<int>(result);
}

// Each axis is settled on its own: a request with only a width of 500 gives 800 x 760.
TLogicalSize PopupLogicalSize(const platform::TPopupFeatures& features) {
    TLogicalSize size = kDefaultLogicalSize;
    if (features.Width) size.X = std::clamp(*features.Width, kSmallestLogicalSize.X, kLargestRequestedSize);
    if (features.Height) size.Y = std::clamp(*features.Height, kSmallestLogicalSize.Y, kLargestRequestedSize);
    return size;
}

TLogicalSize HostWindowSize(TLogicalSize logical, int dpi, const platform::TRect& workArea,
                            const TFrameInsets& frame) {
    const int width = ScaleRounded(std::max(logical.X, kSmallestLogicalSize.X), dpi, kReferenceDpi) +
                      ScaleRounded(frame.Left + frame.Right, dpi, kReferenceDpi);
    const int height = ScaleRounded(std::max(logical.Y, kSmallestLogicalSize.Y), dpi, kReferenceDpi) +
                       ScaleRounded(frame.Top + frame.Bottom, dpi, kReferenceDpi);
    // The work area is applied last and so wins over the minimum: 1000 x 760 at 144 DPI without a
    // frame is 1500 x 1140, cut to 1366 x 728 on a work area of that size.
    return {std::min(width, workArea.Width), std::min(height, workArea.Height)};
}

// Only the position of `rect` is used; the size comes from `logical`. A 1000-pixel window at X
// 1900 on a 1920-pixel work area starting at 0 moves to 920.
platform::TRect FitToMonitor(TLogicalSize logical, int dpi, const platform::TRect& rect,
                             const platform::TRect& workArea, const TFrameInsets& frame) {
    const TLogicalSize size = HostWindowSize(logical, dpi, workArea, frame);
    const int left = Clamp(rect.X, workArea.X, workArea.X + workArea.Width - size.X);
    const int top = Clamp(rect.Y, workArea.Y, workArea.Y + workArea.Height - size.Y);
    return {left, top, size.X, size.Y};
}

int CascadeOffset(int documents) {
    const int index = documents - 1;
    // A count of 0 would give index -1, whose remainder is negative, and so an offset up and to
    // the left. Counts 1, 2 and 6 give 0, 24 and 120, and 7 starts again at 0.
    if (index < 0) return 0;
    return (index % kCascadeWindows) * kCascadeStep;
}

platform::TRect MessageWindowBounds(const platform::TPopupFeatures& features, int offset, int dpi,
                                    const platform::TRect& workArea, const platform::TRect& requested,
                                    const TFrameInsets& frame) {
    const TLogicalSize size = HostWindowSize(PopupLogicalSize(features), dpi, workArea, frame);
    const int scaledOffset = ScaleRounded(offset, dpi, kReferenceDpi);
    // A requested x or y is taken as it is, without scaling or cascade offset. Otherwise, at 96
    // DPI on a 1920 x 1040 work area at the origin, the default size with offset 24 starts at 460
    // + 24 = 484 and 140 + 24 = 164. The clamp below cancels the offset for a window that fills
    // the area.
    const int left = features.X ? requested.X : workArea.X + (workArea.Width - size.X) / 2 + scaledOffset;
    const int top = features.Y ? requested.Y : workArea.Y + (workArea.Height - size.Y) / 2 + scaledOffset;
    return {Clamp(left, workArea.X, workArea.X + workArea.Width - size.X),
            Clamp(top, workArea.Y, workArea.Y + workArea.Height - size.Y), size.X, size.Y};
}

std::string MessageWindowTitle(const std::string& title) {
    std::u32string text = Decode(title);
    // The cut comes before the filtering, so dropped characters count towards the 512, while the
    // suffix is added on top.
    if (text.size() > 512) text.resize(512);
    std::u32string kept;
    for (char32_t cp : text) {
        // Bidirectional embeddings, overrides and isolates could change the order in which the
        // title and its suffix are displayed.
        if (cp <= 0x1F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) continue;
        kept.push_back(cp);
    }
    auto isSpace = [](char32_t cp) { return cp == U' ' || cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A); };
    std::size_t begin = 0, end = kept.size();
    while (begin < end && isSpace(kept[begin])) ++begin;
    while (end > begin && isSpace(kept[end - 1])) --end;
    std::string result = Encode(kept.substr(begin, end - begin));
    // Tested after trimming, so leading spaces do not hide an address. The length test limits the
    // last case to exactly "about:blank"; longer titles that begin with it are kept.
    if (result.empty() || StartsWithNoCase(result, "https://") || StartsWithNoCase(result, "http://") ||
        (result.size() == 11 && StartsWithNoCase(result, "about:blank")))
        result = kPlainTitle;
    const std::string_view suffix = kTitleSuffix;
    // A title that already ends in the suffix is left alone, so passing a finished title through
    // again does not double it.
    if (result.size() < suffix.size() || result.compare(result.size() - suffix.size(), suffix.size(), suffix) != 0)
        result += suffix;
    return result;
}

TMailerDocument::~TMailerDocument() {
    // Freeing a message window's document closes its browser and then its host window (which
    // lets the browser's window go before it is destroyed).
    if (FBrowser && FBrowser->IsValid() && FBrowser->IsPopup()) FBrowser->CloseBrowser();
    // The slot is emptied before the host window is destroyed, so a close or resize task still
    // queued finds no browser to act on.
    Release();
    FHostWindow.reset();
}

// Both references have to go, the document's own and the one in the slot. The host window stays
// until the document is destroyed.
void TMailerDocument::Release() {
    FBrowser.reset();
    std::lock_guard lock(FSlot->Lock);
    FSlot->Browser.reset();
}

bool TMailerDocument::CreateHost(const TMessageHostFactory& factory,
                                 std::function<void(std::function<void()>)> postToUi, int offset,
                                 const platform::TPopupFeatures& features, platform::TPopupWindow& window) {
    if (!factory || !postToUi) return false;
    TMessageHostPlan plan;
    plan.Features = features;
    plan.Offset = offset;
    plan.Title = kInitialWindowTitle;
    // The handlers capture the slot weakly and never the document, so a task that runs after the
    // document has gone fails to lock it and does nothing.
    std::weak_ptr<TBrowserSlot> slot = FSlot;
    // With the browser set and valid, the close box asks it to close; before that it does
    // nothing (the pop-up is not there yet to be asked).
    plan.OnCloseRequest = [slot, postToUi] {
        postToUi([slot] {
            auto held = slot.lock();
            if (!held) return;
            platform::BrowserPtr browser;
            {
                // The browser is copied under the lock and called outside it. Release takes the
                // same non-recursive mutex, so a close that led back there with the lock held
                // would deadlock.
                std::lock_guard lock(held->Lock);
                browser = held->Browser;
            }
            if (browser && browser->IsValid()) browser->CloseBrowser();
        });
    };
    plan.OnClientResized = [slot, postToUi](const platform::TRect& client) {
        postToUi([slot, client] {
            auto held = slot.lock();
            if (!held) return;
            platform::BrowserPtr browser;
            {
                std::lock_guard lock(held->Lock);
                browser = held->Browser;
            }
            // The browser is a child of the host window, so its position is relative to the client
            // area and stays at 0, 0.
            if (browser && browser->IsValid()) browser->SetWindowBounds({0, 0, client.Width, client.Height});
        });
    };
    std::unique_ptr<IMessageHostWindow> host = factory(plan);
    // Up to here neither the document nor `window` has changed, so after false the caller can
    // still open the pop-up another way.
    if (!host || host->Handle() == 0) return false;
    FLogicalSize = PopupLogicalSize(features);
    const platform::TRect client = host->ClientRect();
    FBounds = client;
    window.Parent = host->Handle();
    window.Bounds = platform::TRect{0, 0, client.Width, client.Height};
    window.Title.clear();  // the host window carries the title
    FHostWindow = std::move(host);
    FHasHost = true;
    return true;
}

// With a host window the title goes there only, as CreateHost cleared the pop-up's own. Without a
// host window or a browser it is dropped.
void TMailerDocument::SetTitle(const std::string& pageTitle) {
    const std::string title = MessageWindowTitle(pageTitle);
    if (FHostWindow)
        FHostWindow->SetTitle(title);
    else if (FBrowser)
        FBrowser->SetWindowTitle(title);
}

bool TMailerDocument::CreateHost(int dpi, const platform::TRect& workArea, int offset,
                                 const platform::TPopupFeatures& features, platform::TPopupWindow& window) {
    if (workArea.Width <= 0 || workArea.Height <= 0 || dpi <= 0) return false;
    FLogicalSize = PopupLogicalSize(features);
    // The zeros for a missing x or y are never used as positions: MessageWindowBounds reads a
    // requested coordinate only when the features set it.
    const platform::TRect requested{features.X.value_or(0), features.Y.value_or(0), 0, 0};
    FBounds = MessageWindowBounds(features, offset, dpi, workArea, requested);
    window.Parent = 0;  // Chromium's own top-level window
    window.Bounds = FBounds;
    window.Title = kInitialWindowTitle;
    FHasHost = true;
    return true;
}

// Call it after CreateHost for a pop-up. Without a host, as for a main browser, it only stores the
// browser, and Activate returns at once.
void TMailerDocument::Attach(const platform::BrowserPtr& browser) {
    FBrowser = browser;
    {
        std::lock_guard lock(FSlot->Lock);
        FSlot->Browser = browser;
    }
    if (FHostWindow) {
        // The browser's window covers the client area as it is now (the window may have
        // been fitted to its screen meanwhile).
        const platform::TRect client = FHostWindow->ClientRect();
        // Sized before Show, so the window does not come up around a browser with outdated bounds.
        // An empty client area leaves the bounds alone.
        if (FBrowser && client.Width > 0 && client.Height > 0)
            FBrowser->SetWindowBounds({0, 0, client.Width, client.Height});
        FHostWindow->Show();
    } else if (FBrowser && FHasHost) {
        FBrowser->SetWindowBounds(FBounds);
    }
    Activate();
}

void TMailerDocument::Activate() {
    if (!FHasHost) return;
    if (FHostWindow) FHostWindow->Activate();
    if (FBrowser && FBrowser->IsValid()) FBrowser->Focus();
}

// MessageKey stays, so the document still counts as a message window and AcceptDetail can still
// match its address.
void TMailerDocument::Invalidate() {
    Token.clear();
    FrameId.clear();
    MailboxReady = false;
}

bool TMailerDocument::AcceptDetail(const std::string& origin, const std::string& url) const {
    // An offline detail page has to equal the key character for character; rfind with position 0
    // is a starts-with test. Other addresses are reduced to their key by MessageWindowKey, so
    // different addresses with the same key are accepted.
    if (!origin.empty() && url == MessageKey &&
        url.rfind(origin + "/ps/posta-offline/index.html#detail/", 0) == 0)
        return true;
    std::string key;
    return IsDetail() && MessageWindowKey(origin, url, key) && key == MessageKey;
}

// The inverse of the scaling in HostWindowSize: 1500 pixels at 144 DPI are stored as 1000. No
// minimum is applied here, since HostWindowSize raises a smaller size when it is next used.
void TMailerDocument::RecordClientSize(int width, int height, int dpi) {
    if (dpi <= 0) return;
    FLogicalSize = {ScaleRounded(width, kReferenceDpi, dpi), ScaleRounded(height, kReferenceDpi, dpi)};
}

// Only computes the new bounds, with no frame added; FBounds and the stored logical size stay
// unchanged, so repeated moves between monitors do not add up rounding errors.
platform::TRect TMailerDocument::Refit(const platform::TRect& rect, int dpi, const platform::TRect& workArea) const {
    return FitToMonitor(FLogicalSize, dpi, rect, workArea);
}

}  // namespace lorivan::desktop
