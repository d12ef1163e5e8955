// The sealing layers on their own: database pages through the VFS shim and blob files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "store/Blobs.h"
#include "store/CipherVfs.h"
#include "store/Database.h"
#include "store/Errors.h"
#include "tests/store/StoreDriver.h"

namespace lorivan::store {
namespace {

using test::FilesBelow;
using test::FlipBits;
using test::TStoreHome;

TKey KeyOf(std::uint8_t seed) {
    TKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

TEST(Sealing, PagesOpenOnlyWithTheirKeyAndPageNumber) {
    std::vector<std::uint8_t> plain(kPageSize, 0);
    for (int i = 0; i < kPageSize - kReservedBytes; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> page = plain;
    SealPage(KeyOf(1), 5, page.data());
    EXPECT_NE(std::vector<std::uint8_t>(page.begin(), page.begin() + 100), std::vector<std::uint8_t>(plain.begin(), plain.begin() + 100));
    struct TCase {
        const char* Name;
        TKey Key;
        std::uint32_t Page;
        int Flip;  // byte to flip, -1 none
        bool Opens;
    } cases[] = {
        {"same key and page", KeyOf(1), 5, -1, true},
        {"other key", KeyOf(2), 5, -1, false},
        {"page moved", KeyOf(1), 6, -1, false},
        {"flipped content", KeyOf(1), 5, 10, false},
        {"flipped nonce", KeyOf(1), 5, kPageSize - kReservedBytes + 1, false},
        {"flipped tag", KeyOf(1), 5, kPageSize - kReservedBytes + 20, false},
    };
    for (const TCase& c : cases) {
        std::vector<std::uint8_t> copy = page;
        if (c.Flip >= 0) copy[static_cast<size_t>(c.Flip)] ^= 0x80;
        EXPECT_EQ(OpenPage(c.Key, c.Page, copy.data()), c.Opens) << c.Name;
        if (c.Opens) {
            EXPECT_EQ(copy, plain) << c.Name;
        }
    }
}

TEST(Sealing, DatabaseFilesHoldNoPlainTextAndRefuseAlteredPages) {
    TStoreHome home;
    TKeyring keyring;
    RegisterCipherVfs(keyring);
    const std::string path = home.Root() + "/sealed.db";
    {
        TDatabase db = TDatabase::Open(path, true, &keyring, KeyOf(9));
        db.Exec("CREATE TABLE t(x TEXT); CREATE VIRTUAL TABLE f USING fts5(body)");
        TTransaction tx(db);
        for (int i = 0; i < 500; ++i) {
            db.Prepare("INSERT INTO t VALUES (?1)").Bind(1, "plainword" + std::to_string(i)).Run();
            db.Prepare("INSERT INTO f VALUES (?1)").Bind(1, "searchterm hippopotamus").Run();
        }
        tx.Commit();
        // With the WAL still open, neither file shows the words.
        for (const auto& [name, bytes] : FilesBelow(home.Root())) {
            EXPECT_EQ(bytes.find("plainword"), std::string::npos) << name;
            EXPECT_EQ(bytes.find("hippopotamus"), std::string::npos) << name;
        }
    }
    {
        TDatabase db = TDatabase::Open(path, false, &keyring, KeyOf(9));
        auto count = db.Prepare("SELECT COUNT(*) FROM f WHERE f MATCH 'hippopotamus'");
        ASSERT_TRUE(count.Step());
        EXPECT_EQ(count.Int(0), 500);
        EXPECT_EQ(db.IntegrityCheck(), "ok");
    }
    // Another key cannot read it.
    EXPECT_THROW(
        {
            TDatabase db = TDatabase::Open(path, false, &keyring, KeyOf(10));
            db.Prepare("SELECT COUNT(*) FROM t").Step();
        },
        TStoreError);
    FlipBits(path, 4096 * 3 + 500, 1);
    try {
        TDatabase db = TDatabase::Open(path, false, &keyring, KeyOf(9));
        db.IntegrityCheck();
        auto all = db.Prepare("SELECT COUNT(*), SUM(LENGTH(x)) FROM t");
        all.Step();
        auto terms = db.Prepare("SELECT COUNT(*) FROM f WHERE f MATCH 'hippopotamus'");
        terms.Step();
        ADD_FAILURE() << "an altered page was read";
    } catch (const TStoreError& e) {
        EXPECT_EQ(e.Code(), "integrity");
    }
}

TEST(Sealing, WalRecoveryAndRewrittenFramesKeepTheDataIntact) {
    TStoreHome home;
    TKeyring keyring;
    RegisterCipherVfs(keyring);
    const std::string path = home.Root() + "/wal.db";
    const std::string copy = home.Root() + "/crashed.db";
    TDatabase db = TDatabase::Open(path, true, &keyring, KeyOf(5));
    // A tiny cache makes SQLite spill pages into the WAL mid-transaction and rewrite
    // those frames in place when the same pages change again.
    db.Exec("PRAGMA cache_size=8; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    {
        TTransaction tx(db);
        for (int round = 0; round < 4; ++round)
            for (int k = 0; k < 400; ++k)
                db.Prepare("INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)").Bind(1, k).Bind(2, std::string(300, char('a' + round))).Run();
        tx.Commit();
    }
    EXPECT_EQ(db.IntegrityCheck(), "ok");
    // Copying the files of the open database is what a crash leaves behind: the copy
    // must be rebuilt from its WAL.
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(path + suffix, std::ios::binary);
        std::ofstream out(copy + suffix, std::ios::binary);
        out << in.rdbuf();
    }
    TDatabase recovered = TDatabase::Open(copy, false, &keyring, KeyOf(5));
    EXPECT_EQ(recovered.IntegrityCheck(), "ok");
    auto check = recovered.Prepare("SELECT COUNT(*), MIN(v) = MAX(v), MIN(v) FROM t");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Int(0), 400);
    EXPECT_EQ(check.Int(1), 1);
    EXPECT_EQ(check.Text(2), std::string(300, 'd'));
}

TEST(Sealing, BlobFilesRoundTripAndRefuseDamage) {
    TStoreHome home;
    const TKey key = KeyOf(3);
    std::mt19937 random(7);
    for (std::size_t size : {std::size_t(0), std::size_t(1), kBlobChunk - 1, kBlobChunk, kBlobChunk + 1, 3 * kBlobChunk + 17}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string file = home.Root() + "/b" + std::to_string(size);
        TBlobWriter writer(key, file + ".part", "id" + std::to_string(size), size);
        // Parts of uneven sizes, like the page sends them.
        std::size_t at = 0;
        while (at < size) {
            const std::size_t part = std::min<std::size_t>(size - at, 1 + random() % kMaxBlobPart);
            ASSERT_TRUE(writer.Append(bytes.substr(at, part)));
            at += part;
        }
        EXPECT_FALSE(writer.Append("x")) << "past the length";
        EXPECT_EQ(writer.Digest(), Sha256Hex(bytes));
        ASSERT_TRUE(writer.Finish(file));
        EXPECT_TRUE(VerifyBlobFile(key, file, "id" + std::to_string(size), Sha256Hex(bytes), size)) << size;
        if (size > 10) {
            EXPECT_EQ(ReadBlobFile(key, file, "id" + std::to_string(size), 5, 7), bytes.substr(5, 7));
            EXPECT_EQ(ReadBlobFile(key, file, "id" + std::to_string(size), size - 3, 100), bytes.substr(size - 3));
            EXPECT_FALSE(ReadBlobFile(key, file, "other", 0, 10)) << "bound to its file id";
            FlipBits(file, 30, 1);
            EXPECT_FALSE(ReadBlobFile(key, file, "id" + std::to_string(size), 0, 10)) << size;
        }
    }
}

TEST(Sealing, Base64MatchesThePageEncoding) {
    struct TCase {
        std::string Plain, Encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const TCase& c : cases) {
        EXPECT_EQ(Base64Encode(reinterpret_cast<const std::uint8_t*>(c.Plain.data()), c.Plain.size()), c.Encoded);
        EXPECT_EQ(Base64Decode(c.Encoded), c.Plain);
    }
    for (const char* bad : {"Zg=", "Z===", "Zm9v!", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace lorivan::store
