// The seam objects handed to the host: browsers, frames, components, the runtime.
#pragma once

#include <memory>

#include "platform/Runtime.h"
#include "platform/cdp/CdpState.h"

namespace lorivan::platform::cdp {

class TCdpCore;

std::shared_ptr<IBrowser> MakeBrowserObject(std::weak_ptr<TCdpCore> core, const TargetPtr& target);

}  // namespace lorivan::platform::cdp
