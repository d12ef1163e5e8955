/*
 * Starts a child process with its standard streams on two pipes and gives the caller cancellable,
 * blocking-style reads and writes. The launcher creates the pipes, spawns the child and hands the
 * parent's ends to a process object, which then owns them and reaps the child. Read and Write loop
 * over WaitReady and a non-blocking call, so a thread waits only in poll, where CancelIo can reach
 * it. Failures are thrown as TSystemError, while the end of the child's output is a Read of 0
 * bytes.
 */
#include "platform/linux/PipeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Types.h"

extern char** environ;

namespace lorivan::platform::linux_ {

namespace {

[[noreturn]] void Raise(int error) { throw TSystemError(ErrnoText(error)); }

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Without O_NONBLOCK a write larger than the free pipe space would block inside write(), where the
// cancel pipe cannot wake it. The child's ends are separate open file descriptions and stay
// blocking.
void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing into a pipe whose reader is gone raises SIGPIPE. It is blocked on this thread for
// the write, and a pending one is consumed, so the failure arrives as EPIPE instead of
// ending the process, without touching the process-wide signal disposition.
class TSigPipeBlock {
public:
    TSigPipeBlock() {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before belongs to someone else, so the destructor must leave
        // it in place.
        FWasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &FOld);
    }
    ~TSigPipeBlock() {
        if (!FWasPending) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const timespec none{0, 0};
            // The zero timeout makes this a poll: it takes a pending SIGPIPE and stops at once
            // when there is none. It must run before the old mask returns, or the signal would be
            // delivered then.
            while (sigtimedwait(&pipeOnly, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    }

private:
    sigset_t FOld{};
    bool FWasPending = false;
};

struct TSpawnActions {
    posix_spawn_file_actions_t Actions;
    TSpawnActions() { posix_spawn_file_actions_init(&Actions); }
    ~TSpawnActions() { posix_spawn_file_actions_destroy(&Actions); }
};

struct TSpawnAttributes {
    posix_spawnattr_t Attributes;
    TSpawnAttributes() { posix_spawnattr_init(&Attributes); }
    ~TSpawnAttributes() { posix_spawnattr_destroy(&Attributes); }
};

}  // namespace

// If this throws, the destructor does not run, so the descriptors and the child remain the
// caller's to clean up; Start does so.
TPosixPipeProcess::TPosixPipeProcess(pid_t pid, int inputFd, int outputFd)
    : FPid(pid), FInput(inputFd), FOutput(outputFd) {
    int cancel[2];
    if (::pipe2(cancel, O_CLOEXEC | O_NONBLOCK) != 0) Raise(errno);
    FCancelRead = cancel[0];
    FCancelWrite = cancel[1];
    SetNonBlocking(inputFd);
    SetNonBlocking(outputFd);
}

TPosixPipeProcess::~TPosixPipeProcess() {
    CloseInput();
    CloseOutput();
    CloseFd(FCancelRead);
    CloseFd(FCancelWrite);
    std::lock_guard guard(FReapLock);
    if (!FReaped && ::waitpid(FPid, &FStatus, WNOHANG) != FPid) {
        // The child still runs; it is never killed here. A waiter reaps it once it ends,
        // so it does not linger as a zombie.
        const pid_t pid = FPid;
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

void TPosixPipeProcess::WaitReady(int fd, short events) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {FCancelRead, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            Raise(errno);
        }
        // Cancellation is checked first, so it wins even when data is ready. The byte in the
        // cancel pipe is not read anywhere, which is what makes a cancel permanent.
        if (fds[1].revents) Raise(ECANCELED);
        if (fds[0].revents & POLLNVAL) Raise(EBADF);
        // POLLHUP and POLLERR also count as ready: the following read or write then reports end of
        // file or the error itself.
        if (fds[0].revents) return;
    }
}

void TPosixPipeProcess::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    TSigPipeBlock noSignal;
    while (done < size) {
        const int fd = FInput.load();
        if (fd < 0) Raise(EBADF);
        WaitReady(fd, POLLOUT);
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            // EAGAIN means the pipe is no longer ready after poll, so the loop waits again.
            if (errno == EINTR || errno == EAGAIN) continue;
            Raise(errno);
        }
        // A write may be partial: of 10 bytes the pipe may take 4, and the next round sends 6 from
        // offset 4.
        done += static_cast<std::size_t>(n);
    }
}

