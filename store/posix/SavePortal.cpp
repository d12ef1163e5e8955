#include "store/SavePortal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "store/Sessions.h"

namespace lorivan::store {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// The portal answers its method at once (the dialog's answer comes as a signal); starting
// the portal service on demand may take a few seconds. A page waits 30 s for the store, so
// a bus that does not answer in time leaves saving to the main window.
constexpr int kCallTimeoutMs = 12000;
constexpr auto kAskWait = std::chrono::seconds(15);

// The session bus without autolaunching one: its address from the environment, else the
// user's bus socket.
std::string SessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    return "unix:path=" + socket;
}

// The portal's object path for a request of this connection with this token.
std::string RequestPath(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

bool CopyPreparedFile(const std::string& prepared, const std::string& target) {
    const int in = ::open(prepared.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    if (out >= 0 && ::close(out) != 0) ok = false;
    ::close(in);
    if (!ok && out >= 0) ::unlink(target.c_str());
    return ok;
}

void RemovePreparedFile(const std::string& prepared) {
    ::unlink(prepared.c_str());
    const std::size_t slash = prepared.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ::rmdir(prepared.substr(0, slash).c_str());
}

// The portal's thread: its own main context and loop, where every D-Bus call and every
// answer of the portal is handled. The store thread only hands requests over.
struct TSavePortal::TWorker {
    struct TPending {
        guint Subscription = 0;
        std::vector<TSaveItem> Items;
    };
    // One ask as both threads see it: the store thread may give up waiting, and then the
    // portal must not show its dialog as well as the main window.
    struct TAskState {
        std::mutex Lock;
        bool Abandoned = false;
        bool Committed = false;
        GCancellable* Cancel = g_cancellable_new();
        ~TAskState() { g_object_unref(Cancel); }
    };
    struct TAsk {
        TWorker* Worker;
        std::vector<TSaveItem> Items;
        std::shared_ptr<TAskState> State;
        std::promise<bool> Started;
    };

    GMainContext* Context = g_main_context_new();
    GMainLoop* Loop = g_main_loop_new(Context, FALSE);
    GDBusConnection* Bus = nullptr;
    std::map<std::string, TPending> Pending;  // by request path; worker thread only
    std::thread Thread;

    TWorker() {
        Thread = std::thread([this] {
            g_main_context_push_thread_default(Context);
            g_main_loop_run(Loop);
            Shutdown();
            g_main_context_pop_thread_default(Context);
        });
    }
    ~TWorker() {
        g_main_context_invoke(Context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, Loop);
        Thread.join();
        g_main_loop_unref(Loop);
        g_main_context_unref(Context);
    }

    bool Ask(const std::vector<TSaveItem>& items) {
        auto state = std::make_shared<TAskState>();
        auto* ask = new TAsk{this, items, state, {}};
        std::future<bool> started = ask->Started.get_future();
        g_main_context_invoke_full(
            Context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* a = static_cast<TAsk*>(data);
                a->Started.set_value(a->Worker->Start(std::move(a->Items), *a->State));
                return G_SOURCE_REMOVE;
            },
            ask, [](gpointer data) { delete static_cast<TAsk*>(data); });
        if (started.wait_for(kAskWait) == std::future_status::ready) return started.get();
        std::lock_guard lock(state->Lock);
        if (state->Committed) return true;
        state->Abandoned = true;
        g_cancellable_cancel(state->Cancel);
        return false;
    }

    bool Connect(GCancellable* cancel) {
        if (Bus && !g_dbus_connection_is_closed(Bus)) return true;
        if (Bus) g_object_unref(Bus);
        Bus = nullptr;
        const std::string address = SessionBusAddress();
        if (address.empty()) return false;
        Bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, nullptr);
        return Bus != nullptr;
    }

    guint Subscribe(const std::string& path) {
        return g_dbus_connection_signal_subscribe(Bus, kPortalName, kRequest, "Response", path.c_str(), nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, &TWorker::OnResponse, this, nullptr);
    }

    bool Start(std::vector<TSaveItem> items, TAskState& state) {
        if (items.empty() || !Connect(state.Cancel)) return false;
        const std::string token = "lorivan_" + RandomToken("");
        std::string path = RequestPath(Bus, token);
        // Subscribed before asking, so an answer that comes at once is not missed.
        guint subscription = Subscribe(path);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
        const bool one = items.size() == 1;
        if (one) {
            g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(items[0].Name.c_str()));
        } else {
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("aay"));
            for (const TSaveItem& item : items) g_variant_builder_add_value(&names, g_variant_new_bytestring(item.Name.c_str()));
            g_variant_builder_add(&options, "{sv}", "files", g_variant_builder_end(&names));
        }
        const char* title = one ? "Uložit přílohu" : "Uložit přílohy do složky";
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            Bus, kPortalName, kPortalPath, kChooser, one ? "SaveFile" : "SaveFiles",
            g_variant_new("(ssa{sv})", "", title, &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, state.Cancel, &error);
        if (!reply) {
            g_clear_error(&error);
            g_dbus_connection_signal_unsubscribe(Bus, subscription);
            return false;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        if (handle && path != handle) {
            // An older portal names the request its own way.
            g_dbus_connection_signal_unsubscribe(Bus, subscription);
            path = handle;
            subscription = Subscribe(path);
        }
        g_variant_unref(reply);
        {
            std::lock_guard lock(state.Lock);
            if (!state.Abandoned) {
                state.Committed = true;
                Pending[path] = TPending{subscription, std::move(items)};
                return true;
            }
        }
        // The store stopped waiting and handed the files to the main window: no second dialog.
        g_dbus_connection_signal_unsubscribe(Bus, subscription);
        CloseRequest(path);
        return false;
    }

    void CloseRequest(const std::string& path) {
        g_dbus_connection_call(Bus, kPortalName, path.c_str(), kRequest, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }

    static void OnResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
        auto* self = static_cast<TWorker*>(data);
        auto it = self->Pending.find(path);
        if (it == self->Pending.end() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        TPending pending = std::move(it->second);
        self->Pending.erase(it);
        g_dbus_connection_signal_unsubscribe(self->Bus, pending.Subscription);
        guint32 response = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        const gchar** uris = nullptr;
        if (response == 0 && results) g_variant_lookup(results, "uris", "^a&s", &uris);
        // Each file goes only where the user chose; a place that is not a local file is skipped.
        for (std::size_t i = 0; uris && uris[i] && i < pending.Items.size(); ++i) {
            gchar* target = g_filename_from_uri(uris[i], nullptr, nullptr);
            if (target && target[0] == '/') CopyPreparedFile(pending.Items[i].Prepared, target);
            g_free(target);
        }
        g_free(uris);
        if (results) g_variant_unref(results);
        for (const TSaveItem& item : pending.Items) RemovePreparedFile(item.Prepared);
    }

    // The store is ending: open dialogs are closed; the prepared files go with the private folder.
    void Shutdown() {
        if (!Bus) return;
        for (auto& [path, pending] : Pending) {
            g_dbus_connection_signal_unsubscribe(Bus, pending.Subscription);
            CloseRequest(path);
        }
        Pending.clear();
        g_dbus_connection_flush_sync(Bus, nullptr, nullptr);
        g_object_unref(Bus);
        Bus = nullptr;
    }
};

TSavePortal::TSavePortal() = default;
TSavePortal::~TSavePortal() = default;

bool TSavePortal::Ask(const std::vector<TSaveItem>& items) {
    if (SessionBusAddress().empty()) return false;
    if (!FWorker) FWorker = std::make_unique<TWorker>();
    return FWorker->Ask(items);
}

}  // namespace lorivan::store
