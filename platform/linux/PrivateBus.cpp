/*
 * Looks up the address of the requested bus and opens a separate connection to it, returning null
 * with the error freed when either step fails.
 */
#include "platform/linux/PrivateBus.h"

namespace lorivan::platform::linux_ {

TPrivateBus OpenPrivateBus(GBusType type) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return nullptr;
    }
    TPrivateBus bus(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return nullptr;
    }
    // With exit-on-close off, losing the bus does not end the whole process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

}  // namespace lorivan::platform::linux_
