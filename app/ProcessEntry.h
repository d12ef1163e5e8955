// The program entry's steps, written against the seams so that tests can drive them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "main/MailerForm.h"
#include "platform/Platform.h"

namespace lorivan::app {

// The application title, also the main window's base caption.
inline constexpr const char* kApplicationTitle = "Lorivan CEF";
// The browser cache under the local application data folder.
inline constexpr const char* kCacheSubfolder = "LorivanCEF/Chromium";
inline constexpr const char* kDisablePrintPreview = "--disable-print-preview";

// One installer of native page functions, run for every new script context of a page.
using TRendererInstaller = std::function<void(platform::IRendererContext&)>;

// The three installers, in the order the hook runs them. An empty one installs nothing.
struct TRendererInstallers {
    TRendererInstaller InstallOfflineChannel;     // the page channel, always first
    TRendererInstaller RegisterPreviewFunctions;  // preview links and mailbox functions
    TRendererInstaller RegisterDragFunction;      // attachment drag-out
};

// The renderer hook: calls the installers in their fixed order.
platform::TRendererHook MakeRendererHook(TRendererInstallers installers);

// `localAppData` with a trailing "/" and the cache subfolder; empty when it is empty.
std::string CacheFolderFor(const std::string& localAppData);

// The runtime settings of the browser process.
platform::TRuntimeSettings BuildRuntimeSettings(const std::string& applicationFolder,
                                                const std::string& localAppData,
                                                const std::string& localesFolder,
                                                const std::string& chromiumLocale);

struct TProcessParts {
    // Toolkit, Registry, DataProtection and System are required; Runtime may be null, and
    // the window then shows its status text without browsers.
    platform::TPlatform Platform;
    std::string LocalesFolder;
    std::string InstalledVersion;
    main::TMailerPlugins Plugins;
    TRendererInstallers Installers;
    // Starts a downloaded installer after the runtime has shut down; empty: none.
    std::function<void(const std::string& installer)> LaunchInstaller;
    // Called once the main window has been shown, before the message loop runs.
    std::function<void(main::TMailerForm& window)> OnWindowShown;
    // Where start-up problems are reported (standard error when empty).
    std::function<void(const std::string& text)> Report;
};

// Configures and starts the runtime, runs the main window until it closes, then destroys
// the window, shuts the runtime down and starts an accepted installer. Returns the exit code.
int RunProcess(TProcessParts& parts);

}  // namespace lorivan::app
