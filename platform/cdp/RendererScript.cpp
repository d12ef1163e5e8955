#include "platform/cdp/RendererScript.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace lorivan::platform::cdp {

using json = nlohmann::json;

std::string BuildBootstrapScript(const std::string& bindingName,
                                 const std::vector<std::string>& scripts) {
    std::string name = json(bindingName).dump();
    std::string out;
    out += "(() => {\n";
    out += "  const raw = globalThis[" + name + "];\n";
    out += "  try { delete globalThis[" + name + "]; } catch (e) {}\n";
    out += "  if (typeof raw !== 'function') return;\n";
    // Bound now, so that a page replacing JSON or Array later changes nothing.
    out += "  const stringify = JSON.stringify.bind(JSON);\n";
    out += "  const isArray = Array.isArray;\n";
    out += "  const __lvSend = (name, args) => {\n";
    out += "    const list = isArray(args) ? args : [];\n";
    out += "    raw(stringify([String(name), list]));\n";
    out += "    return true;\n";
    out += "  };\n";
    // The top document reports its title changes under the empty name, which no
    // process message can have.
    // A pop-up's first page of the opener's origin takes over the window of its initial
    // empty document, where this script ran: the observer follows whichever document the
    // window shows, re-armed when that document's content arrives.
    out += "  if (window === window.top) {\n";
    out += "    let last = null, watched = null;\n";
    out += "    const observer = new MutationObserver(() => report());\n";
    out += "    const report = () => {\n";
    out += "      if (watched !== document) {\n";
    out += "        watched = document;\n";
    out += "        observer.observe(document, {subtree: true, childList: true, characterData: true});\n";
    out += "      }\n";
    out += "      const title = document.title;\n";
    out += "      if (title !== last) { last = title; raw(stringify(['', [title]])); }\n";
    out += "    };\n";
    out += "    watched = document;\n";
    out += "    observer.observe(document, {subtree: true, childList: true, characterData: true});\n";
    out += "    addEventListener('DOMContentLoaded', report, true);\n";
    out += "    addEventListener('load', report, true);\n";
    out += "  }\n";
    for (const auto& script : scripts) {
        out += "  try {\n";
        out += "    (function (__lvSend) {\n";
        out += script;
        out += "\n    }).call(globalThis, __lvSend);\n";
        out += "  } catch (e) {}\n";
    }
    out += "})();\n";
    return out;
}

bool ParseProcessMessage(const std::string& payload, TProcessMessage& out, bool allowEmptyName) {
    json message = json::parse(payload, nullptr, false);
    if (message.is_discarded() || !message.is_array() || message.size() != 2) return false;
    if (!message[0].is_string() || !message[1].is_array()) return false;
    TProcessMessage parsed;
    parsed.Name = message[0].get<std::string>();
    if (parsed.Name.empty() && !allowEmptyName) return false;
    for (const auto& arg : message[1]) {
        if (arg.is_string()) {
            parsed.Args.emplace_back(arg.get<std::string>());
        } else if (arg.is_number_integer()) {
            parsed.Args.emplace_back(arg.get<int64_t>());
        } else if (arg.is_number_unsigned()) {
            auto value = arg.get<uint64_t>();
            if (value > uint64_t(std::numeric_limits<int64_t>::max())) return false;
            parsed.Args.emplace_back(int64_t(value));
        } else if (arg.is_number_float()) {
            // Script numbers that are whole count as integers; others are refused.
            double value = arg.get<double>();
            if (value != value || value < -9007199254740991.0 || value > 9007199254740991.0 ||
                double(int64_t(value)) != value)
                return false;
            parsed.Args.emplace_back(int64_t(value));
        } else {
            return false;
        }
    }
    out = std::move(parsed);
    return true;
}

}  // namespace lorivan::platform::cdp
