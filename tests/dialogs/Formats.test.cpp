// The number, size and report display functions, in a Czech format with a plain space.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dialogs/DiagnosticsText.h"
#include "dialogs/Formats.h"
#include "tests/dialogs/DialogsTestKit.h"

namespace lorivan::dialogs {
namespace {

using json = nlohmann::ordered_json;
using test::SpacedCzech;

// The value is divided by 1024 until it falls below 1024 or reaches TiB, and only then rounded, so
// a rounded result never moves to the next unit: 1 048 575 bytes are 1023.999 KiB and read "1 024
// KiB", not "1 MiB". Trailing zeros are dropped, which is why 1536 gives "1,5 KiB". Past TiB the
// number simply grows, with thousands grouped.
TEST(Formats, ByteSizesDivideUpToTebibytesWithTwoDecimalsAtMost) {
    struct TCase {
        std::int64_t Bytes;
        const char* Text;
    } cases[] = {{0, "0 B"},
                 {1023, "1 023 B"},
                 {1024, "1 KiB"},
                 {1536, "1,5 KiB"},
                 {1024 * 1024 - 1, "1 024 KiB"},  // 1023.999 rounds up within its unit
                 {10 * 1024 * 1024, "10 MiB"},
                 {5 * 1024 * 1024 + 1024 * 1024 / 3, "5,33 MiB"},
                 {3LL << 30, "3 GiB"},
                 {1LL << 40, "1 TiB"},
                 {1LL << 50, "1 024 TiB"},
                 {(1LL << 50) * 3, "3 072 TiB"}};
    // The byte count is streamed so that a failure names the row it came from.
    for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.Bytes, SpacedCzech()), c.Text) << c.Bytes;
}

// The two integers passed to FormatNumber are the most and the fewest decimals: 100 with 2 and 2
// keeps "100,00", while 0.004 with 2 and 0 rounds to zero and loses its decimals.
TEST(Formats, CountsAndNumbersGroupThousands) {
    EXPECT_EQ(FormatCount(0, SpacedCzech()), "0");
    EXPECT_EQ(FormatCount(999, SpacedCzech()), "999");
    EXPECT_EQ(FormatCount(1000, SpacedCzech()), "1 000");
    EXPECT_EQ(FormatCount(1234567, SpacedCzech()), "1 234 567");
    // The sign stays outside the grouping, so the digits 1234 are split the same way as for a
    // positive count.
    EXPECT_EQ(FormatCount(-1234, SpacedCzech()), "-1 234");
    EXPECT_EQ(FormatNumber(100, 2, 2, SpacedCzech()), "100,00");
    EXPECT_EQ(FormatNumber(1234.5, 2, 2, SpacedCzech()), "1 234,50");
    EXPECT_EQ(FormatNumber(0.004, 2, 0, SpacedCzech()), "0");
    // Both separators come from the format passed in; nothing Czech is fixed in the functions
    // themselves.
    EXPECT_EQ(FormatCount(1000, TNumberFormat{".", ","}), "1,000");
}

TEST(Formats, TheUsersLocaleGivesItsSeparatorsAndTheCLocaleTheCzechOnes) {
    const char* saved = std::getenv("LC_ALL");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the same variable.
    const std::string keep = saved ? saved : "";
    ::setenv("LC_ALL", "C", 1);
    const TNumberFormat c = UserNumberFormat();
    EXPECT_EQ(c.Decimal, ",");
    // The fallback separator is a no-break space, unlike the plain space of SpacedCzech, so the
    // two formats give texts that differ byte for byte.
    EXPECT_EQ(c.Thousands, "\u00a0");
    // A variable that was absent has to be removed again, since an empty LC_ALL is not the same
    // state for later tests. The checks above use EXPECT, which does not leave the test, so this
    // restore is reached even when they fail.
    if (saved) ::setenv("LC_ALL", keep.c_str(), 1); else ::unsetenv("LC_ALL");
}

