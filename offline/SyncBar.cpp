// The sync status bar's packets and texts: parsing "SYNC_STATE" and "SYNC_META" packets
// into the snapshot, and the sentence, details, times and hint shown for a snapshot.
#include "offline/SyncBar.h"

#include <langinfo.h>

#include <array>
#include <chrono>
#include <ctime>
#include <optional>

namespace lorivan::offline {
namespace {

// The views point into the packet and are valid only as long as its text. Empty fields are kept,
// so "a//b" gives three, and an empty packet gives one empty field; callers can therefore read the
// first field unchecked.
std::vector<std::string_view> SplitFields(std::string_view packet) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = packet.find('/', start);
        // Without a further slash the count is far too large, and substr cuts it to the rest of
        // the packet.
        fields.push_back(packet.substr(start, slash - start));
        if (slash == std::string_view::npos) return fields;
        start = slash + 1;
    }
}

// Decimal digits only (no sign, no spaces): the page scripts send plain counts, and
// anything else is a faulty or foreign packet.
std::optional<int64_t> ParseCount(std::string_view text, int64_t max = kMaxSyncCount) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > max) return std::nullopt;  // also keeps the next step from overflowing
    }
    return value;
}

std::optional<bool> ParseFlag(std::string_view text) {
    if (text == "0") return false;
    if (text == "1") return true;
    return std::nullopt;
}

// The accepted status words. A word added here also needs a branch in SentenceFor, or it is
// described as if it were "ok".
constexpr std::array<std::string_view, 10> kStatusWords = {
    "ok", "syncing", "offline", "full", "locked", "disabled", "location", "unavailable",
    "error", "auth_required"};

// States in which the local copy cannot be read: whatever the bar knew about its contents
// no longer holds.
bool IsClosedStatus(std::string_view status) {
    return status == "locked" || status == "disabled" || status == "unavailable" ||
           status == "location";
}

// Reads failed items, boxes, the files flag and an optional estimate: "SYNC_META/3/2/1/90" means 3
// failed, 2 boxes, files included and 90 minutes. All values are parsed before the first
// assignment, so a bad field cannot leave the snapshot half updated.
bool ParseMeta(TSyncSnapshot& snapshot, const std::vector<std::string_view>& f) {
    if (f.size() != 4 && f.size() != 5) return false;
    const auto failed = ParseCount(f[1]);
    const auto boxes = ParseCount(f[2]);
    const auto files = ParseFlag(f[3]);
    // The four-field form sets the estimate to 0, which also clears one from an earlier packet.
    const auto estimate = f.size() == 5 ? ParseCount(f[4]) : std::optional<int64_t>(0);
    if (!failed || !boxes || !files || !estimate) return false;
    snapshot.EstimateMinutes = *estimate;
    snapshot.Failed = *failed;
    snapshot.Boxes = *boxes;
    snapshot.Files = *files;
    snapshot.HasMeta = true;
    return true;
}

// Reads status, readiness, missing, pending and the last time, as in "SYNC_STATE/ok/1/0/2/0":
// ready, nothing missing, 2 changes pending, never synchronized. Values from the other packet type
// stay, unless the status is a closed one.
bool ParseState(TSyncSnapshot& snapshot, const std::vector<std::string_view>& f) {
    if (f.size() != 6) return false;
    bool known = false;
    for (const auto word : kStatusWords) known = known || f[1] == word;
    const auto ready = ParseFlag(f[2]);
    const auto missing = ParseCount(f[3]);
    const auto pending = ParseCount(f[4]);
    const auto last = ParseCount(f[5], kMaxSyncTimeMs);
    if (!known || !ready || !missing || !pending || !last) return false;
    snapshot.Status = std::string(f[1]);
    snapshot.Ready = *ready;
    snapshot.Missing = *missing;
    snapshot.Pending = *pending;
    snapshot.LastUtcMs = *last;
    if (IsClosedStatus(snapshot.Status)) {
        // Boxes and Files describe the account's choice, which stays.
        snapshot.HasMeta = false;
        // This also overrides counts that came in this very packet: "SYNC_STATE/locked/1/5/2/0"
        // ends up with Missing 0, Pending 0 and Ready false.
        snapshot.Failed = snapshot.EstimateMinutes = snapshot.LastUtcMs = 0;
        snapshot.Missing = snapshot.Pending = 0;
        snapshot.Ready = false;
    }
    return true;
}

