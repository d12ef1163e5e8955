// Fuzz target: the store's request parser and every method's argument reading, in one
// store process image with an enrolled copy, a valid handle and a lease.
//
// An input whose first line names a store method is that method's call: the rest is its
// `args` text, to which the harness adds the handle and the lease when it is a JSON
// object, so the fuzzer gets past the mode checks to the arguments. Any other input is a
// whole request frame for TStore::Handle (fields, envelope, maintenance words).
//
// Left out, because they reach beyond the scratch folder: fetching remote images
// (network), opening, saving and dragging files (desktop, temporary files) and moving the
// data folder. lock, clear and revokeAll take no arguments and end the copy; they run
// only as whole frames, after which the harness opens the copy again.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "offline/StoreContract.h"
#include "store/Store.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using nlohmann::json;
using namespace lorivan;

const std::string kScope(64, 'a');
const std::string kOrigin = "https://mail.example.test";
const std::string kToken = "{00000000-0000-4000-8000-000000000001}";

const std::set<std::string> kNotRun = {"deskImages", "deskImage", "openNative", "saveFiles", "dragFiles",
                                       "openFile", "popup", "lock", "clear", "revokeAll"};

struct THarness {
    fuzz::TPlainProtection Protection;
    std::unique_ptr<store::TStore> Store;
    std::string Handle, Lease;

    THarness() {
        store::TStoreOptions options;
        options.OfflineRoot = fuzz::ScratchFolder() + "/OfflineV1";
        options.SavePortal = false;
        Store = std::make_unique<store::TStore>(Protection, options);
        Open();
    }

    json Call(const std::string& method, const json& args) {
        const json envelope = {{"v", 1}, {"id", "h"}, {"method", method}, {"args", args}};
        const std::string reply = Store->Handle(Frame("RPC", envelope.dump()));
        const json body = json::parse(reply.substr(reply.find('|') + 1), nullptr, false);
        return body.is_object() ? body : json::object();
    }

    static std::string Frame(const std::string& command, const std::string& payload) {
        return command + "|" + kToken + "|1|shell|" + kScope + "|" + kOrigin + "|" + payload;
    }

    // Enrols (or reopens) the copy and takes the lease.
    void Open() {
        const json enrolled = Call(
            "enroll", {{"identity", {{"tenant_id", "t1"}, {"user_id", "u1"}}},
                       {"settings", {{"scopes", {{{"account", "acc1"}, {"folders", {"inbox"}}}}},
                                     {"days", 0}, {"maxBytes", 0}, {"files", true}}},
                       {"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
        Handle = enrolled.value("result", json::object()).value("handle", "");
        Lease = Call("acquire", {{"profile", Handle}}).value("result", json::object()).value("lease", "");
    }

    bool StillOpen() { return Call("renew", {{"profile", Handle}, {"lease", Lease}}).value("ok", false); }
};

THarness& Harness() {
    static THarness harness;
    return harness;
}

// Whole frames: everything but the calls left out above and the data folder's move.
bool AllowedFrame(const std::string& frame) {
    const std::optional<offline::TStoreRequest> request = offline::SplitRequest(frame);
    if (!request) return true;
    if (request->Command.rfind("MAINT_MOVE", 0) == 0) return false;
    if (request->Command != "RPC") return true;
    const json envelope = json::parse(request->Payload, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("method") || !envelope["method"].is_string()) return true;
    const std::string method = envelope["method"].get<std::string>();
    return !kNotRun.count(method) || method == "lock" || method == "clear" || method == "revokeAll";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    THarness& h = Harness();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    const std::string method = input.substr(0, line);
    const bool word = !method.empty() && method.size() < 32 &&
                      std::all_of(method.begin(), method.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (line != std::string::npos && word && !kNotRun.count(method)) {
        const std::string argsText = input.substr(line + 1);
        json args = json::parse(argsText, nullptr, false);
        std::string payload;
        if (args.is_object()) {
            if (!args.contains("profile")) args["profile"] = h.Handle;
            if (!args.contains("lease")) args["lease"] = h.Lease;
            payload = json{{"v", 1}, {"id", "f"}, {"method", method}, {"args", args}}.dump();
        } else {
            // Not an object: the store's own reading of the envelope meets it as it is.
            payload = "{\"v\":1,\"id\":\"f\",\"method\":" + json(method).dump() + ",\"args\":" + argsText + "}";
        }
        h.Store->Handle(THarness::Frame("RPC", payload));
    } else if (AllowedFrame(input)) {
        h.Store->Handle(input);
    }
    // A call may have released the lease or ended the copy: the next input starts open again.
    if (!h.StillOpen()) h.Open();
    return 0;
}
