// Manifest and payload rules of bundles: every refusal, the accepted forms, the four
// ways a bundle is obtained, stamps and descriptions, and the cache folder scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "offline/Shell.h"
#include "tests/bundles/BundleKit.h"

namespace lorivan::bundles_test {
namespace {

using offline::LoadBundle;
using offline::TBundleError;

// Gives LoadBundle releases that differ from a valid one in a chosen detail, expecting
// TBundleError for the faulty ones and the exact file contents for the good ones. Payload cases
// are signed again after the edit, so the signature holds and the edited rule is what gets tested;
// manifest cases change the wrapper or signature after signing. Store writes each release to a new
// folder and LoadFolder loads it from there. Further tests cover files on disk, built-in
// resources, the desktop variant, descriptions and flipped bytes.
constexpr std::int64_t kBuiltIn = 2026121500;
// Greater than kBuiltIn, so the valid release passes the rule that a bundle must be newer than the
// one it replaces.
constexpr std::int64_t kRelease = 2026121608;

// Changes only the first match. A missing text throws, because an edit that changed nothing would
// leave a case testing the valid release. The logic_error is not a TBundleError, so it cannot pass
// for a refusal.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" in " + text);
    return text.replace(at, from.size(), to);
}

// Declaration order matters: Resources and Valid are signed with Keys, and Valid also needs Files.
// Context keeps pointers to Crypto and Resources, and has no HTTP client because these tests load
// only from folders and resources.
class BundleRules : public ::testing::Test {
protected:
    TKeys Keys;
    TTestCrypto Crypto;
    TMapResources Resources = BuiltinResourcesFor(Keys, kBuiltIn);
    offline::TBundleContext Context{&Crypto, nullptr, &Resources};
    TTempDir Temp;
    std::array<std::string, 4> Files = SampleFiles("release");
    TRelease Valid = MakeRelease(Keys.Offline, kRelease, false, Files);
    int Serial = 0;

