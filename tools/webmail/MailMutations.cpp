// Server-side changes made "by someone else" (the control endpoint), the seeded drafts
// and the state snapshot for tests.
#include "tools/webmail/MailState.h"

#include <algorithm>
#include <limits>

#include "tools/webmail/Cursor.h"
#include "tools/webmail/Digest.h"
#include "tools/webmail/Wire.h"

namespace lorivan::webmail {

using nlohmann::json;

// Runs from the constructor, so it takes no lock. The accounts "a1" and "a2" must already be in
// FAccounts, because at() throws for an id it does not find.
void TMailState::SeedDrafts() {
    // Takes the draft by value, so the id, sender and digests are filled in on a copy and the
    // caller only sets what differs. Ids count up per account.
    auto add = [&](const std::string& accountId, TDraft draft) {
        TAccountState& account = FAccounts.at(accountId);
        draft.Id = "d" + std::to_string(account.NextDraft++);
        draft.Sender = account.Base->Email;
        // Two hours (7200 seconds) before the corpus anchor, not before the current time.
        draft.Updated = FCorpus.Anchor() - 7200;
        // ApplyDraft finds a kept file by its digest, so a seeded file needs a real one before a
        // client can save the draft without uploading the file again.
        for (TDraftFile& file : draft.Files) file.Sha256 = Sha256Hex(file.Bytes);
        account.Drafts[draft.Id] = draft;
    };
    TDraft reply;
    reply.Subject = "Odp: Porada týmu";
    reply.To = "Petra Dvořáková <petra.dvorakova@firma.example>";
    reply.Text = "Dobrý den,\n\nna poradu přijdu.\n\nJana";
    add("a1", reply);
    TDraft offer;
    offer.Subject = "Nabídka s přílohou";
    offer.To = "tomas.cerny@dodavatel.example";
    offer.Cc = "martin.kucera@firma.example";
    offer.Text = "V příloze je návrh nabídky.";
    offer.Html = "<p>V příloze je <b>návrh</b> nabídky.</p>";
    TAttachment note;
    note.Kind = EContentKind::ckTextUtf8;
    note.Bytes = 3000;
    // The empty fourth field is the digest, which add() fills in from the bytes.
    offer.Files = {{"f1", "navrh.txt", "text/plain", "", WholeFile(note)}};
    add("a1", offer);
    TDraft two;
    two.Subject = "Dvě přílohy";
    two.To = "";
    two.Text = "Rozepsáno.";
    TAttachment binary;
    binary.Kind = EContentKind::ckBinary;
    binary.Seed = FCorpus.Seed() + 77;
    binary.Bytes = 150000;
    TAttachment picture;
    picture.Kind = EContentKind::ckPng;
    // The size of a picture comes from PngSize() and is not chosen here.
    picture.Bytes = PngSize();
    two.Files = {{"f1", "data.bin", "application/octet-stream", "", WholeFile(binary)},
                 {"f2", "obrazek.png", "image/png", "", WholeFile(picture)}};
    add("a1", two);
    TDraft support;
    support.Subject = "Odpověď zákazníkovi";
    support.To = "zakaznik@firma.example";
    support.Text = "Dobrý den, děkujeme za dotaz.";
    add("a2", support);
}

// Carries out one command under FLock. The operations that concern no single account come first,
// since Named throws for an empty or unknown account id. A refused command throws TFailure instead
// of returning an error object.
json TMailState::Mutate(const json& command) {
    std::lock_guard<std::mutex> guard(FLock);
    const std::string op = JsonText(command, "op");
    const std::string accountId = JsonText(command, "account");
    if (op == "expire_cursors") {
        // SyncMessages compares the epoch in a cursor with this one, so raising it makes every
        // cursor handed out so far fail with 410 and forces a new initial sync.
        ++FEpoch;
        return {{"epoch", FEpoch}};
    }
    if (op == "revoke_mail" || op == "restore_mail") {
        // An empty login stands for "demo". Revoking twice or restoring a login that was not
        // revoked changes nothing.
        const std::string login = JsonText(command, "login").empty() ? "demo" : JsonText(command, "login");
        if (op == "revoke_mail") FRevokedUsers.insert(login);
        else FRevokedUsers.erase(login);
        return json::object();
    }
    if (op == "send_outcome") {
        // The text is stored unchecked. Status acts on "failed" and "retry"; any other value, also
        // an empty one, means the message is delivered. It is read when a send is polled, so it
        // also affects sends already queued.
        FSendOutcome = JsonText(command, "outcome");
        return json::object();
    }
    // Named is used instead of Access because a revoked account must stay reachable here, or
    // restore_account could never succeed.
    TAccountState& account = Named(accountId);
    if (op == "revoke_account" || op == "restore_account") {
        account.Revoked = op == "revoke_account";
        return json::object();
    }
    if (op == "add_message") {
        const std::string folder = JsonText(command, "folder").empty() ? account.Base->Folders.front().Id
                                                                   : JsonText(command, "folder");
        // Checked before an id is drawn, so a wrong folder leaves the account as it was.
        if (!account.Base->Folder(folder)) throw TFailure{400, "bad_request", accountId, "unknown folder"};
        TMessage m;
        m.Id = "n" + std::to_string(account.NextAdded++);
        m.AccountId = accountId;
        m.FolderId = folder;
        m.Subject = command.value("subject", "Nová zpráva " + m.Id);
        m.Name = "Tomáš Černý";
        m.Sender = "tomas.cerny@dodavatel.example";
        m.SenderVerified = true;
        m.To = account.Base->OwnerName + " <" + account.Base->Email + ">";
        // The offset is in seconds and may be negative: -86400 dates the message one day back,
        // which lets a test place it outside a sync window.
        m.Date = command.value("date_offset", 0) + NowSeconds();
        m.Body = EBodyKind::bkCustom;
        m.CustomText = command.value("text", "Text nové zprávy.");
        m.CustomHtml = command.value("html", "");
        // Ids are counted per account, so the same id can occur in two of them; mixing in the
        // account id keeps their generated content apart.
        m.Seed = HashText(m.Id, FCorpus.Seed() ^ HashText(accountId));
        int n = 1;
        for (const json& f : command.value("attachments", json::array())) {
            TAttachment file;
            file.Id = f.value("id", "p" + std::to_string(n));
            file.Name = f.value("name", "soubor-" + std::to_string(n) + ".bin");
            file.Type = f.value("type", "application/octet-stream");
            file.Bytes = f.value("bytes", 1024);
            file.Inline = f.value("inline", false);
            file.Cid = f.value("cid", "");
            const std::string kind = f.value("kind", "binary");
            file.Kind = kind == "png" ? EContentKind::ckPng
                        : kind == "text1250" ? EContentKind::ckText1250
                        : kind == "pdf" ? EContentKind::ckPdf
                        : kind == "text" ? EContentKind::ckTextUtf8
                                         : EContentKind::ckBinary;
            // Replaces a requested size, because the length of the picture is given by PngSize().
            if (file.Kind == EContentKind::ckPng) file.Bytes = PngSize();
            // A refusal here comes before the message is stored, so the only trace it leaves is a
            // used id number.
            if (file.Bytes < 0 || file.Bytes > (1LL << 32)) throw TFailure{400, "bad_request", accountId, "size"};
            file.Seed = Mix64(m.Seed + static_cast<std::uint64_t>(n));
            m.Attachments.push_back(file);
            ++n;
        }
        // All three steps are needed. The overlay holds the content, Added gives the message a
        // position for the initial sync and the counts, and Touch makes later syncs report it.
        account.Overlay[m.Id] = m;
        account.Added.push_back(m.Id);
        Touch(account, m.Id);
        return {{"id", m.Id}, {"body_revision", BodyRevisionText(m.BodyRevision)}};
    }
    if (op == "set_flags" || op == "move" || op == "remove" || op == "edit_body") {
        const std::string id = JsonText(command, "id");
        // Returns the overlay copy, made now if the message was still unchanged, and throws 404
        // for a missing or deleted one. The branches below edit that stored copy directly.
        TMessage& m = Editable(account, id);
        if (op == "set_flags") {
            // Flags left out of the command keep their value, but the revision rises once either
            // way, so a client still holding the old revision gets a conflict.
            if (command.contains("read")) m.Read = command["read"].get<bool>();
            if (command.contains("starred")) m.Starred = command["starred"].get<bool>();
            if (command.contains("answered")) m.Answered = command["answered"].get<bool>();
            if (command.contains("labels")) m.Labels = command["labels"].get<std::vector<std::string>>();
            ++m.Revision;
        } else if (op == "move") {
            if (!account.Base->Folder(JsonText(command, "folder")))
                throw TFailure{400, "bad_request", accountId, "unknown folder"};
            m.FolderId = JsonText(command, "folder");
            ++m.Revision;
        } else if (op == "remove") {
            // The entry stays in the overlay as a marker. Erasing it would make Current fall back
            // to the corpus and bring the original message back.
            m.Deleted = true;
        } else {
            // The old body is read first, since the lines below overwrite the fields that describe
            // it. A message without HTML stays without it.
            TBody old = MessageBody(m);
            m.Body = EBodyKind::bkCustom;
            m.CustomText = old.Text + "\n\n(upraveno)";
            m.CustomHtml = old.Html.empty() ? std::string() : old.Html + "<p>(upraveno)</p>";
            // Only the body revision moves. Requests for the old body get 409, while a flag change
            // based on the current message revision still applies.
            ++m.BodyRevision;
        }
        Touch(account, id);
        return {{"id", id}, {"revision", RevisionText(m.Revision)}, {"body_revision", BodyRevisionText(m.BodyRevision)}};
    }
    // Draft changes are not logged with Touch, because SyncDrafts lists the drafts themselves and
    // does not read the log.
    if (op == "draft_busy" || op == "edit_draft" || op == "remove_draft") {
        auto it = account.Drafts.find(JsonText(command, "draft_id"));
        if (it == account.Drafts.end()) throw TFailure{404, "draft_missing", accountId, "no such draft"};
        // Makes ApplyDraft answer "draft_busy" until it is cleared. The revision stays, so the
        // client can repeat the same operation afterwards.
        if (op == "draft_busy") it->second.Busy = command.value("busy", true);
        else if (op == "edit_draft") {
            it->second.Subject += " (upraveno online)";
            // A save or send based on the earlier revision now ends in "draft_conflict".
            ++it->second.Revision;
        } else {
            account.Drafts.erase(it);
            // Must return here: the iterator is invalid after erase, and the common reply below
            // reads from it.
            return json::object();
        }
        return {{"draft_id", it->first}, {"revision", RevisionText(it->second.Revision)}};
    }
    if (op == "add_draft") {
        TDraft draft;
        draft.Id = "d" + std::to_string(account.NextDraft++);
        draft.Subject = command.value("subject", "Koncept");
        draft.To = command.value("to", "");
        draft.Text = command.value("text", "");
        draft.Sender = account.Base->Email;
        draft.Updated = NowSeconds();
        int n = 1;
        for (const json& f : command.value("files", json::array())) {
            TAttachment entry;
            entry.Kind = EContentKind::ckBinary;
            entry.Seed = HashText(draft.Id) + static_cast<std::uint64_t>(n);
            // Sizes outside 0 to 67,108,864 bytes (64 << 20) are clipped and not refused, so -5
            // gives an empty file. WholeFile builds the content at once, in memory.
            entry.Bytes = std::clamp<std::int64_t>(f.value("bytes", 1024), 0, 64 << 20);
            TDraftFile file{"f" + std::to_string(n), f.value("name", "soubor.bin"), "application/octet-stream", "",
                            WholeFile(entry)};
            file.Sha256 = Sha256Hex(file.Bytes);
            draft.Files.push_back(file);
            ++n;
        }
        account.Drafts[draft.Id] = draft;
        return {{"draft_id", draft.Id}, {"revision", RevisionText(draft.Revision)}};
    }
    throw TFailure{400, "bad_request", accountId, "unknown op"};
}

// Goes over FAccounts directly, so revoked accounts are included. "positions" also counts deleted
// messages, and "changes" is the length of the log, where one message can appear several times.
// Uploads are shown by digest and size, without their content.
json TMailState::Snapshot() {
    std::lock_guard<std::mutex> guard(FLock);
    json accounts = json::object();
    for (auto& [id, account] : FAccounts) {
        json ops = json::array();
        for (const auto& [opId, record] : account.Operations) {
            ops.push_back({{"op_id", opId}, {"kind", record.Kind}, {"result", record.Result}});
        }
        json uploads = json::array();
        for (const auto& [sha, bytes] : account.Uploads) uploads.push_back({{"sha256", sha}, {"bytes", bytes.size()}});
        json drafts = json::array();
        for (const auto& [draftId, d] : account.Drafts) drafts.push_back(DraftSummaryJson(d));
        accounts[id] = {{"positions", Positions(account)},
                        {"changes", account.Log.size()},
                        {"overlay", account.Overlay.size()},
                        {"revoked", account.Revoked},
                        {"operations", ops},
                        {"uploads", uploads},
                        {"drafts", drafts}};
    }
    return {{"accounts", accounts}, {"epoch", FEpoch}};
}

}  // namespace lorivan::webmail
