#include "platform/linux/NetworkManager.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/PrivateBus.h"

namespace lorivan::platform::linux_ {

namespace {
constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";

constexpr std::uint32_t kConnectivityNone = 1;
constexpr std::uint32_t kStateConnectedLocal = 50;

// One property of the manager object as an unsigned number.
std::optional<std::uint32_t> Property(GDBusConnection* bus, const char* name, int timeoutMs) {
    GError* error = nullptr;
    TVariantPtr reply(g_dbus_connection_call_sync(
        bus, kService, kPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"),
        // Never start NetworkManager just to ask it.
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error));
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    TVariantPtr value(boxed);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(value.get());
}
}  // namespace

bool ConnectedByNetworkManager(const TNetworkManagerReading& reading) {
    if (reading.Connectivity == kConnectivityNone) return false;
    return reading.State >= kStateConnectedLocal;
}

namespace {
std::optional<TNetworkManagerReading> ReadOnce(int timeoutMs) {
    const TPrivateBus bus = OpenPrivateBus(G_BUS_TYPE_SYSTEM);
    if (!bus) return std::nullopt;
    const auto state = Property(bus.get(), "State", timeoutMs);
    std::optional<TNetworkManagerReading> reading;
    if (state) {
        TNetworkManagerReading r;
        r.State = *state;
        // Older versions have no connectivity property: its reading stays "unknown".
        r.Connectivity = Property(bus.get(), "Connectivity", timeoutMs).value_or(0);
        reading = r;
    }
    return reading;
}

}  // namespace

std::optional<TNetworkManagerReading> ReadNetworkManager(int timeoutMs) {
    // Connecting includes the bus's greeting, which has a time limit of 25 s of its own and
    // ignores cancelling; the caller (the window thread) waits for the reading only as long
    // as its own limit allows, and a late reading is dropped with the thread that made it.
    struct TAttempt {
        std::mutex Lock;
        std::condition_variable Finished;
        bool Done = false;
        std::optional<TNetworkManagerReading> Reading;
    };
    auto attempt = std::make_shared<TAttempt>();
    std::thread([attempt, timeoutMs] {
        auto reading = ReadOnce(timeoutMs);
        std::lock_guard held(attempt->Lock);
        attempt->Reading = reading;
        attempt->Done = true;
        attempt->Finished.notify_all();
    }).detach();
    std::unique_lock held(attempt->Lock);
    // The greeting and the two properties, each within the limit.
    if (!attempt->Finished.wait_for(held, std::chrono::milliseconds(3 * timeoutMs), [&] { return attempt->Done; }))
        return std::nullopt;
    return attempt->Reading;
}

}  // namespace lorivan::platform::linux_