    // A fresh folder holding `release`; ends with "/".
    std::string Store(const TRelease& release) {
        // The counter gives r1/, r2/ and so on, so no file of an earlier release can complete or
        // spoil a later one.
        std::string folder = Temp.Path() + "r" + std::to_string(++Serial) + "/";
        WriteRelease(folder, release);
        return folder;
    }
    // The release must be greater than min; an equal number is refused. The desktop flag chooses
    // which channel's product the manifest has to name.
    offline::TBundlePtr LoadFolder(const TRelease& release, std::int64_t min = kBuiltIn,
                                   bool desktop = false) {
        return LoadBundle(Context, Store(release), nullptr, min, desktop);
    }
};

// MinRelease lets a case move the number to beat. With -10, a release of -5 is newer than the
// minimum, so it has to be refused for being negative.
struct TPayloadCase {
    const char* What;
    std::function<std::string(const std::string& payload)> Edit;
    std::int64_t MinRelease = kBuiltIn;
};

TEST_F(BundleRules, RefusesEveryPayloadFault) {
    // These fragments must match the payload text byte for byte, including key order and the lack
    // of spaces; otherwise Replace throws. This one stops before the closing brace so that only
    // the name is swapped.
    const std::string sync = "{\"name\":\"sync.js\"";
    const std::string indexBytes = "\"bytes\":" + std::to_string(Files[0].size());
    const std::string indexEntryEnd = "\"sha256\":\"" + sign::Sha256Hex(Files[0]) + "\"}";
    // The complete first entry of the files array, used to remove it, to replace it, or to append
    // it as a fifth.
    const std::string firstEntry = "{\"name\":\"index.html\"," + indexBytes + "," + indexEntryEnd;
    const std::string release = "\"release\":" + std::to_string(kRelease);
    // Several edits keep the value and change only its spelling: 2.026121608e9 equals 2026121608
    // and 1e0 equals 1, yet both must be refused, as numbers have to be written as plain integers.
    // The case with a fifth name exists beside the plain five-file case because there the count is
    // wrong without any name being repeated.
    const TPayloadCase cases[] = {
        {"release written with a fraction", [&](auto p) { return Replace(p, release, release + ".0"); }},
        {"release written as a string", [&](auto p) { return Replace(p, release, "\"release\":\"" + std::to_string(kRelease) + "\""); }},
        {"release with an exponent", [&](auto p) { return Replace(p, release, "\"release\":2.026121608e9"); }},
        {"release missing", [&](auto p) { return Replace(p, release + ",", ""); }},
        {"release zero", [&](auto p) { return Replace(p, release, "\"release\":0"); }, 0},
        {"release negative", [&](auto p) { return Replace(p, release, "\"release\":-5"); }, -10},
        {"release above 2^53-1", [&](auto p) { return Replace(p, release, "\"release\":9007199254740992"); }},
        {"release beyond 64 bits", [&](auto p) { return Replace(p, release, "\"release\":99999999999999999999"); }},
        {"release equal to the one it replaces", [](auto p) { return p; }, kRelease},
        {"release below the one it replaces", [](auto p) { return p; }, kRelease + 1},
        {"format 1.0", [](auto p) { return Replace(p, "\"format\":1", "\"format\":1.0"); }},
        {"format as a string", [](auto p) { return Replace(p, "\"format\":1", "\"format\":\"1\""); }},
        {"format 2", [](auto p) { return Replace(p, "\"format\":1", "\"format\":2"); }},
        {"format missing", [](auto p) { return Replace(p, "\"format\":1,", ""); }},
        {"bridge 1e0", [](auto p) { return Replace(p, "\"bridge\":1", "\"bridge\":1e0"); }},
        {"bridge 0", [](auto p) { return Replace(p, "\"bridge\":1", "\"bridge\":0"); }},
        {"bridge missing", [](auto p) { return Replace(p, "\"bridge\":1,", ""); }},
        {"product of the other channel", [](auto p) { return Replace(p, "\"Vantorelle-Lorivan\"", "\"Vantorelle-Lorivan-Windows\""); }},
        {"product missing", [](auto p) { return Replace(p, "\"product\":\"Vantorelle-Lorivan\",", ""); }},
        {"five files", [&](auto p) { return Replace(p, "]}", "," + firstEntry + "]}"); }},
        {"five files with a fifth name", [&](auto p) { return Replace(p, "]}", "," + Replace(firstEntry, "index.html", "extra.js") + "]}"); }},
        {"three files", [&](auto p) { return Replace(p, firstEntry + ",", ""); }},
        {"mail.js twice", [&](auto p) { return Replace(p, sync, "{\"name\":\"mail.js\""); }},
        {"index.html twice", [&](auto p) { return Replace(p, sync, "{\"name\":\"index.html\""); }},
        {"a name of another case", [&](auto p) { return Replace(p, sync, "{\"name\":\"Sync.js\""); }},
        {"files not an array", [&](auto p) { return Replace(Replace(p, "\"files\":[", "\"files\":{\"a\":"), "]}", "}}"); }},
        {"files missing", [&](auto p) { return p.substr(0, p.find(",\"files\"")) + "}"; }},
        {"a file entry that is not an object", [&](auto p) { return Replace(p, firstEntry, "\"index.html\""); }},
        {"bytes zero", [&](auto p) { return Replace(p, indexBytes, "\"bytes\":0"); }},
        {"bytes above 4194304", [&](auto p) { return Replace(p, indexBytes, "\"bytes\":4194305"); }},
        {"bytes with a fraction", [&](auto p) { return Replace(p, indexBytes, indexBytes + ".0"); }},
        {"bytes as a string", [&](auto p) { return Replace(p, indexBytes, "\"bytes\":\"" + std::to_string(Files[0].size()) + "\""); }},
        {"bytes one more than the file", [&](auto p) { return Replace(p, indexBytes, "\"bytes\":" + std::to_string(Files[0].size() + 1)); }},
        {"bytes one less than the file", [&](auto p) { return Replace(p, indexBytes, "\"bytes\":" + std::to_string(Files[0].size() - 1)); }},
        {"bytes missing", [&](auto p) { return Replace(p, indexBytes + ",", ""); }},
        {"wrong digest", [&](auto p) {
             std::string digest = sign::Sha256Hex(Files[0]);
             std::string other = digest;
             // Alters one hex digit and keeps the digest's length and alphabet, so it is refused
             // for its value and not for its form.
             other[10] = other[10] == '0' ? '1' : '0';
             return Replace(p, digest, other);
         }},
        {"digest of another file", [&](auto p) { return Replace(p, sign::Sha256Hex(Files[0]), sign::Sha256Hex(Files[1])); }},
        {"digest missing", [&](auto p) { return Replace(p, "," + indexEntryEnd, "}"); }},
        {"digest as a number", [&](auto p) { return Replace(p, indexEntryEnd, "\"sha256\":5}"); }},
        {"payload an array", [](auto p) { return "[" + p + "]"; }},
        {"payload not JSON", [](auto p) { return p.substr(0, p.size() - 1); }},
        {"payload with invalid UTF-8", [](auto p) { return Replace(p, "Vantorelle-Lorivan", "Vantorelle-Lorivan\xff"); }},
    };
    for (const auto& c : cases) {
        // Signing after the edit matters: with the old signature every case would be refused for
        // that reason alone, and the payload rules would go untested.
        TRelease release = SignPayload(Keys.Offline, c.Edit(Valid.Payload), Files, false);
        EXPECT_THROW(LoadFolder(release, c.MinRelease), TBundleError) << c.What;
    }
}

// Manifest receives the valid signed release and returns the whole text to store as release.json.
struct TManifestCase {
    const char* What;
    std::function<std::string(const TRelease&)> Manifest;
};

TEST_F(BundleRules, RefusesEveryManifestAndSignatureFault) {
    using sign::Base64Encode;
    // Puts both strings in as they are. Encoding is left to the cases, since some need text that
    // is not Base64.
    auto manifest = [](const std::string& payload, const std::string& signature) {
        return nlohmann::json{{"payload", payload}, {"signature", signature}}.dump();
    };
    const TManifestCase cases[] = {
        {"not JSON", [](const TRelease& r) { return r.Manifest.substr(1); }},
        {"an array", [](const TRelease& r) { return "[" + r.Manifest + "]"; }},
        {"empty object", [](const TRelease&) { return std::string("{}"); }},
        {"payload missing", [&](const TRelease& r) { return nlohmann::json{{"signature", Base64Encode(r.Signature)}}.dump(); }},
        {"signature missing", [&](const TRelease& r) { return nlohmann::json{{"payload", Base64Encode(r.Payload)}}.dump(); }},
        {"payload a number", [&](const TRelease& r) { return nlohmann::json{{"payload", 5}, {"signature", Base64Encode(r.Signature)}}.dump(); }},
        {"payload not Base64", [&](const TRelease& r) { return manifest("*" + Base64Encode(r.Payload).substr(1), Base64Encode(r.Signature)); }},
        {"payload Base64 without padding", [&](const TRelease& r) {
             // Base64 has padding only when the length is not a multiple of 3, so a space is added
             // when it is. For example, 300 bytes become 301, which encode to 404 characters
             // ending in "==", and 402 remain once those are stripped.
             std::string b = Base64Encode(r.Payload + (r.Payload.size() % 3 ? "" : " "));
             while (!b.empty() && b.back() == '=') b.pop_back();
             return manifest(b, Base64Encode(r.Signature));
         }},
        {"signature not Base64", [&](const TRelease& r) { return manifest(Base64Encode(r.Payload), "@@@@"); }},
        {"signature with a byte appended", [&](const TRelease& r) { return manifest(Base64Encode(r.Payload), Base64Encode(r.Signature + '\0')); }},
        {"signature with bad DER length", [&](const TRelease& r) {
             std::string s = r.Signature;
             // s[1] is the length of the outer DER sequence, held in a single byte while the
             // content is under 128 bytes. Adding one makes it claim a byte more than there is.
             s[1] = static_cast<char>(s[1] + 1);
             return manifest(Base64Encode(r.Payload), Base64Encode(s));
         }},
        {"signature with trailing bytes inside the sequence", [&](const TRelease& r) {
             std::string s = r.Signature + std::string(2, '\0');
             // The outer length is raised to cover the two added bytes, so it agrees with the
             // data. What is wrong is that something follows the two integers inside the sequence.
             s[1] = static_cast<char>(s[1] + 2);
             return manifest(Base64Encode(r.Payload), Base64Encode(s));
         }},
        {"signature with a needless leading zero on r", [&](const TRelease& r) {
             std::string s = r.Signature;
             // In the DER layout s[2] is the tag of r, s[3] its length and s[4] its first byte.
             // The inserted zero leaves the value of r unchanged, and both lengths grow by one to
             // match, for example from 32 to 33 for r. DER allows only the shortest form, so a
             // lenient decoder would accept a second spelling of the same signature.
             s.insert(4, 1, '\0');
             s[3] = static_cast<char>(s[3] + 1);
             s[1] = static_cast<char>(s[1] + 1);
             return manifest(Base64Encode(r.Payload), Base64Encode(s));
         }},
        {"signature of the desktop key", [&](const TRelease& r) { return manifest(Base64Encode(r.Payload), Base64Encode(Keys.Desktop.Sign(r.Payload))); }},
        {"signature of another payload", [&](const TRelease& r) { return manifest(Base64Encode(r.Payload), Base64Encode(Keys.Offline.Sign(r.Payload + " "))); }},
        {"over 16384 bytes", [](const TRelease& r) { return r.Manifest + std::string(16385 - r.Manifest.size(), ' '); }},
    };
    for (const auto& c : cases) {
        // Files come from the valid release unchanged, so each refusal has to come from the
        // manifest text.
        TRelease release = Valid;
        release.Manifest = c.Manifest(Valid);
        EXPECT_THROW(LoadFolder(release), TBundleError) << c.What;
    }
}

TEST_F(BundleRules, AcceptsAValidReleaseInEveryPermittedForm) {
    auto bundle = LoadFolder(Valid);
    EXPECT_EQ(bundle->Number(), kRelease);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bundle->FileData(i), Files[i]) << i;

