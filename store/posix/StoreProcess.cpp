// The store process on Linux: descriptors 0 and 1, the sealed data protection (Secret
// Service or the owner-only key file), the XDG data folder and xdg-open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/linux/KeyStore.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/SealedDataProtection.h"
#include "store/StoreProcess.h"

namespace lorivan::store {

// Carries the store's requests in and answers out as exact byte counts, and supplies its Linux
// services. Streams must be prepared before the first WriteOutput: with SIGPIPE ignored, a closed
// reader makes the write fail instead of killing the process.
void PrepareStandardStreams() {
    std::signal(SIGPIPE, SIG_IGN);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
}

// End of input before size bytes counts as failure, like a read error; bytes already stored stay
// in data.
bool ReadInput(char* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::read(STDIN_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteOutput(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part: after 65536 of 100000 bytes, the next starts at 65536 with
        // 34464 left.
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

TStoreSystem MakeStoreSystem() {
    using namespace platform::linux_;
    TStoreSystem out;
    out.Protection = std::make_unique<TSealedDataProtection>(std::make_shared<TChosenKeyStore>());
    out.LocalAppData = TLinuxSystem().LocalAppDataFolder();
    // Captures nothing, so it stays valid after this function returns.
    out.OpenWithDesktop = [](const std::string& path) { return TLinuxSystem().ShellOpen(path); };
    return out;
}

}  // namespace lorivan::store
