// LorivanStore: reads length-prefixed requests on standard input and answers each,
// in order, on standard output, until standard input closes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "offline/StoreContract.h"
#include "store/DataFolder.h"
#include "store/Store.h"
#include "store/StoreProcess.h"

namespace {

constexpr std::int64_t kMaxRequestFrame = 134217728;

// Skips a frame too long to hold; false when input ended on the way.
bool Discard(std::int64_t size) {
    char buffer[65536];
    while (size > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(size, sizeof buffer));
        if (!lorivan::store::ReadInput(buffer, chunk)) return false;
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
    using namespace lorivan;
    store::PrepareStandardStreams();
    store::TStoreSystem system = store::MakeStoreSystem();
    store::TStoreOptions options;
    // The same folder the host derives: LOCALAPPDATA, else the system's per-user data folder.
    options.OfflineRoot = store::OfflineRootOf(system.LocalAppData);
    options.LeaseMs = static_cast<std::uint64_t>(EnvNumber("LORIVAN_STORE_LEASE_MS", 30000));
    options.FreeBytesOverride = EnvNumber("LORIVAN_STORE_FREE_BYTES", -1);
    options.TransferIdleMs = static_cast<std::uint64_t>(EnvNumber("LORIVAN_STORE_TRANSFER_IDLE_MS", 120000));
    options.Images = store::ImageFetchOptionsFrom(std::getenv("LORIVAN_STORE_IMAGE_TEST_HOST"),
                                                  std::getenv("LORIVAN_STORE_IMAGE_CA"));
    // Attachments open with the desktop's default application.
    options.OpenWithDesktop = system.OpenWithDesktop;
    // Test hook: "0" leaves saving to the main window's dialog even where a portal runs.
    options.SavePortal = EnvNumber("LORIVAN_STORE_SAVE_PORTAL", 1) != 0;
    store::TStore store(*system.Protection, options);

    std::string frame;
    for (;;) {
        unsigned char prefix[4];
        if (!store::ReadInput(reinterpret_cast<char*>(prefix), 4)) break;
        const std::int32_t length = offline::DecodeLength(prefix);
        std::string reply;
        if (length <= 0) {
            reply = store::TStore::FramingError("invalid_request");
        } else if (length > kMaxRequestFrame) {
            if (!Discard(length)) break;
            reply = store::TStore::FramingError("too_large");
        } else {
            frame.resize(static_cast<std::size_t>(length));
            if (!store::ReadInput(frame.data(), frame.size())) break;
            reply = store.Handle(frame);
        }
        if (!store::WriteOutput(offline::EncodeFrame(reply))) break;
    }
    return 0;
}
