/*
 * Decides whether an image URL, or the address behind it, may be contacted. CheckImageUrl handles
 * URLs: it parses the text, lowers the host, then gives a bracketed host to the literal check and
 * other hosts to the name check, with a dotted quad also going through the IPv4 ranges. IPv6 forms
 * that embed an IPv4 address, such as mapped or NAT64 ones, are unpacked and judged by that same
 * IPv4 table. A DNS name can pass here with its address still unknown, so IsPublicSocketAddress
 * applies the ranges to a socket address. No state is kept between calls.
 */
#include "store/ImageAddress.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "store/fetch/ImageTransport.h"

namespace lorivan::store {

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Changes ASCII letters only, whatever the locale, so bytes above 127 stay as they are.
std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Browsers read a host whose last label is a number as an IPv4 address in any of its
// old forms; only the plain dotted quad is taken here, so every such address is checked.
bool LooksNumeric(std::string_view host) {
    // Expects a lowered host without trailing dots: the "x" of a hex label is matched in lower
    // case, and "127.1." would give an empty last label and count as not numeric. A bare "0x"
    // counts as numeric, since all_of is true for an empty range.
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (last.size() >= 2 && last[0] == '0' && last[1] == 'x')
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool InRange(std::uint32_t address, std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == (network & mask);
}

// Joins four bytes in network order into a host-order number: 7f 00 00 01 gives 0x7F000001. `at`
// must not exceed 12, or the read leaves the array.
std::uint32_t Ipv4At(const std::array<std::uint8_t, 16>& a, std::size_t at) {
    return std::uint32_t{a[at]} << 24 | std::uint32_t{a[at + 1]} << 16 | std::uint32_t{a[at + 2]} << 8 | a[at + 3];
}

}  // namespace

bool IsRefusedHostName(std::string_view rawHost) {
    std::string host = Lower(rawHost);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || host == "localhost") return true;
    // The dot in each tail keeps the match to whole labels: "printer.local" is refused, "mylocal"
    // is not.
    for (std::string_view tail : {".localhost", ".local", ".internal", ".invalid"})
        if (EndsWith(host, tail)) return true;
    if (host.find(':') != std::string::npos) return false;  // IPv6 literal: checked as an address
    in_addr v4{};
    if (LooksNumeric(host) && ::inet_pton(AF_INET, host.c_str(), &v4) != 1) return true;
    return false;
}

bool IsPublicIpv4(std::uint32_t a) {
    static constexpr struct {
        std::uint32_t Network;
        int Bits;
    } kRefused[] = {
        {0x00000000, 8},   // "this network"
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space (CGNAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // IETF protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved and broadcast
    };
    // The table lists refusals, so an address that matches no row counts as public.
    for (const auto& r : kRefused)
        if (InRange(a, r.Network, r.Bits)) return false;
    return true;
}

bool IsPublicIpv6(const std::array<std::uint8_t, 16>& a) {
    const auto zeros = [&a](std::size_t from, std::size_t to) {
        return std::all_of(a.begin() + from, a.begin() + to, [](std::uint8_t b) { return b == 0; });
    };
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, and :: and ::1) carry IPv4.
    if (zeros(0, 10) && a[10] == 0xff && a[11] == 0xff) return IsPublicIpv4(Ipv4At(a, 12));
    if (zeros(0, 12)) return false;
    // 64:ff9b::/96 (NAT64) translates to the IPv4 address inside.
    static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
    if (std::equal(a.begin(), a.begin() + 12, kNat64)) return IsPublicIpv4(Ipv4At(a, 12));
    // 2002::/16 (6to4) tunnels to the IPv4 address in bits 16-47.
    if (a[0] == 0x20 && a[1] == 0x02) return IsPublicIpv4(Ipv4At(a, 2));
    // Masking the lowest bit lets one test cover both fc and fd as first byte. In the two lines
    // below, 0xc0 keeps the top two bits of the second byte, so fe80 to febf count as link-local.
    if ((a[0] & 0xfe) == 0xfc) return false;                    // unique local fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;    // link-local fe80::/10
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;    // old site-local fec0::/10
    if (a[0] == 0xff) return false;                             // multicast
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) return false;  // Teredo hides any IPv4 peer
    if (a[0] == 0x01 && a[1] == 0x00 && zeros(2, 8)) return false;                   // discard 100::/64
    return true;
}

bool IsPublicIpLiteral(std::string_view rawHost) {
    std::string host(rawHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    // inet_pton stores network byte order, while IsPublicIpv4 compares host-order numbers; without
    // ntohl the ranges would not match on a little-endian machine.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return IsPublicIpv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), v6.s6_addr, 16);
        return IsPublicIpv6(bytes);
    }
    return false;
}

bool IsPublicSocketAddress(const sockaddr* address, socklen_t length) {
    if (!address) return false;
    // The length is tested before the cast, so a truncated address is never read past its end.
    // Families other than IPv4 and IPv6 end in false.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        return IsPublicIpv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, 16);
        return IsPublicIpv6(bytes);
    }
    return false;
}

std::optional<TImageUrl> CheckImageUrl(std::string_view text) {
    // A NUL inside the text is refused because C functions such as inet_pton would see only the
    // part before it.
    if (text.empty() || text.size() > kMaxImageUrl || text.find('\0') != std::string_view::npos) return std::nullopt;
    if (Lower(text.substr(0, 8)) != "https://") return std::nullopt;
    const std::optional<TUrlParts> url = ParseUrl(text);
    // The length is tested again on the parsed URL, since that is the string handed on and it may
    // differ in length from the input.
    if (!url || Lower(url->Scheme) != "https" || url->Url.size() > kMaxImageUrl) return std::nullopt;
    std::string name = Lower(url->Host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return std::nullopt;
    // Brackets mark an IPv6 literal, which must be public as it stands; they are removed only
    // after the check, to give the form TImageUrl::Host promises.
    if (name.front() == '[') {
        if (name.back() != ']' || !IsPublicIpLiteral(name)) return std::nullopt;
        name = name.substr(1, name.size() - 2);
    } else {
        if (IsRefusedHostName(name)) return std::nullopt;
        in_addr v4{};
        // A failed inet_pton means a DNS name here, because IsRefusedHostName has already turned
        // away the other numeric forms.
        if (::inet_pton(AF_INET, name.c_str(), &v4) == 1 && !IsPublicIpv4(ntohl(v4.s_addr))) return std::nullopt;
    }
    return TImageUrl{url->Url, name};
}

}  // namespace lorivan::store
