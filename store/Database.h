// A thin RAII layer over SQLite: connections, prepared statements with bound
// parameters only, and transactions. SQLite failures become TStoreError codes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/CipherVfs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lorivan::store {

class TStatement;

// How far a commit must have reached the disk before it is acknowledged.
//   dbFull: the WAL is synced at every commit: survives a power loss.
//   dbRelaxed: the WAL is synced only at checkpoints and by the next full commit; a power
//   loss (never a killed process) can drop the newest relaxed commits, always whole and
//   always from the end. Only for what the engine fetches or measures again.
enum class TDurability { dbFull, dbRelaxed };

class TDatabase {
public:
    // Opens (creating when asked) through the sealing VFS when `secret` is given, else
    // plain. `keyring` receives the secret for the file's lifetime.
    static TDatabase Open(const std::string& path, bool create, TKeyring* keyring,
                          const std::optional<TDbSecret>& secret);
    TDatabase() = default;
    TDatabase(TDatabase&& other) noexcept;
    TDatabase& operator=(TDatabase&& other) noexcept;
    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;
    ~TDatabase();

    bool IsOpen() const { return FDb != nullptr; }
    const std::string& Path() const { return FPath; }
    void Exec(std::string_view sql);  // fixed SQL without parameters only
    // Statements are compiled once per connection and reused.
    TStatement Prepare(std::string_view sql);
    // The sync level of the next commits; connections open at dbFull.
    void SetDurability(TDurability durability);
    std::int64_t LastInsertId() const;
    int Changes() const;
    // "ok" or the first problem SQLite reports.
    std::string IntegrityCheck();
    // The database's own write counter, kept in the file, against `trusted`, the value last
    // recorded outside it (0: none yet). A counter behind the trusted one means an older
    // copy of the file was put back: TStoreError "integrity". Otherwise the counter goes up
    // by one in a full commit and the new value is returned, to be recorded outside.
    std::uint64_t AdvanceWriteCounter(std::uint64_t trusted);
    // Runs `action` once the current transaction has committed (at once outside one);
    // dropped when it rolls back. For files that may only go once the commit is durable.
    void AfterCommit(std::function<void()> action);
    std::int64_t PageCount();
    std::int64_t FreePages();
    void Close();

    [[noreturn]] void Fail(int rc) const;

private:
    friend class TStatement;
    friend class TTransaction;
    struct TCached {
        sqlite3_stmt* Stmt = nullptr;
        bool InUse = false;
    };

    sqlite3* FDb = nullptr;
    std::string FPath;
    TKeyring* FKeyring = nullptr;
    TDurability FDurability = TDurability::dbFull;
    std::map<std::string, TCached, std::less<>> FCache;
    std::vector<std::function<void()>> FAfterCommit;
};

class TStatement {
public:
    TStatement(TDatabase& db, sqlite3_stmt* stmt, bool* inUse) : FDb(&db), FStmt(stmt), FInUse(inUse) {}
    TStatement(TStatement&& other) noexcept;
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    ~TStatement();

    TStatement& Bind(int index, std::int64_t value);
    TStatement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
    TStatement& Bind(int index, bool value) { return Bind(index, static_cast<std::int64_t>(value)); }
    TStatement& Bind(int index, double value);
    TStatement& Bind(int index, std::string_view text);
    TStatement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
    TStatement& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
    TStatement& BindBlob(int index, const void* data, std::size_t size);
    TStatement& BindNull(int index);
    // True while a row is available.
    bool Step();
    void Run() { Step(); }
    void Reset();

    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;

private:
    TDatabase* FDb;
    sqlite3_stmt* FStmt;
    bool* FInUse;  // set for a cached statement: reset, not finalised, when done
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when left without Commit.
class TTransaction {
public:
    explicit TTransaction(TDatabase& db, TDurability durability = TDurability::dbFull);
    ~TTransaction();
    void Commit();

private:
    TDatabase& FDb;
    TDurability FDurability;
    bool FDone = false;
};

// The error code for an SQLite result code.
std::string CodeForSqlite(int rc);

}  // namespace lorivan::store
