/*
 * Runs scripts in the page through the rig and looks at their JSON answers again and again until a
 * condition holds or the time is up. A missing answer or one without ok counts as "not yet", so a
 * page that is still loading does not end the wait.
 */
#include "tests/e2e/PageSteps.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lorivan::e2e {

using json = nlohmann::json;

bool PageUntil(TClientRig& rig, const std::string& condition, int ms) {
    return rig.PumpUntil([&] {
        auto answer = rig.Run("return !!(" + condition + ");", 5000);
        return answer && answer->value("ok", false) && (*answer)["value"] == true;
    }, ms);
}

json Stats(TClientRig& rig) { return rig.MustRun("return await window.lvLocal.store('stats');"); }

bool SyncUntilReady(TClientRig& rig, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    json last;
    // The time is checked only between rounds, so a round begun just before the end still runs to
    // its finish.
    while (std::chrono::steady_clock::now() < end) {
        auto answer = rig.Run("await window.Vantorelle.offline.sync({ reason: 'manual' });"
                              "const stats = await window.lvLocal.store('stats');"
                              "return { stats, state: await window.Vantorelle.offline.getState() };", 40000);
        if (answer && answer->value("ok", false)) {
            last = (*answer)["value"];
            // An absent `missing` reads as -1, not 0, and so cannot pass for a complete copy.
            if (last["stats"].value("ready", false) && last["stats"].value("missing", -1) == 0 &&
                last["state"].value("status", "") == "ok")
                return true;
        }
        rig.Pump(500);
    }
    ADD_FAILURE() << "not ready: " << last.dump();
    return false;
}

}  // namespace lorivan::e2e
