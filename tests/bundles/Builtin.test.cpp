// The built-in bundles of this build: signed at build time, carried as resources, and
// equal to the files in web/.
#include <gtest/gtest.h>

#include <cstdlib>

#include "offline/BuiltinResources.h"
#include "offline/Shell.h"
#include "tests/bundles/BundleKit.h"

namespace lorivan::bundles_test {
namespace {

// Without LORIVAN_SOURCE_DIR the path starts at the working directory, so the tests must then be
// run from the source root.
std::string SourceFile(const std::string& relative) {
    const char* root = std::getenv("LORIVAN_SOURCE_DIR");
    return sign::ReadWholeFile(std::string(root ? root : ".") + "/" + relative);
}

TEST(BuiltinBundles, BothVerifyAndCarryTheWebFiles) {
    TTestCrypto crypto;
    offline::TBundleContext context{&crypto, nullptr, &offline::BuiltinResources()};
    const struct {
        bool Desktop;
        const char* Folder;
        const char* Stamp;
    } channels[] = {{false, "web/offline-ui/", "vestav\xC4\x9Bno 15.12.2026"},
                    {true, "web/desktop/", "Windows \xC2\xB7 vestav\xC4\x9Bno 15.12.2026"}};
    // Both pages are joined from their sources by the build (web/JoinBundle.cmake).
    const auto channelFile = [](const std::string& relative) {
        const char* bin = std::getenv("LORIVAN_BIN_DIR");
        // The joined pages lie beside the binary folder: with LORIVAN_BIN_DIR=build/bin the
        // desktop files are read from build/bin/../web/desktop/, not from the source tree.
        return sign::ReadWholeFile(std::string(bin ? bin : ".") + "/../" + relative);
    };
    for (const auto& channel : channels) {
        auto bundle = offline::LoadBundle(context, {}, nullptr, 0, channel.Desktop);
        EXPECT_GT(bundle->Number(), 2026000000) << channel.Folder;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(bundle->FileData(i), channelFile(std::string(channel.Folder) + sign::kBundleNames[i]))
                << channel.Folder << sign::kBundleNames[i];
        const std::string description = bundle->Description();
        // Just the tail is compared. If the description is shorter than the stamp, the subtraction
        // wraps around and substr throws std::out_of_range, which fails the test too.
        EXPECT_EQ(description.substr(description.size() - std::string(channel.Stamp).size()), channel.Stamp);
    }
    for (auto key : {offline::kOfflineKeyResource, offline::kDesktopKeyResource})
        EXPECT_EQ(offline::BuiltinResources().Find(key)->size(), 91u);
    // The two adapters are compared with the source tree itself, so a change to timing.js or
    // gate.js that was not built into the resources fails here.
    EXPECT_EQ(*offline::BuiltinResources().Find("DSTIMING"), SourceFile("web/adapters/timing.js"));
    EXPECT_EQ(*offline::BuiltinResources().Find("DSWEBGATE"), SourceFile("web/adapters/gate.js"));
    EXPECT_FALSE(offline::BuiltinResources().Find("OTHER"));
}

TEST(BuiltinBundles, TheTwoChannelsHaveTheirOwnKeys) {
    TTestCrypto crypto;
    // With the keys swapped, neither built-in manifest verifies.
    TMapResources swapped;
    // Find gives a view, so each resource is copied into a string the map owns. These ten keep
    // their own names, which leaves the keys as the one difference from the built-in set.
    for (auto name : {"OFFMANIFEST", "DESKMANIFEST", "OFFINDEX", "OFFSTYLE", "OFFSYNC", "OFFMAIL",
                      "DSINDEX", "DSSTYLE", "DSSYNC", "DSMAIL"})
        swapped.Items[name] = std::string(*offline::BuiltinResources().Find(name));
    swapped.Items["OFFKEY"] = std::string(*offline::BuiltinResources().Find("DESKKEY"));
    swapped.Items["DESKKEY"] = std::string(*offline::BuiltinResources().Find("OFFKEY"));
    // With one key for both channels the swap changes nothing and both manifests would still
    // verify, so the throws expected below could not happen.
    if (swapped.Items["OFFKEY"] == swapped.Items["DESKKEY"]) GTEST_SKIP() << "one key for both channels";
    offline::TBundleContext context{&crypto, nullptr, &swapped};
    EXPECT_THROW(offline::LoadBundle(context, {}, nullptr, 0, false), offline::TBundleError);
    EXPECT_THROW(offline::LoadBundle(context, {}, nullptr, 0, true), offline::TBundleError);
}

}  // namespace
}  // namespace lorivan::bundles_test
