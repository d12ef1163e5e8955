/*
 * Starts the web mail server as a child process in a fresh temporary directory and lets tests talk
 * to it. The TWebmailProcess constructor returns once ready.json parses, and that JSON then
 * supplies the ports, the certificate path and the control token. TMailClient sends its requests
 * through a client obtained from Web: Login stores the cookie, Session stores the CSRF token, and
 * later requests send what was stored, so call them in that order. A transfer that fails yields a
 * TReply with Completed false instead of an exception.
 */
#include "tests/webmail/WebmailProcess.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lorivan::webmail::test {

using nlohmann::json;

namespace {
std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps c >> 4 within 0..15; a negative char would index before the table.
    // The byte 0xAF gives "af", so 12 bytes give 24 characters.
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string BinDir() {
    const char* dir = std::getenv("LORIVAN_BIN_DIR");
    // A std::string cannot be built from a null pointer, so an unset variable has to stop here.
    if (!dir) throw std::runtime_error("LORIVAN_BIN_DIR is not set");
    return dir;
}
}  // namespace

// SHA-256 fills all 32 bytes of digest, so the result is 64 lowercase hex characters.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

// "upload" gives "/ps/ajax-email-klient-lorivan?akce=offline_upload".
std::string SyncPath(const std::string& action) {
    return "/ps/ajax-email-klient-lorivan?akce=offline_" + action;
}

TWebmailProcess::TWebmailProcess(std::vector<std::string> extraArgs) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-webmail-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern must be writable and holds the
    // real directory name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FStateDir = pattern;
    FPassword = "pw-" + RandomHex(12);
    const std::string exe = BinDir() + "/lorivan-webmail";
    std::vector<std::string> args = {exe, "--state-dir", FStateDir, "--exit-with-parent"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    FPid = ::fork();
    if (FPid == 0) {
        ::setenv("LORIVAN_WEBMAIL_PASSWORD", FPassword.c_str(), 1);
        std::vector<char*> argv;
        // argv only points into the strings of args, so args must not change before execv; the
        // null entry ends the list.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log = FStateDir + "/server.log";
        // Only stdout goes to the log; stderr stays the one inherited from the test.
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        (void)out;
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    const std::string readyPath = FStateDir + "/ready.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. Getting its pid means it has ended and been
        // reaped, which also covers exit code 127 after a failed execv.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error("lorivan-webmail exited early");
        }
        std::ifstream in(readyPath);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            // Parsing without exceptions turns a half-written file into a discarded value, and the
            // loop simply tries again 20 ms later.
            json ready = json::parse(text.str(), nullptr, false);
            if (!ready.is_discarded()) {
                FReady = ready;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("lorivan-webmail did not become ready");
}

TWebmailProcess::~TWebmailProcess() {
    // A pid of -1 must never reach kill, where it addresses every process the user may signal.
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        int status = 0;
        // Gives the server about 2 seconds (200 waits of 10 ms) to stop on SIGTERM.
        for (int i = 0; i < 200 && ::waitpid(FPid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the loop already reaped the child, this returns -1 rather than 0, so SIGKILL goes
        // only to a child that is still running.
        if (::waitpid(FPid, &status, WNOHANG) == 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &status, 0);
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // server.log disappears with the directory.
    std::error_code ignored;
    std::filesystem::remove_all(FStateDir, ignored);
}

std::unique_ptr<httplib::SSLClient> TWebmailProcess::Web() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", Port());
    client->set_ca_cert_path(FReady.at("cert").get<std::string>().c_str());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(30, 0);
    client->set_keep_alive(false);
    client->set_tcp_nodelay(true);
    return client;
}

std::unique_ptr<httplib::SSLClient> TWebmailProcess::Downloads() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", DownloadPort());
    client->set_ca_cert_path(FReady.at("cert").get<std::string>().c_str());
    client->enable_server_certificate_verification(true);
    return client;
}

// Plain HTTP, unlike the other clients. GET ignores body, and any method other than GET or DELETE
// is sent as POST.
httplib::Result TWebmailProcess::RawControl(const std::string& method, const std::string& path,
                                            const std::string& body, bool withToken) const {
    httplib::Client client("127.0.0.1", FReady.at("control_port").get<int>());
    httplib::Headers headers;
    if (withToken) headers.emplace("X-Control-Token", FReady.at("control_token").get<std::string>());
    if (method == "GET") return client.Get(path, headers);
    if (method == "DELETE") return client.Delete(path, headers, body, "application/json");
    return client.Post(path, headers, body, "application/json");
}

json TWebmailProcess::Control(const std::string& method, const std::string& path, const json& body) const {
    httplib::Result res = RawControl(method, path, body.dump(), true);
    if (!res) throw std::runtime_error("control endpoint unreachable");
    json reply = json::parse(res->body, nullptr, false);
    // The discarded check must precede value(), which throws on anything but an object. A missing
    // "ok" counts as refusal.
    if (res->status != 200 || reply.is_discarded() || !reply.value("ok", false))
        throw std::runtime_error("control " + path + " refused: " + res->body);
    return reply["result"];
}

// An absent header and an empty one both give an empty string.
std::string TReply::Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
}

