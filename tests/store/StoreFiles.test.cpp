// Stored files for the user over real pipes: reading parts, opening with the desktop's
// application (a recording fake xdg-open on PATH), the save and drag heads for the main
// window, the user-activation rule, safe names, the private folder's life, and the
// "refresh" head when an account is removed.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

// Takes three bytes at a time into four characters, then pads what is left: four bytes give one
// full group, and the fourth byte becomes two characters and "==". Empty input gives an empty
// string.
std::string Base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Adding to i rather than subtracting from size() matters: the size is unsigned, so size() - 2
    // would wrap for an empty or one-byte string and the loop would read past the end.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char come first because plain char may be signed; a byte such as
        // 0xC3 would otherwise sign-extend and v >> 18 would index far outside the table.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (bytes.size() - i == 1) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// Standard or URL-safe alphabet, padding optional.
std::string Unbase64(const std::string& text) {
    // Collects six bits per character and emits a byte as soon as eight are there. "YWI=" brings
    // 18 bits, so two bytes ("ab") come out and the last two bits are dropped. Any other
    // character, white space included, throws.
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z') d = c - 'A';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
        else if (c >= '0' && c <= '9') d = c - '0' + 52;
        else if (c == '+' || c == '-') d = 62;
        else if (c == '/' || c == '_') d = 63;
        else if (c == '=') break;
        else throw std::runtime_error("not base64");
        // Old bits run off the top of value as it shifts. That is harmless: unsigned overflow is
        // defined, and only the lowest bits + 8 bits are read below.
        value = value << 6 | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

// A file that does not exist reads as an empty string, not as an error. Opened relies on this
// while the opener has not written its log yet.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. A failure gives -1,
// which can't equal any expected mode.
int ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Without a slash find_last_of gives npos, and both helpers return the whole string: here substr
// takes everything, and in NameOf npos + 1 wraps to 0.
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Bytes that differ at every offset, so a part read from the wrong place shows.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The multiplier alone repeats every 256 bytes, so i >> 9 adds a slow drift. At offset 98,304,
    // where the second part of kBig starts, the drift is 192, so that part does not begin like the
    // first.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

const std::string kBig = Pattern(250000, 1);       // three parts of at most 98,304 bytes
const std::string kSmall = "PDF-like bytes\n";
const std::string kOther = Pattern(1000, 2);
// 304 bytes, more than the 255 that common Linux file systems accept for one name, so the store
// can't create the file without shortening it.
const std::string kLongName = std::string(300, 'n') + ".pdf";

class Files : public StoreTest {
protected:
    // The folders and the opener script are in place before Start, because the store process
    // receives their paths in its environment.
    void SetUp() override {
        FBin = FHome.Root() + "/bin";
        FRuntime = FHome.Root() + "/run";
        FOpened = FHome.Root() + "/opened.txt";
        ::mkdir(FBin.c_str(), 0700);
        ::mkdir(FRuntime.c_str(), 0700);
        // The desktop opener: records the path, its folder's and its own mode, and talks on
        // standard output as real openers and applications do.
        std::ofstream(FBin + "/xdg-open") << "#!/bin/sh\n"
                                             "printf '%s|%s|%s\\n' \"$1\" \"$(stat -c %a \"$(dirname \"$1\")\")\" "
                                             "\"$(stat -c %a \"$1\")\" >> \"$LORIVAN_TEST_OPENED\"\n"
                                             "echo \"opening $1\"\n";
        ::chmod((FBin + "/xdg-open").c_str(), 0755);
        // The temporary stream above closed the script at the end of its statement, so the file is
        // complete and executable before a store can run it.
        Start();
    }
    void Start() {
        // The fake opener's folder goes first so that it wins over a real xdg-open. The rest of
        // PATH stays because the script itself needs stat and dirname.
        const char* path = std::getenv("PATH");
        Restart({{"PATH", FBin + ":" + (path ? path : "/usr/bin:/bin")},
                 {"XDG_RUNTIME_DIR", FRuntime},
                 {"LORIVAN_TEST_OPENED", FOpened}});
    }
    // The store makes this folder, not the fixture. Tests therefore take its absence as proof that
    // no file was prepared.
    std::string FilesBase() const { return FRuntime + "/lorivan-files"; }

    // Only the listing of a file: its declared size, not its content. StoreFile sends the bytes
    // separately, which is how a4 can be listed and still not be stored.
    static TJson Attachment(const std::string& id, const std::string& name, std::size_t bytes) {
        return {{"id", id}, {"name", name}, {"bytes", bytes}, {"inline", false}};
    }
    // Each message gets body revision "b1", the same one StoreFile and Ref use by default; a test
    // that wants a stale reference passes "b0".
    static TJson Message(const std::string& account, const std::string& id, TJson attachments) {
        return {{"id", id}, {"account_id", account}, {"folder_id", "inbox"}, {"revision", "r1"},
                {"body_revision", "b1"}, {"subject", "S " + id}, {"date", "2026-01-02T03:04:05Z"},
                {"attachments", std::move(attachments)}};
    }
    static void StoreFile(TPage& page, const std::string& account, const std::string& message,
                      const std::string& attachment, const std::string& bytes) {
        // Size and hash are declared up front, then the parts follow in order of offset, then
        // finishBlob closes the transfer. The ASSERT macros need a void function and leave only
        // this helper, so a caller runs on after a failure.
        const TJson ref{{"account", account}, {"message_id", message}, {"body_revision", "b1"}, {"attachment_id", attachment}};
        const TReply begin = page.Lease("beginBlob", {{"ref", ref}, {"bytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}});
        ASSERT_TRUE(begin.Ok()) << begin.Body.dump();
        // kBig goes out at offsets 0, 98,304 and 196,608, the last part being 53,392 bytes. 98,304
        // is divisible by three, so a full part encodes without padding.
        for (std::size_t at = 0; at < bytes.size(); at += 98304)
            ASSERT_TRUE(page.Lease("appendBlob", {{"transfer", begin.Result()["transfer"]}, {"offset", at},
                                                  {"data", Base64(bytes.substr(at, 98304))}}).Ok());
        ASSERT_TRUE(page.Lease("finishBlob", {{"transfer", begin.Result()["transfer"]}}).Ok());
    }

    // acc1: m1 with five files (a4 listed but never stored), m2 with one, "odd.id"; acc2: m9.
    TPage Mail() {
        TPage page = Enrolled();
        // The lease token is put on the page before the first Lease call below.
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        TJson args = EnrollArgs();
        // The second account is added in both places, the scopes of the settings and the account
        // list, before any mail is stored for it.
        args["settings"]["scopes"].push_back({{"account", "acc2"}, {"folders", {"inbox"}}});
        args["accounts"].push_back({{"id", "acc2"}, {"folders", {{{"id", "inbox"}}}}});
        EXPECT_TRUE(page.Profile("configure", {{"settings", args["settings"]}, {"accounts", args["accounts"]}}).Ok());
        // The names are picked for the tests: non-ASCII letters, a path that climbs out of its
        // folder, a leading dash, a line break and an overlong name.
        const TJson m1 = Message("acc1", "m1", {Attachment("a0", "zpráva.pdf", kSmall.size()),
                                                Attachment("a1", "../../x", 3), Attachment("a2", "-rf", 3),
                                                Attachment("a3", "a\nb", 3), Attachment("a4", "later.txt", 3),
                                                Attachment("big", "velký.bin", kBig.size()),
                                                Attachment("long", kLongName, 3)});
        const TJson batch1{{"account_id", "acc1"}, {"next_cursor", "c1"}, {"initial", true}, {"has_more", false},
                           {"upserts", {m1, Message("acc1", "m2", {Attachment("z9", "jiná.bin", kOther.size())}),
                                        Message("acc1", "odd.id", TJson::array())}}};
        EXPECT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", nullptr}, {"batch", batch1}}).Ok());
        // m9 also has an attachment called a0, but with other bytes than m1's. A lookup that
        // ignored the account or the message would return visibly wrong content instead of passing
        // by luck.
        const TJson batch2{{"account_id", "acc2"}, {"next_cursor", "d1"}, {"initial", true}, {"has_more", false},
                           {"upserts", {Message("acc2", "m9", {Attachment("a0", "cizí.pdf", kOther.size())})}}};
        EXPECT_TRUE(page.Lease("page", {{"account", "acc2"}, {"previous", nullptr}, {"batch", batch2}}).Ok());
        StoreFile(page, "acc1", "m1", "a0", kSmall);
        // These files matter for their names only; "abc" matches the three bytes they declare. a4
        // is left out on purpose.
        for (const char* id : {"a1", "a2", "a3", "long"}) StoreFile(page, "acc1", "m1", id, "abc");
        StoreFile(page, "acc1", "m1", "big", kBig);
        StoreFile(page, "acc1", "m2", "z9", kOther);
        StoreFile(page, "acc2", "m9", "a0", kOther);
        return page;
    }
    // Carries no account: the call around it names one for all its items.
    static TJson Ref(const std::string& message, const std::string& attachment, const std::string& revision = "b1") {
        return {{"message_id", message}, {"body_revision", revision}, {"attachment_id", attachment}};
    }
    // Sends one call with the given user activation and puts "0" back, so later calls don't
    // inherit it. In these tests "0" is no user action, "1" is enough to open, save or pop up, and
    // "2" means the button is down, which a drag needs.
    static TReply As(TPage& page, const std::string& activation, const std::string& method, const TJson& args) {
        page.Activation = activation;
        TReply reply = page.Profile(method, args);
        page.Activation = "0";
        return reply;
    }
    // The lines the fake opener wrote, once there are `count` of them (bounded wait).
    std::vector<std::string> Opened(std::size_t count) {
        // Reads the whole log again on each pass. When the time runs out it returns what is there,
        // so the caller's own check of the count reports the failure.
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            lines.clear();
            std::istringstream in(ReadAll(FOpened));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }
    // The files of a "save/" or "drag/" head.
    static TJson HeadFiles(const TReply& reply, const std::string& prefix) {
        // A function that returns a value can't use ASSERT, so the check is followed by a plain
        // test and an empty array. The caller's size check then fails instead of the decoder
        // throwing on a foreign head.
        EXPECT_EQ(reply.Head.rfind(prefix, 0), 0u) << reply.Head;
        if (reply.Head.rfind(prefix, 0) != 0) return TJson::array();
        // Unbase64 would accept both alphabets, so the URL-safe, unpadded form is checked here.
        // The search starts after the prefix because the prefix itself contains a slash.
        EXPECT_EQ(reply.Head.find_first_of("|=+/", prefix.size()), std::string::npos) << reply.Head;
        // The entries differ by head: "save/" lists objects with a name and a path, "drag/" lists
        // plain path strings.
        return TJson::parse(Unbase64(reply.Head.substr(prefix.size())))["files"];
    }

    // FOpened is created by the opener's first run, so a test can show that nothing was opened by
    // checking that the file does not exist.
    std::string FBin, FRuntime, FOpened;
};

TEST_F(Files, ReadPartReadsTheWholeFileInPartsAndRefusesWhatIsNotThisMessagesFile) {
    TPage page = Mail();
    std::string bytes;
    int parts = 0;
    // The store is asked at 0, 98,304, 196,608 and 250,000. The last answer is empty and breaks
    // out before ++parts, so the count stays at three.
    for (std::int64_t offset = 0;; ++parts) {
        const TReply reply = page.Profile("readPart", {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"},
                                                       {"attachment_id", "big"}, {"offset", offset}});
        ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
        // Size and hash describe the whole file in every answer, not the part that came with it.
        EXPECT_EQ(reply.Result()["bytes"], kBig.size());
        EXPECT_EQ(reply.Result()["sha256"], Sha256Hex(kBig));
        const std::string part = Unbase64(reply.Result()["chunk"]["data"].get<std::string>());
        EXPECT_LE(part.size(), 98304u);
        if (part.empty()) break;
        bytes += part;
        offset += static_cast<std::int64_t>(part.size());
    }
    EXPECT_EQ(parts, 3);
    EXPECT_EQ(bytes, kBig);

    // offset == bytes is the end (an empty part); every refusal names its reason.
    const struct {
        const char* Message;
        const char* Revision;
        const char* Attachment;
        // Signed, so that the table can send -1.
        std::int64_t Offset;
        // Empty means that the call must succeed, since Code() is compared directly.
        const char* Code;
    } cases[] = {
        {"m1", "b1", "a0", static_cast<std::int64_t>(kSmall.size()), ""},
        {"m1", "b1", "a0", static_cast<std::int64_t>(kSmall.size()) + 1, "invalid_offset"},
        {"m1", "b1", "a0", -1, "invalid_argument"},
        {"m1", "b0", "a0", 0, "conflict"},         // an old body revision
        {"m1", "b1", "z9", 0, "missing"},          // m2's file asked through m1
        {"m2", "b1", "a0", 0, "missing"},          // m1's file asked through m2
        {"m1", "b1", "a4", 0, "missing"},          // listed, never stored
        {"m9", "b1", "a0", 0, "missing"},          // acc2's message asked in acc1
        {"nope", "b1", "a0", 0, "missing"},
    };
    for (const auto& c : cases) {
        const TReply reply = page.Profile("readPart", {{"account", "acc1"}, {"message_id", c.Message},
                                                       {"body_revision", c.Revision}, {"attachment_id", c.Attachment},
                                                       {"offset", c.Offset}});
        EXPECT_EQ(reply.Code(), c.Code) << c.Message << "/" << c.Attachment << " at " << c.Offset;
        // Only the first row succeeds. kSmall has 15 bytes, so offset 15 is the end and gives no
        // data, while 16 is refused.
        if (reply.Ok()) {
            EXPECT_EQ(reply.Result()["chunk"]["data"], "");
        }
    }
}

TEST_F(Files, PopupAnswersTheWindowHeadForAStoredMessageOnlyAndOnlyForTheUser) {
    TPage page = Mail();
    const struct {
        // "x" stands for a value the store does not know; it must count as no activation at all.
        const char* Activation;
        const char* Account;
        const char* Message;
        const char* Code;
        const char* Head;
    } cases[] = {
        {"1", "acc1", "m1", "", "popup/acc1/m1"},
        {"2", "acc2", "m9", "", "popup/acc2/m9"},
        {"0", "acc1", "m1", "activation", ""},
        {"x", "acc1", "m1", "activation", ""},
        {"1", "acc1", "unknown", "missing", ""},
        {"1", "acc1", "m9", "missing", ""},  // another account's message
        {"1", "acc3", "m1", "missing", ""},
        {"1", "acc1", "odd.id", "invalid_argument", ""},  // stored, but no window key
        {"1", "acc/1", "m1", "invalid_argument", ""},
    };
    for (const auto& c : cases) {
        const TReply reply = As(page, c.Activation, "popup", {{"account", c.Account}, {"message_id", c.Message}});
        EXPECT_EQ(reply.Code(), c.Code) << c.Account << "/" << c.Message;
        // Compared on refusals too: a refused call must leave the head empty, so that the window
        // gets nothing to act on.
        EXPECT_EQ(reply.Head, c.Head) << c.Account << "/" << c.Message;
        if (reply.Ok()) {
            EXPECT_TRUE(reply.Result().is_null());
        }
    }
}

TEST_F(Files, TheOnlineMailboxPageReachesNoneOfTheseMethods) {
    TPage page = Mail();
    // Switched only after Mail, whose setup calls need the normal page. The data is then all
    // there, and a refusal can't come from a missing file.
    page.Kind = "web";
    const TJson item = {{"account", "acc1"}, {"items", {Ref("m1", "a0")}}};
    const std::pair<const char*, TJson> calls[] = {
        {"readPart", {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "a0"}, {"offset", 0}}},
        {"popup", {{"account", "acc1"}, {"message_id", "m1"}}},
        {"openNative", item},
        {"saveFiles", item},
        {"dragFiles", item},
        {"openFile", {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "a0"}, {"drag", true}}},
    };
    for (const auto& [method, args] : calls) {
        // The strongest activation is sent, so "unsupported" has to come from the kind of page and
        // not from the activation rule.
        const TReply reply = As(page, "2", method, args);
        EXPECT_EQ(reply.Code(), "unsupported") << method;
        EXPECT_EQ(reply.Head, "") << method;
    }
    EXPECT_FALSE(PathExists(FilesBase()));
}

TEST_F(Files, OpenNativeOpensAPrivateCopyOnlyForTheUser) {
    if (UnderWine()) GTEST_SKIP() << "the private folder and the opener here are Linux's (XDG_RUNTIME_DIR, a recording xdg-open); the Windows store uses its temporary folder and ShellExecuteExW";
    TPage page = Mail();
    const TJson args = {{"account", "acc1"}, {"items", {Ref("m1", "a0")}}, {"drag", false}};
    EXPECT_EQ(As(page, "0", "openNative", args).Code(), "activation");
    EXPECT_FALSE(PathExists(FilesBase()));  // nothing was decrypted

    const TReply opened = As(page, "1", "openNative", args);
    ASSERT_TRUE(opened.Ok()) << opened.Body.dump();
    // The store starts the opener itself, so the main window has nothing to do and the head stays
    // empty, unlike a save or a drag.
    EXPECT_EQ(opened.Head, "");
    // The opener is a separate process and may write its line after the reply has arrived, hence
    // the bounded wait.
    const std::vector<std::string> lines = Opened(1);
    ASSERT_EQ(lines.size(), 1u);
    // A line reads path|folder mode|file mode. The path ends at the first bar, and the rest must
    // be 700 and 600: nobody but the owner gets in.
    const std::string path = lines[0].substr(0, lines[0].find('|'));
    EXPECT_EQ(lines[0].substr(path.size()), "|700|600");
    EXPECT_EQ(path.rfind(FilesBase() + "/run-", 0), 0u) << path;
    EXPECT_EQ(NameOf(path), "zpráva.pdf");
    EXPECT_EQ(ReadAll(path), kSmall);
    EXPECT_EQ(ModeOf(FilesBase()), 0700);
    // Two steps up: the file lies in a numbered or otherwise separate folder of its own, and that
    // one lies in the run folder.
    EXPECT_EQ(ModeOf(FolderOf(FolderOf(path))), 0700);  // the run folder

    // The opener wrote to its standard output; the store's replies are still whole.
    EXPECT_TRUE(page.Profile("stats").Ok());
    // The offline UI bundle's single-file call opens the same way; a drag needs the button down.
    const TJson one = {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "a0"}};
    EXPECT_EQ(As(page, "0", "openFile", one).Code(), "activation");
    ASSERT_TRUE(As(page, "1", "openFile", one).Ok());
    const std::vector<std::string> both = Opened(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(ReadAll(both[1].substr(0, both[1].find('|'))), kSmall);
    // Each opening gets a fresh folder, even for the same file. both[1] still has its modes
    // attached, but they follow the last slash, so FolderOf cuts them off.
    EXPECT_NE(FolderOf(both[1]), FolderOf(path));

    // Only documents and pictures open: a program or unknown type a sender mailed is never
    // handed to the desktop, through either call, and nothing of it is decrypted.
    const TJson binary = {{"account", "acc1"}, {"message_id", "m2"}, {"body_revision", "b1"}, {"attachment_id", "z9"}};
    // Sent with a valid activation, so the type is the only reason left to refuse.
    EXPECT_EQ(As(page, "1", "openFile", binary).Code(), "unsupported_type");
    EXPECT_EQ(As(page, "1", "openNative", {{"account", "acc1"}, {"items", {Ref("m2", "z9")}}, {"drag", false}}).Code(),
              "unsupported_type");
    EXPECT_EQ(Opened(2).size(), 2u);
    // Saving and dragging such a file still work: the user decides where it goes.
    EXPECT_TRUE(As(page, "2", "openFile", {{"account", "acc1"}, {"message_id", "m2"}, {"body_revision", "b1"},
                                           {"attachment_id", "z9"}, {"drag", true}}).Ok());
}

TEST_F(Files, AnOpenerThatCannotStartIsReported) {
    if (UnderWine()) GTEST_SKIP() << "the private folder and the opener here are Linux's (XDG_RUNTIME_DIR, a recording xdg-open); the Windows store uses its temporary folder and ShellExecuteExW";
    const std::string empty = FHome.Root() + "/no-programs";
    ::mkdir(empty.c_str(), 0700);
    // PATH names one empty folder, so no xdg-open can be found. The restart comes before Mail,
    // because the environment is given to the store when it starts.
    Restart({{"PATH", empty}, {"XDG_RUNTIME_DIR", FRuntime}});
    TPage page = Mail();
    EXPECT_EQ(As(page, "1", "openNative", {{"account", "acc1"}, {"items", {Ref("m1", "a0")}}}).Code(), "open_failed");
    EXPECT_EQ(As(page, "1", "openFile", {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"},
                                         {"attachment_id", "a0"}}).Code(), "open_failed");
    // The failed start is an answer to the call only; the store must go on serving.
    EXPECT_TRUE(page.Profile("stats").Ok());
}

TEST_F(Files, SaveWithoutAPortalHandsThePreparedFilesToTheMainWindow) {
    if (UnderWine()) GTEST_SKIP() << "the private folder and the opener here are Linux's (XDG_RUNTIME_DIR, a recording xdg-open); the Windows store uses its temporary folder and ShellExecuteExW";
    TPage page = Mail();
    // The files come from two messages and must return in the order asked, which the loop below
    // checks by index.
    const TJson args = {{"account", "acc1"}, {"items", {Ref("m1", "a0"), Ref("m2", "z9"), Ref("m1", "big")}}, {"drag", false}};
    const TReply refused = As(page, "0", "saveFiles", args);
    EXPECT_EQ(refused.Code(), "activation");
    EXPECT_EQ(refused.Head, "");

    const TReply saved = As(page, "1", "saveFiles", args);
    ASSERT_TRUE(saved.Ok()) << saved.Body.dump();
    EXPECT_TRUE(saved.Result().is_null());
    const TJson files = HeadFiles(saved, "save/");
    ASSERT_EQ(files.size(), 3u);
    // Pointers, so the table does not copy the 250,000 bytes of kBig.
    const std::pair<const char*, const std::string*> expected[] = {
        {"zpráva.pdf", &kSmall}, {"jiná.bin", &kOther}, {"velký.bin", &kBig}};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string path = files[i]["path"];
        EXPECT_EQ(files[i]["name"], expected[i].first);
        EXPECT_EQ(NameOf(path), expected[i].first);
        EXPECT_EQ(path.rfind(FilesBase() + "/run-", 0), 0u) << path;
        EXPECT_EQ(ReadAll(path), *expected[i].second);
        EXPECT_EQ(ModeOf(path), 0600);
        EXPECT_EQ(ModeOf(FolderOf(path)), 0700);
    }
    // Nothing was opened for a save.
    EXPECT_FALSE(PathExists(FOpened));
}

TEST_F(Files, DraggingNeedsTheButtonDownAndPreparesEveryFile) {
    if (UnderWine()) GTEST_SKIP() << "the private folder and the opener here are Linux's (XDG_RUNTIME_DIR, a recording xdg-open); the Windows store uses its temporary folder and ShellExecuteExW";
    TPage page = Mail();
    const TJson args = {{"account", "acc1"}, {"items", {Ref("m1", "a0"), Ref("m2", "z9")}}, {"drag", true}};
    // An ordinary click is refused as well: "1" opens and saves, but only "2" drags.
    for (const char* activation : {"0", "1"}) {
        const TReply reply = As(page, activation, "dragFiles", args);
        EXPECT_EQ(reply.Code(), "activation") << activation;
        EXPECT_EQ(reply.Head, "");
    }
    const TReply dragged = As(page, "2", "dragFiles", args);
    ASSERT_TRUE(dragged.Ok()) << dragged.Body.dump();
    const TJson paths = HeadFiles(dragged, "drag/");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(ReadAll(paths[0]), kSmall);
    EXPECT_EQ(ReadAll(paths[1]), kOther);

    const TJson one = {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "big"},
                       {"drag", true}};
    // openFile with drag set follows the drag rule, although the same call without it is content
    // with "1".
    EXPECT_EQ(As(page, "1", "openFile", one).Code(), "activation");
    const TReply single = As(page, "2", "openFile", one);
    ASSERT_TRUE(single.Ok()) << single.Body.dump();
    const TJson singlePaths = HeadFiles(single, "drag/");
    ASSERT_EQ(singlePaths.size(), 1u);
    EXPECT_EQ(ReadAll(singlePaths[0]), kBig);
    EXPECT_FALSE(PathExists(FOpened));
}

