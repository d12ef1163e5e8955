/*
 * Opens SQLite databases, plain or through the sealing VFS, and hands out statements and
 * transactions on them. TDatabase owns the connection and a cache of compiled statements; Prepare
 * lends one out and the TStatement's destructor gives it back, so statements have to be gone
 * before their database is closed or moved. TTransaction sets the sync level, begins and commits,
 * then runs the actions that AfterCommit queued. Failures to open, execute, prepare or step go
 * through Fail, which turns the SQLite code into a TStoreError.
 */
#include "store/Database.h"

#include <sqlite3.h>

#include <climits>
#include <vector>

#include "store/Errors.h"

namespace lorivan::store {

std::string CodeForSqlite(int rc) {
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, is 2 * 256 + 5 and so counts as
    // SQLITE_BUSY.
    switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return codes::kIntegrity;
    case SQLITE_FULL:
        return codes::kFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return codes::kBusy;
    case SQLITE_CANTOPEN:
        return codes::kLocation;
    case SQLITE_IOERR:
        // The whole code is compared here, since the low byte cannot tell damaged content from a
        // failing disk; this works only when callers pass extended codes.
        if (rc == SQLITE_IOERR_DATA) return codes::kIntegrity;
        return codes::kStorage;
    default:
        return codes::kStorage;
    }
}

namespace {

std::string FullPath(const std::string& path) {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    std::vector<char> out(static_cast<size_t>(real->mxPathname) + 1);
    if (real->xFullPathname(real, path.c_str(), real->mxPathname, out.data()) != SQLITE_OK)
        return path;
    return out.data();
}

}  // namespace

