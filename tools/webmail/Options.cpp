/*
 * Turns the command line into a TServerOptions, starting from the defaults declared in the struct
 * and overwriting the fields whose options appear. ParseOptions walks the arguments once from left
 * to right, and its local helper steps over the value of an option. Numbers and the host name pass
 * through small checkers first, while paths and the other texts are stored as given. The first bad
 * argument ends the walk with a message for the user.
 */
#include "tools/webmail/Options.h"

#include <charconv>

namespace lorivan::webmail {

namespace {
// Both bounds are inclusive and the whole text must be the number: "80" passes, while "80x",
// "+80", " 80" and "" fail. out is written only on success, so a refused value leaves it as it
// was.
template <typename T>
bool Number(const std::string& text, T& out, T min, T max) {
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character it cannot use, so "80x" would count
    // as 80 if ptr were not compared with the end. A number too large for T shows up in ec.
    if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) return false;
    out = value;
    return true;
}

// Takes 1 to 253 letters, digits, hyphens and dots, so "host:443" is refused for its colon.
bool IsHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}
}  // namespace

std::string UsageText() {
    return "usage: lorivan-webmail [options]\n"
           "  --host NAME              host name of the origin (default webmail.lorivan.test)\n"
           "  --port N                 HTTPS port of the web mail, 0 = any free port\n"
           "  --download-port N        HTTPS port of the download server, 0 = any free port\n"
           "  --control-port N         plain HTTP control port for tests, 0 = any free port\n"
           "  --state-dir DIR          where the certificate and the ready file go (default: new temp dir)\n"
           "  --ready-file PATH        JSON with ports, host, SPKI hash, certificate path, control token\n"
           "  --seed N                 corpus seed (default 1)\n"
           "  --messages N             messages of the main account (default 500)\n"
           "  --large-attachment N     size of the large attachment of the support account\n"
           "  --cursor-ttl S           sync cursor lifetime in seconds (default 86400)\n"
           "  --session-ttl S          idle time-out of web sessions in seconds (default 3600)\n"
           "  --bundles DIR            folder with release.json + four files (and windows/)\n"
           "  --setup-version V        installer version (default 1.2.0.0)\n"
           "  --setup-date YYYY-MM-DD  installer release date\n"
           "  --setup-size N           size of the generated installer\n"
           "  --setup-file PATH        serve this file as the installer\n"
           "  --password-file PATH     file holding the login password of the corpus users\n"
           "                           (else $LORIVAN_WEBMAIL_PASSWORD, else a random one\n"
           "                           written to <state-dir>/password)\n"
           "  --exit-with-parent       stop when the starting process ends\n";
}

// A repeated option overwrites its earlier value. Help ends the walk at once, so later arguments
// are not checked, but a bad argument before it still gives nullopt.
std::optional<TServerOptions> ParseOptions(const std::vector<std::string>& args, std::string& error, bool& help) {
    TServerOptions o;
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Bound before the helper moves i, so the messages below name the option and not its
        // value.
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            // Moving i here makes the loop's own increment land on the next option: with "--port
            // 8080 --seed 3", i goes from 0 to 1 here and to 2 in the loop.
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            help = true;
            return o;
        } else if (a == "--exit-with-parent") {
            o.ExitWithParent = true;
        } else if (a == "--host") {
            if (!value(v)) return std::nullopt;
            if (!IsHostName(v)) { error = "bad host name"; return std::nullopt; }
            o.Host = v;
        } else if (a == "--port" || a == "--download-port" || a == "--control-port") {
            int* target = a == "--port" ? &o.Port : a == "--download-port" ? &o.DownloadPort : &o.ControlPort;
            // A missing value ends here as well, and this message then replaces the one set by the
            // helper.
            if (!value(v) || !Number(v, *target, 0, 65535)) { error = a + " needs a port number"; return std::nullopt; }
        } else if (a == "--state-dir") {
            // An empty value is accepted; main then treats it like a missing option and creates a
            // temporary folder.
            if (!value(o.StateDir)) return std::nullopt;
        } else if (a == "--ready-file") {
            if (!value(o.ReadyFile)) return std::nullopt;
        } else if (a == "--seed") {
            // The type is spelled out because the two bounds have different types, from which T
            // could not be deduced. The range is the full one, so only malformed or overflowing
            // text is refused.
            if (!value(v) || !Number<std::uint64_t>(v, o.Seed, 0, UINT64_MAX)) { error = "bad seed"; return std::nullopt; }
        } else if (a == "--messages") {
            if (!value(v) || !Number<std::size_t>(v, o.Messages, 0, 10000000)) { error = "bad message count"; return std::nullopt; }
        } else if (a == "--large-attachment") {
            // The largest size allowed is 4294967296. The shift needs 1LL, since 32 places are too
            // many for a 32-bit int.
            if (!value(v) || !Number<std::int64_t>(v, o.LargeAttachment, 0, 1LL << 32)) { error = "bad size"; return std::nullopt; }
        } else if (a == "--cursor-ttl" || a == "--session-ttl") {
            std::int64_t* target = a == "--cursor-ttl" ? &o.CursorTtl : &o.SessionTtl;
            // The lower bound is 1, so a lifetime of zero seconds is refused.
            if (!value(v) || !Number<std::int64_t>(v, *target, 1, 1LL << 31)) { error = a + " needs seconds"; return std::nullopt; }
        } else if (a == "--bundles") {
            if (!value(o.Bundles)) return std::nullopt;
        } else if (a == "--setup-version") {
            if (!value(o.SetupVersion)) return std::nullopt;
        } else if (a == "--setup-date") {
            if (!value(o.SetupDate)) return std::nullopt;
        } else if (a == "--setup-size") {
            if (!value(v) || !Number<std::int64_t>(v, o.SetupSize, 0, 1LL << 30)) { error = "bad installer size"; return std::nullopt; }
        } else if (a == "--setup-file") {
            if (!value(o.SetupFile)) return std::nullopt;
        } else if (a == "--password-file") {
            if (!value(o.PasswordFile)) return std::nullopt;
        } else {
            error = "unknown option " + a;
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace lorivan::webmail
