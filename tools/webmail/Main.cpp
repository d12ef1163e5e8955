// lorivan-webmail: the substitute web mail server and download server for tests and the
// demo. Listens on 127.0.0.1 only; stops on SIGINT or SIGTERM.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/webmail/Digest.h"
#include "tools/webmail/Options.h"
#include "tools/webmail/Server.h"

namespace {

using lorivan::webmail::TServerOptions;

// The text goes to a temporary neighbour first and the rename swaps it in as one step, so a
// process polling for path does not catch the file while it is being written.
bool WritePrivateFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        ::chmod(temp.c_str(), 0600);
        // Mode 0600 is set while the file is still empty; writing first would leave the text
        // readable for a moment under the default mode.
        out << text;
        if (!out) return false;
    }
    // Leaving the inner block closed the stream and pushed out its buffered text. Renaming earlier
    // could publish an empty or partial file.
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Strips line ends only: "secret\r\n" becomes "secret", while trailing spaces stay part of the
// password.
std::string TrimLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The password of the corpus users: a file, the environment, or a fresh random one that
// only the state folder knows. It is never printed.
bool LoadPassword(const TServerOptions& options, std::string& password, std::string& generatedFile) {
    // A named file is final: if it cannot be opened or holds nothing but line ends, loading fails
    // instead of falling through to the environment.
    if (!options.PasswordFile.empty()) {
        std::ifstream in(options.PasswordFile, std::ios::binary);
        if (!in) return false;
        std::stringstream data;
        data << in.rdbuf();
        password = TrimLine(data.str());
        return !password.empty();
    }
    // A variable set to an empty string counts as unset and leads on to the random password.
    if (const char* env = std::getenv("LORIVAN_WEBMAIL_PASSWORD"); env && *env) {
        password = env;
        return true;
    }
    password = lorivan::webmail::RandomToken(18);
    // Only this branch fills generatedFile, which main takes as the sign to add password_file to
    // the ready JSON. The state folder must exist by now.
    generatedFile = options.StateDir + "/password";
    return WritePrivateFile(generatedFile, password + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    bool help = false;
    std::optional<TServerOptions> parsed = lorivan::webmail::ParseOptions(args, error, help);
    // Tested before the parse result, because ParseOptions returns a value for help too. Help
    // exits with 0, a bad command line with 2 and later failures with 1.
    if (help) {
        std::cout << lorivan::webmail::UsageText();
        return 0;
    }
    if (!parsed) {
        std::cerr << "lorivan-webmail: " << error << "\n" << lorivan::webmail::UsageText();
        return 2;
    }
    TServerOptions options = *parsed;
    if (options.ExitWithParent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    if (options.StateDir.empty()) {
        std::string pattern = "/tmp/lorivan-webmail-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, and pattern
        // holds the real folder name afterwards.
        if (!::mkdtemp(pattern.data())) {
            std::cerr << "lorivan-webmail: cannot create a state folder\n";
            return 1;
        }
        options.StateDir = pattern;
    } else {
        ::mkdir(options.StateDir.c_str(), 0700);
    }
    if (options.ReadyFile.empty()) options.ReadyFile = options.StateDir + "/ready.json";

    std::string password, generatedPasswordFile;
    if (!LoadPassword(options, password, generatedPasswordFile)) {
        std::cerr << "lorivan-webmail: cannot read the password file\n";
        return 1;
    }

    // Signals are taken by sigwait below; block them before any server thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit this mask from their creator. A thread without it could take SIGTERM with
    // the default action and end the process before Stop runs.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        lorivan::webmail::TWebmailServer server(options, password);
        if (!server.Start(error)) {
            std::cerr << "lorivan-webmail: " << error << "\n";
            return 1;
        }
        const std::string certPath = options.StateDir + "/cert.pem";
        const std::string spkiPath = options.StateDir + "/spki.txt";
        nlohmann::json ready = server.ReadyInfo();
        ready["cert"] = certPath;
        ready["spki_file"] = spkiPath;
        ready["state_dir"] = options.StateDir;
        ready["pid"] = static_cast<long>(::getpid());
        if (!generatedPasswordFile.empty()) ready["password_file"] = generatedPasswordFile;
        // The ready file goes last, and || stops at the first failure, so whoever waits for it
        // finds the certificate and SPKI files already in place.
        if (!WritePrivateFile(certPath, server.Certificate().CertPem()) ||
            !WritePrivateFile(spkiPath, server.Certificate().SpkiSha256Base64() + "\n") ||
            !WritePrivateFile(options.ReadyFile, ready.dump(2) + "\n")) {
            std::cerr << "lorivan-webmail: cannot write to " << options.StateDir << "\n";
            return 1;
        }
        // The closing std::endl flushes, so a parent reading through a pipe gets these lines
        // before the process sleeps in sigwait.
        std::cout << "lorivan-webmail: web mail " << server.Origin() << " (127.0.0.1:" << server.Port() << ")\n"
                  << "lorivan-webmail: download server https://" << options.Host << ":" << server.DownloadPort()
                  << "\n"
                  << "lorivan-webmail: control http://127.0.0.1:" << server.ControlPort() << "\n"
                  << "lorivan-webmail: spki " << server.Certificate().SpkiSha256Base64() << "\n"
                  << "lorivan-webmail: cert " << certPath << "\n"
                  << "lorivan-webmail: ready " << options.ReadyFile << std::endl;
        int signal = 0;
        // A stop signal that arrived during start-up is still pending because of the mask; sigwait
        // then returns at once and Stop runs as usual.
        sigwait(&stopSignals, &signal);
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "lorivan-webmail: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
