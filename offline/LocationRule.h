// The location file beside a default data folder: the one rule by which the host and the
// store both read it, so that they never disagree about where the local copy lives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lorivan::offline {

// A location file holds one path; anything longer is not one.
inline constexpr std::size_t kMaxLocationFileBytes = 64 * 1024;

// "Lorivan-" + the first 16 characters of the scope: the name of a moved data folder.
std::string MovedFolderNameOf(std::string_view scope);

// A path is accepted when it is valid UTF-8, absolute and local (one leading "/", not
// "//"), holds no line break or NUL, has no empty, "." or ".." part (so it names the
// folder directly), and its last part equals MovedFolderNameOf(scope) in any letter case.
bool IsAcceptedLocationPath(std::string_view path, std::string_view scope);

// The folder a location file's bytes name: UTF-8 (a byte-order mark is skipped) or UTF-16
// with its byte-order mark, then IsAcceptedLocationPath. Nullopt when not accepted.
std::optional<std::string> ParseLocationFile(std::string_view bytes, std::string_view scope);

}  // namespace lorivan::offline