std::size_t TPosixPipeProcess::Read(void* data, std::size_t size) {
    // An empty request returns early without waiting; for any other size, 0 means the child's
    // output has ended.
    if (size == 0) return 0;
    for (;;) {
        const int fd = FOutput.load();
        if (fd < 0) Raise(EBADF);
        WaitReady(fd, POLLIN);
        const ssize_t n = ::read(fd, data, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Raise(errno);
        }
        return static_cast<std::size_t>(n);
    }
}

void TPosixPipeProcess::CancelIo() {
    const char byte = 1;
    // A full cancel pipe already wakes every waiter; nothing more to do then.
    [[maybe_unused]] const ssize_t n = ::write(FCancelWrite, &byte, 1);
}

void TPosixPipeProcess::CloseInput() {
    // The exchange gives the descriptor to one caller only, so a second close does nothing.
    // Closing the input is also how the child gets end of file on its standard input.
    const int fd = FInput.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void TPosixPipeProcess::CloseOutput() {
    const int fd = FOutput.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool TPosixPipeProcess::WaitForExit(int timeoutMs) {
    // The lock is held for the whole wait, so a second caller waits for the first one beyond its
    // own timeout.
    std::lock_guard guard(FReapLock);
    if (FReaped) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t r = ::waitpid(FPid, &FStatus, WNOHANG);
        // ECHILD means there is no such child left to wait for; it counts as exited, but FStatus
        // then keeps its earlier value.
        if (r == FPid || (r < 0 && errno == ECHILD)) {
            FReaped = true;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The sleep is cut to the time left: with a timeout of 10 ms the pauses are about 1, 2, 4
        // and 3 ms. Longer waits double up to 20 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

std::unique_ptr<IPipeProcess> TPosixProcessLauncher::Start(const std::string& executable,
                                                           const std::string& workingFolder) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) Raise(errno);
    if (::pipe2(output, O_CLOEXEC) != 0) {
        // errno is saved because close may overwrite it.
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        Raise(error);
    }
    TSpawnActions actions;
    // dup2 onto 0, 1 and 2 clears close-on-exec for exactly these three.
    posix_spawn_file_actions_adddup2(&actions.Actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.Actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.Actions, output[1], STDERR_FILENO);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions.Actions, workingFolder.c_str());
    // Descriptors that other code opened without close-on-exec are closed as well.
    posix_spawn_file_actions_addclosefrom_np(&actions.Actions, STDERR_FILENO + 1);

    TSpawnAttributes attributes;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // A child inherits the calling thread's signal mask, and ignored signals stay ignored across
    // exec. The empty mask and the default SIGPIPE give it a normal start whatever this process
    // has set.
    posix_spawnattr_setsigmask(&attributes.Attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.Attributes, &defaults);
    posix_spawnattr_setflags(&attributes.Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = executable;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno. The child's pipe ends are
    // closed here in either case: while this side held output[1], Read would not see end of file
    // after the child ends.
    const int error =
        ::posix_spawn(&pid, executable.c_str(), &actions.Actions, &attributes.Attributes, argv, environ);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
        ::close(input[1]);
        ::close(output[0]);
        Raise(error);
    }
    try {
        return std::make_unique<TPosixPipeProcess>(pid, input[1], output[0]);
    } catch (...) {
        ::close(input[1]);
        ::close(output[0]);
        // With both pipes closed, the child is waited for so that it does not stay a zombie; this
        // blocks until it ends.
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw;
    }
}

}  // namespace lorivan::platform::linux_
