// The first page of the local mail list over 100,000 stored messages (or as many as the
// first argument says), for every sort in
// all mail, one folder and the unread mode, and for three searches: the median time of
// `deskPage` through the real store process and its pipes, against the median of the same
// SQL (count and page) run directly on the same sealed mailbox database in this process,
// opened through the store's own encrypting VFS with the copy's key. The ratio is the
// cost of the store around the query: argument checks, JSON rows, framing, the pipe.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/KeyStore.h"
#include "platform/linux/SealedDataProtection.h"
#include "store/Account.h"
#include "store/CipherVfs.h"
#include "store/Database.h"
#include "store/DeskQuery.h"
#include "store/Search.h"
#include "store/Store.h"
#include "tests/store/StoreDriver.h"

using namespace lorivan::store;
using Clock = std::chrono::steady_clock;
using TJson = nlohmann::json;

namespace {

// Messages in one stored batch. The message count is rounded down to a multiple of it, with one
// batch as the minimum: an argument of 1234 stores 1000, and 100 stores 500.
constexpr int kPerPage = 500;
// Odd, so that the median is a value that was really measured in the middle.
constexpr int kRuns = 15;

const std::vector<std::string> kFirst = {"Jan", "Petr", "Jiří", "Tomáš", "Lucie", "Eva", "Šárka", "Řehoř", "Žofie",
                                         "Čeněk", "Anna", "Marie", "Ondřej", "Zdeněk", "Kateřina", "Adam"};
const std::vector<std::string> kLast = {"Novák", "Svoboda", "Dvořák", "Černý", "Procházka", "Kučera", "Veselý",
                                        "Horák", "Němec", "Marek", "Pokorný", "Růžička", "Šťastný", "Beneš"};
// The searches in main depend on these words: "faktura leden" needs both of them, and "prilo" is
// there to meet "přílohy" without its accents. A search that finds nothing ends the run as a
// failure.
const std::vector<std::string> kWords = {"faktura", "leden", "únor", "schůzka", "přílohy", "projekt", "smlouva",
                                         "objednávka", "Škoda", "porada", "výkaz", "dovolená", "nabídka", "rozpočet",
                                         "zpráva", "oběd", "servis", "plán", "kontrola", "revize"};
const std::vector<std::string> kLabels = {"Práce", "Domov", "Důležité", "Faktury", "Cesty", "Rodina", "Klienti", "Banka"};
// Repeated entries act as weights: a uniform pick gives inbox 7 times in 10, archive 2 and sent 1.
// The names must match the folders given to enroll in main.
const std::vector<std::string> kFolders = {"inbox", "inbox", "inbox", "inbox", "inbox", "inbox", "inbox",
                                           "archive", "archive", "sent"};

// Builds message i from the shared generator. The number and order of draws decide the whole
// mailbox, so an added or moved draw changes all later messages and makes timings hard to compare
// with earlier runs.
TJson MessageOf(int i, std::mt19937& random) {
    const auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const std::string name = pick(kFirst) + " " + pick(kLast);
    std::string subject = pick(kWords);
    for (int w = 0; w < 3; ++w) subject += " " + pick(kWords);
    TJson labels = TJson::array();
    // Gives 0 to 2 labels, drawn independently, so the same label can appear twice.
    for (int l = static_cast<int>(random() % 3); l > 0; --l) labels.push_back(pick(kLabels));
    TJson files = TJson::array();
    // Gives 0 to 3 attachments, numbered downwards: a draw of 3 adds f3, f2 and f1.
    for (int f = static_cast<int>(random() % 4); f > 0; --f)
        files.push_back({{"id", "f" + std::to_string(f)}, {"name", "soubor.pdf"}, {"type", "application/pdf"},
                         {"bytes", 1000 + random() % 100000}, {"inline", false}, {"cid", ""}});
    // About three years of mail, one message every 15 minutes or so.
    const std::time_t when = 1704067200 + static_cast<std::time_t>(i) * 900 + static_cast<std::time_t>(random() % 600);
    std::tm tm{};
    // Broken down as UTC, to agree with the Z at the end of the formatted date. The random offset
    // stays below 600 s and the step is 900 s, so dates rise strictly with i.
    gmtime_r(&when, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The remainders set the shares: about 20% of the messages are unread, 5% starred and 20%
    // answered. The unread share decides how long the lists of the unread mode are.
    return {{"id", "m" + std::to_string(i)}, {"account_id", "acc1"}, {"folder_id", pick(kFolders)},
            {"revision", "r1"}, {"body_revision", "b1"}, {"subject", subject}, {"name", name},
            {"sender", "osoba" + std::to_string(random() % 3000) + "@example.test"},
            {"to", "Vlastník Schránky <owner@example.test>"}, {"cc", ""}, {"date", date},
            {"bytes", 2000 + random() % 5000000}, {"read", random() % 10 >= 2}, {"starred", random() % 20 == 0},
            {"answered", random() % 5 == 0}, {"pinned", false}, {"labels", labels},
            {"preview", "Dobrý den, posílám podklady k dnešní poradě."}, {"attachments", files}};
}

// Takes a copy, so the caller's order survives the sort. For 15 values it returns index 7, the
// true middle; for an even number, such as the 60 trivial requests, the upper of the two middle
// values. The vector must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One list in two forms: Args goes to the store as JSON, Filter and Order go to the direct SQL.
// Both must describe the same list, or the ratio compares different queries.
struct TCase {
    std::string Name;
    TJson Args;            // deskPage arguments
    TMailFilter Filter;    // the same list as the store builds it
    TListOrder Order;
};

// The statements the store runs for the list, stepped here without JSON or a pipe.
std::int64_t DirectPage(TDatabase& db, const TCase& c) {
    TMailFilter filter = c.Filter;
    // The count is half of what deskPage is compared with, so it belongs in the measured time.
    // Adding the rows to it gives a return value that depends on all the work done.
    std::int64_t seen = CountMail(db, filter);
    auto rows = db.Prepare(MailPageSql(filter, c.Order));
    // The parameter numbers are fixed whichever filters are set: 1 is the folder, 3 the search
    // expression, 5 the page size and 6 the offset. A filter that is not set leaves its number
    // unbound.
    if (filter.Folder) rows.Bind(1, *filter.Folder);
    if (!filter.Match.empty()) rows.Bind(3, filter.Match);
    // 100 rows from offset 0 have to match the limit in the deskPage arguments of the cases.
    rows.Bind(5, std::int64_t{100}).Bind(6, std::int64_t{0});
    while (rows.Step()) {
        benchmark::DoNotOptimize(rows.Text(0));
        benchmark::DoNotOptimize(rows.Text(10));
        ++seen;
    }
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    // The number of messages may be given for a quicker look; the goals are for 100,000.
    const int kMessages = argc > 1 ? std::max(kPerPage, std::atoi(argv[1]) / kPerPage * kPerPage) : 100000;
    // One message in twenty gets a body: 5,000 for 100,000 messages.
    const int kBodies = kMessages / 20;
    // Line buffering shows each result as it is ready, even when the output goes to a file or a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Declared before the store process and the account that use its folders, so it is destroyed
    // after them.
    test::TStoreHome home;
    // This process opens the copy's key the way the store does, from the same private home.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Has to come before the key is loaded below, since this process must find the same home as
    // the store process.
    for (const auto& [k, v] : home.Environment()) ::setenv(k.c_str(), v.c_str(), 1);

    test::TStoreProcess store(home);
    const std::string origin = "https://mail.example.test";
    const std::string scope = test::ScopeOf(origin, "bench@example.test");
    test::TPage page(store, scope, origin, test::NewToken());
    TJson enroll = test::EnrollArgs("u1", false);
    enroll["settings"]["scopes"][0]["folders"] = {"inbox", "archive", "sent"};
    enroll["accounts"][0]["folders"] = {{{"id", "inbox"}, {"role", "\\Inbox"}}, {{"id", "archive"}},
                                        {{"id", "sent"}, {"role", "\\Sent"}}};
    // The handle is put into page before the profile is used to acquire the lease, and the lease
    // before the first batch is stored.
    page.Handle = page.Call("enroll", enroll).Result()["handle"];
    page.LeaseToken = page.Profile("acquire").Result()["lease"];

    // A fixed seed: mt19937 gives the same sequence on each run, so the same message count stores
    // the same mailbox.
    std::mt19937 random(7);
    const auto fillStart = Clock::now();
    std::string previous;
    for (int p = 0; p < kMessages / kPerPage; ++p) {
        TJson upserts = TJson::array();
        for (int i = 0; i < kPerPage; ++i) upserts.push_back(MessageOf(p * kPerPage + i, random));
        const std::string next = "c" + std::to_string(p + 1);
        const TJson batch{{"account_id", "acc1"}, {"next_cursor", next}, {"has_more", p + 1 < kMessages / kPerPage},
                          {"initial", true}, {"removed", TJson::array()}, {"upserts", upserts}};
        // The batches form a chain of cursors: the first has a null previous and next c1, the
        // second goes from c1 to c2. For 100,000 messages there are 200, and just the last says
        // has_more false.
        const test::TReply reply = page.Lease("page", {{"account", "acc1"}, {"previous", p ? TJson(previous) : TJson()},
                                                       {"batch", batch}});
        if (!reply.Ok()) {
            std::printf("page %d failed: %s\n", p, reply.Body.dump().c_str());
            return 1;
        }
        previous = next;
        // Filling takes long, so the lease is renewed every 20 batches, and every 1000 messages
        // while the bodies are stored.
        if (p % 20 == 0) page.Lease("renew");
    }
    for (int i = 0; i < kBodies; ++i) {
        // Spreads the bodies evenly over the mailbox: with a step of 20 they go to m0, m20, m40
        // and so on up to m99980.
        const std::string id = "m" + std::to_string(i * (kMessages / kBodies));
        page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", id}, {"body_revision", "b1"}}},
                            {"text", "Dobrý den, v příloze posílám fakturu za leden a výkaz práce."}, {"html", ""}});
        if (i % 1000 == 0) page.Lease("renew");
    }
    std::printf("desk lists: %d messages and %d bodies stored through the store in %.1f s\n", kMessages, kBodies,
                Ms(fillStart) / 1000);

