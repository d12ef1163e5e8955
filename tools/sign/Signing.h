// Release signing: ECDSA P-256 over SHA-256, DER signatures, release.json manifests.
// Used by the lorivan-sign tool, the build (built-in bundles) and the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lorivan::sign {

class TSignError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A P-256 private key held by OpenSSL.
class TSigningKey {
public:
    static TSigningKey Generate();
    static TSigningKey FromPemFile(const std::string& path);
    static TSigningKey FromPem(std::string_view pem);
    TSigningKey(TSigningKey&&) noexcept;
    TSigningKey& operator=(TSigningKey&&) noexcept;
    ~TSigningKey();

    std::string PrivatePem() const;
    // SubjectPublicKeyInfo DER, uncompressed point: 91 bytes.
    std::string PublicDer() const;
    // DER-encoded ECDSA signature (a sequence of r and s) over SHA-256 of `message`.
    std::string Sign(std::string_view message) const;

private:
    struct TImpl;
    explicit TSigningKey(std::unique_ptr<TImpl> impl);
    std::unique_ptr<TImpl> FImpl;
};

std::string Base64Encode(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

inline constexpr const char* kOfflineProduct = "Vantorelle-Lorivan";
inline constexpr const char* kDesktopProduct = "Vantorelle-Lorivan-Windows";
inline constexpr const char* kBundleNames[4] = {"index.html", "mail.css", "sync.js", "mail.js"};

struct TReleaseFile {
    std::string Name;
    std::string Data;
};

// The payload JSON for a release of the given files (names kept in the order given).
std::string MakePayload(const std::string& product, std::int64_t release,
                        const std::vector<TReleaseFile>& files);
// release.json: {"payload": Base64(payload), "signature": Base64(signature)}.
std::string MakeManifest(std::string_view payload, std::string_view signature);
// Reads the four bundle files of `folder` and returns the signed release.json text.
std::string SignFolder(const TSigningKey& key, const std::string& folder, std::int64_t release,
                       bool desktop);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, std::string_view data);
// Like WriteWholeFile, but only the owner may read or write the file (private keys).
void WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace lorivan::sign
