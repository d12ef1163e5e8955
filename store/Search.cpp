// Search: the tokenizer of the mailbox's full-text index and safe query expressions.
#include "store/Search.h"

#include <vector>

#include "store/Errors.h"

namespace lorivan::store {

namespace {

constexpr const char* kTokenizer = "unicode61 remove_diacritics 2";

// A word with nothing the tokenizer keeps (only ASCII punctuation) is a separator.
bool HasWordCharacter(std::string_view word) {
    for (unsigned char c : word)
        if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

std::size_t CountCharacters(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

std::string SearchExpression(std::string_view text, bool subjectOnly) {
    if (CountCharacters(text) > kMaxQueryChars) throw TStoreError(codes::kTooLarge);
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
        const std::size_t start = at;
        while (at < text.size() && static_cast<unsigned char>(text[at]) > ' ') ++at;
        const std::string_view word = text.substr(start, at - start);
        if (!word.empty() && HasWordCharacter(word)) words.push_back(word);
    }
    if (words.empty()) return {};
    std::string expression;
    for (std::size_t i = 0; i < words.size(); ++i) {
        expression += i ? " \"" : "\"";
        for (char c : words[i]) {
            if (c == '"') expression += '"';  // a quote inside a quoted phrase is doubled
            expression += c;
        }
        expression += '"';
    }
    expression += '*';
    return subjectOnly ? "subject : (" + expression + ")" : expression;
}

void PrepareSearchIndex(TDatabase& db) {
    {
        auto made = db.Prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'search'");
        if (made.Step() && made.Text(0).find(kTokenizer) != std::string::npos) return;
    }
    // Same columns and rowids as before (a message's rowid), now folding diacritics; the
    // people column holds name, sender, recipients and copies, as the sync writes it.
    TTransaction tx(db);
    db.Exec("DROP TABLE IF EXISTS search");
    db.Exec(std::string("CREATE VIRTUAL TABLE search USING fts5(subject, people, body, tokenize = '") + kTokenizer +
            "')");
    db.Exec(R"sql(
INSERT INTO search(rowid, subject, people, body)
SELECT m.rowid,
       COALESCE(json_extract(m.data, '$.subject'), ''),
       COALESCE(json_extract(m.data, '$.name'), '') || ' ' || COALESCE(json_extract(m.data, '$.sender'), '') || ' ' ||
       COALESCE(json_extract(m.data, '$.to'), '') || ' ' || COALESCE(json_extract(m.data, '$.cc'), ''),
       COALESCE(b.text, '')
FROM messages m LEFT JOIN bodies b ON b.id = m.id AND b.body_revision = m.body_revision
)sql");
    tx.Commit();
}

}  // namespace lorivan::store
