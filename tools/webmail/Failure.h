// A refused request: the HTTP status and the failure word of the reply.
#pragma once

#include <string>

namespace lorivan::webmail {

struct TFailure {
    int Http = 400;
    std::string Code;
    std::string AccountId;
    std::string Message;
};

}  // namespace lorivan::webmail
