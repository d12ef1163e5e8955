// The account, the data folder with its location file, and maintenance requests.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "offline/DataFolder.h"
#include "offline/OfflineHub.h"
#include "platform/linux/OpenSslCrypto.h"
#include "settings/Settings.h"
#include "tests/fakes/FakeRuntime.h"
#include "tests/fakes/FakeSystem.h"
#include "tests/hub/HubTestKit.h"

namespace lorivan::hubtest {
namespace {

namespace fs = std::filesystem;
using offline::TOfflineHub;

// Computes the expected scope directly with OpenSSL, so the tests do not take it from the hub. The
// result is 64 lower-case hex digits, and letter case matters because the tests compare it as a
// plain string.
std::string Sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // The high half of the byte goes first: 0xA7 gives "a7".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
        // local string. Path takes its own copy before the pattern goes out of scope.
        std::string pattern = (fs::temp_directory_path() / "lorivan-hub-XXXXXX").string();
        Path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The overload with an error code keeps the destructor from throwing on a failed removal,
        // so leftovers on disk do not fail a test.
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
    std::string Path;
};

// Missing parent folders are created and an existing file is replaced. The stream is a temporary,
// so the file is flushed and closed when the statement ends, and the next line of a test can
// already read it.
void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---- the account ----

TEST(Account, OriginAndScopeFollowTheUrlAndLogin) {
    platform::linux_::TOpenSslCrypto crypto;
    // The host is lowered, and the default port 443 and the path are dropped. The scope is the
    // hash of the origin, a line feed and the login.
    const auto account = offline::AccountOf("https://Mail.Example.CZ:443/ps/", "jana", crypto);
    EXPECT_EQ(account.Origin, "https://mail.example.cz");
    EXPECT_EQ(account.Scope, Sha256Hex("https://mail.example.cz\njana"));
    // Host letter case changes neither.
    EXPECT_EQ(offline::AccountOf("https://mail.example.cz/ps/", "jana", crypto), account);
    // A port other than the default stays in the origin and so leads to a different scope for the
    // same login.
    const auto other = offline::AccountOf("https://mail.example.cz:8443/", "jana", crypto);
    EXPECT_EQ(other.Origin, "https://mail.example.cz:8443");
    EXPECT_NE(other.Scope, account.Scope);
    // Without a login the origin is still known but the scope stays empty, whereas the plain http
    // address below yields neither.
    EXPECT_EQ(offline::AccountOf("https://mail.example.cz/", "", crypto),
              (offline::TAccount{"https://mail.example.cz", ""}));
    EXPECT_EQ(offline::AccountOf("http://mail.example.cz/", "jana", crypto), offline::TAccount{});
}

// ---- folders ----

struct TLocationCase {
    const char* Name;
    std::string Bytes;      // the location file; "%S" is replaced by the accepted folder
    bool Accepted;
};

class LocationFile : public ::testing::TestWithParam<TLocationCase> {};

// As long as a real scope, 64 characters. The folder name carries only the first 16, so the run of
// 'e' must play no part in the comparison.
const std::string kScope = "0123456789abcdef" + std::string(48, 'e');

// Writes the byte order mark FF FE, then each character as its low byte and a zero byte, so "A"
// becomes 41 00. This is right for ASCII input only.
std::string Utf16Le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST_P(LocationFile, IsAcceptedOnlyForAnAbsoluteLocalFolderOfTheRightName) {
    TempFolder temp;
    // The location file is a sibling of this folder: the same path with ".location" appended.
    // Neither this folder nor the one the file names is created here, so acceptance rests on the
    // text alone.
    const std::string defaultFolder = temp.Path + "/LorivanCEF/OfflineV1/" + kScope;
    std::string bytes = GetParam().Bytes;
    // Cases that need a fault inside the path, or UTF-16 bytes, spell the path out and have no
    // marker. The replacement uses upper-case digits while kScope is lower case, so the accepted
    // cases also show that the name is compared without regard to case.
    const auto marker = bytes.find("%S");
    if (marker != std::string::npos) bytes.replace(marker, 2, "/media/disk/Lorivan-0123456789ABCDEF");
    WriteFile(defaultFolder + ".location", bytes);
    const std::string folder = offline::ResolveDataFolder(defaultFolder);
    // A refused file gives an empty result, not the default folder.
    if (GetParam().Accepted)
        EXPECT_EQ(folder, "/media/disk/Lorivan-0123456789ABCDEF");
    else
        EXPECT_EQ(folder, "");
}

// In the unpaired surrogate case the bytes 00 D8 form the unit D800, which must be followed by a
// low surrogate but meets "/" instead. The explicit length 2 keeps its zero byte, and substr(2)
// cuts the second byte order mark. In the UTF-8 cases, C3 lacks its continuation byte and FF can
// never occur. Case names become part of the test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Hub, LocationFile,
    ::testing::Values(
        TLocationCase{"OtherLetterCase", "%S", true},
        TLocationCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF%S", true},
        TLocationCase{"Utf16ByteOrderMark", Utf16Le("/media/disk/Lorivan-0123456789ABCDEF"), true},
        TLocationCase{"TrailingLineFeed", "%S\n", false},
        TLocationCase{"TrailingCrLf", "%S\r\n", false},
        TLocationCase{"LineBreakInside", "/media/di\nsk/Lorivan-0123456789ABCDEF", false},
        TLocationCase{"UncLike", "//server/share/Lorivan-0123456789ABCDEF", false},
        TLocationCase{"Relative", "media/Lorivan-0123456789ABCDEF", false},
        TLocationCase{"DriveLetter", "D:\\Lorivan-0123456789ABCDEF", false},
        TLocationCase{"WrongName", "/media/disk/Lorivan-0123456789abcdee", false},
        TLocationCase{"NameTooLong", "/media/disk/Lorivan-0123456789abcdef0", false},
        TLocationCase{"TrailingSlash", "/media/disk/Lorivan-0123456789ABCDEF/", false},
        TLocationCase{"Empty", "", false},
        TLocationCase{"NotUtf8", "/media/\xC3/Lorivan-0123456789ABCDEF", false},
        // The store reads the file by the same rule: no part that does not name a folder.
        TLocationCase{"DotPart", "/media/./Lorivan-0123456789ABCDEF", false},
        TLocationCase{"DotDotPart", "/media/x/../Lorivan-0123456789ABCDEF", false},
        TLocationCase{"EmptyPart", "/media//Lorivan-0123456789ABCDEF", false},
        TLocationCase{"NotUtf8AfterByteOrderMark", "\xEF\xBB\xBF/media/\xFF/Lorivan-0123456789ABCDEF", false},
        TLocationCase{"Utf16UnpairedSurrogate", Utf16Le("/media/") + std::string("\x00\xD8", 2) +
                                                    Utf16Le("/Lorivan-0123456789ABCDEF").substr(2), false},
        TLocationCase{"Utf16WithDotDot", Utf16Le("/media/../Lorivan-0123456789ABCDEF"), false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(LocationFileExact, TheScopesOwnLettersAreAccepted) {
    EXPECT_TRUE(offline::IsAcceptedLocation("/media/disk/Lorivan-0123456789abcdef", kScope));
    // A folder directly under the root is accepted, but the root alone has no name to match
    // against the scope.
    EXPECT_TRUE(offline::IsAcceptedLocation("/Lorivan-0123456789abcdef", kScope));
    EXPECT_FALSE(offline::IsAcceptedLocation("/", kScope));
}

TEST(DataFolder, WithoutLocationFileTheDefaultFolderIsUsed) {
    TempFolder temp;
    const std::string defaultFolder = temp.Path + "/OfflineV1/" + kScope;
    // The default folder is returned although it does not exist yet; resolving does not create or
    // require it.
    EXPECT_EQ(offline::ResolveDataFolder(defaultFolder), defaultFolder);
    EXPECT_EQ(offline::ResolveDataFolder(""), "");
    // A location "file" that cannot be read as one.
    fs::create_directories(defaultFolder + ".location");
    // Something stands at the location path but gives no usable text, so the answer is empty. Only
    // a missing location file leads to the default folder.
    EXPECT_EQ(offline::ResolveDataFolder(defaultFolder), "");
}

// ---- the hub's account and maintenance operations ----

class HubAccount : public ::testing::Test {
protected:
    // The hub made here gets an empty QueueToMain, so a maintenance answer is readable as soon as
    // the store replies. The test that needs a main-thread queue builds its own hub.
    HubAccount() {
        System.SetLocalAppDataFolder(Temp.Path);
        Hub = MakeHub({});
    }

    // The hub receives plain pointers to the fixture's fakes and does not own them, so they must
    // outlive it.
    std::unique_ptr<TOfflineHub> MakeHub(std::function<void(std::function<void()>)> toMain) {
        offline::THubPlatform platform;
        platform.Runtime = &Runtime;
        platform.System = &System;
        platform.Crypto = &Crypto;
        platform.DataProtection = &Protection;
        platform.QueueToMain = std::move(toMain);
        // The capture copies the shared pointer, so whatever client the hub creates records into
        // the same book that Packets() and Last() read.
        platform.CreateStoreClient = [book = Store] {
            return std::make_unique<TRecordingStore>(book);
        };
        auto hub = std::make_unique<TOfflineHub>(
            std::move(platform),
            [this](platform::BrowserId id, const std::string& a) { Actions.push_back({id, a}); });
        // The probe needs a reference to the finished hub, so it can be attached only after
        // construction.
        hub->AttachShell(std::make_unique<TShellProbe>(*hub, Shell));
        return hub;
    }

    settings::TStartupSettings Settings(const std::string& url, const std::string& login) {
        settings::TStartupSettings s;
        s.Url = url;
        // The login is protected together with the URL given here and opens only with that URL. An
        // empty login leaves the field untouched, which stands for settings without an account.
        if (!login.empty())
            s.ProtectedLogin = settings::ProtectLogin(Protection, url, {login, "heslo"});
        return s;
    }

    std::vector<std::string> Packets() {
        std::lock_guard lock(Store->Lock);
        std::vector<std::string> out;
        for (const auto& p : Store->Sent) out.push_back(p.Packet);
        return out;
    }
    // Needs at least one recorded packet. It returns a copy, so a test can call Reply after the
    // store lock has been released.
    TSentPacket Last() {
        std::lock_guard lock(Store->Lock);
        return Store->Sent.back();
    }

    TempFolder Temp;
    fakes::TVirtualClock Clock;
    fakes::TFakeRuntime Runtime{Clock};
    fakes::TFakeSystem System{Clock};
    fakes::TFakeDataProtection Protection;
    platform::linux_::TOpenSslCrypto Crypto;
    std::shared_ptr<TRecordingStore::TBook> Store = std::make_shared<TRecordingStore::TBook>();
    std::shared_ptr<TShellProbe::TBook> Shell = std::make_shared<TShellProbe::TBook>();
    std::vector<std::pair<platform::BrowserId, std::string>> Actions;
    // Declared last and therefore destroyed first, while the fakes it points to and the temporary
    // folder still exist.
    std::unique_ptr<TOfflineHub> Hub;
};

TEST_F(HubAccount, SetAccountTakesOriginAndScopeFromTheSettings) {
    Hub->SetAccount(Settings("https://Mail.Example.cz/ps/", "jana"));
    EXPECT_EQ(Hub->Origin(), "https://mail.example.cz");
    EXPECT_EQ(Hub->Scope(), Sha256Hex("https://mail.example.cz\njana"));
    EXPECT_EQ(Shell->Origins, (std::vector<std::string>{"https://mail.example.cz"}));
    EXPECT_TRUE(Packets().empty()) << "no account was left";
    EXPECT_EQ(Hub->DefaultDataFolder(),
              Temp.Path + "/LorivanCEF/OfflineV1/" + Sha256Hex("https://mail.example.cz\njana"));
}

TEST_F(HubAccount, LoginThatDoesNotOpenGivesNoScope) {
    auto s = Settings("https://mail.example.cz/", "jana");
    s.Url = "https://mail.example.cz/ps/";  // the login was bound to another URL
    // Both URLs have the same origin and differ only in the path, yet the login no longer opens.
    // The origin comes from the URL alone and survives; the scope and the default folder need the
    // login.
    Hub->SetAccount(s);
    EXPECT_EQ(Hub->Origin(), "https://mail.example.cz");
    EXPECT_EQ(Hub->Scope(), "");
    EXPECT_EQ(Hub->DefaultDataFolder(), "");
}

TEST_F(HubAccount, UnchangedSettingsHaveNoEffect) {
    Hub->SetAccount(Settings("https://mail.example.cz/", "jana"));
    auto browser = std::make_shared<fakes::TFakeBrowser>(Runtime, 0, 4, false, 0, 0, "about:blank");
    auto frame = std::make_shared<TPageFrame>("f", "https://mail.example.cz/ps/posta-offline/index.html");
    const std::string token = "{11111111-2222-4333-8444-555555555555}";
    Hub->Receive(browser, frame, {offline::kOfflineMessage, {token, "", "0"}}, {});
    // The login is protected anew here, but it leads to the same origin and scope, so the document
    // registered above must stay and no LOCK may be sent.
    Hub->SetAccount(Settings("https://mail.example.cz/", "jana"));
    std::lock_guard lock(Hub->HubLock());
    EXPECT_NE(Hub->Document(4), nullptr);
    EXPECT_TRUE(Packets().empty());
}

TEST_F(HubAccount, LeavingAnAccountDropsDocumentsAndLocksTheOldScope) {
    Hub->SetAccount(Settings("https://mail.example.cz/", "jana"));
    const std::string oldScope = Hub->Scope();
    auto browser = std::make_shared<fakes::TFakeBrowser>(Runtime, 0, 4, false, 0, 0, "about:blank");
    auto frame = std::make_shared<TPageFrame>("f", "https://mail.example.cz/ps/posta-offline/index.html");
    const std::string token = "{11111111-2222-4333-8444-555555555555}";
    Hub->Receive(browser, frame, {offline::kOfflineMessage, {token, "", "0"}}, {});

    Hub->SetAccount(Settings("https://mail.example.cz/", "petr"));  // same origin, new login
    EXPECT_EQ(System.Signals(offline::DocumentEventName(token)), 1);
    {
        // The block releases the hub's lock before the test calls SetAccount again.
        std::lock_guard lock(Hub->HubLock());
        EXPECT_EQ(Hub->Document(4), nullptr);
    }
    // The LOCK must carry the scope that was left, although the hub already holds the new one when
    // the packet is checked.
    EXPECT_EQ(Packets(),
              (std::vector<std::string>{"LOCK||0||" + oldScope + "|https://mail.example.cz|"}));
    EXPECT_FALSE(Last().Reply);
    EXPECT_EQ(Hub->Scope(), Sha256Hex("https://mail.example.cz\npetr"));

    // Without a login no LOCK follows the next change, since there is no scope to leave.
    Hub->SetAccount(Settings("https://other.example.cz/", ""));
    Hub->SetAccount(Settings("https://third.example.cz/", ""));
    // The two packets are jana's LOCK and petr's LOCK; the step from one account without a login
    // to the next adds none.
    EXPECT_EQ(Packets().size(), 2u);
    EXPECT_EQ(Shell->Origins.back(), "https://third.example.cz");
}

TEST_F(HubAccount, FoldersFollowTheLocalAppDataFolder) {
    Hub->SetAccount(Settings("https://mail.example.cz/", "jana"));
    const std::string defaultFolder = Hub->DefaultDataFolder();
    EXPECT_EQ(Hub->DataFolder(), defaultFolder);
    EXPECT_EQ(Hub->FolderToShow(), defaultFolder);
    EXPECT_FALSE(Hub->Available());
    WriteFile(defaultFolder + "/profile.key", "k");
    // The key file alone makes the folder count as available, and the change is seen without
    // setting the account again.
    EXPECT_TRUE(Hub->Available());

    // Moved: the location file names the folder in use.
    const std::string moved = Temp.Path + "/elsewhere/Lorivan-" + Hub->Scope().substr(0, 16);
    WriteFile(defaultFolder + ".location", moved);
    EXPECT_EQ(Hub->DataFolder(), moved);
    EXPECT_FALSE(Hub->Available());
    WriteFile(moved + "/profile.key", "k");
    EXPECT_TRUE(Hub->Available());
    WriteFile(defaultFolder + ".location", moved + "\n");
    // One trailing line feed makes the location invalid. Both folders hold a key file by now, yet
    // neither is used.
    EXPECT_EQ(Hub->DataFolder(), "");
    EXPECT_FALSE(Hub->Available());

    System.SetLocalAppDataFolder("");
    EXPECT_EQ(Hub->DefaultDataFolder(), "");
    EXPECT_EQ(Hub->DataFolder(), "");
    EXPECT_FALSE(Hub->Available());
    // Maintenance still reaches the store.
    Hub->RequestMaintenance("INFO");
    EXPECT_EQ(Packets().back(), "MAINT_INFO||0||" + Hub->Scope() + "|https://mail.example.cz|");
}

TEST_F(HubAccount, MaintenanceWithoutScopeAnswersEmptyAtOnce) {
    auto reader = Hub->RequestMaintenance("INFO");
    // The reader has its answer on the first call, with no store reply and no pending task run in
    // between.
    EXPECT_EQ(reader(), R"({"ok":true,"result":{"state":"empty"}})");
    EXPECT_TRUE(Packets().empty());
}

struct TMaintenanceCase {
    const char* Name;
    std::string Command;
    std::string Packet;  // after the command field: "|0||scope|origin|payload" is appended
    std::string Payload;
    std::string Reply;
    std::string Answer;
    bool Locks;
};

// HubAccount already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HubMaintenance : public HubAccount, public ::testing::WithParamInterface<TMaintenanceCase> {};

TEST_P(HubMaintenance, SendsTheCommandAndAnswersOnce) {
    const auto& c = GetParam();
    Hub->SetAccount(Settings("https://mail.example.cz/", "jana"));
    auto reader = Hub->RequestMaintenance(c.Command);
    EXPECT_EQ(reader(), "") << "no answer before the reply";
    const auto sent = Last();
    // For "MOVE:/media/disk|x" the packet starts with MAINT_MOVE and ends with "/media/disk|x":
    // the text after the colon is the payload, and its own bar is passed on unchanged.
    EXPECT_EQ(sent.Packet,
              c.Packet + "||0||" + Hub->Scope() + "|https://mail.example.cz|" + c.Payload);
    ASSERT_TRUE(sent.Reply);
    sent.Reply(c.Reply);
    EXPECT_EQ(reader(), c.Answer);
    // A second reply with a different body must leave the first answer in place.
    sent.Reply("|{\"other\":1}");
    EXPECT_EQ(reader(), c.Answer) << "the answer never changes";
    EXPECT_TRUE(Actions.empty()) << "the lock action is posted, not run on the store thread";
    Runtime.RunPendingTasks();
    if (c.Locks)
        EXPECT_EQ(Actions, (decltype(Actions){{0, "lock"}}));
    else
        EXPECT_TRUE(Actions.empty());
}

// The text before the first bar of a reply is an action and the rest is the answer. "lock|"
// therefore locks and has an empty body, which becomes the storage failure; "|" has neither and
// fails the same way without locking. A reply without a bar is taken whole as the answer.
INSTANTIATE_TEST_SUITE_P(
    Hub, HubMaintenance,
    ::testing::Values(
        TMaintenanceCase{"Info", "INFO", "MAINT_INFO", "", R"(|{"ok":true})", R"({"ok":true})", false},
        TMaintenanceCase{"Diagnostics", "DIAGNOSTICS", "MAINT_DIAGNOSTICS", "", "{\"a\":1}", "{\"a\":1}",
                         false},
        TMaintenanceCase{"Move", "MOVE:/media/disk|x", "MAINT_MOVE", "/media/disk|x", "|{}", "{}", false},
        TMaintenanceCase{"MoveWithoutFolder", "MOVE:", "MAINT_MOVE", "", "|{}", "{}", false},
        TMaintenanceCase{"StoreFailure", "CHECK", "MAINT_CHECK", "", "lock|",
                         R"({"ok":false,"code":"storage"})", true},
        TMaintenanceCase{"EmptyBody", "REMOVE", "MAINT_REMOVE", "", "|", R"({"ok":false,"code":"storage"})",
                         false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HubAccount, MaintenanceRefusedByAFullQueueAnswersBusy) {
    Hub->SetAccount(Settings("https://mail.example.cz/", "jana"));
    {
        std::lock_guard lock(Store->Lock);
        Store->Refuse = true;
    }
    // The reader is called at once: a refused packet will get no reply, so the answer must be
    // there already.
    EXPECT_EQ(Hub->RequestMaintenance("OPTIMIZE")(), R"({"ok":false,"code":"busy"})");
}

TEST_F(HubAccount, MaintenanceAnswerIsStoredOnTheMainThread) {
    std::vector<std::function<void()>> mainQueue;
    // The new hub is complete before the assignment destroys the one from the fixture's
    // constructor. Both record into the same store book.
    Hub = MakeHub([&](std::function<void()> work) { mainQueue.push_back(std::move(work)); });
    Hub->SetAccount(Settings("https://mail.example.cz/", "jana"));
    auto reader = Hub->RequestMaintenance("RETRY");
    Last().Reply("|{\"done\":true}");
    // The store has replied, but the answer stays invisible until the queued work runs.
    EXPECT_EQ(reader(), "");
    ASSERT_EQ(mainQueue.size(), 1u);
    mainQueue[0]();
    EXPECT_EQ(reader(), "{\"done\":true}");
}

}  // namespace
}  // namespace lorivan::hubtest
