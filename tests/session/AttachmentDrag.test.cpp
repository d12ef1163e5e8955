// The attachment drag coordinator on the fakes: which messages it acts on, the download
// with the page's own request, the button watch, the time limit, reuse of a prepared file,
// resets and late completions, and the statuses the page is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/AttachmentDrag.h"
#include "desktop/DragRules.h"
#include "tests/fakes/FakeRuntime.h"

namespace lorivan::desktop {
namespace {

namespace fs = std::filesystem;

const std::string kOrigin = "https://posta.example.cz";
const std::string kMailbox = kOrigin + "/ps/plugin-email-klient-schranka.php";
const std::string kUrl = kOrigin + "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m1_a1&id_ucet=a1";
// Request identifiers are written without braces; the same one in braces is refused below.
// kRequest2 differs in its first digit, enough to count as another request.
const std::string kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRequest2 = "1f8fad5b-d9cb-469f-a165-70867728950e";

// Drives the coordinator by hand, with no real browser, mouse or waiting. Press and Release send
// the page's messages, Complete ends a download and runs the tasks it posted, and RunWindow plays
// the window thread. Statuses then gives what the page was told, while DraggedPaths and
// DraggedBytes show what was dragged. Time moves when a test advances the runtime's clock, and due
// tasks run at the next RunPendingTasks.
class Drag : public ::testing::Test {
protected:
    // Some tests call this again to start afresh within one test. ButtonDown, EscapeDown and
    // DragWorks are not reset here, so a test that changes one must set it back or change it after
    // this call.
    void SetUp() override {
        Base = fs::temp_directory_path() / ("lorivan-drag-coordinator-" + std::to_string(::getpid()));
        fs::remove_all(Base);
        Component = Runtime.CreateComponent(Client);
        Fake = Runtime.ComponentOf(Client);
        Component->CreateBrowser({});
        Runtime.RunPendingTasks();
        Browser = Fake->OwnBrowser();
        // Must precede Configure, which binds a page by its address: a page that is not the
        // mailbox gets no token.
        Browser->Main()->SetUrl(kMailbox);
        TDragServices services;
        services.PostTask = [this](std::function<void()> task) { Runtime.PostTask(std::move(task)); };
        services.PostDelayedTask = [this](std::function<void()> task, int64_t ms) {
            Runtime.PostDelayedTask(std::move(task), ms);
        };
        // Reads the same clock that drives the delayed tasks, so the reuse period and the timers
        // agree when a test advances it.
        services.NowMs = [this] { return int64_t(Runtime.Clock().Now()); };
        services.LeftButtonDown = [this] { return ButtonDown; };
        services.EscapeDown = [this] { return EscapeDown; };
        services.PreparePath = [this](const std::string& name) { return PrepareDragPath(name, Base.string()); };
        // Reads the file at the moment of the drag, as a drop target would, and reports the
        // outcome before returning. DragWorks chooses between success and failure.
        services.StartFileDrag = [this](const std::string& path, std::function<void(bool)> done) {
            DraggedPaths.push_back(path);
            DraggedBytes = ReadFile(path);
            done(DragWorks);
        };
        // Holds the work until RunWindow, so a test can act between the end of the download and
        // the start of the drag.
        services.QueueToWindow = [this](std::function<void()> work) { WindowQueue.push_back(std::move(work)); };
        services.NewGuid = [] { return std::string("{22222222-2222-2222-2222-222222222222}"); };
        Coordinator = std::make_shared<TAttachmentDrag>(services);
        Coordinator->SetOrigin(kOrigin);
        Coordinator->Configure(Browser, Browser->Main());
        Token = Coordinator->TokenOf(Browser->Identifier());
        StatusBase = 0;
        // The base must be zero while counting, because Statuses skips that many entries. With an
        // old base of 2 and five statuses in the log it would return 3, and two old ones would
        // then show up as new.
        StatusBase = Statuses().size();  // a case may set up afresh: only its own statuses count
        DraggedPaths.clear();
        WindowQueue.clear();
    }
    void TearDown() override { fs::remove_all(Base); }

