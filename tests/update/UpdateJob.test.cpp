// The release check and the installer download against the real substitute download server
// over HTTPS on 127.0.0.1, with real Debian packages: a newer release is found, downloaded
// with progress and verified; every bad answer ends with its message and an empty temporary
// folder; a cancel leaves nothing and reports nothing; the verified installer is started
// only once the program that accepted it has exited.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/update/UpdateKit.h"
#include "update/InstallerLaunch.h"
#include "update/PackageRelease.h"

namespace lorivan::update::test {
namespace {

namespace fs = std::filesystem;

// Server and package are made once for the whole suite, because they are shared by tests that only
// read them, while the temporary folder is new for each test. What a test changes on the server,
// its faults, progress hook and served description, outlives that test and is put back by SetUp.
// The client's lists of requests and progress are shared as well, so a test must look only at the
// entries it caused itself.
class UpdateJobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The fixtures do not exist yet at this point, hence the static pointers. Packages has to
        // be made before Package, whose file is written into its folder.
        Server = new TDownloadServer();
        Packages = new TScratch();
        Package = MakePackage(Packages->Path(), "lorivan", "1.2.0.0", 300000);
    }
    static void TearDownTestSuite() {
        delete Server;
        delete Packages;
    }
    void SetUp() override {
        // Tests leave faults and other descriptions behind, so every test starts again from a
        // server without faults that offers the good package.
        Server->ClearFaults();
        Server->Http->OnProgress = nullptr;
        Server->ServePackage(Package, "1.2.0.0", "2026-12-18");
    }
    // The hook can hold a reference to a job local to the test, so it must not stay set once the
    // test is over.
    void TearDown() override { Server->Http->OnProgress = nullptr; }

    static TUpdateJob& Run(TUpdateJob& job) {
        job.Start();
        // Waits for the job's end, so that the callers can read its results directly without
        // polling.
        job.WaitFor();
        EXPECT_TRUE(job.Finished());
        return job;
    }
    static TMailerRelease Check(const std::string& temp) {
        // The last argument selects the work: false checks for a release and needs none given,
        // true downloads the release passed in.
        TUpdateJob job(Server->Environment(temp), {}, false);
        Run(job);
        // An error here marks the test as failed but still returns, so callers that depend on the
        // release test it again with an ASSERT.
        EXPECT_EQ(job.ErrorText(), "");
        return job.ReleaseInfo();
    }

    static TDownloadServer* Server;
    static TScratch* Packages;
    static std::string Package;
    TScratch Temp;
};
TDownloadServer* UpdateJobTest::Server = nullptr;
TScratch* UpdateJobTest::Packages = nullptr;
std::string UpdateJobTest::Package;

TEST_F(UpdateJobTest, CheckFindsTheNewerReleaseWithPlainRequests) {
    const TMailerRelease release = Check(Temp.Path());
    EXPECT_EQ(release.Version, "1.2.0.0");
    EXPECT_EQ(release.ReleaseDate, (TReleaseDate{2026, 12, 18}));
    EXPECT_EQ(release.Size, static_cast<std::int64_t>(fs::file_size(Package)));
    EXPECT_EQ(release.SHA256, Sha256Upper(ReadAll(Package)));
    EXPECT_TRUE(IsNewerRelease(ProgramRelease("1.1.30.0", "2026-12-01"), release));
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty()) << "a check writes no file";

    const auto requests = Server->Http->Requests();
    ASSERT_FALSE(requests.empty());
    // The request list also holds those of earlier tests, so the check just made is the last
    // entry.
    const platform::THttpRequest& request = requests.back();
    EXPECT_EQ(request.Url, Server->Origin + "/download/lorivan-setup.json");
    // With redirects off, a 302 reaches the job as an ordinary status and ends with an error, as
    // the redirect cases further down expect.
    EXPECT_FALSE(request.FollowRedirects);
    EXPECT_FALSE(request.UseCookies);
    EXPECT_EQ(request.ConnectTimeoutMs, 10000);
    EXPECT_EQ(request.ResponseTimeoutMs, 15000);
    EXPECT_EQ(platform::HeaderValue(request.Headers, "Cache-Control"), "no-cache");
    // Identity asks for the body without content coding, so the bytes counted on the way are those
    // of the file itself.
    EXPECT_EQ(platform::HeaderValue(request.Headers, "Accept-Encoding"), "identity");
}

