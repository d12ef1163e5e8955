// lorivan-demo-account: stores a start URL and a login in the current user's settings, the
// way the settings dialog does (sealed login, settings file). Used by the demo.
//
//   lorivan-demo-account <start-url> <login> <password-file>
//
// The password is read from a file (never from the command line, where other users could
// see it) and is not printed.
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/linux/LinuxPlatform.h"
#include "settings/Settings.h"

int main(int argc, char** argv) {
    using namespace lorivan;
    if (argc != 4) {
        std::cerr << "usage: lorivan-demo-account <start-url> <login> <password-file>\n";
        return 2;
    }
    settings::TLoginCredentials credentials;
    credentials.Login = argv[2];
    {
        std::ifstream in(argv[3], std::ios::binary);
        if (!in) {
            std::cerr << "lorivan-demo-account: the password file cannot be read\n";
            return 1;
        }
        std::getline(in, credentials.Password);
    }
    if (credentials.Password.empty()) {
        std::cerr << "lorivan-demo-account: the password file is empty\n";
        return 1;
    }
    try {
        auto linux = platform::linux_::MakeLinuxPlatform();
        auto& p = linux->Platform();
        settings::TStartupSettings stored = settings::LoadStartupSettings(*p.Registry, settings::LocalesFolder());
        stored.Url = argv[1];
        stored.ProtectedLogin = settings::ProtectLogin(*p.DataProtection, stored.Url, credentials);
        credentials.Clear();
        stored.Save(*p.Registry);
    } catch (const std::exception& e) {
        std::cerr << "lorivan-demo-account: the settings could not be stored: " << e.what() << "\n";
        return 1;
    }
    std::cout << "lorivan-demo-account: start URL and login stored for " << argv[1] << "\n";
    return 0;
}