    static std::string ReadFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Press(const std::string& id = kRequest, const std::string& url = kUrl, const std::string& name = "faktura.pdf",
               const std::string& token = "") {
        // The arguments go in the order token, identifier, URL, name, and an empty token stands
        // for the current one. The result says that the message was taken, not that a download
        // began: refused messages give true as well.
        return Coordinator->Receive(Browser, Browser->Main(),
                                    {kAttachmentDragMessage, {token.empty() ? Token : token, id, url, name}});
    }
    void Release(const std::string& id = kRequest) {
        // A release is the same message with an empty URL and name, matched to its press by the
        // identifier.
        Coordinator->Receive(Browser, Browser->Main(), {kAttachmentDragMessage, {Token, id, std::string(), std::string()}});
    }
    static platform::TUrlRequestResult Answer(const std::string& body, platform::THeaders headers = {}) {
        platform::TUrlRequestResult result;
        result.Status = 200;
        result.Body = body;
        // Given headers replace the default ones as a whole, so a case can leave one out. By
        // default Content-Length matches the body: "data" gets 4.
        result.Headers = headers.empty() ? platform::THeaders{{"Content-Disposition", "attachment; filename=\"f.pdf\""},
                                                              {"Content-Length", std::to_string(body.size())}}
                                         : headers;
        return result;
    }
    void Complete(std::size_t index, const platform::TUrlRequestResult& result) {
        Browser->CompleteUrlRequest(index, result);
        // What the coordinator posts in reply to the end of the request has run by the time this
        // returns.
        Runtime.RunPendingTasks();
    }
    void RunWindow() {
        // Takes the queue out before running it, so work that queues more work neither disturbs
        // the loop nor runs in this round.
        auto work = std::move(WindowQueue);
        WindowQueue.clear();
        for (auto& w : work) w();
        Runtime.RunPendingTasks();
    }
    // The states the page was told, in order.
    std::vector<std::string> Statuses() const {
        std::vector<std::string> out;
        std::size_t skip = StatusBase;
        // The runtime's log also holds scripts that are not statuses, so those without the call
        // are passed over before the skip count is touched. The state is the last quoted argument,
        // found from the end: code ending in ,"done"); yields done.
        for (const auto& script : Runtime.ExecutedScripts()) {
            const auto at = script.Code.find("__lorivanAttachmentDragStatus?.(");
            if (at == std::string::npos) continue;
            const auto close = script.Code.rfind("\");");
            const auto open = script.Code.rfind(",\"", close);
            if (skip > 0) {
                --skip;
                continue;
            }
            out.push_back(script.Code.substr(open + 2, close - open - 2));
        }
        return out;
    }
    std::size_t FilesLeft() const {
        std::size_t n = 0;
        std::error_code ec;
        if (!fs::exists(Base, ec)) return 0;
        // Adds 1 for a regular file and 0 for a folder, so empty folders do not count as files
        // left.
        for (auto& entry : fs::recursive_directory_iterator(Base)) n += entry.is_regular_file();
        return n;
    }

