// The vendor's release tool: its key pair and release.json are what the host accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "offline/Shell.h"
#include "tests/bundles/BundleKit.h"

namespace lorivan::bundles_test {
namespace {

// Runs the tool through the shell, so callers put paths in single quotes. Returns its exit code,
// or -1 when it did not exit normally, which no exit code from 0 to 255 can equal.
int RunSigner(const std::string& arguments) {
    // The tool lands beside the test executables.
    const char* bin = std::getenv("LORIVAN_BIN_DIR");
    // Without the variable, the folder is taken from the running executable's own path.
    const std::string folder =
        bin ? std::string(bin) : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    const std::string command = folder + "/lorivan-sign " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SigningTool, MakesReleasesTheHostAccepts) {
    TTempDir temp;
    const std::string key = temp.Path() + "key.pem", pub = temp.Path() + "key.der";
    ASSERT_EQ(RunSigner("--generate-key '" + key + "' --public-out '" + pub + "'"), 0);
    EXPECT_EQ(sign::ReadWholeFile(pub).size(), 91u);
    // The private key is for its owner's eyes only, also when it replaces an older file.
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Widens the mode first, so the second run has to set 0600 on a file that already exists.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    ASSERT_EQ(RunSigner("--generate-key '" + key + "' --public-out '" + pub + "'"), 0);
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    TKeys builtIns;
    TMapResources resources = BuiltinResourcesFor(builtIns, 2026121500);
    // The other resources come from an unrelated key set; only this entry ties the host to the
    // tool's public key.
    resources.Items["OFFKEY"] = sign::ReadWholeFile(pub);
    TTestCrypto crypto;
    offline::TBundleContext context{&crypto, nullptr, &resources};

    for (bool desktop : {false, true}) {
        const std::string folder = temp.Path() + (desktop ? "desktop/" : "offline/");
        WriteRelease(folder, MakeRelease(builtIns.Offline, 1, desktop, SampleFiles(folder)));
        // WriteRelease left a manifest signed with another key for release 1. Removing it means
        // that the one loaded below was made by the tool.
        std::filesystem::remove(folder + "release.json");
        // The opening quote of the folder is part of the choice, so that --desktop stays outside
        // it.
        ASSERT_EQ(RunSigner("--key '" + key + "' --release 2026121608 " + (desktop ? "--desktop '" : "'") + folder + "'"), 0);
        auto bundle = offline::LoadBundle(context, folder, nullptr, 2026121500, desktop);
        EXPECT_EQ(bundle->Number(), 2026121608);
        EXPECT_EQ(bundle->FileData(1), SampleFiles(folder)[1]);
        // Signed for one channel, refused by the other.
        EXPECT_THROW(offline::LoadBundle(context, folder, nullptr, 2026121500, !desktop), offline::TBundleError);
    }
}

TEST(SigningTool, RefusesWhatCouldNeverLoad) {
    TTempDir temp;
    const std::string key = temp.Path() + "key.pem";
    ASSERT_EQ(RunSigner("--generate-key '" + key + "' --public-out '" + temp.Path() + "key.der'"), 0);
    const std::string folder = temp.Path() + "f/";
    // A complete folder, so that the cases below fail for their arguments and not for lack of
    // files.
    WriteRelease(folder, MakeRelease(TKeys().Offline, 1, false, SampleFiles("x")));
    // 2^53 is 9007199254740992, so the second case is just one above the largest number allowed.
    const struct {
        const char* What;
        std::string Arguments;
    } cases[] = {
        {"release zero", "--key '" + key + "' --release 0 '" + folder + "'"},
        {"release above 2^53-1", "--key '" + key + "' --release 9007199254740992 '" + folder + "'"},
        {"release with a fraction", "--key '" + key + "' --release 2026121608.0 '" + folder + "'"},
        {"no key", "--release 5 '" + folder + "'"},
        {"a key file that is no key", "--key '" + folder + "mail.css' --release 5 '" + folder + "'"},
        {"a missing folder", "--key '" + key + "' --release 5 '" + temp.Path() + "none/'"},
    };
    for (const auto& c : cases) EXPECT_NE(RunSigner(c.Arguments), 0) << c.What;
    // Done after the loop, since it spoils the folder for the cases above; key and release number
    // are good here, so the empty file is the reason left.
    sign::WriteWholeFile(folder + "mail.js", "");
    EXPECT_NE(RunSigner("--key '" + key + "' --release 5 '" + folder + "'"), 0) << "an empty file";
}

}  // namespace
}  // namespace lorivan::bundles_test
