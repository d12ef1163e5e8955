// Message windows: the main window's record of each browser it owns (TMailerDocument), the
// sizing and placement rules of a message window, and its title.
//
// A message window is a top-level window of the toolkit (MessageHost.h) that embeds the
// pop-up browser, the way the main window embeds its browser. Without a toolkit (no host
// factory) it is the pop-up's own Chromium window, placed through the runtime
// (IBrowser::SetWindowBounds). The sizing rules are pure functions so that the same
// arithmetic serves every display.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/MessageHost.h"

#include "platform/Runtime.h"
#include "platform/Types.h"

namespace lorivan::desktop {

// A logical size (96-DPI pixels): x = width, y = height.
struct TLogicalSize {
    int X = 0, Y = 0;
    bool operator==(const TLogicalSize&) const = default;
};

inline constexpr int kReferenceDpi = 96;
inline constexpr TLogicalSize kDefaultLogicalSize{1000, 760};
inline constexpr TLogicalSize kSmallestLogicalSize{800, 600};
inline constexpr int kLargestRequestedSize = 10000;
inline constexpr int kCascadeStep = 24;
inline constexpr int kCascadeWindows = 6;
inline constexpr const char* kInitialWindowTitle = "Zpráva \u2013 Lorivan";
inline constexpr const char* kTitleSuffix = " \u2013 Lorivan";
inline constexpr const char* kPlainTitle = "Zpráva";

// What the window frame adds around the client area at 96 DPI (scaled with the DPI).
// Chromium's pop-up windows are sized by their outer bounds, so the host passes the frame
// it expects; zero when the runtime's bounds are the client area (headless).
struct TFrameInsets {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// `value` * `numerator` / `denominator`, rounded half away from zero (MulDiv).
int ScaleRounded(int value, int numerator, int denominator);

// The logical client size a pop-up request asks for: 1000 x 760 unless it sets a width
// (clamped to 800...10000) or a height (clamped to 600...10000).
TLogicalSize PopupLogicalSize(const platform::TPopupFeatures& features);

// The outer window size for a logical client size at `dpi`, never below 800 x 600 logical,
// limited to the work area's width and height.
TLogicalSize HostWindowSize(TLogicalSize logical, int dpi, const platform::TRect& workArea,
                            const TFrameInsets& frame = {});

// The window's bounds after fitting it to a monitor: the host size of `logical` at `dpi`,
// its left and top edges from `rect` clamped into the work area.
platform::TRect FitToMonitor(TLogicalSize logical, int dpi, const platform::TRect& rect,
                             const platform::TRect& workArea, const TFrameInsets& frame = {});

// The cascade offset (logical pixels) of a new message window when `documents` documents
// exist (the main browser's one included): ((documents - 1) mod 6) * 24.
int CascadeOffset(int documents);

// Bounds of a new message window: centred on the work area plus the scaled cascade offset,
// unless the request gives x or y (then `requested`'s x or y), clamped into the work area.
platform::TRect MessageWindowBounds(const platform::TPopupFeatures& features, int offset, int dpi,
                                    const platform::TRect& workArea,
                                    const platform::TRect& requested = {},
                                    const TFrameInsets& frame = {});

// The window title for a page title: at most 512 characters, no control or bidirectional
// formatting characters, trimmed; "Zpráva" for an empty title, an address or about:blank;
// always ending in " – Lorivan".
std::string MessageWindowTitle(const std::string& title);

// One browser of the main window: the main browser (no key) or a message window.
class TMailerDocument {
public:
    TMailerDocument() = default;
    virtual ~TMailerDocument();
    TMailerDocument(const TMailerDocument&) = delete;
    TMailerDocument& operator=(const TMailerDocument&) = delete;

    // Decides the pop-up's window: bounds on the main window's monitor, the cascade offset,
    // the initial title. False when no work area is known.
    bool CreateHost(int dpi, const platform::TRect& workArea, int offset,
                    const platform::TPopupFeatures& features, platform::TPopupWindow& window);
    // Makes the document's own host window through `factory` and has the pop-up created
    // inside it. `postToUi` queues work to the runtime's UI thread (the window's close
    // request and resizes reach the browser there). False when no window could be made.
    bool CreateHost(const TMessageHostFactory& factory,
                    std::function<void(std::function<void()>)> postToUi, int offset,
                    const platform::TPopupFeatures& features, platform::TPopupWindow& window);
    // Keeps the browser, shows it at the decided bounds and activates it.
    void Attach(const platform::BrowserPtr& browser);
    // Brings the window forward and gives the browser focus.
    void Activate();
    bool IsDetail() const { return !MessageKey.empty(); }
    // Drops the page binding.
    void Invalidate();
    // Whether `url` may be shown in this document without dropping its binding.
    bool AcceptDetail(const std::string& origin, const std::string& url) const;
    // The browser closed on its own: the document no longer closes it when it goes.
    void Release();
    // The page title changed: the window shows it (MessageWindowTitle).
    void SetTitle(const std::string& pageTitle);
    // The native window the pop-up browser was created in; 0 without a host window.
    platform::NativeWindow HostHandle() const { return FHostWindow ? FHostWindow->Handle() : 0; }
    IMessageHostWindow* HostWindow() const { return FHostWindow.get(); }
    // The user resized the window: the new client size in pixels at `dpi` becomes the
    // logical size that later monitor changes keep.
    void RecordClientSize(int width, int height, int dpi);
    // The window moved to a monitor with another work area or DPI.
    platform::TRect Refit(const platform::TRect& rect, int dpi, const platform::TRect& workArea) const;

    const platform::BrowserPtr& Browser() const { return FBrowser; }
    TLogicalSize LogicalSize() const { return FLogicalSize; }
    const platform::TRect& Bounds() const { return FBounds; }
    bool HasHost() const { return FHasHost; }

    int PopupId = 0;
    std::string MessageKey;
    std::string FrameId;
    std::string Token;
    bool MailboxReady = false;

private:
    // The browser as the host window's handlers see it on the UI thread.
    struct TBrowserSlot {
        std::mutex Lock;
        platform::BrowserPtr Browser;
    };
    bool FHasHost = false;
    std::shared_ptr<TBrowserSlot> FSlot = std::make_shared<TBrowserSlot>();
    std::unique_ptr<IMessageHostWindow> FHostWindow;
    TLogicalSize FLogicalSize = kDefaultLogicalSize;
    platform::TRect FBounds;
    platform::BrowserPtr FBrowser;
};

}  // namespace lorivan::desktop
