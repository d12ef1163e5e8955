/*
 * Runs the program as a child process against a substitute web mail, the two tied together by
 * environment variables and files in a private home. The constructor prepares home and
 * environment; Start then stores the account and passes on the server's key and host rules before
 * it spawns the program. Stop ends the program before the server, and Logged reads the server's
 * request counts while it runs.
 */
#include "tests/e2e/ProgramRun.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/e2e/XSession.h"

namespace lorivan::e2e {

namespace fs = std::filesystem;

TProgramRun::TProgramRun(const std::string& name) {
    if (const char* bin = std::getenv("LORIVAN_BIN_DIR")) FBin = bin;
    FHome = fs::temp_directory_path() / ("lorivan-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(FHome);
    for (const char* sub : {"config", "data", "cache", "tmp"}) fs::create_directories(FHome / sub);
    fs::permissions(FHome, fs::perms::owner_all);
    ::setenv("HOME", FHome.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (FHome / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (FHome / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (FHome / "cache").c_str(), 1);
    ::setenv("TMPDIR", (FHome / "tmp").c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                             "QT_SCALE_FACTOR", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING"})
        ::unsetenv(name);
}

TProgramRun::~TProgramRun() {
    Stop();
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(FHome, ec);
}

std::string TProgramRun::Start() {
    if (FBin.empty()) return "LORIVAN_BIN_DIR is not set";
    FServer = std::make_unique<webmail::test::TWebmailProcess>();
    const fs::path passwordFile = FHome / "password";
    // The temporary stream closes at the end of this statement, so the password is on disk before
    // the account tool reads it.
    std::ofstream(passwordFile) << FServer->Password();
    fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
    const std::string account = "'" + FBin + "/lorivan-demo-account' '" + FServer->Origin() + "/ps/' demo '" +
                                passwordFile.string() + "' >/dev/null";
    if (std::system(account.c_str()) != 0) return "lorivan-demo-account failed";
    ::setenv("LORIVAN_DEMO_TRUSTED_SPKI", FServer->Ready().at("spki").get<std::string>().c_str(), 1);
    ::setenv("LORIVAN_DEMO_HOST_RULES", FServer->Ready().at("host_resolver_rules").get<std::string>().c_str(), 1);
    // The child takes its environment at this moment; a variable set later would not reach it.
    FClient = SpawnProgram({FBin + "/Lorivan"});
    return FClient > 0 ? "" : "Lorivan did not start";
}

void TProgramRun::Stop() {
    StopProgram(FClient, 8000);
    FClient = -1;
    FServer.reset();
}

long long TProgramRun::Logged(const std::string& step) const {
    if (!FServer) return 0;
    const auto requests = FServer->Control("GET", "/state").at("requests");
    // A step that has not been counted yet has no key and reads as 0.
    return requests.contains(step) ? requests[step].get<long long>() : 0LL;
}

std::string TProgramRun::ScreenshotPath(const std::string& name) const {
    return (fs::path(FBin).parent_path() / "test-screenshots" / name).string();
}

}  // namespace lorivan::e2e
