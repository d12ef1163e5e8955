/*
 * Builds a self-signed certificate authority and one server certificate signed by it, each with
 * its own new P-256 key, and writes three PEM files. The authority must be finished first, because
 * the server certificate takes its issuer name, key identifier and signature from it. The
 * authority's key is never written out, so nothing more can be signed with it once the call
 * returns.
 */
#include "tests/foundation/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace lorivan::tests {

namespace {

struct TFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};

std::unique_ptr<EVP_PKEY, TFree> NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return std::unique_ptr<EVP_PKEY, TFree>(key);
}

// The value is in OpenSSL's configuration syntax, and the context tells it which certificates to
// consult: "hash" digests the key of `cert`, while "keyid" copies the identifier already present
// in `issuer`. X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::unique_ptr<X509, TFree> NewCertificate(const char* commonName, EVP_PKEY* key, long serial) {
    std::unique_ptr<X509, TFree> cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are seconds from now; starting an hour back tolerates a slightly slow clock.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    return cert;
}

template <typename F>
void WritePem(const std::string& path, F write) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path);
    // The result is kept until the file is closed, so a failed write does not leak the handle.
    const int ok = write(file);
    std::fclose(file);
    if (!ok) throw std::runtime_error("PEM write failed");
}

}  // namespace

TTestCertificates MakeTestCertificates(const std::string& folder, const std::string& hostName) {
    auto caKey = NewKey();
    auto ca = NewCertificate("Lorivan Test CA", caKey.get(), 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions set above.
    X509_sign(ca.get(), caKey.get(), EVP_sha256());

    auto serverKey = NewKey();
    auto server = NewCertificate(hostName.c_str(), serverKey.get(), 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), ca.get(), NID_subject_alt_name, ("DNS:" + hostName).c_str());
    AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    X509_sign(server.get(), caKey.get(), EVP_sha256());

    TTestCertificates files{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
    WritePem(files.CaFile, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    WritePem(files.CertFile, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    WritePem(files.KeyFile, [&](FILE* f) {
        return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace lorivan::tests
