// The local mail interface's lists over real pipes: paging over two accounts, every sort
// and direction, filters and search, details, the saved view, preferences, bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

using TIds = std::vector<std::string>;

// Tests begin with Syncing, which enrolls the accounts and takes the lease. Put then delivers
// messages through that lease, and List, Search and PageThrough read them back through deskPage.
// Put hands over a first, complete listing, so it is used once per account in a test; later
// changes go through a delta.
class Desk : public StoreTest {
protected:
    // Two accounts: acc1 with an inbox, sent mail and an archive; acc2 with an inbox.
    TPage Syncing() {
        TPage page = NewPage();
        // The differences between the accounts matter to the tests: acc1 has a folder with the
        // sent role, whereas acc2 has one inbox with no role at all. The folder order given here
        // is also the order in which deskTree is expected to list the counts.
        const TJson args{
            {"identity", {{"tenant_id", "t1"}, {"user_id", "u1"}}},
            {"settings", {{"scopes", {{{"account", "acc1"}, {"folders", {"inbox", "sent", "archive"}}},
                                      {{"account", "acc2"}, {"folders", {"inbox"}}}}},
                          {"days", 0}, {"maxBytes", 0}, {"files", false}}},
            {"accounts", {{{"id", "acc1"}, {"label", "Pracovní"}, {"write", true},
                           {"folders", {{{"id", "inbox"}, {"role", "\\Inbox"}}, {{"id", "sent"}, {"role", "\\Sent"}},
                                        {{"id", "archive"}, {"label", "Archiv"}}}}},
                          {{"id", "acc2"}, {"label", "Domácí"}, {"write", true}, {"folders", {{{"id", "inbox"}}}}}}}};
        const TReply enrolled = page.Call("enroll", args);
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns a page.
        EXPECT_TRUE(enrolled.Ok()) << enrolled.Body.dump();
        // The handle is put on the page before acquire is called, and the lease token follows from
        // acquire's answer. A missing field becomes an empty string here, which the check on
        // LeaseToken reports.
        page.Handle = enrolled.Result().value("handle", "");
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        EXPECT_FALSE(page.LeaseToken.empty());
        return page;
    }
    // Gives a complete message, so a test needs to spell out just the fields it is about. Subject,
    // name and sender are derived from the id. The revisions are r1 and b1, which later flag, body
    // and blob calls have to name.
    static TJson Message(const std::string& account, const std::string& id, const std::string& folder,
                         const std::string& date, TJson fields = TJson::object()) {
        TJson m{{"id", id}, {"account_id", account}, {"folder_id", folder}, {"revision", "r1"},
                {"body_revision", "b1"}, {"subject", "Zpráva " + id}, {"name", "Odesílatel " + id},
                {"sender", id + "@example.test"}, {"to", "owner@example.test"}, {"cc", ""}, {"date", date},
                {"bytes", 1000}, {"read", false}, {"starred", false}, {"answered", false}, {"pinned", false},
                {"labels", TJson::array()}, {"attachments", TJson::array()}};
        // update replaces whole top-level values: labels passed in fields take the place of the
        // empty array and are not appended to it.
        m.update(fields);
        return m;
    }
    // One full listing of an account in one page.
    void Put(TPage& page, const std::string& account, const std::vector<TJson>& messages) {
        // A null previous cursor together with initial true and has_more false makes this the
        // complete first listing. It leaves the account at cursor c1, the value a later delta must
        // give as previous.
        const TJson batch{{"account_id", account}, {"next_cursor", "c1"}, {"has_more", false}, {"initial", true},
                          {"upserts", TJson(messages)}, {"removed", TJson::array()}};
        const TReply reply = page.Lease("page", {{"account", account}, {"previous", nullptr}, {"batch", batch}});
        // A failed ASSERT leaves just this helper. The test itself goes on and will then fail on
        // missing rows.
        ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
    }
    static TJson List(TPage& page, TJson args) {
        const TReply reply = page.Profile("deskPage", std::move(args));
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
        // On failure the caller still gets a usable shape. The empty rows end a paging loop, and a
        // total of -1 matches no expected count.
        return reply.Ok() ? reply.Result() : TJson{{"total", -1}, {"rows", TJson::array()}};
    }
    static TIds Ids(const TJson& page) {
        TIds ids;
        for (const TJson& row : page["rows"]) ids.push_back(row["id"].get<std::string>());
        return ids;
    }
    // Compares which messages match and not their order, since the ids are sorted before
    // returning. Searches in acc1 unless extra, which is merged over the defaults, says otherwise.
    static TIds Search(TPage& page, const std::string& query, TJson extra = TJson::object()) {
        TJson args{{"account", "acc1"}, {"query", query}};
        args.update(extra);
        TIds ids = Ids(List(page, args));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Pages through a list the way the page does: each account advances by its own rows.
    static TIds PageThrough(TPage& page, TJson args, int limit, std::int64_t expectedTotal) {
        TIds seen;
        TJson starts = TJson::object();
        // The loop normally ends at an empty page. The cap of 100 requests keeps a store that
        // ignores starts from looping for ever; the longest run here, 9 rows at limit 1, takes 10
        // requests.
        for (int guard = 0; guard < 100; ++guard) {
            args["starts"] = starts;
            args["limit"] = limit;
            const TJson result = List(page, args);
            // The total must stay the same on each page, including the empty one at the end,
            // because it counts the whole list and not what remains.
            EXPECT_EQ(result["total"], expectedTotal);
            if (result["rows"].empty()) break;
            EXPECT_LE(result["rows"].size(), static_cast<std::size_t>(limit));
            for (const TJson& row : result["rows"]) {
                // Ids are prefixed with the account, so the expected lists also show which account
                // a row came from.
                seen.push_back(row["account_id"].get<std::string>() + "/" + row["id"].get<std::string>());
                const std::string account = row["account_id"];
                // Counts the rows seen so far per account. After a first page holding a1 and b1
                // the next request sends {"acc1": 1, "acc2": 1}, and an account that gave no rows
                // keeps its old value.
                starts[account] = starts.value(account, 0) + 1;
            }
        }
        return seen;
    }
};

TEST_F(Desk, PagingOverTwoAccountsAdvancesEachAccountByItsOwnRows) {
    TPage page = Syncing();
    // Dates interleave the two accounts; subjects order them another way.
    Put(page, "acc1", {Message("acc1", "a1", "inbox", "2026-01-09T10:00:00Z", {{"subject", "d"}}),
                         Message("acc1", "a2", "inbox", "2026-01-07T10:00:00Z", {{"subject", "b"}}),
                         Message("acc1", "a3", "archive", "2026-01-05T10:00:00Z", {{"subject", "h"}}),
                         Message("acc1", "a4", "inbox", "2026-01-03T10:00:00Z", {{"subject", "f"}}),
                         Message("acc1", "a5", "sent", "2026-01-01T10:00:00Z", {{"subject", "a"}})});
    Put(page, "acc2", {Message("acc2", "b1", "inbox", "2026-01-08T10:00:00Z", {{"subject", "Č"}}),
                         Message("acc2", "b2", "inbox", "2026-01-06T10:00:00Z", {{"subject", "e"}}),
                         Message("acc2", "b3", "inbox", "2026-01-04T10:00:00Z", {{"subject", "g"}}),
                         Message("acc2", "b4", "inbox", "2026-01-02T10:00:00Z", {{"subject", "i"}})});
    // The dates run down a day at a time from 9 January, alternating between the accounts, so each
    // step of the merge has to switch account.
    const TIds byDate = {"acc1/a1", "acc2/b1", "acc1/a2", "acc2/b2", "acc1/a3",
                         "acc2/b3", "acc1/a4", "acc2/b4", "acc1/a5"};
    // Limit 1 puts a page break after each row, 2 and 4 break within the alternation and end on a
    // short page, and 100 fetches the list at once. The order must not depend on where the pages
    // break.
    for (int limit : {1, 2, 4, 100})
        EXPECT_EQ(PageThrough(page, {{"account", ""}}, limit, 9), byDate) << "limit " << limit;
    // "Č" sorts as "c", between "b" and "d".
    const TIds bySubject = {"acc1/a5", "acc1/a2", "acc2/b1", "acc1/a1", "acc2/b2",
                            "acc1/a4", "acc2/b3", "acc1/a3", "acc2/b4"};
    // In this order the accounts no longer alternate: a5 and a2 come first, both from acc1. Pages
    // of two therefore move the accounts forward unevenly, by 2 and 0 on the first page.
    EXPECT_EQ(PageThrough(page, {{"account", ""}, {"sort", "subject"}, {"descending", false}}, 2, 9), bySubject);

    // The second page of one account skips exactly its own rows.
    const TJson second = List(page, {{"account", ""}, {"limit", 3}, {"starts", {{"acc1", 2}, {"acc2", 1}}}});
    // Starts of 2 and 1 skip a1, a2 and b1. The merge then continues by date with b2 of 6 January,
    // a3 of the 5th and b3 of the 4th.
    EXPECT_EQ(Ids(second), (TIds{"b2", "a3", "b3"}));
    EXPECT_EQ(second["total"], 9);
    // One account alone ignores the other's entry.
    EXPECT_EQ(Ids(List(page, {{"account", "acc2"}, {"limit", 2}, {"starts", {{"acc1", 3}, {"acc2", 1}}}})),
              (TIds{"b2", "b3"}));
    // A page far past the end is empty but still counts everything.
    const TJson past = List(page, {{"account", ""}, {"starts", {{"acc1", 50}, {"acc2", 50}}}});
    // Starts beyond the last row are not an error. PageThrough depends on getting an empty page to
    // know that it is done.
    EXPECT_TRUE(past["rows"].empty());
    EXPECT_EQ(past["total"], 9);
}

TEST_F(Desk, EverySortAndDirectionInAllMailAFolderAndTheUnreadMode) {
    TPage page = Syncing();
    // The two differ in the inline flag, which decides whether an attachment counts. With file
    // twice and embedded once, m1 has a count of 2.
    const TJson file = {{"id", "f"}, {"name", "x.pdf"}, {"bytes", 3}, {"inline", false}};
    const TJson embedded = {{"id", "e"}, {"name", "i.png"}, {"bytes", 3}, {"inline", true}, {"cid", "<i>"}};
    Put(page, "acc1",
          {Message("acc1", "m1", "inbox", "2026-01-04T08:00:00Z",
                   {{"name", "Čestmír"}, {"subject", "beta"}, {"labels", {"Práce"}}, {"bytes", 300},
                    {"attachments", {file, file, embedded}}}),
           Message("acc1", "m2", "archive", "2026-01-03T08:00:00Z",
                   {{"name", ""}, {"sender", "adam@example.test"}, {"subject", "Alfa"}, {"labels", {"domov"}},
                    {"bytes", 100}, {"read", true}, {"attachments", {embedded}}}),
           Message("acc1", "m3", "sent", "2026-01-01T08:00:00Z",
                   {{"name", "david"}, {"subject", "čtvrtek"}, {"bytes", 400}, {"attachments", {file}}}),
           Message("acc1", "m4", "inbox", "2026-01-02T08:00:00Z",
                   {{"name", "Bára"}, {"subject", "Ďábel"}, {"labels", {"Zpráva", "a"}}, {"bytes", 200},
                    {"attachments", {file, file, file}}})});
    // Ascending orders of all mail; descending is the exact reverse. Sender is the name, else
    // the address; attachments count files, not embedded parts; folders fall back to the newest.
    const std::vector<std::pair<std::string, TIds>> ascending = {
        {"date", {"m3", "m4", "m2", "m1"}},        {"sender", {"m2", "m4", "m1", "m3"}},
        {"subject", {"m2", "m1", "m3", "m4"}},     {"labels", {"m3", "m2", "m1", "m4"}},
        {"bytes", {"m2", "m4", "m1", "m3"}},       {"attachments", {"m2", "m3", "m1", "m4"}},
        {"folder", {"m2", "m1", "m4", "m3"}},
    };
    const std::set<std::string> inbox = {"m1", "m4"}, unread = {"m1", "m3", "m4"};
    // Takes ids by value and removes what is not in keep without disturbing the order, so the
    // filtered expectations follow from the full order and need no lists of their own.
    const auto only = [](TIds ids, const std::set<std::string>& keep) {
        ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const std::string& id) { return !keep.count(id); }), ids.end());
        return ids;
    };
    for (const auto& [sort, expected] : ascending) {
        for (bool descending : {false, true}) {
            TIds want = expected;
            // Reversing the whole list reverses ties as well. By folder, m1 and m4 share the inbox
            // and come newest first when ascending, so descending must give m3, m4, m1, m2.
            if (descending) std::reverse(want.begin(), want.end());
            const TJson base{{"account", "acc1"}, {"sort", sort}, {"descending", descending}};
            const std::string what = sort + (descending ? " descending" : " ascending");
            EXPECT_EQ(Ids(List(page, base)), want) << what;
            TJson folder = base;
            folder["folder"] = "inbox";
            EXPECT_EQ(Ids(List(page, folder)), only(want, inbox)) << what << " in the inbox";
            // Unread mail can be asked for in two ways: as a mode covering the whole account, and
            // as the unread flag, which is combined with a folder below.
            TJson unreadMode = base;
            unreadMode["mode"] = "unread";
            EXPECT_EQ(Ids(List(page, unreadMode)), only(want, unread)) << what << " unread";
            TJson onlyNew = folder;
            onlyNew["unread"] = true;
            EXPECT_EQ(Ids(List(page, onlyNew)), only(only(want, unread), inbox)) << what << " unread in the inbox";
        }
    }
    // Every row field the list shows.
    const TJson rows = List(page, {{"account", "acc1"}, {"sort", "date"}})["rows"];
    // Sorting by date without naming a direction is expected to put the newest first, which is why
    // rows[0] is m1.
    ASSERT_EQ(rows.size(), 4u);
    // The whole object is compared, so a field added to or dropped from the rows fails here. The
    // count of 2 leaves out the embedded picture.
    EXPECT_EQ(rows[0], (TJson{{"id", "m1"}, {"account_id", "acc1"}, {"read", false}, {"answered", false},
                              {"labels", {"Práce"}}, {"name", "Čestmír"}, {"sender", "m1@example.test"},
                              {"subject", "beta"}, {"date", "2026-01-04T08:00:00Z"}, {"bytes", 300}, {"count", 2},
                              {"folder_id", "inbox"}, {"pinned", false}, {"starred", false}}));
    // Sent mail: the folders whose role is sent; an account without one has none.
    EXPECT_EQ(Ids(List(page, {{"account", "acc1"}, {"mode", "sent"}})), (TIds{"m3"}));
    // No folder of acc2 was enrolled with a sent role. The mode then finds nothing and is not
    // refused.
    EXPECT_EQ(List(page, {{"account", "acc2"}, {"mode", "sent"}})["total"], 0);

    // The tree: counts per folder in the account's order, labels, this computer's layer.
    const TReply tree = page.Profile("deskTree");
    ASSERT_TRUE(tree.Ok()) << tree.Body.dump();
    ASSERT_EQ(tree.Result().size(), 2u);
    const TJson& acc1 = tree.Result()[0];
    EXPECT_EQ(acc1["id"], "acc1");
    // The folders come in the order of enrollment: inbox, sent, archive. The inbox holds m1 and
    // m4, both unread, and the archive holds m2, which is read.
    EXPECT_EQ(acc1["counts"], (TJson{{{"id", "inbox"}, {"total", 2}, {"unread", 2}},
                                     {{"id", "sent"}, {"total", 1}, {"unread", 1}},
                                     {{"id", "archive"}, {"total", 1}, {"unread", 0}}}));
    // The labels are in plain byte order, capitals before small letters. This differs from the
    // label sort of the list, which places "domov" before "Práce".
    EXPECT_EQ(acc1["labels"], (TJson{"Práce", "Zpráva", "a", "domov"}));
    EXPECT_EQ(acc1["local"], TJson::object());
    // Just the type is checked, so these fields must be present as numbers whatever their value.
    for (const char* count : {"pending", "queued", "drafts"}) EXPECT_TRUE(acc1[count].is_number()) << count;
    EXPECT_EQ(tree.Result()[1]["id"], "acc2");
    // A folder without messages is still listed, with zeros.
    EXPECT_EQ(tree.Result()[1]["counts"], (TJson{{{"id", "inbox"}, {"total", 0}, {"unread", 0}}}));

    // A flag set on this computer takes the message out of the unread lists at once.
    ASSERT_TRUE(page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "op-1"}, {"message_id", "m1"},
                                      {"base_revision", "r1"}, {"kind", "set_read"}, {"value", true}}}}).Ok());
    // With m1 now read, m4 of 2 January and m3 of 1 January are left, newest first. The operation
    // names r1 as its base revision, the one Message gave to m1.
    EXPECT_EQ(Ids(List(page, {{"account", "acc1"}, {"mode", "unread"}})), (TIds{"m4", "m3"}));
    // The flag moves the unread count from 2 to 1 and leaves the total at 2, since the message
    // itself stays in the folder.
    EXPECT_EQ(page.Profile("deskTree").Result()[0]["counts"][0], (TJson{{"id", "inbox"}, {"total", 2}, {"unread", 1}}));
    EXPECT_EQ(List(page, {{"account", "acc1"}, {"sort", "date"}})["rows"][0]["read"], true);

    // The offline UI's list: newest first, plain offsets.
    const TReply first = page.Profile("list", {{"account", "acc1"}, {"limit", 2}});
    ASSERT_TRUE(first.Ok()) << first.Body.dump();
    // The total covers all four messages although the limit returned two.
    EXPECT_EQ(first.Result()["total"], 4);
    EXPECT_EQ(Ids(first.Result()), (TIds{"m1", "m2"}));
    // This call takes one plain offset instead of a start per account. Offset 2 skips m1 and m2.
    EXPECT_EQ(Ids(page.Profile("list", {{"account", "acc1"}, {"offset", 2}, {"limit", 2}}).Result()), (TIds{"m4", "m3"}));
    // The query has no diacritics and still finds "Ďábel", so this list folds its search text as
    // deskPage does.
    EXPECT_EQ(Ids(page.Profile("list", {{"account", "acc1"}, {"folder", "inbox"}, {"query", "dabel"}}).Result()),
              (TIds{"m4"}));
}

