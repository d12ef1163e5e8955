#include "store/CipherVfs.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/DataProtection.h"
#include "platform/Random.h"
#include "store/crypto/StoreCrypto.h"

namespace lorivan::store {

namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kSealedBytes = kPageSize - kReservedBytes;  // the part SQLite uses
constexpr int kWalHeader = 32;
constexpr int kFrameHeader = 24;
constexpr int kBoundHeader = 16;  // page number, commit size, salts: bound into the tag
constexpr int kFrameSize = kFrameHeader + kPageSize;
constexpr int kMaxAad = 4 + 16 + 4 + kBoundHeader;

void Put32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// The associated data: the database's id and the page's place. A main-file page names
// its number; a WAL frame names its index in the log and its header's page number,
// commit size and salts, so a frame cannot be moved, relabelled or carried into
// another log generation.
int PageAad(const TDbSecret& secret, const TPagePlace& place, std::uint8_t out[kMaxAad]) {
    std::memcpy(out, place.Frame ? "LVW2" : "LVP2", 4);
    std::memcpy(out + 4, secret.Id.data(), secret.Id.size());
    if (!place.Frame) {
        Put32(out + 20, place.PageNumber);
        return 24;
    }
    Put32(out + 20, place.Frame);
    std::memcpy(out + 24, place.FrameHeader, kBoundHeader);
    return kMaxAad;
}

}  // namespace

// `given`: a cipher already keyed with the secret's key (the VFS keys one per file), or
// null for a fresh one.
static void SealWith(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* given);
static bool OpenWith(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* given);

void SealPage(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* given) {
    SealWith(secret, place, page, given);
}

bool OpenPage(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* given) {
    return OpenWith(secret, place, page, given);
}

static void SealWith(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* given) {
    std::uint8_t* nonce = page + kSealedBytes;
    std::uint8_t* tag = nonce + kNonceBytes;
    if (!platform::FillRandomBytes(nonce, kNonceBytes)) throw std::runtime_error("random");
    std::uint8_t aad[kMaxAad];
    const int aadSize = PageAad(secret, place, aad);
    std::unique_ptr<crypto::TAead> owned(given ? nullptr : new crypto::TAead(secret.Key));
    crypto::TAead& aead = given ? *given : *owned;
    if (!aead.Seal(nonce, aad, static_cast<std::size_t>(aadSize), page, kSealedBytes, page, tag))
        throw std::runtime_error("seal");
    std::memset(tag + kTagBytes, 0, kReservedBytes - kNonceBytes - kTagBytes);
}

static bool OpenWith(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* given) {
    std::uint8_t nonce[kNonceBytes];
    std::uint8_t tag[kTagBytes];
    std::memcpy(nonce, page + kSealedBytes, kNonceBytes);
    std::memcpy(tag, page + kSealedBytes + kNonceBytes, kTagBytes);
    std::uint8_t aad[kMaxAad];
    const int aadSize = PageAad(secret, place, aad);
    std::unique_ptr<crypto::TAead> owned(given ? nullptr : new crypto::TAead(secret.Key));
    crypto::TAead& aead = given ? *given : *owned;
    const bool ok = aead.Open(nonce, aad, static_cast<std::size_t>(aadSize), page, kSealedBytes, page, tag);
    // SQLite never writes the reserved room; it reads back as zeros so that the WAL
    // checksums SQLite computes over the plain page still match.
    std::memset(page + kSealedBytes, 0, kReservedBytes);
    if (!ok) std::memset(page, 0, kPageSize);
    return ok;
}

void TKeyring::Set(const std::string& dbPath, const TDbSecret& secret) {
    std::lock_guard lock(FLock);
    FSecrets[dbPath] = secret;
}

void TKeyring::Forget(const std::string& dbPath) {
    std::lock_guard lock(FLock);
    auto it = FSecrets.find(dbPath);
    if (it == FSecrets.end()) return;
    platform::SecureZero(it->second.Key.data(), it->second.Key.size());
    FSecrets.erase(it);
}

