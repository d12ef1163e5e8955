// Store benchmarks, each against a baseline measured in the same run:
//  1. the cost of sealing: the same bulk write and read through the store's database
//     layer with and without the encrypting VFS;
//  2. `page` ingest of 100,000 messages in pages of 100 through the real process and
//     pipes, against raw SQLite inserts of the same rows, and the store's resident memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "store/CipherVfs.h"
#include "store/Database.h"
#include "tests/store/StoreDriver.h"

using namespace lorivan::store;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock does not jump when the system time is set, so a span is true elapsed time, as a
// fraction of a second.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The 27-character phrase is added until the text reaches 600. "row 0 " has 6 characters and 22
// phrases bring it to exactly 600; "row 39999 " has 10 and ends at 604. The number keeps the rows
// distinct.
std::string Row(int i) {
    std::string text = "row " + std::to_string(i) + " ";
    while (text.size() < 600) text += "lorem ipsum dolor sit amet ";
    return text;
}

// Seconds, so smaller is better. The zeros are not measurements: callers assign the first result
// and take a minimum from the second on, or zero would win.
struct TTiming {
    double Write = 0, Read = 0;
};

// Needs a path without a table `t`, since CREATE TABLE runs first, and `rows` in whole thousands:
// 40000 gives 40 batches, while 1500 would write just 1000 rows. Without a key the same path
// through the database layer is taken, so the two timings differ by the sealing.
TTiming BulkThroughDatabase(const std::string& path, TKeyring& keyring, const std::optional<TKey>& key, int rows) {
    TTiming t;
    {
        // This block ends the writing connection before the read passes open theirs.
        TDatabase db = TDatabase::Open(path, true, &keyring, key);
        db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
        const auto start = Clock::now();
        for (int batch = 0; batch < rows / 1000; ++batch) {
            TTransaction tx(db);
            auto insert = db.Prepare("INSERT INTO t(body) VALUES (?1)");
            for (int i = 0; i < 1000; ++i) {
                insert.Bind(1, Row(batch * 1000 + i)).Run();
                // Makes the statement ready to be bound and run again, so it is prepared once per
                // 1000 rows and not per row.
                insert.Reset();
            }
            tx.Commit();
        }
        // In WAL mode this copies the log into the main file and empties it. It lies inside the
        // timed span, so the write figure covers that copy too.
        db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
        t.Write = Seconds(start);
    }
    // Reading takes some 50 ms: the best of several passes, each through a fresh connection
    // (so through the VFS, not SQLite's page cache), keeps other load out of the figure.
    for (int pass = 0; pass < 5; ++pass) {
        TDatabase db = TDatabase::Open(path, false, &keyring, key);
        const auto start = Clock::now();
        // LENGTH of a text counts characters, so SQLite has to read the bodies themselves and not
        // just the keys.
        auto read = db.Prepare("SELECT SUM(LENGTH(body)) FROM t");
        read.Step();
        // Counts as a use of the sum, so the compiler cannot drop the read.
        benchmark::DoNotOptimize(read.Int(0));
        const double seconds = Seconds(start);
        t.Read = pass == 0 ? seconds : std::min(t.Read, seconds);
    }
    return t;
}

// The number alone decides the text, so raw SQLite and the store receive identical rows. Senders
// repeat after 100: message 205 comes from sender5. Nothing needs escaping, as digits are all that
// is inserted.
std::string MessageJson(int i) {
    const std::string id = "m" + std::to_string(i);
    return "{\"id\":\"" + id + "\",\"account_id\":\"acc1\",\"folder_id\":\"inbox\",\"revision\":\"r1\",\"body_revision\":\"b1\","
           "\"subject\":\"Subject number " + std::to_string(i) + " about the quarterly plan\",\"name\":\"Sender Name\","
           "\"sender\":\"sender" + std::to_string(i % 100) + "@example.test\",\"to\":\"owner@example.test\","
           "\"date\":\"2026-01-02T03:04:05Z\",\"bytes\":12345,\"read\":false,\"starred\":false,"
           "\"preview\":\"A short preview of the message text that the list shows\",\"attachments\":[]}";
}

// Reads the kernel's status text of the process. strtol starts after the six characters of
// "VmRSS:", skips the blanks and stops at the unit. The result is -1 when the process is gone or
// the line is absent.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace

