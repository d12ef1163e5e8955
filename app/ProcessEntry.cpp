#include "app/ProcessEntry.h"

#include <iostream>
#include <memory>

#include "settings/Settings.h"

namespace lorivan::app {

platform::TRendererHook MakeRendererHook(TRendererInstallers installers) {
    return [installers = std::move(installers)](platform::IRendererContext& context) {
        // The offline channel is defined before the functions that rely on the page's origin.
        if (installers.InstallOfflineChannel) installers.InstallOfflineChannel(context);
        if (installers.RegisterPreviewFunctions) installers.RegisterPreviewFunctions(context);
        if (installers.RegisterDragFunction) installers.RegisterDragFunction(context);
    };
}

std::string CacheFolderFor(const std::string& localAppData) {
    if (localAppData.empty()) return {};
    std::string folder = localAppData;
    if (folder.back() != '/') folder += '/';
    return folder + kCacheSubfolder;
}

platform::TRuntimeSettings BuildRuntimeSettings(const std::string& applicationFolder,
                                                const std::string& localAppData,
                                                const std::string& localesFolder,
                                                const std::string& chromiumLocale) {
    platform::TRuntimeSettings settings;
    settings.FrameworkFolder = applicationFolder;
    settings.ResourcesFolder = applicationFolder;
    settings.LocalesFolder = localesFolder;
    settings.Locale = chromiumLocale;
    settings.EnableGpu = true;
    settings.ExtraSwitches.push_back(kDisablePrintPreview);
    // Without a data folder the runtime keeps its own default cache location.
    const std::string cache = CacheFolderFor(localAppData);
    if (!cache.empty()) {
        settings.RootCacheFolder = cache;
        settings.CacheFolder = cache;
    }
    return settings;
}

namespace {
// Shuts the runtime down when the entry is left, also by an exception.
class TRuntimeGuard {
public:
    explicit TRuntimeGuard(platform::IBrowserRuntime* runtime) : FRuntime(runtime) {}
    ~TRuntimeGuard() { Shutdown(); }
    TRuntimeGuard(const TRuntimeGuard&) = delete;
    TRuntimeGuard& operator=(const TRuntimeGuard&) = delete;
    void Shutdown() {
        if (FRuntime) FRuntime->Shutdown();
        FRuntime = nullptr;
    }

private:
    platform::IBrowserRuntime* FRuntime;
};
}  // namespace

int RunProcess(TProcessParts& parts) {
    auto report = [&](const std::string& text) {
        if (parts.Report)
            parts.Report(text);
        else
            std::cerr << "Lorivan: " << text << '\n';
    };
    platform::TPlatform platform = parts.Platform;

    // The hook exists before anything else and lives as long as the runtime keeps it.
    platform::TRendererHook hook = MakeRendererHook(parts.Installers);
    const std::string applicationFolder = platform.System->ApplicationFolder();
    const std::string localAppData = platform.System->LocalAppDataFolder();

    const settings::TStartupSettings startup =
        settings::LoadStartupSettings(*platform.Registry, parts.LocalesFolder);
    const platform::TRuntimeSettings runtimeSettings = BuildRuntimeSettings(
        applicationFolder, localAppData, parts.LocalesFolder, startup.ChromiumLocale);

    // Without a runtime the window shows the user why no page appears; the log says which.
    if (!platform.Runtime) {
        report("no browser runtime (no display, or a build without one); the window opens without a page");
    } else {
        platform.Runtime->SetRendererHook(hook);
        if (!platform.Runtime->Start(runtimeSettings)) {
            report("the browser runtime did not start (Chromium missing or failing); the window opens without a page");
            platform.Runtime = nullptr;
        }
    }
    // Declared before the window, so that the runtime shuts down after the window is gone,
    // also when the loop ends with an exception.
    TRuntimeGuard runtimeGuard(platform.Runtime);

    int exitCode = 0;
    std::string pendingInstaller;
    {
        platform.Toolkit->SetApplicationTitle(kApplicationTitle);
        main::TMailerFormOptions options;
        options.Platform = platform;
        options.LocalesFolder = parts.LocalesFolder;
        options.InstalledVersion = parts.InstalledVersion;
        options.Plugins = parts.Plugins;
        auto window = std::make_unique<main::TMailerForm>(std::move(options));
        window->Form().Show();
        if (parts.OnWindowShown) parts.OnWindowShown(*window);
        exitCode = platform.Toolkit->Run();
        pendingInstaller = window->PendingInstaller();
    }
    runtimeGuard.Shutdown();

    // Only now that the runtime is down may an installer replace the program's files.
    if (!pendingInstaller.empty() && parts.LaunchInstaller) parts.LaunchInstaller(pendingInstaller);
    return exitCode;
}

}  // namespace lorivan::app
