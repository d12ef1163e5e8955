// The web mail's URL rules: mailbox pages, the start page, external links and the key of a
// message window. Pure functions, safe on any thread; comparisons are exact and
// case-sensitive unless a rule says otherwise.
#pragma once

#include <string>

namespace lorivan::desktop {

// The path as the URL parser splits it, without query and fragment; empty when the URL
// does not parse.
std::string UrlPathOf(const std::string& url);

// One of the four mailbox pages of `origin`.
bool IsMailboxUrl(const std::string& origin, const std::string& url);

// A desktop (not mobile) mailbox page that is not a message window ("ek_okno_zpravy").
bool IsMailboxHomeUrl(const std::string& origin, const std::string& url);

// "/ps/index.php" or "/ps/" of `origin`.
bool IsWebmailStartUrl(const std::string& origin, const std::string& url);

// A link that may be handed to the default browser: at most 4096 characters, http or https,
// no control characters, spaces, backslashes or DEL, and a web URL.
bool IsExternalLinkUrl(const std::string& url);

// 1 to 36 characters from A-Z, a-z, 0-9, "_" and "-".
bool IsMessageKeyPart(const std::string& text);

// For the web mail's message window address of `origin` (exactly the parameters "ucet"
// and "ek_okno_zpravy", once each): true with `key` = ucet + "/" + ek_okno_zpravy.
// `key` is emptied first.
bool MessageWindowKey(const std::string& origin, const std::string& url, std::string& key);

}  // namespace lorivan::desktop
