#include "platform/linux/ChromiumPasswordStore.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/KeyStore.h"
#include "platform/linux/PrivateBus.h"

namespace lorivan::platform::linux_ {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// One call on the bus itself; null when it failed or did not answer in time.
TVariantPtr AskBus(GDBusConnection* bus, const char* method, GVariant* args,
                                                const char* replyType, int timeoutMs) {
    GError* error = nullptr;
    TVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error));
    g_clear_error(&error);
    return reply;
}

bool AskOnce(int timeoutMs) {
    const TPrivateBus bus = OpenPrivateBus(G_BUS_TYPE_SESSION);
    if (!bus) return false;
    bool reachable = false;
    if (auto owned = AskBus(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)", timeoutMs)) {
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        reachable = has;
    }
    // Not running yet, but the bus starts it on the first call (as it does for the keyring).
    if (!reachable) {
        if (auto names = AskBus(bus.get(), "ListActivatableNames", nullptr, "(as)", timeoutMs)) {
            GVariantIter* iter = nullptr;
            g_variant_get(names.get(), "(as)", &iter);
            const gchar* name = nullptr;
            while (!reachable && g_variant_iter_next(iter, "&s", &name)) reachable = std::strcmp(name, kSecretsName) == 0;
            g_variant_iter_free(iter);
        }
    }
    return reachable;
}

}  // namespace

bool SecretServiceReachable(int timeoutMs) {
    // As the program's own key store decides: no session bus address, no service to ask.
    if (!TSecretServiceKeyStore::SessionBusAvailable()) return false;
    // Connecting includes the bus's greeting, which ignores cancelling and has a limit of its
    // own; the caller waits only as long as its own limit, and a late answer is dropped with
    // the thread that got it.
    struct TAttempt {
        std::mutex Lock;
        std::condition_variable Finished;
        bool Done = false;
        bool Reachable = false;
    };
    auto attempt = std::make_shared<TAttempt>();
    std::thread([attempt, timeoutMs] {
        const bool reachable = AskOnce(timeoutMs);
        std::lock_guard held(attempt->Lock);
        attempt->Reachable = reachable;
        attempt->Done = true;
        attempt->Finished.notify_all();
    }).detach();
    std::unique_lock held(attempt->Lock);
    // The greeting and the two questions, each within the limit.
    if (!attempt->Finished.wait_for(held, std::chrono::milliseconds(3 * timeoutMs), [&] { return attempt->Done; }))
        return false;
    return attempt->Reachable;
}

std::string ChromiumPasswordStore(int timeoutMs) {
    return SecretServiceReachable(timeoutMs) ? kSecretServiceStore : kBasicStore;
}

}  // namespace lorivan::platform::linux_
