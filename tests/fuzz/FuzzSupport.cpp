#include "tests/fuzz/FuzzSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace lorivan::fuzz {

namespace {

struct TScratch {
    TScratch() {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string pattern = std::string(base) + "/lorivan-fuzz-XXXXXX";
            if (::access(base, W_OK) == 0 && ::mkdtemp(pattern.data())) {
                Path = pattern;
                return;
            }
        }
        throw std::runtime_error("no scratch folder");
    }
    ~TScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    std::string Path;
};

const platform::TBytes kMagic = {'F', 'U', 'Z', 'Z'};

}  // namespace

const std::string& ScratchFolder() {
    static TScratch scratch;
    return scratch.Path;
}

platform::TBytes TPlainProtection::Protect(const platform::TBytes& plain, const platform::TBytes& entropy,
                                           const std::string&, bool) {
    platform::TBytes out = kMagic;
    out.push_back(static_cast<std::uint8_t>(entropy.size()));
    out.insert(out.end(), entropy.begin(), entropy.end());
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

std::optional<platform::TBytes> TPlainProtection::Unprotect(const platform::TBytes& blob,
                                                            const platform::TBytes& entropy, bool) {
    const std::size_t head = kMagic.size() + 1 + entropy.size();
    if (blob.size() < head || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) ||
        blob[kMagic.size()] != entropy.size() ||
        !std::equal(entropy.begin(), entropy.end(), blob.begin() + static_cast<long>(kMagic.size()) + 1))
        return std::nullopt;
    return platform::TBytes(blob.begin() + static_cast<long>(head), blob.end());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace lorivan::fuzz
