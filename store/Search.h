// Full-text search of a mailbox: the index's tokenizer and the user's words as a query.
#pragma once

#include <string>
#include <string_view>

#include "store/Database.h"

namespace lorivan::store {

inline constexpr std::size_t kMaxQueryChars = 2048;

// The user's search text as an FTS5 expression: every word quoted (so no character of it
// is query syntax), all words required, the last one also as a prefix; `subjectOnly`
// limits it to the subject. Empty when the text holds no word. Raises "too_large" over
// kMaxQueryChars characters.
std::string SearchExpression(std::string_view text, bool subjectOnly);

// Makes sure the index folds letters with their diacritics ("skoda" finds "Škoda");
// an index made with another tokenizer is rebuilt from the stored messages and bodies.
void PrepareSearchIndex(TDatabase& db);

}  // namespace lorivan::store