TEST(DiagnosticsText, RatesEstimatesAndCounts) {
    // 6 144 000 bytes over 60 seconds are 102 400 a second, and divided by 1024 that is 100, shown
    // with two fixed decimals.
    EXPECT_EQ(RateText(json{{"bytes60", 6144000}}, SpacedCzech()), "100,00");
    EXPECT_EQ(RateText(json{{"bytes60", 0}}, SpacedCzech()), "0,00");
    // A missing value gives the dash while a zero is a real rate and gives "0,00". A number held
    // as a string counts as missing.
    EXPECT_EQ(RateText(json::object(), SpacedCzech()), kDash);
    EXPECT_EQ(RateText(json{{"bytes60", "6144000"}}, SpacedCzech()), kDash);
    // 135 minutes split into 2 × 60 and 15; the hours are written even when they are 0.
    EXPECT_EQ(EstimateText(json{{"estimateMinutes", 135}}), "2 h 15 min");
    EXPECT_EQ(EstimateText(json{{"estimateMinutes", 45}}), "0 h 45 min");
    // Zero and negative estimates mean there is nothing to show, so they give the same dash as a
    // missing key.
    EXPECT_EQ(EstimateText(json{{"estimateMinutes", 0}}), kDash);
    EXPECT_EQ(EstimateText(json{{"estimateMinutes", -5}}), kDash);
    EXPECT_EQ(EstimateText(json::object()), kDash);
    EXPECT_EQ(CountText(json{{"n", 12345}}, "n", SpacedCzech()), "12 345");
    // Only whole numbers are counts: a fraction is not rounded but replaced by the dash, as are
    // null and a missing key.
    EXPECT_EQ(CountText(json{{"n", 1.5}}, "n", SpacedCzech()), kDash);
    EXPECT_EQ(CountText(json{{"n", nullptr}}, "n", SpacedCzech()), kDash);
    EXPECT_EQ(CountText(json::object(), "n", SpacedCzech()), kDash);
}

TEST(DiagnosticsText, BoxLabelsCountFromOneAndEverythingElseIsShared) {
    const json labels = json::array({"Doručená pošta", "Odeslaná"});
    EXPECT_EQ(BoxLabel(labels, 1), "Doručená pošta");
    EXPECT_EQ(BoxLabel(labels, 2), "Odeslaná");
    // Index 0, negative numbers and anything past the two labels must fall back without reading
    // outside the array.
    for (std::int64_t box : {0LL, -1LL, 3LL, 1000LL}) EXPECT_EQ(BoxLabel(labels, box), "Společné") << box;
    // The index is valid here, but the entry is a number and not a text, so the shared label is
    // used.
    EXPECT_EQ(BoxLabel(json::array({42}), 1), "Společné");
}

