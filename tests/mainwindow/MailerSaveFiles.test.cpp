// The main window's part in saving attachments when the store found no desktop portal: the
// store's "save/" action names decrypted copies in its private folder; the window asks the
// toolkit where to put them, copies them there and removes the copies.
#include <sstream>

#include <nlohmann/json.hpp>

#include "main/PreparedFiles.h"
#include "platform/Base64.h"
#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

namespace fs = std::filesystem;

// Plays the local mail's side of saving and dragging attachments: it puts prepared copies on disk,
// encodes their paths into an action text and hands that to the window's action handler. The
// handler is caught in the CreateOffline hook, so the hook has to be set before the window is
// created. Answers for the save dialog are queued before the action is delivered, and the tests
// then look at the dialogs shown, the files written and the copies left behind. The drag tests
// build on the same fixture and add hooks for the mouse button and the drag itself.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Encodes {"files": [...]} as Base64 in the URL alphabet without padding, so the payload holds no
// further slash after the prefix. In the calls the outermost braces make the JSON array and each
// inner pair of braces one file object.
std::string SaveAction(const nlohmann::json& files) {
    std::string text = platform::Base64Encode(std::string_view(nlohmann::json{{"files", files}}.dump()));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return "save/" + text;
}

class MailerSaveFiles : public MailerFormTest {
protected:
    void SetUp() override {
        // The hook only keeps the handler and returns a stub, so a test can send actions by itself
        // whenever it likes.
        Plugins.CreateOffline = [this](TMailerActionHandler handler) {
            Action = std::move(handler);
            return std::make_unique<TStubOffline>();
        };
        Create();
        Settle();
        Root = fs::path(Locales.Path()) / "files";
        Run = Root / "lorivan-files" / "run-1234";
        Out = Root / "out";
        // Only the target folder is created here. The run folder appears with the first Prepared
        // call.
        fs::create_directories(Out);
    }
    // A decrypted copy as the store leaves it: its own numbered folder below the run folder.
    std::string Prepared(const std::string& name, const std::string& bytes) {
        // Separate folders allow several copies with the same file name. The first copy of a test
        // lands in "1", which some tests use as a literal path.
        const fs::path folder = Run / std::to_string(++Serial);
        fs::create_directories(folder);
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is handed out.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return (folder / name).string();
    }
    void Deliver(const std::string& action) {
        Action(MainId, action);
        Settle();
    }

    TMailerActionHandler Action;
    platform::BrowserId MainId = 1;
    fs::path Root, Run, Out;
    int Serial = 0;
};

TEST_F(MailerSaveFiles, OneFileIsSavedWhereTheUserChoseAndItsCopyRemoved) {
    const std::string copy = Prepared("zpráva.pdf", "%PDF-1.7 bytes");
    Form().QueueSaveAnswer((Out / "uloženo.pdf").string());
    Deliver(SaveAction({{{"path", copy}, {"name", "zpráva.pdf"}}}));
    ASSERT_EQ(Form().SaveDialogs().size(), 1u);
    EXPECT_FALSE(Form().SaveDialogs()[0].Folder);
    EXPECT_EQ(Form().SaveDialogs()[0].Name, "zpráva.pdf");
    EXPECT_EQ(ReadAll(Out / "uloženo.pdf"), "%PDF-1.7 bytes");
    EXPECT_FALSE(fs::exists(copy));
    // The numbered folder must go along with its file, or every save would leave an empty folder
    // behind.
    EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
    EXPECT_TRUE(Form().MessageBoxes().empty());
}

// Several files lead to one question for a folder instead of one per file. Names already taken get
// a number before the extension: a.txt belongs to the user, so the two copies become "a (2).txt"
// and "a (3).txt", in the order of the action.
TEST_F(MailerSaveFiles, SeveralFilesGoIntoTheChosenFolderWithoutReplacingAnything) {
    std::ofstream(Out / "a.txt") << "the user's own";
    const std::string first = Prepared("a.txt", "first"), second = Prepared("a.txt", "second"),
                      third = Prepared("b.bin", "third");
    Form().QueueSaveAnswer(Out.string());
    Deliver(SaveAction({{{"path", first}, {"name", "a.txt"}}, {{"path", second}, {"name", "a.txt"}},
                        {{"path", third}, {"name", "b.bin"}}}));
    ASSERT_EQ(Form().SaveDialogs().size(), 1u);
    EXPECT_TRUE(Form().SaveDialogs()[0].Folder);
    EXPECT_EQ(ReadAll(Out / "a.txt"), "the user's own");
    EXPECT_EQ(ReadAll(Out / "a (2).txt"), "first");
    EXPECT_EQ(ReadAll(Out / "a (3).txt"), "second");
    EXPECT_EQ(ReadAll(Out / "b.bin"), "third");
    for (const std::string& copy : {first, second, third}) EXPECT_FALSE(fs::exists(copy));
}

// The copy is decrypted content, so it may not stay on disk just because the user changed their
// mind.
TEST_F(MailerSaveFiles, ACancelledDialogWritesNothingAndStillRemovesTheCopy) {
    const std::string copy = Prepared("x.txt", "secret");
    Deliver(SaveAction({{{"path", copy}, {"name", "x.txt"}}}));  // no answer: cancelled
    ASSERT_EQ(Form().SaveDialogs().size(), 1u);
    EXPECT_TRUE(fs::is_empty(Out));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(Form().MessageBoxes().empty());
}

