/*
 * Serves two sets of downloads: bundle files read from a configured folder, and an installer
 * together with a JSON description of its version, date, size and digest. Each handler counts the
 * request in the shared log, then lets the fault layer replace the reply before it builds its own.
 * The description and the installer are derived separately, both through InstallerBytes from the
 * same release and seed, so digest and body agree as long as the release does not change between
 * the two requests.
 */
#include "tools/webmail/Releases.h"

#include <fstream>
#include <set>
#include <sstream>

#include "tools/webmail/Digest.h"
#include "tools/webmail/PlainFaults.h"
#include "tools/webmail/Replies.h"

namespace lorivan::webmail {

namespace {

// The route patterns also match names such as "..", so this list decides what may be read from the
// folder.
const std::set<std::string> kBundleFiles = {"release.json", "index.html", "mail.css", "sync.js", "mail.js"};

// The last line covers sync.js and mail.js; a new file of another type needs its own case. It is
// called before the name is checked, so it must accept any text.
std::string MimeOf(const std::string& name) {
    if (name == "index.html") return "text/html; charset=utf-8";
    if (name == "mail.css") return "text/css; charset=utf-8";
    if (name == "release.json") return "application/json; charset=utf-8";
    return "text/javascript; charset=utf-8";
}

// A file that cannot be opened leaves `out` as it was; one over `limit` still fills it, and only
// the result tells. Exactly `limit` bytes pass.
bool ReadFile(const std::string& path, std::string& out, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream data;
    data << in.rdbuf();
    out = data.str();
    return out.size() <= limit;
}

// The fault check comes first, so an injected fault answers even where the name would give a 404.
void ServeBundleFile(const std::string& subfolder, const httplib::Request& req, httplib::Response& res,
                     TContext& context) {
    const std::string name = req.matches[1];
    context.Log.Count("bundle");
    TPlainFaultEffects effects;
    if (ApplyPlainFaults("bundle", false, MimeOf(name), "/ps/index.php", res, context.Faults, effects)) return;
    const std::string folder = context.Site.BundlesFolder();
    std::string data;
    // `subfolder` is empty or brings its own slash: folder "b" gives "b/sync.js" or
    // "b/windows/sync.js". The tests run left to right, so an unlisted name never reaches the
    // disk. 8 << 20 is 8388608 bytes.
    if (folder.empty() || !kBundleFiles.count(name) || !ReadFile(folder + "/" + subfolder + name, data, 8 << 20)) {
        return HtmlReply(res, 404, "<!doctype html><title>Nenalezeno</title>");
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(data, MimeOf(name));
}

std::string DateAsComment(const std::string& isoDate) {
    // 2026-12-18 -> 18.12.2026
    if (isoDate.size() != 10) return isoDate;
    return isoDate.substr(8, 2) + "." + isoDate.substr(5, 2) + "." + isoDate.substr(0, 4);
}

}  // namespace

// Equal arguments give equal bytes, which the two download handlers rely on. With FilePath set,
// the file's content is used and version, date, size and seed play no part.
std::string InstallerBytes(const TRelease& release, std::uint64_t seed) {
    if (!release.FilePath.empty()) {
        std::string data;
        ReadFile(release.FilePath, data, 1u << 30);
        return data;
    }
    std::string bytes = "LORIVAN-SETUP\nProductVersion=" + release.Version +
                        "\nComments=" + DateAsComment(release.ReleaseDate) + "\n\n";
    // A negative size counts as 0 and gives an empty installer; a size below the header's length
    // cuts the header, so 10 leaves "LORIVAN-SE".
    const std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(release.Size, 0));
    if (bytes.size() > size) bytes.resize(size);
    bytes.reserve(size);
    for (std::uint64_t k = 0; bytes.size() < size; ++k) {
        // Each block gives eight bytes, lowest first. The size test in the inner loop stops inside
        // a block: 13 missing bytes take one whole block and five bytes of the next.
        const std::uint64_t block = Mix64(seed * 31 + k);
        for (int b = 0; b < 8 && bytes.size() < size; ++b) bytes.push_back(static_cast<char>((block >> (b * 8)) & 0xff));
    }
    return bytes;
}

std::string ReleaseDescription(const TRelease& release, const std::string& installerDigest) {
    // A digest set in the release wins over the computed one.
    std::string digest = release.Sha256.empty() ? installerDigest : release.Sha256;
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    nlohmann::json description = {{"version", release.Version},
                                  {"releaseDate", release.ReleaseDate},
                                  {"size", release.Size},
                                  {"sha256", digest}};
    // The JSON library sorts object keys, so the order in the text is releaseDate, sha256, size,
    // version.
    return description.dump(2);
}

void RegisterBundles(httplib::Server& server, TContext& context) {
    server.Get(R"(/ps/posta-offline/windows/([A-Za-z0-9._-]+))",
               [&context](const httplib::Request& req, httplib::Response& res) {
                   ServeBundleFile("windows/", req, res, context);
               });
    server.Get(R"(/ps/posta-offline/([A-Za-z0-9._-]+))", [&context](const httplib::Request& req, httplib::Response& res) {
        ServeBundleFile("", req, res, context);
    });
}

void RegisterDownloads(httplib::Server& server, TContext& context) {
    // True means `res` is already complete. Otherwise the two flags ask the handler to spoil its
    // own reply. Handlers capture this lambda by copy because it ends with the function while they
    // run later.
    auto fault = [&context](const std::string& target, httplib::Response& res, bool& extra, bool& wrongDigest) {
        TPlainFaultEffects effects;
        const bool replaced = ApplyPlainFaults(target, true, "application/octet-stream", "/download/jinde.exe", res,
                                               context.Faults, effects);
        extra = effects.ExtraByte;
        wrongDigest = effects.WrongDigest;
        return replaced;
    };
    server.Get("/download/lorivan-setup.json", [&context, fault](const httplib::Request&, httplib::Response& res) {
        context.Log.Count("release");
        bool extra = false, wrongDigest = false;
        if (fault("release", res, extra, wrongDigest)) return;
        TRelease release = context.Site.Release();
        // A raw description is sent as it stands, even if it is not valid JSON or does not fit the
        // installer.
        if (!release.RawDescription.empty()) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(release.RawDescription, "application/json; charset=utf-8");
            return;
        }
        std::string digest = Sha256Hex(InstallerBytes(release, context.Corpus.Seed()));
        // Changes one digit to another valid one, so length and form stay right: "3f" at the start
        // becomes "0f", "0a" becomes "1a".
        if (wrongDigest) digest[0] = digest[0] == '0' ? '1' : '0';
        // The configured size does not describe a real file, so the length of its content replaces
        // it.
        if (!release.FilePath.empty()) {
            release.Size = static_cast<std::int64_t>(InstallerBytes(release, context.Corpus.Seed()).size());
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(ReleaseDescription(release, digest), "application/json; charset=utf-8");
    });
    // The same installer under both names: the Windows setup program's and the Debian
    // package's (apt-get installs a file only by a name ending ".deb").
    auto installer = [&context, fault](const std::string& type) {
        return [&context, fault, type](const httplib::Request&, httplib::Response& res) {
            context.Log.Count("installer");
            bool extra = false, wrongDigest = false;
            if (fault("installer", res, extra, wrongDigest)) return;
            std::string bytes = InstallerBytes(context.Site.Release(), context.Corpus.Seed());
            // The description is built without this byte, so the body is one longer than the size
            // it names.
            if (extra) bytes.push_back('X');
            // XOR with a non-zero value always changes the byte and keeps the length, so only the
            // digest shows the difference.
            if (wrongDigest && !bytes.empty()) bytes.back() = static_cast<char>(bytes.back() ^ 0x55);
            res.set_header("Cache-Control", "no-cache");
            res.set_content(bytes, type);
        };
    };
    server.Get("/download/lorivan-setup.exe", installer("application/octet-stream"));
    server.Get("/download/lorivan-setup.deb", installer("application/vnd.debian.binary-package"));
}

}  // namespace lorivan::webmail
