/*
 * Gives the tests one temporary root per process and wraps the whole run in a global googletest
 * environment. That environment redirects the variables before the first test, then searches the
 * root for the password and deletes it after the last. The root and the password are
 * function-local statics, so each call sees the same values.
 */
#include "tests/foundation/TestFolders.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace lorivan::tests {

namespace fs = std::filesystem;

const std::string& TestRoot() {
    static const std::string root = [] {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the trailing X characters in place, so
        // the string ends up holding the real path.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lorivan-foundation-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    return root;
}

std::string NewTestFolder(const std::string& label) {
    std::string pattern = TestRoot() + "/" + label + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

const std::string& TestPassword() {
    static const std::string password = [] {
        unsigned char bytes[9];
        RAND_bytes(bytes, sizeof bytes);
        std::string text = "Lv~Pw";
        static const char digits[] = "0123456789abcdef";
        // Each byte becomes two hex digits, high half first: 0xA7 gives "a7", so 9 bytes give 18
        // digits.
        for (auto b : bytes) {
            text.push_back(digits[b >> 4]);
            text.push_back(digits[b & 15]);
        }
        return text + "~žluť";
    }();
    return password;
}

bool FolderContains(const std::string& folder, const std::string& needle) {
    // Each ASCII character is followed by a zero byte, so "ab" becomes 61 00 62 00. A needle that
    // starts with a non-ASCII character leaves this empty, and an empty string would match any
    // content, hence the check before the second search.
    std::string wide;
    for (unsigned char c : needle) {
        if (c >= 0x80) break;  // the ASCII head is enough to recognise the UTF-16 form
        wide.push_back(static_cast<char>(c));
        wide.push_back('\0');
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!it->is_regular_file(error)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(needle) != std::string::npos) return true;
        if (!wide.empty() && content.find(wide) != std::string::npos) return true;
    }
    return false;
}

void IsolateEnvironment() {
    setenv("XDG_CONFIG_HOME", (TestRoot() + "/config-home").c_str(), 1);
    setenv("XDG_DATA_HOME", (TestRoot() + "/data-home").c_str(), 1);
    setenv("LOCALAPPDATA", (TestRoot() + "/local-app-data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("LORIVAN_KEYSTORE");
}

namespace {

class TPasswordLeakCheck : public ::testing::Environment {
public:
    void SetUp() override { IsolateEnvironment(); }
    void TearDown() override {
        // EXPECT rather than ASSERT lets the function go on after a leak, so the root is still
        // removed.
        EXPECT_FALSE(FolderContains(TestRoot(), TestPassword()))
            << "the test password was found in the clear under " << TestRoot();
        std::error_code error;
        fs::remove_all(TestRoot(), error);
    }
};

// Registration happens during static initialisation, before the tests run; googletest takes
// ownership of the object, so it must not be deleted here.
[[maybe_unused]] const auto* const kLeakCheck =
    ::testing::AddGlobalTestEnvironment(new TPasswordLeakCheck);

}  // namespace

}  // namespace lorivan::tests