    struct TClient : platform::IBrowserClient {} Client;
    // Must stay above Runtime: members are built in the order of declaration, and Runtime is given
    // this clock.
    fakes::TVirtualClock Clock;
    fakes::TFakeRuntime Runtime{Clock};
    std::unique_ptr<platform::IBrowserComponent> Component;
    fakes::TFakeComponent* Fake = nullptr;
    std::shared_ptr<fakes::TFakeBrowser> Browser;
    std::shared_ptr<TAttachmentDrag> Coordinator;
    fs::path Base;
    std::string Token;
    std::size_t StatusBase = 0;
    bool ButtonDown = true, EscapeDown = false, DragWorks = true;
    std::vector<std::function<void()>> WindowQueue;
    std::vector<std::string> DraggedPaths;
    std::string DraggedBytes;
};

TEST_F(Drag, TheBoundPageGetsItsScriptWithItsOwnToken) {
    ASSERT_EQ(Token.size(), 38u);
    // A copy, not a reference, so its size still tells the earlier count after Configure has run
    // again.
    const auto scripts = Runtime.ExecutedScripts();
    ASSERT_FALSE(scripts.empty());
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(scripts.back().Code.rfind("(()=>{const token=\"" + Token + "\",origin=\"" + kOrigin + "\"", 0), 0u);
    // Configured again for the same frame: nothing new.
    Coordinator->Configure(Browser, Browser->Main());
    EXPECT_EQ(Runtime.ExecutedScripts().size(), scripts.size());
    // Not a mailbox page: no script, no token.
    Browser->Main()->SetUrl(kOrigin + "/ps/index.php");
    // Drops the old binding first, so that the Configure after it decides by the new address
    // alone.
    Coordinator->Forget(Browser->Identifier());
    Coordinator->Configure(Browser, Browser->Main());
    EXPECT_EQ(Coordinator->TokenOf(Browser->Identifier()), "");
}

TEST_F(Drag, RefusedMessagesAreSwallowedWithoutADownload) {
    // A message with another name is the one case that gives false here, which leaves it to other
    // handlers. The refused drag messages below give true: they are consumed, yet start no
    // download and tell the page nothing.
    EXPECT_FALSE(Coordinator->Receive(Browser, Browser->Main(), {"Lorivan.OfflineV1", {Token}}));
    EXPECT_TRUE(Press(kRequest, kUrl, "faktura.pdf", "{33333333-3333-3333-3333-333333333333}"));  // stale token
    EXPECT_TRUE(Press("{" + kRequest + "}"));                                   // braced identifier
    EXPECT_TRUE(Press(kRequest, kUrl + "#x"));                                  // fragment
    EXPECT_TRUE(Press(kRequest, kUrl + "&x=1"));                                // extra parameter
    EXPECT_TRUE(Press(kRequest, "https://jinde.cz/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m1"));
    // CON is a reserved device name on Windows even with an extension, and the next name would
    // climb out of the folder.
    EXPECT_TRUE(Press(kRequest, kUrl, "con.txt"));
    EXPECT_TRUE(Press(kRequest, kUrl, "../x"));
    // The subframe has the same address and a valid token, so it is refused for not being the main
    // frame. The message after it has three arguments instead of four.
    auto sub = Browser->AddFrame(kMailbox);
    EXPECT_TRUE(Coordinator->Receive(Browser, sub, {kAttachmentDragMessage, {Token, kRequest, kUrl, std::string("a.pdf")}}));
    EXPECT_TRUE(Coordinator->Receive(Browser, Browser->Main(), {kAttachmentDragMessage, {Token, kRequest, kUrl}}));
    EXPECT_TRUE(Browser->UrlRequests().empty());
    EXPECT_TRUE(Statuses().empty());
}

TEST_F(Drag, HeldThroughTheDownloadTheFileIsDraggedAndThePageToldEachStep) {
    ASSERT_TRUE(Press());
    ASSERT_EQ(Browser->UrlRequests().size(), 1u);
    const auto& request = Browser->UrlRequests()[0];
    EXPECT_EQ(request.Request.Url, kUrl);
    EXPECT_TRUE(request.Request.StopOnRedirect);
    EXPECT_EQ(request.Frame, Browser->Main());
    EXPECT_TRUE(Coordinator->Downloading());
    Runtime.Clock().AdvanceBy(100);  // the button watch keeps running while held
    Runtime.RunPendingTasks();
    EXPECT_TRUE(Coordinator->Held());
    Complete(0, Answer("%PDF-1.4 bytes"));
    // The page hears "dragging" as soon as the download has ended, before the window thread has
    // run; "done" follows when the drag itself reports back.
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"dragging"}));
    RunWindow();
    ASSERT_EQ(DraggedPaths.size(), 1u);
    EXPECT_EQ(fs::path(DraggedPaths[0]).filename(), "faktura.pdf");
    EXPECT_EQ(DraggedBytes, "%PDF-1.4 bytes");
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"dragging", "done"}));
    EXPECT_FALSE(Coordinator->Dragging());
}

