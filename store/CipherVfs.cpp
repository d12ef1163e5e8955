#include "store/CipherVfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <vector>

namespace lorivan::store {

namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kSealedBytes = kPageSize - kReservedBytes;  // the part SQLite uses
constexpr int kWalHeader = 32;
constexpr int kFrameHeader = 24;
constexpr int kFrameSize = kFrameHeader + kPageSize;

struct TCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using TCtx = std::unique_ptr<EVP_CIPHER_CTX, TCtxFree>;

void PageAad(std::uint32_t pageNumber, std::uint8_t out[8]) {
    std::memcpy(out, "LVP1", 4);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(pageNumber >> (8 * i));
}

}  // namespace

// A context set to ChaCha20-Poly1305 once; each page only sets key and nonce.
static EVP_CIPHER_CTX* NewPageContext(bool seal) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx && (seal ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void SealPage(const TKey& key, std::uint32_t pageNumber, std::uint8_t* page, EVP_CIPHER_CTX* given) {
    std::uint8_t* nonce = page + kSealedBytes;
    std::uint8_t* tag = nonce + kNonceBytes;
    if (RAND_bytes(nonce, kNonceBytes) != 1) throw std::runtime_error("random");
    std::uint8_t aad[8];
    PageAad(pageNumber, aad);
    TCtx owned(given ? nullptr : NewPageContext(true));
    EVP_CIPHER_CTX* ctx = given ? given : owned.get();
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad) != 1 ||
        EVP_EncryptUpdate(ctx, page, &len, page, kSealedBytes) != 1 ||
        EVP_EncryptFinal_ex(ctx, page + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagBytes, tag) != 1)
        throw std::runtime_error("seal");
    std::memset(tag + kTagBytes, 0, kReservedBytes - kNonceBytes - kTagBytes);
}

bool OpenPage(const TKey& key, std::uint32_t pageNumber, std::uint8_t* page, EVP_CIPHER_CTX* given) {
    std::uint8_t nonce[kNonceBytes];
    std::uint8_t tag[kTagBytes];
    std::memcpy(nonce, page + kSealedBytes, kNonceBytes);
    std::memcpy(tag, page + kSealedBytes + kNonceBytes, kTagBytes);
    std::uint8_t aad[8];
    PageAad(pageNumber, aad);
    TCtx owned(given ? nullptr : NewPageContext(false));
    EVP_CIPHER_CTX* ctx = given ? given : owned.get();
    int len = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx, nullptr, &len, aad, sizeof aad) == 1 &&
                    EVP_DecryptUpdate(ctx, page, &len, page, kSealedBytes) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, page + len, &len) == 1;
    // SQLite never writes the reserved room; it reads back as zeros so that the WAL
    // checksums SQLite computed over the plain page still match.
    std::memset(page + kSealedBytes, 0, kReservedBytes);
    if (!ok) std::memset(page, 0, kPageSize);
    return ok;
}

void TKeyring::Set(const std::string& dbPath, const TKey& key) {
    std::lock_guard lock(FLock);
    FKeys[dbPath] = key;
}

void TKeyring::Forget(const std::string& dbPath) {
    std::lock_guard lock(FLock);
    auto it = FKeys.find(dbPath);
    if (it == FKeys.end()) return;
    OPENSSL_cleanse(it->second.data(), it->second.size());
    FKeys.erase(it);
}

std::optional<TKey> TKeyring::Find(const std::string& dbPath) const {
    std::lock_guard lock(FLock);
    auto it = FKeys.find(dbPath);
    if (it == FKeys.end()) return std::nullopt;
    return it->second;
}

namespace {

struct TCipherFile {
    sqlite3_file Base;  // must stay first: SQLite sees this
    sqlite3_file* Real;
    TKey Key;
    bool Wal;
    // The page number of the frame whose header was written last, for the page that follows.
    sqlite3_int64 LastHeaderOffset;
    std::uint32_t LastHeaderPage;
    EVP_CIPHER_CTX* Seal;  // reused for every page of this file
    EVP_CIPHER_CTX* Open;
};

struct TVfsData {
    TKeyring* Keyring = nullptr;
    sqlite3_vfs* Real = nullptr;
};

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<TVfsData*>(vfs->pAppData)->Real; }
TCipherFile* Cf(sqlite3_file* f) { return reinterpret_cast<TCipherFile*>(f); }

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// Where a page of sealed bytes starts for a byte offset, and its page number.
struct TPageSpot {
    sqlite3_int64 Start = 0;   // file offset of the sealed page
    bool Sealed = false;       // false: plain bytes (WAL and frame headers)
    sqlite3_int64 PlainEnd = 0;  // for plain spots: end of the plain run
};