TMailClient::TMailClient(const TWebmailProcess& server) : FServer(server), FClient(server.Web()) {}

// The connection cannot be copied, so a new client is made; a KeepAlive(true) on the source does
// not carry over.
TMailClient::TMailClient(const TMailClient& other)
    : Cookie(other.Cookie), Csrf(other.Csrf), TenantId(other.TenantId), UserId(other.UserId),
      FServer(other.FServer), FClient(other.FServer.Web()) {}

namespace {
TReply ToReply(const httplib::Result& res) {
    TReply reply;
    if (!res) return reply;
    reply.Completed = true;
    reply.Status = res->status;
    reply.Body = res->body;
    reply.Headers = res->headers;
    // Matching only the prefix also accepts "application/json; charset=utf-8". Malformed JSON
    // leaves Json discarded; other content types leave it null.
    if (res->get_header_value("Content-Type").rfind("application/json", 0) == 0)
        reply.Json = json::parse(res->body, nullptr, false);
    return reply;
}
}  // namespace

bool TMailClient::Login(const std::string& login, const std::string& password) {
    httplib::Params form = {{"login", login}, {"password", password}};
    httplib::Result res = FClient->Post("/ps/index.php", form);
    if (!res || res->status != 303) return false;
    const std::string setCookie = res->get_header_value("Set-Cookie");
    // Keeps only the name=value pair: "sid=abc; Path=/" becomes "sid=abc". Without a semicolon the
    // whole value is kept.
    const std::size_t end = setCookie.find(';');
    Cookie = setCookie.substr(0, end);
    // Other logins leave UserId unchanged, u1001 by default.
    if (login == "kolega") UserId = "u1002";
    return !Cookie.empty();
}

bool TMailClient::Login(const std::string& login) { return Login(login, FServer.Password()); }

TReply TMailClient::Session() {
    TReply reply = Call("session", json::object(), false);
    // A failed reply keeps the previous token, while a 200 object without "csrf" clears it.
    if (reply.Status == 200 && reply.Json.is_object()) Csrf = reply.Json.value("csrf", "");
    return reply;
}

TReply TMailClient::PostRaw(const std::string& pathAndQuery, const std::string& body, const httplib::Headers& headers,
                            const std::string& contentType) {
    return ToReply(FClient->Post(pathAndQuery, headers, body, contentType));
}

TReply TMailClient::Call(const std::string& action, json body, bool addIdentity) {
    // The caller's own "v" wins over the default 1; body must be a JSON object.
    body["v"] = body.value("v", json(1));
    httplib::Headers headers = {{"X-Lorivan-Offline", "1"}, {"X-Lorivan-Desktop", "1"}};
    if (!Cookie.empty()) headers.emplace("Cookie", Cookie);
    if (action != "session" && !Csrf.empty()) headers.emplace("X-CSRF-Token", Csrf);
    if (addIdentity && action != "session") {
        // Identity fields already in body are kept, so a test can send another tenant's or user's
        // id.
        if (!body.contains("tenant_id")) body["tenant_id"] = TenantId;
        if (!body.contains("user_id")) body["user_id"] = UserId;
    }
    return PostRaw(SyncPath(action), body.dump(), headers);
}

// The hash is sent as given, not computed from bytes, so a test can send one that does not match.
// Unlike Call, the cookie and token headers are sent even when empty.
TReply TMailClient::Upload(const std::string& account, const std::string& sha256, const std::string& bytes) {
    httplib::Headers headers = {{"X-Lorivan-Offline", "1"}, {"Cookie", Cookie}, {"X-CSRF-Token", Csrf}};
    httplib::MultipartFormDataItems items = {
        {"v", "1", "", ""},          {"tenant_id", TenantId, "", ""},  {"user_id", UserId, "", ""},
        {"account_id", account, "", ""}, {"sha256", sha256, "", ""},
        {"file", bytes, "attachment", "application/octet-stream"}};
    return ToReply(FClient->Post(SyncPath("upload"), headers, items));
}

void TMailClient::KeepAlive(bool on) { FClient->set_keep_alive(on); }

TReply TMailClient::Get(const std::string& path) {
    httplib::Headers headers;
    if (!Cookie.empty()) headers.emplace("Cookie", Cookie);
    return ToReply(FClient->Get(path, headers));
}

}  // namespace lorivan::webmail::test