TEST_F(Desk, SearchFoldsDiacriticsTakesTheLastWordAsPrefixAndIndexesBodiesOnArrival) {
    TPage page = Syncing();
    Put(page, "acc1",
          {Message("acc1", "s1", "inbox", "2026-02-03T08:00:00Z",
                   {{"subject", "Škoda Octavia – servis"}, {"name", "Autoservis"}, {"sender", "servis@example.test"},
                    {"labels", {"Auto"}}}),
           Message("acc1", "s2", "inbox", "2026-02-02T08:00:00Z",
                   {{"subject", "Přílohy k faktuře"}, {"name", "Účetní"}, {"to", "Petr Dvořák <petr@example.test>"},
                    {"read", true}}),
           Message("acc1", "s3", "archive", "2026-02-01T08:00:00Z",
                   {{"subject", "Oběd v pátek"}, {"name", "Jana Škodáková"}, {"labels", {"Auto", "Jídlo"}}})});
    // Also matches "skoda", but belongs to the other account. It must stay out of the searches
    // below, which ask for acc1, and turn up in the one over all accounts.
    Put(page, "acc2", {Message("acc2", "x1", "inbox", "2026-02-04T08:00:00Z", {{"subject", "Škoda"}})});

    EXPECT_EQ(Search(page, "skoda"), (TIds{"s1", "s3"}));  // the last word is a prefix: Škodáková
    // Capitals and diacritics in the query are folded too. s3 drops out because its match is in
    // the sender's name, not in the subject.
    EXPECT_EQ(Search(page, "ŠKODA", {{"subjectOnly", true}}), (TIds{"s1"}));
    EXPECT_EQ(Search(page, "prilohy"), (TIds{"s2"}));
    // A prefix in the fully folded form finds "Přílohy". s1 is not found yet, because its body,
    // which holds the same word, arrives further down.
    EXPECT_EQ(Search(page, "pril"), (TIds{"s2"}));
    EXPECT_EQ(Search(page, "dvorak"), (TIds{"s2"}));  // recipients
    EXPECT_EQ(Search(page, "servis@example"), (TIds{"s1"}));
    // The words may stand in any order: the subject reads "Oběd v pátek".
    EXPECT_EQ(Search(page, "patek obed"), (TIds{"s3"}));
    // Each word has to be found. "obed" alone would match s3, but no message contains "zzz".
    EXPECT_EQ(Search(page, "obed zzz"), TIds{});
    EXPECT_EQ(Search(page, "pate obed"), TIds{});  // only the last word is a prefix
    // A body is searchable once it arrives, without touching the message again.
    ASSERT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "s1"}, {"body_revision", "b1"}}},
                                    {"text", "Posílám přílohy k zakázce."}, {"html", ""}}).Ok());
    // s2 matches by its subject and s1 by the body that has just arrived.
    EXPECT_EQ(Search(page, "prilohy"), (TIds{"s1", "s2"}));
    EXPECT_EQ(Search(page, "zakazce"), (TIds{"s1"}));
    // Restricting the search to subjects leaves the body text out, so s1 is gone again.
    EXPECT_EQ(Search(page, "prilohy", {{"subjectOnly", true}}), (TIds{"s2"}));
    // Filters combine with the search; the other account's mail is its own.
    EXPECT_EQ(Search(page, "skoda", {{"label", "Jídlo"}}), (TIds{"s3"}));
    // With an empty query the filters work alone. s1 and s3 both carry "Auto", s3 next to another
    // label.
    EXPECT_EQ(Search(page, "", {{"label", "Auto"}}), (TIds{"s1", "s3"}));
    // Labels are compared exactly, unlike search words: "auto" does not find "Auto".
    EXPECT_EQ(Search(page, "", {{"label", "auto"}}), TIds{});
    // s2 was delivered as read, which leaves the other two.
    EXPECT_EQ(Search(page, "", {{"unread", true}}), (TIds{"s1", "s3"}));
    EXPECT_EQ(Search(page, "skoda", {{"folder", "archive"}}), (TIds{"s3"}));
    const TJson everywhere = List(page, {{"account", ""}, {"query", "skoda"}, {"subjectOnly", true}});
    // x1 and s1 have the word in their subjects, while s3 has it in the sender's name and is not
    // counted.
    EXPECT_EQ(everywhere["total"], 2);
    EXPECT_EQ(Ids(everywhere), (TIds{"x1", "s1"}));

    // Query syntax typed by the user is only text: no error, no operator takes effect.
    const std::vector<std::pair<std::string, TIds>> literal = {
        {"\"", TIds{"s1", "s2", "s3"}},  // no word at all: no search
        {"\"skoda", {"s1", "s3"}},        {"skoda\"", {"s1", "s3"}},
        {"skoda*", {"s1", "s3"}},         {"(skoda", {"s1", "s3"}},
        {"subject:skoda", TIds{}},        {"subject : obed", TIds{}},
        {"skoda OR obed", TIds{}},        {"NOT skoda", TIds{}},
        {"NEAR(skoda obed)", TIds{}},     {"^skoda", {"s1", "s3"}},
        {"-skoda", {"s1", "s3"}},         {"{subject}: oběd", TIds{}},
        {"\"\" * ( ) : ^ + -", TIds{"s1", "s2", "s3"}},
        {"skoda\"\"\" AND", TIds{}},
    };
    // An operator that took effect would change the result. "skoda OR obed" would find s1 and s3
    // if OR worked, but as text it requires the word "or", which no message has. A sign next to a
    // word is dropped and the word still searches, and a query made of signs alone counts as no
    // search and lists all three messages.
    for (const auto& [query, expected] : literal) EXPECT_EQ(Search(page, query), expected) << query;
    // The longest query allowed is still answered.
    EXPECT_TRUE(page.Profile("deskPage", {{"account", "acc1"}, {"query", std::string(2047, 'x') + "ž"}}).Ok());
}