TPageSpot Locate(const TCipherFile* f, sqlite3_int64 offset) {
    TPageSpot spot;
    if (!f->Wal) {
        spot.Sealed = true;
        spot.Start = offset - offset % kPageSize;
        return spot;
    }
    if (offset < kWalHeader) {
        spot.PlainEnd = kWalHeader;
        return spot;
    }
    const sqlite3_int64 frame = (offset - kWalHeader) / kFrameSize;
    const sqlite3_int64 frameStart = kWalHeader + frame * kFrameSize;
    if (offset < frameStart + kFrameHeader) {
        spot.PlainEnd = frameStart + kFrameHeader;
        return spot;
    }
    spot.Sealed = true;
    spot.Start = frameStart + kFrameHeader;
    return spot;
}

int FramePage(TCipherFile* f, sqlite3_int64 pageStart, std::uint32_t& pageNumber) {
    if (!f->Wal) {
        pageNumber = static_cast<std::uint32_t>(pageStart / kPageSize + 1);
        return SQLITE_OK;
    }
    const sqlite3_int64 headerStart = pageStart - kFrameHeader;
    if (headerStart == f->LastHeaderOffset) {
        pageNumber = f->LastHeaderPage;
        return SQLITE_OK;
    }
    std::uint8_t header[4];
    const int rc = f->Real->pMethods->xRead(f->Real, header, 4, headerStart);
    if (rc != SQLITE_OK) return rc;
    pageNumber = BigEndian32(header);
    return SQLITE_OK;
}

