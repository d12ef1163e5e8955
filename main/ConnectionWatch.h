// The connection watch: the script that watches the web mail page from inside, the offer of
// the local mail after a lost connection, and the host's calls into the page.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Toolkit.h"

namespace lorivan::main {

// The offer's texts and how long it is held back after it was answered.
inline constexpr const char* kOfferCaption = "Lorivan \u2013 ztr\u00e1ta p\u0159ipojen\u00ed";
inline constexpr const char* kOfferText =
    "Spojení s poštovním serverem se přerušilo.\r\n"
    "Chcete otevřít místní poštu? Po připojení se změny automaticky synchronizují.\r\n\r\n"
    "Před přepnutím uložte případnou rozepsanou online zprávu.";
inline constexpr const char* kOfferYes = "Otevřít místní poštu";
inline constexpr const char* kOfferNo = "Zůstat online";
inline constexpr std::uint64_t kOfferHoldBackMs = 15000;

// The question as the toolkit shows it: No is the default, so Enter keeps the web mail.
platform::TQuestionDialog OfferQuestion();

// The watch script, run in the main frame after every successful load of a "web" page. It
// reports the sync state as "SYNC_STATE/…" packets, asks for a background login
// ("SYNC_AUTH"), keeps the local copy synchronising and reports a lost connection
// ("NET_LOST"): every 20 s it synchronises, and an "offline" state that stays for 2.5 s
// counts as lost. It runs once per page.
const std::string& WatchScript();

// The host's calls into the page; a page without the function is left alone.
std::string PageSyncScript(const std::string& reason);
inline constexpr const char* kAppResumeScript =
    "window.Vantorelle?.refreshMailbox?.({reason:\"app-resume\"})";

// Whether the question may be asked now, and its hold-back once it was answered (window
// thread). Open while the question is shown; closed and held back until NextOffer.
class TOfferGate {
public:
    bool Open() const { return FOpen; }
    std::uint64_t NextOffer() const { return FNextOffer; }
    bool HeldBack(std::uint64_t now) const { return now < FNextOffer; }
    void Begin() { FOpen = true; }
    void End(std::uint64_t now) {
        FNextOffer = now + kOfferHoldBackMs;
        FOpen = false;
    }

private:
    bool FOpen = false;
    std::uint64_t FNextOffer = 0;
};

}  // namespace lorivan::main
