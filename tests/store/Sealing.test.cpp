// The sealing layers on their own: database pages through the VFS shim and blob files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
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

// The key is a run of consecutive bytes starting at the seed, so KeyOf(1) begins 1, 2, 3. Equal
// seeds give equal keys, which lets a test reopen a file, and different seeds give different keys.
TKey KeyOf(std::uint8_t seed) {
    TKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

TEST(Sealing, PagesOpenOnlyWithTheirKeyAndPageNumber) {
    std::vector<std::uint8_t> plain(kPageSize, 0);
    // Only the content part is filled. The reserved tail, where sealing puts the nonce and the
    // tag, stays zero.
    for (int i = 0; i < kPageSize - kReservedBytes; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> page = plain;
    // The page is sealed in place under the number 5, which is bound into the seal but not a
    // secret.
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
        // OpenPage works in place as well, so each case needs a fresh copy of the sealed page.
        std::vector<std::uint8_t> copy = page;
        if (c.Flip >= 0) copy[static_cast<size_t>(c.Flip)] ^= 0x80;
        EXPECT_EQ(OpenPage(c.Key, c.Page, copy.data()), c.Opens) << c.Name;
        if (c.Opens) {
            // The whole page is compared, tail included, so a successful open must also leave the
            // reserved bytes zero again. After a refusal nothing is promised about the buffer, so
            // it is not looked at.
            EXPECT_EQ(copy, plain) << c.Name;
        }
    }
}

TEST(Sealing, DatabaseFilesHoldNoPlainTextAndRefuseAlteredPages) {
    TStoreHome home;
    TKeyring keyring;
    // The VFS must be registered before the first sealed database is opened. The keyring is
    // declared ahead of the databases, so it also outlives them.
    RegisterCipherVfs(keyring);
    const std::string path = home.Root() + "/sealed.db";
    {
        TDatabase db = TDatabase::Open(path, true, &keyring, KeyOf(9));
        db.Exec("CREATE TABLE t(x TEXT); CREATE VIRTUAL TABLE f USING fts5(body)");
        // One transaction holds all the inserts and must be committed before the files are
        // searched.
        TTransaction tx(db);
        for (int i = 0; i < 500; ++i) {
            db.Prepare("INSERT INTO t VALUES (?1)").Bind(1, "plainword" + std::to_string(i)).Run();
            db.Prepare("INSERT INTO f VALUES (?1)").Bind(1, "searchterm hippopotamus").Run();
        }
        tx.Commit();
        // With the WAL still open, neither file shows the words.
        for (const auto& [name, bytes] : FilesBelow(home.Root())) {
            // The two words come from an ordinary table and from a full-text index, because the
            // index keeps its own copy of the terms in its own pages.
            EXPECT_EQ(bytes.find("plainword"), std::string::npos) << name;
            EXPECT_EQ(bytes.find("hippopotamus"), std::string::npos) << name;
        }
    }
    {
        TDatabase db = TDatabase::Open(path, false, &keyring, KeyOf(9));
        auto count = db.Prepare("SELECT COUNT(*) FROM f WHERE f MATCH 'hippopotamus'");
        ASSERT_TRUE(count.Step());
        // The count shows that the words really were stored, so their absence from the files is
        // due to the sealing and not to lost rows.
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
    // Offset 12788 lies in the fourth page, which starts at 4096 * 3 = 12288.
    FlipBits(path, 4096 * 3 + 500, 1);
    try {
        TDatabase db = TDatabase::Open(path, false, &keyring, KeyOf(9));
        db.IntegrityCheck();
        // Which structure lives on the altered page is not fixed, so the table and the index are
        // both read after the integrity check. Whichever reaches the page first has to throw.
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
    // This connection stays open until the end of the test. Closing the last one would move the
    // log into the main file and delete it, and there would be nothing left to recover.
    TDatabase db = TDatabase::Open(path, true, &keyring, KeyOf(5));
    // A tiny cache makes SQLite spill pages into the WAL mid-transaction and rewrite
    // those frames in place when the same pages change again.
    db.Exec("PRAGMA cache_size=8; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    {
        TTransaction tx(db);
        // Each round replaces all 400 rows. At 300 characters a row that is about 120000 bytes,
        // far more than eight cached pages hold. Only the letter of the last round, d, may remain.
        for (int round = 0; round < 4; ++round)
            for (int k = 0; k < 400; ++k)
                db.Prepare("INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)").Bind(1, k).Bind(2, std::string(300, char('a' + round))).Run();
        tx.Commit();
    }
    EXPECT_EQ(db.IntegrityCheck(), "ok");
    // Copying the files of the open database is what a crash leaves behind: the copy
    // must be rebuilt from its WAL.
    for (const char* suffix : {"", "-wal"}) {
        // The -shm file is left out, so SQLite has to rebuild the log's index by reading the
        // frames through the shim.
        std::ifstream in(path + suffix, std::ios::binary);
        std::ofstream out(copy + suffix, std::ios::binary);
        out << in.rdbuf();
    }
    TDatabase recovered = TDatabase::Open(copy, false, &keyring, KeyOf(5));
    EXPECT_EQ(recovered.IntegrityCheck(), "ok");
    // An equal minimum and maximum mean that all rows come from the same round; the text then
    // shows that it is the last one. A stale frame would bring back an earlier letter.
    auto check = recovered.Prepare("SELECT COUNT(*), MIN(v) = MAX(v), MIN(v) FROM t");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Int(0), 400);
    EXPECT_EQ(check.Int(1), 1);
    EXPECT_EQ(check.Text(2), std::string(300, 'd'));
}

// The bytes are read unchanged; a file that cannot be opened gives an empty string, which the
// callers' size checks would notice.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The old content is replaced as a whole. The stream closes on return, so the bytes are written
// out before a database opens the file.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// SQLite stores the numbers in the log's headers with the highest byte first: 00 00 10 00 reads as
// 4096. The caller must make sure that four bytes follow the offset.
std::uint32_t BigEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// SQLite's log checksum (little-endian words on this host), continuing `s`.
void LogChecksum(const std::uint8_t* data, std::size_t n, std::uint32_t s[2]) {
    // Each step takes eight bytes, so n must be a multiple of eight; the callers pass 8 and a
    // whole page.
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint32_t a, b;
        std::memcpy(&a, data + i, 4);
        std::memcpy(&b, data + i + 4, 4);
        // The order matters, because the second sum uses the first one already updated. From {0,
        // 0} with the words 1 and 2 the sums become 1 and 3, and the same words again give 5 and
        // 10. Overflow wraps, as the format expects.
        s[0] += a + s[1];
        s[1] += b + s[0];
    }
}

constexpr long kLogHeader = 32;
constexpr long kFrameHeader = 24;
// A frame is its header followed by one page, 4120 bytes in all. Frame n, counted from zero,
// starts at 32 + n * 4120, so the second begins at 4152.
constexpr long kFrame = kFrameHeader + 4096;

// SQLite's checksum of a frame runs over the plain page, so leaving it in the log would let a
// reader test guesses about the content. The test recomputes that checksum for the first frame and
// expects it in the plain log and not in the sealed one.
TEST(Sealing, LogFrameHeadersCarryNoChecksumOfThePlainPage) {
    TStoreHome home;
    TKeyring keyring;
    RegisterCipherVfs(keyring);
    // Plain SQLite shows the checksum in the clear: the same search must find it there,
    // so that not finding it in the sealed log means something.
    for (const bool sealed : {false, true}) {
        const std::string path = home.Root() + (sealed ? "/sealed.db" : "/plain.db");
        TDatabase db = sealed ? TDatabase::Open(path, true, &keyring, KeyOf(5)) : TDatabase::Open(path, true, nullptr, std::nullopt);
        // The truncating checkpoint empties the log after the table is created, so the first frame
        // belongs to the inserts below.
        db.Exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT); PRAGMA wal_checkpoint(TRUNCATE)");
        {
            // One transaction that writes each page once: every frame holds its page's current content.
            TTransaction tx(db);
            for (int i = 0; i < 40; ++i) db.Prepare("INSERT INTO t VALUES (?1)").Bind(1, std::string(200, char('a' + i % 26))).Run();
            tx.Commit();
        }
        // The frames stay in the log; the main file now holds the same pages.
        db.Exec("PRAGMA wal_checkpoint(PASSIVE)");
        // The log is read while the database is open, since closing it would remove the file.
        const std::string log = ReadBytes(path + "-wal");
        const std::string main = ReadBytes(path);
        ASSERT_GE(log.size(), static_cast<std::size_t>(kLogHeader + kFrame)) << sealed;
        const auto pages = static_cast<std::uint32_t>(main.size() / 4096);
        // The two checksum words stand at bytes 16 and 20 of the frame header. The first frame is
        // used because its checksum depends on no earlier frame.
        std::uint32_t stored[2] = {BigEndian(log, kLogHeader + 16), BigEndian(log, kLogHeader + 20)};
        bool found = false;
        // Each page of the main file is tried, so the result does not rely on the page number
        // written in the frame.
        for (std::uint32_t number = 1; number <= pages && !found; ++number) {
            std::vector<std::uint8_t> page(main.begin() + (number - 1) * 4096, main.begin() + number * 4096);
            // The checksum would be over the plain content, so a sealed page has to be opened
            // first.
            if (sealed) ASSERT_TRUE(OpenPage(KeyOf(5), number, page.data()));
            // A frame's commit field is zero within a transaction and holds the database size in
            // pages on its last frame. Both are tried, because the first frame could be either.
            for (const std::uint32_t commit : {0u, pages}) {
                std::uint8_t head[8];
                for (int i = 0; i < 4; ++i) {
                    // The first eight header bytes are rebuilt with the highest byte first: page 3
                    // gives 00 00 00 03.
                    head[i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
                    head[4 + i] = static_cast<std::uint8_t>(commit >> (24 - 8 * i));
                }
                // The chain starts from the checksum of the log header, kept at its bytes 24 and
                // 28.
                std::uint32_t sum[2] = {BigEndian(log, 24), BigEndian(log, 28)};
                // The header bytes must go in before the page, since the sums depend on the order.
                LogChecksum(head, 8, sum);
                LogChecksum(page.data(), page.size(), sum);
                found = found || (sum[0] == stored[0] && sum[1] == stored[1]);
            }
        }
        EXPECT_EQ(found, !sealed) << (sealed ? "the sealed log shows SQLite's checksum of a plain page"
                                             : "the search did not find the checksum of plain SQLite");
    }
}

// SQLite by itself ends the log at the first frame whose checksum fails and quietly drops what
// follows. That is right for a write torn by a crash at the end, but damage further up would
// silently lose later commits, so it has to be reported.
TEST(Sealing, DamageInTheMiddleOfTheLogIsReportedNotTruncated) {
    TStoreHome home;
    TKeyring keyring;
    RegisterCipherVfs(keyring);
    const std::string path = home.Root() + "/log.db";
    TDatabase db = TDatabase::Open(path, true, &keyring, KeyOf(6));
    db.Exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT); PRAGMA wal_checkpoint(TRUNCATE)");
    // No transaction is open, so each insert commits by itself and adds at least one frame.
    for (int i = 0; i < 3; ++i) db.Prepare("INSERT INTO t VALUES (?1)").Bind(1, "commit " + std::to_string(i)).Run();
    // The files of the open database are what a killed process leaves: three commits in the log.
    const std::string main = ReadBytes(path);
    const std::string log = ReadBytes(path + "-wal");
    ASSERT_GE(log.size(), static_cast<std::size_t>(kLogHeader + 3 * kFrame));
    // This is the zero-based index of the last frame. A log of 12392 bytes gives 12360 / 4120 - 1
    // = 2.
    const long lastFrame = static_cast<long>((log.size() - kLogHeader) / kFrame) - 1;
    // Damage in the header or the first frame has commits after it and must give an error. In the
    // last frame it looks like a torn write, so only the third commit is lost and two rows remain.
    struct TCase {
        const char* Name;
        long Offset;     // byte to flip, -1: none
        long CutTo;      // the log's size afterwards, -1: unchanged
        int Rows;        // rows then readable, -1: "integrity"
    } cases[] = {
        {"first frame's page", kLogHeader + kFrameHeader + 300, -1, -1},
        {"first frame's page number", kLogHeader + 2, -1, -1},
        {"first frame's commit size", kLogHeader + 7, -1, -1},
        {"first frame's checksum", kLogHeader + 18, -1, -1},
        {"first frame's nonce", kLogHeader + kFrameHeader + 4064 + 3, -1, -1},
        {"log header's salt", 17, -1, -1},
        {"torn last frame", kLogHeader + lastFrame * kFrame + kFrameHeader + 2000, -1, 2},
        {"log cut inside the last frame", -1, kLogHeader + lastFrame * kFrame + 1000, 2},
        {"intact", -1, -1, 3},
    };
    for (const TCase& c : cases) {
        const std::string copy = home.Root() + "/copy.db";
        // All three files of the previous case are removed. A leftover -shm would describe the
        // earlier log.
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((copy + suffix).c_str());
        WriteBytes(copy, main);
        WriteBytes(copy + "-wal", c.CutTo >= 0 ? log.substr(0, static_cast<std::size_t>(c.CutTo)) : log);
        if (c.Offset >= 0) FlipBits(copy + "-wal", c.Offset, 0x10);
        std::string outcome;
        // The error may come at the open or at the read, so both lie in the block. The row count
        // and the error code end up in one text that a single comparison can check.
        try {
            TDatabase opened = TDatabase::Open(copy, false, &keyring, KeyOf(6));
            auto count = opened.Prepare("SELECT COUNT(*) FROM t");
            outcome = count.Step() ? std::to_string(count.Int(0)) : "none";
        } catch (const TStoreError& e) {
            outcome = e.Code();
        }
        EXPECT_EQ(outcome, c.Rows < 0 ? std::string("integrity") : std::to_string(c.Rows)) << c.Name;
    }
}

