// Fuzz target: opening sealed pages (alone and as database and log files through the
// sealing VFS, including the log's recovery scan) and reading blob files and parts.
// The first byte picks what the rest is:
//   0: page number (4 bytes), a log frame header (16), a sealed page (up to 4096)
//   1: the main file's length (4 bytes, little-endian), the main file, the log
//   2: an offset and a length byte, then a sealed blob file
//   3: the Base64 text of a blob part: written, sealed, read back, compared
// LORIVAN_FUZZ_WRITE_SEEDS=<folder> writes valid inputs of each kind there and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "store/Blobs.h"
#include "store/CipherVfs.h"
#include "store/Database.h"
#include "store/Errors.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using namespace lorivan;
using namespace lorivan::store;

TDbSecret Secret() {
    TKey key{};
    TDbId id{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x11 + i);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x22 + i);
    return TDbSecret(key, id);
}

TKeyring& Keyring() {
    static TKeyring keyring;
    return keyring;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t Little32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && at + i < s.size(); ++i) v |= std::uint32_t(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
    return v;
}

void Pages(const std::string& rest) {
    std::uint8_t header[16] = {};
    std::memcpy(header, rest.data() + std::min<std::size_t>(rest.size(), 4), std::min<std::size_t>(16, rest.size() > 4 ? rest.size() - 4 : 0));
    std::string page = rest.size() > 20 ? rest.substr(20) : std::string();
    page.resize(kPageSize, '\0');
    const std::uint32_t number = Little32(rest, 0);
    std::string copy = page;
    OpenPage(Secret(), TPagePlace{number, 0, nullptr}, reinterpret_cast<std::uint8_t*>(copy.data()));
    OpenPage(Secret(), TPagePlace{number, 1 + number % 7, header}, reinterpret_cast<std::uint8_t*>(page.data()));
}

void DatabaseFiles(const std::string& rest) {
    const std::size_t mainSize = std::min<std::size_t>(Little32(rest, 0), rest.size() > 4 ? rest.size() - 4 : 0);
    const std::string path = fuzz::ScratchFolder() + "/fuzz.db";
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
    fuzz::WriteFile(path, rest.substr(std::min<std::size_t>(4, rest.size()), mainSize));
    if (rest.size() > 4 + mainSize) fuzz::WriteFile(path + "-wal", rest.substr(4 + mainSize));
    try {
        TDatabase db = TDatabase::Open(path, false, &Keyring(), Secret());
        auto tables = db.Prepare("SELECT name FROM sqlite_master");
        while (tables.Step()) tables.Text(0);
        auto check = db.Prepare("PRAGMA integrity_check(3)");
        while (check.Step()) check.Text(0);
    } catch (const TStoreError&) {
        // Refused input: what the store answers with an error code.
    }
}

void BlobFile(const std::string& rest) {
    if (rest.size() < 2) return;
    const std::string path = fuzz::ScratchFolder() + "/fuzz.lvb";
    fuzz::WriteFile(path, rest.substr(2));
    const auto offset = static_cast<std::uint64_t>(static_cast<std::uint8_t>(rest[0])) * 97;
    const auto length = static_cast<std::uint64_t>(static_cast<std::uint8_t>(rest[1])) * 331;
    ReadBlobFile(Secret().Key, path, "fuzz", offset, length);
    VerifyBlobFile(Secret().Key, path, "fuzz", Sha256Hex(""), rest.size() - 2);
}

void BlobPart(const std::string& text) {
    const std::optional<std::string> part = Base64Decode(text);
    if (!part) return;
    // A part the reader accepted must come back from its sealed file byte for byte.
    const std::string temp = fuzz::ScratchFolder() + "/part.part";
    const std::string done = fuzz::ScratchFolder() + "/part.lvb";
    TBlobWriter writer(Secret().Key, temp, "part", part->size());
    if (!writer.Ok()) return;  // the scratch folder, not the reader
    if (!writer.Append(*part)) std::abort();
    if (writer.Digest() != Sha256Hex(*part) || !writer.Finish(done)) std::abort();
    if (ReadBlobFile(Secret().Key, done, "part", 0, part->size()).value_or("\x01") != *part && !part->empty()) std::abort();
    if (!VerifyBlobFile(Secret().Key, done, "part", Sha256Hex(*part), part->size())) std::abort();
    ::unlink(done.c_str());
}

void WriteSeeds(const std::string& folder) {
    const auto seed = [&folder](const char* name, char mode, const std::string& bytes) {
        fuzz::WriteFile(folder + "/" + name, std::string(1, mode) + bytes);
    };
    std::string page(kPageSize, '\0');
    for (int i = 0; i < 200; ++i) page[static_cast<std::size_t>(i)] = static_cast<char>(i);
    SealPage(Secret(), 3, reinterpret_cast<std::uint8_t*>(page.data()));
    seed("page-sealed", 0, std::string("\x03\0\0\0", 4) + std::string(16, '\0') + page);

    // A database with a log of three commits, copied while open: what a crash leaves.
    const std::string path = fuzz::ScratchFolder() + "/seed.db";
    TDatabase db = TDatabase::Open(path, true, &Keyring(), Secret());
    db.Exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT); PRAGMA wal_checkpoint(TRUNCATE)");
    for (int i = 0; i < 3; ++i) db.Prepare("INSERT INTO t VALUES (?1)").Bind(1, "row " + std::to_string(i)).Run();
    const std::string mainFile = ReadFile(path);
    const std::string log = ReadFile(path + "-wal");
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i) length[static_cast<std::size_t>(i)] = static_cast<char>(mainFile.size() >> (8 * i));
    seed("database-with-log", 1, length + mainFile + log);

    const std::string blob = fuzz::ScratchFolder() + "/seed.lvb";
    TBlobWriter writer(Secret().Key, blob + ".part", "fuzz", 300);
    writer.Append(std::string(300, 'b'));
    writer.Finish(blob);
    seed("blob-file", 2, std::string("\x01\x01", 2) + ReadFile(blob));
    seed("blob-part", 3, "aGVsbG8gYmxvYiBwYXJ0");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterCipherVfs(Keyring());
    if (const char* folder = std::getenv("LORIVAN_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: Pages(rest); break;
    case 1: DatabaseFiles(rest); break;
    case 2: BlobFile(rest); break;
    default: BlobPart(rest); break;
    }
    return 0;
}