TEST_F(Files, ItemsMustBeStoredFilesOfTheirMessageInTheCallsAccount) {
    if (UnderWine()) GTEST_SKIP() << "the private folder and the opener here are Linux's (XDG_RUNTIME_DIR, a recording xdg-open); the Windows store uses its temporary folder and ShellExecuteExW";
    TPage page = Mail();
    TJson many = TJson::array();
    // One more than the 50 items a call accepts. The same reference is repeated, so this also
    // shows that duplicates are allowed and each gets its own copy.
    for (int i = 0; i < 51; ++i) many.push_back(Ref("m1", "a0"));
    TJson fifty = many;
    fifty.erase(fifty.begin());
    TJson otherAccount = Ref("m1", "a0");
    // The call is made for acc1. A reference that names a different account is refused as
    // malformed, not looked up there.
    otherAccount["account"] = "acc2";
    const struct {
        const char* What;
        TJson Items;
        const char* Code;
    } cases[] = {
        {"a file of another message", {Ref("m1", "z9")}, "missing"},
        {"another account's message", {Ref("m9", "a0")}, "missing"},
        {"a ref naming another account", {otherAccount}, "invalid_argument"},
        {"an old body revision", {Ref("m1", "a0", "b0")}, "conflict"},
        {"a listed file not stored yet", {Ref("m1", "a0"), Ref("m1", "a4")}, "missing"},
        {"no items", TJson::array(), "invalid_argument"},
        {"not a ref", {"m1/a0"}, "invalid_argument"},
        {"51 items", many, "too_large"},
        {"50 items", fifty, ""},
    };
    for (const auto& c : cases) {
        const TReply reply = As(page, "2", "dragFiles", {{"account", "acc1"}, {"items", c.Items}, {"drag", true}});
        EXPECT_EQ(reply.Code(), c.Code) << c.What;
        // The head is filled exactly when the call succeeds.
        EXPECT_EQ(reply.Head.empty(), !reply.Ok()) << c.What;
    }
    // A refused batch leaves none of its files behind: only the 50 of the accepted one exist.
    std::size_t prepared = 0;
    // Every call above used the same run folder. Had the batch of a0 and the unstored a4 left its
    // a0 behind, the count would be 51. The run's lock file is not counted.
    for (const auto& [path, bytes] : FilesBelow(FilesBase()))
        if (NameOf(path) != ".lock") ++prepared;
    EXPECT_EQ(prepared, 50u);
}