TEST_F(MailerSaveFiles, AFailedCopyIsReported) {
    const std::string copy = Prepared("x.txt", "bytes");
    // The parent folder does not exist, so the target cannot be opened. The user sees an error,
    // and the prepared copy is removed even then.
    Form().QueueSaveAnswer((Out / "missing-folder" / "x.txt").string());
    Deliver(SaveAction({{{"path", copy}, {"name", "x.txt"}}}));
    ASSERT_EQ(Form().MessageBoxes().size(), 1u);
    EXPECT_EQ(Form().MessageBoxes()[0].Text, kSaveFailedText);
    EXPECT_EQ(Form().MessageBoxes()[0].Kind, platform::TMessageKind::mkError);
    EXPECT_FALSE(fs::exists(copy));
}

// An ignored action has no effect at all: no dialog, and unlike a cancelled save it does not
// remove the copy. That is why one copy can serve all the cases.
TEST_F(MailerSaveFiles, AnActionNamingAnythingButAPreparedFileIsIgnored) {
    const std::string copy = Prepared("x.txt", "bytes");
    fs::create_directories(Root / "elsewhere" / "1");
    std::ofstream(Root / "elsewhere" / "1" / "keep.txt") << "keep";
    const std::string outside = (Root / "elsewhere" / "1" / "keep.txt").string();
    // Leads to a real prepared file, yet the path is refused for the ".." in it.
    const std::string dotted = (Run / "1" / ".." / "1" / "x.txt").string();
    // The link lies inside the run folder but points out of it, so checking the location of the
    // path alone would not be enough.
    fs::create_symlink(outside, Run / "1" / "link.txt");
    const std::string cases[] = {
        "save/not base64!",
        SaveAction(nlohmann::json::array()),
        SaveAction({{{"path", outside}, {"name", "keep.txt"}}}),
        SaveAction({{{"path", dotted}, {"name", "x.txt"}}}),
        SaveAction({{{"path", (Run / "1" / "link.txt").string()}, {"name", "x.txt"}}}),
        SaveAction({{{"path", copy}, {"name", "../x.txt"}}}),
        SaveAction({{{"path", copy}, {"name", ""}}}),
        SaveAction({{{"path", copy}}}),
        SaveAction({{{"path", copy}, {"name", "x.txt"}}, {{"path", outside}, {"name", "keep.txt"}}}),
    };
    // In the last case a valid file stands before a foreign one: a single bad entry rejects the
    // whole action, not just itself.
    for (const std::string& action : cases) Deliver(action);
    EXPECT_TRUE(Form().SaveDialogs().empty());
    EXPECT_EQ(ReadAll(outside), "keep");
    EXPECT_EQ(ReadAll(copy), "bytes");
    // "drag/" is not this window's to handle yet.
    Deliver("drag/" + SaveAction({{{"path", copy}, {"name", "x.txt"}}}).substr(5));
    // Cutting five characters removes "save/", so the payload is one that saving would accept.
    // Under the other prefix it must neither open a dialog nor use up the copy.
    EXPECT_TRUE(Form().SaveDialogs().empty());
    EXPECT_TRUE(fs::exists(copy));
}

// The local mail's "drag/" action: its prepared files go out as the desktop's file drag,
// only while the button is held and only when each is a prepared file of the store.
class MailerDragFiles : public MailerSaveFiles {
protected:
    void SetUp() override {
        // Both hooks are set before the base SetUp, because that is where the window is created.
        // The button hook reads the member at each call, so a test can release the button midway.
        Plugins.LeftButtonDown = [this] { return ButtonDown; };
        Plugins.StartFileDrag = [this](const std::vector<std::string>& paths, std::function<void(bool)> done) {
            Dragged.push_back(paths);
            done(true);
        };
        MailerSaveFiles::SetUp();
    }
    // Here the list holds plain path strings, while a save action holds objects with a path and a
    // name.
    static std::string DragAction(const std::vector<std::string>& paths) {
        std::string text = platform::Base64Encode(std::string_view(nlohmann::json{{"files", paths}}.dump()));
        while (!text.empty() && text.back() == '=') text.pop_back();
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return "drag/" + text;
    }
    bool ButtonDown = true;
    std::vector<std::vector<std::string>> Dragged;
};

TEST_F(MailerDragFiles, PreparedFilesAreDraggedWhileTheButtonIsHeld) {
    const std::string first = Prepared("faktura.pdf", "pdf"), second = Prepared("smlouva.odt", "odt");
    Deliver(DragAction({first, second}));
    ASSERT_EQ(Dragged.size(), 1u);
    EXPECT_EQ(Dragged[0], (std::vector<std::string>{first, second}));
    EXPECT_TRUE(Form().SaveDialogs().empty());
    // Released before the store answered: no drag.
    ButtonDown = false;
    Deliver(DragAction({first}));
    EXPECT_EQ(Dragged.size(), 1u);
    // Anything but the store's prepared files: nothing.
    ButtonDown = true;
    fs::create_directories(Root / "elsewhere");
    std::ofstream(Root / "elsewhere" / "keep.txt") << "keep";
    // The button is held again, so a refusal can only come from the list. A foreign path spoils
    // the list even next to a prepared file, and an empty list starts no drag.
    for (const std::string& action : {DragAction({(Root / "elsewhere" / "keep.txt").string()}),
                                      DragAction({first, (Root / "elsewhere" / "keep.txt").string()}),
                                      DragAction({}), std::string("drag/not base64!"),
                                      std::string("drag/") + "eyJmaWxlcyI6W3sicGF0aCI6IngifV19"})
        Deliver(action);
    EXPECT_EQ(Dragged.size(), 1u);
}

}  // namespace
}  // namespace lorivan::main::testing
