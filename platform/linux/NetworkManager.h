// The desktop's own view of connectivity: NetworkManager on the system bus, when it runs.
#pragma once

#include <cstdint>
#include <optional>

namespace lorivan::platform::linux_ {

// NetworkManager's readings (its NMState and NMConnectivityState numbers).
struct TNetworkManagerReading {
    std::uint32_t State = 0;         // 70 connected globally, 60 site, 50 local, 20 disconnected
    std::uint32_t Connectivity = 0;  // 4 full, 3 limited, 2 portal, 1 none, 0 unknown
};

// Whether the readings count as connected: a connectivity check that found none says no,
// otherwise any connected state (local networks included: the mail server may be one) says yes.
bool ConnectedByNetworkManager(const TNetworkManagerReading& reading);

// The readings from the system bus; nullopt when there is no system bus or NetworkManager is
// not on it (the interfaces are asked instead). Waits at most `timeoutMs` per call.
std::optional<TNetworkManagerReading> ReadNetworkManager(int timeoutMs = 500);

}  // namespace lorivan::platform::linux_
