// The program entry: runtime settings, the renderer hook's order, and the order of start-up
// and shut-down around the main window, on fakes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/ProcessEntry.h"
#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::app {
namespace {

using namespace lorivan::fakes;
using main::testing::TLocalesFolder;

// Tests the program's entry from its parts up to the whole. The first tests check the functions
// that compute the cache folder, the runtime settings and the renderer hook. The fixture then runs
// RunProcess on fakes, with a lambda in place of the toolkit's message loop, so whatever the
// lambda sees is the state while the window is running. The loop, the window-shown callback and
// the runtime's shutdown callback write to one Journal, which turns the order of start-up and
// shut-down into a plain comparison of strings.
TEST(CacheFolder, FollowsTheDataFolderWithOneDelimiter) {
    struct TCase {
        const char* Data;
        const char* Cache;
    } cases[] = {
        {"", ""},
        {"/home/jana/.local/share", "/home/jana/.local/share/LorivanCEF/Chromium"},
        {"/home/jana/.local/share/", "/home/jana/.local/share/LorivanCEF/Chromium"},
        {"/data", "/data/LorivanCEF/Chromium"},
    };
    for (const auto& c : cases) EXPECT_EQ(CacheFolderFor(c.Data), c.Cache) << c.Data;
}

TEST(RuntimeSettings, CarryFoldersLocaleGpuAndTheSwitch) {
    const auto settings = BuildRuntimeSettings("/opt/lorivan/", "/home/jana/.local/share",
                                               "/usr/lib/chromium/locales/", "cs");
    EXPECT_EQ(settings.FrameworkFolder, "/opt/lorivan/");
    EXPECT_EQ(settings.ResourcesFolder, "/opt/lorivan/");
    EXPECT_EQ(settings.LocalesFolder, "/usr/lib/chromium/locales/");
    EXPECT_EQ(settings.Locale, "cs");
    EXPECT_TRUE(settings.EnableGpu);
    EXPECT_EQ(settings.ExtraSwitches, (std::vector<std::string>{"--disable-print-preview"}));
    EXPECT_EQ(settings.RootCacheFolder, "/home/jana/.local/share/LorivanCEF/Chromium");
    // Chromium's embedding framework wants the cache folder to be the root cache folder or to lie
    // inside it; here the two are the same.
    EXPECT_EQ(settings.CacheFolder, settings.RootCacheFolder);

    // An empty data folder must leave both cache folders empty instead of producing a path
    // relative to the working folder.
    const auto noData = BuildRuntimeSettings("/opt/lorivan/", "", "/l/", "en-US");
    EXPECT_TRUE(noData.RootCacheFolder.empty());
    EXPECT_TRUE(noData.CacheFolder.empty());
}

TEST(RendererHook, RunsTheInstallersInTheirFixedOrder) {
    std::vector<std::string> calls;
    auto installer = [&](std::string name) {
        // The name is captured by value because the parameter is gone once the factory returns;
        // the journal is captured by reference so that the installers share it.
        return [&calls, name](platform::IRendererContext& context) {
            calls.push_back(name);
            context.AddScript(name + " for " + std::to_string(context.Browser()));
        };
    };
    TFakeRuntime runtime;
    TRendererInstallers all{installer("channel"), installer("preview"), installer("drag")};
    runtime.SetRendererHook(MakeRendererHook(all));
    // The fake returns the scripts that the installers added. The 3 passed in comes back in each
    // text, which shows that the context reached each installer.
    EXPECT_EQ(runtime.RunRendererHook(3),
              (std::vector<std::string>{"channel for 3", "preview for 3", "drag for 3"}));

    calls.clear();
    // The first installer is left empty: it must be skipped, and the other two keep their order.
    TRendererInstallers partial{{}, installer("preview"), installer("drag")};
    runtime.SetRendererHook(MakeRendererHook(partial));
    runtime.RunRendererHook(4);
    EXPECT_EQ(calls, (std::vector<std::string>{"preview", "drag"}));

    runtime.SetRendererHook(MakeRendererHook({}));
    EXPECT_TRUE(runtime.RunRendererHook(5).empty()) << "with nothing built, nothing is installed";
}

// The clock is declared before the fakes that take it in their constructors, since members are
// built in the order of declaration.
class ProcessEntryTest : public ::testing::Test {
protected:
    TLocalesFolder Locales;
    TVirtualClock Clock;
    TFakeToolkit Toolkit{Clock};
    TFakeRuntime Runtime{Clock};
    TFakeRegistry Registry;
    TFakeDataProtection Protection;
    TFakeSystem System{Clock};
    std::vector<std::string> Journal;
    std::vector<std::string> Reports;