TEST_F(Drag, AReleaseOrEscapeDuringTheDownloadReportsReadyAndASecondPressReusesTheFile) {
    // Letting go arrives as a message from the page, while Escape is noticed by the button watch,
    // hence the wait of one watch interval. Neither stops the download: it finishes and the file
    // is kept ready.
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "release");
        SetUp();
        ASSERT_TRUE(Press());
        if (escape) {
            EscapeDown = true;
            Runtime.Clock().AdvanceBy(kButtonWatchMs);
            Runtime.RunPendingTasks();
        } else {
            Release();
        }
        EXPECT_FALSE(Coordinator->Held());
        Complete(0, Answer("data"));
        EXPECT_EQ(Statuses(), (std::vector<std::string>{"ready"}));
        EXPECT_TRUE(WindowQueue.empty());
        EscapeDown = false;
        // Pressed again within 120 s: dragged at once, no second download.
        Runtime.Clock().AdvanceBy(60000);
        ASSERT_TRUE(Press(kRequest2));
        EXPECT_EQ(Browser->UrlRequests().size(), 1u);
        RunWindow();
        EXPECT_EQ(DraggedBytes, "data");
        EXPECT_EQ(Statuses(), (std::vector<std::string>{"ready", "dragging", "done"}));
        // After 120 s it downloads again.
        Runtime.Clock().AdvanceBy(61000);
        // Now 121 s after the file was prepared, but only 61 s after it was dragged. The second
        // download shows that a drag does not extend the reuse period.
        Runtime.RunPendingTasks();
        ASSERT_TRUE(Press());
        EXPECT_EQ(Browser->UrlRequests().size(), 2u);
        // The fixture tears down once more at the end of the test; removing a folder that is
        // already gone is no error.
        TearDown();
    }
}

TEST_F(Drag, BadAnswersLeaveNoFileAndReportError) {
    struct TCase {
        const char* Name;
        platform::TUrlRequestResult Result;
    };
    // Keeps the good headers and body, so that the status alone is the reason for the refusal.
    auto withStatus = [](int status) {
        auto r = Answer("x");
        r.Status = status;
        return r;
    };
    auto failed = Answer("");
    failed.Status = 0;
    failed.ErrorCode = -3;
    const TCase cases[] = {
        {"redirect", withStatus(302)},
        {"not found", withStatus(404)},
        {"no disposition", Answer("abc", {{"Content-Length", "3"}})},
        {"inline", Answer("abc", {{"Content-Disposition", "inline; filename=a"}})},
        {"short", Answer("abc", {{"Content-Disposition", "attachment"}, {"Content-Length", "4"}})},
        {"bad length", Answer("abc", {{"Content-Disposition", "attachment"}, {"Content-Length", "3x"}})},
        {"aborted", failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh page and folder for each case, so that no status or file of one case counts in
        // the next.
        SetUp();
        ASSERT_TRUE(Press());
        Complete(0, c.Result);
        EXPECT_EQ(Statuses(), (std::vector<std::string>{"error"}));
        EXPECT_EQ(FilesLeft(), 0u);
        EXPECT_FALSE(Coordinator->Downloading());
        TearDown();
    }
    // An encoded body is not held to its Content-Length.
    SetUp();
    ASSERT_TRUE(Press());
    // With a Content-Encoding the length header describes the encoded bytes, so 1 against a body
    // of three is accepted. The disposition is also matched despite its capital letter and the
    // space before the semicolon.
    Complete(0, Answer("abc", {{"Content-Disposition", "Attachment ; x"}, {"Content-Length", "1"}, {"Content-Encoding", "gzip"}}));
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"dragging"}));
}

TEST_F(Drag, AStalledDownloadFailsAfterFiftySecondsAndItsLateAnswerWritesNothing) {
    ASSERT_TRUE(Press());
    // The button is let go first, so this also shows that the time limit holds for a download
    // nobody is waiting to drag.
    Release();
    // One millisecond short of the limit nothing may be reported; the next millisecond, exactly at
    // the limit, brings the error.
    Runtime.Clock().AdvanceBy(kDownloadLimitMs - 1);
    Runtime.RunPendingTasks();
    EXPECT_TRUE(Statuses().empty());
    Runtime.Clock().AdvanceBy(1);
    Runtime.RunPendingTasks();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"error"}));
    Complete(0, Answer("late"));
    EXPECT_EQ(FilesLeft(), 0u);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"error"}));
}

