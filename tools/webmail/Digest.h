// Hashes, random tokens and text encodings used across the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorivan::webmail {

std::string Sha256Hex(std::string_view bytes);
std::string HmacSha256Hex(std::string_view key, std::string_view message);
std::string Base64(std::string_view bytes);
// Base64 with '-' and '_' and no padding, for tokens in cookies and headers.
std::string Base64Url(std::string_view bytes);
std::string RandomBytes(std::size_t count);
std::string RandomToken(std::size_t bytes = 32);
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Incremental SHA-256 for streamed content.
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;
    void Update(const void* data, std::size_t size);
    std::string FinishHex();

private:
    void* FContext;
};

// 64-bit mixing function: the source of every deterministic choice in the corpus.
constexpr std::uint64_t Mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
std::uint64_t HashText(std::string_view text, std::uint64_t seed = 0);

// ISO 8601 UTC text of seconds since 1970.
std::string IsoTime(std::int64_t unixSeconds);
std::int64_t NowSeconds();

std::string UrlEncode(std::string_view text);
std::string HtmlEscape(std::string_view text);

}  // namespace lorivan::webmail