TEST_F(Files, NamesAreMadeSafeAndKeepTheirExtension) {
    if (UnderWine()) GTEST_SKIP() << "the private folder and the opener here are Linux's (XDG_RUNTIME_DIR, a recording xdg-open); the Windows store uses its temporary folder and ShellExecuteExW";
    TPage page = Mail();
    const TReply reply = As(page, "2", "dragFiles",
                            {{"account", "acc1"},
                             {"items", {Ref("m1", "a1"), Ref("m1", "a2"), Ref("m1", "a3"), Ref("m1", "long")}},
                             {"drag", true}});
    ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
    const TJson paths = HeadFiles(reply, "drag/");
    ASSERT_EQ(paths.size(), 4u);
    // In "../../x" the slashes become underscores and the leading dots go, so nothing is left that
    // could name a parent folder. The line break in "a\nb" becomes an underscore too, and "-rf"
    // loses the dash that would make it look like an option.
    EXPECT_EQ(NameOf(paths[0]), "_.._x");
    EXPECT_EQ(NameOf(paths[1]), "rf");
    EXPECT_EQ(NameOf(paths[2]), "a_b");
    const std::string longName = NameOf(paths[3]);
    EXPECT_LE(longName.size(), 150u);
    // 146 letters and the four characters of ".pdf" make 150: the stem is cut and the extension
    // survives.
    EXPECT_EQ(longName, std::string(146, 'n') + ".pdf");
    for (const TJson& path : paths) {
        // Each file sits in its own folder directly below the run folder.
        EXPECT_EQ(FolderOf(FolderOf(path)), FolderOf(FolderOf(paths[0])));
        EXPECT_EQ(ReadAll(path), "abc");
    }
}

