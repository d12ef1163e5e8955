// The operating-system seams under test, built by each platform's own factory
// (LinuxSeams.cpp, WinSeams.cpp), so that one set of tests checks both implementations
// wherever the behaviour is the platform's.
#pragma once

#include <memory>
#include <string>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"

namespace lorivan::tests {

class TTestSeams {
public:
    // `name` keeps the registry key and folders of one test apart from another's.
    explicit TTestSeams(const std::string& name);
    ~TTestSeams();
    TTestSeams(const TTestSeams&) = delete;
    TTestSeams& operator=(const TTestSeams&) = delete;

    platform::IRegistry& Registry() { return *FRegistry; }
    // A key path of this test's own under the current user, removed at the end.
    const std::string& RegistryPath() const { return FRegistryPath; }
    platform::IDataProtection& Protection() { return *FProtection; }
    platform::ICrypto& Crypto() { return *FCrypto; }
    platform::IProcessLauncher& Processes() { return *FProcesses; }
    platform::ISystem& System() { return *FSystem; }
    // The child program of the process tests (SeamChild.cpp), beside the tests.
    std::string ChildProgram();
    // A fresh, empty folder of this test's own, removed at the end.
    const std::string& Folder() const { return FFolder; }
    // How another process names the event that CreateNamedEvent(name) made.
    std::string EventNameForChild(const std::string& name) const;

private:
    std::unique_ptr<platform::IRegistry> FRegistry;
    std::unique_ptr<platform::IDataProtection> FProtection;
    std::unique_ptr<platform::ICrypto> FCrypto;
    std::unique_ptr<platform::IProcessLauncher> FProcesses;
    std::unique_ptr<platform::ISystem> FSystem;
    std::string FRegistryPath;
    std::string FFolder;
};

// This system's process launcher alone.
std::unique_ptr<platform::IProcessLauncher> NewProcessLauncher();

// A random name part, so that parallel runs never share a key, folder or event.
std::string UniqueSuffix();

}  // namespace lorivan::tests
