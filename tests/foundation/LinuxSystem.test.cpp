// Named events, shell open, connectivity, clocks and folders on Linux.
#include "platform/linux/LinuxSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/PipeProcess.h"
#include "tests/foundation/TestFolders.h"

namespace lorivan::platform::linux_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Beside this test program (the build puts every program in one folder).
std::string ChildPath() { return TLinuxSystem().ApplicationFolder() + "lorivan_seam_child"; }

// Exercises the Linux system layer against real processes, semaphores, scripts and environment
// variables. For named events, AskChild sends a helper process one command line and collects its
// answer byte by byte until a newline or the end of the pipe, so a second process confirms what
// the first one signalled. Shell opening is tested with fake xdg-open scripts placed first on
// PATH, and connectivity with interface lists built by hand. Tests that change environment
// variables put the old values back, because the change applies to the whole process.
std::string AskChild(IPipeProcess& child, const std::string& command) {
    const std::string text = command + "\n";
    child.Write(text.data(), text.size());
    std::string line;
    char c;
    while (child.Read(&c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// Semaphore names are shared across the system, so a new GUID per call keeps tests and parallel
// runs from meeting each other's events.
std::string EventName() { return "/LorivanOffline-" + NewGuidText(); }

TEST(NamedEvent, SignalIsSeenByAnotherProcess) {
    TLinuxSystem system;
    const std::string name = EventName();
    auto event = system.CreateNamedEvent(name);
    ASSERT_TRUE(event);
    TPosixProcessLauncher launcher;
    auto child = launcher.Start(ChildPath(), "/");
    // The delay gives the child time to start waiting first. Should it be slower, it finds the
    // event already signalled and answers the same.
    std::thread signaller([&] {
        std::this_thread::sleep_for(200ms);
        event->Signal();
    });
    EXPECT_EQ(AskChild(*child, "event " + name), "event signalled");
    signaller.join();
    // Manual reset: it stays signalled for the next process as well.
    auto second = launcher.Start(ChildPath(), "/");
    // An ordinary wait would take the count from 1 to 0 and leave the second process waiting, so
    // this passes only if the signal is not used up.
    EXPECT_EQ(AskChild(*second, "event " + name), "event signalled");
}

TEST(NamedEvent, StartsUnsignalledAndSignalIsIdempotent) {
    TLinuxSystem system;
    const std::string name = EventName();
    auto event = system.CreateNamedEvent(name);
    ASSERT_TRUE(event);
    // Without O_CREAT this opens the existing semaphore and cannot create one by accident, so the
    // value read is the event's own.
    sem_t* sem = sem_open(name.c_str(), 0);
    ASSERT_NE(sem, SEM_FAILED);
    int value = -1;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 0);
    event->Signal();
    event->Signal();
    event->Signal();
    sem_getvalue(sem, &value);
    // Three signals leave a count of 1, not 3: the event is either signalled or not.
    EXPECT_EQ(value, 1);
    sem_close(sem);
}

TEST(NamedEvent, NameIsRemovedWhenTheEventGoes) {
    TLinuxSystem system;
    const std::string name = EventName();
    // The event is destroyed within this statement, so its name must be gone by the next line.
    system.CreateNamedEvent(name).reset();
    EXPECT_EQ(sem_open(name.c_str(), 0), SEM_FAILED);
    TPosixProcessLauncher launcher;
    auto child = launcher.Start(ChildPath(), "/");
    EXPECT_EQ(AskChild(*child, "event " + name), "event noent");
}

TEST(NamedEvent, StaleSemaphoreOfTheSameNameIsReplaced) {
    const std::string name = EventName();
    // The count starts at 1. Opening an existing name with O_CREAT alone ignores the new initial
    // value, so an event that reused this semaphore would start out signalled.
    sem_t* stale = sem_open(name.c_str(), O_CREAT, 0600, 1);  // left signalled by a crash
    ASSERT_NE(stale, SEM_FAILED);
    // Closing releases only this handle; the name and its count stay in the system.
    sem_close(stale);
    TLinuxSystem system;
    auto event = system.CreateNamedEvent(name);
    ASSERT_TRUE(event);
    sem_t* sem = sem_open(name.c_str(), 0);
    int value = -1;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 0);
    sem_close(sem);
}

TEST(NamedEvent, NamesAreMadeValid) {
    struct TCase {
        std::string In;
        std::string Out;
    };
    // Leading slashes shrink to one, or one is added, and further slashes and backslashes become
    // underscores: "//a/b/c" gives "/a_b_c". Names with nothing left, or too long like the 300
    // letters, give an empty result.
    const TCase cases[] = {
        {"/LorivanOffline-{AB}", "/LorivanOffline-{AB}"},
        {"LorivanOffline-{AB}", "/LorivanOffline-{AB}"},
        {"Local\\LorivanOffline-x", "/Local_LorivanOffline-x"},
        {"//a/b/c", "/a_b_c"},
        {"", ""},
        {"///", ""},
        {std::string(300, 'n'), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SemaphoreName(c.In), c.Out) << c.In;
    TLinuxSystem system;
    EXPECT_EQ(system.CreateNamedEvent(""), nullptr);
}

TEST(ShellOpen, PassesTheTargetAsOneArgumentWithoutAShell) {
    const std::string folder = tests::NewTestFolder("shell");
    const std::string record = folder + "/args";
    {
        std::ofstream script(folder + "/xdg-open");
        // Writes each argument in brackets on a line of its own. The list is built under a
        // temporary name and then moved, so the test cannot see it half written.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" << record << ".tmp'\n"
               << "mv '" << record << ".tmp' '" << record << "'\n";
    }
    fs::permissions(folder + "/xdg-open", fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    setenv("PATH", (folder + ":" + savedPath).c_str(), 1);
    TLinuxSystem system;
    // Spaces, a semicolon, command substitutions and quotes are all in the target. A shell reading
    // it would split it or create the pwned file.
    const std::string target = "https://example.org/a b;touch " + folder + "/pwned $(id) `id` \"q\"";
    const bool started = system.ShellOpen(target);
    // PATH is put back before the assertion, because a failing ASSERT leaves the test at once.
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(started);
    // ShellOpen can return before the script is done, so this polls for up to 250 times 20 ms,
    // five seconds.
    for (int i = 0; i < 250 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
    std::ifstream in(record);
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, "[" + target + "]\n");
    EXPECT_FALSE(fs::exists(folder + "/pwned"));
}

// Puts a script named xdg-open first on PATH for the object's life.
class TFakeOpener {
public:
    // The script is closed before it can be run, and PATH is saved before it is changed. Objects
    // that overlap must end in reverse order, or an older PATH comes back too early.
    explicit TFakeOpener(const std::string& body) : FFolder(tests::NewTestFolder("opener")) {
        std::ofstream(FFolder + "/xdg-open") << "#!/bin/sh\n" << body;
        fs::permissions(FFolder + "/xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        FSavedPath = path ? path : "";
        setenv("PATH", (FFolder + ":" + FSavedPath).c_str(), 1);
    }
    ~TFakeOpener() { setenv("PATH", FSavedPath.c_str(), 1); }
    const std::string& Folder() const { return FFolder; }

private:
    std::string FFolder, FSavedPath;
};

// The outcome, once it comes, from whichever thread delivers it.
struct TOutcome {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::optional<bool> Opened;
    // The returned function holds a pointer to this object, so the object must outlive the call
    // that delivers the outcome.
    std::function<void(bool)> Receiver() {
        return [this](bool opened) {
            std::lock_guard held(Lock);
            Opened = opened;
            Arrived.notify_all();
        };
    }
    // Returns at once if the outcome came before the wait. After 20 seconds without one the result
    // is empty, which equals neither true nor false and so fails the comparison.
    std::optional<bool> Wait() {
        std::unique_lock held(Lock);
        Arrived.wait_for(held, 20s, [this] { return Opened.has_value(); });
        return Opened;
    }
};

TEST(ShellOpen, TheOutcomeIsTheOpenersExitStatusAndComesWithoutBlocking) {
    for (const int code : {0, 3}) {
        // The opener waits for the test to say how it ends, so the call cannot have waited.
        const std::string fifo = tests::NewTestFolder("opener-fifo") + "/exit";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The shell blocks at the redirection until the FIFO has a writer, then reads the number
        // and exits with it.
        TFakeOpener opener("read code < '" + fifo + "'\nexit $code\n");
        TLinuxSystem system;
        TOutcome outcome;
        system.ShellOpenWithOutcome("https://example.org/", outcome.Receiver());
        {
            // The outcome may arrive on another thread, so even this look needs the lock.
            std::lock_guard held(outcome.Lock);
            EXPECT_FALSE(outcome.Opened.has_value()) << "the caller does not wait for the opener";
        }
        // Opening the FIFO for writing waits until the script has it open for reading, so the
        // number cannot get lost if the script starts late.
        std::ofstream(fifo) << code << "\n";
        // Exit code 0 must arrive as true and 3 as false.
        EXPECT_EQ(outcome.Wait(), std::optional<bool>(code == 0)) << "exit code " << code;
    }
    // An opener that cannot start, or a refused target, answers at once with false.
    TFakeOpener missing("exit 0\n");
    fs::remove(missing.Folder() + "/xdg-open");
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    // PATH holds only the emptied folder, so an xdg-open installed on the machine cannot be found
    // either.
    setenv("PATH", missing.Folder().c_str(), 1);
    TLinuxSystem system;
    TOutcome notStarted;
    system.ShellOpenWithOutcome("https://example.org/", notStarted.Receiver());
    EXPECT_EQ(notStarted.Wait(), std::optional<bool>(false));
    // The saved value still begins with the fake folder; the destructor of missing later restores
    // the PATH from before it.
    setenv("PATH", saved.c_str(), 1);
    TOutcome refused;
    system.ShellOpenWithOutcome("--help", refused.Receiver());
    EXPECT_EQ(refused.Wait(), std::optional<bool>(false));
}

// A target with a leading dash would be read by xdg-open as an option and not as something to
// open. The empty target is refused as well.
TEST(ShellOpen, RefusesTargetsThatWouldBeOptions) {
    TLinuxSystem system;
    EXPECT_FALSE(system.ShellOpen(""));
    EXPECT_FALSE(system.ShellOpen("--help"));
    EXPECT_FALSE(system.ShellOpen("-x"));
}

// A hand-built interface list, so the rule is tested without depending on this machine.
struct TInterfaces {
    std::vector<ifaddrs> Entries;
    std::vector<sockaddr_storage> Addresses;
    // Both vectors grow together, so an address and its entry share an index. For an IPv6 address,
    // v6 must point to 16 bytes.
    void Add(unsigned flags, int family, const unsigned char* v6 = nullptr) {
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(family);
        if (v6) std::memcpy(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr.s6_addr, v6, 16);
        Addresses.push_back(storage);
        ifaddrs entry{};
        entry.ifa_flags = flags;
        Entries.push_back(entry);
    }
    // The pointers are set here and not in Add, because a growing vector moves its elements. Call
    // it after the last Add, and keep the object alive while the list is used; an empty list gives
    // null.
    const ifaddrs* List() {
        for (std::size_t i = 0; i < Entries.size(); ++i) {
            Entries[i].ifa_addr = reinterpret_cast<sockaddr*>(&Addresses[i]);
            Entries[i].ifa_next = i + 1 < Entries.size() ? &Entries[i + 1] : nullptr;
        }
        return Entries.empty() ? nullptr : Entries.data();
    }
};

TEST(IsConnected, NeedsAnUpNonLoopbackInterfaceWithAnAddress) {
    const unsigned up = IFF_UP | IFF_RUNNING;
    const unsigned char linkLocal[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char global[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct TCase {
        const char* Label;
        std::function<void(TInterfaces&)> Build;
        bool Expected;
    };
    // The "down" entry is up but not running, which is not enough. The "ipv4" entry puts loopback
    // first, so the search has to go on past an unsuitable interface.
    const TCase cases[] = {
        {"nothing", [](TInterfaces&) {}, false},
        {"loopback only", [&](TInterfaces& l) { l.Add(up | IFF_LOOPBACK, AF_INET); }, false},
        {"down", [&](TInterfaces& l) { l.Add(IFF_UP, AF_INET); }, false},
        {"link packet only", [&](TInterfaces& l) { l.Add(up, AF_PACKET); }, false},
        {"link-local v6", [&](TInterfaces& l) { l.Add(up, AF_INET6, linkLocal); }, false},
        {"ipv4", [&](TInterfaces& l) { l.Add(up | IFF_LOOPBACK, AF_INET); l.Add(up, AF_INET); }, true},
        {"global v6", [&](TInterfaces& l) { l.Add(up, AF_INET6, global); }, true},
    };
    for (const auto& c : cases) {
        TInterfaces list;
        c.Build(list);
        EXPECT_EQ(HasUsableInterface(list.List()), c.Expected) << c.Label;
    }
}

TEST(LinuxSystem, TickCountIsMonotonicMilliseconds) {
    TLinuxSystem system;
    const auto before = system.TickCount64();
    std::this_thread::sleep_for(30ms);
    const auto after = system.TickCount64();
    // The sleep lasts at least 30 ms, and rounding both readings down to whole milliseconds cannot
    // bring their difference below 30.
    EXPECT_GE(after - before, 30u);
    // Catches a wrong unit: in nanoseconds the same pause would count about 30,000,000.
    EXPECT_LT(after - before, 60000u);
}

TEST(LinuxSystem, ApplicationFolderIsTheExecutablesFolder) {
    TLinuxSystem system;
    const char* bin = std::getenv("LORIVAN_BIN_DIR");
    if (!bin) GTEST_SKIP() << "run through CTest";
    char resolved[PATH_MAX];
    // Links in the given folder are resolved first, since the expected result is the real path.
    // The trailing slash added below is part of the result, and ChildPath relies on it.
    ASSERT_TRUE(realpath(bin, resolved));
    EXPECT_EQ(system.ApplicationFolder(), std::string(resolved) + "/");
}

TEST(LinuxSystem, LocalAppDataFolderPrefersLocalAppData) {
    TLinuxSystem system;
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    setenv("LOCALAPPDATA", "/tmp/lad", 1);
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(system.LocalAppDataFolder(), "/tmp/lad");
    unsetenv("LOCALAPPDATA");
    EXPECT_EQ(system.LocalAppDataFolder(), "/tmp/xdg-data");
    // An empty LOCALAPPDATA counts as unset and a relative XDG_DATA_HOME is passed over, which
    // leaves .local/share under HOME.
    setenv("LOCALAPPDATA", "", 1);
    setenv("XDG_DATA_HOME", "not/absolute", 1);
    setenv("HOME", "/home/jana", 1);
    EXPECT_EQ(system.LocalAppDataFolder(), "/home/jana/.local/share");
    if (home) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
    tests::IsolateEnvironment();
}

TEST(LinuxSystem, NoDisplayMeansNoButtonDown) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    // Without a display there is no pointer to ask, and the answer must then be false and not an
    // error.
    unsetenv("DISPLAY");
    TLinuxSystem system;
    EXPECT_FALSE(system.LeftMouseButtonDown());
    if (display) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace lorivan::platform::linux_
