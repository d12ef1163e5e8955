// Texts the runtime hands to a page that may hold a secret (the login script carries the
// decrypted password): every copy the runtime makes is overwritten before its memory goes.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/DataProtection.h"

namespace lorivan::platform::cdp {

// A text that is overwritten when it is destroyed or replaced. Moving hands the buffer on,
// so no second copy is made.
class TWipedText {
public:
    TWipedText() = default;
    // Implicit, so that code which holds scripts as texts can hand them over as they are.
    TWipedText(std::string text) : FText(std::move(text)) {}
    TWipedText(TWipedText&& other) noexcept : FText(std::move(other.FText)) { other.Wipe(); }
    TWipedText& operator=(TWipedText&& other) noexcept {
        if (this != &other) {
            Wipe();
            FText = std::move(other.FText);
            other.Wipe();
        }
        return *this;
    }
    // A copy (a frame's record copied whole) is a text of its own, wiped in its turn.
    TWipedText(const TWipedText& other) { Assign(other.FText); }
    TWipedText& operator=(const TWipedText& other) {
        if (this != &other) {
            Wipe();
            Assign(other.FText);
        }
        return *this;
    }
    ~TWipedText() { Wipe(); }

    const std::string& Text() const { return FText; }
    void Wipe() {
        // The whole buffer: a text that shrank leaves its old bytes past the new end.
        FText.resize(FText.capacity());
        SecureZero(FText);
        FText.clear();
    }

private:
    // Sized once, so that the copy never reallocates and leaves a piece behind.
    void Assign(const std::string& text) {
        FText.reserve(text.size());
        FText.append(text);
    }
    std::string FText;
};

// Overwrites every string inside `value` (object members, array items, nested).
inline void WipeJsonStrings(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<nlohmann::json::string_t&>();
        text.resize(text.capacity());
        SecureZero(text);
        text.clear();
    } else if (value.is_structured()) {
        for (auto& item : value) WipeJsonStrings(item);
    }
}

// Room that the compact serialisation of `value` can never exceed (a character escaped as
// \u00XX takes six), so that serialising into it never reallocates and leaves a copy behind.
inline std::size_t SerialisedBound(const nlohmann::json& value) {
    if (value.is_string()) return 6 * value.get_ref<const nlohmann::json::string_t&>().size() + 2;
    if (value.is_object()) {
        std::size_t total = 2;
        for (auto it = value.begin(); it != value.end(); ++it)
            total += 6 * it.key().size() + 4 + SerialisedBound(it.value());
        return total;
    }
    if (value.is_array()) {
        std::size_t total = 2;
        for (const auto& item : value) total += SerialisedBound(item) + 1;
        return total;
    }
    return 32;  // numbers, Booleans, null
}

// Appends the compact serialisation of `value` to `into`, which must have room for it
// (SerialisedBound). The serialiser escapes through a buffer of its own; it lives in
// storage here that is overwritten afterwards, so no piece of the text stays on the stack.
inline void SerialiseWiped(const nlohmann::json& value, std::string& into, bool asciiOnly = false) {
    using TSerializer = nlohmann::detail::serializer<nlohmann::json>;
    alignas(TSerializer) unsigned char room[sizeof(TSerializer)];
    auto* serializer = new (room) TSerializer(nlohmann::detail::output_adapter<char>(into), ' ',
                                              nlohmann::json::error_handler_t::replace);
    serializer->dump(value, false, asciiOnly, 0);
    serializer->~TSerializer();
    SecureZero(room, sizeof room);
}

}  // namespace lorivan::platform::cdp
