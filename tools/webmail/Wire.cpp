/*
 * Turns the web mail's messages, folders and drafts into the JSON that goes over the wire. A
 * message can be built as a JSON tree or appended straight to a string. Both ways take the body
 * from MessageBody and the revision texts from the same two helpers, so a member added to one must
 * be added to the other. Drafts come in a summary form with totals and a full form with the
 * content.
 */
#include "tools/webmail/Wire.h"

#include "tools/webmail/Content.h"
#include "tools/webmail/Digest.h"

namespace lorivan::webmail {

using nlohmann::json;

// A missing key and a value of another type both give empty text, so {"id": 5} reads the same as
// {}. A caller that must tell these apart has to look at the object itself. find also reports
// nothing on a value that is not an object.
std::string JsonText(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string RevisionText(std::uint64_t revision) { return std::to_string(revision); }
// The prefix keeps the two revisions apart as texts: number 7 is "7" for a message and "b7" for
// its body.
std::string BodyRevisionText(std::uint64_t revision) { return "b" + std::to_string(revision); }

json MessageJson(const TMessage& m) {
    // An explicit array, because a default json value is null: a message without attachments must
    // send [] rather than null.
    json attachments = json::array();
    for (const TAttachment& file : m.Attachments) {
        attachments.push_back({{"id", file.Id},
                               {"name", file.Name},
                               {"type", file.Type},
                               {"bytes", file.Bytes},
                               {"inline", file.Inline},
                               {"cid", file.Cid}});
    }
    // Taken once, since the size, the preview and has_html below must all describe the same body.
    const TBody body = MessageBody(m);
    return {{"id", m.Id},
            {"account_id", m.AccountId},
            {"folder_id", m.FolderId},
            {"revision", RevisionText(m.Revision)},
            {"body_revision", BodyRevisionText(m.BodyRevision)},
            {"subject", m.Subject},
            {"name", m.Name},
            {"sender", m.Sender},
            {"sender_verified", m.SenderVerified},
            {"reply_to", m.ReplyTo},
            {"to", m.To},
            {"cc", m.Cc},
            {"date", IsoTime(m.Date)},
            {"bytes", BodySize(m, body)},
            {"read", m.Read},
            {"starred", m.Starred},
            {"answered", m.Answered},
            {"pinned", m.Pinned},
            {"labels", m.Labels},
            {"preview", PreviewOf(body)},
            {"has_html", !body.Html.empty()},
            {"attachments", attachments}};
}

namespace {
// Writes the comma before the key, so a member must already stand in the object. The key is copied
// without escaping and must therefore be a plain literal.
void Key(std::string& out, const char* key) {
    out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
}
// Pass std::string or string_view here. A bare const char* would pick the bool overload, as
// pointer to bool is a built-in conversion and wins over building a string_view.
void Field(std::string& out, const char* key, std::string_view value) {
    Key(out, key);
    AppendJsonString(out, value);
}
void Field(std::string& out, const char* key, bool value) {
    Key(out, key);
    out += value ? "true" : "false";
}
// A plain int argument would be ambiguous between this overload and the bool one, so counts and
// sizes need to be std::int64_t.
void Field(std::string& out, const char* key, std::int64_t value) {
    Key(out, key);
    out += std::to_string(value);
}
}  // namespace

// Adds to what the string already holds and clears nothing, so a caller can string several objects
// together with its own separators. Members appear in the order of the calls, while a dumped
// MessageJson sorts them by name: the two are equal as objects but not byte for byte.
void AppendMessageJson(std::string& out, const TMessage& m) {
    const TBody body = MessageBody(m);
    // The first member is written by hand because Key would put a comma right after the brace.
    out += "{\"id\":";
    AppendJsonString(out, m.Id);
    Field(out, "account_id", m.AccountId);
    Field(out, "folder_id", m.FolderId);
    Field(out, "revision", RevisionText(m.Revision));
    Field(out, "body_revision", BodyRevisionText(m.BodyRevision));
    Field(out, "subject", m.Subject);
    Field(out, "name", m.Name);
    Field(out, "sender", m.Sender);
    Field(out, "sender_verified", m.SenderVerified);
    Field(out, "reply_to", m.ReplyTo);
    Field(out, "to", m.To);
    Field(out, "cc", m.Cc);
    Field(out, "date", IsoTime(m.Date));
    Field(out, "bytes", BodySize(m, body));
    Field(out, "read", m.Read);
    Field(out, "starred", m.Starred);
    Field(out, "answered", m.Answered);
    Field(out, "pinned", m.Pinned);
    Key(out, "labels");
    out.push_back('[');
    for (std::size_t i = 0; i < m.Labels.size(); ++i) {
        // The comma goes before each element but the first, so no labels give [] and two give
        // ["a","b"].
        if (i) out.push_back(',');
        AppendJsonString(out, m.Labels[i]);
    }
    out.push_back(']');
    Field(out, "preview", PreviewOf(body));
    Field(out, "has_html", !body.Html.empty());
    Key(out, "attachments");
    out.push_back('[');
    for (std::size_t i = 0; i < m.Attachments.size(); ++i) {
        const TAttachment& file = m.Attachments[i];
        if (i) out.push_back(',');
        out += "{\"id\":";
        AppendJsonString(out, file.Id);
        Field(out, "name", file.Name);
        Field(out, "type", file.Type);
        Field(out, "bytes", file.Bytes);
        Field(out, "inline", file.Inline);
        Field(out, "cid", file.Cid);
        out.push_back('}');
    }
    out += "]}";
}

json FolderJson(const TFolder& folder, const TAccount& account) {
    json out = {{"id", folder.Id}, {"name", folder.Name}, {"delimiter", "/"}, {"order", folder.Order}};
    // Optional members are left out when empty instead of being sent as empty text, so a reader
    // has to test for their presence.
    if (!folder.Label.empty()) out["label"] = folder.Label;
    if (!folder.Role.empty()) out["role"] = folder.Role;
    if (!folder.ParentId.empty()) out["parent_id"] = folder.ParentId;
    (void)account;
    return out;
}

json DraftSummaryJson(const TDraft& d) {
    // Counts bytes, not characters, over both body forms and the files' contents: a text of 100,
    // HTML of 250 and one file of 1000 give 1350.
    std::int64_t bytes = static_cast<std::int64_t>(d.Text.size() + d.Html.size());
    for (const TDraftFile& f : d.Files) bytes += static_cast<std::int64_t>(f.Bytes.size());
    return {{"draft_id", d.Id},
            {"revision", RevisionText(d.Revision)},
            {"subject", d.Subject},
            {"to", d.To},
            {"updated", IsoTime(d.Updated)},
            {"bytes", bytes},
            {"files", d.Files.size()},
            {"busy", d.Busy}};
}

// Here "files" is a list that describes each file without its content, and "bytes" belongs to the
// single file. In the summary the same names mean the number of files and the size of the whole
// draft.
json DraftJson(const TDraft& d, const std::string& accountId) {
    json files = json::array();
    for (const TDraftFile& f : d.Files)
        files.push_back({{"id", f.Id}, {"name", f.Name}, {"type", f.Type}, {"sha256", f.Sha256},
                         {"bytes", f.Bytes.size()}});
    return {{"account_id", accountId},
            {"draft_id", d.Id},
            {"revision", RevisionText(d.Revision)},
            {"files", files},
            {"sender", d.Sender},
            {"to", d.To},
            {"cc", d.Cc},
            {"bcc", d.Bcc},
            {"subject", d.Subject},
            {"text", d.Text},
            {"html", d.Html},
            {"reply_to_id", d.ReplyToId},
            {"updated", IsoTime(d.Updated)},
            {"busy", d.Busy}};
}

}  // namespace lorivan::webmail
