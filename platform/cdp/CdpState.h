// What the runtime knows of each browser (one protocol target and its session).
// Guarded by the core's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Runtime.h"
#include "platform/cdp/WipedText.h"

namespace lorivan::platform::cdp {

struct TFrameState {
    std::string ParentId;
    // The session that reports the frame's document: empty for the browser's own; an
    // out-of-process frame (and the frames inside it) live in a session of their own.
    std::string Session;
    std::string Url;
    std::string Name;
    int DefaultContext = 0;          // main-world context of the current document, 0: none
    bool Committed = false;          // a document committed since its load began
    bool Failed = false;             // the current navigation ended in an error
    int Status = 0;                  // HTTP status of the current document
    int HeldNavigations = 0;         // navigations waiting for the client's decision
    std::vector<TWipedText> HeldScripts;  // code to run once no navigation is held (may hold a secret)
};

// From Network.requestWillBeSent, by the protocol's request id.
struct TNetworkInfo {
    std::string FrameId;
    std::string Url;
    std::string Type;
    bool UserGesture = false;
    bool Redirect = false;
    int Redirects = 0;
};

// A request the runtime intercepted, from its first pause until it completes.
struct TRequestState {
    TResourceRequest Request;
    std::string FrameId;
    std::optional<TResponseInfo> Response;
    int64_t BodyBytes = -1;  // size of a body served or read whole, -1: unknown
    int64_t DataBytes = 0;   // sum of Network.dataReceived
    int64_t EncodedBytes = 0;
    // Observed from the network events only, never paused (CdpObserve.cpp).
    bool Passive = false;
    std::shared_ptr<IResponseFilter> Filter;  // sees the body read after the load
    std::string Session;  // where the request was seen (its body and answers go there)
};

struct TWindowOpen {
    std::string Url;
    std::string Name;
    std::vector<std::string> Features;
    bool UserGesture = false;
    int64_t At = 0;  // steady clock, ms: when the page reported it
};

enum class TTargetState { tsSetup, tsLive, tsRefused, tsClosed };

struct TComponentState;

struct TTarget {
    std::string TargetId;
    std::string SessionId;
    BrowserId Id = 0;
    std::shared_ptr<TComponentState> Component;
    bool Popup = false;
    BrowserId Opener = 0;
    int PopupId = 0;
    bool PopupAnnounced = false;  // OnBeforePopup said yes; OnAfterCreated not yet given
    NativeWindow Parent = 0;
    NativeWindow Window = 0;      // the embedded X window, headed mode
    NativeWindow TopWindow = 0;   // the browser's own X window once identified, headed mode
    TRect Bounds;
    bool Hidden = false;
    std::string StartUrl;
    std::atomic<TTargetState> State{TTargetState::tsSetup};  // also read outside the lock
    bool Loading = false;
    std::string Title;
    std::map<std::string, TFrameState> Frames;  // the main frame's id is the target id
    // Sessions of the page's out-of-process frames, attached automatically: session id ->
    // the frame at the root of that session.
    std::map<std::string, std::string> FrameSessions;
    std::map<std::string, TNetworkInfo> Network;
    std::map<std::string, TRequestState> Requests;  // by network request id
    std::deque<TWindowOpen> Opens;                   // window.open calls not yet matched
    // Redirect answers seen for script requests, by the URL that answered: a page's
    // fetch with redirect "manual" cannot read them itself.
    std::map<std::string, std::pair<int, THeaders>> Redirects;
    std::string HookScriptId;
    std::shared_ptr<IBrowser> Browser;
};

using TargetPtr = std::shared_ptr<TTarget>;

}  // namespace lorivan::platform::cdp