TEST_F(Desk, LargeAndSmallLabelAndSearchSetsGiveTheSameOrderedPages) {
    // The expected pages are computed from the message number by simple rules, independently of
    // the store. They are then compared with what the store returns for large and small sets of
    // matches, filtered and unfiltered.
    TPage page = Syncing();
    // 300 messages: every one says "Zpráva" (many matches), every tenth also "vzácné" (few),
    // two thirds carry the label "Hromadné", every third is read, a quarter are archived.
    std::vector<TJson> messages;
    for (int i = 0; i < 300; ++i) {
        char date[32];
        // The date rises with i, because the day is i / 24 and the hour i % 24. The last message,
        // i = 299, falls on 13 April at 11:59. Number order is therefore date order, and no two
        // messages tie.
        std::snprintf(date, sizeof date, "2026-04-%02dT%02d:%02d:00Z", 1 + i / 24, i % 24, i % 60);
        TJson labels = TJson::array();
        // Labels and the read flag follow the same rule, so the 200 labelled messages are also the
        // 200 unread ones.
        if (i % 3 != 0) labels.push_back("Hromadné");
        messages.push_back(Message("acc1", "n" + std::to_string(i), i % 4 == 0 ? "archive" : "inbox", date,
                                   {{"subject", i % 10 == 0 ? "Zpráva vzácné " + std::to_string(i) : "Zpráva " + std::to_string(i)},
                                    {"read", i % 3 == 0}, {"labels", labels}}));
    }
    Put(page, "acc1", messages);
    // The expected list: newest first, filtered in the test.
    const auto expected = [&messages](const std::function<bool(int)>& keep) {
        // Walks the numbers downwards, which is newest first given how the dates were built.
        TIds ids;
        for (int i = 299; i >= 0; --i)
            if (keep(i)) ids.push_back(messages[i]["id"].get<std::string>());
        return ids;
    };
    // Each predicate restates its filter in terms of i and has to change together with the loop
    // that builds the messages. "vzacne" in the archive means divisible by 10 and by 4, hence i %
    // 20, 15 messages. Labelled mail in the inbox excludes multiples of 3 and of 4, which leaves
    // 150.
    const std::vector<std::tuple<std::string, TJson, std::function<bool(int)>>> cases = {
        {"many found", {{"query", "zprava"}}, [](int) { return true; }},
        {"few found", {{"query", "vzacne"}}, [](int i) { return i % 10 == 0; }},
        {"many found, unread", {{"query", "zprava"}, {"unread", true}}, [](int i) { return i % 3 != 0; }},
        {"few found in a folder", {{"query", "vzacne"}, {"folder", "archive"}}, [](int i) { return i % 20 == 0; }},
        {"many labelled", {{"label", "Hromadné"}}, [](int i) { return i % 3 != 0; }},
        {"many labelled in a folder", {{"label", "Hromadné"}, {"folder", "inbox"}},
         [](int i) { return i % 3 != 0 && i % 4 != 0; }},
        {"labelled and found", {{"label", "Hromadné"}, {"query", "vzacne"}}, [](int i) { return i % 3 != 0 && i % 10 == 0; }},
    };
    for (const auto& [name, filter, keep] : cases) {
        const TIds all = expected(keep);
        TIds paged;
        // The bound is inclusive, so a list whose length is a multiple of 40 also gets a request
        // past its end. For 200 matches the offsets run from 0 to 200 and the last page must be
        // empty, yet still report a total of 200.
        for (std::size_t offset = 0; offset <= all.size(); offset += 40) {
            // With a single account, its entry in starts works as an ordinary offset.
            TJson args{{"account", "acc1"}, {"limit", 40}, {"starts", {{"acc1", offset}}}};
            args.update(filter);
            const TJson result = List(page, args);
            EXPECT_EQ(result["total"], all.size()) << name;
            for (const std::string& id : Ids(result)) paged.push_back(id);
        }
        // Comparing the joined pages with the full list catches rows lost, repeated or reordered
        // at a page break.
        EXPECT_EQ(paged, all) << name;
    }
}