std::optional<TDbSecret> TKeyring::Find(const std::string& dbPath) const {
    std::lock_guard lock(FLock);
    auto it = FSecrets.find(dbPath);
    if (it == FSecrets.end()) return std::nullopt;
    return it->second;
}

namespace {

struct TCipherFile {
    sqlite3_file Base;  // must stay first: SQLite sees this
    sqlite3_file* Real;
    TDbSecret Secret;
    bool Wal;
    TKey MaskKey;  // WAL only: the key of the frame header masks
    // Keyed once, reused for every page and header of this file.
    std::unique_ptr<crypto::TAead> Pages;
    std::unique_ptr<crypto::TKeystream> Mask;
    // A frame header SQLite wrote, held until its page follows, so that the header's
    // mask can come from the page's fresh nonce and both reach the disk in one write.
    sqlite3_int64 PendingAt;  // -1: none
    std::uint8_t Pending[kFrameHeader];
    // The frame SQLite will append next if it goes on in order, and the salts of its log
    // generation: no frame of that generation lies beyond it, so the next append needs
    // no look at the file (0: unknown).
    std::uint32_t NextAppend;
    std::uint8_t NextSalts[8];
};

struct TVfsData {
    TKeyring* Keyring = nullptr;
    sqlite3_vfs* Real = nullptr;
};

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<TVfsData*>(vfs->pAppData)->Real; }
TCipherFile* Cf(sqlite3_file* f) { return reinterpret_cast<TCipherFile*>(f); }

int RealRead(TCipherFile* f, void* out, int amount, sqlite3_int64 offset) {
    return f->Real->pMethods->xRead(f->Real, out, amount, offset);
}
int RealWrite(TCipherFile* f, const void* in, int amount, sqlite3_int64 offset) {
    return f->Real->pMethods->xWrite(f->Real, in, amount, offset);
}

// ----- WAL frames -----

std::uint32_t FrameAt(sqlite3_int64 offset) { return static_cast<std::uint32_t>((offset - kWalHeader) / kFrameSize + 1); }
sqlite3_int64 FrameStart(std::uint32_t frame) { return kWalHeader + sqlite3_int64(frame - 1) * kFrameSize; }
const std::uint8_t* NonceOf(const std::uint8_t* frame) { return frame + kFrameHeader + kSealedBytes; }

// XORs a frame header with a keystream drawn from the page's nonce under the mask key:
// the header on disk shows neither SQLite's checksum of the plain page nor the page
// number. A fresh nonce (every page seal) gives a fresh mask.
bool MaskHeader(TCipherFile* f, const std::uint8_t* nonce, std::uint8_t* header) {
    return f->Mask->Xor(nonce, 0, header, kFrameHeader);
}

TPagePlace PlaceOf(std::uint32_t frame, const std::uint8_t* plainHeader) {
    return TPagePlace{BigEndian32(plainHeader), frame, plainHeader};
}

// Reads a whole raw frame; a frame past the end (or cut short) reads as zeros.
int ReadRawFrame(TCipherFile* f, std::uint32_t frame, std::uint8_t* raw, bool& missing) {
    const int rc = RealRead(f, raw, kFrameSize, FrameStart(frame));
    missing = rc == SQLITE_IOERR_SHORT_READ;
    return missing ? SQLITE_OK : rc;
}

// Seals the plain page of `frame` (header and page in `plain`, header left plain) and
// writes header and page together.
int WriteSealedFrame(TCipherFile* f, std::uint32_t frame, std::uint8_t* plain) {
    std::uint8_t header[kFrameHeader];
    std::memcpy(header, plain, kFrameHeader);
    try {
        SealWith(f->Secret, PlaceOf(frame, header), plain + kFrameHeader, f->Pages.get());
    } catch (...) {
        return SQLITE_IOERR_WRITE;
    }
    if (!MaskHeader(f, NonceOf(plain), plain)) return SQLITE_IOERR_WRITE;
    return RealWrite(f, plain, kFrameSize, FrameStart(frame));
}

