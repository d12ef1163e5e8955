// A headed Chromium embedded in a Qt window under Xvfb with a window manager: it takes a
// real click and typed text and follows the window's size. A screenshot is saved.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <QApplication>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/cdp/QtFocusRelay.h"
#include "platform/cdp/X11Embedder.h"
#include "tests/e2e/XSession.h"
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a Chromium browser into a native Qt widget on an X display started for the test and drives
// it from outside with xdotool. Input travels through the X server into the page, sizes travel
// from Qt's resize events through the component to the page, and each result is read back by
// evaluating scripts over the protocol. Qt and the browser depend on each other's progress, so the
// waits go through PumpUntil, which keeps Qt's events flowing. The display and the environment
// must be ready before QApplication, and the browsers close before the widgets that hold them.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// Keeps the Qt event loop turning while waiting.
bool PumpUntil(std::function<bool()> done, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return done();
}

// The page counts mouse presses and rewrites its state line every 100 ms, for example: clicks 1,
// text "ahoj 123", size 1100x700. The checks below read the counter, the field and that line.
const char* kPage = R"HTML(<!doctype html><title>Embedded</title>
<style>html,body{margin:0;height:100%;background:#e8f0ff;font:20px sans-serif}
#field{position:absolute;left:40px;top:40px;width:400px;height:48px;font-size:24px}
#state{position:absolute;left:40px;top:120px}</style>
<input id=field autocomplete=off placeholder="type here">
<div id=state>waiting</div>
<script>
  window.clicks = 0;
  document.addEventListener('mousedown', () => { window.clicks++; });
  const show = () => document.getElementById('state').textContent =
      'clicks ' + window.clicks + ', text "' + document.getElementById('field').value + '", size ' +
      innerWidth + 'x' + innerHeight;
  setInterval(show, 100);
</script>)HTML";