TEST_F(Desk, DetailsCarryTheBodyWhenStoredAndWhichFilesAreAvailable) {
    TPage page = Syncing();
    // One ordinary file and one embedded picture. The first has no cid, which the details are
    // expected to give as an empty string.
    const TJson files = {{{"id", "a0"}, {"name", "smlouva.pdf"}, {"type", "application/pdf"}, {"bytes", 3}, {"inline", false}},
                         {{"id", "a1"}, {"name", "logo.png"}, {"type", "image/png"}, {"bytes", 4}, {"inline", true},
                          {"cid", "<logo@x>"}}};
    Put(page, "acc1", {Message("acc1", "d1", "inbox", "2026-03-01T08:00:00Z",
                                 {{"subject", "Smlouva"}, {"reply_to", "office@example.test"}, {"cc", "b@example.test"},
                                  {"sender_verified", true}, {"attachments", files}})});
    Put(page, "acc2", {Message("acc2", "other", "inbox", "2026-03-01T08:00:00Z")});
    // A successful answer can itself be null, meaning nothing was found. A refused call therefore
    // returns the string "failed", so it cannot pass the is_null checks further down.
    const auto detail = [&page](const std::string& account, const std::string& id, const char* mode = "mail") {
        const TReply reply = page.Profile("detail", {{"account", account}, {"id", id}, {"mode", mode}});
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
        return reply.Ok() ? reply.Result() : TJson("failed");
    };
    TJson d = detail("acc1", "d1");
    EXPECT_EQ(d["id"], "d1");
    EXPECT_EQ(d["account_id"], "acc1");
    EXPECT_EQ(d["revision"], "r1");
    EXPECT_EQ(d["body_revision"], "b1");
    EXPECT_EQ(d["subject"], "Smlouva");
    EXPECT_EQ(d["reply_to"], "office@example.test");
    EXPECT_EQ(d["cc"], "b@example.test");
    EXPECT_EQ(d["sender_verified"], true);
    EXPECT_EQ(d["folder_id"], "inbox");
    EXPECT_EQ(d["read"], false);
    EXPECT_TRUE(d["conflict"].is_null());
    // Until a body has been delivered the field is null, not an object with empty texts.
    EXPECT_TRUE(d["body"].is_null());
    ASSERT_EQ(d["attachments"].size(), 2u);
    // The details add a field the delivered attachment did not have: available, which stays false
    // until the file's bytes have been stored.
    EXPECT_EQ(d["attachments"][0], (TJson{{"id", "a0"}, {"name", "smlouva.pdf"}, {"type", "application/pdf"}, {"bytes", 3},
                                          {"available", false}, {"inline", false}, {"cid", ""}, {"external", false}}));
    EXPECT_EQ(d["attachments"][1]["cid"], "<logo@x>");
    EXPECT_EQ(d["attachments"][1]["inline"], true);

    // The body and one file arrive.
    ASSERT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "d1"}, {"body_revision", "b1"}}},
                                    {"text", "Dobrý den"}, {"html", "<p>Dobrý den</p>"}}).Ok());
    // The transfer is tied to one attachment of one body revision and announces size and hash in
    // advance. The steps are begin, append and finish, linked by the transfer id that begin
    // returns.
    const TReply begin = page.Lease("beginBlob", {{"ref", {{"account", "acc1"}, {"message_id", "d1"}, {"body_revision", "b1"},
                                                           {"attachment_id", "a0"}}},
                                                  {"bytes", 3}, {"sha256", Sha256Hex("abc")}});
    ASSERT_TRUE(begin.Ok()) << begin.Body.dump();
    // "YWJj" is Base64 for "abc", which fits the announced 3 bytes and the hash given to
    // beginBlob.
    ASSERT_TRUE(page.Lease("appendBlob", {{"transfer", begin.Result()["transfer"]}, {"offset", 0}, {"data", "YWJj"}}).Ok());
    ASSERT_TRUE(page.Lease("finishBlob", {{"transfer", begin.Result()["transfer"]}}).Ok());
    d = detail("acc1", "d1");
    EXPECT_EQ(d["body"], (TJson{{"text", "Dobrý den"}, {"html", "<p>Dobrý den</p>"}}));
    EXPECT_EQ(d["attachments"][0]["available"], true);
    // Availability is kept per attachment: a0 is complete, while nothing was sent for a1.
    EXPECT_EQ(d["attachments"][1]["available"], false);

    // A new body revision: the old body and file no longer belong to the message.
    TJson changed = Message("acc1", "d1", "inbox", "2026-03-01T08:00:00Z", {{"body_revision", "b2"}, {"attachments", files}});
    // A delta rather than a new listing: initial is false, and previous must be c1, the cursor at
    // which Put left this account. It carries just the changed message.
    const TJson delta{{"account_id", "acc1"}, {"next_cursor", "c2"}, {"has_more", false}, {"initial", false},
                      {"upserts", TJson::array({changed})}, {"removed", TJson::array()}};
    ASSERT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", "c1"}, {"batch", delta}}).Ok());
    d = detail("acc1", "d1");
    EXPECT_EQ(d["body_revision"], "b2");
    EXPECT_TRUE(d["body"].is_null());
    // The attachment is still called a0, but its bytes were stored for b1. The id alone is not
    // enough to make them available under b2.
    EXPECT_EQ(d["attachments"][0]["available"], false);

    // Ids of another account, unknown ids and drafts that do not exist find nothing.
    EXPECT_TRUE(detail("acc2", "d1").is_null());
    // "other" exists, but in acc2. An id is looked up within its account, and a miss is a null
    // answer and not an error.
    EXPECT_TRUE(detail("acc1", "other").is_null());
    EXPECT_TRUE(detail("acc1", "nope").is_null());
    EXPECT_TRUE(detail("acc1", "nope", "drafts").is_null());
    EXPECT_EQ(detail("acc2", "other")["account_id"], "acc2");
}