// A header without its page (SQLite's checksum repair rewrites headers alone): masked
// with the nonce of the page already on disk. Only the checksum may change there; if
// the bound fields changed, the page is sealed again under the new header.
int FlushPending(TCipherFile* f) {
    if (f->PendingAt < 0) return SQLITE_OK;
    const std::uint32_t frame = FrameAt(f->PendingAt);
    f->PendingAt = -1;
    std::uint8_t raw[kFrameSize];
    bool missing = false;
    int rc = ReadRawFrame(f, frame, raw, missing);
    if (rc != SQLITE_OK) return rc;
    std::uint8_t nonce[kNonceBytes];
    std::memcpy(nonce, NonceOf(raw), kNonceBytes);
    std::uint8_t old[kFrameHeader];
    std::memcpy(old, raw, kFrameHeader);
    if (!MaskHeader(f, nonce, old)) return SQLITE_IOERR_WRITE;
    if (!missing && std::memcmp(old, f->Pending, kBoundHeader) != 0 &&
        OpenWith(f->Secret, PlaceOf(frame, old), raw + kFrameHeader, f->Pages.get())) {
        std::memcpy(raw, f->Pending, kFrameHeader);
        return WriteSealedFrame(f, frame, raw);
    }
    std::uint8_t header[kFrameHeader];
    std::memcpy(header, f->Pending, kFrameHeader);
    if (!MaskHeader(f, nonce, header)) return SQLITE_IOERR_WRITE;
    return RealWrite(f, header, kFrameHeader, FrameStart(frame));
}

// Opens a raw frame in place: header unmasked, page opened. False when the page does not open.
bool OpenFrame(TCipherFile* f, std::uint32_t frame, std::uint8_t* raw) {
    if (!MaskHeader(f, NonceOf(raw), raw)) return false;
    return OpenWith(f->Secret, PlaceOf(frame, raw), raw + kFrameHeader, f->Pages.get());
}

// SQLite's WAL checksum over `n` bytes (a multiple of 8), continuing `s`.
void WalChecksum(bool native, const std::uint8_t* data, int n, std::uint32_t s[2]) {
    for (int i = 0; i < n; i += 8) {
        std::uint32_t x0, x1;
        std::memcpy(&x0, data + i, 4);
        std::memcpy(&x1, data + i + 4, 4);
        if (!native) {
            x0 = __builtin_bswap32(x0);
            x1 = __builtin_bswap32(x1);
        }
        s[0] += x0 + s[1];
        s[1] += x1 + s[0];
    }
}