TEST_F(Drag, NavigatingAwayDuringTheDownloadCancelsIt) {
    ASSERT_TRUE(Press());
    Coordinator->Forget(Browser->Identifier());
    Complete(0, Answer("late"));
    EXPECT_EQ(FilesLeft(), 0u);
    // The page that asked is gone, so the cancelled download reports neither "ready" nor "error".
    EXPECT_TRUE(Statuses().empty());
    EXPECT_TRUE(WindowQueue.empty());
}

TEST_F(Drag, AResetBeforeTheQueuedDragRunsStartsNoDragAndAFailedDragIsAnError) {
    ASSERT_TRUE(Press());
    Complete(0, Answer("data"));
    ASSERT_EQ(WindowQueue.size(), 1u);
    // The page goes away while the drag waits for the window thread.
    Coordinator->Forget(Browser->Identifier());
    // The queued work still runs after the reset; it has to find out for itself that its request
    // is over and start nothing.
    RunWindow();
    EXPECT_TRUE(DraggedPaths.empty());
    EXPECT_FALSE(Coordinator->Dragging());
    // The prepared file stays for a drop target for 120 s, then goes with its folder.
    EXPECT_EQ(FilesLeft(), 1u);
    // No further press is needed: the delayed task removes the file when the reuse period ends.
    Runtime.Clock().AdvanceBy(kPreparedReuseMs);
    Runtime.RunPendingTasks();
    EXPECT_EQ(FilesLeft(), 0u);

    SetUp();
    // Set after SetUp, as it concerns the second half only. The page is told "dragging" before the
    // outcome is known, so the error comes as a second status.
    DragWorks = false;
    ASSERT_TRUE(Press());
    Complete(0, Answer("data"));
    RunWindow();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"dragging", "error"}));
}

// The files under the drag's folder whose names end in `suffix`.
std::vector<fs::path> FilesEndingIn(const fs::path& base, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(base, ec)) return out;
    for (auto& entry : fs::recursive_directory_iterator(base)) {
        const std::string name = entry.path().filename().string();
        // The length check must come first, since the subtraction would wrap around for a name
        // shorter than the suffix. For "faktura.pdf.part" and ".part" the comparison starts at 16
        // - 5 = 11.
        if (entry.is_regular_file() && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(entry.path());
    }
    return out;
}

TEST_F(Drag, TheBodyGoesIntoThePartialFilePieceByPieceAndOnlyACompleteOneIsPublished) {
    ASSERT_TRUE(Press());
    ASSERT_EQ(Browser->UrlRequests().size(), 1u);
    EXPECT_EQ(Browser->UrlRequests()[0].Request.MaxBytes, kAttachmentByteLimit);
    // The partial file is there from the start, private to the user.
    auto parts = FilesEndingIn(Base, kPartSuffix);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename(), "faktura.pdf.part");
    // The mask leaves only the access bits, and equality then demands read and write for the owner
    // and nothing for group or others.
    EXPECT_EQ(fs::status(parts[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    Browser->SendUrlRequestData(0, "%PDF");
    Runtime.RunPendingTasks();
    EXPECT_EQ(ReadFile(parts[0]), "%PDF") << "a piece was held instead of written";
    // The length 8 is given because the text holds a zero byte; without it the string would end
    // after "-1.4". With the four bytes before, the file must reach 12.
    Browser->SendUrlRequestData(0, std::string("-1.4\0bin", 8));
    Runtime.RunPendingTasks();
    EXPECT_EQ(ReadFile(parts[0]).size(), 12u);
    // The body is empty because the bytes have already come in pieces. The headers are replaced
    // since Answer would announce a length of 0, while the 12 bytes received must match.
    platform::TUrlRequestResult end = Answer("");
    end.Headers = {{"Content-Disposition", "attachment"}, {"Content-Length", "12"}};
    Complete(0, end);
    // Once complete, the file no longer carries the partial suffix, and the drag gets the finished
    // one.
    EXPECT_TRUE(FilesEndingIn(Base, kPartSuffix).empty());
    RunWindow();
    EXPECT_EQ(DraggedBytes, std::string("%PDF-1.4\0bin", 12));
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"dragging", "done"}));
}

