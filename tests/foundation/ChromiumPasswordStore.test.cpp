// Chromium's password store follows the desktop: the Secret Service when its name is on the
// session bus, "basic" without it or without a bus.
#include "platform/linux/ChromiumPasswordStore.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/fakes/PrivateBus.h"

namespace lorivan::platform::linux_ {
namespace {

using fakes::TPrivateBus;

// Points the session bus at `address` (or nowhere) for the test's duration.
class TSessionBusAddress {
public:
    explicit TSessionBusAddress(const char* address) {
        // The old value is copied before the variable is changed, because the pointer from getenv
        // may not outlive setenv.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) FOld = old;
        // Kept apart from FOld so that a variable that was set but empty is restored as empty and
        // not removed.
        FHad = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
        if (address)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~TSessionBusAddress() {
        if (FHad)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", FOld.c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    std::string FOld;
    bool FHad = false;
};

// A client of the bus that owns the Secret Service's name while it lives.
class TSecretsOwner {
public:
    // Opens a connection of its own instead of GLib's shared one, so that closing it affects
    // nobody else on the bus.
    explicit TSecretsOwner(const std::string& address) {
        GError* error = nullptr;
        FBus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!FBus) throw std::runtime_error(error ? error->message : "bus");
        // The call waits for the bus to reply, so the request has been handled before the
        // constructor returns and a test can check at once.
        GVariant* owned = g_dbus_connection_call_sync(
            FBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        if (!owned) throw std::runtime_error(error ? error->message : "RequestName");
        g_variant_unref(owned);
    }
    ~TSecretsOwner() {
        // The bus releases a name when its owner disconnects. Closing synchronously comes before
        // the unref, which by itself would not close the connection if something else still held a
        // reference.
        g_dbus_connection_close_sync(FBus, nullptr, nullptr);
        g_object_unref(FBus);
    }
    // A copy would close and release the same connection twice.
    TSecretsOwner(const TSecretsOwner&) = delete;
    TSecretsOwner& operator=(const TSecretsOwner&) = delete;

private:
    GDBusConnection* FBus = nullptr;
};

TEST(ChromiumPasswordStore, TheSecretServiceWhenItsNameIsOnTheSessionBus) {
    TPrivateBus bus;
    // Declared after the bus, so the old address is back before the bus goes away.
    TSessionBusAddress pointed(bus.Address().c_str());
    EXPECT_FALSE(SecretServiceReachable());
    EXPECT_EQ(ChromiumPasswordStore(), "basic") << "nobody owns the name and nothing can start it";
    {
        TSecretsOwner service(bus.Address());
        EXPECT_TRUE(SecretServiceReachable());
        EXPECT_EQ(ChromiumPasswordStore(), "gnome-libsecret");
    }
    // The same address now gives another answer than a moment ago, so the result must be worked
    // out on each call and not remembered.
    EXPECT_EQ(ChromiumPasswordStore(), "basic") << "the service went away";
}

TEST(ChromiumPasswordStore, BasicWithoutABusOrWithABusThatNeverAnswers) {
    {
        // Each address has its own block, so the earlier value is restored before the next one is
        // put in place.
        TSessionBusAddress none(nullptr);
        EXPECT_EQ(ChromiumPasswordStore(), "basic");
    }
    {
        // The address is well formed but no socket exists there, so connecting fails, unlike the
        // case above with no address at all.
        TSessionBusAddress nowhere("unix:path=/nonexistent/lorivan-test-bus");
        EXPECT_EQ(ChromiumPasswordStore(), "basic");
    }
    TPrivateBus silent(false);
    TSessionBusAddress pointed(silent.Address().c_str());
    EXPECT_EQ(ChromiumPasswordStore(300), "basic");
}

}  // namespace
}  // namespace lorivan::platform::linux_
