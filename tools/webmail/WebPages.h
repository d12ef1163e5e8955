// The web mail's own pages: start page with the login form (and its test variants),
// login, mailbox pages and message windows, the user script, logout and attachment
// downloads.
#pragma once

#include <httplib.h>

#include "tools/webmail/Context.h"

namespace lorivan::webmail {

// Variants: "standard", "legacy" (no autocomplete hints), "two-passwords",
// "new-password", "get-form", "foreign-action", "two-forms".
bool IsLoginVariant(const std::string& variant);
// Redirects after a successful login: "see-other" (303), "found" (302), "direct" (200, the
// mailbox at once), "foreign-307" (307 to another origin, which repeats the POST).
bool IsLoginRedirect(const std::string& mode);

std::string LoginPageHtml(const TContext& context, const std::string& variant, const std::string& error);
void RegisterWebPages(httplib::Server& server, TContext& context);

// Plain text as HTML, with http(s) addresses made into links.
std::string LinkedText(const std::string& text);

}  // namespace lorivan::webmail
