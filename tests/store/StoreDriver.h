// Test driver: runs the real LorivanStore executable over two pipes, with its own
// private data folders, and speaks the framed request/reply contract to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace lorivan::store::test {

using TJson = nlohmann::json;

// True when the store under test is the Windows build's, run under Wine
// (LORIVAN_STORE_COMMAND and WINEPREFIX set): tests of what only POSIX has skip then.
bool UnderWine();
// A path of this system as the store under test names it (under Wine: "Z:\\…").
std::string StoreSidePath(const std::string& path);

// A private folder tree removed at the end: LOCALAPPDATA, XDG data and config homes.
class TStoreHome {
public:
    TStoreHome();
    ~TStoreHome();
    TStoreHome(const TStoreHome&) = delete;
    TStoreHome& operator=(const TStoreHome&) = delete;

    const std::string& Root() const { return FRoot; }
    std::string LocalAppData() const { return FRoot + "/local"; }
    std::string OfflineRoot() const { return LocalAppData() + "/LorivanCEF/OfflineV1"; }
    std::string DataFolder(const std::string& scope) const { return OfflineRoot() + "/" + scope; }
    std::map<std::string, std::string> Environment() const;

private:
    std::string FRoot;
};

struct TReply {
    std::string Head;
    TJson Body;
    bool Ok() const { return Body.is_object() && Body.value("ok", false); }
    std::string Code() const { return Body.is_object() ? Body.value("code", std::string()) : std::string(); }
    const TJson& Result() const { return Body.at("result"); }
};

class TStoreProcess {
public:
    explicit TStoreProcess(const TStoreHome& home, std::map<std::string, std::string> extraEnv = {});
    ~TStoreProcess();
    TStoreProcess(const TStoreProcess&) = delete;
    TStoreProcess& operator=(const TStoreProcess&) = delete;

    // Writes raw bytes to the store's input.
    void WriteRaw(const std::string& bytes);
    // One frame out, one frame in; throws when the store ended.
    std::string Transact(const std::string& text);
    std::string ReadReply();
    static TReply Parse(const std::string& reply);

    void CloseInput();
    // Waits for the process to end; its exit status (or -1 after a signal / time-out).
    int Wait(int timeoutMs = 10000);
    void Kill();
    pid_t Pid() const { return FPid; }

private:
    void WaitForStoreEnd();
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
};

// A page document talking to the store for one account.
class TPage {
public:
    TPage(TStoreProcess& store, std::string scope, std::string origin, std::string token);
    TReply Call(const std::string& method, const TJson& args = TJson::object());
    // Profile mode: adds the handle; lease mode adds the lease too.
    TReply Profile(const std::string& method, TJson args = TJson::object());
    TReply Lease(const std::string& method, TJson args = TJson::object());
    TReply Send(const std::string& command, const std::string& payload);

    std::string Handle;
    std::string LeaseToken;
    std::string Scope, Origin, Token;
    // The host's user-activation mark ("0", "1" click or key, "2" drag) and the page kind.
    std::string Activation = "0";
    std::string Kind = "shell";

private:
    TStoreProcess& FStore;
    int FSerial = 0;
};

TReply Maintenance(TStoreProcess& store, const std::string& scope, const std::string& origin,
                   const std::string& word, const std::string& payload = {});

// A fresh braced GUID-like token.
std::string NewToken();
// The scope the host derives: lower-case hex SHA-256 of origin + "\n" + login.
std::string ScopeOf(const std::string& origin, const std::string& login);
// The standard enrolment arguments for one account "acc1" with folder "inbox".
TJson EnrollArgs(const std::string& userId = "u1", bool files = true);
std::string Sha256Hex(const std::string& bytes);
// True when something (a file, folder or link) exists at the path.
bool PathExists(const std::string& path);
// XORs one byte of a file with `mask` in place: a damaged page or chunk.
void FlipBits(const std::string& path, long offset, char mask);
// Every regular file below a folder, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& folder);

}  // namespace lorivan::store::test