    std::vector<TCase> cases;
    // Seven sort columns with three lists each make 21 cases; the searches below add three more.
    for (const char* key : {"date", "sender", "subject", "labels", "bytes", "attachments", "folder"}) {
        // The direction the page starts with when the column is chosen.
        const TListOrder order{*ListSortOf(key), std::string(key) == "date"};
        const TJson base{{"account", "acc1"}, {"sort", key}, {"descending", order.Descending}, {"limit", 100}};
        TCase all{std::string(key) + ", all mail", base, {}, order};
        TCase folder{std::string(key) + ", inbox", base, {}, order};
        // Each narrowing is made twice, in Args and in Filter, to keep the two forms of the case
        // equal.
        folder.Args["folder"] = "inbox";
        folder.Filter.Folder = "inbox";
        TCase unread{std::string(key) + ", unread mode", base, {}, order};
        unread.Args["mode"] = "unread";
        unread.Filter.UnreadOnly = true;
        cases.push_back(all);
        cases.push_back(folder);
        cases.push_back(unread);
    }
    for (const char* query : {"novák", "faktura leden", "prilo"}) {
        // The arguments name no sort, so the store applies its default, while the direct query
        // uses a default TListOrder. The expression comes from the store's own SearchExpression,
        // so that both sides match on the same terms.
        TCase search{std::string("search \"") + query + "\", date", {{"account", "acc1"}, {"query", query}, {"limit", 100}},
                     {}, TListOrder{}};
        search.Filter.Match = SearchExpression(query, false);
        cases.push_back(search);
    }

