/*
 * Turns raw values of the store's report into the Czech text of the dialog. The JSON readers
 * answer a missing or wrongly typed field with the dash instead of throwing, so optional
 * measurements can be passed in unchecked. Times are converted to the local zone, while step words
 * and codes are looked up in constant tables with a general text for unknown ones. The functions
 * do not depend on one another or on a call order.
 */
#include "dialogs/DiagnosticsText.h"

#include <ctime>
#include <map>
#include <regex>

namespace lorivan::dialogs {

using json = nlohmann::ordered_json;

// A measured zero is shown as "0", so it stays distinct from a value that was not supplied.
std::string CountText(const json& object, const char* name, const TNumberFormat& format) {
    if (!object.is_object()) return kDash;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return kDash;
    return FormatCount(it->get<std::int64_t>(), format);
}

// Reads the fields as if they were UTC, corrects by the offset, then converts to local time.
// "2024-03-05T10:30:00+02:00" is first taken as 10:30 UTC, then moved back 7200 seconds to 08:30
// UTC.
std::string FormatUtc(const std::string& iso) {
    if (iso.empty()) return kDash;
    // Checks the shape only, not the ranges. Fractions of a second are accepted and dropped. The
    // expression is compiled once and kept, as this runs for many cells.
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:?\d{2})?$)");
    std::smatch m;
    if (!std::regex_match(iso, m, pattern)) return iso;
    std::tm utc{};
    // std::tm counts years from 1900 and months from 0.
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    // timegm ignores the local time zone, unlike mktime. It also normalises fields out of range,
    // so 30 February 2024 becomes 1 March.
    std::time_t when = ::timegm(&utc);
    // A time with an offset names local time there; without a zone it is UTC.
    const std::string zone = m[8];
    if (!zone.empty() && zone != "Z") {
        // Removing the colon lets "+02:00" and "+0200" be cut at the same positions.
        const std::string digits = std::regex_replace(zone.substr(1), std::regex(":"), "");
        const int minutes = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2, 2));
        // A zone ahead of UTC is subtracted and one behind is added: "-05:30" gives 330 minutes,
        // so `when` grows by 19,800 seconds.
        when -= (zone[0] == '-' ? -minutes : minutes) * 60;
    }
    std::tm local{};
    if (!::localtime_r(&when, &local)) return iso;
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    return text;
}

// 61,440 is 60 seconds times 1024 bytes: 1,536,000 bytes in the minute give 25 with two decimals.
std::string RateText(const json& object, const TNumberFormat& format) {
    if (!object.is_object()) return kDash;
    const auto it = object.find("bytes60");
    if (it == object.end() || !it->is_number_integer()) return kDash;
    return FormatNumber(static_cast<double>(it->get<std::int64_t>()) / 61440.0, 2, 2, format);
}

