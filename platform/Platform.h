// The seams the system's logic is given, bundled so that tests can hand in fakes.
#pragma once

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Http.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Runtime.h"
#include "platform/System.h"
#include "platform/Toolkit.h"

namespace lorivan::platform {

// Non-owning: whoever builds the bundle keeps the implementations alive longer than its users.
struct TPlatform {
    IRegistry* Registry = nullptr;
    IDataProtection* DataProtection = nullptr;
    ICrypto* Crypto = nullptr;
    IHttpClient* Http = nullptr;
    IProcessLauncher* Processes = nullptr;
    ISystem* System = nullptr;
    IBrowserRuntime* Runtime = nullptr;
    IToolkit* Toolkit = nullptr;
};

}  // namespace lorivan::platform