TEST(Sealing, APageOpensOnlyInTheDatabaseWhoseIdItCarries) {
    TStoreHome home;
    TKeyring keyring;
    RegisterCipherVfs(keyring);
    // The same key on purpose: the id in the associated data alone tells the files apart.
    const TDbId first{1}, second{2};
    // Both files get the same table and rows, so they come out with the same layout. Each database
    // closes at the end of its turn, which leaves its pages in the main file.
    for (const auto& [name, id] : {std::pair{"/a.db", first}, std::pair{"/b.db", second}}) {
        TDatabase db = TDatabase::Open(home.Root() + name, true, &keyring, TDbSecret(KeyOf(7), id));
        db.Exec("CREATE TABLE t(v TEXT)");
        for (int i = 0; i < 50; ++i) db.Prepare("INSERT INTO t VALUES (?1)").Bind(1, std::string(300, 'x')).Run();
    }
    std::string target = ReadBytes(home.Root() + "/b.db");
    const std::string source = ReadBytes(home.Root() + "/a.db");
    ASSERT_EQ(source.size(), target.size());
    // Bytes 4096 to 8191 are page 2 in both files. Key and page number fit, so only the id can
    // give the foreign page away.
    target.replace(4096, 4096, source.substr(4096, 4096));
    WriteBytes(home.Root() + "/b.db", target);
    try {
        TDatabase db = TDatabase::Open(home.Root() + "/b.db", false, &keyring, TDbSecret(KeyOf(7), second));
        // The sum of the lengths needs the values themselves, so the pages of the table must be
        // read.
        auto all = db.Prepare("SELECT COUNT(*), SUM(LENGTH(v)) FROM t");
        all.Step();
        ADD_FAILURE() << "a page of another database was read";
    } catch (const TStoreError& e) {
        EXPECT_EQ(e.Code(), "integrity");
    }
}

