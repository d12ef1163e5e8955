// The script every new document receives before its own scripts: it takes the hidden
// protocol binding into a closure, removes it from the window, and runs the renderer
// hook's scripts with `__lvSend(name, args)` in scope.
#pragma once

#include <string>
#include <vector>

#include "platform/Runtime.h"

namespace lorivan::platform::cdp {

class TRendererContext : public IRendererContext {
public:
    explicit TRendererContext(BrowserId browser) : FBrowser(browser) {}
    BrowserId Browser() const override { return FBrowser; }
    void AddScript(const std::string& script) override { FScripts.push_back(script); }
    const std::vector<std::string>& Scripts() const { return FScripts; }

private:
    BrowserId FBrowser;
    std::vector<std::string> FScripts;
};

std::string BuildBootstrapScript(const std::string& bindingName,
                                 const std::vector<std::string>& scripts);

// Reads a message the bootstrap script sent: a JSON array [name, [args...]] whose
// arguments are strings or integers. False for anything else. The empty name is the
// runtime's own (title changes).
bool ParseProcessMessage(const std::string& payload, TProcessMessage& out,
                         bool allowEmptyName = false);

}  // namespace lorivan::platform::cdp
