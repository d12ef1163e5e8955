// A throw-away TLS identity made at start: an ECDSA P-256 key and a self-signed
// certificate for the server's host name and 127.0.0.1.
#pragma once

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace lorivan::webmail {

// A second host name served by the same process, the "other origin" of login tests.
inline constexpr const char* kOtherHost = "jinde.lorivan.test";

class TCertificate {
public:
    static TCertificate Generate(const std::string& hostName);

    X509* Cert() const { return FCert.get(); }
    EVP_PKEY* Key() const { return FKey.get(); }
    std::string CertPem() const;
    // Base64 of the SHA-256 of the DER SubjectPublicKeyInfo, the form Chromium's
    // --ignore-certificate-errors-spki-list takes.
    std::string SpkiSha256Base64() const;

private:
    struct TCertFree { void operator()(X509* x) const; };
    struct TKeyFree { void operator()(EVP_PKEY* k) const; };
    std::shared_ptr<X509> FCert;
    std::shared_ptr<EVP_PKEY> FKey;
};

}  // namespace lorivan::webmail
