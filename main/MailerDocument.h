// The main window's record of one browser of its component. The main browser has one too.
#pragma once

#include <string>

#include "platform/Types.h"

namespace lorivan::main {

struct TMailerDocument {
    platform::NativeWindow HostWindow = 0;  // the window the browser lives in
    std::string MessageKey;                  // key of a message window; empty for the main page
    std::string PageToken;                   // token of the page's current binding
    std::string FrameId;                     // the bound frame
    bool MailboxReady = false;               // the mailbox page said it is ready
};

}  // namespace lorivan::main
