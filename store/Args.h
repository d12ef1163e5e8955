// Checked access to a request's arguments: a missing or wrongly typed field, or one
// that is too long, ends the request with "invalid_argument".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/Errors.h"

namespace lorivan::store {

using TJson = nlohmann::json;

inline constexpr std::size_t kMaxIdLength = 256;

class TArgs {
public:
    explicit TArgs(const TJson& args) : FArgs(args) {}
    const TJson& Raw() const { return FArgs; }
    bool Has(const char* name) const { return FArgs.contains(name) && !FArgs[name].is_null(); }

    std::string Str(const char* name, std::size_t maxLength = kMaxIdLength) const {
        const TJson* v = Find(name);
        if (!v || !v->is_string()) Bad();
        std::string s = v->get<std::string>();
        if (s.size() > maxLength) throw TStoreError(codes::kTooLarge);
        return s;
    }
    std::string Id(const char* name) const {
        std::string s = Str(name);
        if (s.empty()) Bad();
        return s;
    }
    std::optional<std::string> OptStr(const char* name, std::size_t maxLength = kMaxIdLength) const {
        if (!Has(name)) return std::nullopt;
        return Str(name, maxLength);
    }
    std::int64_t Int(const char* name, std::int64_t low, std::int64_t high) const {
        const TJson* v = Find(name);
        if (!v || !v->is_number_integer()) {
            // Whole numbers written as 3.0 are accepted.
            if (v && v->is_number_float()) {
                const double d = v->get<double>();
                if (d >= -9007199254740991.0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::int64_t>(d)))
                    return Check(static_cast<std::int64_t>(d), low, high);
            }
            Bad();
        }
        return Check(v->get<std::int64_t>(), low, high);
    }
    std::int64_t OptInt(const char* name, std::int64_t fallback, std::int64_t low, std::int64_t high) const {
        return Has(name) ? Int(name, low, high) : fallback;
    }
    bool Bool(const char* name, bool fallback) const {
        if (!Has(name)) return fallback;
        const TJson& v = FArgs[name];
        if (!v.is_boolean()) Bad();
        return v.get<bool>();
    }
    const TJson& Obj(const char* name) const {
        const TJson* v = Find(name);
        if (!v || !v->is_object()) Bad();
        return *v;
    }
    const TJson& Arr(const char* name) const {
        const TJson* v = Find(name);
        if (!v || !v->is_array()) Bad();
        return *v;
    }

    [[noreturn]] static void Bad() { throw TStoreError(codes::kInvalidArgument); }

private:
    const TJson* Find(const char* name) const {
        if (!FArgs.is_object()) return nullptr;
        auto it = FArgs.find(name);
        return it == FArgs.end() ? nullptr : &*it;
    }
    static std::int64_t Check(std::int64_t v, std::int64_t low, std::int64_t high) {
        if (v < low || v > high) Bad();
        return v;
    }
    const TJson& FArgs;
};

// A failure or step word: 1 to 48 of [a-z_]. Only such words reach the diagnostics
// report, so free text (an address, a subject) can never travel in one.
inline bool IsCodeWord(std::string_view word) {
    if (word.empty() || word.size() > 48) return false;
    for (char c : word)
        if (!(c == '_' || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// 64 lower-case hex digits.
inline bool IsSha256Hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A non-empty id string of at most kMaxIdLength bytes, as the server sends ids.
inline bool IsIdText(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    return !s.empty() && s.size() <= kMaxIdLength;
}

// Text fields of JSON read from elsewhere, with a default when absent or not text.
inline std::string TextOf(const TJson& object, const char* name, const std::string& fallback = {}) {
    if (!object.is_object()) return fallback;
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}
inline std::int64_t IntOf(const TJson& object, const char* name, std::int64_t fallback = 0) {
    if (!object.is_object()) return fallback;
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 9007199254740991ULL ? fallback : it->get<std::int64_t>();
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const double d = it->get<double>();
    return d >= -9007199254740991.0 && d <= 9007199254740991.0 ? static_cast<std::int64_t>(d) : fallback;
}
inline bool BoolOf(const TJson& object, const char* name, bool fallback = false) {
    if (!object.is_object()) return fallback;
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Parses outside JSON; discarded when it is not JSON or nests deeper than `maxDepth`
// (reading, writing and freeing deep values recurse, so depth is bounded first).
inline TJson ParseOutside(std::string_view text, int maxDepth = 64) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return TJson(TJson::value_t::discarded);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return TJson::parse(text, nullptr, false);
}

inline std::string Dump(const TJson& value) {
    return value.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

}  // namespace lorivan::store
