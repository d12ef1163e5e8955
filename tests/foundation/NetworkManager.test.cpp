// NetworkManager's connectivity as the Linux system reads it: the readings' meaning, and the
// properties read from a private bus standing in for the system bus, with a fake manager in
// this process; without the manager on the bus the interfaces decide.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/NetworkManager.h"
#include "tests/fakes/PrivateBus.h"

// Checks how a state and a connectivity number are judged, and how they are fetched over D-Bus.
// The bus tests start a private bus, point DBUS_SYSTEM_BUS_ADDRESS at it and then call
// ReadNetworkManager, which must find that bus or give no reading. A fake manager joins the same
// bus from a client connection and answers property reads on its own thread, so the test thread is
// free to block in the call. The address has to be set before the read, and the fake has to exist
// for as long as a reading is expected.
extern char** environ;

namespace lorivan::platform::linux_ {
namespace {

// The rows fix both edges: state 40 is not connected and 50 is. Connectivity 1 overrules even
// state 70, while 0 does not, so {70, 0} still counts as connected.
TEST(NetworkManagerReading, CountsAnyConnectedStateUnlessTheCheckFoundNoConnectivity) {
    struct TCase {
        std::uint32_t State, Connectivity;
        bool Connected;
    };
    const TCase cases[] = {
        {70, 4, true},  {70, 0, true},  {60, 3, true},  {50, 2, true}, {50, 0, true},
        {70, 1, false}, {40, 0, false}, {20, 0, false}, {10, 0, false}, {0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectedByNetworkManager({c.State, c.Connectivity}), c.Connected)
            << "state " << c.State << " connectivity " << c.Connectivity;
}

using fakes::TPrivateBus;

const char* kManagerXml =
    "<node><interface name='org.freedesktop.NetworkManager'>"
    "<property name='State' type='u' access='read'/>"
    "<property name='Connectivity' type='u' access='read'/>"
    "</interface></node>";

// The manager's object on the bus, served by a main loop on a thread of its own.
class TFakeManager {
public:
    TFakeManager(const std::string& address, std::uint32_t state, std::uint32_t connectivity)
        : FState(state), FConnectivity(connectivity) {
        FContext = g_main_context_new();
        FLoop = g_main_loop_new(FContext, FALSE);
        // GDBus dispatches an object's callbacks in the context that was thread-default when the
        // object was registered. Pushing FContext first makes GetProperty run in the loop started
        // below.
        g_main_context_push_thread_default(FContext);
        GError* error = nullptr;
        FBus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!FBus) throw std::runtime_error(error ? error->message : "bus");
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
        // Only the getter is filled in, because the XML declares two read-only properties and no
        // methods.
        static const GDBusInterfaceVTable vtable = {nullptr, &TFakeManager::GetProperty, nullptr, {}};
        FObject = g_dbus_connection_register_object(FBus, "/org/freedesktop/NetworkManager",
                                                    node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);
        // The name is claimed after the object is registered, so a client that finds the name
        // owned also finds the properties.
        GVariant* owned = g_dbus_connection_call_sync(
            FBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.NetworkManager", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        // Pushing also acquires the context for this thread. It must be popped here before the
        // loop thread can push and run it.
        g_main_context_pop_thread_default(FContext);
        FThread = std::thread([this] {
            g_main_context_push_thread_default(FContext);
            g_main_loop_run(FLoop);
            g_main_context_pop_thread_default(FContext);
        });
    }
    // The loop is stopped and joined first, so no getter can run while the object and the
    // connection are taken down. Closing the connection gives up the bus name, which lets a later
    // fake on the same bus claim it.
    ~TFakeManager() {
        g_main_loop_quit(FLoop);
        FThread.join();
        g_dbus_connection_unregister_object(FBus, FObject);
        g_dbus_connection_close_sync(FBus, nullptr, nullptr);
        g_object_unref(FBus);
        g_main_loop_unref(FLoop);
        g_main_context_unref(FContext);
    }
    // Counted on the loop thread and read by the test thread, hence atomic.
    std::atomic<int> Reads{0};

private:
    static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self) {
        // The pointer is the `this` handed over at registration.
        auto* manager = static_cast<TFakeManager*>(self);
        ++manager->Reads;
        return g_variant_new_uint32(std::string(name) == "State" ? manager->FState : manager->FConnectivity);
    }

    std::uint32_t FState, FConnectivity;
    GMainContext* FContext = nullptr;
    GMainLoop* FLoop = nullptr;
    GDBusConnection* FBus = nullptr;
    guint FObject = 0;
    std::thread FThread;
};

// Points the system bus at `address` for the test's duration.
class TSystemBusAddress {
public:
    explicit TSystemBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) FOld = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~TSystemBusAddress() {
        // Empty stands for "was not set", so the variable is removed instead of being left behind
        // with empty text.
        if (FOld.empty())
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", FOld.c_str(), 1);
    }

private:
    std::string FOld;
};

TEST(NetworkManagerBus, ReadsStateAndConnectivityFromTheManager) {
    TPrivateBus bus;
    TSystemBusAddress pointed(bus.Address());
    {
        TFakeManager manager(bus.Address(), 70, 4);
        const auto reading = ReadNetworkManager();
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->State, 70u);
        EXPECT_EQ(reading->Connectivity, 4u);
        // Two getter calls in all, which fits one read for each declared property.
        EXPECT_EQ(manager.Reads.load(), 2);
    }
    {
        // The first fake has been destroyed by now, so the name is free for this one.
        TFakeManager manager(bus.Address(), 20, 1);
        const auto reading = ReadNetworkManager();
        ASSERT_TRUE(reading);
        EXPECT_FALSE(ConnectedByNetworkManager(*reading));
    }
}

TEST(NetworkManagerBus, NoManagerOnTheBusOrNoBusLeavesItToTheInterfaces) {
    TPrivateBus bus;
    {
        TSystemBusAddress pointed(bus.Address());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(ReadNetworkManager());
        // Nobody owns the name: the bus answers at once, and nothing is started for it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // No socket exists at this path, so here the connection itself fails, not the lookup of the
    // name.
    TSystemBusAddress nowhere("unix:path=/nonexistent/lorivan-test-bus");
    EXPECT_FALSE(ReadNetworkManager());
}

TEST(NetworkManagerBus, ABusThatNeverAnswersIsGivenUpAfterTheTimeLimit) {
    TPrivateBus silent(false);
    TSystemBusAddress pointed(silent.Address());
    const auto started = std::chrono::steady_clock::now();
    // The limit is 300 ms. The ten seconds allowed below leave room for a slow machine and still
    // lie well under the bus's own timeout.
    EXPECT_FALSE(ReadNetworkManager(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
        << "the window thread would wait for the bus's own 25 s";
}

}  // namespace
}  // namespace lorivan::platform::linux_
