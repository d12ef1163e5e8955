/*
 * Wraps OpenSSL and the platform helpers for hashing, signing, random tokens and Base64, and adds
 * text hashing, time and escaping functions. The free functions keep no state between calls.
 * TSha256 does: it is constructed, fed through Update as often as needed, and ended with one
 * FinishHex.
 */
#include "tools/webmail/Digest.h"

#include "platform/Base64.h"
#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace lorivan::webmail {

namespace {
std::string Hex(const unsigned char* data, std::size_t size) { return platform::HexLower(data, size); }
}  // namespace

TSha256::TSha256() : FContext(EVP_MD_CTX_new()) {
    if (!FContext || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(FContext), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

TSha256::~TSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(FContext)); }

// Pieces are hashed as if joined, so how a stream is cut into blocks does not affect the digest.
void TSha256::Update(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(FContext), data, size);
}

// Finalises the context, so neither Update nor a second FinishHex may follow.
std::string TSha256::FinishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(FContext), digest, &length);
    return Hex(digest, length);
}

std::string Sha256Hex(std::string_view bytes) { return platform::Sha256Hex(bytes); }

// Gives 64 lowercase hex digits; cursors use only the first 32.
std::string HmacSha256Hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return Hex(digest, length);
}

std::string Base64(std::string_view bytes) { return platform::Base64Encode(bytes); }

// The bytes FB FF encode as "+/8=" and come out as "-_8". A default token of 32 bytes has 43
// characters.
std::string Base64Url(std::string_view bytes) {
    std::string text = Base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

std::string RandomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

std::string RandomToken(std::size_t bytes) { return Base64Url(RandomBytes(bytes)); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects differences over the full length instead of stopping at the first, so the time does
    // not tell where the texts differ. Only a difference in length returns early.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The corpus derives its account seeds from this value, so a change here changes the generated
// mail.
std::uint64_t HashText(std::string_view text, std::uint64_t seed) {
    std::uint64_t h = 1469598103934665603ULL ^ seed;
    // Reading bytes as unsigned keeps UTF-8 text from giving different hashes where char is
    // signed.
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return Mix64(h);
}

std::string IsoTime(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // UTC regardless of the local time zone, and without the shared buffer of gmtime. 1700000000
    // gives "2023-11-14T22:13:20Z".
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Works on bytes, so "č" in UTF-8 becomes "%C4%8D". A space becomes "%20" and a slash is encoded
// as well, so pass single components, not whole paths.
std::string UrlEncode(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Escapes in one pass, so the ampersands it adds are not escaped again; calling it twice would do
// that. Both quote characters are covered, which suits attribute values too.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace lorivan::webmail
