// List columns of the messages table: folded sort texts, sizes, attachment counts, the
// unread mark, label rows, and one index per list order.
#include "store/ListColumns.h"

#include <array>
#include <vector>

#include "platform/TextCoding.h"

namespace lorivan::store {

namespace {

constexpr std::size_t kMaxSortKeyBytes = 128;
constexpr std::size_t kMaxLabels = 100;
constexpr std::size_t kMaxLabelBytes = 256;

// Base letters of U+00C0..U+00FF and U+0100..U+017F; '?' marks a letter spelled with two.
constexpr std::string_view kLatin1 = "aaaaaa?ceeeeiiiidnooooo\x01ouuuuy??aaaaaa?ceeeeiiiidnooooo\x01ouuuuy?y";
constexpr std::string_view kLatinA =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii??jjkkkllllllllllnnnnnnnnnoooooo??rrrrrrssssssss"
    "ttttttuuuuuuuuuuuuwwyyyzzzzzzs";

static_assert(kLatin1.size() == 64 && kLatinA.size() == 128);

std::string_view TwoLetters(std::uint32_t cp) {
    switch (cp) {
    case 0xC6: case 0xE6: return "ae";
    case 0xDE: case 0xFE: return "th";
    case 0xDF: return "ss";
    case 0x132: case 0x133: return "ij";
    case 0x152: case 0x153: return "oe";
    default: return {};
    }
}

void AppendFolded(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    if (cp >= 0xC0 && cp <= 0x17F) {
        const char base = cp <= 0xFF ? kLatin1[cp - 0xC0] : kLatinA[cp - 0x100];
        if (base == '?') {
            out += TwoLetters(cp);
            return;
        }
        if (base != '\x01') {
            out += base;
            return;
        }
    }
    // Greek and Cyrillic capitals sort with their small letters.
    if ((cp >= 0x391 && cp <= 0x3A9) || (cp >= 0x410 && cp <= 0x42F)) cp += 0x20;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
    platform::AppendUtf8(out, static_cast<char32_t>(cp));
}

std::vector<std::string> LabelsOf(const TJson& m) {
    std::vector<std::string> labels;
    auto it = m.find("labels");
    if (it == m.end() || !it->is_array()) return labels;
    for (const TJson& label : *it) {
        if (labels.size() >= kMaxLabels) break;
        if (!label.is_string()) continue;
        const std::string& text = label.get_ref<const std::string&>();
        if (!text.empty() && text.size() <= kMaxLabelBytes) labels.push_back(text);
    }
    return labels;
}

// Files the user sees as attachments: embedded parts of the body do not count.
std::int64_t AttachmentCount(const TJson& m) {
    auto it = m.find("attachments");
    if (it == m.end() || !it->is_array()) return 0;
    std::int64_t count = 0;
    for (const TJson& file : *it)
        if (file.is_object() && !BoolOf(file, "inline")) ++count;
    return count;
}

bool HasTable(TDatabase& db, const char* name) {
    auto stmt = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    stmt.Bind(1, name);
    return stmt.Step();
}

bool HasColumn(TDatabase& db, const char* column) {
    auto stmt = db.Prepare("SELECT 1 FROM pragma_table_xinfo('messages') WHERE name = ?1");
    stmt.Bind(1, column);
    return stmt.Step();
}

// One index per list order: all mail, one folder, and the same two over unread mail only
// (partial, so read mail costs nothing there). Each text order falls back to the newest
// first; the implicit rowid at the end makes equal entries come back in a fixed order.
constexpr std::array<const char*, 24> kIndexes = {
    "CREATE INDEX IF NOT EXISTS list_all_date ON messages(date)",
    "CREATE INDEX IF NOT EXISTS list_all_sender ON messages(list_sender, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_all_subject ON messages(list_subject, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_all_labels ON messages(list_labels, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_all_bytes ON messages(list_bytes, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_all_count ON messages(list_count, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_all_folder ON messages(folder_id, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_in_sender ON messages(folder_id, list_sender, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_in_subject ON messages(folder_id, list_subject, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_in_labels ON messages(folder_id, list_labels, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_in_bytes ON messages(folder_id, list_bytes, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_in_count ON messages(folder_id, list_count, date DESC)",
    "CREATE INDEX IF NOT EXISTS list_new_date ON messages(date) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_sender ON messages(list_sender, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_subject ON messages(list_subject, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_labels ON messages(list_labels, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_bytes ON messages(list_bytes, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_count ON messages(list_count, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_folder ON messages(folder_id, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_in_sender ON messages(folder_id, list_sender, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_in_subject ON messages(folder_id, list_subject, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_in_labels ON messages(folder_id, list_labels, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_in_bytes ON messages(folder_id, list_bytes, date DESC) WHERE list_unread = 1",
    "CREATE INDEX IF NOT EXISTS list_new_in_count ON messages(folder_id, list_count, date DESC) WHERE list_unread = 1",
};

}  // namespace

std::string FoldForSort(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    while (at < text.size() && out.size() < kMaxSortKeyBytes) {
        std::uint32_t cp = 0;
        const std::size_t length = platform::Utf8Sequence(text, at, cp);
        if (length == 0) {
            ++at;  // a broken byte sorts as nothing
            continue;
        }
        at += length;
        AppendFolded(out, cp);
    }
    // Never end inside a letter: cut back to the start of the last whole sequence.
    while (out.size() > kMaxSortKeyBytes) {
        std::size_t cut = out.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

namespace {

// The list columns of one message object.
struct TListValues {
    std::string Sender, Subject, Labels;
    std::int64_t Count = 0, Bytes = 0;
    std::vector<std::string> LabelList;
};

TListValues ListValuesOf(const TJson& message) {
    TListValues v;
    const std::string name = TextOf(message, "name");
    v.LabelList = LabelsOf(message);
    std::string joined;
    for (const std::string& label : v.LabelList) joined += (joined.empty() ? "" : ", ") + label;
    v.Sender = FoldForSort(name.empty() ? TextOf(message, "sender") : name);
    v.Subject = FoldForSort(TextOf(message, "subject"));
    v.Labels = FoldForSort(joined);
    v.Count = AttachmentCount(message);
    v.Bytes = IntOf(message, "bytes");
    return v;
}

void WriteLabelRows(TDatabase& db, const std::string& id, const std::vector<std::string>& labels) {
    auto row = db.Prepare("SELECT rowid FROM messages WHERE id = ?1");
    row.Bind(1, id);
    if (!row.Step()) return;
    const std::int64_t rowid = row.Int(0);
    row.Reset();
    auto forget = db.Prepare("DELETE FROM label_rows WHERE message = ?1");
    forget.Bind(1, rowid).Run();
    for (const std::string& label : labels) {
        auto insert = db.Prepare("INSERT OR IGNORE INTO label_rows(label, message) VALUES (?1, ?2)");
        insert.Bind(1, label).Bind(2, rowid).Run();
    }
}

}  // namespace

void StoreMessage(TDatabase& db, const std::string& id, const TJson& message) {
    const TListValues v = ListValuesOf(message);
    // One write of the row with its list columns: a second pass would move every index entry twice.
    auto upsert = db.Prepare(
        "INSERT INTO messages(id, folder_id, revision, body_revision, date, data, listed,"
        " list_sender, list_subject, list_labels, list_count, list_bytes)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11)"
        " ON CONFLICT(id) DO UPDATE SET folder_id = excluded.folder_id, revision = excluded.revision,"
        " body_revision = excluded.body_revision, date = excluded.date, data = excluded.data, listed = 1,"
        " list_sender = excluded.list_sender, list_subject = excluded.list_subject,"
        " list_labels = excluded.list_labels, list_count = excluded.list_count, list_bytes = excluded.list_bytes");
    upsert.Bind(1, id).Bind(2, TextOf(message, "folder_id")).Bind(3, TextOf(message, "revision"))
        .Bind(4, TextOf(message, "body_revision")).Bind(5, TextOf(message, "date")).Bind(6, Dump(message))
        .Bind(7, v.Sender).Bind(8, v.Subject).Bind(9, v.Labels).Bind(10, v.Count).Bind(11, v.Bytes).Run();
    WriteLabelRows(db, id, v.LabelList);
}

void UpdateListColumns(TDatabase& db, const std::string& id, const TJson& message) {
    const TListValues v = ListValuesOf(message);
    auto update = db.Prepare(
        "UPDATE messages SET list_sender = ?2, list_subject = ?3, list_labels = ?4, list_count = ?5,"
        " list_bytes = ?6 WHERE id = ?1");
    update.Bind(1, id).Bind(2, v.Sender).Bind(3, v.Subject).Bind(4, v.Labels).Bind(5, v.Count).Bind(6, v.Bytes).Run();
    WriteLabelRows(db, id, v.LabelList);
}

void PrepareListColumns(TDatabase& db) {
    TTransaction tx(db);
    // Copies made before the list columns existed get them here, filled from `data`.
    bool backfill = false;
    for (const char* column : {"list_sender", "list_subject", "list_labels"}) {
        if (HasColumn(db, column)) continue;
        db.Exec(std::string("ALTER TABLE messages ADD COLUMN ") + column + " TEXT NOT NULL DEFAULT ''");
        backfill = true;
    }
    for (const char* column : {"list_count", "list_bytes"}) {
        if (HasColumn(db, column)) continue;
        db.Exec(std::string("ALTER TABLE messages ADD COLUMN ") + column + " INTEGER NOT NULL DEFAULT 0");
        backfill = true;
    }
    // Derived by SQLite from the message object, so a flag written by any path is current.
    if (!HasColumn(db, "list_unread"))
        db.Exec("ALTER TABLE messages ADD COLUMN list_unread INTEGER GENERATED ALWAYS AS"
                " (json_extract(data, '$.read') IS NOT 1) VIRTUAL");
    // Labels by message rowid, the key the list indexes and the search index share, so a
    // label filter is checked from an index entry without reading the message.
    if (!HasTable(db, "label_rows")) backfill = true;
    db.Exec(R"sql(
DROP TRIGGER IF EXISTS message_labels_gone;
DROP TABLE IF EXISTS message_labels;
CREATE TABLE IF NOT EXISTS label_rows(
  label TEXT NOT NULL,
  message INTEGER NOT NULL,
  PRIMARY KEY(label, message)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS label_rows_message ON label_rows(message);
CREATE TRIGGER IF NOT EXISTS label_rows_gone AFTER DELETE ON messages
BEGIN DELETE FROM label_rows WHERE message = OLD.rowid; END;
)sql");
    // Stored and unread messages per folder, kept by SQLite on every write of a message, so
    // that no list counts its rows.
    const bool counted = HasTable(db, "list_counts");
    db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS list_counts(
  folder_id TEXT PRIMARY KEY,
  total INTEGER NOT NULL,
  unread INTEGER NOT NULL) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS list_counts_add AFTER INSERT ON messages BEGIN
  INSERT INTO list_counts(folder_id, total, unread) VALUES (NEW.folder_id, 1, NEW.list_unread)
  ON CONFLICT(folder_id) DO UPDATE SET total = total + 1, unread = unread + excluded.unread;
END;
CREATE TRIGGER IF NOT EXISTS list_counts_drop AFTER DELETE ON messages BEGIN
  UPDATE list_counts SET total = total - 1, unread = unread - OLD.list_unread WHERE folder_id = OLD.folder_id;
END;
CREATE TRIGGER IF NOT EXISTS list_counts_move AFTER UPDATE OF folder_id, data ON messages
WHEN OLD.folder_id IS NOT NEW.folder_id OR OLD.list_unread IS NOT NEW.list_unread BEGIN
  UPDATE list_counts SET total = total - 1, unread = unread - OLD.list_unread WHERE folder_id = OLD.folder_id;
  INSERT INTO list_counts(folder_id, total, unread) VALUES (NEW.folder_id, 1, NEW.list_unread)
  ON CONFLICT(folder_id) DO UPDATE SET total = total + 1, unread = unread + excluded.unread;
END;
)sql");
    if (!counted)
        db.Exec("INSERT INTO list_counts(folder_id, total, unread)"
                " SELECT folder_id, COUNT(*), SUM(list_unread) FROM messages GROUP BY folder_id");
    if (backfill) {
        std::vector<std::pair<std::string, TJson>> stored;
        auto all = db.Prepare("SELECT id, data FROM messages");
        while (all.Step()) stored.emplace_back(all.Text(0), TJson::parse(all.Text(1), nullptr, false));
        all.Reset();
        for (const auto& [id, message] : stored)
            if (message.is_object()) UpdateListColumns(db, id, message);
    }
    for (const char* sql : kIndexes) db.Exec(sql);
    tx.Commit();
    // A list page reads a few index and row pages, a count or search scans an index; with
    // 100,000 messages those pages do not fit SQLite's default 2 MiB page cache.
    db.Exec("PRAGMA cache_size = -16384");
}

}  // namespace lorivan::store