TEST(DiagnosticsText, TimesAreShownInLocalTime) {
    const char* saved = std::getenv("TZ");
    const std::string keep = saved ? saved : "";
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // The rule string set above means one hour ahead in winter and two in summer, without needing
    // a zone database. December adds one hour, 21:05:09 to 22:05:09.
    EXPECT_EQ(FormatUtc("2026-12-20T21:05:09Z"), "20.12.2026 22:05:09");
    // July adds two hours, and the fraction of a second is dropped.
    EXPECT_EQ(FormatUtc("2026-07-01T00:00:00.123Z"), "01.07.2026 02:00:00");
    // The offset in the text is honoured: 21:05:09+01:00 is 20:05:09 UTC, which is 21:05:09 again
    // in local winter time.
    EXPECT_EQ(FormatUtc("2026-12-20T21:05:09+01:00"), "20.12.2026 21:05:09");
    EXPECT_EQ(FormatUtc(""), kDash);
    // Text that is not a time is shown as it came, while an empty one becomes the dash.
    EXPECT_EQ(FormatUtc("včera"), "včera");
    // The zone is put back before tzset runs again; without that second call the C library could
    // keep using the test's zone.
    if (saved) ::setenv("TZ", keep.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

TEST(DiagnosticsText, EveryStepWordHasItsPhase) {
    const std::pair<const char*, const char*> steps[] = {
        {"session", "Přihlášení"}, {"info", "Schránky"},     {"sync", "Seznam zpráv"}, {"drafts", "Koncepty"},
        {"body", "Text zprávy"},   {"attachment", "Soubor"}, {"content", "Obsah"},     {"storage", "Úložiště"},
        {"retry", "Opakování"},    {"upload", "Nahrávání"},  {"apply", "Zápis změn"},  {"status", "Stav operací"},
        {"", "Synchronizace"},     {"Sync", "Synchronizace"}};
    // The last two rows show that matching is case-sensitive: "Sync" does not match "sync" and
    // gets the same general text as an empty word.
    for (const auto& [word, text] : steps) EXPECT_EQ(StepText(word), text) << word;
}

TEST(DiagnosticsText, EveryReasonCodeHasItsText) {
    const std::pair<const char*, const char*> codes[] = {
        {"revision_scan", "Obnova přehledu hlaviček"}, {"revision_wait", "Čekání na novou revizi"},
        {"success", "Požadavek dokončen"}, {"html_response", "Server vrátil stránku HTML"},
        {"invalid_json", "Neplatná odpověď JSON"}, {"interrupted", "Přerušeno nebo vypršel limit"},
        {"message_missing", "Zpráva už na serveru není"}, {"file_missing", "Soubor na serveru chybí"},
        {"content_changed", "Obsah zprávy se změnil"}, {"file_unavailable", "Soubor není dostupný"},
        {"body_unavailable", "Text zprávy není dostupný"}, {"corrupt_file", "Nesouhlasí kontrola souboru"},
        {"invalid_file", "Neplatný soubor"}, {"unexpected_response", "Neočekávaná odpověď serveru"},
        {"http_error", "Chyba požadavku na server"}, {"network", "Přerušení připojení"},
        {"retry_requested", "Ruční opakování stažení"}, {"complete", "Synchronizace dokončena"},
        {"auth_required", "Je nutné obnovit přihlášení"}, {"session_expired", "Je nutné obnovit přihlášení"},
        {"csrf", "Je nutné obnovit přihlášení"}, {"timeout", "Vypršel časový limit"},
        {"native_timeout", "Vypršel časový limit"}, {"storage", "Chyba místního úložiště"},
        {"location", "Chyba místního úložiště"}, {"integrity", "Chyba místního úložiště"},
        {"full", "Nedostatek volného místa"}, {"quota", "Nedostatek volného místa"},
        {"server_error", "Dočasná chyba služby"}, {"internal_error", "Dočasná chyba služby"},
        {"service_unavailable", "Dočasná chyba služby"}, {"unavailable", "Dočasná chyba služby"},
        {"temporary_error", "Dočasná chyba služby"}, {"too_many_requests", "Server omezuje požadavky"},
        {"rate_limited", "Server omezuje požadavky"}, {"mail_revoked", "Omezení přístupu"},
        {"account_revoked", "Omezení přístupu"}, {"access_denied", "Omezení přístupu"},
        {"read_only", "Omezení přístupu"}, {"folder_changed", "Seznam složek se změnil"},
        {"selection_changed", "Změnil se výběr schránek"}, {"cursor_expired", "Platnost synchronizace vypršela"},
        {"locked", "Místní pošta je uzamčená"}, {"busy", "Úložiště je zaneprázdněné"},
        {"conflict", "Souběžná změna dat"}, {"identity_changed", "Změnil se přihlášený uživatel"},
        {"unsupported", "Funkce není podporována"}, {"missing", "Položka nebyla nalezena"},
        {"program_error", "Vnitřní chyba aplikace"}, {"unknown", "Neznámá příčina"},
        {"invalid_method", "Nepovolený požadavek"}, {"invalid_action", "Nepovolený požadavek"},
        {"invalid_origin", "Nepovolený požadavek"}, {"something_new", "Chyba synchronizace"},
        {"", "Chyba synchronizace"}, {"LOCKED", "Chyba synchronizace"}};
    // Several codes share one text on purpose. "unknown" has a text of its own, whereas a code
    // that is not listed, an empty one or one in capitals gets the general synchronization error.
    for (const auto& [code, text] : codes) EXPECT_EQ(ReasonText(code), text) << code;
}

}  // namespace
}  // namespace lorivan::dialogs
