#include "update/InstallerLaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/Types.h"

namespace lorivan::update {

namespace {

// The program's absolute path: as given when it names a path, else found in PATH.
std::string ResolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

std::vector<std::string> DefaultInstallerCommand() {
    return {"pkexec", "/usr/bin/apt-get", "install", "-y"};
}

std::vector<std::string> InstallerCommandFrom(const std::string& text) {
    std::vector<std::string> command;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ') {
            if (!word.empty()) command.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return command.empty() ? DefaultInstallerCommand() : command;
}

std::string LaunchInstaller(const std::string& installer, const std::vector<std::string>& command) {
    if (command.empty()) return platform::ErrnoText(EINVAL);
    const std::string program = ResolveProgram(command[0]);
    if (program.empty()) return platform::ErrnoText(ENOENT) + ": " + command[0];
    if (installer.empty() || installer[0] != '/') return platform::ErrnoText(EINVAL);

    // Everything the children need is prepared before fork: after it only async-signal-safe
    // calls are allowed in a process that had threads.
    std::vector<std::string> args = command;
    args[0] = program;
    args.push_back(installer);  // one argument, spaces and all
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The watcher learns that this process has ended from a process descriptor, which becomes
    // readable once the process has exited. Without one (an old kernel) the end of a pipe
    // stands in: the kernel closes its last writer when the process exits, and close-on-exec
    // keeps other programs from holding it.
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    int gone[2];
    if (::pipe2(gone, O_CLOEXEC) != 0) {
        const int error = errno;
        if (self >= 0) ::close(self);
        return platform::ErrnoText(error);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(gone[0]);
        ::close(gone[1]);
        if (self >= 0) ::close(self);
        return platform::ErrnoText(error);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const pid_t watcher = ::fork();
        if (watcher != 0) ::_exit(watcher < 0 ? 1 : 0);
        // The watcher keeps the descriptors it waits on and nothing else above 2.
        const int low = self >= 0 && self < gone[0] ? self : gone[0];
        const int high = self > gone[0] ? self : gone[0];
        if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
        if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
        ::close_range(static_cast<unsigned>(high + 1), UINT_MAX, 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        if (self >= 0) {
            pollfd wait{self, POLLIN, 0};
            while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
            }
        } else {
            char byte;
            for (;;) {
                const ssize_t n = ::read(gone[0], &byte, 1);
                if (n == 0 || (n < 0 && errno != EINTR)) break;
            }
        }
        // Both are close-on-exec: the installer inherits neither.
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (self >= 0) ::close(self);
    ::close(gone[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(gone[1]);
        return platform::ErrnoText(EAGAIN);
    }
    // gone[1] stays open until this process ends: that is the signal.
    return {};
}

std::string LaunchFailureText(const std::string& installer, const std::string& error) {
    return "Instalátor se nepodařilo spustit.\r\n" + error + "\r\n" + installer;
}

}  // namespace lorivan::update
