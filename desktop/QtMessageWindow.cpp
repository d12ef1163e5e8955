#include "desktop/QtMessageWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "desktop/MessageWindows.h"

namespace lorivan::desktop {

namespace {

constexpr auto kCreateWait = std::chrono::seconds(3);

// What the window shares with its handle on other threads.
struct TShared {
    std::mutex Lock;
    platform::NativeWindow Handle = 0;
    platform::TRect Client;
};

platform::TRect RectOf(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

// The native child the browser's window is embedded in.
class THostArea final : public QWidget {
public:
    explicit THostArea(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAutoFillBackground(true);
    }
};

class TQtMessageWindow final : public QWidget {
public:
    TQtMessageWindow(const TMessageHostPlan& plan, QScreen* screen, std::shared_ptr<TShared> shared)
        : QWidget(nullptr, Qt::Window), FPlan(plan), FShared(std::move(shared)), FArea(new THostArea(this)) {
        setWindowTitle(QString::fromStdString(plan.Title));
        setWindowIcon(QApplication::windowIcon());
        // Logical pixels: Qt scales them by each screen's factor, so the minimum holds on
        // every screen.
        setMinimumSize(kSmallestLogicalSize.X, kSmallestLogicalSize.Y);
        FLogical = PopupLogicalSize(plan.Features);
        if (screen) setScreen(screen);
        const platform::TRect work = WorkArea(screen);
        const platform::TRect requested{plan.Features.X.value_or(0), plan.Features.Y.value_or(0), 0, 0};
        const platform::TRect bounds = MessageWindowBounds(plan.Features, plan.Offset, kReferenceDpi, work, requested);
        FProgrammatic = true;
        resize(bounds.Width, bounds.Height);
        move(bounds.X, bounds.Y);
        FProgrammatic = false;
        FArea->setGeometry(0, 0, width(), height());
        winId();
        FArea->winId();
        FDpr = devicePixelRatioF();
        {
            std::lock_guard lock(FShared->Lock);
            FShared->Handle = static_cast<platform::NativeWindow>(FArea->winId());
            FShared->Client = DeviceClient();
        }
        if (QWindow* window = windowHandle())
            QObject::connect(window, &QWindow::screenChanged, this, [this](QScreen* next) {
                // After Qt has applied the new screen's factor to the geometry.
                QTimer::singleShot(0, this, [this, next] { Refit(next); });
            });
    }

    platform::NativeWindow TopLevel() { return static_cast<platform::NativeWindow>(winId()); }

    void ShowNormal() {
        showNormal();
        raise();
        activateWindow();
    }

    void Activate() {
        if (isMinimized()) showNormal();
        raise();
        activateWindow();
    }

    // The browser's window leaves first: destroying an X window destroys its children.
    void Dispose() {
        FPlan.OnCloseRequest = nullptr;
        FPlan.OnClientResized = nullptr;
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        Display* display = x11 ? x11->display() : nullptr;
        if (display && FArea) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, Window(FArea->winId()), &root, &parent, &children, &count)) {
                for (unsigned int i = 0; i < count; ++i) {
                    XUnmapWindow(display, children[i]);
                    XReparentWindow(display, children[i], root, 0, 0);
                }
                if (children) XFree(children);
                XSync(display, False);
            }
        }
        hide();
        deleteLater();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // Only the browser is asked to close; the window goes with its document.
        event->ignore();
        if (FPlan.OnCloseRequest) FPlan.OnCloseRequest();
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        FArea->setGeometry(0, 0, width(), height());
        const qreal dpr = devicePixelRatioF();
        // A resize that is not ours, on the same screen factor, while shown normally, is the
        // user's: its size becomes the logical size that later screen changes keep.
        if (!FProgrammatic && isVisible() && dpr == FDpr &&
            !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
            FLogical = {std::max(width(), kSmallestLogicalSize.X), std::max(height(), kSmallestLogicalSize.Y)};
        ReportClient();
    }

private:
    static platform::TRect WorkArea(QScreen* screen) {
        if (!screen) screen = QGuiApplication::primaryScreen();
        return screen ? RectOf(screen->availableGeometry()) : platform::TRect{0, 0, 1920, 1080};
    }

    platform::TRect DeviceClient() const {
        const qreal dpr = devicePixelRatioF();
        return {0, 0, int(width() * dpr + 0.5), int(height() * dpr + 0.5)};
    }