TEST(Embedding, BrowserInAQtWindowTakesClicksTextAndSize) {
    e2e::TXSession display(1280, 800, {});
    ASSERT_TRUE(display.Started()) << display.Problem();
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::string temp = (fs::temp_directory_path() / ("lorivan-embed-" + std::to_string(::getpid()))).string();
    fs::create_directories(temp);
    ::setenv("HOME", temp.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp + "/config").c_str(), 1);

    // QApplication keeps references to argc and argv, so both have to live as long as app does.
    int argc = 1;
    char name[] = "runtime_embed_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Lorivan host");
    window.resize(900, 600);
    auto* layout = new QVBoxLayout(&window);
    // Without margins the host is as wide as the window, which is why the page's width can be
    // compared with 1100 after the resize.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* host = new QWidget(&window);
    // Gives the host an X window of its own, whose id becomes the browser's parent below.
    host->setAttribute(Qt::WA_NativeWindow);
    layout->addWidget(host);
    window.show();
    // The layout must have run first, because the browser's bounds are taken from the host's size.
    ASSERT_TRUE(PumpUntil([&] { return window.isVisible() && host->width() > 0; }, 5000));

    auto embedder = std::make_shared<platform::cdp::TX11Embedder>();
    ASSERT_TRUE(embedder->IsOpen());
    platform::cdp::TCdpRuntimeOptions options;
    options.Headless = false;
    options.Embedder = embedder;
    options.LogFile = temp + "/chromium.log";
    auto runtime = platform::cdp::CreateCdpRuntime(options);
    TRuntimeSettings settings;
    settings.CacheFolder = temp + "/profile";
    settings.EnableGpu = false;
    ASSERT_TRUE(runtime->Start(settings));

    TTestClient client(*runtime);
    client.Serve = [](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        // A prefix match, so that the pop-up's address /embedded?popup gets the same page.
        if (request.Url.rfind(kAppOrigin + "/embedded", 0) == 0) return HtmlResponse(kPage);
        return std::nullopt;
    };
    auto component = runtime->CreateComponent(client);
    TCreateBrowserParams params;
    params.Parent = host->winId();
    params.Bounds = {0, 0, host->width(), host->height()};
    params.Url = kAppOrigin + "/embedded";
    ASSERT_TRUE(component->CreateBrowser(params));
    std::optional<TEvent> loaded;
    ASSERT_TRUE(PumpUntil([&] {
        // The zero timeout leaves the waiting to PumpUntil; a blocking wait here would stop Qt's
        // events.
        loaded = client.WaitFor([](const TEvent& e) { return e.Kind == "loadEnd" && e.MainFrame && e.Url.find("/embedded") != std::string::npos; }, 0);
        return loaded.has_value();
    }, 20000));
    BrowserId id = loaded->Browser;
    auto browser = client.Browser(id);
    ASSERT_TRUE(browser);

    auto core = platform::cdp::CoreOf(*runtime);
    auto eval = [&](const std::string& expression) {
        std::string error;
        json reply = core->CallOnBrowser(id, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, &error);
        // A reply without a result becomes null, which equals none of the expected values, so
        // polling simply goes on.
        return reply.contains("result") ? reply["result"].value("value", json()) : json();
    };

    // The host follows the window's size and passes it on.
    struct TResizer : QObject {
        std::function<void(const TRect&)> OnResize;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Resize) {
                auto* resize = static_cast<QResizeEvent*>(event);
                OnResize({0, 0, resize->size().width(), resize->size().height()});
            }
            // Returning false lets the host widget handle the event as usual; the filter only
            // listens.
            return false;
        }
    } resizer;
    resizer.OnResize = [&](const TRect& bounds) { component->ResizeBrowser(id, bounds); };
    host->installEventFilter(&resizer);
    platform::cdp::TQtFocusRelay relay(embedder);
    // The embedded window is the host widget's only child.
    relay.Watch(window.winId(), [&]() -> NativeWindow {
        // Asked for on each call instead of being stored, so the relay gets the window the core
        // knows at that moment.
        return core->EmbeddedWindow(id);
    });
    ASSERT_TRUE(PumpUntil([&] { return eval("innerWidth") == json(host->width()); }, 5000))
        << eval("[innerWidth, innerHeight]").dump() << " host " << host->width();

    // A real click through the X server on the input, then typed keys.
    QPoint field = host->mapToGlobal(QPoint(60, 64));
    // xdotool works in screen coordinates, hence mapToGlobal. The point 60,64 lies inside the
    // field, which starts at 40,40 and is 400 by 48: 20 pixels from its left edge and 24 from its
    // top.
    ASSERT_EQ(Shell("xdotool mousemove " + std::to_string(field.x()) + " " + std::to_string(field.y()) +
                  " click 1"), 0);
    // Exactly one press must have arrived; the typing below needs the focus this click gives.
    ASSERT_TRUE(PumpUntil([&] { return eval("window.clicks") == json(1); }, 5000));
    EXPECT_TRUE(PumpUntil([&] { return eval("document.activeElement?.id") == json("field"); }, 3000));
    ASSERT_EQ(Shell("xdotool type --delay 40 'ahoj 123'"), 0);
    EXPECT_TRUE(PumpUntil([&] { return eval("document.getElementById('field').value") == json("ahoj 123"); }, 5000))
        << eval("document.getElementById('field').value").dump();

    window.resize(1100, 700);
    // The new size passes through the layout, the host's resize event, the filter and
    // ResizeBrowser before the page sees it. The host's height is read anew on each try.
    EXPECT_TRUE(PumpUntil([&] { return eval("innerWidth") == json(1100) && eval("innerHeight") == json(host->height()); }, 5000))
        << eval("[innerWidth, innerHeight]").dump();

    // A pop-up goes into a host window of its own (as message windows do).
    QWidget popupHost;
    popupHost.setWindowTitle("Lorivan message");
    popupHost.setAttribute(Qt::WA_NativeWindow);
    popupHost.resize(420, 300);
    popupHost.move(60, 420);
    popupHost.show();
    ASSERT_TRUE(PumpUntil([&] { return popupHost.isVisible(); }, 3000));
    const NativeWindow popupParent = popupHost.winId();
    // Returning false lets the pop-up open, in the parent and bounds filled in here.
    client.RefusePopup = [&](const TPopupRequest&, TPopupWindow& place) {
        place.Parent = popupParent;
        place.Bounds = TRect{0, 0, 420, 300};
        return false;
    };
    // The user gesture keeps Chromium's pop-up blocker out of the way, and the final 0 makes the
    // result a plain number instead of a window object.
    core->CallOnBrowser(id, "Runtime.evaluate",
                        {{"expression", "window.open('/embedded?popup', 'message', 'popup,width=300,height=200'); 0"},
                         {"userGesture", true}},
                        nullptr);
    std::optional<TEvent> popup;
    ASSERT_TRUE(PumpUntil([&] {
        // The first browser's own created event is among those recorded, so its id is left out.
        popup = client.WaitFor([&](const TEvent& e) { return e.Kind == "created" && e.Browser != id; }, 0);
        return popup.has_value();
    }, 15000));
    BrowserId popupId = popup->Browser;
    // Zero means that no window is known for the pop-up yet.
    EXPECT_TRUE(PumpUntil([&] { return core->EmbeddedWindow(popupId) != 0; }, 5000));
    EXPECT_NE(core->EmbeddedWindow(popupId), core->EmbeddedWindow(id));
    auto popupEval = [&](const std::string& expression) {
        std::string error;
        json reply = core->CallOnBrowser(popupId, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, &error);
        return reply.contains("result") ? reply["result"].value("value", json()) : json();
    };
    // The script asked for 300 by 200, but the bounds given by the host decide: 420 by 300.
    EXPECT_TRUE(PumpUntil([&] { return popupEval("[innerWidth, innerHeight]") == json::array({420, 300}); }, 5000))
        << popupEval("[innerWidth, innerHeight]").dump();
    // The opener's own window was not disturbed.
    EXPECT_EQ(eval("innerWidth"), json(1100));
    // Before the screenshot both pages show their sizes and have painted a frame since.
    auto shownAndPainted = [&](BrowserId browser, const std::string& size) {
        std::string error;
        // If the state line lacks the size, the expression is false at once and PumpUntil tries
        // again. Otherwise the promise resolves in the second animation frame callback, by which
        // time the frame of the first has been through rendering. Dumping the size as JSON turns
        // it into a quoted script string.
        const json reply = core->CallOnBrowser(
            browser, "Runtime.evaluate",
            {{"expression", "document.getElementById('state').textContent.includes(" + json(size).dump() +
                                ") && new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"},
             {"returnByValue", true},
             {"awaitPromise", true}},
            &error);
        return reply.contains("result") && reply["result"].value("value", json()) == json(true);
    };
    EXPECT_TRUE(PumpUntil([&] { return shownAndPainted(id, "size 1100x") && shownAndPainted(popupId, "size 420x300"); }, 5000));

    const char* bin = std::getenv("LORIVAN_BIN_DIR");
    // Saved beside the binary folder if the variable is set, otherwise in the current directory.
    std::string shot = (bin ? std::string(bin) + "/.." : std::string(".")) + "/runtime-embedding.png";
    EXPECT_EQ(Shell("import -window root " + shot), 0);
    EXPECT_TRUE(fs::exists(shot));

    // The browser leaves over the protocol before the host window goes.
    component->CloseAllBrowsers();
    // The closing needs Qt's events as well; the result is ignored because the next line checks
    // the count.
    PumpUntil([&] { return component->BrowserCount() == 0; }, 5000);
    EXPECT_EQ(component->BrowserCount(), 0);
    component.reset();
    runtime->Shutdown();
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing.
    fs::remove_all(temp, ec);
}

}  // namespace
}  // namespace lorivan::tests