    struct TForm {
        const char* What;
        std::function<std::string(const std::string&)> Edit;
    } forms[] = {
        {"digest in upper case", [&](std::string p) {
             for (const auto& f : Files) {
                 std::string d = sign::Sha256Hex(f), upper = d;
                 // toupper is defined only for unsigned char values and EOF, hence the inner cast.
                 // Digits stay as they are.
                 for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                 p = Replace(p, d, upper);
             }
             return p;
         }},
        {"files in another order, keys in another order", [&](const std::string& p) {
             // ordered_json keeps keys in the order they are added; the plain json type would sort
             // them and undo the point of this case.
             auto json = nlohmann::ordered_json::parse(p);
             nlohmann::ordered_json files = nlohmann::ordered_json::array();
             // Walks the entries backwards, so the loader has to pair them with files by name and
             // not by position.
             for (auto it = json["files"].rbegin(); it != json["files"].rend(); ++it)
                 files.push_back({{"sha256", (*it)["sha256"]}, {"bytes", (*it)["bytes"]}, {"name", (*it)["name"]}});
             nlohmann::ordered_json out;
             out["files"] = files;
             out["release"] = json["release"];
             out["bridge"] = 1;
             out["product"] = json["product"];
             out["format"] = 1;
             // The indented output also covers whitespace between the tokens.
             return out.dump(2);
         }},
        {"the highest release number", [&](const std::string& p) {
             // This is 2^53-1, one below the 9007199254740992 that the payload cases refuse.
             return Replace(p, "\"release\":" + std::to_string(kRelease), "\"release\":9007199254740991");
         }},
    };
    for (const auto& form : forms) {
        TRelease release = SignPayload(Keys.Offline, form.Edit(Valid.Payload), Files, false);
        offline::TBundlePtr loaded;
        EXPECT_NO_THROW(loaded = LoadFolder(release)) << form.What;
        // The pointer stays null when loading threw, so this check lets the remaining forms still
        // run. Index 3 must give the same file even when the manifest lists the files in another
        // order.
        if (loaded) {
            EXPECT_EQ(loaded->FileData(3), Files[3]) << form.What;
        }
    }

