// The synthetic mail corpus: users, accounts, folders and messages, all derived from a
// seed. Messages are made on demand from their index, so a corpus of 100,000 messages
// costs no memory until someone asks for one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lorivan::webmail {

enum class EContentKind { ckBinary, ckPng, ckText1250, ckPdf, ckTextUtf8 };
enum class EBodyKind { bkPlain, bkHtml, bkHostile, bkInlineImage, bkLinks, bkCustom };

struct TFolder {
    std::string Id;
    std::string Name;   // full IMAP name, modified UTF-7
    std::string Label;  // decoded last level; empty for system folders
    std::string Role;   // IMAP special use, or empty
    std::string ParentId;
    int Order = 0;
    int Weight = 0;     // share of the generated messages that land here
};

struct TGroup {
    std::string Id;
    std::string Label;
    int Order = 0;
};

struct TAttachment {
    std::string Id;
    std::string Name;
    std::string Type;
    std::string Cid;
    std::int64_t Bytes = 0;
    bool Inline = false;
    EContentKind Kind = EContentKind::ckBinary;
    std::uint64_t Seed = 0;
};

struct TMessage {
    std::string Id;
    std::string AccountId;
    std::string FolderId;
    std::uint64_t Revision = 1;
    std::uint64_t BodyRevision = 1;
    std::string Subject;
    std::string Name;
    std::string Sender;
    std::string ReplyTo;
    std::string To;
    std::string Cc;
    std::int64_t Date = 0;
    bool Read = false;
    bool Starred = false;
    bool Answered = false;
    bool Pinned = false;
    bool SenderVerified = false;
    std::vector<std::string> Labels;
    std::vector<TAttachment> Attachments;
    EBodyKind Body = EBodyKind::bkPlain;
    std::uint64_t Seed = 0;
    std::string CustomText;
    std::string CustomHtml;
    bool Deleted = false;
};

struct TAccount {
    std::string Id;
    std::string Label;
    std::string Email;
    std::string OwnerName;
    bool Write = true;
    std::vector<TFolder> Folders;
    std::vector<TGroup> Groups;
    std::vector<std::string> Aliases;
    std::int64_t MaxAttachmentBytes = 26214400;
    int HtmlDrafts = 1;
    std::size_t Generated = 0;             // messages made from the index
    std::vector<TMessage> Specials;        // hand-made messages, placed first
    int TotalWeight = 0;

    std::size_t BaseCount() const { return Specials.size() + Generated; }
    const TFolder* Folder(const std::string& id) const;
};

struct TUser {
    std::string Login;
    std::string TenantId;
    std::string UserId;
    std::string DisplayName;
    std::vector<std::string> AccountIds;
};

struct TCorpusOptions {
    std::uint64_t Seed = 1;
    std::size_t MainMessages = 500;
    std::int64_t LargeAttachment = 5000000;
    std::int64_t Anchor = 0;  // time of the newest generated message (seconds since 1970)
};

class TCorpus {
public:
    explicit TCorpus(const TCorpusOptions& options);

    const std::vector<TUser>& Users() const { return FUsers; }
    const TUser* UserByLogin(const std::string& login) const;
    const TAccount* Account(const std::string& id) const;
    std::int64_t Anchor() const { return FOptions.Anchor; }
    std::uint64_t Seed() const { return FOptions.Seed; }

    // Cheap per-index facts, for scans that must not build whole messages.
    const std::string& FolderOf(const TAccount& account, std::size_t index) const;
    std::int64_t DateOf(const TAccount& account, std::size_t index) const;
    bool ReadOf(const TAccount& account, std::size_t index) const;

    TMessage Message(const TAccount& account, std::size_t index) const;
    static std::string MessageId(std::size_t index) { return "m" + std::to_string(index); }
    // Index of a base message id ("m" + digits), or -1.
    static long long IndexOf(const std::string& id);

private:
    TMessage Generate(const TAccount& account, std::size_t index) const;
    void Build();

    TCorpusOptions FOptions;
    std::vector<TUser> FUsers;
    std::vector<TAccount> FAccounts;
};

}  // namespace lorivan::webmail
