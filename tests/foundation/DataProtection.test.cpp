// Sealing with the master key: entropy binding, other users' keys, damage, the key stores.
#include "platform/linux/SealedDataProtection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/foundation/TestFolders.h"

namespace lorivan::platform::linux_ {
namespace {

using tests::NewTestFolder;

using namespace std::string_view_literals;

// Seals byte strings with a master key and checks what opens again. Text goes through BytesOf into
// Protect, and the blob goes back into Unprotect, which gives an empty optional when it cannot
// open it, whereas a seal without a usable key raises TSystemError. The fixture tests use a key
// file in a folder of their own, so the first seal has to create that file. The KeyStoreChoice
// tests look at which store is picked from the environment, the key file, the marker file and the
// session bus. Scenarios that may reach the bus run in a forked child and report through its exit
// code.
TBytes BytesOf(std::string_view text) { return TBytes(text.begin(), text.end()); }

// Forces the file store, so the result does not depend on a session bus. Nothing is created here:
// two calls with the same folder give separate stores over one key file.
std::shared_ptr<IMasterKeyStore> FileKeys(const std::string& folder) {
    TKeyStoreOptions options;
    options.Choice = TKeyStoreChoice::kcFile;
    options.KeyFile = folder + "/Lorivan/master.key";
    return std::make_shared<TChosenKeyStore>(options);
}

class DataProtectionTest : public ::testing::Test {
protected:
    // Must stay declared before FProtection: members are initialised in declaration order, and
    // FProtection's initialiser reads FFolder.
    std::string FFolder = NewTestFolder("keys");
    TSealedDataProtection FProtection{FileKeys(FFolder)};
    TBytes FSecret = BytesOf(tests::TestPassword());
    // The sv suffix keeps the embedded zeros, giving 10 bytes. As a plain C string the text would
    // end at the first zero and leave only "h".
    TBytes FEntropy = BytesOf("h\0t\0t\0p\0s\0"sv);
};

TEST_F(DataProtectionTest, OpensWithTheSameKeyAndEntropyOnly) {
    const TBytes blob = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    const auto opened = FProtection.Unprotect(blob, FEntropy, true);
    ASSERT_TRUE(opened);
    // EXPECT_TRUE prints only the expression when it fails, while EXPECT_EQ would print the
    // secret's bytes into the test log.
    EXPECT_TRUE(*opened == FSecret);
    // The clear text is nowhere in the blob.
    const std::string blobText(blob.begin(), blob.end());
    EXPECT_EQ(blobText.find(tests::TestPassword()), std::string::npos);

    // Near misses of the 10-byte entropy: nothing at all, one letter in another case, one
    // character more (12 bytes) and one character less (8 bytes).
    const TBytes otherEntropies[] = {{}, BytesOf("H\0t\0t\0p\0s\0"sv), BytesOf("h\0t\0t\0p\0s\0/\0"sv),
                                     BytesOf("h\0t\0t\0p\0"sv)};
    for (const auto& entropy : otherEntropies) EXPECT_FALSE(FProtection.Unprotect(blob, entropy, true));
}

TEST_F(DataProtectionTest, SealsAreFreshEveryTime) {
    const TBytes a = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    const TBytes b = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    EXPECT_NE(a, b);  // random nonces
    EXPECT_TRUE(FProtection.Unprotect(a, FEntropy, true));
    EXPECT_TRUE(FProtection.Unprotect(b, FEntropy, true));
}

TEST_F(DataProtectionTest, AnotherUsersKeyCannotOpenTheBlob) {
    const TBytes blob = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    TSealedDataProtection otherUser(FileKeys(NewTestFolder("other-user")));
    EXPECT_FALSE(otherUser.Unprotect(blob, FEntropy, true));
    // A user without any key yet gets nothing either, and no key is created by trying.
    const std::string empty = NewTestFolder("no-key");
    TSealedDataProtection noKey(FileKeys(empty));
    EXPECT_FALSE(noKey.Unprotect(blob, FEntropy, true));
    EXPECT_FALSE(std::filesystem::exists(empty + "/Lorivan/master.key"));
}

TEST_F(DataProtectionTest, DamagedBlobsAreRefusedWithoutRaising) {
    const TBytes blob = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    // Four fixed cases come first: an empty blob, its first 10 bytes, the blob without its last
    // byte, and 200 bytes that were never sealed.
    std::vector<TBytes> damaged = {{}, TBytes(blob.begin(), blob.begin() + 10),
                                   TBytes(blob.begin(), blob.end() - 1), TBytes(200, 0x41)};
    // Flips one bit at offsets 0, 7, 14 and so on. Any stretch of seven or more bytes therefore
    // holds at least one flipped byte, without trying every offset.
    for (std::size_t i = 0; i < blob.size(); i += 7) {
        TBytes flipped = blob;
        flipped[i] ^= 0x01;  // header, description, nonce, cipher text and tag alike
        damaged.push_back(flipped);
    }
    // Surplus data must be refused too, so a reader may not simply ignore what follows the part it
    // expects.
    TBytes longer = blob;
    longer.push_back(0);
    damaged.push_back(longer);
    for (const auto& bad : damaged) EXPECT_FALSE(FProtection.Unprotect(bad, FEntropy, true));
}

TEST_F(DataProtectionTest, EmptySecretsAndEmptyEntropyWork) {
    const TBytes blob = FProtection.Protect({}, {}, "", true);
    const auto opened = FProtection.Unprotect(blob, {}, true);
    // An empty secret that opened and a failed opening differ only in whether the optional holds a
    // value, so this has to be checked before the content.
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST_F(DataProtectionTest, KeyFileIsOwnerOnlyAndStable) {
    // The seal is what creates the key file and its folder, so it must come before the stat calls.
    const TBytes blob = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    const std::string keyFile = FFolder + "/Lorivan/master.key";
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode but keeps setuid, setgid and sticky, so a stray
    // special bit fails the comparison as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((FFolder + "/Lorivan").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // A new process of the same user (a fresh object) reads the same key.
    TSealedDataProtection later(FileKeys(FFolder));
    EXPECT_TRUE(later.Unprotect(blob, FEntropy, true));
}

TEST_F(DataProtectionTest, DamagedKeyFileOpensNothingAndIsReplacedOnTheNextSeal) {
    const TBytes blob = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    const std::string keyFile = FFolder + "/Lorivan/master.key";
    // The unnamed stream is closed at the end of the statement, so the five bytes are in the file
    // before the next line reads it.
    std::ofstream(keyFile, std::ios::trunc) << "short";
    // The same object sealed this blob a moment ago, so the refusal also shows that the key is
    // read from the file again and not kept in memory.
    EXPECT_FALSE(FProtection.Unprotect(blob, FEntropy, true));
    const TBytes fresh = FProtection.Protect(FSecret, FEntropy, "Lorivan CEF", true);
    EXPECT_TRUE(FProtection.Unprotect(fresh, FEntropy, true));
}

TEST_F(DataProtectionTest, UnwritableKeyFolderRaisesOnSeal) {
    const std::string blocked = NewTestFolder("blocked");
    // A regular file takes the folder's name, so the folder cannot be made. Unlike permission
    // bits, this stops root too.
    std::ofstream(blocked + "/Lorivan") << "a file, not a folder";
    TSealedDataProtection protection(FileKeys(blocked));
    EXPECT_THROW(protection.Protect(FSecret, FEntropy, "Lorivan CEF", true), TSystemError);
}

TEST(KeyStoreChoice, EnvironmentSelectsTheStore) {
    struct TCase {
        const char* Value;
        TKeyStoreChoice Choice;
    };
    // Values match exactly and with case: "FILE" is not "file" and falls back to automatic, just
    // as the empty text does.
    const TCase cases[] = {{"file", TKeyStoreChoice::kcFile},
                           {"secret", TKeyStoreChoice::kcSecretService},
                           {"", TKeyStoreChoice::kcAutomatic},
                           {"FILE", TKeyStoreChoice::kcAutomatic}};
    for (const auto& c : cases) {
        setenv("LORIVAN_KEYSTORE", c.Value, 1);
        EXPECT_EQ(TKeyStoreOptions::ChoiceFromEnvironment(), c.Choice) << c.Value;
    }
    unsetenv("LORIVAN_KEYSTORE");
    EXPECT_EQ(TKeyStoreOptions::ChoiceFromEnvironment(), TKeyStoreChoice::kcAutomatic);
}

TEST(KeyStoreChoice, DefaultKeyFileIsInTheXdgDataFolder) {
    const std::string data = NewTestFolder("xdg-data");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ(DefaultKeyFile(), data + "/Lorivan/master.key");
    tests::IsolateEnvironment();
}

// Runs `scenario` in a child process, because GLib keeps its bus connection for the life of
// a process; returns the child's exit code.
template <typename F>
int InChild(F scenario) {
    // The child inherits the scenario's captured variables as copies, so its environment changes
    // stay out of the test process.
    const pid_t pid = fork();
    // _exit ends the child here. Returning instead would let it carry on with the rest of the test
    // program. Expectations failing in the child would not reach the parent's results, so
    // scenarios return numbers.
    if (pid == 0) _exit(scenario());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 means the child did not exit normally, for example because of a signal. It is kept apart
    // from the scenarios' own codes 0 to 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(KeyStoreChoice, AutomaticWithoutSessionBusUsesTheKeyFile) {
    const std::string folder = NewTestFolder("auto-nobus");
    const int code = InChild([&] {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        TKeyStoreOptions options;
        options.Choice = TKeyStoreChoice::kcAutomatic;
        options.KeyFile = folder + "/master.key";
        TChosenKeyStore store(options);
        // Load only looks, so with a fresh folder it must find nothing. The key appears with
        // LoadOrCreate below.
        if (store.Load()) return 1;
        const auto key = store.LoadOrCreate();
        if (key.size() != kMasterKeySize) return 2;
        return store.Kind() == "file" && std::filesystem::exists(folder + "/master.key") ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(KeyStoreChoice, AutomaticWithAStuckBusGivesUpAndUsesTheKeyFile) {
    // A socket that accepts connections but never says a word: the bus handshake stalls.
    const std::string folder = NewTestFolder("auto-stuck");
    const std::string socketPath = folder + "/bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict because strcpy also writes the terminating zero into the fixed-size
    // sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the fork, so the child's connect succeeds through the backlog
    // although accept is not called.
    ASSERT_EQ(::listen(listener, 4), 0);
    const int code = InChild([&] {
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);
        TKeyStoreOptions options;
        options.Choice = TKeyStoreChoice::kcAutomatic;
        options.KeyFile = folder + "/master.key";
        // Bounds the wait for the silent bus, so the fallback to the file comes after about 300
        // ms.
        options.SecretServiceTimeoutMs = 300;
        TChosenKeyStore store(options);
        if (store.Load()) return 1;
        store.LoadOrCreate();
        return store.Kind() == "file" ? 0 : 2;
    });
    ::close(listener);
    EXPECT_EQ(code, 0);
}

TEST(KeyStoreChoice, AnExistingKeyFileAlwaysWins) {
    const std::string folder = NewTestFolder("auto-existing");
    TFileKeyStore file(folder + "/master.key");
    const TSecretBytes created = file.LoadOrCreate();
    TKeyStoreOptions options;
    options.Choice = TKeyStoreChoice::kcAutomatic;
    options.KeyFile = folder + "/master.key";
    // The bus address is left as it is, so the file must win with or without a session bus.
    TChosenKeyStore store(options);
    const auto loaded = store.Load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(std::equal(loaded->data(), loaded->data() + loaded->size(), created.data()));
    EXPECT_EQ(store.Kind(), "file");
}

TEST(KeyStoreChoice, AKeyOnceInTheSecretServiceIsNeverReplacedByAKeyFile) {
    // The marker says the Secret Service holds the key; the service is gone this time.
    const std::string folder = NewTestFolder("auto-marker");
    const int code = InChild([&] {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        TKeyStoreOptions options;
        options.Choice = TKeyStoreChoice::kcAutomatic;
        options.KeyFile = folder + "/master.key";
        // Used only to learn the marker's path, which depends on the options.
        TChosenKeyStore probe(options);
        std::filesystem::create_directories(folder);
        std::ofstream(probe.MarkerFile()) << "x";
        TSealedDataProtection protection(std::make_shared<TChosenKeyStore>(options));
        // Exit code 1 means the seal went through, 2 that something opened, and 3 that a key file
        // was written despite the marker.
        try {
            protection.Protect({1, 2, 3}, {}, "x", true);
            return 1;
        } catch (const TSystemError&) {
        }
        if (protection.Unprotect(TBytes(64, 1), {}, true)) return 2;
        return std::filesystem::exists(folder + "/master.key") ? 3 : 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(KeyStoreChoice, ForcedSecretServiceWithoutBusRefusesToSeal) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    TKeyStoreOptions options;
    options.Choice = TKeyStoreChoice::kcSecretService;
    TSealedDataProtection protection(std::make_shared<TChosenKeyStore>(options));
    // The forced choice does not fall back to a key file: sealing raises, while opening just
    // returns nothing.
    EXPECT_THROW(protection.Protect({1, 2, 3}, {}, "x", true), TSystemError);
    EXPECT_FALSE(protection.Unprotect(TBytes(64, 1), {}, true));
}

}  // namespace
}  // namespace lorivan::platform::linux_
