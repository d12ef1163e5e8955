// JSON shapes of the objects the synchronisation endpoint sends.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/TextCoding.h"
#include "tools/webmail/Corpus.h"
#include "tools/webmail/Drafts.h"

namespace lorivan::webmail {

// A string member of an object, or empty when absent or not a string.
std::string JsonText(const nlohmann::json& object, const char* key);

std::string RevisionText(std::uint64_t revision);
std::string BodyRevisionText(std::uint64_t revision);

nlohmann::json MessageJson(const TMessage& message);
// The same object as MessageJson written straight as JSON text: the sync pages' hot path.
void AppendMessageJson(std::string& out, const TMessage& message);
using platform::AppendJsonString;
nlohmann::json FolderJson(const TFolder& folder, const TAccount& account);
nlohmann::json DraftSummaryJson(const TDraft& draft);
nlohmann::json DraftJson(const TDraft& draft, const std::string& accountId);

}  // namespace lorivan::webmail
