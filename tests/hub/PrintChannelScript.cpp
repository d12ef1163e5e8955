// Prints the offline channel script for the origin given as the only argument, so that
// script tests run exactly the text the host installs.
#include <cstdio>

#include "offline/OfflineChannel.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string script = lorivan::offline::OfflineChannelScript(argv[1]);
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}
