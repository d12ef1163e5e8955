// The anonymised diagnostics report: per mailbox what is still missing and why,
// the recent failure events and server requests, and the download rate. It names
// mailboxes by number only; no address, subject, name or message id goes into it.
#include "store/Errors.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

// Wraps a result in the success envelope that both returns of MaintReport share: v 1, ok true, and
// the payload moved under "result".
TJson Ok(TJson result) { return TJson{{"v", 1}, {"ok", true}, {"result", std::move(result)}}; }

// Splits the milliseconds into whole seconds for gmtime_r and a remainder for the fraction, so
// 1500 becomes "1970-01-01T00:00:01.500Z". tm_year counts from 1900 and tm_mon from 0, hence the
// two additions.
std::string IsoOfMs(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// Minutes until the queued items are stored at the rate of the last 60 seconds.
std::int64_t Estimate(std::int64_t queued, std::int64_t items60) {
    // Integer division rounded up: 61 queued at 60 a minute gives (61 + 59) / 60 = 2. Zero is also
    // the answer when nothing was stored in the window, so 0 does not prove that the queue is
    // empty.
    return queued > 0 && items60 > 0 ? (queued + items60 - 1) / items60 : 0;
}

}  // namespace

// With `retry`, each mailbox first has its failed jobs put back in the queue and is counted
// afterwards, so the figures describe the state after the retry. Per-mailbox figures go into
// `mailboxes`, and the running sums become the totals of the report.
TJson TStore::MaintReport(const std::string& scope, const std::string& origin, bool retry) {
    const TDataFolder folder = ReachableFolder(scope);
    // Without a profile the answer comes before Account() is called and carries no "report" key;
    // callers must look at "state" first.
    if (!ProfileExists(folder)) return Ok(TJson{{"state", "empty"}, {"labels", TJson::array()}, {"retried", 0}});
    TAccount& account = Account(scope, origin);
    const std::int64_t now = NowUnixMs();
    const std::string created = NowIso();
    std::int64_t retried = 0;
    // Parsing with exceptions turned off yields a discarded value for malformed text. That fails
    // the is_array() test below, and the mailboxes then keep their numbered labels.
    TJson accounts = TJson::parse(account.Meta("accounts", "[]"), nullptr, false);
    TJson labels = TJson::array();
    TJson mailboxes = TJson::array();
    std::int64_t remaining = 0, failed = 0, scheduled = 0, qMessages = 0, qBodies = 0, qFiles = 0, items60 = 0,
                 bytes60 = 0;
    const bool files = FilesWanted(account);
    std::vector<TBoxRecord> boxes = account.Boxes();
    // `labels` is indexed by box number minus one, so it is sized by the highest number and not by
    // how many boxes there are. Boxes 1 and 3 give three entries, the second an empty string. Box
    // numbers must start at 1 for the index to hold.
    int maxBox = 0;
    for (const TBoxRecord& b : boxes) maxBox = std::max(maxBox, b.Box);
    labels = TJson(std::vector<std::string>(static_cast<size_t>(maxBox), std::string()));
    for (const TBoxRecord& box : boxes) {
        std::string label = "Schránka " + std::to_string(box.Box);
        if (accounts.is_array())
            for (const TJson& a : accounts)
                if (TextOf(a, "id") == box.Account) {
                    // A name containing '@' may be a mail address, so it is passed over and the
                    // numbered label stays.
                    const std::string named = TextOf(a, "label");
                    if (!named.empty() && named.find('@') == std::string::npos) label = named;
                }
        labels[static_cast<size_t>(box.Box - 1)] = label;
        TDatabase& db = account.BoxByNumber(box.Box);
        if (retry) {
            // The history rows and the requeueing commit together, so the failure codes cannot
            // leave state 2 without being recorded. Each mailbox has its own transaction: an error
            // in a later one leaves the earlier ones requeued.
            TTransaction tx(db);
            // An empty attachment_id marks a body job, any other value a file. Each comparison
            // yields 1 or 0, so SUM counts matches: three failures under one code, one of them
            // with an attachment, give 2 bodies and 1 file.
            auto snapshot = db.Prepare(
                "SELECT code, SUM(attachment_id = ''), SUM(attachment_id <> '') FROM jobs WHERE state = 2 GROUP BY code");
            std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> prior;
            while (snapshot.Step()) prior.emplace_back(snapshot.Text(0), snapshot.Int(1), snapshot.Int(2));
            for (const auto& [code, bodies, filesCount] : prior) {
                auto insert = db.Prepare("INSERT INTO prior(utc, code, bodies, files) VALUES (?1, ?2, ?3, ?4)");
                insert.Bind(1, created).Bind(2, code).Bind(3, bodies).Bind(4, filesCount).Run();
            }
            // Keeps the newest 20 ids: with a maximum of 25, ids up to 5 go. The limit counts
            // rows, one per failure code, not retries. On an empty table MAX is NULL and nothing
            // is deleted.
            db.Prepare("DELETE FROM prior WHERE id <= (SELECT MAX(id) FROM prior) - 20").Run();
            // Must follow the snapshot, which finds the failed jobs by state 2. Code and attempts
            // stay as they were, so a requeued job with earlier attempts is counted as scheduled
            // below.
            db.Prepare("UPDATE jobs SET state = 0 WHERE state = 2").Run();
            retried += db.Changes();
            tx.Commit();
        }
        // A single statement, so all seven figures come from the same state of the database.
        // Queued files count when files are wanted for the account (?1) or when the job has a
        // raised priority.
        auto counts = db.Prepare(
            "SELECT"
            " (SELECT COUNT(DISTINCT message_id) FROM jobs WHERE state = 0),"
            " (SELECT COUNT(*) FROM jobs WHERE state = 0 AND attachment_id = ''),"
            " (SELECT COUNT(*) FROM jobs WHERE state = 0 AND attachment_id <> '' AND (?1 OR priority > 0)),"
            " (SELECT COUNT(*) FROM jobs WHERE state = 2),"
            " (SELECT COUNT(*) FROM jobs WHERE state = 0 AND attempts > 0),"
            " (SELECT COUNT(*) FROM stored WHERE utc_ms >= ?2),"
            " (SELECT COALESCE(SUM(bytes), 0) FROM stored WHERE utc_ms >= ?2)");
        counts.Bind(1, files).Bind(2, now - 60000);
        // Scalar subqueries without a FROM always give exactly one row, so there is no empty case
        // to handle.
        counts.Step();
        // Failed jobs belong to "remaining" but not to the estimate, since they are not in the
        // queue. With 4 bodies, 6 files and 2 failures, 12 remain, and at 5 items a minute the
        // estimate is 10 / 5 = 2 minutes.
        const std::int64_t boxQueued = counts.Int(1) + counts.Int(2);
        TJson mb{{"box", box.Box},
                 {"queuedMessages", counts.Int(0)},
                 {"queuedBodies", counts.Int(1)},
                 {"queuedFiles", counts.Int(2)},
                 {"remaining", boxQueued + counts.Int(3)},
                 {"failed", counts.Int(3)},
                 {"items60", counts.Int(5)},
                 {"bytes60", counts.Int(6)},
                 {"estimateMinutes", Estimate(boxQueued, counts.Int(5))},
                 {"next", ""}};
        qMessages += counts.Int(0);
        qBodies += counts.Int(1);
        qFiles += counts.Int(2);
        remaining += boxQueued + counts.Int(3);
        failed += counts.Int(3);
        scheduled += counts.Int(4);
        items60 += counts.Int(5);
        bytes60 += counts.Int(6);
        // The columns can't be read after this, so the mailbox object and the totals must both be
        // filled above.
        counts.Reset();
        // The three "last" keys are left out when nothing is recorded as stored; readers must
        // expect them to be absent.
        auto last = db.Prepare("SELECT utc_ms, kind, bytes FROM stored ORDER BY id DESC LIMIT 1");
        if (last.Step()) {
            mb["lastUtc"] = IsoOfMs(last.Int(0));
            mb["lastKind"] = last.Text(1);
            mb["lastBytes"] = last.Int(2);
        }
        // Failures as they stand now, the most frequent code first. Right after a retry those jobs
        // are back in state 0, and their codes are found in "prior" instead.
        TJson reasons = TJson::array();
        auto why = db.Prepare(
            "SELECT code, COUNT(*), SUM(attachment_id = ''), SUM(attachment_id <> '') FROM jobs WHERE state = 2"
            " GROUP BY code ORDER BY COUNT(*) DESC");
        while (why.Step())
            reasons.push_back(TJson{{"code", why.Text(0)}, {"count", why.Int(1)}, {"bodies", why.Int(2)}, {"files", why.Int(3)}});
        mb["reasons"] = reasons;
        TJson prior = TJson::array();
        auto before = db.Prepare("SELECT utc, code, bodies, files FROM prior ORDER BY id DESC LIMIT 20");
        while (before.Step())
            prior.push_back(TJson{{"utc", before.Text(0)}, {"code", before.Text(1)}, {"bodies", before.Int(2)}, {"files", before.Int(3)}});
        mb["prior"] = prior;
        mailboxes.push_back(mb);
    }
    // One event covers all mailboxes, with box 0, and none is written when no job was moved. It
    // comes before the events query so that this report can include it.
    if (retry && retried > 0) RecordEvent(account, 0, "retry", 0, "retry_requested");
    TJson events = TJson::array();
    auto ev = account.Common().Prepare("SELECT utc, box, step, http, code, count FROM events ORDER BY id DESC LIMIT 200");
    while (ev.Step())
        events.push_back(TJson{{"utc", ev.Text(0)}, {"box", ev.Int(1)}, {"step", ev.Text(2)}, {"http", ev.Int(3)},
                               {"code", ev.Text(4)}, {"count", ev.Int(5)}});
    TJson requests = TJson::array();
    auto rq = account.Common().Prepare("SELECT utc, box, step, http, ms, code FROM requests ORDER BY id DESC LIMIT 100");
    while (rq.Step())
        requests.push_back(TJson{{"utc", rq.Text(0)}, {"box", rq.Int(1)}, {"step", rq.Text(2)}, {"http", rq.Int(3)},
                                 {"ms", rq.Int(4)}, {"code", rq.Text(5)}});
    // The overall estimate is worked out from the totals, not by adding the mailbox estimates: 10
    // queued at 10 a minute and 10 at 5 give 1 and 2 minutes apart, but 20 at 15 gives 2 together.
    TJson report{{"version", "LorivanStore 1"},
                 {"created", created},
                 {"remaining", remaining},
                 {"failed", failed},
                 {"scheduled", scheduled},
                 {"queuedMessages", qMessages},
                 {"queuedBodies", qBodies},
                 {"queuedFiles", qFiles},
                 {"items60", items60},
                 {"bytes60", bytes60},
                 {"estimateMinutes", Estimate(qBodies + qFiles, items60)},
                 {"mailboxes", mailboxes},
                 {"events", events},
                 {"requests", requests}};
    // Labels travel beside the report, not inside it: the user's own mailbox names can be shown
    // while the report itself holds box numbers.
    return Ok(TJson{{"state", "ready"}, {"labels", labels}, {"retried", retried}, {"report", report}});
}

}  // namespace lorivan::store
