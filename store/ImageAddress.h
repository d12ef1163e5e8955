// Which remote image addresses the store may contact. The store fetches addresses
// that come from received mail, so a message must never steer it at this computer, the
// local network or other special-purpose addresses.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorivan::store {

inline constexpr std::size_t kMaxImageUrl = 4096;

struct TImageUrl {
    std::string Url;   // as the transport's URL parser normalised it
    std::string Host;  // lower case, without IPv6 brackets or a trailing dot
};

// An https URL of at most 4,096 characters whose host is neither a refused name nor a
// non-public IP literal; nullopt otherwise.
std::optional<TImageUrl> CheckImageUrl(std::string_view url);

// "localhost" and names under .localhost, .local, .internal, .invalid; numeric forms
// that are not a plain dotted quad ("127.1", "0x7f.0.0.1", "2130706433").
bool IsRefusedHostName(std::string_view host);
// False for loopback, private, shared (CGNAT), link-local, multicast, reserved,
// documentation and "this network" ranges.
bool IsPublicIpv4(std::uint32_t address);  // host byte order
// IPv6, also with an IPv4 address inside (mapped, compatible, NAT64, 6to4) checked as IPv4.
bool IsPublicIpv6(const std::array<std::uint8_t, 16>& address);
// An IPv4 or IPv6 literal (brackets allowed) that is public; false for anything else.
bool IsPublicIpLiteral(std::string_view host);
// The address a connection is about to be made to.
bool IsPublicSocketAddress(const sockaddr* address, socklen_t length);

}  // namespace lorivan::store