// An old copy is sealed correctly, so no key or tag can expose it. The counter inside the file is
// compared with a record kept outside: a file that is behind the record is refused.
TEST(Sealing, AnOlderCopyOfADatabaseShowsByItsWriteCounter) {
    TStoreHome home;
    TKeyring keyring;
    RegisterCipherVfs(keyring);
    const std::string path = home.Root() + "/counted.db";
    std::uint64_t trusted = 0;
    std::string older;
    for (int session = 0; session < 3; ++session) {
        TDatabase db = TDatabase::Open(path, true, &keyring, KeyOf(8));
        // Each session passes the last value in and keeps the new one, so the record goes 1, 2, 3.
        trusted = db.AdvanceWriteCounter(trusted);
        EXPECT_EQ(trusted, static_cast<std::uint64_t>(session + 1));
        db.Close();
        // The copy is taken after Close, when the main file is complete without its log. It
        // carries the counter 1.
        if (session == 0) older = ReadBytes(path);
    }
    WriteBytes(path, older);
    TDatabase db = TDatabase::Open(path, false, &keyring, KeyOf(8));
    try {
        // The file says 1 and the record says 3, so the call must throw.
        db.AdvanceWriteCounter(trusted);
        ADD_FAILURE() << "an older copy was taken as current";
    } catch (const TStoreError& e) {
        EXPECT_EQ(e.Code(), "integrity");
    }
    // A counter ahead of the record (a crash before it was written down) is fine.
    EXPECT_EQ(db.AdvanceWriteCounter(0), 2u);
}

