// Server-side drafts and the results of applied operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorivan::webmail {

struct TDraftFile {
    std::string Id;
    std::string Name;
    std::string Type;
    std::string Sha256;
    std::string Bytes;
};

struct TDraft {
    std::string Id;
    std::uint64_t Revision = 1;
    std::string Sender;
    std::string To;
    std::string Cc;
    std::string Bcc;
    std::string Subject;
    std::string Text;
    std::string Html;
    std::string ReplyToId;
    std::int64_t Updated = 0;
    bool Busy = false;
    std::vector<TDraftFile> Files;
};

struct TOperationRecord {
    std::string Kind;
    nlohmann::json Result;
    int Polls = 0;  // status requests seen; a send moves on one state per request
    // What the sent copy of a send needs; kept beside the result, never sent.
    std::string SentSubject;
    std::string SentTo;
    std::string SentText;
};

}  // namespace lorivan::webmail
