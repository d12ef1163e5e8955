// End to end: the program's own parts (settings store, sealed login, TMailerForm, the offline
// hub with its built-in desktop bundle, the store process over pipes) in real headless
// Chromium against the substitute web mail server. The local mail page enrols by itself,
// makes the corpus available offline, replays a queued change, rides out server faults and
// waits for its moved data folder while it is unreachable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/E2ERig.h"

namespace lorivan::e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const char* kStats = "return await window.lvLocal.store('stats');";
const char* kState = "return await window.Vantorelle.offline.getState();";
// One look at the copy: the store's stats (or its error code) and the engine's state.
#define LV_LOOK                                                                                      \
    "const stats = await window.lvLocal.store('stats').catch((e) => ({ error: String(e && e.code) }));" \
    "return { result, stats, state: await window.Vantorelle.offline.getState() };"
const char* kSyncOnce = "const result = await window.Vantorelle.offline.sync({ reason: 'manual' });" LV_LOOK;
const char* kLookOnly = "const result = { status: 'not asked' };" LV_LOOK;
#undef LV_LOOK

// Asks for cycles, as the local mail interface does, until the store reports the copy
// ready with nothing missing and the engine's status is "ok". Returns the last stats.
// With `ask` false the page is only watched: its own triggers have to get it there.
// `results` receives the status of every cycle asked for.
json SyncUntilReady(TClientRig& rig, int seconds = 60, bool ask = true, std::vector<std::string>* results = nullptr) {
    json last;
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        auto answer = rig.Run(ask ? kSyncOnce : kLookOnly, 40000);
        if (answer && answer->value("ok", false)) {
            last = (*answer)["value"];
            seen.push_back(last["result"].value("status", "?") + "/" + last["state"].value("status", "?"));
            if (results) results->push_back(last["result"].value("status", "?"));
            const json& stats = last["stats"];
            if (stats.value("ready", false) && stats.value("missing", -1) == 0 &&
                last["state"].value("status", "") == "ok")
                return stats;
        }
        // After a failure the engine waits out its own back-off before the next cycle.
        rig.Pump(500);
    }
    std::string trail;
    for (auto& s : seen) trail += s + " ";
    ADD_FAILURE() << "not ready in " << seconds << " s; last: " << last.dump() << "; statuses: " << trail;
    return last;
}

// Sealed attachment and draft files of a data folder.
int BlobFiles(const std::string& folder) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder + "/blobs")) n += entry.is_regular_file();
    return n;
}

// Messages the store holds per mailbox, from the hub's maintenance INFO.
std::map<std::string, int> StoredMessages(TClientRig& rig) {
    std::map<std::string, int> counts;
    json info = rig.Maintenance("INFO");
    EXPECT_TRUE(info.value("ok", false)) << info.dump();
    for (const auto& row : info["result"]["rows"]) {
        int messages = row.value("messages", -1);
        if (messages >= 0) counts[row.value("name", row.dump())] = messages;
    }
    return counts;
}

// The first message of the main account's inbox, as the server has it now.
json ServerMessage(webmail::test::TWebmailProcess& server) {
    webmail::test::TMailClient client(server);
    EXPECT_TRUE(client.Login());
    client.Session();
    auto reply = client.Call("sync", {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"days", 0}, {"limit", 1}});
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    return reply.Json.at("upserts").at(0);
}

