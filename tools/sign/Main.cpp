// lorivan-sign: the vendor's release tool for the interface bundles.
//
//   lorivan-sign --key KEY.pem --release N [--desktop] [--out release.json] FOLDER
//       signs the four files of FOLDER (index.html, mail.css, sync.js, mail.js)
//   lorivan-sign --generate-key KEY.pem --public-out KEY.der
//       makes a new P-256 key pair (private key PEM, public key 91-byte DER)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/sign/Signing.h"

using namespace lorivan::sign;

namespace {

// Exit status 2 stands for a mistake on the command line; main keeps 1 for work that failed, such
// as an unreadable key, so a calling script can tell the two apart.
int Usage() {
    std::fprintf(stderr,
                 "usage: lorivan-sign --key KEY.pem --release N [--desktop] [--out FILE] FOLDER\n"
                 "       lorivan-sign --generate-key KEY.pem --public-out KEY.der\n");
    return 2;
}

// Sixteen digits at most stay far below the 64-bit limit, so stoll cannot overflow, and the digit
// check rules out signs and spaces. `release` may already be changed when the result is false, so
// use it only after true.
bool ParseRelease(const std::string& text, std::int64_t& release) {
    if (text.empty() || text.size() > 16) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    release = std::stoll(text);
    // The upper bound is 2^53 - 1, up to which JavaScript numbers hold every integer exactly.
    // "9007199254740992" also has 16 digits and is refused only here, as is "0".
    return release >= 1 && release <= 9007199254740991LL;
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyPath, releaseText, outPath, folder, generatePath, publicPath;
    bool desktop = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Captures `i` by reference, so taking a value also moves the loop past it. The value is
        // taken as it stands, even when it begins with a dash.
        auto next = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--key") { if (!next(keyPath)) return Usage(); }
        else if (arg == "--release") { if (!next(releaseText)) return Usage(); }
        else if (arg == "--out") { if (!next(outPath)) return Usage(); }
        else if (arg == "--generate-key") { if (!next(generatePath)) return Usage(); }
        else if (arg == "--public-out") { if (!next(publicPath)) return Usage(); }
        else if (arg == "--desktop") desktop = true;
        else if (!arg.empty() && arg[0] == '-') return Usage();
        else if (folder.empty()) folder = arg;
        else return Usage();
    }
    try {
        // Key generation takes precedence: when its option is present, the signing options are
        // parsed but not used.
        if (!generatePath.empty()) {
            if (publicPath.empty()) return Usage();
            TSigningKey key = TSigningKey::Generate();
            WritePrivateFile(generatePath, key.PrivatePem());
            WriteWholeFile(publicPath, key.PublicDer());
            return 0;
        }
        std::int64_t release = 0;
        // A missing --release leaves the text empty, which ParseRelease refuses, so it needs no
        // check of its own.
        if (keyPath.empty() || folder.empty() || !ParseRelease(releaseText, release)) return Usage();
        std::string manifest = SignFolder(TSigningKey::FromPemFile(keyPath), folder, release, desktop);
        // The check above rules out an empty folder, so back() is valid; "ui" and "ui/" both give
        // "ui/release.json".
        if (outPath.empty()) outPath = folder + (folder.back() == '/' ? "" : "/") + "release.json";
        WriteWholeFile(outPath, manifest);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lorivan-sign: %s\n", e.what());
        return 1;
    }
}
