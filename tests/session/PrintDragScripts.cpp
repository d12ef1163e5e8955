// Prints the renderer's drag function, or with "page TOKEN ORIGIN" the script injected into
// a bound mailbox page, so that script tests run exactly the text the host installs.
#include <cstdio>
#include <string>

#include "desktop/AttachmentDrag.h"

int main(int argc, char** argv) {
    std::string script;
    if (argc == 2 && std::string(argv[1]) == "function")
        script = lorivan::desktop::DragFunctionScript();
    else if (argc == 4 && std::string(argv[1]) == "page")
        script = lorivan::desktop::BuildDragScript(argv[2], argv[3]);
    else
        return 2;
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}
