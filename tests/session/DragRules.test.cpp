// The attachment drag's checks: request identifiers, attachment addresses, file names, and
// the private folder a dragged file is prepared in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "desktop/DragRules.h"

namespace lorivan::desktop {
namespace {

// Checks the text rules of an attachment drag with tables of accepted and refused values, then
// follows a prepared file through its life on disk. IsGuidText, IsAttachmentUrl and
// IsSafeAttachmentName each answer yes or no for one string. PrepareDragPath returns a path inside
// a new folder named by a GUID, the test writes the file there, and RemovePreparedFile takes away
// both file and folder. IsGuidText is used again on that folder's name.
const std::string kOrigin = "https://posta.example.cz";
// Ends with the question mark, so a case appends just its query.
const std::string kBase = kOrigin + "/ps/ajax-email-klient?";

TEST(DragRules, GuidTextIsThirtySixCharactersOfAGuidWithoutBraces) {
    EXPECT_TRUE(IsGuidText("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_TRUE(IsGuidText("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // Besides wrong lengths (0, 38, 35 and 37) there are three texts of the right length, 36: one
    // lacks the first hyphen and has an extra digit at the end, one ends in "g", which is no
    // hexadecimal digit, and one has underscores for hyphens.
    for (const std::string bad : {"", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950",
                                  "0f8fad5b-d9cb-469f-a165-70867728950e0", "0f8fad5bd9cb-469f-a165-70867728950e0",
                                  "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b_d9cb_469f_a165_70867728950e"})
        EXPECT_FALSE(IsGuidText(bad)) << bad;
}

TEST(DragRules, AttachmentUrlsNeedTheExactDownloadQuery) {
    struct TCase {
        std::string Url;
        bool Expected;
    };
    // One character over the limit: an id of 128 characters is accepted below and one of 129 is
    // refused.
    const std::string longId(129, 'a');
    // The second row shows that the parameters may come in any order and that id_ucet and
    // id_koncept are optional. The a%2F row shows that a percent escape is refused in an id value,
    // not decoded.
    const TCase cases[] = {
        {kBase + "akce=stahnout_prilohu&v=2&id=m1_a1", true},
        {kBase + "id=m1_a1&v=2&akce=stahnout_prilohu&id_ucet=acc-1&id_koncept=k_2", true},
        {kBase + "akce=stahnout_prilohu&v=2&id=" + std::string(128, 'a'), true},
        {kBase + "akce=stahnout_prilohu&v=2&id=m1#x", false},          // fragment
        {kBase + "akce=stahnout&v=2&id=m1", false},                     // other action
        {kBase + "akce=stahnout_prilohu&v=3&id=m1", false},             // other version
        {kBase + "akce=stahnout_prilohu&v=2", false},                   // no id
        {kBase + "akce=stahnout_prilohu&v=2&id=", false},               // empty id
        {kBase + "akce=stahnout_prilohu&v=2&id=m1&x=1", false},         // extra parameter
        {kBase + "akce=stahnout_prilohu&v=2&id=m1&id=m2", false},       // id twice
        {kBase + "akce=stahnout_prilohu&&v=2&id=m1", false},            // empty piece
        {kBase + "akce=stahnout_prilohu&v=2&id=m1&", false},            // empty last piece
        {kBase + "akce=stahnout_prilohu&v=2&=x&id=m1", false},          // empty name
        {kBase + "akce=stahnout_prilohu&v=2&id=" + longId, false},      // 129 characters
        {kBase + "akce=stahnout_prilohu&v=2&id=m.1", false},            // full stop in id
        {kBase + "akce=stahnout_prilohu&v=2&id=m1&id_ucet=a%2F", false},
        {kBase + "akce=stahnout_prilohu&v=2&id=m 1", false},            // space
        {kBase + "akce=stahnout_prilohu&v=2&id=m1\\", false},           // backslash
        {kOrigin + "/ps/ajax-email-klient.php?akce=stahnout_prilohu&v=2&id=m1", false},
        {kOrigin + "/ps/ajax-email-klient", false},
        {"https://jinde.cz/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m1", false},
        {"http://posta.example.cz/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m1", false},
        {kBase + "akce=stahnout_prilohu&v=2&id=m1&id_koncept=" + std::string(4096, 'k'), false},  // too long
    };
    // The message is cut to 120 characters because the last address is over 4096 long.
    for (const auto& c : cases) EXPECT_EQ(IsAttachmentUrl(kOrigin, c.Url), c.Expected) << c.Url.substr(0, 120);
    // An empty origin matches nothing, even with an address that is accepted for kOrigin.
    EXPECT_FALSE(IsAttachmentUrl("", kBase + "akce=stahnout_prilohu&v=2&id=m1"));
}

TEST(DragRules, FileNamesThatAreSafeOnEveryDesktop) {
    struct TCase {
        std::string Name;
        bool Expected;
    };
    // Windows device names are refused in either letter case and also with an extension, as
    // "con.txt" shows. The part before the dot must be the whole device name, so "console.txt"
    // passes, and so does "COM10", as the device numbers have one digit. A superscript one counts
    // as such a digit. The last row is not valid UTF-8.
    const TCase cases[] = {
        {"faktura.pdf", true},      {"console.txt", true},  {"COM10", true},       {"Zpráva č. 5.docx", true},
        {std::string(180, 'a'), true},
        {"con.txt", false},         {"LPT1", false},        {"COM\u00B9.log", false}, {" a.txt", false},
        {"a.txt.", false},          {".bashrc", false},     {std::string(181, 'a'), false}, {"", false},
        {"a/b.txt", false},         {"a\\b.txt", false},    {"a:b", false},         {"a|b", false},
        {"a?b", false},             {"a*b", false},         {"a\"b", false},        {"a<b>", false},
        {"a\tb", false},            {"nul", false},         {"  aux  .txt", false}, {"CONOUT$.x", false},
        {"lpt9.txt", false},        {"\xff\xfe.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeAttachmentName(c.Name), c.Expected) << c.Name;
    // 180 characters, not bytes.
    std::string wide;
    // This letter takes two bytes in UTF-8, so 180 of them are 360 bytes and still pass; one more
    // makes 181 characters and fails.
    for (int i = 0; i < 180; ++i) wide += "č";
    EXPECT_TRUE(IsSafeAttachmentName(wide));
    EXPECT_FALSE(IsSafeAttachmentName(wide + "č"));
}

TEST(DragRules, EachDraggedFileGetsAPrivateFolderThatGoesWithIt) {
    namespace fs = std::filesystem;
    // The process number keeps parallel runs apart, and the removal below clears what an earlier
    // process with the same number may have left.
    const fs::path base = fs::temp_directory_path() / ("lorivan-drag-test-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const std::string first = PrepareDragPath("faktura.pdf", base.string());
    // The same file name again: the two paths can differ only through their GUID folders.
    const std::string second = PrepareDragPath("faktura.pdf", base.string());
    EXPECT_NE(first, second);
    const fs::path folder = fs::path(first).parent_path();
    EXPECT_EQ(folder.parent_path(), base / "LorivanDrag");
    EXPECT_TRUE(IsGuidText(folder.filename().string()));
    EXPECT_EQ(fs::path(first).filename(), "faktura.pdf");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // PrepareDragPath has made the folder but not the file, so the test plays the part of the
    // download. The stream closes at the end of the statement, before the removal.
    std::ofstream(first) << "x";
    RemovePreparedFile(first);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(folder));
    // Removing the first file must leave the other drag's folder in place, although both share the
    // LorivanDrag parent.
    EXPECT_TRUE(fs::exists(fs::path(second).parent_path()));
    fs::remove_all(base);
}

}  // namespace
}  // namespace lorivan::desktop
