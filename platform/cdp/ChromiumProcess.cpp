/*
 * Locates a Chromium executable, spawns it with a pipe for each direction, and follows the child
 * until its process group is killed. The search helpers pass around plain paths, with an empty
 * string meaning nothing usable was found. Start records the child's pid, and Running, WaitExit
 * and Stop all work from that pid and the flag that says it was already reaped.
 */
#include "platform/cdp/ChromiumProcess.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Types.h"

extern char** environ;

namespace lorivan::platform::cdp {

namespace {

// The regular-file test matters because directories usually pass X_OK too. stat follows symbolic
// links, so a link to a binary is accepted.
bool IsExecutable(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool IsScript(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[2] = {};
    in.read(head, 2);
    return in.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

std::string FromPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry, which a shell would read as the current directory, is skipped.
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + name;
        if (IsExecutable(candidate)) return candidate;
    }
    return {};
}

// The key must start the line, so an indented or exported assignment gives an empty result, just
// as an empty value does. Quotes go only as a matching pair: LIBDIR="/opt/x" yields /opt/x.
std::string ValueOf(const std::string& line, const std::string& key) {
    if (line.rfind(key + "=", 0) != 0) return {};
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

// The script is read as text and never run; the first non-empty assignment of each name wins. With
// APPNAME=chromium and LIBDIR=/usr/lib/$APPNAME the result is /usr/lib/chromium/chromium.
std::string WrappedBinaryOf(const std::string& script) {
    std::ifstream in(script);
    std::string line, appName, libDir;
    while (std::getline(in, line)) {
        if (auto v = ValueOf(line, "APPNAME"); !v.empty() && appName.empty()) appName = v;
        if (auto v = ValueOf(line, "LIBDIR"); !v.empty() && libDir.empty()) libDir = v;
    }
    if (appName.empty() || libDir.empty()) return {};
    for (std::string token : {std::string("$APPNAME"), std::string("${APPNAME}")})
        for (size_t at = libDir.find(token); at != std::string::npos; at = libDir.find(token))
            libDir.replace(at, token.size(), appName);
    // Only APPNAME is expanded, so a path that still holds another variable cannot be used.
    if (libDir.find('$') != std::string::npos) return {};
    std::string binary = libDir + "/" + appName;
    return IsExecutable(binary) && !IsScript(binary) ? binary : std::string();
}

std::string FindChromiumBinary(const std::string& configured) {
    std::string found = configured;
    if (found.empty()) found = FromPath("chromium");
    if (found.empty()) found = FromPath("chromium-browser");
    if (found.empty() && IsExecutable("/usr/lib/chromium/chromium")) found = "/usr/lib/chromium/chromium";
    // A configured path that is not executable ends the search with an empty result; PATH is not
    // tried instead.
    if (found.empty() || !IsExecutable(found)) return {};
    if (IsScript(found)) {
        std::string wrapped = WrappedBinaryOf(found);
        if (!wrapped.empty()) return wrapped;
        if (IsExecutable("/usr/lib/chromium/chromium")) return "/usr/lib/chromium/chromium";
    }
    // A script that could not be resolved is still returned as it is when the fixed location has
    // no binary either.
    return found;
}

TChromiumProcess::~TChromiumProcess() { Stop(0); }

bool TChromiumProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment,
                             const std::string& logFile, int& writeFd, int& readFd,
                             std::string& error) {
    // In each pair, index 0 is the read end and 1 the write end. Close-on-exec keeps the host's
    // ends out of the child, while the copies dup2 places on 3 and 4 lose that flag and survive
    // the exec.
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
        error = ErrnoText(errno);
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return false;
    }
    // The child's ends are first moved above 4, so that placing them on 3 and 4 can
    // never overwrite one with the other.
    int childRead = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
    int childWrite = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childRead, 3);
    posix_spawn_file_actions_adddup2(&actions, childWrite, 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = logFile.empty() ? std::string("/dev/null") : logFile;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so stdout must be open before stderr is made a copy of
    // it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Group 0 makes the child's pid its group id, which Stop relies on when it signals the
    // negative pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // The child would otherwise inherit the calling thread's blocked signals, possibly SIGTERM
    // among them.
    posix_spawnattr_setsigmask(&attributes, &none);

    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, which must stay unchanged until the spawn
    // returns.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        // Host entries with an overridden name are dropped, so HOME=/a gives way to HOME=/b
        // instead of both being passed.
        for (const auto& own : environment)
            replaced = replaced || own.substr(0, own.find('=')) == name;
        if (!replaced) env.push_back(text);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childRead);
    ::close(childWrite);
    if (rc != 0) {
        error = "cannot start " + binary + ": " + ErrnoText(rc);
        ::close(toBrowser[1]);
        ::close(fromBrowser[0]);
        return false;
    }
    FPid = pid;
    FReaped = false;
    // The caller now owns both descriptors; this class keeps no copy and does not close them.
    writeFd = toBrowser[1];
    readFd = fromBrowser[0];
    return true;
}

bool TChromiumProcess::Running() {
    if (FPid <= 0 || FReaped) return false;
    int status = 0;
    pid_t done = ::waitpid(FPid, &status, WNOHANG);
    // waitpid returns 0 while the child runs. Once it returns the pid, the child is reaped and
    // must not be waited for again.
    if (done == FPid) FReaped = true;
    return !FReaped;
}

// The state is checked before the deadline, so even 0 ms notices a child that has already exited.
bool TChromiumProcess::WaitExit(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Blocks for up to roughly the grace time plus five seconds.
void TChromiumProcess::Stop(int graceMs) {
    if (FPid <= 0) return;
    if (!WaitExit(graceMs)) {
        ::kill(-FPid, SIGTERM);
        if (!WaitExit(3000)) {
            ::kill(-FPid, SIGKILL);
            WaitExit(2000);
        }
    }
    // Helpers of the browser (zygotes, renderers) share its group; none may outlive it.
    ::kill(-FPid, SIGKILL);
    // Makes a later Stop, such as the destructor's, return at once.
    FPid = -1;
}

}  // namespace lorivan::platform::cdp
