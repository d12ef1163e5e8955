/*
 * Turns a folder of bundle files into a signed manifest, and makes, loads and stores the P-256
 * keys this needs. SignFolder drives the signing path: it reads and checks the files, lets
 * MakePayload describe them by name, size and SHA-256, signs that exact text and has MakeManifest
 * wrap text and signature in Base64. Failures detected here are thrown as TSignError. A signing
 * key owns its OpenSSL handle, can be moved but not copied, and is unusable after being moved
 * from.
 */
#include "tools/sign/Signing.h"

#include "platform/Base64.h"
#include "platform/Crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

namespace lorivan::sign {

struct TSigningKey::TImpl {
    // EVP_PKEY_free accepts null, so a TImpl whose key was never made or read can be destroyed
    // too.
    EVP_PKEY* Key = nullptr;
    ~TImpl() { EVP_PKEY_free(Key); }
};

TSigningKey::TSigningKey(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}
// The move operations and the destructor are defaulted here and not in the header, because
// unique_ptr needs the complete TImpl to delete it.
TSigningKey::TSigningKey(TSigningKey&&) noexcept = default;
TSigningKey& TSigningKey::operator=(TSigningKey&&) noexcept = default;
TSigningKey::~TSigningKey() = default;

TSigningKey TSigningKey::Generate() {
    auto impl = std::make_unique<TImpl>();
    impl->Key = EVP_EC_gen("P-256");
    if (!impl->Key) throw TSignError("cannot generate a P-256 key");
    return TSigningKey(std::move(impl));
}

TSigningKey TSigningKey::FromPem(std::string_view pem) {
    // The BIO reads the caller's bytes in place without copying them, so `pem` must stay alive
    // until parsing ends.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) throw TSignError("out of memory");
    auto impl = std::make_unique<TImpl>();
    // The key goes straight into its owner, so the throws below release it. As no password
    // callback is given, OpenSSL falls back to its default one, which asks on the terminal when
    // the PEM is encrypted.
    impl->Key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!impl->Key) throw TSignError("not a PEM private key");
    // Type and size are both tested: an RSA key fails the first test, a P-384 key the second.
    if (EVP_PKEY_get_base_id(impl->Key) != EVP_PKEY_EC || EVP_PKEY_get_bits(impl->Key) != 256)
        throw TSignError("the key is not a P-256 key");
    return TSigningKey(std::move(impl));
}

TSigningKey TSigningKey::FromPemFile(const std::string& path) { return FromPem(ReadWholeFile(path)); }

std::string TSigningKey::PrivatePem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher means the PEM text is not encrypted. Its protection on disk rests on the
    // file mode, which is why main stores it with WritePrivateFile.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), FImpl->Key, nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1)
        throw TSignError("cannot write the private key");
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed
    // on return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string TSigningKey::PublicDer() const {
    // Uncompressed points give the fixed 91-byte form the host expects.
    EVP_PKEY_set_utf8_string_param(FImpl->Key, "point-format", "uncompressed");
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and the caller has to release
    // it with OPENSSL_free.
    int size = i2d_PUBKEY(FImpl->Key, &der);
    if (size <= 0) throw TSignError("cannot encode the public key");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

// Signs in two passes over the same message: the first, with no output buffer, only asks for the
// largest possible size, and the second writes the signature.
std::string TSigningKey::Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                EVP_MD_CTX_free);
    std::size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, FImpl->Key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw TSignError("cannot sign");
    std::string out(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw TSignError("cannot sign");
    // DER drops needless leading zeros of r and s, so the real signature is often shorter than the
    // size first reported. Without this cut, stray zero bytes would follow it.
    out.resize(size);
    return out;
}

std::string Base64Encode(std::string_view bytes) { return platform::Base64Encode(bytes); }

std::string Sha256Hex(std::string_view bytes) { return platform::Sha256Hex(bytes); }

std::string MakePayload(const std::string& product, std::int64_t release,
                        const std::vector<TReleaseFile>& files) {
    // ordered_json keeps the keys in the order they are added, where plain json would sort them.
    // The text returned here is what gets signed, so a change of order or spacing changes the
    // signed bytes.
    nlohmann::ordered_json payload;
    payload["format"] = 1;
    payload["product"] = product;
    payload["bridge"] = 1;
    payload["release"] = release;
    payload["files"] = nlohmann::ordered_json::array();
    for (const auto& file : files)
        payload["files"].push_back(
            {{"name", file.Name}, {"bytes", file.Data.size()}, {"sha256", Sha256Hex(file.Data)}});
    return payload.dump();
}

// The payload travels as Base64 of the signed bytes, so a verifier can check exactly those bytes
// without having to rebuild the JSON text.
std::string MakeManifest(std::string_view payload, std::string_view signature) {
    nlohmann::ordered_json manifest;
    manifest["payload"] = Base64Encode(payload);
    manifest["signature"] = Base64Encode(signature);
    return manifest.dump();
}

std::string SignFolder(const TSigningKey& key, const std::string& folder, std::int64_t release,
                       bool desktop) {
    std::string base = folder;
    if (!base.empty() && base.back() != '/') base += '/';
    std::vector<TReleaseFile> files;
    // The fixed order of kBundleNames becomes the order of the files in the payload. The first
    // missing, empty or oversized file ends the whole run before anything is signed.
    for (const char* name : kBundleNames) {
        files.push_back({name, ReadWholeFile(base + name)});
        // The host refuses releases with empty files or files above 4 MiB.
        if (files.back().Data.empty() || files.back().Data.size() > 4194304)
            throw TSignError(std::string(name) + " must hold 1 to 4194304 bytes");
    }
    std::string payload = MakePayload(desktop ? kDesktopProduct : kOfflineProduct, release, files);
    // The same string is signed and wrapped; building the payload a second time for either step
    // would only add a way for them to differ.
    return MakeManifest(payload, key.Sign(payload));
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TSignError("cannot read " + path);
    std::ostringstream data;
    // Inserting an empty file sets the fail bit of `data`, which is not looked at, so such a file
    // comes back as an empty string. Callers that need content check for it, as SignFolder does.
    data << in.rdbuf();
    return data.str();
}

void WriteWholeFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The flush comes before the test because small writes sit in the stream's buffer; an error
    // that first showed in the destructor would go unnoticed.
    if (!out.flush()) throw TSignError("cannot write " + path);
}

void WritePrivateFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw TSignError("cannot write " + path);
    // An existing file keeps its mode on open: narrow it before the key goes in.
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < data.size();) {
        // write may take only part of the data, so the loop goes on from `done`. An interrupted
        // call is repeated, while any other error or a count of zero ends the loop as a failure.
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        ok = wrote > 0;
        if (ok) done += static_cast<std::size_t>(wrote);
    }
    // close stands first in the expression so that it also runs after a failed write; with `ok` in
    // front, the descriptor would leak.
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw TSignError("cannot write " + path);
}

}  // namespace lorivan::sign
