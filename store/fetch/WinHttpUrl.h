// Where a request of the WinHTTP transport goes: host, port and the path with its query,
// read by WinHTTP's parser. An IPv6 host in brackets is read here, since not every
// WinHTTP (Wine's) parses it.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <string_view>

namespace lorivan::store {

struct TWinTarget {
    std::wstring Scheme;
    std::wstring Host;  // an IPv6 host keeps its brackets
    INTERNET_PORT Port = 0;
    std::wstring Path;  // path and query, at least "/"
};
std::optional<TWinTarget> WinTargetOf(std::string_view url);

}  // namespace lorivan::store
