/*
 * Builds a fixed set of users and accounts once, then answers questions about single messages by
 * arithmetic on the seed, the account id and the message index. The constructor settles the anchor
 * time and calls Build, which fills the user and account lists; the other methods only read them.
 * An index below Specials.size() is answered from the stored hand-made messages, a higher one is
 * computed afresh by Generate. Generate takes folder, date and read flag from FolderOf, DateOf and
 * ReadOf, so a scan over those cheap methods and a full message start from the same values. The
 * same options, with a non-zero anchor, give the same corpus.
 */
#include "tools/webmail/Corpus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/webmail/Content.h"
#include "tools/webmail/Digest.h"
#include "tools/webmail/Utf7.h"

namespace lorivan::webmail {

namespace {

struct TPerson {
    // Empty for a sender known by address alone; Generate then writes the bare address without
    // angle brackets.
    const char* Name;
    // Must contain '@', because Generate takes the domain from the text after it for reply
    // addresses.
    const char* Address;
};

// Generate picks an entry by hash modulo the array size, so adding or removing one reassigns the
// people of most generated messages.
const TPerson kPeople[] = {
    {"Petra Dvořáková", "petra.dvorakova@firma.example"},
    {"Tomáš Černý", "tomas.cerny@dodavatel.example"},
    {"Lucie Procházková", "lucie@prochazkova.example"},
    {"Martin Kučera", "martin.kucera@firma.example"},
    {"Účtárna", "uctarna@firma.example"},
    {"Zdeněk Horák", "zdenek.horak@mesto.example"},
    {"", "noreply@zpravodaj.example"},
    {"Eva Veselá", "eva.vesela@skola.example"},
    {"Jiří Marek", "jiri.marek@dodavatel.example"},
    {"Kateřina Pokorná", "katerina.pokorna@banka.example"},
};

// A trailing space marks a topic that Generate completes with a number. No entry may be empty,
// since its last character is read unchecked.
const char* const kTopics[] = {
    "Porada týmu",        "Faktura za listopad", "Objednávka č. ",     "Podklady k projektu",
    "Pozvánka na školení", "Změna termínu",       "Dotaz k zakázce",    "Zápis z jednání",
    "Výkaz práce",         "Nabídka služeb",      "Připomínka splatnosti", "Rezervace zasedačky",
};

const char* const kLabels[] = {"práce", "faktury", "osobní", "důležité", "projekt"};

// Hashing the id into the seed gives each account its own sequence, so index 5 of one account does
// not repeat index 5 of another.
std::uint64_t AccountSeed(std::uint64_t seed, const std::string& accountId) {
    return Mix64(seed ^ HashText(accountId));
}

// Takes the name as UTF-8 and stores it in modified UTF-7, where "Škoda" becomes "&AWA-koda". The
// label stays in UTF-8.
TFolder MakeFolder(const std::string& id, const std::string& utf8Name, const std::string& label,
                   const std::string& role, const std::string& parent, int order, int weight) {
    TFolder folder;
    folder.Id = id;
    folder.Name = EncodeImapUtf7(utf8Name);
    folder.Label = label;
    folder.Role = role;
    folder.ParentId = parent;
    folder.Order = order;
    folder.Weight = weight;
    return folder;
}

TAttachment MakeFile(const std::string& id, const std::string& name, const std::string& type,
                     std::int64_t bytes, EContentKind kind, std::uint64_t seed) {
    TAttachment file;
    file.Id = id;
    file.Name = name;
    file.Type = type;
    // PNG content has a size of its own, so the size passed in is ignored for that kind; callers
    // pass 0.
    file.Bytes = kind == EContentKind::ckPng ? PngSize() : bytes;
    file.Kind = kind;
    file.Seed = seed;
    return file;
}

}  // namespace

// The pointer refers into Folders and becomes invalid when that vector changes or the account goes
// away. An unknown id gives nullptr.
const TFolder* TAccount::Folder(const std::string& id) const {
    for (const TFolder& folder : Folders)
        if (folder.Id == id) return &folder;
    return nullptr;
}

TCorpus::TCorpus(const TCorpusOptions& options) : FOptions(options) {
    // Zero means today at midnight UTC: 1700000000 becomes 19675 * 86400 = 1699920000. It must be
    // settled before Build, which dates the hand-made messages from it. Runs on the same day
    // therefore agree.
    if (FOptions.Anchor == 0) FOptions.Anchor = NowSeconds() / 86400 * 86400;
    Build();
}

// Accounts are put together as local values and copied into FAccounts near the end, so anything
// set on a local after that copy would be lost.
void TCorpus::Build() {
    FUsers = {
        {"demo", "vantorelle", "u1001", "Jana Nováková", {"a1", "a2", "a3"}},
        {"kolega", "vantorelle", "u1002", "Petr Svoboda", {"b1"}},
    };

    TAccount main;
    main.Id = "a1";
    main.Label = "Jana Nováková";
    main.Email = "jana.novakova@posta.lorivan.test";
    main.OwnerName = "Jana Nováková";
    main.Aliases = {"jana@posta.lorivan.test"};
    main.Generated = FOptions.MainMessages;
    main.Groups = {{"g-klienti", "Klienti", 1}};
    // ParentId may name a folder or a group, as "g-klienti" does for the last entry. It is given
    // separately and not derived from the path: "INBOX/Projekty" has no parent here. The weights
    // add up to 100, so each reads as a percentage; the drafts folder has 0 and gets no generated
    // messages.
    main.Folders = {
        MakeFolder("f-inbox", "INBOX", "", "\\Inbox", "", 0, 50),
        MakeFolder("f-projekty", "INBOX/Projekty", "Projekty", "", "", 1, 10),
        MakeFolder("f-2024", "INBOX/Projekty/2024", "2024", "", "f-projekty", 2, 5),
        MakeFolder("f-sent", "Sent", "", "\\Sent", "", 3, 10),
        MakeFolder("f-drafts", "Drafts", "", "\\Drafts", "", 4, 0),
        MakeFolder("f-trash", "Trash", "", "\\Trash", "", 5, 5),
        MakeFolder("f-junk", "Junk", "", "\\Junk", "", 6, 3),
        MakeFolder("f-skoda", "Škoda", "Škoda", "", "", 7, 5),
        MakeFolder("f-faktury", "Faktury & účty", "Faktury & účty", "", "", 8, 5),
        MakeFolder("f-archiv-2023", "Archiv/2023", "2023", "", "", 9, 4),
        MakeFolder("f-klient-a", "Klient A", "Klient A", "", "g-klienti", 10, 3),
    };

    TAccount support;
    support.Id = "a2";
    support.Label = "Podpora";
    support.Email = "podpora@posta.lorivan.test";
    support.OwnerName = "Podpora";
    support.Generated = 24;
    support.HtmlDrafts = 0;
    // 10 MiB, below the 25 MiB default of the other accounts.
    support.MaxAttachmentBytes = 10485760;
    support.Folders = {
        MakeFolder("f-inbox", "INBOX", "", "\\Inbox", "", 0, 8),
        MakeFolder("f-sent", "Sent", "", "\\Sent", "", 1, 2),
    };

    TAccount board;
    board.Id = "a3";
    board.Label = "Vedení (jen ke čtení)";
    board.Email = "vedeni@posta.lorivan.test";
    board.OwnerName = "Vedení";
    // The one account here without write permission.
    board.Write = false;
    board.Generated = 40;
    board.Folders = {
        MakeFolder("f-inbox", "INBOX", "", "\\Inbox", "", 0, 6),
        MakeFolder("f-zapisy", "INBOX/Zápisy", "Zápisy", "", "f-inbox", 1, 4),
    };

    TAccount colleague;
    colleague.Id = "b1";
    colleague.Label = "Petr Svoboda";
    colleague.Email = "petr.svoboda@posta.lorivan.test";
    colleague.OwnerName = "Petr Svoboda";
    colleague.Generated = 20;
    colleague.Folders = {
        MakeFolder("f-inbox", "INBOX", "", "\\Inbox", "", 0, 8),
        MakeFolder("f-sent", "Sent", "", "\\Sent", "", 1, 2),
    };

    // Hand-made messages of the support account: the cases the client's tests need.
    const std::uint64_t s = AccountSeed(FOptions.Seed, "a2");
    // The index must equal the position at which the message is pushed to Specials, because
    // lookups use that position while the id and date come from the index. Dates run backwards
    // from the anchor, one hour per index: index 0 is one hour old, index 7 eight hours.
    auto special = [&](std::size_t index, const std::string& subject, EBodyKind body) {
        TMessage m;
        m.Id = MessageId(index);
        m.AccountId = "a2";
        m.FolderId = "f-inbox";
        m.Subject = subject;
        m.Name = "Tomáš Černý";
        m.Sender = "tomas.cerny@dodavatel.example";
        m.SenderVerified = true;
        m.To = "Podpora <podpora@posta.lorivan.test>";
        m.Date = FOptions.Anchor - static_cast<std::int64_t>(index + 1) * 3600;
        m.Body = body;
        m.Seed = Mix64(s + index);
        return m;
    };
    {
        TMessage m = special(0, "Přílohy vybraných velikostí", EBodyKind::bkPlain);
        // Covers an empty file, a single byte, two sizes one byte apart and a large file whose
        // size comes from the options.
        const std::pair<const char*, std::int64_t> sizes[] = {
            {"prazdny.bin", 0},          {"jeden-bajt.bin", 1},       {"cast.bin", 98304},
            {"cast-a-bajt.bin", 98305}, {"megabajt.bin", 1048576}, {"velky.bin", FOptions.LargeAttachment}};
        // Numbers the files p1 to p6 and also varies the seed, so each file has its own.
        int n = 1;
        for (const auto& [name, bytes] : sizes) {
            m.Attachments.push_back(MakeFile("p" + std::to_string(n), name, "application/octet-stream",
                                             bytes, EContentKind::ckBinary, Mix64(m.Seed + n)));
            ++n;
        }
        support.Specials.push_back(m);
    }
    support.Specials.push_back(special(1, "Nebezpečné HTML", EBodyKind::bkHostile));
    {
        TMessage m = special(2, "Vložené obrázky", EBodyKind::bkInlineImage);
        TAttachment logo = MakeFile("i1", "logo.png", "image/png", 0, EContentKind::ckPng, m.Seed + 1);
        logo.Inline = true;
        // The "m2" inside the content id matches this message's index 2; generated messages build
        // theirs from the id in the same way.
        logo.Cid = "<img1.m2@lorivan>";
        TAttachment photo = MakeFile("i2", "foto.png", "image/png", 0, EContentKind::ckPng, m.Seed + 2);
        photo.Inline = true;
        photo.Cid = "<foto.m2@lorivan>";
        // The last file is a PNG too, but neither inline nor given a content id, so it stands as
        // an ordinary attachment beside the two embedded images.
        m.Attachments = {logo, photo,
                         MakeFile("p1", "obrazek.png", "image/png", 0, EContentKind::ckPng, m.Seed + 3)};
        support.Specials.push_back(m);
    }
    {
        TMessage m = special(3, "Česká příloha ve windows-1250", EBodyKind::bkPlain);
        m.Attachments = {
            MakeFile("p1", "cesky-1250.txt", "text/plain", 4096, EContentKind::ckText1250, m.Seed + 1),
            MakeFile("p2", "smlouva.pdf", "application/pdf", 20000, EContentKind::ckPdf, m.Seed + 2)};
        support.Specials.push_back(m);
    }
    support.Specials.push_back(special(4, "Date: Mon, 3 Feb 2025 10:15:00 +0100", EBodyKind::bkPlain));
    support.Specials.push_back(special(5, "Odkazy ve zprávě", EBodyKind::bkLinks));
    {
        TMessage m = special(6, "Jen HTML tělo", EBodyKind::bkCustom);
        // CustomText stays empty, which makes this the case of a message with HTML only.
        m.CustomHtml = "<p>Tato zpráva má <b>jen</b> HTML část.</p>";
        support.Specials.push_back(m);
    }
    {
        // Subject, sender name and both custom bodies are empty here, and the sender is
        // unverified.
        TMessage m = special(7, "", EBodyKind::bkCustom);
        m.Name = "";
        m.Sender = "noreply@zpravodaj.example";
        m.SenderVerified = false;
        support.Specials.push_back(m);
    }

    FAccounts = {main, support, board, colleague};
    // FolderOf divides by this sum, so it has to be recomputed whenever a folder or weight
    // changes.
    for (TAccount& account : FAccounts) {
        account.TotalWeight = 0;
        for (const TFolder& folder : account.Folders) account.TotalWeight += folder.Weight;
    }
}

const TUser* TCorpus::UserByLogin(const std::string& login) const {
    for (const TUser& user : FUsers)
        if (user.Login == login) return &user;
    return nullptr;
}

// Returns a pointer into FAccounts, which is filled once by Build, so it stays usable as long as
// the corpus lives. Unknown ids give nullptr.
const TAccount* TCorpus::Account(const std::string& id) const {
    for (const TAccount& account : FAccounts)
        if (account.Id == id) return &account;
    return nullptr;
}

long long TCorpus::IndexOf(const std::string& id) {
    // At most 11 digits can follow the 'm', so the conversion below cannot overflow.
    if (id.size() < 2 || id.size() > 12 || id[0] != 'm') return -1;
    for (std::size_t i = 1; i < id.size(); ++i)
        if (id[i] < '0' || id[i] > '9') return -1;
    // Leading zeros are refused so that each index has a single id: "m0" gives 0, "m007" gives -1.
    // Whether the index exists in an account is for the caller to check against BaseCount().
    if (id.size() > 2 && id[1] == '0') return -1;
    return std::atoll(id.c_str() + 1);
}

// Draws a number below the total weight and walks the folders, subtracting weights until the
// number fits. In the main account a draw of 62 leaves 12 after the inbox (50) and 2 after the
// next folder (10), which is below 5, so "f-2024" gets the message. Folder order therefore matters
// as much as the weights.
const std::string& TCorpus::FolderOf(const TAccount& account, std::size_t index) const {
    if (index < account.Specials.size()) return account.Specials[index].FolderId;
    std::uint64_t h = Mix64(AccountSeed(FOptions.Seed, account.Id) ^ (index * 0x100000001b3ULL));
    int pick = account.TotalWeight > 0 ? static_cast<int>(h % static_cast<std::uint64_t>(account.TotalWeight)) : 0;
    for (const TFolder& folder : account.Folders) {
        if (pick < folder.Weight) return folder.Id;
        pick -= folder.Weight;
    }
    // Reached when all weights are zero. The account needs at least one folder.
    return account.Folders.front().Id;
}

std::int64_t TCorpus::DateOf(const TAccount& account, std::size_t index) const {
    if (index < account.Specials.size()) return account.Specials[index].Date;
    // Generated messages span at least 400 days; the highest index is the newest.
    const std::int64_t count = static_cast<std::int64_t>(account.BaseCount());
    // With 500 messages the step is 34560000 / 500 = 69120 seconds, about 19 hours. From some
    // 12,000 messages on, the 47-minute minimum applies and the span grows past 400 days. The
    // inner max prevents division by zero.
    const std::int64_t step = std::max<std::int64_t>(47 * 60, 400LL * 86400 / std::max<std::int64_t>(count, 1));
    std::uint64_t h = Mix64(AccountSeed(FOptions.Seed, account.Id) + index * 7);
    // The random shift is at most half a step, so neighbours cannot swap places and date order
    // equals index order among generated messages. The final 60 seconds keep the newest one before
    // the anchor.
    return FOptions.Anchor - (count - 1 - static_cast<std::int64_t>(index)) * step -
           static_cast<std::int64_t>(h % static_cast<std::uint64_t>(step / 2 + 1)) - 60;
}

bool TCorpus::ReadOf(const TAccount& account, std::size_t index) const {
    if (index < account.Specials.size()) return account.Specials[index].Read;
    std::uint64_t h = Mix64(AccountSeed(FOptions.Seed, account.Id) ^ (index + 0x5151));
    // The last 25 indexes are about one third read; older messages are about nine tenths read.
    bool recent = index + 25 >= account.BaseCount();
    return recent ? (h % 3 == 0) : (h % 10 != 0);
}

TMessage TCorpus::Message(const TAccount& account, std::size_t index) const {
    if (index < account.Specials.size()) return account.Specials[index];
    return Generate(account, index);
}

TMessage TCorpus::Generate(const TAccount& account, std::size_t index) const {
    // One hash supplies most choices below, each from a different shift so that they vary
    // separately. Changing this formula or a shift changes the generated mail, and with it
    // whatever tests expect of particular messages.
    const std::uint64_t h = Mix64(AccountSeed(FOptions.Seed, account.Id) ^ (index * 0x9e37ULL + 11));
    TMessage m;
    m.Id = MessageId(index);
    m.AccountId = account.Id;
    m.FolderId = FolderOf(account, index);
    m.Date = DateOf(account, index);
    m.Read = ReadOf(account, index);
    m.Seed = h;
    const TPerson& person = kPeople[h % std::size(kPeople)];
    const TFolder* folder = account.Folder(m.FolderId);
    const std::string owner = account.OwnerName + " <" + account.Email + ">";
    const std::string other = std::string(person.Name).empty()
                                  ? std::string(person.Address)
                                  : std::string(person.Name) + " <" + person.Address + ">";
    // In a sent folder the owner is the sender and the chosen person the recipient, and the
    // message counts as read whatever ReadOf gave.
    if (folder && folder->Role == "\\Sent") {
        m.Name = account.OwnerName;
        m.Sender = account.Email;
        m.To = other;
        m.Read = true;
        m.SenderVerified = true;
    } else {
        m.Name = person.Name;
        m.Sender = person.Address;
        m.To = owner;
        m.SenderVerified = (h >> 8) % 4 != 0;
        if ((h >> 12) % 9 == 0) m.ReplyTo = "odpovedi@" + std::string(std::strchr(person.Address, '@') + 1);
        if ((h >> 16) % 6 == 0) m.Cc = "Martin Kučera <martin.kucera@firma.example>, " + account.Email;
    }
    std::string topic = kTopics[(h >> 20) % std::size(kTopics)];
    // Index 42 gives number 1042; the result stays between 1000 and 9999.
    if (topic.back() == ' ') topic += std::to_string(1000 + index % 9000);
    m.Subject = ((h >> 24) % 7 == 0 ? "RE: " : "") + topic + " (" + std::to_string(index) + ")";
    m.Starred = index % 13 == 0;
    m.Answered = index % 7 == 3;
    m.Pinned = index % 97 == 5;
    if ((h >> 28) % 5 == 0) m.Labels.push_back(kLabels[(h >> 32) % std::size(kLabels)]);

    // The order decides when several rules match: index 26 fits both the first and the second rule
    // and becomes hostile. What is left over is HTML in about three of five cases, otherwise plain
    // text.
    if (index % 17 == 9) m.Body = EBodyKind::bkHostile;
    else if (index % 11 == 4) m.Body = EBodyKind::bkInlineImage;
    else if (index % 8 == 1) m.Body = EBodyKind::bkLinks;
    else m.Body = (h >> 36) % 5 < 3 ? EBodyKind::bkHtml : EBodyKind::bkPlain;

    if (m.Body == EBodyKind::bkInlineImage) {
        TAttachment logo = MakeFile("i1", "logo.png", "image/png", 0, EContentKind::ckPng, h + 1);
        logo.Inline = true;
        logo.Cid = "<img1." + m.Id + "@lorivan>";
        m.Attachments.push_back(logo);
    }
    // Indexes 2, 7, 12 and so on carry a PDF; those ending in 7 also get the text file, so index 7
    // has two files and index 12 one.
    if (index % 5 == 2) {
        m.Attachments.push_back(MakeFile("p1", "podklady-" + std::to_string(index) + ".pdf", "application/pdf",
                                         2048 + static_cast<std::int64_t>((h >> 40) % 60000),
                                         EContentKind::ckPdf, h + 2));
        if (index % 10 == 7)
            m.Attachments.push_back(MakeFile("p2", "poznamky.txt", "text/plain",
                                             512 + static_cast<std::int64_t>((h >> 44) % 8000),
                                             EContentKind::ckText1250, h + 3));
    }
    return m;
}

}  // namespace lorivan::webmail
