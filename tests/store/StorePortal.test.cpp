// Saving through the desktop's file chooser portal: a private session bus (dbus-daemon)
// with a fake portal in this process that answers as the user would, and the real store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/fakes/PrivateBus.h"
#include "tests/store/StoreFixture.h"

// Checks where saved attachments end up when the store hands the choice of place to a desktop
// portal, and what happens when it cannot. The fixture starts a private bus, then the fake portal
// on it, then the store with that bus address, and takes them down in the reverse order. A test
// sets the portal's answer first, then sends saveFiles through a page. The portal thread records
// the request and replies, and the test polls the output and private folders. The recorded
// requests and the pending answer are shared between the two threads under one lock.
extern char** environ;

namespace lorivan::store::test {
namespace {

// A file that is missing or cannot be opened reads as an empty string, so a test can poll a path
// before the store has created it.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// GLib allocates the encoded text, so it is copied into the string and then released with g_free.
std::string Base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = text;
    g_free(text);
    return out;
}

using fakes::TPrivateBus;

// GDBus checks incoming calls against this description before it calls OnCall, which can therefore
// unpack the parameters as two strings and a dictionary for both methods.
const char* kChooserXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFiles'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// What the fake portal was asked.
struct TAsked {
    std::string Method;
    std::vector<std::string> Names;  // current_name, or the files of SaveFiles
};

// The portal on the private bus, on a thread of its own. `Answer` decides per request:
// the URIs to report (empty with `Cancel` for a cancelled dialog), or a D-Bus error.
class TFakePortal {
public:
    // Fail wins over the other two fields. A default answer reports success with an empty list of
    // places.
    struct TAnswer {
        std::vector<std::string> Uris;
        bool Cancel = false;
        bool Fail = false;
    };

    // Starts the thread and returns once the portal is set up on the bus, or after twenty seconds
    // at the latest. The thread starts in the body, when the members it uses are already
    // initialised.
    explicit TFakePortal(const std::string& address) {
        FThread = std::thread([this, address] {
            // GDBus delivers object calls to the context that is the thread's default at
            // registration, so this has to come before the object is registered. It makes OnCall
            // run on this thread.
            g_main_context_push_thread_default(FContext);
            FBus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kChooserXml, nullptr);
            static const GDBusInterfaceVTable vtable = {&TFakePortal::OnCall, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a caller that finds the
            // portal by name also finds its object.
            g_dbus_connection_register_object(FBus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* owned = g_dbus_connection_call_sync(
                FBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (owned) g_variant_unref(owned);
            {
                // The flag changes under the lock that the waiting constructor holds while testing
                // it, so the wake-up cannot be lost. Calls that arrive before the loop runs wait
                // in the context.
                std::lock_guard lock(FLock);
                FReady = true;
            }
            FChanged.notify_all();
            g_main_loop_run(FLoop);
            g_object_unref(FBus);
            g_main_context_pop_thread_default(FContext);
        });
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, std::chrono::seconds(20), [this] { return FReady; });
    }
    ~TFakePortal() {
        // The quit is queued in the context rather than called from here. A direct quit made
        // before g_main_loop_run had started would be forgotten, and the join below would then
        // never return.
        g_main_context_invoke(FContext, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, FLoop);
        // The thread uses the loop and the context until its end, so they are released only after
        // the join.
        FThread.join();
        g_main_loop_unref(FLoop);
        g_main_context_unref(FContext);
    }

    // The answer stays in force for later requests until it is replaced. OnCall copies it when a
    // request arrives, so it must be set before saveFiles is called.
    void SetAnswer(TAnswer answer) {
        std::lock_guard lock(FLock);
        FAnswer = std::move(answer);
    }
    std::vector<TAsked> Asked() {
        std::lock_guard lock(FLock);
        return FAsked;
    }

private:
    static void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TFakePortal*>(data);
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        // The two strings are borrowed from the parameters, while the options come with a
        // reference of their own that is released below.
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
        TAsked asked{method, {}};
        const gchar* token = "t";
        // The token and the name point into the options, so the path must be built and the name
        // copied before the options are released. Without a handle_token the path ends in "t".
        g_variant_lookup(options, "handle_token", "&s", &token);
        const gchar* name = nullptr;
        if (g_variant_lookup(options, "current_name", "&s", &name)) asked.Names.push_back(name);
        if (GVariant* files = g_variant_lookup_value(options, "files", G_VARIANT_TYPE("aay"))) {
            for (gsize i = 0; i < g_variant_n_children(files); ++i) {
                GVariant* one = g_variant_get_child_value(files, i);
                // File names travel as byte strings, not as D-Bus strings. Each is copied before
                // its variant is released.
                asked.Names.push_back(g_variant_get_bytestring(one));
                g_variant_unref(one);
            }
            g_variant_unref(files);
        }
        TAnswer answer;
        {
            // The request is recorded before the answer is applied, so refused and cancelled
            // requests count in Asked too.
            std::lock_guard lock(self->FLock);
            self->FAsked.push_back(asked);
            answer = self->FAnswer;
        }
        // The caller can work out this path in advance from its own bus name and token. Sender
        // ":1.42" with token "t" loses the colon and has its dot replaced, which gives
        // ".../request/1_42/t".
        std::string path = std::string("/org/freedesktop/portal/desktop/request/") + (sender + 1) + "/" + token;
        for (char& c : path)
            if (c == '.') c = '_';
        g_variant_unref(options);
        if (answer.Fail) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no chooser");
            return;
        }
        // The method returns the request path first and the outcome follows as a signal. Both use
        // the same connection, so the caller receives them in that order.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const std::string& uri : answer.Uris) g_variant_builder_add(&uris, "s", uri.c_str());
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
        // The signal goes to the caller alone. Code 0 means the user chose and 1 means the dialog
        // was cancelled; the places are sent in both cases, so a test can show that a cancelled
        // answer's places are ignored.
        g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", answer.Cancel ? 1u : 0u, &results), nullptr);
    }

