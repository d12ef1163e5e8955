// A stand-in for the exiting program: starts the installer watcher for the file and command
// it is given, says "ready" with its process id, and exits once its standard input closes.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "update/InstallerLaunch.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::vector<std::string> command(argv + 2, argv + argc);
    // The recording command reads this to tell whether its starter still exists.
    ::setenv("LORIVAN_TEST_STARTER", std::to_string(::getpid()).c_str(), 1);
    const std::string error = lorivan::update::LaunchInstaller(argv[1], command);
    if (!error.empty()) {
        std::cout << "error " << error << std::endl;
        return 1;
    }
    std::cout << "ready " << ::getpid() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