TEST_F(Desk, TheViewAndThisComputersPreferencesRoundTrip) {
    TPage page = Syncing();
    // Calling view without arguments reads it, and passing a view saves it. Before the first save
    // the answer is null.
    EXPECT_TRUE(page.Profile("view").Result().is_null());
    // Holds a nested object, an array, a null and text with diacritics, so the comparison shows
    // that the view comes back unaltered in each of these forms.
    const TJson view{{"account", "acc1"}, {"folder", "inbox"}, {"mode", "unread"}, {"query", "škoda"},
                     {"modeAll", false}, {"starts", {{"acc1", 100}}}, {"collapsed", {"a/acc2"}}, {"editing", nullptr}};
    ASSERT_TRUE(page.Profile("view", {{"view", view}}).Ok());
    EXPECT_EQ(page.Profile("view").Result(), view);
    ASSERT_TRUE(page.Profile("view", {{"view", {{"mode", "mail"}}}}).Ok());
    // Saving replaces the previous view as a whole: nothing of the account, folder or query saved
    // before may remain.
    EXPECT_EQ(page.Profile("view").Result(), (TJson{{"mode", "mail"}}));

    const TJson prefs{{"fontSize", 15}, {"columns", {"subject", "date"}}, {"widths", {{"subject", 300}}},
                      {"trusted", {"Alice@Example.test"}}};
    ASSERT_TRUE(page.Profile("deskPrefs", {{"account", "acc1"}, {"prefs", prefs}}).Ok());
    TJson tree = page.Profile("deskTree").Result();
    // The tree is where the preferences are read back, under local. They belong to one account, so
    // the entry of acc2 stays an empty object.
    EXPECT_EQ(tree[0]["local"], prefs);
    EXPECT_EQ(tree[1]["local"], TJson::object());
    // The whole layer is replaced, not merged.
    ASSERT_TRUE(page.Profile("deskPrefs", {{"account", "acc1"}, {"prefs", {{"compact", true}}}}).Ok());
    EXPECT_EQ(page.Profile("deskTree").Result()[0]["local"], (TJson{{"compact", true}}));

    // Both survive a restart of the store.
    Restart();
    // Works through a new page obtained after the restart. The old page object is not used again.
    TPage again = Unlocked();
    EXPECT_EQ(again.Profile("view").Result(), (TJson{{"mode", "mail"}}));
    EXPECT_EQ(again.Profile("deskTree").Result()[0]["local"], (TJson{{"compact", true}}));
}