// Whether the log ends early because of damage rather than a crash. SQLite's recovery
// stops at the first frame that is not valid and drops everything after it. After a
// killed process that is only ever an unfinished last transaction, so a complete commit
// frame of the same generation later in the file means a frame in the middle was
// altered: reading on would silently lose committed data. (CutStaleFrames removes stale
// frames of the generation when SQLite appends, so none can stand behind a torn one.)
bool LogIsDamaged(TCipherFile* f) {
    std::uint8_t head[kWalHeader];
    if (RealRead(f, head, kWalHeader, 0) != SQLITE_OK) return false;
    const std::uint32_t magic = BigEndian32(head);
    if ((magic & 0xFFFFFFFEu) != 0x377f0682u || BigEndian32(head + 8) != kPageSize) return false;
    sqlite3_int64 size = 0;
    if (f->Real->pMethods->xFileSize(f->Real, &size) != SQLITE_OK) return false;
    const auto frames = static_cast<std::uint32_t>(size < kWalHeader ? 0 : (size - kWalHeader) / kFrameSize);
    std::uint32_t chain[2] = {0, 0};
    WalChecksum(true, head, kWalHeader - 8, chain);
    const bool headerValid = chain[0] == BigEndian32(head + 24) && chain[1] == BigEndian32(head + 28);
    const bool native = (magic & 1) == 0;  // little-endian checksums on this little-endian host
    chain[0] = BigEndian32(head + 24);
    chain[1] = BigEndian32(head + 28);

    enum { kScanning, kBroken, kBadChecksum } state = headerValid ? kScanning : kBroken;
    std::uint32_t expected[2] = {0, 0};  // after a checksum break: what the next frame must continue
    bool continues = false;
    std::vector<std::uint8_t> raw(kFrameSize);
    for (std::uint32_t frame = 1; frame <= frames; ++frame) {
        bool missing = false;
        if (ReadRawFrame(f, frame, raw.data(), missing) != SQLITE_OK || missing) break;
        const bool opens = OpenFrame(f, frame, raw.data());
        // With a damaged log header the salts cannot be compared: any frame that opens counts.
        const bool sameSalts = !headerValid || std::memcmp(raw.data() + 8, head + 16, 8) == 0;
        const bool current = opens && sameSalts && BigEndian32(raw.data()) != 0;
        const bool commit = current && BigEndian32(raw.data() + 4) != 0;
        std::uint32_t sum[2] = {state == kBadChecksum ? expected[0] : chain[0],
                                state == kBadChecksum ? expected[1] : chain[1]};
        WalChecksum(native, raw.data(), 8, sum);
        WalChecksum(native, raw.data() + kFrameHeader, kPageSize, sum);
        const bool sumMatches = sum[0] == BigEndian32(raw.data() + 16) && sum[1] == BigEndian32(raw.data() + 20);
        if (state == kScanning) {
            if (current && sumMatches) {
                chain[0] = sum[0];
                chain[1] = sum[1];
                continue;
            }
            if (current) {
                // Only the stored checksum disagrees: damaged if the next frame was
                // written on top of this frame's true checksum.
                state = kBadChecksum;
                expected[0] = sum[0];
                expected[1] = sum[1];
            } else {
                state = kBroken;
            }
            continue;
        }
        if (state == kBadChecksum && !continues) {
            if (!(current && sumMatches)) return false;
            continues = true;
        }
        if (commit) return true;
    }
    return false;
}