// The sizes lie around the chunk limit: empty, one byte, one less than a chunk, a full one, one
// more, and several chunks with a short end.
TEST(Sealing, BlobFilesRoundTripAndRefuseDamage) {
    TStoreHome home;
    const TKey key = KeyOf(3);
    // The fixed seed repeats the same bytes and part sizes on each run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    for (std::size_t size : {std::size_t(0), std::size_t(1), kBlobChunk - 1, kBlobChunk, kBlobChunk + 1, 3 * kBlobChunk + 17}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string file = home.Root() + "/b" + std::to_string(size);
        TBlobWriter writer(key, file + ".part", "id" + std::to_string(size), size);
        // Parts of uneven sizes, like the page sends them.
        std::size_t at = 0;
        while (at < size) {
            // A part has between 1 and kMaxBlobPart bytes, cut to what is left, so parts and
            // chunks do not line up.
            const std::size_t part = std::min<std::size_t>(size - at, 1 + random() % kMaxBlobPart);
            ASSERT_TRUE(writer.Append(bytes.substr(at, part)));
            at += part;
        }
        // The writer was told the length at the start and refuses more. The refused byte must not
        // enter the digest or the file, as the next checks show.
        EXPECT_FALSE(writer.Append("x")) << "past the length";
        EXPECT_EQ(writer.Digest(), Sha256Hex(bytes));
        ASSERT_TRUE(writer.Finish(file));
        EXPECT_TRUE(VerifyBlobFile(key, file, "id" + std::to_string(size), Sha256Hex(bytes), size)) << size;
        // The ranges below need at least 12 bytes, so the two smallest sizes skip them.
        if (size > 10) {
            EXPECT_EQ(ReadBlobFile(key, file, "id" + std::to_string(size), 5, 7), bytes.substr(5, 7));
            // A range beyond the end is shortened and gives the last three bytes. At kBlobChunk +
            // 1 these cross a border: two come from the first chunk and one from the second.
            EXPECT_EQ(ReadBlobFile(key, file, "id" + std::to_string(size), size - 3, 100), bytes.substr(size - 3));
            EXPECT_FALSE(ReadBlobFile(key, file, "other", 0, 10)) << "bound to its file id";
            // The damage comes last, since the file cannot be read correctly after it.
            FlipBits(file, 30, 1);
            EXPECT_FALSE(ReadBlobFile(key, file, "id" + std::to_string(size), 0, 10)) << size;
        }
    }
}

// The plain texts cover the three endings: one leftover byte gives two padding signs, two give
// one, and a full group of three gives none.
TEST(Sealing, Base64MatchesThePageEncoding) {
    struct TCase {
        std::string Plain, Encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const TCase& c : cases) {
        EXPECT_EQ(Base64Encode(reinterpret_cast<const std::uint8_t*>(c.Plain.data()), c.Plain.size()), c.Encoded);
        // Decoding the empty text succeeds with an empty result, which is different from the
        // failure of the malformed texts below.
        EXPECT_EQ(Base64Decode(c.Encoded), c.Plain);
    }
    // The refused texts have a missing padding sign, a single character that cannot make a byte, a
    // foreign character after a full group, and padding at the front.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace lorivan::store
