/*
 * Turns a textual network error into an integer code by cutting the text's prefixes and looking up
 * the rest in a fixed table. The table is built on the first call and only read afterwards, so
 * concurrent calls need no lock. A text with no entry still counts as a failure, which leaves 0
 * for the empty text alone.
 */
#include "platform/cdp/NetErrors.h"

#include <string_view>
#include <unordered_map>

namespace lorivan::platform::cdp {

int NetErrorCode(const std::string& errorText) {
    // The keys are views of string literals, which live as long as the program. They must be
    // written without "net::" and "ERR_", since both are cut off before the exact, case-sensitive
    // lookup.
    static const std::unordered_map<std::string_view, int> codes = {
        {"IO_PENDING", -1},
        {"FAILED", -2},
        {"ABORTED", -3},
        {"INVALID_ARGUMENT", -4},
        {"FILE_NOT_FOUND", -6},
        {"TIMED_OUT", -7},
        {"FILE_TOO_BIG", -8},
        {"ACCESS_DENIED", -10},
        {"NOT_IMPLEMENTED", -11},
        {"INSUFFICIENT_RESOURCES", -12},
        {"OUT_OF_MEMORY", -13},
        {"BLOCKED_BY_CLIENT", -20},
        {"NETWORK_CHANGED", -21},
        {"BLOCKED_BY_ADMINISTRATOR", -22},
        {"BLOCKED_BY_RESPONSE", -27},
        {"CONNECTION_CLOSED", -100},
        {"CONNECTION_RESET", -101},
        {"CONNECTION_REFUSED", -102},
        {"CONNECTION_ABORTED", -103},
        {"CONNECTION_FAILED", -104},
        {"NAME_NOT_RESOLVED", -105},
        {"INTERNET_DISCONNECTED", -106},
        {"SSL_PROTOCOL_ERROR", -107},
        {"ADDRESS_INVALID", -108},
        {"ADDRESS_UNREACHABLE", -109},
        {"SSL_CLIENT_AUTH_CERT_NEEDED", -110},
        {"TUNNEL_CONNECTION_FAILED", -111},
        {"SSL_VERSION_OR_CIPHER_MISMATCH", -113},
        {"CONNECTION_TIMED_OUT", -118},
        {"HOST_RESOLVER_QUEUE_TOO_LARGE", -119},
        {"NAME_RESOLUTION_FAILED", -137},
        {"NETWORK_ACCESS_DENIED", -138},
        {"CERT_COMMON_NAME_INVALID", -200},
        {"CERT_DATE_INVALID", -201},
        {"CERT_AUTHORITY_INVALID", -202},
        {"CERT_INVALID", -207},
        {"INVALID_URL", -300},
        {"DISALLOWED_URL_SCHEME", -301},
        {"UNKNOWN_URL_SCHEME", -302},
        {"TOO_MANY_REDIRECTS", -310},
        {"UNSAFE_REDIRECT", -311},
        {"UNSAFE_PORT", -312},
        {"INVALID_RESPONSE", -320},
        {"EMPTY_RESPONSE", -324},
        {"RESPONSE_HEADERS_TOO_BIG", -325},
        {"CONTENT_DECODING_FAILED", -330},
        {"INVALID_HTTP_RESPONSE", -370},
        {"HTTP2_PROTOCOL_ERROR", -337},
        {"QUIC_PROTOCOL_ERROR", -356},
        {"INVALID_AUTH_CREDENTIALS", -338},
    };
    // Must come before the lookup, where an empty name would end up as kErrFailed.
    if (errorText.empty()) return 0;
    std::string_view name(errorText);
    // Searching backwards from position 0 tests only the start of the text. "net::ERR_TIMED_OUT"
    // loses 5 and then 4 characters, and "TIMED_OUT" gives -7.
    if (name.rfind("net::", 0) == 0) name.remove_prefix(5);
    if (name.rfind("ERR_", 0) == 0) name.remove_prefix(4);
    auto it = codes.find(name);
    return it != codes.end() ? it->second : kErrFailed;
}

}  // namespace lorivan::platform::cdp
