// Faults of the replies outside the synchronisation endpoint: web pages, attachment
// downloads, bundle files, the release description and the installer.
#pragma once

#include <httplib.h>

#include <string>

#include "tools/webmail/Faults.h"

namespace lorivan::webmail {

// Changes asked of the normal reply; the handler applies the ones it knows.
struct TPlainFaultEffects {
    bool InlineDisposition = false;
    bool ExtraByte = false;
    bool WrongDigest = false;
    // Attachment downloads: hold the body halfway for StallMs (or until released), cut it
    // short, or send one byte more than the Content-Length says.
    int StallMs = -1;
    bool ShortBody = false;
    bool LongBody = false;
};

// The HTTP status a fault answers with when it replaces a plain reply.
int PlainFaultStatus(const TFault& fault);

// Takes the faults aimed at `target`: delays and reply changes combine (each kind once)
// and are noted in `effects`; an error status, a redirect to `defaultLocation` (or the
// fault's own) or a dropped connection replaces the reply and returns true.
bool ApplyPlainFaults(const std::string& target, bool binaryReply, const std::string& contentType,
                      const std::string& defaultLocation, httplib::Response& res, TFaults& faults,
                      TPlainFaultEffects& effects);

}  // namespace lorivan::webmail