    // On a screen with another factor or work area the window keeps its logical size and
    // stays inside the work area.
    void Refit(QScreen* screen) {
        FDpr = devicePixelRatioF();
        if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
        const platform::TRect work = WorkArea(screen);
        const QRect frame = frameGeometry();
        const TFrameInsets insets{geometry().x() - frame.x(), geometry().y() - frame.y(),
                                  frame.right() - geometry().right(), frame.bottom() - geometry().bottom()};
        const platform::TRect fitted = FitToMonitor(FLogical, kReferenceDpi, RectOf(frame), work, insets);
        FProgrammatic = true;
        resize(fitted.Width - insets.Left - insets.Right, fitted.Height - insets.Top - insets.Bottom);
        move(fitted.X, fitted.Y);
        FProgrammatic = false;
        // The same logical size on another factor sends no resize event: the browser's
        // window is told its new pixel size here.
        ReportClient();
    }

    void ReportClient() {
        const platform::TRect client = DeviceClient();
        {
            std::lock_guard lock(FShared->Lock);
            FShared->Client = client;
        }
        if (FPlan.OnClientResized) FPlan.OnClientResized(client);
    }

    TMessageHostPlan FPlan;
    std::shared_ptr<TShared> FShared;
    QPointer<THostArea> FArea;
    TLogicalSize FLogical;
    qreal FDpr = 1;
    bool FProgrammatic = false;
};

// Work for the window on the toolkit's thread; dropped when the window is gone.
template <typename F>
void OnWindowThread(const QPointer<TQtMessageWindow>& window, F work) {
    // The application object is the context: the window itself may go meanwhile.
    QMetaObject::invokeMethod(qApp, [window, work = std::move(work)] {
        if (window) work(*window);
    }, Qt::QueuedConnection);
}

class TQtMessageHost final : public IMessageHostWindow {
public:
    TQtMessageHost(QPointer<TQtMessageWindow> window, std::shared_ptr<TShared> shared)
        : FWindow(std::move(window)), FShared(std::move(shared)) {}
    ~TQtMessageHost() override {
        OnWindowThread(FWindow, [](TQtMessageWindow& w) { w.Dispose(); });
    }
    platform::NativeWindow Handle() const override {
        std::lock_guard lock(FShared->Lock);
        return FShared->Handle;
    }
    platform::TRect ClientRect() const override {
        std::lock_guard lock(FShared->Lock);
        return FShared->Client;
    }
    void Show() override {
        OnWindowThread(FWindow, [](TQtMessageWindow& w) { w.ShowNormal(); });
    }
    void Activate() override {
        OnWindowThread(FWindow, [](TQtMessageWindow& w) { w.Activate(); });
    }
    void SetTitle(const std::string& title) override {
        OnWindowThread(FWindow, [title](TQtMessageWindow& w) { w.setWindowTitle(QString::fromStdString(title)); });
    }

private:
    QPointer<TQtMessageWindow> FWindow;
    std::shared_ptr<TShared> FShared;
};

struct TCreation {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Abandoned = false;
    QPointer<TQtMessageWindow> Window;
};

}  // namespace

TMessageHostFactory QtMessageHosts(TQtMessageHostOptions options) {
    return [options](const TMessageHostPlan& plan) -> std::unique_ptr<IMessageHostWindow> {
        if (!qApp) return nullptr;
        auto creation = std::make_shared<TCreation>();
        auto shared = std::make_shared<TShared>();
        auto make = [creation, shared, plan, options] {
            QScreen* screen = nullptr;
            if (options.MainBounds) {
                const platform::TRect main = options.MainBounds();
                screen = QGuiApplication::screenAt(QPoint(main.X + main.Width / 2, main.Y + main.Height / 2));
            }
            if (!screen) screen = QGuiApplication::primaryScreen();
            auto* window = new TQtMessageWindow(plan, screen, shared);
            if (options.OnCreated) options.OnCreated(window->TopLevel());
            std::lock_guard lock(creation->Lock);
            if (creation->Abandoned) {
                window->Dispose();
                return;
            }
            creation->Window = window;
            creation->Finished = true;
            creation->Done.notify_all();
        };
        if (QThread::currentThread() == qApp->thread()) {
            make();
        } else {
            QMetaObject::invokeMethod(qApp, make, Qt::QueuedConnection);
            std::unique_lock lock(creation->Lock);
            // The toolkit's thread may itself be waiting for the caller's (closing): then no
            // window is made and the pop-up opens as the runtime's own window.
            if (!creation->Done.wait_for(lock, kCreateWait, [&] { return creation->Finished; })) {
                creation->Abandoned = true;
                return nullptr;
            }
        }
        std::lock_guard lock(creation->Lock);
        if (!creation->Window) return nullptr;
        return std::make_unique<TQtMessageHost>(creation->Window, shared);
    };
}

}  // namespace lorivan::desktop