int xClose(sqlite3_file* file) {
    TCipherFile* f = Cf(file);
    int rc = SQLITE_OK;
    if (f->Real->pMethods) rc = f->Real->pMethods->xClose(f->Real);
    OPENSSL_cleanse(f->Key.data(), f->Key.size());
    EVP_CIPHER_CTX_free(f->Seal);
    EVP_CIPHER_CTX_free(f->Open);
    f->Seal = f->Open = nullptr;
    return rc;
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    TCipherFile* f = Cf(file);
    auto* out = static_cast<std::uint8_t*>(buffer);
    sqlite3_int64 pos = offset;
    const sqlite3_int64 end = offset + amount;
    bool shortRead = false;
    std::vector<std::uint8_t> page(kPageSize);
    while (pos < end) {
        const TPageSpot spot = Locate(f, pos);
        if (!spot.Sealed) {
            const sqlite3_int64 stop = std::min(end, spot.PlainEnd);
            const int rc = f->Real->pMethods->xRead(f->Real, out + (pos - offset),
                                                    static_cast<int>(stop - pos), pos);
            if (rc == SQLITE_IOERR_SHORT_READ) shortRead = true;
            else if (rc != SQLITE_OK) return rc;
            pos = stop;
            continue;
        }
        const sqlite3_int64 stop = std::min(end, spot.Start + kPageSize);
        int rc = f->Real->pMethods->xRead(f->Real, page.data(), kPageSize, spot.Start);
        if (rc == SQLITE_IOERR_SHORT_READ) {
            // A page past the end of the file (or cut short): zeros, as SQLite expects.
            std::memset(out + (pos - offset), 0, static_cast<size_t>(stop - pos));
            shortRead = true;
            pos = stop;
            continue;
        }
        if (rc != SQLITE_OK) return rc;
        std::uint32_t pageNumber = 0;
        rc = FramePage(f, spot.Start, pageNumber);
        if (rc != SQLITE_OK) return rc;
        if (!OpenPage(f->Key, pageNumber, page.data(), f->Open)) {
            // A WAL frame read together with its header is the recovery scan: a frame that
            // does not open is a torn or stale tail, and zeros make SQLite's checksum stop
            // there. Any other page that does not open was altered.
            const bool recoveryScan = f->Wal && offset <= spot.Start - kFrameHeader;
            if (!recoveryScan) return SQLITE_IOERR_DATA;
        }
        std::memcpy(out + (pos - offset), page.data() + (pos - spot.Start),
                    static_cast<size_t>(stop - pos));
        pos = stop;
    }
    return shortRead ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int xWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    TCipherFile* f = Cf(file);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    sqlite3_int64 pos = offset;
    const sqlite3_int64 end = offset + amount;
    std::vector<std::uint8_t> page(kPageSize);
    while (pos < end) {
        const TPageSpot spot = Locate(f, pos);
        if (!spot.Sealed) {
            const sqlite3_int64 stop = std::min(end, spot.PlainEnd);
            if (f->Wal && spot.PlainEnd - kFrameHeader == pos && stop == spot.PlainEnd) {
                f->LastHeaderOffset = pos;
                f->LastHeaderPage = BigEndian32(in + (pos - offset));
            }
            const int rc = f->Real->pMethods->xWrite(f->Real, in + (pos - offset),
                                                     static_cast<int>(stop - pos), pos);
            if (rc != SQLITE_OK) return rc;
            pos = stop;
            continue;
        }
        const sqlite3_int64 stop = std::min(end, spot.Start + kPageSize);
        std::uint32_t pageNumber = 0;
        int rc = FramePage(f, spot.Start, pageNumber);
        if (rc != SQLITE_OK) return rc;
        if (pos != spot.Start || stop != spot.Start + kPageSize) {
            // A partial page: open the stored page, patch it, seal it again.
            rc = f->Real->pMethods->xRead(f->Real, page.data(), kPageSize, spot.Start);
            if (rc == SQLITE_OK) {
                if (!OpenPage(f->Key, pageNumber, page.data(), f->Open)) return SQLITE_IOERR_DATA;
            } else if (rc == SQLITE_IOERR_SHORT_READ) {
                std::memset(page.data(), 0, kPageSize);
            } else {
                return rc;
            }
        }
        std::memcpy(page.data() + (pos - spot.Start), in + (pos - offset),
                    static_cast<size_t>(stop - pos));
        try {
            SealPage(f->Key, pageNumber, page.data(), f->Seal);
        } catch (...) {
            return SQLITE_IOERR_WRITE;
        }
        rc = f->Real->pMethods->xWrite(f->Real, page.data(), kPageSize, spot.Start);
        if (rc != SQLITE_OK) return rc;
        pos = stop;
    }
    return SQLITE_OK;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) { return Cf(f)->Real->pMethods->xTruncate(Cf(f)->Real, size); }
