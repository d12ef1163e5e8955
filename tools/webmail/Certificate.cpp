/*
 * Makes a P-256 key and a certificate signed with that same key, held only in memory, and exports
 * what clients need to accept it. Generate fills in the names, validity and extensions and signs
 * last; CertPem and SpkiSha256Base64 then read the finished object. The key and certificate are
 * reference-counted, so copies of a TCertificate share them. Steps guarded by Check throw
 * std::runtime_error.
 */
#include "tools/webmail/Certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "tools/webmail/Digest.h"

namespace lorivan::webmail {

void TCertificate::TCertFree::operator()(X509* x) const { X509_free(x); }
void TCertificate::TKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

void AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, since it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}
}  // namespace

TCertificate TCertificate::Generate(const std::string& hostName) {
    TCertificate result;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Check(key != nullptr, "key generation");
    // Ownership is handed over at once, so a later Check that throws still frees the key; the
    // certificate below is treated the same way.
    result.FKey.reset(key, TKeyFree{});

    X509* cert = X509_new();
    Check(cert != nullptr, "allocation");
    result.FCert.reset(cert, TCertFree{});
    // Versions are counted from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    std::string serial = RandomBytes(16);
    // Clearing the top bit (0xff becomes 0x7f) keeps the serial number within 16 bytes in DER,
    // which would otherwise put a zero byte in front to keep it positive.
    serial[0] = static_cast<char>(serial[0] & 0x7f);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour in the past lets clients whose clock runs slightly behind accept the
    // certificate. It ends seven days after creation, so a longer-lived process needs a new one.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Lorivan substitute web mail"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1, 0);
    // The issuer is a copy of the subject, so both name entries must be in place before this call.
    X509_set_issuer_name(cert, name);
    AddExtension(cert, NID_subject_alt_name,
                 "DNS:" + hostName + ",DNS:" + std::string(kOtherHost) + ",DNS:localhost,IP:127.0.0.1");
    AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    AddExtension(cert, NID_ext_key_usage, "serverAuth");
    // The signature covers all fields set above, so anything changed after this line would make it
    // invalid.
    Check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
    return result;
}

std::string TCertificate::CertPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, FCert.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string TCertificate::SpkiSha256Base64() const {
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(FKey.get(), &der);
    // The hash covers the DER public key and not the certificate, so it depends on the key alone
    // and not on names or dates.
    Check(length > 0, "public key encoding");
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return Base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace lorivan::webmail
