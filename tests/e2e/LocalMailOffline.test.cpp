// End to end: the local mail interface with the server out of reach. After the corpus is
// copied, every request to the web mail fails at the connection; the user reads, searches,
// flags and opens a message in its own window from the local copy alone, and the flag
// reaches the server once it answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "tests/e2e/E2ERig.h"
#include "tests/e2e/PageSteps.h"

namespace lorivan::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kSubject = "Škoda Octavia – servisní prohlídka";
constexpr const char* kBodyText = "Vůz je připraven k vyzvednutí.";

// Marks the list row of the test's message for a click; false when the list lacks it.
bool MarkRow(TClientRig& rig) {
    return rig.MustRun("const row = [...document.querySelectorAll('#list [tabindex]')].find((r) => r.textContent.includes(" +
                       json(kSubject).dump() + ")); if (!row) return false; row.setAttribute('data-e2e', 'row'); return true;")
        .get<bool>();
}

// The server's view of one message of the main account.
json ServerMessage(webmail::test::TWebmailProcess& server, const std::string& id) {
    webmail::test::TMailClient client(server);
    EXPECT_TRUE(client.Login());
    client.Session();
    auto reply = client.Call("sync", {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"days", 0}, {"limit", 500}});
    for (const auto& m : reply.Json.value("upserts", json::array()))
        if (m.value("id", "") == id) return m;
    return json();
}

TEST(LocalMailOffline, ReadsSearchesFlagsAndOpensADetailWindowWithTheServerOutOfReach) {
    TClientRig rig({"--messages", "40"});
    auto& server = rig.Server();
    const json added = server.Control("POST", "/mutate",
                                      {{"op", "add_message"}, {"account", "a1"}, {"folder", "f-inbox"},
                                       {"subject", kSubject}, {"text", kBodyText}});
    const std::string id = added.value("id", added.value("message_id", "n0"));
    const std::string local = server.Origin() + "/ps/posta-offline/index.html";
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == local; }, 30000)) << rig.MainUrl();
    ASSERT_TRUE(SyncUntilReady(rig, 120));

    // The network goes: every request to the web mail's server ends at the connection.
    server.Control("POST", "/faults", {{"kind", "drop"}, {"target", "*"}, {"count", -1}});

    // The page shows the stored mail; a search without diacritics finds the Czech subject.
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#grid') && !document.querySelector('#grid').hidden", 30000));
    rig.MustRun("const s = document.getElementById('search'); s.focus(); s.value = 'skoda';"
                "s.dispatchEvent(new Event('input', { bubbles: true }));"
                "s.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;");
    ASSERT_TRUE(PageUntil(rig, std::string("document.getElementById('list').textContent.includes(") +
                                   json(kSubject).dump() + ")", 20000))
        << rig.MustRun("return document.getElementById('list').textContent;").dump();

    // A click on the row shows the message in the reading pane from the local copy.
    // The list may render once more after the search (its input and its Enter each ask), which
    // replaces the marked row under the click: the row is marked and clicked again until the
    // pane shows the message.
    const std::string shown = "document.getElementById('detail').textContent.includes(" + json(kSubject).dump() + ")";
    ASSERT_TRUE(rig.PumpUntil([&] {
        return MarkRow(rig) && rig.Click("[data-e2e=row]") && PageUntil(rig, shown, 5000);
    }, 40000));
    ASSERT_TRUE(PageUntil(rig, std::string("[...document.querySelectorAll('#detail iframe, #detail *')].some((e) => "
                                           "(e.srcdoc || e.textContent || '').includes(") +
                                   json(kBodyText).dump() + "))", 20000))
        << rig.MustRun("return document.getElementById('detail').innerHTML.slice(0, 2000);").dump();

    // A double click opens the message in a detail window of its own, read from the copy.
    ASSERT_TRUE(rig.Click("[data-e2e=row]", 2));
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.LocalDetails() == 1; }, 20000));
    const auto details = rig.DetailBrowsers();
    ASSERT_EQ(details.size(), 1u);
    ASSERT_TRUE(rig.PumpUntil([&] {
        return rig.EvalIn(details[0], "document.getElementById('detail')?.textContent || ''")
                   .get<std::string>().find(kSubject) != std::string::npos;
    }, 20000));
    EXPECT_TRUE(rig.EvalIn(details[0], "document.body.classList.contains('popup')").get<bool>());
    EXPECT_TRUE(rig.EvalIn(details[0], "document.getElementById('syncStrip').hidden").get<bool>());

    // Flagging works offline: the change waits in the queue.
    const std::int64_t pendingBefore = Stats(rig).value("pendingCount", 0);
    const bool wasRead = rig.MustRun("return (await window.lvLocal.store('detail', { account: 'a1', id: " +
                                     json(id).dump() + ", mode: 'mail' })).read;").get<bool>();
    ASSERT_TRUE(rig.Click(wasRead ? "#unread" : "#read"));
    ASSERT_TRUE(rig.PumpUntil([&] { return Stats(rig).value("pendingCount", 0) > pendingBefore; }, 20000));
    const json queue = rig.MustRun("return await window.lvLocal.store('deskPage', { account: 'a1', mode: 'queue', "
                                   "folder: '', query: '', starts: {}, limit: 100 });");
    EXPECT_GE(queue.value("total", 0), 1) << queue.dump();

    // The server answers again: the next cycle applies the flag there.
    server.RawControl("DELETE", "/faults", "", true);
    ASSERT_TRUE(rig.PumpUntil([&] {
        rig.Run("await window.Vantorelle.offline.sync({ reason: 'manual' }); return true;", 40000);
        return Stats(rig).value("pendingCount", -1) == pendingBefore;
    }, 90000)) << Stats(rig).dump();
    EXPECT_EQ(ServerMessage(server, id).value("read", wasRead), !wasRead);
}

}  // namespace
}  // namespace lorivan::e2e
