// The contract between the host and the store process "LorivanStore": framing,
// request fields and reply heads. Both sides include this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorivan::offline {

inline constexpr const char* kStoreExecutable = "LorivanStore";

// A frame is a 4-byte little-endian signed length followed by that many bytes of UTF-8.
inline constexpr std::int32_t kMinReplyLength = 1;
inline constexpr std::int32_t kMaxReplyLength = 67108864;

// Commands.
inline constexpr std::string_view kCmdRpc = "RPC";
inline constexpr std::string_view kCmdMeasure = "MEASURE";
inline constexpr std::string_view kCmdTrace = "TRACE";
inline constexpr std::string_view kCmdProof = "PROOF";
inline constexpr std::string_view kCmdClose = "CLOSE";
inline constexpr std::string_view kCmdLock = "LOCK";
inline constexpr std::string_view kCmdMaintPrefix = "MAINT_";
// Maintenance words, after "MAINT_".
inline constexpr std::string_view kMaintWords[] = {"INFO",        "CHECK", "OPTIMIZE", "REMOVE",
                                                   "DIAGNOSTICS", "RETRY", "MOVE"};

// Reply heads.
inline constexpr std::string_view kHeadDisk = "disk";
inline constexpr std::string_view kHeadLock = "lock";
inline constexpr std::string_view kHeadRefresh = "refresh";
inline constexpr std::string_view kHeadPopupPrefix = "popup/";
inline constexpr std::string_view kHeadSyncMetaPrefix = "SYNC_META/";
// Attachments prepared for the main window: base64url (no padding) of JSON, to save
// ({"files":[{"path","name"}]}) when no desktop portal asked, or to drag out ({"files":[path]}).
inline constexpr std::string_view kHeadSavePrefix = "save/";
inline constexpr std::string_view kHeadDragPrefix = "drag/";

// The reply the host takes for any failure of a request.
inline constexpr std::string_view kLockReply = "lock|";

// Seven fields joined by "|"; only the payload may contain "|".
struct TStoreRequest {
    std::string Command;
    std::string Token;
    std::string Activation;
    std::string Kind;
    std::string Scope;
    std::string Origin;
    std::string Payload;
};

std::string JoinRequest(const TStoreRequest& request);
// Nullopt when fewer than seven fields are present.
std::optional<TStoreRequest> SplitRequest(std::string_view text);

struct TStoreReply {
    std::string Head;
    std::string Body;
};
// Split at the first "|"; without one, all is body.
TStoreReply SplitReply(std::string_view reply);

// The 4-byte little-endian length prefix.
std::string EncodeLength(std::int32_t length);
std::int32_t DecodeLength(const unsigned char bytes[4]);
// Prefix + bytes.
std::string EncodeFrame(std::string_view text);

// Named event of a bound page document; the store may wait on it to learn that the
// page went away. On Linux it is a POSIX named semaphore "/LorivanOffline-" + token
// (braces kept) whose value becomes positive once signalled and stays so; on Windows a
// named manual-reset event "Local\\LorivanOffline-" + token.
std::string DocumentEventName(std::string_view token);

}  // namespace lorivan::offline