TEST_F(UpdateJobTest, DownloadReportsProgressAndHandsBackTheVerifiedPackage) {
    const TMailerRelease release = Check(Temp.Path());
    TUpdateJob job(Server->Environment(Temp.Path()), release, true);
    // The client has already recorded progress from the check above and from earlier tests; this
    // marks where the download's own entries begin.
    const std::size_t before = Server->Http->Progress().size();
    Run(job);
    ASSERT_EQ(job.ErrorText(), "");
    ASSERT_FALSE(job.Installer().empty());
    EXPECT_EQ(job.Received(), release.Size);

    const auto progress = Server->Http->Progress();
    ASSERT_GT(progress.size(), before + 1) << "progress is reported block by block";
    // Starts at the second new entry, so the first is never compared with one of an earlier
    // transfer. With before = 4 and three new entries at 4, 5 and 6, it compares 5 with 4 and 6
    // with 5. Equal values are allowed, falling ones are not.
    for (std::size_t i = before + 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_EQ(progress.back(), release.Size);

    const fs::path installer = job.Installer();
    EXPECT_EQ(installer.filename(), "lorivan-setup.deb");
    const fs::path folder = installer.parent_path();
    EXPECT_EQ(folder.parent_path(), fs::path(Temp.Path()));
    EXPECT_EQ(folder.filename().string().rfind("Lorivan-{", 0), 0u);
    // The 38 characters include the opening brace already matched above, so the whole name is 8 +
    // 38 = 46 characters long.
    EXPECT_EQ(folder.filename().string().size(), std::string("Lorivan-").size() + 38);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions; 0700 means that only the owner
    // can enter or list the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folder is private";
    // The exact list also proves that the finished file is alone in its folder under its final
    // name.
    EXPECT_EQ(FolderEntries(folder.string()), std::vector<std::string>{"lorivan-setup.deb"}) << "no partial file left";
    EXPECT_EQ(ReadAll(installer.string()), ReadAll(Package));
    EXPECT_EQ(ReadFileRelease(installer.string()).Version, "1.2.0.0");

    RemoveInstaller(installer.string());
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
}

TEST_F(UpdateJobTest, EveryBadInstallerEndsWithItsMessageAndNoFile) {
    const std::string packageBytes = ReadAll(Package);
    const std::int64_t size = static_cast<std::int64_t>(packageBytes.size());
    const std::string digest = Sha256Upper(packageBytes);
    // A properly built package whose own version is not the one its description will claim.
    const std::string older = MakePackage(Packages->Path(), "lorivan", "1.1.0.0", 1000);
    const std::string foreign = MakePackage(Packages->Path(), "otherprogram", "1.2.0.0", 1000);
    const std::string plain = Packages->Path() + "/plain.bin";
    // The text names the expected version, yet the file is no package; finding the version
    // somewhere in the bytes must not be enough to accept it.
    WriteAll(plain, "LORIVAN-SETUP\nProductVersion=1.2.0.0\nComments=18.12.2026\n\n" + std::string(5000, 'x'));
    // Describes the file with its true size and digest, so both of those checks pass and only the
    // version check is left to refuse it.
    auto describeFile = [](const std::string& file, const std::string& version) {
        const std::string bytes = ReadAll(file);
        Server->ServeDescription(Description(version, "2026-12-18", static_cast<std::int64_t>(bytes.size()),
                                             Sha256Upper(bytes)),
                                 file);
    };
    struct TCase {
        const char* Name;
        std::function<void()> Arrange;
        std::string Message;  // empty: any text of the network failure
    };
    // Each case spoils one thing, and the message shows which check stopped it. A described size
    // of size - 1 is exceeded by the last byte, so the transfer itself is refused; size + 1 lets
    // the transfer end normally but one byte short, which gives the other size message. Faults
    // aimed at "installer" leave the description alone, so the check before the download still
    // succeeds.
    const std::vector<TCase> cases = {
        {"404", [] { Server->Fault({{"kind", "status"}, {"status", 404}, {"target", "installer"}}); },
         "Server odpověděl HTTP 404."},
        {"redirect", [] { Server->Fault({{"kind", "redirect"}, {"target", "installer"}}); },
         "Server odpověděl HTTP 302."},
        {"server error", [] { Server->Fault({{"kind", "status"}, {"status", 503}, {"target", "installer"}}); },
         "Server odpověděl HTTP 503."},
        {"body larger than announced", [] { Server->Fault({{"kind", "extra_byte"}, {"target", "installer"}}); },
         "Odpověď serveru překročila očekávanou velikost."},
        {"announced size too small",
         [&] { Server->ServeDescription(Description("1.2.0.0", "2026-12-18", size - 1, digest), Package); },
         "Odpověď serveru překročila očekávanou velikost."},
        {"wrong size",
         [&] { Server->ServeDescription(Description("1.2.0.0", "2026-12-18", size + 1, digest), Package); },
         "Stažený instalátor má jinou velikost."},
        {"wrong digest", [&] { Server->ServePackage(Package, "1.2.0.0", "2026-12-18", std::string(64, 'C')); },
         "Kontrolní součet instalátoru nesouhlasí."},
        {"bytes changed on the way", [] { Server->Fault({{"kind", "wrong_digest"}, {"target", "installer"}}); },
         "Kontrolní součet instalátoru nesouhlasí."},
        {"package of another version", [&] { describeFile(older, "1.2.0.0"); },
         "Verze staženého instalátoru nesouhlasí."},
        {"package version differs from the description",
         [&] { Server->ServeDescription(Description("1.3.0.0", "2026-12-18", size, digest), Package); },
         "Verze staženého instalátoru nesouhlasí."},
        {"another program's package", [&] { describeFile(foreign, "1.2.0.0"); },
         "Verze staženého instalátoru nesouhlasí."},
        {"not a package", [&] { describeFile(plain, "1.2.0.0"); }, "Verze staženého instalátoru nesouhlasí."},
        {"connection dropped", [] { Server->Fault({{"kind", "drop"}, {"target", "installer"}}); }, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The order matters: faults and description are first reset to the good state, and only
        // then does Arrange spoil them. The other way round the reset would undo the case.
        Server->ClearFaults();
        Server->ServePackage(Package, "1.2.0.0", "2026-12-18");
        c.Arrange();
        const TMailerRelease release = Check(Temp.Path());
        // Guards the case itself: the fault has to hit the download, not the check before it.
        ASSERT_FALSE(release.Empty());
        TUpdateJob job(Server->Environment(Temp.Path()), release, true);
        Run(job);
        // The text for a dropped connection comes from the network layer, so only its presence is
        // tested.
        if (c.Message.empty())
            EXPECT_FALSE(job.ErrorText().empty());
        else
            EXPECT_EQ(job.ErrorText(), c.Message);
        EXPECT_EQ(job.Installer(), "");
        EXPECT_TRUE(FolderEntries(Temp.Path()).empty()) << "left behind: " << FolderEntries(Temp.Path()).size();
    }
}

TEST_F(UpdateJobTest, FailedChecksEndWithTheirMessageAndAnEmptyRelease) {
    struct TCase {
        const char* Name;
        std::function<void()> Arrange;
        std::string Message;
    };
    // A 404 has its own message, as it means that no release has been published yet, while other
    // statuses are reported by number. The oversized body is 16384 filler characters plus 10 of
    // JSON around them, 16394 bytes in all. The digest "ab" is refused during the check already,
    // before any download.
    const std::vector<TCase> cases = {
        {"no description yet", [] { Server->Fault({{"kind", "status"}, {"status", 404}, {"target", "release"}}); },
         "Na serveru zatím chybí údaje o vydání."},
        {"redirect", [] { Server->Fault({{"kind", "redirect"}, {"target", "release"}}); },
         "Server odpověděl HTTP 302."},
        {"server error", [] { Server->Fault({{"kind", "status"}, {"status", 500}, {"target", "release"}}); },
         "Server odpověděl HTTP 500."},
        {"too large", [] { Server->ServeDescription("{\"pad\":\"" + std::string(16384, 'x') + "\"}"); },
         "Odpověď serveru překročila očekávanou velikost."},
        {"not JSON", [] { Server->ServeDescription("<html>"); }, "Server neposlal platné údaje o vydání."},
        {"bad digest", [] { Server->ServeDescription(Description("1.2.0.0", "2026-12-18", 10, "ab")); },
         "Server neposlal platný kontrolní součet."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Server->ClearFaults();
        Server->ServePackage(Package, "1.2.0.0", "2026-12-18");
        c.Arrange();
        // Runs the job directly because the helper Check expects a run without an error.
        TUpdateJob job(Server->Environment(Temp.Path()), {}, false);
        Run(job);
        EXPECT_EQ(job.ErrorText(), c.Message);
        EXPECT_TRUE(job.ReleaseInfo().Empty());
    }
}

TEST_F(UpdateJobTest, ReplayedOrOlderDescriptionsAreNeverNewer) {
    const TMailerRelease installed = ProgramRelease("1.2.0.0", "2026-12-18");
    struct TCase {
        const char* Version;
        const char* Date;
    };
    // The current release replayed, an earlier one replayed, a higher version dated earlier.
    for (const TCase& c : {TCase{"1.2.0.0", "2026-12-18"}, TCase{"1.1.30.0", "2026-11-02"},
                           TCase{"1.2.0.1", "2026-12-17"}}) {
        SCOPED_TRACE(c.Version);
        // No such installer is served. The digest only has to be well formed for the check to
        // accept the description.
        Server->ServeDescription(Description(c.Version, c.Date, 1000, std::string(64, 'A')));
        const TMailerRelease found = Check(Temp.Path());
        // Makes sure the description was really read, so that the answer below is about this
        // version and not about an empty release.
        ASSERT_EQ(found.Version, c.Version);
        EXPECT_FALSE(IsNewerRelease(installed, found));
    }
}

TEST_F(UpdateJobTest, CancelDuringTheDownloadLeavesNothingAndNoError) {
    TScratch big;
    // 6 << 20 is 6291456 bytes, enough blocks for the cancel to take effect long before the last
    // one arrives.
    const std::string large = MakePackage(big.Path(), "lorivan", "1.2.0.0", 6 << 20);
    Server->ServePackage(large, "1.2.0.0", "2026-12-18");
    const TMailerRelease release = Check(Temp.Path());
    TUpdateJob job(Server->Environment(Temp.Path()), release, true);
    // The cancel comes while the first blocks arrive, as from the dialog's Esc.
    Server->Http->OnProgress = [&job](std::int64_t received) {
        // Skips a report of zero bytes, so the cancel falls into a transfer that has begun. Later
        // reports may call Terminate again, which must do no harm.
        if (received > 0) job.Terminate();
    };
    Run(job);
    // The hook refers to `job`, so it is removed while the job still exists.
    Server->Http->OnProgress = nullptr;
    EXPECT_TRUE(job.Terminated());
    EXPECT_EQ(job.ErrorText(), "");
    EXPECT_EQ(job.Installer(), "");
    EXPECT_LT(job.Received(), release.Size) << "stopped before the end";
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
}

// The substitute server serving the client's own package as built by `cpack -G DEB`.
TEST_F(UpdateJobTest, TheBuiltClientPackageIsFoundDownloadedAndVerified) {
    const char* packageDir = std::getenv("LORIVAN_PACKAGE_DIR");
    const char* version = std::getenv("LORIVAN_PACKAGE_VERSION");
    // Both values are used as C strings below, and a missing variable would be a null pointer
    // there, so the test stops here.
    ASSERT_TRUE(packageDir && version) << "set by CTest";
    std::string built;
    for (const auto& entry : fs::directory_iterator(packageDir))
        if (entry.path().extension() == ".deb") built = entry.path().string();
    ASSERT_FALSE(built.empty()) << "the package test makes it first";
    // The version from the environment has to be the package's own, because the download compares
    // the described version with the one in the file.
    Server->ServePackage(built, version, "2026-12-18");
    const TMailerRelease release = Check(Temp.Path());
    ASSERT_EQ(release.Version, version);
    EXPECT_TRUE(IsNewerRelease(ProgramRelease("0.0.1.0", "2026-01-01"), release));
    TUpdateJob job(Server->Environment(Temp.Path()), release, true);
    Run(job);
    ASSERT_EQ(job.ErrorText(), "");
    EXPECT_EQ(ReadFileRelease(job.Installer()).Version, version);
    // Comparing digests keeps a failure message short, where comparing the contents would print
    // two whole packages.
    EXPECT_EQ(Sha256Upper(ReadAll(job.Installer())), Sha256Upper(ReadAll(built)));
    RemoveInstaller(job.Installer());
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
}

// ---- Start after exit ------------------------------------------------------------------------

std::string HelperPath() { return std::string(std::getenv("LORIVAN_BIN_DIR")) + "/update_launch_helper"; }

// Reads one line from `fd` within the bound.
std::string ReadLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted call just goes round again, so the deadline is checked at
        // least about every half second.
        if (::poll(&p, 1, 500) <= 0) continue;
        // Reads single bytes so that nothing after the newline is taken from the pipe. End of file
        // or an error also ends the line, and what has arrived so far is returned, possibly
        // nothing.
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Existence is enough as a sign only because the writer renames a finished file into
        // place.
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The processes whose parent is this one (any of its threads).
std::vector<pid_t> Children() {
    std::vector<pid_t> children;
    // Linux lists children separately for each thread, so every thread's file has to be read to
    // find them all.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream list(ReadAll(task.path().string() + "/children"));
        for (pid_t pid; list >> pid;) children.push_back(pid);
    }
    return children;
}

// A process of ours blocked in poll: the watcher waiting for its starter to end.
pid_t WaitForBlockedWatcher(pid_t except) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t pid : Children()) {
            // The helper program is a child too and may itself be blocked, so it must not be
            // mistaken for the watcher.
            if (pid == except) continue;
            std::istringstream call(ReadAll("/proc/" + std::to_string(pid) + "/syscall"));
            long number = -1;
            call >> number;
            // The first field of this file is the number of the system call a blocked process is
            // in. A running process has a word there instead, which matches neither number. Both
            // calls are accepted because the C library's poll may use either.
            if (number == SYS_poll || number == SYS_ppoll) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

TEST(InstallerLaunch, StartsTheCommandOnlyAfterTheProgramHasExited) {
    // The watcher is orphaned on purpose; as the subreaper this test sees it as a child.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TScratch scratch;
    const std::string record = scratch.Path() + "/record.txt";
    // The script takes the record file as its first argument and writes the others down, one per
    // line. It writes to a .tmp name and renames it at the end, so WaitForFile never sees half a
    // record. The third field of /proc/PID/stat is the process state, where Z is a zombie.
    const std::string recorder = scratch.Path() + "/record-install.sh";
    // Records its arguments and whether the program that started it still exists (a zombie
    // has exited too).
    WriteAll(recorder,
             "#!/bin/sh\n"
             "out=\"$1\"; shift\n"
             "state=$(awk '{print $3}' /proc/$LORIVAN_TEST_STARTER/stat 2>/dev/null)\n"
             "if [ -z \"$state\" ] || [ \"$state\" = Z ]; then starter=gone; else starter=alive; fi\n"
             "{ printf 'arg:%s\\n' \"$@\"; echo \"starter:$starter\"; } > \"$out.tmp\"\n"
             "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(recorder.c_str(), 0755);
    // The space and the braces would break the path apart or change it if the command went through
    // a shell without quoting.
    fs::create_directories(scratch.Path() + "/Lorivan-{A B}");
    const std::string installer = scratch.Path() + "/Lorivan-{A B}/lorivan-setup.deb";
    WriteAll(installer, "package");

    // `in` feeds the helper's standard input and `out` takes its output. O_CLOEXEC closes the
    // original ends at exec, while the dup2 copies stay open. Without it the helper would keep its
    // own write end of `in` and never see the end of its input when the test closes the other one.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // If the helper cannot be started, the child leaves by _exit without running the test
    // program's own cleanup. Its end of the pipe then closes, ReadLine returns an empty line and
    // the ready check fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const std::string helper = HelperPath();
        ::execl(helper.c_str(), helper.c_str(), installer.c_str(), recorder.c_str(), record.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string ready = ReadLine(out[0]);
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    // The watcher runs and waits: while the program lives the installer has not started.
    const pid_t watcher = WaitForBlockedWatcher(pid);
    ASSERT_GT(watcher, 0) << "no watcher waiting for the program's end";
    // The watcher is known to be waiting at this point, so a record here would mean that the
    // command was started too early.
    EXPECT_FALSE(fs::exists(record));
    ::close(in[1]);  // the program ends
    int status = 0;
    // Closing its input ended the helper; this collects it. The command may run before that, while
    // the helper is still a zombie, which the script counts as gone.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);
    ASSERT_TRUE(WaitForFile(record)) << "the installer command ran";
    // Exactly one arg line is allowed: a path split at its space would give two.
    EXPECT_EQ(ReadAll(record), "arg:" + installer + "\nstarter:gone\n")
        << "one argument for the path with spaces and braces, after the starter had gone";
    int watcherStatus = 0;
    // Possible only because the orphaned watcher was passed on to this process as subreaper.
    // Collecting it leaves no zombie for later tests.
    EXPECT_EQ(::waitpid(watcher, &watcherStatus, 0), watcher);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(InstallerLaunch, AMissingProgramIsReportedAtOnce) {
    // The failure has to come back from the call itself, while the program is still running and
    // can show it, not from a watcher after its exit.
    const std::string error = LaunchInstaller("/tmp/x/lorivan-setup.deb", {"/nonexistent/lorivan-installer"});
    EXPECT_FALSE(error.empty());
    // Message, reason and path are joined with CR LF line ends, and the path keeps its space
    // without quotes.
    EXPECT_EQ(LaunchFailureText("/tmp/a b/lorivan-setup.deb", "No such file or directory"),
              "Instalátor se nepodařilo spustit.\r\nNo such file or directory\r\n/tmp/a b/lorivan-setup.deb");
    EXPECT_EQ(InstallerCommandFrom(""), DefaultInstallerCommand());
    // The command is a list of separate arguments without the package path, which is added when
    // the launch is made.
    EXPECT_EQ(DefaultInstallerCommand(), (std::vector<std::string>{"pkexec", "/usr/bin/apt-get", "install", "-y"}));
    // A run of spaces counts as one separator: the two spaces after sudo give three words, not an
    // empty argument between them.
    EXPECT_EQ(InstallerCommandFrom("/usr/bin/sudo  apt install"),
              (std::vector<std::string>{"/usr/bin/sudo", "apt", "install"}));
}

}  // namespace
}  // namespace lorivan::update::test
