// A throw-away certificate authority and a server certificate for HTTPS tests on 127.0.0.1.
#pragma once

#include <string>

namespace lorivan::tests {

struct TTestCertificates {
    std::string CaFile;      // PEM of the CA certificate
    std::string CertFile;    // PEM of the server certificate (DNS name only, no IP address)
    std::string KeyFile;     // PEM of the server's private key
};

// Writes the three files into `folder`; the server certificate names `hostName`.
TTestCertificates MakeTestCertificates(const std::string& folder, const std::string& hostName);

}  // namespace lorivan::tests
