// The program: the Linux seams, the Qt toolkit and the browser runtime, handed to the
// process entry. Destruction runs in reverse: window (inside RunProcess), runtime, toolkit,
// platform.
#include <exception>
#include <iostream>
#include <string>

#include <QGuiApplication>
#include <QScreen>

#include "app/ChromiumProfile.h"
#include "app/ProcessEntry.h"
#ifdef LORIVAN_HAVE_OFFLINE
#include "app/OfflineWiring.h"
#endif
#include "app/RuntimeFactory.h"
#include "app/UpdateWiring.h"
#include "desktop/PreviewLinks.h"
#include "desktop/AttachmentDrag.h"
#include "desktop/QtFileDrag.h"
#include "desktop/QtMessageWindow.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/PrivateFiles.h"
#include "platform/qt/QtToolkit.h"
#include "settings/Locales.h"

#ifndef LORIVAN_VERSION
#define LORIVAN_VERSION ""
#endif
#ifndef LORIVAN_RELEASE_DATE
#define LORIVAN_RELEASE_DATE ""
#endif
#ifndef LORIVAN_UPDATE_ORIGIN
#define LORIVAN_UPDATE_ORIGIN ""
#endif
#ifndef LORIVAN_INSTALLER_COMMAND
#define LORIVAN_INSTALLER_COMMAND ""
#endif

int main(int argc, char** argv) {
    using namespace lorivan;
    // "--version" prints the program's version and ends before anything starts (packaging
    // checks and administrators use it).
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--version") {
            std::cout << LORIVAN_VERSION << '\n';
            return 0;
        }
    }
    auto linuxPlatform = platform::linux_::MakeLinuxPlatform();
    platform::qt::TQtToolkit toolkit(argc, argv);
    app::THostRuntime runtime = app::CreateHostRuntime();

    app::TProcessParts parts;
    parts.Platform = linuxPlatform->Platform();
    parts.Platform.Toolkit = &toolkit;
    parts.Platform.Runtime = runtime.Runtime.get();
    parts.OnWindowShown = [&](main::TMailerForm& window) {
        if (runtime.WatchFocus) runtime.WatchFocus(window.Form().Handle());
    };
#ifdef LORIVAN_HAVE_OFFLINE
    app::WireOfflineHub(parts.Platform, parts.Plugins);
    parts.Installers.InstallOfflineChannel = app::OfflineChannelInstaller(*parts.Platform.Registry);
#endif
    parts.Installers.RegisterPreviewFunctions = desktop::RegisterPreviewFunctions;
    // Message windows: Qt windows that embed their pop-up browser, on the main window's screen.
    parts.Plugins.MessageHosts = [&runtime](platform::IMainForm& form) {
        desktop::TQtMessageHostOptions options;
        options.MainBounds = [&form] { return form.Bounds(); };
        options.OnCreated = [&runtime](platform::NativeWindow topLevel) {
            if (runtime.WatchFocus) runtime.WatchFocus(topLevel);
        };
        return desktop::QtMessageHosts(options);
    };
    // Attachments dragged out of the pages as files.
    parts.Installers.RegisterDragFunction = desktop::RegisterDragFunction;
    parts.Plugins.StartFileDrag = desktop::QtStartFileDrag;
    auto pointer = std::make_shared<desktop::TX11Pointer>();
    parts.Plugins.LeftButtonDown = [pointer] { return pointer->LeftButtonDown(); };
    parts.Plugins.EscapeDown = [pointer] { return pointer->EscapeDown(); };
    parts.Plugins.WorkArea = [](platform::IMainForm& form) {
        const platform::TRect bounds = form.Bounds();
        QScreen* screen = QGuiApplication::screenAt(QPoint(bounds.X + bounds.Width / 2, bounds.Y + bounds.Height / 2));
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return platform::TRect{};
        const QRect area = screen->availableGeometry();
        return platform::TRect{area.x(), area.y(), area.width(), area.height()};
    };
    parts.LocalesFolder = settings::LocalesFolder();
    parts.InstalledVersion = LORIVAN_VERSION;
    app::WireUpdates(parts, {LORIVAN_VERSION, LORIVAN_RELEASE_DATE, LORIVAN_UPDATE_ORIGIN, LORIVAN_INSTALLER_COMMAND});
    // The program's folder (browser profile, bundles, local mail) is owner-only, also when
    // an older version left it wider; the profile never offers to keep the password the
    // program fills in.
    const std::string cacheFolder = app::CacheFolderFor(parts.Platform.System->LocalAppDataFolder());
    if (!cacheFolder.empty()) {
        try {
            platform::linux_::EnsurePrivateFolder(platform::linux_::ParentFolder(cacheFolder));
        } catch (const platform::TSystemError& error) {
            std::cerr << "Lorivan: " << error.what() << '\n';
        }
    }
    app::DisablePasswordSaving(cacheFolder);
    const int exitCode = app::RunProcess(parts);
    runtime = {};
    return exitCode;
}
