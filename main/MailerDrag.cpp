// TMailerForm: the attachment drag coordinator (runtime UI thread) and the local mail's
// prepared files going out as a file drag (window thread).
#include <memory>

#include "desktop/DragRules.h"
#include "main/MailerForm.h"

namespace lorivan::main {

void TMailerForm::CreateDrag() {
    if (!FRuntime || FDrag) return;
    desktop::TDragServices services;
    platform::IBrowserRuntime* runtime = FRuntime;
    services.PostTask = [runtime](std::function<void()> task) { runtime->PostTask(std::move(task)); };
    services.PostDelayedTask = [runtime](std::function<void()> task, int64_t ms) {
        runtime->PostDelayedTask(std::move(task), ms);
    };
    platform::ISystem* system = FOptions.Platform.System;
    services.NowMs = [system] { return system ? int64_t(system->TickCount64()) : 0; };
    services.LeftButtonDown = FOptions.Plugins.LeftButtonDown;
    services.EscapeDown = FOptions.Plugins.EscapeDown;
    services.PreparePath = [](const std::string& name) { return desktop::PrepareDragPath(name); };
    if (FOptions.Plugins.StartFileDrag)
        services.StartFileDrag = [drag = FOptions.Plugins.StartFileDrag](const std::string& path,
                                                                          std::function<void(bool)> done) {
            drag({path}, std::move(done));
        };
    // A drag finishing on the UI thread while the window goes queues nothing to it.
    services.QueueToWindow = [this, life = FLife](std::function<void()> work) {
        std::lock_guard lock(life->Lock);
        if (life->Alive) QueueToWindow(std::move(work));
    };
    services.NewGuid = [] { return platform::NewGuidText(); };
    FDrag = std::make_shared<desktop::TAttachmentDrag>(std::move(services));
}

void TMailerForm::DragSetOrigin(const std::string& origin) {
    if (FDrag) FDrag->SetOrigin(origin);
}

void TMailerForm::DragConfigure(const platform::BrowserPtr& browser, const platform::FramePtr& frame) {
    if (FDrag) FDrag->Configure(browser, frame);
}

void TMailerForm::DragForget(platform::BrowserId id) {
    if (FDrag) FDrag->Forget(id);
}

bool TMailerForm::DragReceive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                              const platform::TProcessMessage& message) {
    return FDrag ? FDrag->Receive(browser, frame, message)
                 : message.Name == desktop::kAttachmentDragMessage;
}

void TMailerForm::DragPreparedFiles(const std::vector<std::string>& paths) {
    // Only while the button that began the drag in the page is still held.
    if (FClosing || paths.empty() || !FOptions.Plugins.StartFileDrag || !FOptions.Plugins.LeftButtonDown ||
        !FOptions.Plugins.LeftButtonDown())
        return;
    FOptions.Plugins.StartFileDrag(paths, [](bool) {});
}

}  // namespace lorivan::main
