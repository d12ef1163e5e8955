// LorivanStore: reads length-prefixed requests on standard input and answers each,
// in order, on standard output, until standard input closes.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "offline/StoreContract.h"
#include "platform/linux/KeyStore.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/SealedDataProtection.h"
#include "store/DataFolder.h"
#include "store/Store.h"

namespace {

constexpr std::int64_t kMaxRequestFrame = 134217728;

bool ReadExact(int fd, char* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Skips a frame too long to hold; false when input ended on the way.
bool Discard(int fd, std::int64_t size) {
    char buffer[65536];
    while (size > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(size, sizeof buffer));
        if (!ReadExact(fd, buffer, chunk)) return false;
        size -= static_cast<std::int64_t>(chunk);
    }
    return true;
}

std::int64_t EnvNumber(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    char* end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    return end && *end == '\0' ? number : fallback;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Standard error shares the reply pipe: anything written there would break the framing.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }

    using namespace lorivan;
    platform::linux_::TSealedDataProtection protection(std::make_shared<platform::linux_::TChosenKeyStore>());
    store::TStoreOptions options;
    // The same folder the host derives: LOCALAPPDATA, else the XDG data folder.
    options.OfflineRoot = store::OfflineRootOf(platform::linux_::TLinuxSystem().LocalAppDataFolder());
    options.LeaseMs = static_cast<std::uint64_t>(EnvNumber("LORIVAN_STORE_LEASE_MS", 30000));
    options.FreeBytesOverride = EnvNumber("LORIVAN_STORE_FREE_BYTES", -1);
    options.TransferIdleMs = static_cast<std::uint64_t>(EnvNumber("LORIVAN_STORE_TRANSFER_IDLE_MS", 120000));
    options.Images = store::ImageFetchOptionsFrom(std::getenv("LORIVAN_STORE_IMAGE_TEST_HOST"),
                                                  std::getenv("LORIVAN_STORE_IMAGE_CA"));
    // Attachments open with the desktop's default application.
    platform::linux_::TLinuxSystem system;
    options.OpenWithDesktop = [&system](const std::string& path) { return system.ShellOpen(path); };
    // Test hook: "0" leaves saving to the main window's dialog even where a portal runs.
    options.SavePortal = EnvNumber("LORIVAN_STORE_SAVE_PORTAL", 1) != 0;
    store::TStore store(protection, options);

    std::string frame;
    for (;;) {
        unsigned char prefix[4];
        if (!ReadExact(STDIN_FILENO, reinterpret_cast<char*>(prefix), 4)) break;
        const std::int32_t length = offline::DecodeLength(prefix);
        std::string reply;
        if (length <= 0) {
            reply = store::TStore::FramingError("invalid_request");
        } else if (length > kMaxRequestFrame) {
            if (!Discard(STDIN_FILENO, length)) break;
            reply = store::TStore::FramingError("too_large");
        } else {
            frame.resize(static_cast<std::size_t>(length));
            if (!ReadExact(STDIN_FILENO, frame.data(), frame.size())) break;
            reply = store.Handle(frame);
        }
        if (!WriteAll(STDOUT_FILENO, offline::EncodeFrame(reply))) break;
    }
    return 0;
}
