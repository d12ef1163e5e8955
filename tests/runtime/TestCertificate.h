// A self-signed certificate made at test time, and its SPKI hash for Chromium's allow-list.
#pragma once

#include <string>

namespace lorivan::tests {

struct TTestCertificate {
    std::string CertFile;
    std::string KeyFile;
    std::string SpkiHash;  // base64 of SHA-256 over the DER SubjectPublicKeyInfo
};

// Writes cert.pem and key.pem into `folder` for `hostName` (and 127.0.0.1).
TTestCertificate MakeTestCertificate(const std::string& folder, const std::string& hostName);

}  // namespace lorivan::tests
