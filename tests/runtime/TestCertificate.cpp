/*
 * Makes a P-256 key and a certificate signed with that same key, writes both as PEM files and
 * returns their paths with a hash of the public key. The names, validity and extensions must be in
 * place before signing, because the signature covers them. A failure to make the key or an
 * extension, to sign or to open a file throws, and the owning pointers then free the OpenSSL
 * objects.
 */
#include "tests/runtime/TestCertificate.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lorivan::tests {

namespace {

template <typename T, void (*Free)(T*)>
using TOwned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here.
void AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) throw std::runtime_error("cannot make certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

TTestCertificate MakeTestCertificate(const std::string& folder, const std::string& hostName) {
    TOwned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a key");
    TOwned<X509, X509_free> cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting an hour back tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Chromium matches the host against this extension and ignores the common name.
    AddExtension(cert.get(), NID_subject_alt_name, "DNS:" + hostName + ",IP:127.0.0.1");
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("cannot sign");

    TTestCertificate out;
    out.CertFile = folder + "/cert.pem";
    out.KeyFile = folder + "/key.pem";
    FILE* file = std::fopen(out.CertFile.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write certificate");
    PEM_write_X509(file, cert.get());
    std::fclose(file);
    file = std::fopen(out.KeyFile.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write key");
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);

    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, hence the OPENSSL_free below.
    int size = i2d_PUBKEY(key.get(), &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, size_t(size), digest);
    OPENSSL_free(der);
    // 32 digest bytes become 44 characters and a terminating null, which `length` leaves out.
    unsigned char encoded[64] = {};
    int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    out.SpkiHash.assign(reinterpret_cast<char*>(encoded), size_t(length));
    return out;
}

}  // namespace lorivan::tests
