// A private D-Bus connection of our own, for a short question to the system or session bus:
// the shared connection would outlive the caller and could be closed under another user of
// the bus. Closed and released when it goes away.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace lorivan::platform::linux_ {

struct TBusClose {
    void operator()(GDBusConnection* bus) const {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
};
using TPrivateBus = std::unique_ptr<GDBusConnection, TBusClose>;

struct TVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using TVariantPtr = std::unique_ptr<GVariant, TVariantUnref>;

// Null when the bus is not there or does not take the connection.
TPrivateBus OpenPrivateBus(GBusType type);

}  // namespace lorivan::platform::linux_
