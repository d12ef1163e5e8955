// The built-in bundles verified by each system's crypto through the one bundle loader: both
// channels load, each only with its own key, and a changed signature loads nothing.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "offline/BuiltinResources.h"
#include "offline/Shell.h"
#include "platform/Base64.h"
#include "tests/seams/Seams.h"

namespace lorivan::tests {
namespace {

// The built-in resources with some replaced.
class TAlteredResources : public offline::IRawResources {
public:
    std::optional<std::string_view> Find(std::string_view name) const override {
        if (const auto it = Replaced.find(std::string(name)); it != Replaced.end()) return it->second;
        return offline::BuiltinResources().Find(name);
    }
    std::map<std::string, std::string> Replaced;
};

std::string Builtin(const char* name) { return std::string(*offline::BuiltinResources().Find(name)); }

TEST(BundleSeam, BothChannelsVerifyWithTheirOwnKeyOnly) {
    TTestSeams seams("bundles");
    const offline::TBundleContext context{&seams.Crypto(), nullptr, &offline::BuiltinResources()};
    for (const bool desktop : {false, true}) {
        const auto bundle = offline::LoadBundle(context, {}, nullptr, 0, desktop);
        EXPECT_GT(bundle->Number(), 2026000000);
        EXPECT_FALSE(bundle->FileData(0).empty());
    }

    TAlteredResources swapped;
    swapped.Replaced = {{"OFFKEY", Builtin("DESKKEY")}, {"DESKKEY", Builtin("OFFKEY")}};
    if (swapped.Replaced["OFFKEY"] == swapped.Replaced["DESKKEY"]) GTEST_SKIP() << "one key for both";
    const offline::TBundleContext swappedContext{&seams.Crypto(), nullptr, &swapped};
    for (const bool desktop : {false, true})
        EXPECT_THROW(offline::LoadBundle(swappedContext, {}, nullptr, 0, desktop), offline::TBundleError);
}

TEST(BundleSeam, AChangedSignatureLoadsNothing) {
    TTestSeams seams("bundles");
    // The envelope: {"payload": Base64, "signature": Base64 of the DER signature}.
    auto envelope = nlohmann::json::parse(Builtin("OFFMANIFEST"));
    auto signature = *platform::Base64Decode(envelope["signature"].get<std::string>());
    signature[signature.size() - 3] ^= 0x01;
    envelope["signature"] = platform::Base64Encode(signature);
    TAlteredResources altered;
    altered.Replaced = {{"OFFMANIFEST", envelope.dump()}};
    const offline::TBundleContext context{&seams.Crypto(), nullptr, &altered};
    EXPECT_THROW(offline::LoadBundle(context, {}, nullptr, 0, false), offline::TBundleError);
}

}  // namespace
}  // namespace lorivan::tests
