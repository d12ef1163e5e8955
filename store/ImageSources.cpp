/*
 * Scans HTML text for start tags and tells whether an img tag names a given address.
 * HtmlHasImageSource moves from one "<" to the next, steps over comments and reads each tag's
 * attributes through NextAttribute. The two share one position that only moves forward, so a scan
 * ends even on broken markup. Values stay views into the input until one of the four accepted
 * attributes is found; DecodeAttribute then makes the decoded copy that is compared.
 */
#include "store/ImageSources.h"

#include <cstdint>

namespace lorivan::store {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Zero, surrogates and codes above 0x10FFFF become U+FFFD, so the output stays valid UTF-8.
// Example: 0xA0 takes two bytes, 0xC0 | 2 = 0xC2 and 0x80 | 0x20 = 0xA0.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One attribute of a start tag; `at` moves past it. False at the end of the tag.
bool NextAttribute(std::string_view html, std::size_t& at, std::string& name, std::string_view& value) {
    while (at < html.size() && (IsSpace(html[at]) || html[at] == '/')) ++at;
    if (at >= html.size() || html[at] == '>') return false;
    name.clear();
    // Cleared so that an attribute without "=" does not keep the value of the one before it.
    value = {};
    // A name runs to a space, "=", ">" or "/"; its first character may be "=".
    do {
        name += LowerChar(html[at++]);
    } while (at < html.size() && !IsSpace(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/');
    std::size_t look = at;
    while (look < html.size() && IsSpace(html[look])) ++look;
    // A separate position looks for "=" past spaces. In "hidden src=x" it stops at "s", so
    // "hidden" returns with an empty value and `at` still stands right after the name.
    if (look >= html.size() || html[look] != '=') return true;
    at = look + 1;
    while (at < html.size() && IsSpace(html[at])) ++at;
    if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        const char quote = html[at++];
        const std::size_t end = html.find(quote, at);
        // Without a closing quote the value takes the rest of the text, and the next call finds
        // the end.
        const std::size_t stop = end == std::string_view::npos ? html.size() : end;
        value = html.substr(at, stop - at);
        at = end == std::string_view::npos ? html.size() : end + 1;
    } else {
        // An unquoted value keeps its slashes: "src=a/>" gives "a/".
        const std::size_t start = at;
        while (at < html.size() && !IsSpace(html[at]) && html[at] != '>') ++at;
        value = html.substr(start, at - start);
    }
    return true;
}

}  // namespace

// Works in one pass and never reads its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". A reference it does not recognise is copied as written.
std::string DecodeAttribute(std::string_view v) {
    static constexpr struct {
        std::string_view Name;
        std::uint32_t Code;
        bool Legacy;  // also recognised without ";"
    } kNamed[] = {{"amp", '&', true}, {"lt", '<', true}, {"gt", '>', true}, {"quot", '"', true},
                  {"apos", '\'', false}, {"nbsp", 0xA0, true}, {"sol", '/', false}, {"colon", ':', false},
                  {"period", '.', false}, {"quest", '?', false}, {"equals", '=', false}, {"num", '#', false},
                  {"percnt", '%', false}, {"lowbar", '_', false}, {"hyphen", '-', false}};
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size();) {
        if (v[i] != '&') {
            out += v[i++];
            continue;
        }
        if (i + 1 < v.size() && v[i + 1] == '#') {
            std::size_t j = i + 2;
            const bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
            if (hex) ++j;
            std::uint32_t cp = 0;
            const std::size_t digits = j;
            while (j < v.size()) {
                const char c = v[j];
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) break;
                // Once past 0x10FFFF the code stops growing, so a long run of digits cannot
                // overflow 32 bits; the digits are still consumed and AppendUtf8 writes U+FFFD.
                if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                ++j;
            }
            // "&#" without digits falls through to the plain copy of "&" below.
            if (j > digits) {
                AppendUtf8(out, cp);
                i = j < v.size() && v[j] == ';' ? j + 1 : j;
                continue;
            }
        } else {
            bool done = false;
            for (const auto& named : kNamed) {
                if (v.substr(i + 1, named.Name.size()) != named.Name) continue;
                const std::size_t after = i + 1 + named.Name.size();
                if (after < v.size() && v[after] == ';') {
                    AppendUtf8(out, named.Code);
                    i = after + 1;
                    done = true;
                } else if (named.Legacy && (after >= v.size() || (!IsAlnum(v[after]) && v[after] != '='))) {
                    AppendUtf8(out, named.Code);
                    i = after;
                    done = true;
                }
                // No name in the table begins with another, so the first match settles it. A
                // longer name sharing such a beginning would have to stand before the shorter one.
                break;
            }
            if (done) continue;
        }
        out += v[i++];
    }
    return out;
}

bool HtmlHasImageSource(std::string_view html, std::string_view source) {
    std::size_t at = 0;
    std::string name;
    std::string_view value;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        if (html.substr(at, 4) == "<!--") {
            const std::size_t end = html.find("-->", at + 4);
            // An unclosed comment hides everything after it.
            if (end == std::string_view::npos) return false;
            at = end + 3;
            continue;
        }
        ++at;
        if (at >= html.size() || !IsAlpha(html[at])) continue;
        std::string tag;
        while (at < html.size() && !IsSpace(html[at]) && html[at] != '>' && html[at] != '/') tag += LowerChar(html[at++]);
        const bool image = tag == "img";
        // Attributes of other tags are read too, so that an "<img" inside a quoted value, as in
        // title="<img src=x>", is not taken for a tag.
        while (NextAttribute(html, at, name, value)) {
            if (!image || (name != "src" && name != "data-src" && name != "data-original" && name != "data-lazy-src"))
                continue;
            const std::string address = DecodeAttribute(value);
            if (address == source) return true;
            if (address.size() > 2 && address.compare(0, 2, "//") == 0 && source.substr(0, 6) == "https:" &&
                source.substr(6) == address)
                return true;
        }
    }
    return false;
}

}  // namespace lorivan::store
