// This computer's preferences per account, kept whole in the common database (table
// `local_prefs`, made by the local mail interface's schema).
#include "store/LocalPrefs.h"

namespace lorivan::store {

namespace {

std::string Normalised(std::string address) {
    const std::size_t start = address.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    address = address.substr(start, address.find_last_not_of(" \t\r\n") - start + 1);
    for (char& c : address)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return address;
}

}  // namespace

TJson LoadLocalPrefs(TAccount& account, const std::string& accountId) {
    auto stmt = account.Common().Prepare("SELECT prefs FROM local_prefs WHERE account = ?1");
    stmt.Bind(1, accountId);
    if (!stmt.Step()) return TJson::object();
    // Parsing with exceptions off turns damaged text into a discarded value, which is no object,
    // so the caller gets an empty object instead of an error.
    TJson prefs = TJson::parse(stmt.Text(0), nullptr, false);
    return prefs.is_object() ? prefs : TJson::object();
}

// The stored object is replaced whole, not merged: to change one key, load, edit and save all of
// it, or the other keys are lost.
void SaveLocalPrefs(TAccount& account, const std::string& accountId, const TJson& prefs) {
    auto stmt = account.Common().Prepare(
        "INSERT INTO local_prefs(account, prefs) VALUES (?1, ?2)"
        " ON CONFLICT(account) DO UPDATE SET prefs = excluded.prefs");
    stmt.Bind(1, accountId).Bind(2, Dump(prefs)).Run();
}

bool IsTrustedSender(TAccount& account, const std::string& accountId, const std::string& address) {
    const std::string wanted = Normalised(address);
    // Without this, a blank address would match a blank entry in the list.
    if (wanted.empty()) return false;
    const TJson prefs = LoadLocalPrefs(account, accountId);
    auto trusted = prefs.find("trusted");
    if (trusted == prefs.end() || !trusted->is_array()) return false;
    // Entries are normalised here as well, so they match however they were stored; those that are
    // not strings are skipped.
    for (const TJson& entry : *trusted)
        if (entry.is_string() && Normalised(entry.get<std::string>()) == wanted) return true;
    return false;
}

}  // namespace lorivan::store