    // The manifest may be exactly 16384 bytes.
    TRelease padded = Valid;
    // Spaces after the closing brace are valid JSON whitespace, so only the size is being tested.
    // One byte more, 16385, is among the refused manifests.
    padded.Manifest += std::string(16384 - padded.Manifest.size(), ' ');
    EXPECT_NO_THROW(LoadFolder(padded));
}

TEST_F(BundleRules, FileSizesAreBoundedOnDiskAndInTheManifest) {
    // A file on disk larger than its declared size.
    std::string folder = Store(Valid);
    // The manifest still declares the original size, so the file on disk is one byte too long.
    sign::WriteWholeFile(folder + "mail.css", Files[1] + "x");
    EXPECT_THROW(LoadBundle(Context, folder, nullptr, kBuiltIn, false), TBundleError);
    // An empty file.
    folder = Store(Valid);
    sign::WriteWholeFile(folder + "mail.js", "");
    EXPECT_THROW(LoadBundle(Context, folder, nullptr, kBuiltIn, false), TBundleError);
    // A missing file.
    folder = Store(Valid);
    std::filesystem::remove(folder + "sync.js");
    EXPECT_THROW(LoadBundle(Context, folder, nullptr, kBuiltIn, false), TBundleError);

    // The largest file allowed, and one byte more.
    std::array<std::string, 4> big = Files;
    // 4194304 is 4 MiB. MakeRelease declares sizes and digests for the files it is given, so the
    // manifest agrees with the content both here and after the extra byte, and the upper bound
    // alone decides.
    big[3] = std::string(4194304, 'a');
    EXPECT_EQ(LoadFolder(MakeRelease(Keys.Offline, kRelease, false, big))->FileData(3).size(), 4194304u);
    big[3] += 'a';
    EXPECT_THROW(LoadFolder(MakeRelease(Keys.Offline, kRelease, false, big)), TBundleError);
}