// Whatever ends the current request also stops its download, so that a stalled or
// endless server is left at once; the late "aborted" end only cleans up.
TEST_F(Drag, EveryResetCancelsTheRunningDownloadAndItsLateEndOnlyCleansUp) {
    // End is the event that cuts the download short, and Statuses is what the page may hear of it:
    // an error at the time limit, nothing where the page or its request was given up.
    struct TCase {
        const char* Name;
        std::function<void()> End;
        std::vector<std::string> Statuses;
    };
    const TCase cases[] = {
        {"time limit", [this] { Runtime.Clock().AdvanceBy(kDownloadLimitMs); }, {"error"}},
        {"page left", [this] { Coordinator->Forget(Browser->Identifier()); }, {}},
        {"origin changed", [this] { Coordinator->SetOrigin("https://jina.example.cz"); }, {}},
        {"another attachment",
         [this] { Press(kRequest2, kOrigin + "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m2", "b.pdf"); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        ASSERT_TRUE(Press());
        Browser->SendUrlRequestData(0, "half of it");
        Runtime.RunPendingTasks();
        // Makes sure the request was still running, so that the cancellation seen below comes from
        // End.
        ASSERT_FALSE(Browser->UrlRequests()[0].Cancelled());
        c.End();
        Runtime.RunPendingTasks();
        EXPECT_TRUE(Browser->UrlRequests()[0].Cancelled()) << "the download went on";
        EXPECT_TRUE(Browser->UrlRequests()[0].Ended());
        EXPECT_EQ(Statuses(), c.Statuses);
        // Only the new attachment's own partial file may be left.
        const auto parts = FilesEndingIn(Base, kPartSuffix);
        // Equal counts mean that whatever is left is a partial file, so the half body was not
        // published. Just the last case leaves one, for the download it has started itself.
        EXPECT_EQ(FilesLeft(), parts.size());
        for (const auto& part : parts) EXPECT_EQ(part.filename(), "b.pdf.part");
        // A late answer of the cancelled request changes nothing.
        Complete(0, Answer("late"));
        EXPECT_EQ(Statuses(), c.Statuses);
        EXPECT_TRUE(WindowQueue.empty());
        TearDown();
    }
}

TEST_F(Drag, ADownloadOverTheLimitOrOneThatCannotStartLeavesNoFile) {
    ASSERT_TRUE(Press());
    Browser->SendUrlRequestData(0, "bytes");
    Runtime.RunPendingTasks();
    platform::TUrlRequestResult tooLarge = Answer("");
    // The status stays 200 and the headers are good, so the error code alone must be enough to
    // discard the bytes already written.
    tooLarge.ErrorCode = platform::kUrlRequestTooLarge;
    Complete(0, tooLarge);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(FilesLeft(), 0u);
    EXPECT_FALSE(Coordinator->Downloading());

    SetUp();
    // Has to follow SetUp, which replaces Browser. The press is still taken, and the error reaches
    // the page at once, without a posted task.
    Browser->RefuseUrlRequests = true;
    ASSERT_TRUE(Press());
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(FilesLeft(), 0u);
    std::error_code ec;
    // On an error is_empty gives false, so this also demands that LorivanDrag itself still exists;
    // just the folder made for the request must be gone.
    EXPECT_TRUE(fs::is_empty(Base / "LorivanDrag", ec)) << "the request's folder stayed";
    EXPECT_FALSE(Coordinator->Downloading());
}

TEST_F(Drag, ASecondPressWhileDraggingIsIgnored) {
    ASSERT_TRUE(Press());
    Complete(0, Answer("data"));
    // The drag counts as running from the end of the download, although the window queue has not
    // run yet. A press in that gap is consumed without a second request.
    EXPECT_TRUE(Coordinator->Dragging());
    ASSERT_TRUE(Press(kRequest2, kOrigin + "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m2", "b.pdf"));
    EXPECT_EQ(Browser->UrlRequests().size(), 1u);
}

}  // namespace
}  // namespace lorivan::desktop
