/*
 * Seals and opens byte blocks with Windows DPAPI, copying each result into a TBytes and freeing
 * the system's buffer. A failed Protect goes to RaiseLastError, while a failed Unprotect returns
 * no value.
 */
#include "platform/win/DpapiProtection.h"

// windows.h first: wincrypt.h needs its types.
#include "platform/win/WinText.h"

#include <dpapi.h>
#include <wincrypt.h>

namespace lorivan::platform::win {

namespace {

// Points into `bytes` without copying, so they must outlive the blob.
DATA_BLOB BlobOf(const TBytes& bytes) {
    return {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

// Empty entropy is passed as none, so that a blob sealed without entropy opens the same way.
DATA_BLOB* EntropyOf(const TBytes& entropy, DATA_BLOB& blob) {
    if (entropy.empty()) return nullptr;
    // The caller supplies the storage, so the returned pointer stays valid after this function
    // ends.
    blob = BlobOf(entropy);
    return &blob;
}

}  // namespace

TBytes TDpapiProtection::Protect(const TBytes& plain, const TBytes& entropy,
                                 const std::string& description, bool noUi) {
    DATA_BLOB in = BlobOf(plain), entropyBlob{}, out{};
    const std::wstring wideDescription = Widen(description);
    if (!CryptProtectData(&in, wideDescription.c_str(), EntropyOf(entropy, entropyBlob), nullptr,
                          nullptr, noUi ? CRYPTPROTECT_UI_FORBIDDEN : 0, &out))
        RaiseLastError();
    TBytes sealed(out.pbData, out.pbData + out.cbData);
    // DPAPI allocates the output, and the caller must release it with LocalFree.
    LocalFree(out.pbData);
    return sealed;
}

std::optional<TBytes> TDpapiProtection::Unprotect(const TBytes& blob, const TBytes& entropy,
                                                  bool noUi) {
    DATA_BLOB in = BlobOf(blob), entropyBlob{}, out{};
    // Empty input is refused without asking the system.
    if (blob.empty() || !CryptUnprotectData(&in, nullptr, EntropyOf(entropy, entropyBlob), nullptr,
                                            nullptr, noUi ? CRYPTPROTECT_UI_FORBIDDEN : 0, &out))
        return std::nullopt;
    TBytes plain(out.pbData, out.pbData + out.cbData);
    // Wiped before it is freed, so the plain bytes do not linger in released memory.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace lorivan::platform::win