TEST_F(BundleRules, ReadLimitedFileTakesOneToLimitBytes) {
    const std::string path = Temp.Path() + "f";
    sign::WriteWholeFile(path, "abc");
    // The limit is inclusive: three bytes pass with a limit of 3 and are refused with 2.
    EXPECT_EQ(offline::ReadLimitedFile(path, 3), "abc");
    EXPECT_THROW(offline::ReadLimitedFile(path, 2), TBundleError);
    sign::WriteWholeFile(path, "");
    EXPECT_THROW(offline::ReadLimitedFile(path, 3), TBundleError);
    EXPECT_THROW(offline::ReadLimitedFile(Temp.Path() + "missing", 3), TBundleError);
    // Linux lets a folder be opened for reading and reports the error only on the read, so this
    // differs from the missing file above.
    EXPECT_THROW(offline::ReadLimitedFile(Temp.Path(), 1 << 20), TBundleError);  // a folder
}

TEST_F(BundleRules, BuiltInBundlesUseTheirOwnKeysAndStamps) {
    // An empty folder argument selects the built-in resources, and the last argument picks the
    // offline or the desktop set. The minimum is 0 because there is no earlier release to beat.
    auto offlineBundle = LoadBundle(Context, {}, nullptr, 0, false);
    auto desktopBundle = LoadBundle(Context, {}, nullptr, 0, true);
    EXPECT_EQ(offlineBundle->Number(), kBuiltIn);
    EXPECT_EQ(offlineBundle->FileData(0), Resources.Items["OFFINDEX"]);
    EXPECT_EQ(desktopBundle->FileData(2), Resources.Items["DSSYNC"]);
    // The date of a built-in bundle comes from its number: 2026121500 gives 15.12.2026, without
    // the last two digits. The expected text is spelled out as UTF-8 bytes.
    EXPECT_EQ(offlineBundle->Description(),
              "Offline rozhran\xC3\xAD 2026121500  \xC2\xB7  vestav\xC4\x9Bno 15.12.2026");
    EXPECT_EQ(desktopBundle->Description(),
              "Offline rozhran\xC3\xAD 2026121500  \xC2\xB7  Windows \xC2\xB7 vestav\xC4\x9Bno 15.12.2026");

    // The built-in desktop manifest must carry the desktop key's signature.
    TMapResources swapped = Resources;
    // Carries the desktop product and the same number and files as the proper manifest, so the
    // signing key is the only thing that can cause the refusal.
    swapped.Items["DESKMANIFEST"] =
        MakeRelease(Keys.Offline, kBuiltIn, true, SampleFiles("built-in desktop")).Manifest;
    offline::TBundleContext context{&Crypto, nullptr, &swapped};
    EXPECT_THROW(LoadBundle(context, {}, nullptr, 0, true), TBundleError);
    // A missing resource is a refusal, not a crash.
    swapped.Items.erase("OFFSYNC");
    EXPECT_THROW(LoadBundle(context, {}, nullptr, 0, false), TBundleError);
}