TEST_F(Files, ThePrivateFolderEndsWithTheStoreAndLeftoversGoAtTheNextStart) {
    if (UnderWine()) GTEST_SKIP() << "the private folder and the opener here are Linux's (XDG_RUNTIME_DIR, a recording xdg-open); the Windows store uses its temporary folder and ShellExecuteExW";
    {
        TPage page = Mail();
        ASSERT_TRUE(As(page, "2", "dragFiles", {{"account", "acc1"}, {"items", {Ref("m1", "a0")}}, {"drag", true}}).Ok());
        ASSERT_EQ(FilesBelow(FilesBase()).size(), 2u);  // the lock and the file
    }
    // End of input is the store's signal to finish. Only after Wait has returned is its clean-up
    // complete and the folder fit to be checked.
    Store().CloseInput();
    ASSERT_EQ(Store().Wait(), 0);
    EXPECT_TRUE(FilesBelow(FilesBase()).empty());

    // A crashed run (its lock no longer held), an old run without a lock, and a live run.
    const std::string crashed = FilesBase() + "/run-crashed", old = FilesBase() + "/run-old",
                      live = FilesBase() + "/run-live";
    // Same layout as a real run: a subfolder per file inside the run folder.
    for (const std::string& folder : {crashed, old, live}) {
        ::mkdir(folder.c_str(), 0700);
        ::mkdir((folder + "/1").c_str(), 0700);
        std::ofstream(folder + "/1/secret.pdf") << "plain";
    }
    // Creates an empty lock file and closes it, so the file exists but nobody holds the lock, as
    // after a crash.
    std::ofstream(crashed + "/.lock");
    // The lock belongs to this open descriptor, so held must stay open until the last check.
    // O_CLOEXEC keeps the new store from inheriting it.
    const int held = ::open((live + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Set back an hour only now, because creating the subfolder updates the run folder's
    // modification time.
    const struct utimbuf longAgo {std::time(nullptr) - 3600, std::time(nullptr) - 3600};
    ::utime(old.c_str(), &longAgo);
    Start();
    // An answer from the new store shows that it is up before the folders are looked at.
    EXPECT_TRUE(Unlocked().Profile("stats").Ok());
    EXPECT_FALSE(PathExists(crashed));
    EXPECT_FALSE(PathExists(old));
    EXPECT_TRUE(PathExists(live + "/1/secret.pdf"));
    ::close(held);
}

TEST_F(Files, RefreshComesOnlyWhenAnAccountIsRemoved) {
    TPage page = Mail();
    // The same two accounts Mail configured, so the first reconcile has nothing to remove.
    const TJson both = {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}, {{"id", "acc2"}, {"folders", {{{"id", "inbox"}}}}}};
    const TReply same = page.Lease("reconcile", {{"accounts", both}});
    ASSERT_TRUE(same.Ok()) << same.Body.dump();
    EXPECT_EQ(same.Head, "");
    // A change to a message is not a reason to refresh either; only the loss of an account is.
    const TReply flagged = page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "op-1"}, {"message_id", "m1"},
                                                 {"base_revision", "r1"}, {"kind", "set_read"}, {"value", true}}}});
    ASSERT_TRUE(flagged.Ok()) << flagged.Body.dump();
    EXPECT_EQ(flagged.Head, "");

    // The server no longer lists acc2.
    const TReply reconciled = page.Lease("reconcile", {{"accounts", {both[0]}}});
    ASSERT_TRUE(reconciled.Ok()) << reconciled.Body.dump();
    EXPECT_EQ(reconciled.Result()["revoked"], TJson::array({"acc2"}));
    EXPECT_EQ(reconciled.Head, "refresh");
    // Repeating the same list removes nothing more, so the head comes once per removal and not
    // with every reconcile.
    EXPECT_EQ(page.Lease("reconcile", {{"accounts", {both[0]}}}).Head, "");

    // The server withdrew acc1 on its own; asking again for a gone account changes nothing.
    const TReply revoked = page.Lease("revoke", {{"account", "acc1"}});
    ASSERT_TRUE(revoked.Ok()) << revoked.Body.dump();
    EXPECT_EQ(revoked.Head, "refresh");
    EXPECT_EQ(page.Lease("revoke", {{"account", "acc1"}}).Head, "");

    // Locking keeps its own head.
    EXPECT_EQ(page.Profile("lock").Head, "lock");
}

}  // namespace
}  // namespace lorivan::store::test