int xSync(sqlite3_file* f, int flags) { return Cf(f)->Real->pMethods->xSync(Cf(f)->Real, flags); }
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return Cf(f)->Real->pMethods->xFileSize(Cf(f)->Real, size); }
int xLock(sqlite3_file* f, int level) { return Cf(f)->Real->pMethods->xLock(Cf(f)->Real, level); }
int xUnlock(sqlite3_file* f, int level) { return Cf(f)->Real->pMethods->xUnlock(Cf(f)->Real, level); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return Cf(f)->Real->pMethods->xCheckReservedLock(Cf(f)->Real, out); }
int xFileControl(sqlite3_file* f, int op, void* arg) {
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        // Memory-mapped reads would bypass the shim.
        *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    }
    return Cf(f)->Real->pMethods->xFileControl(Cf(f)->Real, op, arg);
}
int xSectorSize(sqlite3_file* f) { return Cf(f)->Real->pMethods->xSectorSize(Cf(f)->Real); }
int xDeviceCharacteristics(sqlite3_file* f) {
    return Cf(f)->Real->pMethods->xDeviceCharacteristics(Cf(f)->Real) |
           SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return Cf(f)->Real->pMethods->xShmMap(Cf(f)->Real, page, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Cf(f)->Real->pMethods->xShmLock(Cf(f)->Real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { Cf(f)->Real->pMethods->xShmBarrier(Cf(f)->Real); }
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Cf(f)->Real->pMethods->xShmUnmap(Cf(f)->Real, deleteFlag);
}
int xFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,          xClose,      xRead,   xWrite,     xTruncate,  xSync,
    xFileSize,  xLock,       xUnlock, xCheckReservedLock, xFileControl,
    xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap,
    xFetch,     xUnfetch};

int xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    TKeyring* keyring = static_cast<TVfsData*>(vfs->pAppData)->Keyring;
    TCipherFile* f = Cf(file);
    f->Base.pMethods = nullptr;
    f->Real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->Real->pMethods = nullptr;
    f->Seal = f->Open = nullptr;
    const bool mainDb = flags & SQLITE_OPEN_MAIN_DB;
    const bool wal = flags & SQLITE_OPEN_WAL;
    if (!mainDb && !wal) {
        // Journals and temporary files would hold plain pages; the connections keep
        // them in memory (WAL mode, temp_store=MEMORY), so any such file is refused.
        return SQLITE_CANTOPEN;
    }
    if (!name) return SQLITE_CANTOPEN;
    const char* dbName = mainDb ? name : sqlite3_filename_database(name);
    const std::optional<TKey> key = keyring->Find(dbName ? dbName : "");
    if (!key) return SQLITE_CANTOPEN;
    const int rc = RealVfs(vfs)->xOpen(RealVfs(vfs), name, f->Real, flags, outFlags);
    if (rc != SQLITE_OK) {
        f->Real->pMethods = nullptr;
        return rc;
    }
    f->Key = *key;
    f->Wal = wal;
    f->LastHeaderOffset = -1;
    f->LastHeaderPage = 0;
    f->Seal = NewPageContext(true);
    f->Open = NewPageContext(false);
    f->Base.pMethods = &kMethods;
    if (!f->Seal || !f->Open) {
        xClose(file);
        f->Base.pMethods = nullptr;
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

int xDelete(sqlite3_vfs* v, const char* n, int s) { return RealVfs(v)->xDelete(RealVfs(v), n, s); }
int xAccess(sqlite3_vfs* v, const char* n, int fl, int* o) { return RealVfs(v)->xAccess(RealVfs(v), n, fl, o); }
int xFullPathname(sqlite3_vfs* v, const char* n, int s, char* o) { return RealVfs(v)->xFullPathname(RealVfs(v), n, s, o); }
void* xDlOpen(sqlite3_vfs* v, const char* n) { return RealVfs(v)->xDlOpen(RealVfs(v), n); }
void xDlError(sqlite3_vfs* v, int n, char* m) { RealVfs(v)->xDlError(RealVfs(v), n, m); }
void (*xDlSym(sqlite3_vfs* v, void* h, const char* s))(void) { return RealVfs(v)->xDlSym(RealVfs(v), h, s); }
void xDlClose(sqlite3_vfs* v, void* h) { RealVfs(v)->xDlClose(RealVfs(v), h); }
int xRandomness(sqlite3_vfs* v, int n, char* o) { return RealVfs(v)->xRandomness(RealVfs(v), n, o); }
int xSleep(sqlite3_vfs* v, int us) { return RealVfs(v)->xSleep(RealVfs(v), us); }
int xCurrentTime(sqlite3_vfs* v, double* t) { return RealVfs(v)->xCurrentTime(RealVfs(v), t); }
int xGetLastError(sqlite3_vfs* v, int n, char* o) { return RealVfs(v)->xGetLastError(RealVfs(v), n, o); }
int xCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) { return RealVfs(v)->xCurrentTimeInt64(RealVfs(v), t); }

}  // namespace

void RegisterCipherVfs(TKeyring& keyring) {
    // Both live as long as the process: SQLite keeps pointers to them.
    static TVfsData data;
    static sqlite3_vfs vfs{};
    // The latest keyring is the one in use; a process keeps one at a time.
    data.Keyring = &keyring;
    if (sqlite3_vfs_find(kCipherVfsName)) return;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    data.Real = real;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(TCipherFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kCipherVfsName;
    vfs.pAppData = &data;
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    vfs.xAccess = xAccess;
    vfs.xFullPathname = xFullPathname;
    vfs.xDlOpen = xDlOpen;
    vfs.xDlError = xDlError;
    vfs.xDlSym = xDlSym;
    vfs.xDlClose = xDlClose;
    vfs.xRandomness = xRandomness;
    vfs.xSleep = xSleep;
    vfs.xCurrentTime = xCurrentTime;
    vfs.xGetLastError = xGetLastError;
    vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 0);
}

}  // namespace lorivan::store