// The key depends on where a desktop bundle comes from: the built-in one is checked with the
// desktop key, a cached one with the offline key. The two releases here differ only in the key
// that signed them.
TEST_F(BundleRules, CachedDesktopReleasesAreSignedWithTheOfflineKey) {
    TRelease desktopByOfflineKey = MakeRelease(Keys.Offline, kRelease, true, Files);
    TRelease desktopByDesktopKey = MakeRelease(Keys.Desktop, kRelease, true, Files);
    EXPECT_EQ(LoadFolder(desktopByOfflineKey, kBuiltIn, true)->Number(), kRelease);
    EXPECT_THROW(LoadFolder(desktopByDesktopKey, kBuiltIn, true), TBundleError);
    // A desktop release is not an offline UI release.
    EXPECT_THROW(LoadFolder(desktopByOfflineKey, kBuiltIn, false), TBundleError);
}

TEST_F(BundleRules, AFolderStampGivesTheManifestTimeInLocalTime) {
    std::string folder = Store(Valid);
    // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. With tm_isdst
    // at -1, mktime works out daylight saving itself. Converting from local time keeps the
    // expected text right in whatever zone the test runs.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 7;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_isdst = -1;
    std::time_t when = std::mktime(&local);
    utimbuf times{when, when};
    // Has to come after Store, because writing the file sets its time anew. The description then
    // shows this time and not the date in the number: 2026121608 appears with 07.12.2026 09:05.
    ASSERT_EQ(utime((folder + "release.json").c_str(), &times), 0);
    auto bundle = LoadBundle(Context, folder, nullptr, kBuiltIn, false);
    EXPECT_EQ(bundle->Description(),
              "Offline rozhran\xC3\xAD 2026121608  \xC2\xB7  aktualizov\xC3\xA1no 07.12.2026 09:05");
}

// Mutating any sampled byte of the manifest or of a file must make the release unusable.
TEST_F(BundleRules, NoMutationOfASignedReleaseIsAccepted) {
    const std::string folder = Store(Valid);
    ASSERT_NO_THROW(LoadBundle(Context, folder, nullptr, kBuiltIn, false));
    // Picks up to 160 evenly spread positions and adds the last byte. A size of 1600 gives 0, 10,
    // 20 up to 1590, then 1599; a size of 160 or less gives every byte, with the last one twice.
    // The size must not be zero, or size - 1 would wrap around.
    auto sample = [](std::size_t size) {
        std::vector<std::size_t> positions;
        const std::size_t count = std::min<std::size_t>(size, 160);
        for (std::size_t k = 0; k < count; ++k) positions.push_back(k * size / count);
        positions.push_back(size - 1);
        return positions;
    };
    struct TTarget {
        std::string Name;
        std::string Original;
    };
    std::vector<TTarget> targets = {{"release.json", Valid.Manifest}};
    for (int i = 0; i < 4; ++i) targets.push_back({sign::kBundleNames[i], Files[i]});
    for (const auto& target : targets) {
        for (std::size_t position : sample(target.Original.size())) {
            // The masks change the lowest bit, the bit that separates upper from lower case in
            // ASCII letters, and the top bit that leaves ASCII. For 'a', 0x61, they give 0x60,
            // 0x41 ('A') and 0xE1. XOR with a nonzero mask always changes the byte.
            for (unsigned char flip : {0x01, 0x20, 0x80}) {
                std::string mutated = target.Original;
                mutated[position] = static_cast<char>(mutated[position] ^ flip);
                // Starts from the original text each time, so exactly one byte differs in each
                // attempt.
                sign::WriteWholeFile(folder + target.Name, mutated);
                EXPECT_THROW(LoadBundle(Context, folder, nullptr, kBuiltIn, false), TBundleError)
                    << target.Name << " byte " << position << " ^ " << int(flip);
            }
        }
        // Without this, the next target's mutations would be refused because of the damage left in
        // this file.
        sign::WriteWholeFile(folder + target.Name, target.Original);
    }
    // Loading again shows that the folder was fully restored, so the refusals above came from the
    // flipped bytes and not from leftover damage.
    EXPECT_NO_THROW(LoadBundle(Context, folder, nullptr, kBuiltIn, false));
}

}  // namespace
}  // namespace lorivan::bundles_test
