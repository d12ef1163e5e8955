// The raw-data resources built into the program: both signed bundles with their
// manifests, the two public keys and the two sync script adapters.
#pragma once

#include "offline/Shell.h"

namespace lorivan::offline {

const IRawResources& BuiltinResources();

}  // namespace lorivan::offline
