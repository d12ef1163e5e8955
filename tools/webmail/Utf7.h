// IMAP modified UTF-7 (RFC 3501, 5.1.3) for folder names.
#pragma once

#include <string>
#include <string_view>

namespace lorivan::webmail {

std::string EncodeImapUtf7(std::string_view utf8);

}  // namespace lorivan::webmail