TEST(LocalMailSync, EnrolsSyncsReplaysRecoversAndWaitsForItsDataFolder) {
    TClientRig rig({"--messages", "40", "--large-attachment", "150000"});
    auto& server = rig.Server();
    const std::string local = server.Origin() + "/ps/posta-offline/index.html";

    // Start mode "offline": the main browser opens the local mail page from the built-in
    // desktop bundle, and the page's sync script opens (enrols) the local copy by itself.
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == local; }, 30000)) << rig.MainUrl();
    json start;
    ASSERT_TRUE(rig.PumpUntil([&] {
        auto answer = rig.Run("await window.lvLocal.init; " + std::string(kState), 5000);
        if (answer && answer->value("ok", false)) start = (*answer)["value"];
        return start.is_object();
    }, 60000));
    // Before any login the first enrolment meets the server's login wall; the page asks
    // the host for a background login ("SYNC_AUTH") instead of giving up.
    EXPECT_TRUE(start.value("status", "") == "auth_required" || start.value("status", "") == "offline") << start.dump();
    EXPECT_TRUE(rig.MustRun("return window.lvLocal.nativeShell;").get<bool>());

    // Nobody asks for a cycle: the host's background login (session browser) answers
    // "SYNC_AUTH" and calls sync "reauthenticated", which enrols and copies everything.
    json stats = SyncUntilReady(rig, 90, false);
    ASSERT_TRUE(stats.value("ready", false));
    EXPECT_EQ(stats.value("failed", -1), 0);
    EXPECT_GT(stats.value("usedBytes", 0), 0);
    EXPECT_EQ(rig.MustRun(kState).value("enabled", false), true) << "enrolled without being asked";
    const auto stored = StoredMessages(rig);
    for (auto& [name, n] : stored) std::cerr << "mailbox " << name << ": " << n << " messages\n";
    std::cerr << "ready: " << stats.dump() << "\n";
    EXPECT_GE(stored.size(), 3u) << "every account of the user has its mailbox";
    int total = 0;
    for (auto& [name, n] : stored) total += n;
    EXPECT_GE(total, 40);
    EXPECT_GE(server.Control("GET", "/state")["sessions"].get<int>(), 1);

    // A flag change queued locally goes to the server with the next cycle.
    const json message = ServerMessage(server);
    const bool wasRead = message.at("read").get<bool>();
    rig.MustRun("return await window.lvLocal.store('flag', { account: 'a1', operation: { op_id: crypto.randomUUID(),"
                " message_id: " + message.at("id").dump() + ", base_revision: " + message.at("revision").dump() +
                ", kind: 'set_read', value: " + (wasRead ? "false" : "true") + " } });");
    EXPECT_EQ(rig.MustRun(kStats)["pendingCount"], 1);
    SyncUntilReady(rig);
    EXPECT_EQ(rig.MustRun(kStats)["pendingCount"], 0);
    const json changed = ServerMessage(server);
    EXPECT_EQ(changed.at("id"), message.at("id"));
    EXPECT_EQ(changed.at("read").get<bool>(), !wasRead) << "the server applied the queued change";

    // Faults on the server: maintenance with Retry-After, an expired cursor, a dropped
    // connection. Each ends with the copy ready again and nothing lost.
    const json faults = json::array({
        {{"kind", "unavailable"}, {"target", "info"}, {"retry_after", 1}, {"count", 2}},
        {{"kind", "cursor_expired"}, {"target", "sync"}, {"account", "a1"}},
        {{"kind", "drop"}, {"target", "info"}},
    });
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.dump());
        server.Control("POST", "/faults", fault);
        std::vector<std::string> results;
        SyncUntilReady(rig, 60, true, &results);
        std::cerr << fault.value("kind", "") << ":";
        for (auto& r : results) std::cerr << " " << r;
        std::cerr << "\n";
        if (fault.value("kind", "") != "cursor_expired")
            EXPECT_NE(results.front(), "ok") << "the fault reached the cycle";
        EXPECT_EQ(server.Control("GET", "/state")["faults"], json::array()) << "the fault was met";
        server.Control("DELETE", "/faults");
        const json settled = rig.MustRun(kStats);
        EXPECT_EQ(settled.value("missing", -1), 0);
        EXPECT_EQ(settled.value("failed", -1), 0);
        EXPECT_EQ(StoredMessages(rig), stored) << "nothing lost";
    }
    const json position = rig.MustRun("return await window.lvLocal.store('position', { account: 'a1' });");
    EXPECT_EQ(position.value("rebuilding", true), false) << "the rebuild after the expired cursor finished";
    EXPECT_TRUE(position["cursor"].is_string());

    const int blobs = BlobFiles(rig.Hub()->DataFolder());
    EXPECT_GT(blobs, 0) << "attachments were downloaded";

    // The copy moves to a folder of the user's choice (as the options dialog does), which
    // ends the page's handle; the reloaded page opens the moved copy.
    const std::string parent = rig.Home() + "/elsewhere";
    fs::create_directories(parent);
    const json moved = rig.Maintenance("MOVE:" + parent, 60000);
    ASSERT_TRUE(moved.value("ok", false)) << moved.dump();
    const std::string movedFolder = rig.Hub()->DataFolder();
    ASSERT_EQ(fs::path(movedFolder).parent_path().string(), parent);
    EXPECT_TRUE(fs::exists(rig.Hub()->DefaultDataFolder() + ".location")) << "the location file names the moved copy";
    EXPECT_FALSE(fs::exists(rig.Hub()->DefaultDataFolder())) << "the old folder is cleaned up";
    ASSERT_TRUE(rig.ReloadMain()) << "the reloaded page never answered";
    json reopened;
    ASSERT_TRUE(rig.PumpUntil([&] {
        auto answer = rig.Run("await window.lvLocal.init; " + std::string(kState), 5000);
        if (answer && answer->value("ok", false)) reopened = (*answer)["value"];
        return reopened.is_object();
    }, 60000));
    // The reopened copy is usable: the page's own start-up cycle may already have run.
    EXPECT_TRUE(reopened.value("status", "") == "offline" || reopened.value("status", "") == "ok") << reopened.dump();
    SyncUntilReady(rig);
    EXPECT_EQ(StoredMessages(rig), stored);
    EXPECT_EQ(BlobFiles(movedFolder), blobs) << "every attachment moved with the copy";

    // The moved folder becomes unreachable: the status turns to "location" and cycles wait.
    fs::rename(movedFolder, movedFolder + ".away");
    json away;
    rig.PumpUntil([&] {
        auto answer = rig.Run(kSyncOnce, 20000);
        if (answer && answer->value("ok", false)) away = (*answer)["value"];
        return away["state"].value("status", "") == "location";
    }, 30000);
    EXPECT_EQ(away["state"].value("status", ""), "location") << away.dump();
    std::cerr << "away: " << away.dump() << "\n";
    EXPECT_EQ(rig.MustRun("return window.VantorelleLorivanOffline.storagePaused;"), true);
    EXPECT_EQ(rig.MustRun("return await window.Vantorelle.offline.sync({ reason: 'manual' });"),
              json({{"status", "deferred"}}));

    // It comes back: the host's probe resumes the channel and the engine cycles again.
    fs::rename(movedFolder + ".away", movedFolder);
    json back;
    rig.PumpUntil([&] {
        auto answer = rig.Run(kState, 5000);
        if (answer && answer->value("ok", false)) back = (*answer)["value"];
        return back.value("status", "") == "ok";
    }, 60000);
    EXPECT_EQ(back.value("status", ""), "ok") << back.dump();
    std::cerr << "back: " << back.dump() << "\n";
    const json resumed = SyncUntilReady(rig);
    EXPECT_EQ(resumed.value("missing", -1), 0);
    EXPECT_EQ(StoredMessages(rig), stored);
    EXPECT_EQ(BlobFiles(movedFolder), blobs);

    // Nothing written by the client for this run holds the password in the clear.
    rig.Stop();
    for (const auto& entry : fs::recursive_directory_iterator(rig.Home())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find(server.Password()), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace lorivan::e2e