    // The same database, opened here through the sealing VFS with the copy's own key.
    TKeyring keyring;
    // The account below opens its databases with the same keyring, so the VFS has to be registered
    // before it. The keyring is declared first and so outlives the account.
    RegisterCipherVfs(keyring);
    lorivan::platform::linux_::TSealedDataProtection protection(
        std::make_shared<lorivan::platform::linux_::TChosenKeyStore>());
    const std::string folder = home.DataFolder(scope);
    const std::optional<TProfile> profile = LoadProfileKey(protection, folder, scope);
    if (!profile) {
        std::printf("the copy's key could not be opened\n");
        return 1;
    }
    TAccount copy(scope, folder, *profile, keyring);
    // A reference taken from copy, which therefore has to stay in place until the last direct
    // query.
    TDatabase& direct = copy.BoxByNumber(1);

    {
        // What any request costs around its work: framing, the pipe, the profile check.
        std::vector<double> trivial;
        // Four times the usual runs, 60 in all, because one such request is short and its times
        // scatter more.
        for (int run = 0; run < kRuns * 4; ++run) {
            const auto start = Clock::now();
            page.Profile("view");
            trivial.push_back(Ms(start));
        }
        std::printf("a trivial request (view, nothing saved): median %.3f ms\n", Median(trivial));
    }
    // The store's own work without the pipe: a second store on the same folder, in this process.
    TStoreOptions options;
    options.OfflineRoot = home.OfflineRoot();
    TStore inProcess(protection, options);
    const std::string token = test::NewToken();
    // Builds the same kind of request that goes to the store process but hands it straight to
    // Handle, so the difference from the store column is the process, the framing and the pipe.
    const auto call = [&](const std::string& method, TJson args) {
        const TJson envelope{{"v", 1}, {"id", "x"}, {"method", method}, {"args", std::move(args)}};
        const std::string frame = lorivan::offline::JoinRequest({"RPC", token, "0", "shell", scope, origin, envelope.dump()});
        return inProcess.Handle(frame);
    };
    const std::string unlocked = call("unlock", {{"user_id", "u1"}, {"interactive", true}});
    // The reply is a text up to the first bar and JSON after it. Searching for the first bar only
    // means that bars inside the JSON do no harm.
    const std::string handle = TJson::parse(unlocked.substr(unlocked.find('|') + 1))["result"]["handle"];

