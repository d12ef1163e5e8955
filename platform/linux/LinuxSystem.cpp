#include "platform/linux/LinuxSystem.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/linux/NetworkManager.h"
#include "platform/linux/XdgFolders.h"

extern char** environ;

namespace lorivan::platform::linux_ {

// ---- named events ----

std::string SemaphoreName(const std::string& name) {
    std::size_t start = 0;
    while (start < name.size() && (name[start] == '/' || name[start] == '\\')) ++start;
    std::string out = "/";
    for (std::size_t i = start; i < name.size(); ++i)
        out.push_back(name[i] == '/' || name[i] == '\\' ? '_' : name[i]);
    // glibc keeps semaphores as "sem." + name in /dev/shm, within NAME_MAX.
    if (out.size() == 1 || out.size() > NAME_MAX - 4) return {};
    return out;
}

std::unique_ptr<TSemaphoreEvent> TSemaphoreEvent::Create(const std::string& name) {
    const std::string semName = SemaphoreName(name);
    if (semName.empty()) return nullptr;
    sem_t* sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED && errno == EEXIST) {
        // Left behind by a process that ended without cleaning up: start afresh.
        sem_unlink(semName.c_str());
        sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    }
    if (sem == SEM_FAILED) return nullptr;
    return std::make_unique<TSemaphoreEvent>(semName, sem);
}

TSemaphoreEvent::~TSemaphoreEvent() {
    sem_close(static_cast<sem_t*>(FSemaphore));
    sem_unlink(FName.c_str());
}

void TSemaphoreEvent::Signal() {
    std::lock_guard guard(FLock);
    auto* sem = static_cast<sem_t*>(FSemaphore);
    int value = 0;
    if (sem_getvalue(sem, &value) == 0 && value > 0) return;
    sem_post(sem);
}

// ---- connectivity ----

bool HasUsableInterface(const ifaddrs* list) {
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        const unsigned flags = it->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        if (it->ifa_addr->sa_family == AF_INET) return true;
        if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            const bool linkLocal =
                v6->sin6_addr.s6_addr[0] == 0xFE && (v6->sin6_addr.s6_addr[1] & 0xC0) == 0x80;
            if (!linkLocal) return true;
        }
    }
    return false;
}

// ---- the system ----

TLinuxSystem::~TLinuxSystem() {
    if (FDisplay) XCloseDisplay(FDisplay);
}

std::unique_ptr<INamedEvent> TLinuxSystem::CreateNamedEvent(const std::string& name) {
    return TSemaphoreEvent::Create(name);
}

namespace {
// Starts xdg-open for `target`; -1 when it could not start.
pid_t SpawnOpener(const std::string& target) {
    // The target is one argument of xdg-open and never passes through a shell; a leading
    // "-" would be read as an option, so such a target is refused.
    if (target.empty() || target.front() == '-') return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The opener and the application it starts must not write into our standard output: in
    // the store process that is the reply pipe, and stray bytes there would break its framing.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Reaps the opener on a thread of its own (it may take a while: some handlers return only
// once the browser has taken the link) and hands its outcome to `done` there.
void AwaitOpener(pid_t pid, std::function<void(bool opened)> done) {
    std::thread([pid, done = std::move(done)] {
        int status = 0;
        pid_t reaped = -1;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        const bool opened = reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done) done(opened);
    }).detach();
}
}  // namespace

bool TLinuxSystem::ShellOpen(const std::string& target) {
    const pid_t pid = SpawnOpener(target);
    if (pid < 0) return false;
    AwaitOpener(pid, {});
    return true;
}

void TLinuxSystem::ShellOpenWithOutcome(const std::string& target, std::function<void(bool opened)> done) {
    const pid_t pid = SpawnOpener(target);
    if (pid < 0) {
        if (done) done(false);
        return;
    }
    AwaitOpener(pid, std::move(done));
}

bool TLinuxSystem::IsConnected() {
    // NetworkManager knows more than the interfaces (a cable in but no route, a captive
    // check that failed); without it, an interface that is up with an address counts.
    if (const auto reading = ReadNetworkManager()) return ConnectedByNetworkManager(*reading);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const bool connected = HasUsableInterface(list);
    freeifaddrs(list);
    return connected;
}

std::uint64_t TLinuxSystem::TickCount64() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

bool TLinuxSystem::LeftMouseButtonDown() {
    std::lock_guard guard(FDisplayLock);
    if (!FDisplayTried) {
        FDisplayTried = true;
        const char* display = std::getenv("DISPLAY");
        if (display && *display) FDisplay = XOpenDisplay(nullptr);
    }
    if (!FDisplay) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(FDisplay, DefaultRootWindow(FDisplay), &root, &child, &rootX, &rootY, &x,
                       &y, &mask))
        return false;
    return (mask & Button1Mask) != 0;
}

std::string TLinuxSystem::ApplicationFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<std::size_t>(n));
    const auto slash = exe.find_last_of('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

std::string TLinuxSystem::LocalAppDataFolder() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return local;
    return XdgDataHome();
}

}  // namespace lorivan::platform::linux_