struct TSentence {
    const char* Text;
    uint32_t Dot;
};

// The first match wins. Of the statuses ParseState accepts, only "ok" gets past the status
// branches, and the counts then decide, the more serious first: with 5 missing and 2 pending, the
// missing part is reported and the pending changes appear only in the detail.
TSentence SentenceFor(const TSyncSnapshot& s) {
    const std::string& st = s.Status;
    if (st == "syncing") return {"Synchronizuji offline poštu…", 0x2F63BB};
    if (st == "offline") return {"Offline pošta čeká na připojení", 0xAD7105};
    if (st == "auth_required") return {"Synchronizace čeká na přihlášení", 0xAD7105};
    if (st == "full") return {"Stahování pozastaveno pro nedostatek místa", 0xBA342C};
    if (st == "error") return {"Synchronizace offline pošty se nezdařila", 0xBA342C};
    if (st == "disabled") return {"Offline pošta je vypnutá", 0x5A6B7E};
    if (st == "location") return {"Datový disk není dostupný. Čekám na jeho připojení.", 0xAD7105};
    if (st == "locked") return {"Offline pošta je uzamčená", 0xAD7105};
    if (st == "unavailable") return {"Synchronizace offline pošty není dostupná", 0x5A6B7E};
    // Boxes is also 0 before any "SYNC_META" packet has arrived, so HasMeta is needed to tell
    // "none selected" from "not known yet".
    if (s.HasMeta && s.Boxes == 0) return {"Pro offline poštu není vybraná žádná schránka", 0x5A6B7E};
    if (s.Missing > 0 || s.Failed > 0) return {"Část offline pošty chybí", 0xAD7105};
    if (s.Pending >= 1) return {"Čekám na synchronizaci změn", 0xAD7105};
    if (s.Ready && s.LastUtcMs > 0) return {"Offline pošta je aktuální", 0x197755};
    return {"Připravuji offline poštu…", 0x2F63BB};
}

// Czech has separate forms for 1, for 2 to 4 and for 5 or more. The count must be positive, which
// DetailFor checks before calling.
const char* ItemsWord(int64_t count) {
    if (count == 1) return " položku";
    if (count <= 4) return " položky";
    return " položek";
}

std::string DetailFor(const TSyncSnapshot& s, const std::string& separator) {
    std::vector<std::string> parts;
    if (s.Missing > 0) parts.push_back("Zbývá stáhnout " + FormatCount(s.Missing, separator) + ItemsWord(s.Missing));
    if (s.Failed > 0) parts.push_back("Z toho nedostupné: " + FormatCount(s.Failed, separator));
    // When every missing item has failed, nothing is left to download and an estimate would
    // mislead. 135 minutes is shown as "2 h 15 min".
    if (s.EstimateMinutes > 0 && s.Failed < s.Missing && (s.Status == "ok" || s.Status == "syncing"))
        parts.push_back("Odhad dostupných položek " + std::to_string(s.EstimateMinutes / 60) + " h " +
                        std::to_string(s.EstimateMinutes % 60) + " min");
    if (s.Pending > 0) parts.push_back("Čekající změny: " + FormatCount(s.Pending, separator));
    if (s.HasMeta && s.Boxes > 0 && !s.Files) parts.push_back("Přílohy na vyžádání");
    std::string detail;
    for (const auto& part : parts) {
        if (!detail.empty()) detail += "    ·    ";
        detail += part;
    }
    return detail;
}

struct TLocalTime {
    std::chrono::year_month_day Date;
    int64_t SecondOfDay = 0;
};

// Splits a time into local date and second of the day. Without an offset function the time is
// taken as UTC.
TLocalTime ToLocal(int64_t utcSeconds, const TSyncTextContext& context) {
    const int64_t local = utcSeconds + (context.UtcOffset ? context.UtcOffset(utcSeconds) : 0);
    // Plain division rounds toward zero, which would put times before 1970 on the wrong day. For
    // local = -1 this gives day -1 and second 86399, so SecondOfDay stays within 0 to 86399.
    const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    return {std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}},
            local - days * 86400};
}