int WalRead(TCipherFile* f, std::uint8_t* out, int amount, sqlite3_int64 offset) {
    int rc = FlushPending(f);
    if (rc != SQLITE_OK) return rc;
    sqlite3_int64 pos = offset;
    const sqlite3_int64 end = offset + amount;
    bool shortRead = false;
    if (pos < kWalHeader) {
        const sqlite3_int64 stop = std::min<sqlite3_int64>(end, kWalHeader);
        rc = RealRead(f, out, static_cast<int>(stop - pos), pos);
        if (rc == SQLITE_IOERR_SHORT_READ) shortRead = true;
        else if (rc != SQLITE_OK) return rc;
        // Reading the log's header starts SQLite's recovery scan.
        if (offset == 0 && amount >= kWalHeader && !shortRead && LogIsDamaged(f)) return SQLITE_IOERR_DATA;
        pos = stop;
    }
    std::uint8_t raw[kFrameSize];
    while (pos < end) {
        const std::uint32_t frame = FrameAt(pos);
        const sqlite3_int64 start = FrameStart(frame);
        const sqlite3_int64 stop = std::min<sqlite3_int64>(end, start + kFrameSize);
        bool missing = false;
        rc = ReadRawFrame(f, frame, raw, missing);
        if (rc != SQLITE_OK) return rc;
        if (missing) {
            // A frame past the end (or cut short): zeros, as SQLite expects.
            std::memset(out + (pos - offset), 0, static_cast<size_t>(stop - pos));
            shortRead = true;
            pos = stop;
            continue;
        }
        const bool wantsHeader = pos < start + kFrameHeader;
        const bool wantsPage = stop > start + kFrameHeader;
        if (wantsPage) {
            if (!OpenFrame(f, frame, raw)) {
                // A frame read together with its header is the recovery scan (or the
                // checksum repair of the frames just written): a frame that does not
                // open is a torn tail, and zeros make SQLite's checksum stop there.
                // LogIsDamaged has already refused a log damaged in the middle.
                if (!wantsHeader) return SQLITE_IOERR_DATA;
                std::memset(raw + kFrameHeader, 0, kPageSize);
            }
        } else if (!MaskHeader(f, NonceOf(raw), raw)) {
            return SQLITE_IOERR_READ;
        }
        std::memcpy(out + (pos - offset), raw + (pos - start), static_cast<size_t>(stop - pos));
        pos = stop;
    }
    return shortRead ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

// Before SQLite appends `frame` of the generation with `salts`: frames of the same
// generation after it are left from a rolled-back or crashed transaction and go. Frames of
// an older generation stay (SQLite reuses the file's room, and their salts tell them apart).
int CutStaleFrames(TCipherFile* f, std::uint32_t frame, const std::uint8_t* salts) {
    const bool inOrder = f->NextAppend == frame && std::memcmp(f->NextSalts, salts, 8) == 0;
    f->NextAppend = frame + 1;
    std::memcpy(f->NextSalts, salts, 8);
    if (inOrder) return SQLITE_OK;
    std::uint8_t next[kFrameSize];
    bool missing = false;
    int rc = ReadRawFrame(f, frame + 1, next, missing);
    if (rc != SQLITE_OK || missing) return rc;
    if (!MaskHeader(f, NonceOf(next), next)) return SQLITE_IOERR_WRITE;
    if (std::memcmp(next + 8, salts, 8) != 0) return SQLITE_OK;
    return f->Real->pMethods->xTruncate(f->Real, FrameStart(frame));
}

int WalWrite(TCipherFile* f, const std::uint8_t* in, int amount, sqlite3_int64 offset) {
    sqlite3_int64 pos = offset;
    const sqlite3_int64 end = offset + amount;
    int rc = SQLITE_OK;
    if (pos < kWalHeader) {
        rc = FlushPending(f);
        if (rc != SQLITE_OK) return rc;
        const sqlite3_int64 stop = std::min<sqlite3_int64>(end, kWalHeader);
        rc = RealWrite(f, in, static_cast<int>(stop - pos), pos);
        if (rc != SQLITE_OK) return rc;
        f->NextAppend = 0;  // a new generation begins
        pos = stop;
    }
    std::uint8_t frameBytes[kFrameSize];
    while (pos < end) {
        const std::uint32_t frame = FrameAt(pos);
        const sqlite3_int64 start = FrameStart(frame);
        const sqlite3_int64 stop = std::min<sqlite3_int64>(end, start + kFrameSize);
        const std::uint8_t* part = in + (pos - offset);
        if (pos == start && stop == start + kFrameHeader) {
            // A header alone: held for its page.
            rc = FlushPending(f);
            if (rc != SQLITE_OK) return rc;
            std::memcpy(f->Pending, part, kFrameHeader);
            f->PendingAt = start;
            pos = stop;
            continue;
        }
        if (f->PendingAt == start && pos == start + kFrameHeader && stop == start + kFrameSize) {
            // SQLite appends a frame: header, then page. Stale frames of the generation
            // past it are cut off first: they could stand behind a torn frame and look
            // like a later commit.
            f->PendingAt = -1;
            rc = CutStaleFrames(f, frame, f->Pending + 8);
            if (rc != SQLITE_OK) return rc;
            std::memcpy(frameBytes, f->Pending, kFrameHeader);
            std::memcpy(frameBytes + kFrameHeader, part, kPageSize);
            rc = WriteSealedFrame(f, frame, frameBytes);
            if (rc != SQLITE_OK) return rc;
            pos = stop;
            continue;
        }
        // Anything else (a page rewritten in place, a partial write): open the stored
        // frame, patch it and seal it again, header and page together.
        rc = FlushPending(f);
        if (rc != SQLITE_OK) return rc;
        bool missing = false;
        rc = ReadRawFrame(f, frame, frameBytes, missing);
        if (rc != SQLITE_OK) return rc;
        if (missing) {
            std::memset(frameBytes, 0, kFrameSize);
        } else if (!OpenFrame(f, frame, frameBytes)) {
            // The header still places a whole new page; part of a page needs the old one.
            const bool wholePage = pos <= start + kFrameHeader && stop == start + kFrameSize;
            if (!wholePage) return SQLITE_IOERR_DATA;
        }
        std::memcpy(frameBytes + (pos - start), part, static_cast<size_t>(stop - pos));
        rc = WriteSealedFrame(f, frame, frameBytes);
        if (rc != SQLITE_OK) return rc;
        pos = stop;
    }
    return SQLITE_OK;
}

// ----- main database file -----

int MainRead(TCipherFile* f, std::uint8_t* out, int amount, sqlite3_int64 offset) {
    sqlite3_int64 pos = offset;
    const sqlite3_int64 end = offset + amount;
    bool shortRead = false;
    std::uint8_t page[kPageSize];
    while (pos < end) {
        const sqlite3_int64 start = pos - pos % kPageSize;
        const sqlite3_int64 stop = std::min(end, start + kPageSize);
        // A whole page (what SQLite reads) opens in the caller's buffer.
        const bool whole = pos == start && stop == start + kPageSize;
        std::uint8_t* target = whole ? out + (pos - offset) : page;
        const int rc = RealRead(f, target, kPageSize, start);
        if (rc == SQLITE_IOERR_SHORT_READ) {
            std::memset(out + (pos - offset), 0, static_cast<size_t>(stop - pos));
            shortRead = true;
            pos = stop;
            continue;
        }
        if (rc != SQLITE_OK) return rc;
        const auto number = static_cast<std::uint32_t>(start / kPageSize + 1);
        if (!OpenWith(f->Secret, TPagePlace{number, 0, nullptr}, target, f->Pages.get())) return SQLITE_IOERR_DATA;
        if (!whole) std::memcpy(out + (pos - offset), page + (pos - start), static_cast<size_t>(stop - pos));
        pos = stop;
    }
    return shortRead ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int MainWrite(TCipherFile* f, const std::uint8_t* in, int amount, sqlite3_int64 offset) {
    sqlite3_int64 pos = offset;
    const sqlite3_int64 end = offset + amount;
    std::uint8_t page[kPageSize];
    while (pos < end) {
        const sqlite3_int64 start = pos - pos % kPageSize;
        const sqlite3_int64 stop = std::min(end, start + kPageSize);
        const TPagePlace place{static_cast<std::uint32_t>(start / kPageSize + 1), 0, nullptr};
        if (pos != start || stop != start + kPageSize) {
            // A partial page: open the stored page, patch it, seal it again.
            const int rc = RealRead(f, page, kPageSize, start);
            if (rc == SQLITE_OK) {
                if (!OpenWith(f->Secret, place, page, f->Pages.get())) return SQLITE_IOERR_DATA;
            } else if (rc == SQLITE_IOERR_SHORT_READ) {
                std::memset(page, 0, kPageSize);
            } else {
                return rc;
            }
        }
        std::memcpy(page + (pos - start), in + (pos - offset), static_cast<size_t>(stop - pos));
        try {
            SealWith(f->Secret, place, page, f->Pages.get());
        } catch (...) {
            return SQLITE_IOERR_WRITE;
        }
        const int rc = RealWrite(f, page, kPageSize, start);
        if (rc != SQLITE_OK) return rc;
        pos = stop;
    }
    return SQLITE_OK;
}

// ----- the io methods -----

int xClose(sqlite3_file* file) {
    TCipherFile* f = Cf(file);
    int rc = SQLITE_OK;
    if (f->Real->pMethods) {
        if (f->Wal) rc = FlushPending(f);
        const int closed = f->Real->pMethods->xClose(f->Real);
        if (rc == SQLITE_OK) rc = closed;
    }
    platform::SecureZero(f->Secret.Key.data(), f->Secret.Key.size());
    platform::SecureZero(f->MaskKey.data(), f->MaskKey.size());
    // The file's memory is SQLite's and is never destroyed as an object: the ciphers go here.
    f->Pages.reset();
    f->Mask.reset();
    return rc;
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    TCipherFile* f = Cf(file);
    auto* out = static_cast<std::uint8_t*>(buffer);
    return f->Wal ? WalRead(f, out, amount, offset) : MainRead(f, out, amount, offset);
}

int xWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    TCipherFile* f = Cf(file);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    return f->Wal ? WalWrite(f, in, amount, offset) : MainWrite(f, in, amount, offset);
}

int Flushed(sqlite3_file* f) { return Cf(f)->Wal ? FlushPending(Cf(f)) : SQLITE_OK; }

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    if (const int rc = Flushed(f)) return rc;
    Cf(f)->NextAppend = 0;
    return Cf(f)->Real->pMethods->xTruncate(Cf(f)->Real, size);
}
int xSync(sqlite3_file* f, int flags) {
    if (const int rc = Flushed(f)) return rc;
    return Cf(f)->Real->pMethods->xSync(Cf(f)->Real, flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    if (const int rc = Flushed(f)) return rc;
    return Cf(f)->Real->pMethods->xFileSize(Cf(f)->Real, size);
}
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
    // Power-safe overwrite also keeps SQLite from padding the log with copies of a frame.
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

TKey MaskKeyOf(const TKey& key) {
    static constexpr char kLabel[] = "lorivan-store/wal-header-mask";
    return crypto::HmacSha256(key.data(), key.size(), kLabel, sizeof kLabel - 1);
}

int xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    TKeyring* keyring = static_cast<TVfsData*>(vfs->pAppData)->Keyring;
    TCipherFile* f = new (file) TCipherFile{};
    f->Real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->Real->pMethods = nullptr;
    f->PendingAt = -1;
    f->NextAppend = 0;
    const bool mainDb = flags & SQLITE_OPEN_MAIN_DB;
    const bool wal = flags & SQLITE_OPEN_WAL;
    if (!mainDb && !wal) {
        // Journals and temporary files would hold plain pages; the connections keep
        // them in memory (WAL mode, temp_store=MEMORY), so any such file is refused.
        return SQLITE_CANTOPEN;
    }
    if (!name) return SQLITE_CANTOPEN;
    const char* dbName = mainDb ? name : sqlite3_filename_database(name);
    const std::optional<TDbSecret> secret = keyring->Find(dbName ? dbName : "");
    if (!secret) return SQLITE_CANTOPEN;
    const int rc = RealVfs(vfs)->xOpen(RealVfs(vfs), name, f->Real, flags, outFlags);
    if (rc != SQLITE_OK) {
        f->Real->pMethods = nullptr;
        return rc;
    }
    f->Secret = *secret;
    f->Wal = wal;
    if (wal) f->MaskKey = MaskKeyOf(secret->Key);
    // The keys go into the ciphers once; every page and header then sets only its nonce.
    f->Pages.reset(new (std::nothrow) crypto::TAead(f->Secret.Key));
    f->Mask.reset(new (std::nothrow) crypto::TKeystream(f->MaskKey));
    f->Base.pMethods = &kMethods;
    if (!f->Pages || !f->Pages->Ok() || !f->Mask || !f->Mask->Ok()) {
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
