// The list columns and the search index inside a mailbox database: a copy made before
// they existed opens with them filled, every list order reads an index, sort texts fold,
// search words become safe expressions.
#include <gtest/gtest.h>

#include <set>

#include "platform/TextCoding.h"
#include "store/DeskQuery.h"
#include "store/Errors.h"
#include "store/ListColumns.h"
#include "store/Schema.h"
#include "store/Search.h"
#include "tests/store/StoreDriver.h"

namespace lorivan::store {
namespace {

// The old file is built by hand with plain SQL, closed at the end of the block, then reopened and
// passed to PrepareBoxSchema. Everything checked afterwards must have been derived from the stored
// JSON and the stored bodies.
TEST(DeskSchema, ACopyMadeBeforeTheListColumnsOpensWithThemFilledAndASearchThatFoldsDiacritics) {
    test::TStoreHome home;
    const std::string path = home.Root() + "/box-1.db";
    {
        // The mailbox tables as the first version wrote them.
        TDatabase db = TDatabase::Open(path, true, nullptr, std::nullopt);
        db.Exec(R"sql(
CREATE TABLE messages(id TEXT PRIMARY KEY, folder_id TEXT NOT NULL, revision TEXT NOT NULL,
  body_revision TEXT NOT NULL, date TEXT NOT NULL, data TEXT NOT NULL, listed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX messages_folder ON messages(folder_id, date);
CREATE TABLE bodies(id TEXT PRIMARY KEY, body_revision TEXT NOT NULL, text TEXT NOT NULL, html TEXT NOT NULL);
CREATE VIRTUAL TABLE search USING fts5(subject, people, body);
)sql");
        // The first message has all the fields the list columns draw on. The second has no name,
        // recipients, labels, size or attachments, so it shows what the columns fall back to.
        const std::vector<TJson> messages = {
            {{"id", "m1"}, {"folder_id", "inbox"}, {"date", "2026-01-02T00:00:00Z"}, {"subject", "Škoda"},
             {"name", "Řehoř"}, {"sender", "r@example.test"}, {"to", "Petr Dvořák <p@example.test>"}, {"read", true},
             {"labels", {"Práce", "Auto"}}, {"bytes", 500},
             {"attachments", {{{"id", "a"}, {"inline", false}}, {{"id", "b"}, {"inline", true}}}}},
            {{"id", "m2"}, {"folder_id", "inbox"}, {"date", "2026-01-01T00:00:00Z"}, {"subject", "Oběd"},
             {"sender", "adam@example.test"}, {"read", false}}};
        for (const TJson& m : messages) {
            auto insert = db.Prepare(
                "INSERT INTO messages(id, folder_id, revision, body_revision, date, data) VALUES (?1, ?2, 'r', 'b', ?3, ?4)");
            insert.Bind(1, m["id"].get<std::string>()).Bind(2, m["folder_id"].get<std::string>())
                .Bind(3, m["date"].get<std::string>()).Bind(4, m.dump()).Run();
            // The old index row takes the rowid of its message, which is how search results are
            // joined back. People and body are left empty on purpose: later hits on a recipient or
            // a body word can come only from a rebuilt index.
            auto index = db.Prepare(
                "INSERT INTO search(rowid, subject, people, body) SELECT rowid, ?2, '', '' FROM messages WHERE id = ?1");
            index.Bind(1, m["id"].get<std::string>()).Bind(2, m["subject"].get<std::string>()).Run();
        }
        // Only m2 has a stored body, so the rebuild must also cope with a message that has none.
        db.Exec("INSERT INTO bodies VALUES ('m2', 'b', 'Posílám přílohy', '')");
    }
    TDatabase db = TDatabase::Open(path, false, nullptr, std::nullopt);
    PrepareBoxSchema(db);
    auto columns = db.Prepare(
        "SELECT id, list_sender, list_subject, list_labels, list_count, list_bytes, list_unread FROM messages ORDER BY id");
    ASSERT_TRUE(columns.Step());
    // The display name goes before the address, and it is folded for sorting: Řehoř becomes rehor.
    EXPECT_EQ(columns.Text(1), "rehor");
    EXPECT_EQ(columns.Text(2), "skoda");
    // The sort text joins the folded labels in the order the message lists them, not
    // alphabetically.
    EXPECT_EQ(columns.Text(3), "prace, auto");
    // The message has two attachments, but the inline one does not count.
    EXPECT_EQ(columns.Int(4), 1);
    EXPECT_EQ(columns.Int(5), 500);
    EXPECT_EQ(columns.Int(6), 0);
    ASSERT_TRUE(columns.Step());
    // Without a name the column falls back to the sender's address.
    EXPECT_EQ(columns.Text(1), "adam@example.test");
    EXPECT_EQ(columns.Int(6), 1);
    // A statement that still has rows to deliver keeps its read open. Reset ends it before the
    // schema is prepared again and rows are deleted.
    columns.Reset();
    auto labels = db.Prepare(
        "SELECT label FROM label_rows WHERE message = (SELECT rowid FROM messages WHERE id = 'm1') ORDER BY label");
    std::vector<std::string> found;
    while (labels.Step()) found.push_back(labels.Text(0));
    // Unlike the sort text, these rows keep the labels as written, with case and diacritics. The
    // query's ORDER BY puts Auto first.
    EXPECT_EQ(found, (std::vector<std::string>{"Auto", "Práce"}));
    labels.Reset();

    // The index was rebuilt from the messages and the stored bodies, recipients included.
    const auto matches = [&db](const std::string& words) {
        auto stmt = db.Prepare(
            "SELECT m.id FROM search JOIN messages m ON m.rowid = search.rowid WHERE search MATCH ?1 ORDER BY m.id");
        stmt.Bind(1, SearchExpression(words, false));
        std::vector<std::string> ids;
        while (stmt.Step()) ids.push_back(stmt.Text(0));
        return ids;
    };
    EXPECT_EQ(matches("skoda"), (std::vector<std::string>{"m1"}));
    // The word occurs only in the body of m2, as přílohy, so the hit proves that both the body and
    // the folding reached the index.
    EXPECT_EQ(matches("prilohy"), (std::vector<std::string>{"m2"}));
    // Dvořák stands only in the recipients of m1, which the old index row left out.
    EXPECT_EQ(matches("dvorak"), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(matches("obed"), (std::vector<std::string>{"m2"}));

    // Opening again changes nothing; a removed message takes its labels with it.
    PrepareBoxSchema(db);
    EXPECT_EQ(matches("skoda"), (std::vector<std::string>{"m1"}));
    db.Exec("DELETE FROM messages WHERE id = 'm1'");
    auto left = db.Prepare("SELECT COUNT(*) FROM label_rows");
    ASSERT_TRUE(left.Step());
    // Both rows belonged to m1, the only message with labels. Deleting it with plain SQL must be
    // enough to remove them.
    EXPECT_EQ(left.Int(0), 0);
    // The folder counts followed the old messages, the removal and a flag written directly.
    db.Exec("UPDATE messages SET data = json_set(data, '$.read', json('true')) WHERE id = 'm2'");
    // Two messages minus the deleted one leave a total of 1. The remaining m2 was unread until its
    // JSON was changed directly, so unread must fall from 1 to 0 without any call to the store's
    // own code.
    auto counts = db.Prepare("SELECT total, unread FROM list_counts WHERE folder_id = 'inbox'");
    ASSERT_TRUE(counts.Step());
    EXPECT_EQ(counts.Int(0), 1);
    EXPECT_EQ(counts.Int(1), 0);
}

// EXPLAIN QUERY PLAN describes how a query would run without running it, so empty tables are
// enough. Seven sort keys, two directions and six lists give 84 plans. A new sort key or filter
// belongs in these tables as well.
TEST(DeskSchema, EveryListOrderOfEveryListIsReadFromAnIndex) {
    test::TStoreHome home;
    TDatabase db = TDatabase::Open(home.Root() + "/box-1.db", true, nullptr, std::nullopt);
    PrepareBoxSchema(db);
    std::vector<std::pair<std::string, TMailFilter>> lists;
    lists.emplace_back("all mail", TMailFilter{});
    TMailFilter folder;
    folder.Folder = "inbox";
    lists.emplace_back("a folder", folder);
    TMailFilter unread;
    unread.UnreadOnly = true;
    lists.emplace_back("unread mail", unread);
    // The list above received its own copy of the filter, so changing the variable now does not
    // turn the plain folder list into an unread one.
    folder.UnreadOnly = true;
    lists.emplace_back("unread mail of a folder", folder);
    // Many labelled or found messages: the list's index is walked, the set only checked.
    TMailFilter search;
    search.Match = SearchExpression("faktura", false);
    lists.emplace_back("a search with many matches", search);
    TMailFilter labelled;
    labelled.Label = "Práce";
    labelled.Folder = "inbox";
    lists.emplace_back("a label in a folder", labelled);
    for (const char* key : {"date", "sender", "subject", "labels", "bytes", "attachments", "folder"}) {
        for (bool descending : {false, true}) {
            for (const auto& [name, filter] : lists) {
                // ListSortOf returns an optional that is taken as filled here, so each key in the
                // loop must be one it knows.
                const TListOrder order{*ListSortOf(key), descending};
                // Column 3 of each plan row is the readable detail; the loop below joins these
                // texts into one.
                auto plan = db.Prepare("EXPLAIN QUERY PLAN " + MailPageSql(filter, order));
                std::string text;
                while (plan.Step()) text += plan.Text(3) + "\n";
                // SQLite names a temporary B-tree when it has to sort for itself. It would then
                // read the whole list before giving out the first page.
                EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << key << " " << descending << " " << name << "\n" << text;
                EXPECT_NE(text.find("INDEX"), std::string::npos) << key << " " << name << "\n" << text;
            }
        }
    }
}

// One letter may become two, as Æ gives ae and ß gives ss. Greek and Cyrillic are put in lower
// case but not turned into Latin letters, and the signs × and ÷ stay. Leading blanks go, and so
// does a byte that is not valid UTF-8.
TEST(DeskSchema, SortTextsFoldCaseAndDiacritics) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Šťastný Čestmír", "stastny cestmir"}, {"  Ádam", "adam"},   {"ÆON", "aeon"},
        {"Straße", "strasse"},                   {"ŁÓDŹ", "lodz"},     {"Ωmega", "ωmega"},
        {"ПРИВЕТ", "привет"},                    {"a×b÷c", "a×b÷c"},  {"", ""},
        {std::string("ok\xff"), "ok"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(FoldForSort(text), folded) << text;
    // Long texts are cut, never inside a letter.
    std::string longText;
    // Each ž takes two bytes, so the input is 401 bytes with the x in front. That x moves the
    // letters to odd offsets, where a cut of the raw text at 128 bytes would split one.
    for (int i = 0; i < 200; ++i) longText += "ž";
    const std::string cut = FoldForSort("x" + longText);
    EXPECT_LE(cut.size(), 128u);
    // The lower bound makes sure the cut does not throw away much more than it must.
    EXPECT_GE(cut.size(), 120u);
    for (std::size_t at = 0; at < cut.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = platform::Utf8Sequence(cut, at, cp);
        // A length of zero means a broken sequence. It has to stop the test, because the loop
        // would otherwise never advance.
        ASSERT_GT(length, 0u) << "broken at " << at;
        at += length;
    }
}

// Each word is put in quotes, so that OR, NEAR and a column prefix lose their meaning in the FTS5
// syntax. A quote inside a word is doubled: a"b becomes "a""b". The star on the last word lets it
// match while it is still being typed. Input made only of punctuation gives an empty expression.
TEST(DeskSchema, SearchWordsBecomeQuotedPhrasesWithThePrefixOnTheLast) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"skoda", false, "\"skoda\"*"},
        {"  faktura   za  leden ", false, "\"faktura\" \"za\" \"leden\"*"},
        {"a\"b", false, "\"a\"\"b\"*"},
        {"x OR y", false, "\"x\" \"OR\" \"y\"*"},
        {"subject:x", false, "\"subject:x\"*"},
        {"oběd", true, "subject : (\"oběd\"*)"},
        {"", false, ""},
        {"( ) * \" :", false, ""},
        {"NEAR(a", false, "\"NEAR(a\"*"},
    };
    for (const auto& [text, subjectOnly, expression] : cases)
        EXPECT_EQ(SearchExpression(text, subjectOnly), expression) << text;
    std::string czech;
    // The letter takes two bytes, so this text has twice kMaxQueryChars bytes and still passes:
    // the limit counts characters. One more character below goes over it.
    for (std::size_t i = 0; i < kMaxQueryChars; ++i) czech += "ř";
    EXPECT_NO_THROW(SearchExpression(czech, false));
    try {
        SearchExpression(czech + "x", false);
        ADD_FAILURE() << "a query over the limit was accepted";
    } catch (const TStoreError& e) {
        EXPECT_EQ(e.Code(), "too_large");
    }
}

}  // namespace
}  // namespace lorivan::store