    GMainContext* FContext = g_main_context_new();
    // Must be declared after FContext, because members are initialised in order of declaration and
    // the loop is created on that context.
    GMainLoop* FLoop = g_main_loop_new(FContext, FALSE);
    GDBusConnection* FBus = nullptr;
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FReady = false;
    TAnswer FAnswer;
    std::vector<TAsked> FAsked;
};

class Portal : public StoreTest {
protected:
    void SetUp() override {
        FRuntime = FHome.Root() + "/run";
        FOut = FHome.Root() + "/out";
        ::mkdir(FRuntime.c_str(), 0700);
        ::mkdir(FOut.c_str(), 0700);
        FBus = std::make_unique<TPrivateBus>();
        FPortal = std::make_unique<TFakePortal>(FBus->Address());
        Start();
    }
    void TearDown() override {
        FStore.reset();  // the store leaves the bus before it goes
        FPortal.reset();
        FBus.reset();
    }
    // Restarts only the store. The bus and the fake portal live on, so the requests recorded so
    // far still count afterwards.
    void Start(const std::string& portal = "1") {
        Restart({{"DBUS_SESSION_BUS_ADDRESS", FBus->Address()}, {"XDG_RUNTIME_DIR", FRuntime},
                 {"LORIVAN_STORE_SAVE_PORTAL", portal}});
    }
    // Enrols, stores one message with the attachments of kFiles, and uploads their contents. The
    // message goes in first because each blob refers to it by message, body revision and
    // attachment id.
    TPage Mail() {
        TPage page = Enrolled();
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        TJson attachments = TJson::array();
        for (const auto& [id, name] : kFiles)
            attachments.push_back({{"id", id}, {"name", name}, {"bytes", Bytes(id).size()}});
        const TJson message = {{"id", "m1"}, {"account_id", "acc1"}, {"folder_id", "inbox"}, {"revision", "r1"},
                               {"body_revision", "b1"}, {"date", "2026-01-02T03:04:05Z"}, {"attachments", attachments}};
        const TJson batch{{"account_id", "acc1"}, {"next_cursor", "c1"}, {"initial", true}, {"has_more", false},
                          {"upserts", {message}}};
        EXPECT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", nullptr}, {"batch", batch}}).Ok());
        for (const auto& [id, name] : kFiles) {
            const std::string bytes = Bytes(id);
            const TJson ref{{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", id}};
            // Size and digest are announced before the data and come from the same string: "a0"
            // has the 15 bytes "contents of a0" plus a newline. One append at offset 0 carries the
            // whole content.
            const TReply begin = page.Lease("beginBlob", {{"ref", ref}, {"bytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}});
            EXPECT_TRUE(page.Lease("appendBlob", {{"transfer", begin.Result()["transfer"]}, {"offset", 0},
                                                  {"data", Base64(bytes)}}).Ok());
            EXPECT_TRUE(page.Lease("finishBlob", {{"transfer", begin.Result()["transfer"]}}).Ok());
        }
        // Stands for the user's click. With "0" saveFiles answers "activation" instead.
        page.Activation = "1";
        return page;
    }
    static std::string Bytes(const std::string& id) { return "contents of " + id + "\n"; }
    // The order of the ids matters: the test with several files expects the first chosen place to
    // receive the first item.
    static TJson Items(std::initializer_list<const char*> ids) {
        TJson items = TJson::array();
        for (const char* id : ids) items.push_back({{"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", id}});
        return {{"account", "acc1"}, {"items", items}, {"drag", false}};
    }
    // The decrypted copies left in the private folder (the run's lock file aside).
    std::size_t PreparedLeft() {
        std::size_t count = 0;
        // If a path has no slash, find_last_of gives npos, and adding one wraps to 0, so the whole
        // path is compared.
        for (const auto& [path, bytes] : FilesBelow(FRuntime + "/lorivan-files"))
            if (path.substr(path.find_last_of('/') + 1) != ".lock") ++count;
        return count;
    }
    // Waits (bounded) until the portal's answer has been acted on.
    template <typename Done>
    static bool Eventually(Done done) {
        // The condition is tested before the deadline, so one that already holds returns at once,
        // and it is tested again after the last sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The name goes in unescaped, so callers pass it already percent-encoded when it needs that.
    std::string Uri(const std::string& name) const { return "file://" + FOut + "/" + name; }

    // The names cover a non-ASCII letter, a plain name and a leading dash. The portal is expected
    // to be offered the last one as "rf".
    const std::vector<std::pair<std::string, std::string>> kFiles = {
        {"a0", "zpráva.pdf"}, {"a1", "tabulka.ods"}, {"a2", "-rf"}};
    std::string FRuntime, FOut;
    std::unique_ptr<TPrivateBus> FBus;
    std::unique_ptr<TFakePortal> FPortal;
};

TEST_F(Portal, OneFileIsWrittenOnlyWhereTheUserChose) {
    TPage page = Mail();
    // The encoded name decodes to "vybráno zde.pdf": %C3%A1 is "á" in UTF-8 and %20 is a space.
    FPortal->SetAnswer({{Uri("vybr%C3%A1no%20zde.pdf")}});
    const TReply saved = page.Profile("saveFiles", Items({"a0"}));
    ASSERT_TRUE(saved.Ok()) << saved.Body.dump();
    EXPECT_EQ(saved.Head, "");  // the portal asks; the main window has nothing to do
    // Compares the content instead of waiting for the file to appear, so a half-written file does
    // not end the wait.
    ASSERT_TRUE(Eventually([&] { return ReadAll(FOut + "/vybráno zde.pdf") == Bytes("a0"); }));
    ASSERT_TRUE(Eventually([&] { return PreparedLeft() == 0; }));
    EXPECT_EQ(FilesBelow(FOut).size(), 1u);
    const std::vector<TAsked> asked = FPortal->Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Method, "SaveFile");
    EXPECT_EQ(asked[0].Names, (std::vector<std::string>{"zpráva.pdf"}));
}

TEST_F(Portal, SeveralFilesAreAskedForTogetherAndEachGoesToItsPlace) {
    TPage page = Mail();
    FPortal->SetAnswer({{Uri("1.pdf"), Uri("2.ods"), Uri("3")}});
    ASSERT_TRUE(page.Profile("saveFiles", Items({"a0", "a1", "a2"})).Ok());
    ASSERT_TRUE(Eventually([&] { return FilesBelow(FOut).size() == 3 && PreparedLeft() == 0; }));
    EXPECT_EQ(ReadAll(FOut + "/1.pdf"), Bytes("a0"));
    EXPECT_EQ(ReadAll(FOut + "/2.ods"), Bytes("a1"));
    EXPECT_EQ(ReadAll(FOut + "/3"), Bytes("a2"));
    const std::vector<TAsked> asked = FPortal->Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Method, "SaveFiles");
    EXPECT_EQ(asked[0].Names, (std::vector<std::string>{"zpráva.pdf", "tabulka.ods", "rf"}));
}

TEST_F(Portal, ACancelledDialogWritesNothingAndLeavesNoCopy) {
    TPage page = Mail();
    TFakePortal::TAnswer cancel;
    cancel.Uris = {Uri("never.pdf")};  // a cancelled answer's places are not used
    cancel.Cancel = true;
    FPortal->SetAnswer(cancel);
    ASSERT_TRUE(page.Profile("saveFiles", Items({"a0"})).Ok());
    // An empty private folder alone would prove nothing, as it is also empty before any copy is
    // prepared. The recorded request shows that the dialog was really reached.
    ASSERT_TRUE(Eventually([&] { return !FPortal->Asked().empty() && PreparedLeft() == 0; }));
    EXPECT_TRUE(FilesBelow(FOut).empty());
    // Without the user's click the portal is not even asked.
    page.Activation = "0";
    EXPECT_EQ(page.Profile("saveFiles", Items({"a0"})).Code(), "activation");
    EXPECT_EQ(FPortal->Asked().size(), 1u);
}

TEST_F(Portal, APortalThatRefusesOrIsSwitchedOffLeavesSavingToTheMainWindow) {
    TPage page = Mail();
    TFakePortal::TAnswer refuse;
    refuse.Fail = true;
    FPortal->SetAnswer(refuse);
    const TReply refused = page.Profile("saveFiles", Items({"a0"}));
    ASSERT_TRUE(refused.Ok()) << refused.Body.dump();
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "save/".
    EXPECT_EQ(refused.Head.rfind("save/", 0), 0u);
    EXPECT_EQ(PreparedLeft(), 1u);  // kept for the main window

    Start("0");
    // The portal is still running and would now accept, so only the switch keeps the store from
    // asking. The count of 1 below is the refused request from before the restart.
    FPortal->SetAnswer({{Uri("x.pdf")}});
    TPage again = Unlocked();
    again.Activation = "1";
    const TReply off = again.Profile("saveFiles", Items({"a1"}));
    ASSERT_TRUE(off.Ok()) << off.Body.dump();
    EXPECT_EQ(off.Head.rfind("save/", 0), 0u);
    EXPECT_EQ(FPortal->Asked().size(), 1u);
    EXPECT_TRUE(FilesBelow(FOut).empty());
}

TEST_F(Portal, ABusThatNeverAnswersLeavesSavingToTheMainWindowInTime) {
    TPage page = Mail();
    // A socket that takes connections and never speaks.
    const std::string path = FHome.Root() + "/mute-bus";
    // The socket listens but nothing accepts. The kernel still completes connections from the
    // backlog, so the store connects and then waits for a bus greeting that never comes.
    const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mute, 8), 0);
    Restart({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}, {"XDG_RUNTIME_DIR", FRuntime}});
    TPage again = Unlocked();
    again.Activation = "1";
    // Without giving up on the bus the store would never answer this call.
    const TReply reply = again.Profile("saveFiles", Items({"a0"}));
    ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
    EXPECT_EQ(reply.Head.rfind("save/", 0), 0u);
    // The store goes on answering.
    EXPECT_TRUE(again.Profile("stats").Ok());
    ::close(mute);
}

}  // namespace
}  // namespace lorivan::store::test
