// The corpus, encodings and cursors in-process: determinism, modified UTF-7, cursor
// authentication, and that a full listing of 100,000 messages keeps no per-message state.
#include <gtest/gtest.h>

#include "tools/webmail/Content.h"
#include "tools/webmail/Corpus.h"
#include "tools/webmail/Cursor.h"
#include "tools/webmail/MailState.h"
#include "tools/webmail/Utf7.h"
#include "tools/webmail/Wire.h"

namespace lorivan::webmail {
namespace {

using nlohmann::json;

// Runs outside printable ASCII become UTF-16 in base64 between & and -, with a comma in place of
// the slash. Š is U+0160, whose bits split into 000000 010110 0000, padded to A, W, A, hence
// &AWA-. The emoji needs a surrogate pair.
TEST(Utf7Test, FolderNamesAreEncodedAsImapModifiedUtf7) {
    const std::pair<const char*, const char*> cases[] = {
        {"INBOX", "INBOX"},
        {"Škoda", "&AWA-koda"},
        {"a&b", "a&-b"},
        {"Faktury & účty", "Faktury &- &APoBDQ-ty"},
        {"日本語", "&ZeVnLIqe-"},
        {"~peter/mail/台北", "~peter/mail/&U,BTFw-"},
        {"😀", "&2D3eAA-"},
    };
    for (const auto& [utf8, expected] : cases) EXPECT_EQ(EncodeImapUtf7(utf8), expected) << utf8;
}

TEST(CursorTest, RoundTripsAndRefusesTamperingOrAnotherKey) {
    TCursor c{'d', 3, 42, 0, "abcdef0123456789", 1700000000};
    const std::string text = EncodeCursor(c, "key-1");
    std::optional<TCursor> back = DecodeCursor(text, "key-1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Kind, 'd');
    EXPECT_EQ(back->Epoch, 3u);
    EXPECT_EQ(back->Seq, 42u);
    EXPECT_EQ(back->Scope, c.Scope);
    // The text is unchanged and only the key differs, so a refusal shows that the cursor is bound
    // to its key.
    EXPECT_FALSE(DecodeCursor(text, "key-2"));
    std::string changed = text;
    changed[2] = 'i';
    EXPECT_FALSE(DecodeCursor(changed, "key-1"));
    for (const std::string& bad : {std::string(), std::string("."), std::string("1.i.1.2.3.x.5"), std::string(300, 'a')})
        EXPECT_FALSE(DecodeCursor(bad, "key-1"));
}

TEST(CorpusTest, MessagesAreAPureFunctionOfSeedAndIndex) {
    TCorpusOptions options;
    options.Seed = 11;
    options.MainMessages = 1000;
    options.Anchor = 1800000000;
    TCorpus a(options), b(options);
    const TAccount& main = *a.Account("a1");
    // Messages are fetched by index in no unbroken sequence, the last valid index included, so the
    // result cannot depend on earlier ones having been made.
    for (std::size_t i : {0u, 9u, 15u, 999u}) {
        TMessage x = a.Message(main, i), y = b.Message(*b.Account("a1"), i);
        EXPECT_EQ(x.Subject, y.Subject);
        EXPECT_EQ(x.FolderId, a.FolderOf(main, i));
        EXPECT_EQ(x.Date, a.DateOf(main, i));
        EXPECT_EQ(MessageBody(x).Text, MessageBody(y).Text);
        for (std::size_t k = 0; k < x.Attachments.size(); ++k)
            EXPECT_EQ(FileDigest(x.Attachments[k]), FileDigest(y.Attachments[k]));
    }
    EXPECT_LT(a.DateOf(main, 0), a.DateOf(main, 999));
    EXPECT_EQ(TCorpus::IndexOf("m123"), 123);
    // An id has one spelling: no digits, another prefix, a leading zero and trailing text all give
    // -1.
    for (const char* bad : {"m", "n5", "m01", "m1x"}) EXPECT_EQ(TCorpus::IndexOf(bad), -1) << bad;
}

TEST(CorpusTest, StreamedMessageJsonEqualsTheObjectForm) {
    TCorpusOptions options;
    options.MainMessages = 300;
    TCorpus corpus(options);
    for (const char* id : {"a1", "a2"}) {
        const TAccount& account = *corpus.Account(id);
        for (std::size_t i = 0; i < account.BaseCount(); i += 7) {
            TMessage m = corpus.Message(account, i);
            // A quote, a backslash, a tab and a control byte must be escaped by the streaming
            // writer, or the parse below fails. Parsed values are compared, so key order does not
            // matter.
            m.Subject += " \"uvozovky\" \\ \t\x01";
            std::string text;
            AppendMessageJson(text, m);
            EXPECT_EQ(json::parse(text), MessageJson(m)) << id << " " << i;
        }
    }
}

TEST(CorpusTest, FileBytesAreRandomAccess) {
    TAttachment file;
    file.Kind = EContentKind::ckBinary;
    file.Seed = 5;
    file.Bytes = 100003;
    const std::string whole = WholeFile(file);
    char part[777];
    // The odd offset and odd length make the range start and end inside a block for any even block
    // size.
    FileBytes(file, 12345, part, sizeof part);
    EXPECT_EQ(std::string(part, sizeof part), whole.substr(12345, sizeof part));
    file.Kind = EContentKind::ckPdf;
    const std::string pdf = WholeFile(file);
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
}

TEST(MailStateTest, AFullListingOfOneHundredThousandMessagesStaysLazy) {
    TCorpusOptions options;
    options.MainMessages = 100000;
    TCorpus corpus(options);
    // The state is used in-process, without a server, so its snapshot can be read directly
    // afterwards.
    TMailState state(corpus, "k", 3600);
    const TUser& user = *corpus.UserByLogin("demo");
    TSyncRequest request;
    request.AccountId = "a1";
    for (const TFolder& f : corpus.Account("a1")->Folders) request.FolderIds.push_back(f.Id);
    request.Limit = 500;
    std::size_t messages = 0, pages = 0;
    for (;;) {
        json page = state.SyncMessages(user, request).Parsed();
        messages += page["upserts"].size();
        ++pages;
        request.Cursor = page["next_cursor"].get<std::string>();
        if (!page["has_more"].get<bool>()) break;
    }
    EXPECT_EQ(messages, 100000u);
    // 100,000 messages at 500 a page fill exactly 200 pages, so the last full page must itself say
    // has_more is false. An extra empty page would make 201.
    EXPECT_EQ(pages, 200u);
    const json snapshot = state.Snapshot();
    // Zero entries in both places show that reading every page left nothing stored for the
    // account.
    EXPECT_EQ(snapshot["accounts"]["a1"]["overlay"], 0);
    EXPECT_EQ(snapshot["accounts"]["a1"]["changes"], 0);
}

}  // namespace
}  // namespace lorivan::webmail
