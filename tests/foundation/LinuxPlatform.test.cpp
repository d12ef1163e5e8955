// The factory that bundles the Linux seams.
#include "platform/linux/LinuxPlatform.h"

#include "platform/linux/FileRegistry.h"

#include <gtest/gtest.h>

#include "tests/foundation/TestFolders.h"

namespace lorivan::platform::linux_ {
namespace {

TEST(LinuxPlatform, FillsEverySeamButRuntimeAndToolkit) {
    const std::string home = tests::NewTestFolder("platform");
    TLinuxPlatformOptions options;
    options.RegistryFile = home + "/registry.json";
    options.KeyStore.Choice = TKeyStoreChoice::kcFile;
    options.KeyStore.KeyFile = home + "/master.key";
    auto bundle = MakeLinuxPlatform(options);
    TPlatform& p = bundle->Platform();
    ASSERT_TRUE(p.Registry && p.DataProtection && p.Crypto && p.Http && p.Processes && p.System);
    EXPECT_EQ(p.Runtime, nullptr);
    EXPECT_EQ(p.Toolkit, nullptr);
    // The objects are the configured ones: a value and a seal land in the given files.
    p.Registry->OpenCurrentUserKey("Software\\LorivanCEF", true)->WriteValue("A", TRegValue::String("x"));
    const TBytes blob = p.DataProtection->Protect({1, 2, 3}, {9}, "t", true);
    EXPECT_TRUE(p.DataProtection->Unprotect(blob, {9}, true));
    TFileRegistry reader(home + "/registry.json");
    EXPECT_EQ(reader.OpenCurrentUserKey("Software\\LorivanCEF", false)->ReadValue("A")->Text, "x");
    EXPECT_TRUE(TFileKeyStore(home + "/master.key").Load());
}

}  // namespace
}  // namespace lorivan::platform::linux_