    if (std::getenv("DESK_PLANS"))
        for (const TCase& c : cases)
            for (const std::string& sql : {MailPageSql(c.Filter, c.Order)}) {
                // SQLite only explains the statement here and does not run it, so the parameters
                // can stay unbound. Column 3 of each row is the readable description of the step.
                auto plan = direct.Prepare("EXPLAIN QUERY PLAN " + sql);
                std::printf("%s:\n", c.Name.c_str());
                while (plan.Step()) std::printf("    %s\n", plan.Text(3).c_str());
            }
    std::printf("first page of deskPage (100 rows), median of %d runs: store process vs the same SQL directly\n", kRuns);
    std::printf("  %-34s %10s %10s %10s %7s %8s\n", "list", "store ms", "no pipe", "direct ms", "ratio", "total");
    double worst = 0, worstRatio = 0;
    for (const TCase& c : cases) {
        std::vector<double> viaStore, viaSql, viaCore;
        std::int64_t total = 0;
        // The three ways are timed in turn within each run, so a slow spell of the machine falls
        // on all of them and not on one column.
        for (int run = 0; run < kRuns; ++run) {
            auto start = Clock::now();
            const test::TReply reply = page.Profile("deskPage", c.Args);
            viaStore.push_back(Ms(start));
            // Checked after the time is taken, so the check costs nothing in the figures. An empty
            // page counts as a failure too, since a list without rows would look fast and measure
            // nothing.
            if (!reply.Ok() || reply.Result()["rows"].empty()) {
                std::printf("%s failed: %s\n", c.Name.c_str(), reply.Body.dump().substr(0, 200).c_str());
                return 1;
            }
            total = reply.Result()["total"];
            TJson args = c.Args;
            // The handle from the unlock above goes into a copy, because the shared case must keep
            // arguments that fit the other connection.
            args["profile"] = handle;
            start = Clock::now();
            benchmark::DoNotOptimize(call("deskPage", args));
            viaCore.push_back(Ms(start));
            start = Clock::now();
            // With DESK_NO_DIRECT set the SQL is left out, for looking at the store alone; the
            // direct and ratio columns then carry no meaning.
            if (!std::getenv("DESK_NO_DIRECT")) benchmark::DoNotOptimize(DirectPage(direct, c));
            viaSql.push_back(Ms(start));
        }
        const double s = Median(viaStore), d = Median(viaSql);
        // The slowest median and the largest ratio are kept apart and may come from different
        // lists: 12 ms against 6 ms has a ratio of 2, while 4 ms against 1 ms is faster but has a
        // ratio of 4.
        worst = std::max(worst, s);
        worstRatio = std::max(worstRatio, s / d);
        std::printf("  %-34s %10.2f %10.2f %10.2f %7.2f %8lld\n", c.Name.c_str(), s, Median(viaCore), d, s / d,
                    static_cast<long long>(total));
    }
    // The goals are only printed for the reader; missing them does not change the exit code.
    std::printf("  slowest store median %.2f ms (goal under 30 ms); largest ratio %.2f (goal within 3)\n", worst, worstRatio);
    return 0;
}