// Correct only for 0 to 99, which the clock parts never exceed.
std::string TwoDigits(int64_t value) {
    return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// "hh:nn:ss", preceded by "d. m. yyyy  " when the day is not today.
std::string ShortTimeFor(int64_t lastUtcMs, const TSyncTextContext& context) {
    const auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : (a - b + 1) / b; };
    const TLocalTime t = ToLocal(floorDiv(lastUtcMs, 1000), context);
    // Both moments get the offset valid at their own time, so a daylight saving change between
    // them does not disturb the comparison of days.
    const TLocalTime now = ToLocal(floorDiv(context.NowUtcMs, 1000), context);
    std::string text;
    if (t.Date != now.Date)
        text = std::to_string(static_cast<unsigned>(t.Date.day())) + ". " +
               std::to_string(static_cast<unsigned>(t.Date.month())) + ". " +
               std::to_string(static_cast<int>(t.Date.year())) + "  ";
    // Second 3725 of the day becomes "01:02:05".
    text += TwoDigits(t.SecondOfDay / 3600) + ":" + TwoDigits(t.SecondOfDay / 60 % 60) + ":" +
            TwoDigits(t.SecondOfDay % 60);
    return text;
}

}  // namespace

bool ParseSyncPacket(TSyncSnapshot& snapshot, std::string_view packet) {
    // Overlong packets are refused before any splitting or allocation.
    if (packet.size() > kMaxSyncPacket) return false;
    const auto fields = SplitFields(packet);
    if (fields[0] == "SYNC_META") return ParseMeta(snapshot, fields);
    if (fields[0] == "SYNC_STATE") return ParseState(snapshot, fields);
    return false;
}

std::string FormatCount(int64_t value, const std::string& separator) {
    const bool negative = value < 0;
    std::string digits = std::to_string(value);
    // The sign is removed before grouping, or -123456 would get a separator right after the minus.
    if (negative) digits.erase(0, 1);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Groups are counted from the right: in 1234567 a separator goes before the digits at
        // index 1 and 4, where 6 and 3 digits remain.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += separator;
        text += digits[i];
    }
    return negative ? "-" + text : text;
}

TSyncTextContext SystemSyncTextContext() {
    TSyncTextContext context;
    context.NowUtcMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    context.UtcOffset = [](int64_t utcSeconds) -> int64_t {
        const std::time_t t = static_cast<std::time_t>(utcSeconds);
        std::tm local{};
        // If the conversion fails, the offset is 0 and the time is shown in UTC.
        if (!::localtime_r(&t, &local)) return 0;
        return local.tm_gmtoff;
    };
    // The process runs under the user's locale (the toolkit sets it at start).
    const char* separator = ::nl_langinfo(THOUSEP);
    // Copied into the string at once, since a later nl_langinfo or setlocale call may overwrite
    // the returned text.
    context.ThousandsSeparator = separator && *separator ? separator : "\u00A0";
    return context;
}

platform::TSyncBarView DescribeSyncSnapshot(const TSyncSnapshot& snapshot,
                                            const TSyncTextContext& context) {
    platform::TSyncBarView view;
    if (snapshot.Status.empty()) return view;
    const TSentence sentence = SentenceFor(snapshot);
    view.State = sentence.Text;
    view.Dot = sentence.Dot;
    view.Detail = DetailFor(snapshot, context.ThousandsSeparator);
    if (snapshot.LastUtcMs < 1) {
        // Closed states have their last time reset to 0 by ParseState, so here 0 does not prove
        // that no synchronization was ever completed, and the time text stays empty.
        if (!IsClosedStatus(snapshot.Status)) view.Time = "První synchronizace ještě není dokončená";
    } else {
        view.ShortTime = ShortTimeFor(snapshot.LastUtcMs, context);
        view.Time = "Poslední synchronizace  " + view.ShortTime;
    }
    // The hint repeats the texts in full, because the layout may cut or drop them on a narrow bar.
    view.Hint = view.State;
    if (!view.Detail.empty()) view.Hint += "\r\n" + view.Detail;
    if (!view.Time.empty()) view.Hint += "\r\n" + view.Time;
    view.Hint += "\r\nKliknutím otevřete diagnostiku synchronizace.";
    return view;
}

}  // namespace lorivan::offline
