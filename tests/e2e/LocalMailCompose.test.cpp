// End to end: a reply with a file written in the local mail page while the server is out of
// reach. The program is quit and started again on the same data; the work copy comes back
// with its file, is queued for sending, and once the server answers the message is sent
// with the file's bytes unchanged.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/e2e/E2ERig.h"
#include "tests/e2e/PageSteps.h"

namespace lorivan::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kSubject = "Objednávka stolu – potvrzení termínu";
constexpr const char* kReply = "Děkuji, termín potvrzuji. Příloha: plánek.";

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Bytes of every value, several store parts long, so that part boundaries matter.
std::string FileBytes() {
    std::string bytes;
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 250000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes.push_back(static_cast<char>(x & 0xff));
    }
    return bytes;
}

std::string SavedLine(TClientRig& rig) {
    return rig.MustRun("return document.getElementById('saved')?.textContent || '';").get<std::string>();
}

TEST(LocalMailCompose, AReplyWithAFileWrittenOfflineComesBackAfterARestartAndIsSentLater) {
    TClientRig rig({"--messages", "10"});
    auto& server = rig.Server();
    server.Control("POST", "/mutate", {{"op", "add_message"}, {"account", "a1"}, {"folder", "f-inbox"},
                                       {"subject", kSubject}, {"text", "Dobrý den, potvrďte prosím termín."}});
    const std::string local = server.Origin() + "/ps/posta-offline/index.html";
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == local; }, 30000)) << rig.MainUrl();
    ASSERT_TRUE(SyncUntilReady(rig, 120));

    // The network goes.
    server.Control("POST", "/faults", {{"kind", "drop"}, {"target", "*"}, {"count", -1}});
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#grid') && !document.querySelector('#grid').hidden", 30000));
    rig.MustRun("const s = document.getElementById('search'); s.focus(); s.value = 'objednavka stolu';"
                "s.dispatchEvent(new Event('input', { bubbles: true }));"
                "s.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;");
    ASSERT_TRUE(PageUntil(rig, std::string("[...document.querySelectorAll('#list [tabindex]')].some((r) => r.textContent.includes(") +
                                   json(kSubject).dump() + "))", 20000));
    rig.MustRun("[...document.querySelectorAll('#list [tabindex]')].find((r) => r.textContent.includes(" + json(kSubject).dump() +
                ")).setAttribute('data-e2e', 'row'); return true;");
    ASSERT_TRUE(rig.Click("[data-e2e=row]"));
    ASSERT_TRUE(PageUntil(rig, "!document.getElementById('reply').disabled && (document.getElementById('detail').textContent || '').includes(" +
                                   json(kSubject).dump() + ")", 20000));

    // The reply: typed text and a file from the computer.
    ASSERT_TRUE(rig.Click("#reply"));
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#compose[open]') && document.activeElement.id === 'richText'", 20000));
    ASSERT_TRUE(rig.Type(kReply));
    const std::string bytes = FileBytes();
    const std::string path = rig.Home() + "/plánek.bin";
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_TRUE(rig.SetFiles("#fileInput", {path}));
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#attachments .compose-file')?.textContent === 'plánek.bin ×' && "
                               "document.getElementById('saved').textContent === 'Pracovní kopie v tomto zařízení'", 30000))
        << SavedLine(rig);
    const json copies = rig.MustRun("return await window.lvLocal.store('workList', { account: 'a1' });");
    ASSERT_EQ(copies.size(), 1u) << copies.dump();
    EXPECT_EQ(copies[0]["files"][0]["sha256"], Sha256Hex(bytes));

    // The program is quit and started again: the work copy reopens the editor.
    rig.Restart();
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == local; }, 30000)) << rig.MainUrl();
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#compose[open]') && "
                               "document.getElementById('saved').textContent === 'Obnovena pracovní kopie v tomto zařízení'", 60000));
    const json shown = rig.MustRun("return { subject: document.getElementById('subject').value, title: document.getElementById('compose-title').textContent,"
                                   " text: document.getElementById('richText').textContent,"
                                   " files: [...document.querySelectorAll('#attachments .compose-file')].map((b) => b.textContent) };");
    EXPECT_EQ(shown["subject"], std::string("Odp: ") + kSubject);
    EXPECT_EQ(shown["title"], "Odpovědět");
    EXPECT_EQ(shown["text"].get<std::string>().rfind(kReply, 0), 0u) << shown.dump();
    EXPECT_EQ(shown["files"], json::array({"plánek.bin ×"}));

    // Sent while still offline: it waits in the queue.
    const std::int64_t pendingBefore = Stats(rig).value("pendingCount", 0);
    ASSERT_TRUE(rig.Click("#send"));
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('.compose-ask[open] .primary')?.textContent === 'Zařadit do fronty'", 20000));
    ASSERT_TRUE(rig.Click(".compose-ask[open] .primary"));
    ASSERT_TRUE(PageUntil(rig, "document.getElementById('notice').textContent === 'Zpráva je ve frontě k odeslání.' && "
                               "!document.querySelector('#compose[open]')", 20000));
    EXPECT_GT(Stats(rig).value("pendingCount", 0), pendingBefore);
    EXPECT_EQ(rig.MustRun("return (await window.lvLocal.store('workList', { account: 'a1' })).length;"), 0);

    // The server answers again: a cycle uploads the file and sends the message.
    server.RawControl("DELETE", "/faults", "", true);
    json state;
    const auto sentThere = [&] {
        rig.Run("await window.Vantorelle.offline.sync({ reason: 'manual' }); return true;", 40000);
        state = server.Control("GET", "/state");
        for (const json& op : state["mail"]["accounts"]["a1"]["operations"])
            if (op.value("kind", "") == "send" && op["result"].value("state", "") == "sent") return true;
        return false;
    };
    ASSERT_TRUE(rig.PumpUntil(sentThere, 180000))
        << state["mail"]["accounts"]["a1"].dump() << "\n"
        << rig.MustRun("return { stats: await window.lvLocal.store('stats'), engine: await window.Vantorelle.offline.getState(),"
                       " queue: await window.lvLocal.store('deskPage', { account: 'a1', mode: 'queue', folder: '', query: '', starts: {}, limit: 100 }) };")
               .dump()
        << "\n" << rig.Maintenance("DIAGNOSTICS").value("report", json::object()).value("events", json::array()).dump();
    bool uploaded = false;
    for (const json& up : state["mail"]["accounts"]["a1"]["uploads"])
        uploaded |= up.value("sha256", "") == Sha256Hex(bytes) && up.value("bytes", 0) == static_cast<std::int64_t>(bytes.size());
    // The server checks every upload's digest, so the same digest and size is the same file.
    EXPECT_TRUE(uploaded) << state["mail"]["accounts"]["a1"]["uploads"].dump();
}

}  // namespace
}  // namespace lorivan::e2e