TEST_F(Desk, BadInputIsRefusedWithItsCode) {
    TPage page = Syncing();
    Put(page, "acc1", {Message("acc1", "m1", "inbox", "2026-01-01T00:00:00Z")});
    // 300 KiB of text, used for the view and for the preferences, which both have to be refused as
    // too large.
    const std::string big(300 * 1024, 'x');
    // Each row names the method, its arguments and the expected code. Types are strict: "100", 1.5
    // and 1 for a flag are refused, not converted. The query limit counts characters and not
    // bytes: 2,047 letters plus "ž" are 2,049 bytes and are accepted in the search test, while
    // 2,048 letters plus "ž" are refused here.
    const std::vector<std::tuple<std::string, TJson, std::string>> cases = {
        {"deskPage", {{"account", 5}}, "invalid_argument"},
        {"deskPage", {{"account", "nobody"}}, "unknown_account"},
        {"deskPage", {{"mode", "spam"}}, "invalid_argument"},
        {"deskPage", {{"sort", "colour"}}, "invalid_argument"},
        {"deskPage", {{"sort", 1}}, "invalid_argument"},
        {"deskPage", {{"descending", "yes"}}, "invalid_argument"},
        {"deskPage", {{"unread", 1}}, "invalid_argument"},
        {"deskPage", {{"subjectOnly", "true"}}, "invalid_argument"},
        {"deskPage", {{"limit", "100"}}, "invalid_argument"},
        {"deskPage", {{"limit", 1.5}}, "invalid_argument"},
        {"deskPage", {{"starts", {1, 2}}}, "invalid_argument"},
        {"deskPage", {{"starts", {{"acc1", -1}}}}, "invalid_argument"},
        {"deskPage", {{"starts", {{"acc1", "3"}}}}, "invalid_argument"},
        {"deskPage", {{"query", {"skoda"}}}, "invalid_argument"},
        {"deskPage", {{"query", std::string(2049, 'x')}}, "too_large"},
        {"deskPage", {{"query", std::string(2048, 'x') + "ž"}}, "too_large"},
        {"deskPage", {{"label", std::string(300, 'x')}}, "too_large"},
        {"deskPage", {{"folder", std::string(300, 'x')}}, "too_large"},
        {"detail", {{"account", "acc1"}}, "invalid_argument"},
        {"detail", {{"account", "acc1"}, {"id", 7}}, "invalid_argument"},
        {"detail", {{"account", "acc1"}, {"id", "m1"}, {"mode", "queue"}}, "invalid_argument"},
        {"detail", {{"account", "nobody"}, {"id", "m1"}}, "unknown_account"},
        {"view", {{"view", "inbox"}}, "invalid_argument"},
        {"view", {{"view", {{"text", big}}}}, "too_large"},
        {"deskPrefs", {{"account", "acc1"}}, "invalid_argument"},
        {"deskPrefs", {{"account", "acc1"}, {"prefs", {1}}}, "invalid_argument"},
        {"deskPrefs", {{"account", "acc1"}, {"prefs", {{"signature", big}}}}, "too_large"},
        {"deskPrefs", {{"account", "nobody"}, {"prefs", TJson::object()}}, "unknown_account"},
        {"list", {{"folder", "inbox"}}, "invalid_argument"},
        {"list", {{"account", "acc1"}, {"offset", -1}}, "invalid_argument"},
        {"list", {{"account", "nobody"}}, "unknown_account"},
    };
    for (const auto& [method, args, code] : cases) {
        const TReply reply = page.Profile(method, args);
        // The arguments in the failure message are cut to 120 bytes, as some rows carry 300 KiB.
        EXPECT_EQ(reply.Code(), code) << method << " " << args.dump().substr(0, 120);
    }
    // Nothing was changed by the refused calls; an oversized page is cut, not refused.
    EXPECT_TRUE(page.Profile("view").Result().is_null());
    // The refused deskPrefs calls for acc1 must leave no trace, not even a part of the layer.
    EXPECT_EQ(page.Profile("deskTree").Result()[0]["local"], TJson::object());
    EXPECT_EQ(List(page, {{"account", "acc1"}, {"limit", 100000}})["rows"].size(), 1u);
    // A limit of 0 still returns a row. An empty page would look like the end of the list to a
    // caller that pages the way PageThrough does.
    EXPECT_EQ(List(page, {{"account", "acc1"}, {"limit", 0}})["rows"].size(), 1u);
    // Only the local mail page and its windows may read the lists.
    page.Kind = "web";
    // Comes last because it changes the page's kind, which would affect any later call on it. The
    // arguments are valid, so the refusal is due to the kind alone.
    EXPECT_EQ(page.Profile("deskPage", {{"account", "acc1"}}).Code(), "unsupported");
}

}  // namespace
}  // namespace lorivan::store::test
