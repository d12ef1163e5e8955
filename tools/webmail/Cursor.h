// Sync cursors: opaque to clients, authenticated with the server's key so that a
// tampered or foreign cursor is recognised as expired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lorivan::webmail {

struct TCursor {
    char Kind = 'i';          // 'i': full listing at Position; 'd': delta after change Seq
    std::uint64_t Epoch = 0;  // change-log generation the cursor belongs to
    std::uint64_t Seq = 0;
    std::uint64_t Position = 0;
    std::string Scope;        // hash of account, folder set and days
    std::int64_t Issued = 0;
};

std::string EncodeCursor(const TCursor& cursor, const std::string& key);
std::optional<TCursor> DecodeCursor(const std::string& text, const std::string& key);

}  // namespace lorivan::webmail