// 135 minutes become "2 h 15 min" and 45 become "0 h 45 min". Zero and negative values count as no
// estimate.
std::string EstimateText(const json& object) {
    if (!object.is_object()) return kDash;
    const auto it = object.find("estimateMinutes");
    if (it == object.end() || !it->is_number_integer()) return kDash;
    const std::int64_t minutes = it->get<std::int64_t>();
    if (minutes <= 0) return kDash;
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

// Box 1 is element 0 of the array. The range is checked before the subtraction, so box 0 cannot
// wrap to a huge index. A label that is not text also gets the common name.
std::string BoxLabel(const json& labels, std::int64_t box) {
    if (labels.is_array() && box >= 1 && box <= static_cast<std::int64_t>(labels.size())) {
        const json& label = labels[static_cast<std::size_t>(box - 1)];
        if (label.is_string()) return label.get<std::string>();
    }
    return "Společné";
}

// An unknown step gets the general word, so a new one in the report does not break the display.
std::string StepText(const std::string& step) {
    static const std::map<std::string, std::string> steps = {
        {"session", "Přihlášení"}, {"info", "Schránky"},      {"sync", "Seznam zpráv"},
        {"drafts", "Koncepty"},    {"body", "Text zprávy"},   {"attachment", "Soubor"},
        {"content", "Obsah"},      {"storage", "Úložiště"},   {"retry", "Opakování"},
        {"upload", "Nahrávání"},   {"apply", "Zápis změn"},   {"status", "Stav operací"}};
    const auto it = steps.find(step);
    return it != steps.end() ? it->second : "Synchronizace";
}

std::string ReasonText(const std::string& code) {
    // The lambda runs on the first call only; later calls reuse the finished table.
    static const std::map<std::string, std::string> reasons = [] {
        std::map<std::string, std::string> table;
        // Codes that share a description stand in one row, so their wording is kept in one place.
        const std::pair<std::vector<const char*>, const char*> rows[] = {
            {{"revision_scan"}, "Obnova přehledu hlaviček"},
            {{"revision_wait"}, "Čekání na novou revizi"},
            {{"success"}, "Požadavek dokončen"},
            {{"html_response"}, "Server vrátil stránku HTML"},
            {{"invalid_json"}, "Neplatná odpověď JSON"},
            {{"interrupted"}, "Přerušeno nebo vypršel limit"},
            {{"message_missing"}, "Zpráva už na serveru není"},
            {{"file_missing"}, "Soubor na serveru chybí"},
            {{"content_changed"}, "Obsah zprávy se změnil"},
            {{"file_unavailable"}, "Soubor není dostupný"},
            {{"body_unavailable"}, "Text zprávy není dostupný"},
            {{"corrupt_file"}, "Nesouhlasí kontrola souboru"},
            {{"invalid_file"}, "Neplatný soubor"},
            {{"unexpected_response"}, "Neočekávaná odpověď serveru"},
            {{"http_error"}, "Chyba požadavku na server"},
            {{"network"}, "Přerušení připojení"},
            {{"retry_requested"}, "Ruční opakování stažení"},
            {{"complete"}, "Synchronizace dokončena"},
            {{"auth_required", "session_expired", "csrf"}, "Je nutné obnovit přihlášení"},
            {{"timeout", "native_timeout"}, "Vypršel časový limit"},
            {{"storage", "location", "integrity"}, "Chyba místního úložiště"},
            {{"full", "quota"}, "Nedostatek volného místa"},
            {{"server_error", "internal_error", "service_unavailable", "unavailable", "temporary_error"},
             "Dočasná chyba služby"},
            {{"too_many_requests", "rate_limited"}, "Server omezuje požadavky"},
            {{"mail_revoked", "account_revoked", "access_denied", "read_only"}, "Omezení přístupu"},
            {{"folder_changed"}, "Seznam složek se změnil"},
            {{"selection_changed"}, "Změnil se výběr schránek"},
            {{"cursor_expired"}, "Platnost synchronizace vypršela"},
            {{"locked"}, "Místní pošta je uzamčená"},
            {{"busy"}, "Úložiště je zaneprázdněné"},
            {{"conflict"}, "Souběžná změna dat"},
            {{"identity_changed"}, "Změnil se přihlášený uživatel"},
            {{"unsupported"}, "Funkce není podporována"},
            {{"missing"}, "Položka nebyla nalezena"},
            {{"program_error"}, "Vnitřní chyba aplikace"},
            {{"unknown"}, "Neznámá příčina"},
            {{"invalid_method", "invalid_action", "invalid_origin"}, "Nepovolený požadavek"}};
        // Flattens the rows to one entry per code. emplace keeps an existing entry, so if a code
        // were listed twice, the earlier row would win.
        for (const auto& [codes, text] : rows)
            for (const char* c : codes) table.emplace(c, text);
        return table;
    }();
    const auto it = reasons.find(code);
    // The Events, Requests and Prior lists show the raw code beside this text, so an unknown code
    // can still be identified there.
    return it != reasons.end() ? it->second : "Chyba synchronizace";
}

}  // namespace lorivan::dialogs