TDatabase TDatabase::Open(const std::string& path, bool create, TKeyring* keyring,
                          const std::optional<TDbSecret>& key) {
    TDatabase db;
    db.FPath = path;
    if (key) {
        db.FKeyring = keyring;
        // The secret has to be in the keyring before sqlite3_open_v2 runs; it goes in under the
        // path as given and under the resolved one. If a later step throws, the destructor of db
        // takes both out again.
        keyring->Set(path, *key);
        keyring->Set(FullPath(path), *key);
    }
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(path.c_str(), &db.FDb, flags, key ? kCipherVfsName : nullptr);
    if (rc != SQLITE_OK) db.Fail(rc);
    sqlite3_extended_result_codes(db.FDb, 1);
    sqlite3_busy_timeout(db.FDb, 3000);
    db.Exec("PRAGMA temp_store=MEMORY");
    if (key) {
        int reserve = -1;
        sqlite3_file_control(db.FDb, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
        // No pages means a new file. The reserved room and the page size take effect here only
        // while no page is written, so both come before the switch to WAL. An existing file keeps
        // its layout.
        if (db.PageCount() == 0) {
            reserve = kReservedBytes;
            sqlite3_file_control(db.FDb, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
            db.Exec("PRAGMA page_size=4096");
            // The switch to WAL is itself a write; with the journal in memory no
            // plain rollback journal ever reaches the disk.
            db.Exec("PRAGMA journal_mode=MEMORY");
        }
        // Mapped pages bypass the VFS's xRead, so the shim could not unseal them on the way in.
        db.Exec("PRAGMA mmap_size=0");
    }
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("PRAGMA synchronous=FULL");
    db.Exec("PRAGMA foreign_keys=ON");
    if (key) {
        // A database that was not made with our page layout cannot be trusted.
        auto stmt = db.Prepare("PRAGMA page_size");
        if (!stmt.Step() || stmt.Int(0) != kPageSize) throw TStoreError(codes::kIntegrity);
    }
    return db;
}

TDatabase::TDatabase(TDatabase&& other) noexcept { *this = std::move(other); }

TDatabase& TDatabase::operator=(TDatabase&& other) noexcept {
    if (this != &other) {
        Close();
        FDb = other.FDb;
        FPath = std::move(other.FPath);
        FKeyring = other.FKeyring;
        FCache = std::move(other.FCache);
        FDurability = other.FDurability;
        FAfterCommit = std::move(other.FAfterCommit);
        other.FAfterCommit.clear();
        other.FCache.clear();
        // The source is left without handle, statements or keyring, so its destructor closes
        // nothing and does not forget the secret this connection still needs.
        other.FDb = nullptr;
        other.FKeyring = nullptr;
    }
    return *this;
}

TDatabase::~TDatabase() { Close(); }

void TDatabase::Close() {
    FAfterCommit.clear();
    for (auto& [sql, cached] : FCache) sqlite3_finalize(cached.Stmt);
    FCache.clear();
    if (FDb) {
        sqlite3_close_v2(FDb);
        FDb = nullptr;
    }
    // The secret goes after the connection, because closing the last one checkpoints the WAL and
    // so still reads and writes pages.
    if (FKeyring) {
        FKeyring->Forget(FPath);
        FKeyring->Forget(FullPath(FPath));
        FKeyring = nullptr;
    }
}

void TDatabase::Fail(int rc) const { throw TStoreError(CodeForSqlite(rc)); }

void TDatabase::Exec(std::string_view sql) {
    std::string text(sql);
    const int rc = sqlite3_exec(FDb, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(sqlite3_extended_errcode(FDb));
}

TStatement TDatabase::Prepare(std::string_view sql) {
    auto it = FCache.find(sql);
    if (it != FCache.end() && !it->second.InUse) {
        it->second.InUse = true;
        return TStatement(*this, it->second.Stmt, &it->second.InUse);
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(FDb, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) Fail(rc);
    if (it == FCache.end()) {
        // Map nodes stay in place when others are added, so the pointer to InUse that the
        // TStatement keeps remains valid.
        TCached& cached = FCache[std::string(sql)];
        cached.Stmt = stmt;
        cached.InUse = true;
        return TStatement(*this, stmt, &cached.InUse);
    }
    return TStatement(*this, stmt, nullptr);  // the cached one is busy: a private copy
}

void TDatabase::SetDurability(TDurability durability) {
    if (durability == FDurability) return;
    Exec(durability == TDurability::dbRelaxed ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
    FDurability = durability;
}

std::int64_t TDatabase::LastInsertId() const { return sqlite3_last_insert_rowid(FDb); }
int TDatabase::Changes() const { return sqlite3_changes(FDb); }

std::string TDatabase::IntegrityCheck() {
    auto stmt = Prepare("PRAGMA integrity_check");
    std::string first = "ok";
    if (stmt.Step()) first = stmt.Text(0);
    return first;
}

// A missing row reads as 0. With 7 stored and 7 trusted the counter moves to 8; if the outside
// record was then lost, 8 against 7 passes and gives 9. With 6 against 7 it throws and the
// transaction rolls back.
std::uint64_t TDatabase::AdvanceWriteCounter(std::uint64_t trusted) {
    TTransaction tx(*this);
    Exec("CREATE TABLE IF NOT EXISTS write_counter(k INTEGER PRIMARY KEY CHECK (k = 1), value INTEGER NOT NULL)");
    std::uint64_t stored = 0;
    {
        auto read = Prepare("SELECT value FROM write_counter WHERE k = 1");
        if (read.Step()) stored = static_cast<std::uint64_t>(read.Int(0));
    }
    // A crash between this commit and the outside record leaves the file ahead: that is fine.
    if (stored < trusted) throw TStoreError(codes::kIntegrity);
    const std::uint64_t next = stored + 1;
    Prepare("INSERT INTO write_counter(k, value) VALUES (1, ?1) ON CONFLICT(k) DO UPDATE SET value = excluded.value")
        .Bind(1, static_cast<std::int64_t>(next))
        .Run();
    tx.Commit();
    return next;
}

void TDatabase::AfterCommit(std::function<void()> action) {
    // Autocommit is on exactly when no transaction is open, so there is nothing to wait for.
    if (!FDb || sqlite3_get_autocommit(FDb)) {
        action();
        return;
    }
    FAfterCommit.push_back(std::move(action));
}

std::int64_t TDatabase::PageCount() {
    auto stmt = Prepare("PRAGMA page_count");
    return stmt.Step() ? stmt.Int(0) : 0;
}

std::int64_t TDatabase::FreePages() {
    auto stmt = Prepare("PRAGMA freelist_count");
    return stmt.Step() ? stmt.Int(0) : 0;
}

TStatement::TStatement(TStatement&& other) noexcept : FDb(other.FDb), FStmt(other.FStmt), FInUse(other.FInUse) {
    other.FStmt = nullptr;
    other.FInUse = nullptr;
}

TStatement::~TStatement() {
    if (!FStmt) return;
    if (FInUse) {
        sqlite3_reset(FStmt);
        sqlite3_clear_bindings(FStmt);
        *FInUse = false;
    } else {
        sqlite3_finalize(FStmt);
    }
}

TStatement& TStatement::Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(FStmt, index, value);
    return *this;
}

TStatement& TStatement::Bind(int index, double value) {
    sqlite3_bind_double(FStmt, index, value);
    return *this;
}

TStatement& TStatement::Bind(int index, std::string_view text) {
    sqlite3_bind_text64(FStmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

TStatement& TStatement::BindBlob(int index, const void* data, std::size_t size) {
    sqlite3_bind_blob64(FStmt, index, data, size, SQLITE_TRANSIENT);
    return *this;
}

TStatement& TStatement::BindNull(int index) {
    sqlite3_bind_null(FStmt, index);
    return *this;
}

bool TStatement::Step() {
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The code is fetched before the reset, which may change the connection's error state.
    const int code = sqlite3_extended_errcode(sqlite3_db_handle(FStmt));
    sqlite3_reset(FStmt);
    FDb->Fail(code);
}

void TStatement::Reset() {
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
}

bool TStatement::IsNull(int column) const { return sqlite3_column_type(FStmt, column) == SQLITE_NULL; }
std::int64_t TStatement::Int(int column) const { return sqlite3_column_int64(FStmt, column); }
double TStatement::Real(int column) const { return sqlite3_column_double(FStmt, column); }
std::string TStatement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, column));
    // The text is fetched before its length, as fetching may convert the value; the length keeps
    // embedded zero bytes. NULL gives an empty string, and IsNull tells the two apart.
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(FStmt, column))) : std::string();
}

TTransaction::TTransaction(TDatabase& db, TDurability durability) : FDb(db), FDurability(durability) {
    // The level is read when the commit is written: each transaction sets its own, so no
    // user write ever runs with the level a relaxed one left behind.
    FDb.SetDurability(FDurability);
    // IMMEDIATE takes the write lock now, so a competing writer shows up here as busy, after the
    // timeout set in Open, and not halfway through the work.
    FDb.Exec("BEGIN IMMEDIATE");
}

TTransaction::~TTransaction() {
    if (!FDone) {
        FDb.FAfterCommit.clear();
        try {
            FDb.Exec("ROLLBACK");
        } catch (...) {
        }
    }
    // Writes outside a transaction (single statements) commit at the full level too.
    try {
        FDb.SetDurability(TDurability::dbFull);
    } catch (...) {
        // the next full transaction sets it again, or fails
    }
}

void TTransaction::Commit() {
    FDb.Exec("COMMIT");
    // Set between the commit and the actions: a failed COMMIT leaves it false and the destructor
    // rolls back, while an action that throws causes no rollback of work already committed.
    FDone = true;
    std::vector<std::function<void()>> actions;
    // Swapped out so that the queue is empty while the actions run; one that starts a transaction
    // or calls AfterCommit does not disturb this loop.
    actions.swap(FDb.FAfterCommit);
    for (auto& action : actions) action();
}

}  // namespace lorivan::store