int main() {
    // Declared first and so destroyed last, after the store process that is started on it below.
    test::TStoreHome home;
    TKeyring keyring;
    RegisterCipherVfs(keyring);
    TKey key{};
    // A fixed fill will do: the key just has to be the same when the file is written and when it
    // is read back.
    key.fill(42);

    constexpr int kRows = 40000;
    // Plain and sealed in turns, three times, the best of each: a burst of load on the
    // machine then falls on both alike.
    TTiming plain, sealed;
    for (int round = 0; round < 3; ++round) {
        // New files for each round, such as plain0.db and sealed0.db, because the table must not
        // exist yet.
        const std::string suffix = std::to_string(round) + ".db";
        const TTiming p = BulkThroughDatabase(home.Root() + "/plain" + suffix, keyring, std::nullopt, kRows);
        const TTiming s = BulkThroughDatabase(home.Root() + "/sealed" + suffix, keyring, key, kRows);
        // Write and read minima are taken separately, so the two figures may come from different
        // rounds.
        plain = round == 0 ? p : TTiming{std::min(plain.Write, p.Write), std::min(plain.Read, p.Read)};
        sealed = round == 0 ? s : TTiming{std::min(sealed.Write, s.Write), std::min(sealed.Read, s.Read)};
    }
    std::printf("encryption: %d rows of 600 bytes, 1000 per transaction\n", kRows);
    // The ratio is sealed over plain: 0.30 s against 0.20 s prints 1.50, half as much time again.
    std::printf("  write  plain %.3f s  sealed %.3f s  ratio %.2f\n", plain.Write, sealed.Write, sealed.Write / plain.Write);
    std::printf("  read   plain %.3f s  sealed %.3f s  ratio %.2f\n", plain.Read, sealed.Read, sealed.Read / plain.Read);

    // Raw SQLite: the same rows, 100 per transaction, plain default VFS.
    constexpr int kMessages = 100000;
    constexpr int kPerPage = 100;
    double raw = 0;
    {
        sqlite3* db = nullptr;
        sqlite3_open((home.Root() + "/raw.db").c_str(), &db);
        // With FULL, SQLite syncs the log at each commit in WAL mode, so the baseline pays for
        // 1000 durable commits, one per page.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         "CREATE TABLE messages(id TEXT PRIMARY KEY, folder_id TEXT, revision TEXT, body_revision TEXT, date TEXT, data TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO messages VALUES (?1, 'inbox', 'r1', 'b1', '2026-01-02T03:04:05Z', ?2)", -1, &insert, nullptr);
        const auto start = Clock::now();
        for (int page = 0; page < kMessages / kPerPage; ++page) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int i = 0; i < kPerPage; ++i) {
                // Numbers run on across pages: page 3, row 7 is message 307. The store loop below
                // counts the same way.
                const int n = page * kPerPage + i;
                const std::string id = "m" + std::to_string(n);
                const std::string json = MessageJson(n);
                // SQLITE_TRANSIENT has SQLite take its own copy, so the binding does not depend on
                // how long the local strings live.
                sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, json.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        // Read before the close, which may checkpoint the log and would add to the figure.
        raw = Seconds(start);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }

    // The real store over its pipes.
    test::TStoreProcess store(home);
    const std::string origin = "https://mail.example.test";
    test::TPage page(store, test::ScopeOf(origin, "bench@example.test"), origin, test::NewToken());
    // The order matters: enrolling yields the handle, the lease is acquired for it, and the page
    // requests below carry both.
    page.Handle = page.Call("enroll", test::EnrollArgs("u1", false)).Result()["handle"];
    page.LeaseToken = page.Profile("acquire").Result()["lease"];
    // Taken after enrolling and before the first page, so the growth shown at the end is that of
    // the ingest.
    const long rssBefore = ResidentKiB(store.Pid());
    const auto start = Clock::now();
    std::string previous;
    // Pages are chained by cursor: page 0 sends previous null and next c1, page 1 sends previous
    // c1 and next c2. The last, page 999, says has_more false.
    for (int p = 0; p < kMessages / kPerPage; ++p) {
        std::string upserts;
        for (int i = 0; i < kPerPage; ++i) upserts += (i ? "," : "") + MessageJson(p * kPerPage + i);
        const std::string next = "c" + std::to_string(p + 1);
        const std::string args = "{\"profile\":\"" + page.Handle + "\",\"lease\":\"" + page.LeaseToken +
                                 "\",\"account\":\"acc1\",\"previous\":" + (p ? "\"" + previous + "\"" : "null") +
                                 ",\"batch\":{\"account_id\":\"acc1\",\"next_cursor\":\"" + next +
                                 "\",\"has_more\":" + (p + 1 < kMessages / kPerPage ? "true" : "false") +
                                 ",\"initial\":true,\"removed\":[],\"upserts\":[" + upserts + "]}}";
        const std::string envelope = "{\"v\":1,\"id\":\"p" + std::to_string(p) + "\",\"method\":\"page\",\"args\":" + args + "}";
        // One request at a time: the next page is built after this reply, so the rate includes the
        // full round trip and the building of the JSON.
        const test::TReply reply = page.Send("RPC", envelope);
        if (!reply.Ok()) {
            std::printf("page %d failed: %s\n", p, reply.Body.dump().c_str());
            return 1;
        }
        previous = next;
        // Renews on pages 0, 20, 40 and so on, so the lease is refreshed during a long run. These
        // 50 calls are part of the measured time.
        if (p % 20 == 0) page.Lease("renew");
    }
    const double ingest = Seconds(start);
    const long rssAfter = ResidentKiB(store.Pid());
    std::printf("page ingest: %d messages, %d per page\n", kMessages, kPerPage);
    std::printf("  raw SQLite inserts %.3f s   store process %.3f s   ratio %.2f   (%.0f messages/s)\n", raw, ingest,
                ingest / raw, kMessages / ingest);
    std::printf("  store resident memory: %ld KiB before, %ld KiB after\n", rssBefore, rssAfter);
    return 0;
}
