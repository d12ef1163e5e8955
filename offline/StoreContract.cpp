/*
 * Builds and takes apart the texts exchanged with the store. A request is joined with bars and
 * then framed by its byte length; an unframed reply is cut into head and body. The functions share
 * no state, and each split must mirror its join, since both processes depend on the same field
 * order.
 */
#include "offline/StoreContract.h"

namespace lorivan::offline {

std::string JoinRequest(const TStoreRequest& r) {
    std::string out;
    out.reserve(r.Command.size() + r.Token.size() + r.Kind.size() + r.Scope.size() +
                r.Origin.size() + r.Payload.size() + 16);
    // Fields are written unescaped, so a bar in one of these six would shift every field after it
    // when the text is split.
    for (const std::string* field : {&r.Command, &r.Token, &r.Activation, &r.Kind, &r.Scope,
                                     &r.Origin}) {
        out += *field;
        out += '|';
    }
    out += r.Payload;
    return out;
}

std::optional<TStoreRequest> SplitRequest(std::string_view text) {
    // Six bars are required and the rest is payload: "RPC|t|a|k|s|o|x|y" yields payload "x|y",
    // while five bars yield nullopt.
    std::string fields[6];
    std::size_t start = 0;
    for (auto& field : fields) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) return std::nullopt;
        field.assign(text.substr(start, bar - start));
        start = bar + 1;
    }
    return TStoreRequest{fields[0], fields[1], fields[2], fields[3],
                         fields[4], fields[5], std::string(text.substr(start))};
}

TStoreReply SplitReply(std::string_view reply) {
    const std::size_t bar = reply.find('|');
    if (bar == std::string_view::npos) return {{}, std::string(reply)};
    return {std::string(reply.substr(0, bar)), std::string(reply.substr(bar + 1))};
}

std::string EncodeLength(std::int32_t length) {
    // Shifting is done unsigned, lowest byte first: 300 becomes 2C 01 00 00, whatever the
    // machine's byte order.
    const auto value = static_cast<std::uint32_t>(length);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::int32_t DecodeLength(const unsigned char bytes[4]) {
    const std::uint32_t value = std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) |
                                (std::uint32_t(bytes[2]) << 16) | (std::uint32_t(bytes[3]) << 24);
    return static_cast<std::int32_t>(value);
}

std::string EncodeFrame(std::string_view text) {
    std::string out = EncodeLength(static_cast<std::int32_t>(text.size()));
    out.append(text);
    return out;
}

std::string DocumentEventName(std::string_view token) {
#ifdef _WIN32
    // A named event in the session's own namespace.
    return "Local\\LorivanOffline-" + std::string(token);
#else
    return "/LorivanOffline-" + std::string(token);
#endif
}

}  // namespace lorivan::offline