    // The parts hold plain pointers to the fixture's fakes, so they must not outlive the test.
    // Passing false leaves the runtime pointer null, as on a machine without one.
    TProcessParts Parts(bool withRuntime = true) {
        TProcessParts parts;
        parts.Platform.Toolkit = &Toolkit;
        parts.Platform.Runtime = withRuntime ? &Runtime : nullptr;
        parts.Platform.Registry = &Registry;
        parts.Platform.DataProtection = &Protection;
        parts.Platform.System = &System;
        parts.LocalesFolder = Locales.Path();
        parts.InstalledVersion = "2.0.1";
        parts.Report = [this](const std::string& text) { Reports.push_back(text); };
        return parts;
    }

    void JournalShutdown() {
        Runtime.SetOnShutdown([this] {
            // Whether the toolkit still has a form at this moment tells if the window was
            // destroyed before the runtime shut down.
            Journal.push_back(std::string("shutdown, window ") + (Toolkit.Form() ? "alive" : "gone"));
        });
    }
};

TEST_F(ProcessEntryTest, StartsTheRuntimeRunsTheWindowThenShutsDownAfterIt) {
    System.SetApplicationFolder("/opt/lorivan/");
    System.SetLocalAppDataFolder("/home/jana/.local/share");
    JournalShutdown();
    Toolkit.SetRunLoop([this](TFakeToolkit& toolkit) {
        // Written inside the loop: by now the runtime has been started once, the hook is set and
        // the window is visible. The caption joins the title and the installed version, "Lorivan
        // CEF" and "2.0.1".
        Journal.push_back("run: started=" + std::to_string(Runtime.StartCount()) +
                          " hook=" + (Runtime.HasRendererHook() ? "yes" : "no") +
                          " shown=" + (toolkit.Form()->Visible() ? "yes" : "no") +
                          " title=" + toolkit.ApplicationTitle() +
                          " caption=" + toolkit.Form()->Caption());
        toolkit.Form()->Close();
        // An arbitrary non-zero value, to show that RunProcess returns the loop's own result.
        return 7;
    });
    auto parts = Parts();
    // Called once the window is visible but before the loop is entered, hence "runs=0" in the
    // expected journal.
    parts.OnWindowShown = [this](main::TMailerForm& window) {
        Journal.push_back(std::string("shown: visible=") + (window.Form().Visible() ? "yes" : "no") +
                          " runs=" + std::to_string(Toolkit.RunCount()));
    };
    EXPECT_EQ(RunProcess(parts), 7);
    EXPECT_EQ(Journal, (std::vector<std::string>{
                           "shown: visible=yes runs=0",
                           "run: started=1 hook=yes shown=yes title=Lorivan CEF caption=Lorivan CEF 2.0.1",
                           "shutdown, window gone"}));
    ASSERT_TRUE(Runtime.StartedWith());
    EXPECT_EQ(Runtime.StartedWith()->Locale, "cs");
    EXPECT_EQ(Runtime.StartedWith()->FrameworkFolder, "/opt/lorivan/");
    EXPECT_EQ(Runtime.StartedWith()->CacheFolder, "/home/jana/.local/share/LorivanCEF/Chromium");
    EXPECT_EQ(Runtime.RendererHookAssignments(), 1);
    EXPECT_EQ(Runtime.ShutdownCount(), 1);
    EXPECT_TRUE(Reports.empty());
}

TEST_F(ProcessEntryTest, TheStoredLocaleReachesTheRuntimeOnlyWhenItsPackExists) {
    // The private locales folder holds only cs.pak, so a stored "de" has no pack and the runtime
    // is started with "cs" instead.
    for (const auto& [stored, expected] :
         std::vector<std::pair<std::string, std::string>>{{"cs", "cs"}, {"de", "cs"}}) {
        // Written as a hand-edited value would be, not normalised by the settings store.
        Registry.SetValue(settings::kSettingsKey, settings::kStartupSettingsValue,
                          TRegValue::String("{\"ChromiumLocale\":\"" + stored + "\"}"));
        // A new runtime for each round, so that StartedWith cannot still hold the settings of the
        // round before.
        TFakeRuntime runtime(Clock);
        auto parts = Parts();
        parts.Platform.Runtime = &runtime;
        Toolkit.SetRunLoop([](TFakeToolkit&) { return 0; });
        RunProcess(parts);
        ASSERT_TRUE(runtime.StartedWith());
        EXPECT_EQ(runtime.StartedWith()->Locale, expected) << stored;
    }
}

TEST_F(ProcessEntryTest, WithoutADataFolderNoCacheFolderIsSetAndStartUpContinues) {
    System.SetLocalAppDataFolder("");
    bool ran = false;
    Toolkit.SetRunLoop([&](TFakeToolkit&) {
        ran = true;
        return 0;
    });
    auto parts = Parts();
    RunProcess(parts);
    EXPECT_TRUE(ran);
    ASSERT_TRUE(Runtime.StartedWith());
    EXPECT_TRUE(Runtime.StartedWith()->RootCacheFolder.empty());
    EXPECT_TRUE(Runtime.StartedWith()->CacheFolder.empty());
}

TEST_F(ProcessEntryTest, AnExceptionFromTheLoopStillDestroysTheWindowAndTheRuntime) {
    JournalShutdown();
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    Toolkit.SetRunLoop([](TFakeToolkit&) -> int { throw std::runtime_error("loop failed"); });
    auto parts = Parts();
    // The exception reaches the caller, yet the clean-up still runs on the way out and in the
    // usual order: first the window, then the runtime.
    EXPECT_THROW(RunProcess(parts), std::runtime_error);
    EXPECT_EQ(Journal, (std::vector<std::string>{"shutdown, window gone"}));
}

TEST_F(ProcessEntryTest, ARuntimeThatDoesNotStartLeavesTheWindowWithoutBrowsers) {
    // A failed start is not fatal: the window is still created and the loop runs, but no browser
    // component is made and one report is written.
    Runtime.SetStartResult(false);
    bool ran = false;
    Toolkit.SetRunLoop([&](TFakeToolkit& toolkit) {
        ran = toolkit.Form() != nullptr;
        return 0;
    });
    auto parts = Parts();
    EXPECT_EQ(RunProcess(parts), 0);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(Runtime.Components().empty());
    EXPECT_EQ(Runtime.ShutdownCount(), 0) << "a runtime that never started is not shut down";
    ASSERT_EQ(Reports.size(), 1u);
}

TEST_F(ProcessEntryTest, WithoutARuntimeTheWindowStillRuns) {
    bool shown = false;
    Toolkit.SetRunLoop([&](TFakeToolkit& toolkit) {
        shown = toolkit.Form()->Visible();
        // Handles what the window posted to itself during start-up, so those handlers also run
        // without a runtime.
        toolkit.Form()->DeliverPostedMessages();
        return 0;
    });
    auto parts = Parts(false);
    EXPECT_EQ(RunProcess(parts), 0);
    EXPECT_TRUE(shown);
    EXPECT_EQ(Runtime.StartCount(), 0);
    // The log says why no page will appear (the window itself says it to the user).
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_NE(Reports[0].find("runtime"), std::string::npos) << Reports[0];
}

}  // namespace
}  // namespace lorivan::app
