// Steps the end-to-end tests take in the local mail page through the rig's probe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/E2ERig.h"

namespace lorivan::e2e {

// Pumps the window until the page expression `condition` is truthy; false after `ms`.
bool PageUntil(TClientRig& rig, const std::string& condition, int ms);
// The store's `stats` as the page gets them.
nlohmann::json Stats(TClientRig& rig);
// Asks for cycles until the copy is complete (ready, nothing missing, status "ok"); false,
// with the last look as a test failure, when that does not happen within `seconds`.
bool SyncUntilReady(TClientRig& rig, int seconds);

}  // namespace lorivan::e2e
