/*
 * Starts the store executable as a child process, talks to it in length-prefixed frames, and
 * supplies helpers that build arguments and inspect files on disk. TStoreHome provides the folders
 * and environment, TStoreProcess is spawned with them and owns the pid and both pipe ends, and
 * TPage turns JSON calls into requests on that process. A call travels through JoinRequest, the
 * frame and the input pipe, and comes back through ReadReply and Parse. The home must stay until
 * the process has ended, because its destructor deletes the folders, and the process must outlive
 * its pages.
 */
#include "tests/store/StoreDriver.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "offline/StoreContract.h"

// POSIX provides this variable but leaves its declaration to the program.
extern char** environ;

namespace lorivan::store::test {

namespace {

// nftw calls this for each entry. remove() takes files and empty folders alike, and a nonzero
// result stops the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::string StorePath() {
    const char* bin = std::getenv("LORIVAN_BIN_DIR");
    return std::string(bin ? bin : ".") + "/LorivanStore";
}

// The store's command line: LORIVAN_STORE_COMMAND split at spaces (the Windows build's
// LorivanStore.exe behind the Wine runner), else the Linux store beside the tests.
std::vector<std::string> StoreCommand() {
    // Splitting at whitespace means that no word, the program's path included, can contain a
    // space. An unset or blank command falls through to the Linux store.
    std::vector<std::string> words;
    const char* command = std::getenv("LORIVAN_STORE_COMMAND");
    std::istringstream in(command ? command : "");
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) words.push_back(StorePath());
    return words;
}

// A folder of this system as Windows programs under Wine see it (drive Z: is "/").
std::string WinePath(std::string path) {
    // For example, "/tmp/a" becomes "Z:\tmp\a".
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}

// A pipe may hand over a frame in pieces, so this loops until size bytes have arrived. An
// interrupted read is tried again; end of output or another error throws, because a partial frame
// is of no use.
void ReadExact(int fd, char* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("store closed its output");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void Walk(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
    // The names are collected and the folder closed before descending, so that only one folder is
    // open at a time however deep the tree goes. A folder that cannot be opened adds nothing.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link is neither a folder nor a regular file here and
        // is left out. An entry that vanished since the listing is skipped.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Walk(path, prefix + name + "/", out);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            out[prefix + name] = bytes.str();
        }
    }
}

}  // namespace

TStoreHome::TStoreHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lorivan-store-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer that ends in a null
    // byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp");
    FRoot = buffer.data();
    for (const char* sub : {"/local", "/data", "/config"}) ::mkdir((FRoot + sub).c_str(), 0700);
}

// FTW_DEPTH visits a folder's contents before the folder, which remove() needs to find it empty.
// FTW_PHYS keeps the walk from following links out of the tree.
TStoreHome::~TStoreHome() { ::nftw(FRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string StoreSidePath(const std::string& path) { return UnderWine() ? WinePath(path) : path; }

bool UnderWine() { return std::getenv("LORIVAN_STORE_COMMAND") && std::getenv("WINEPREFIX"); }

std::map<std::string, std::string> TStoreHome::Environment() const {
    std::map<std::string, std::string> env{{"LOCALAPPDATA", LocalAppData()}, {"XDG_DATA_HOME", FRoot + "/data"},
                                           {"XDG_CONFIG_HOME", FRoot + "/config"}, {"HOME", FRoot},
                                           {"LORIVAN_KEYSTORE", "file"}};
    // Wine replaces LOCALAPPDATA with its own profile folder; the test launcher of the
    // Windows build (WineStoreLauncher.exe) hands the store this one instead.
    if (UnderWine()) env["LORIVAN_TEST_LOCALAPPDATA"] = WinePath(LocalAppData());
    return env;
}

TStoreProcess::TStoreProcess(const TStoreHome& home, std::map<std::string, std::string> extraEnv) {
    // A store killed on purpose must show up as a failed write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // The environment is built in layers and a later one wins: the tester's own, then the home's
    // folders, then extraEnv. A test can therefore override even the home's values.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The tester's session bus address is not passed on, though extraEnv may still set one.
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& [k, v] : home.Environment()) env[k] = v;
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into the strings of entries, so entries must not grow or change from
    // here until the spawn.
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int toChild[2], fromChild[2];
    // O_CLOEXEC closes the original pipe ends in the child, while the dup2 copies at 0, 1 and 2
    // stay open. Without it the store would hold a write end of its own input and never see that
    // input end, and a store started later would inherit these pipes too.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 2);
    std::vector<std::string> command = StoreCommand();
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so the first word must be a path that can be opened as it
    // stands.
    const std::string& path = command.front();
    const int rc = ::posix_spawn(&FPid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child's ends are closed here at once. If this process kept fromChild[1], a read would
    // wait forever after the store's death instead of reporting the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn " + path);
    FIn = toChild[1];
    FOut = fromChild[0];
    // Wine sets up a new user's profile folders while the program starts; the test may
    // touch the home only once the store runs: an empty frame is answered by every store.
    if (UnderWine()) {
        WriteRaw(offline::EncodeLength(0));
        ReadReply();
    }
}

// Closing the input comes first and gives the store 5 seconds to end by itself; only Wait's -2,
// still running, leads to Kill. FOut is closed last because WaitForStoreEnd reads from it.
TStoreProcess::~TStoreProcess() {
    CloseInput();
    if (FPid > 0 && Wait(5000) == -2) Kill();
    WaitForStoreEnd();
    if (FOut >= 0) ::close(FOut);
}

// Under Wine the process we started is the launcher; the store itself, ended with the
// launcher's job, may outlive it for a moment. It holds the reply pipe's other end to the
// last, so the end of output is the end of the store: the next store must not meet it.
void TStoreProcess::WaitForStoreEnd() {
    if (!UnderWine() || FOut < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        // The short poll lets the loop look at the deadline about every 100 ms. What is read is
        // thrown away, since only the end of output matters; after 20 seconds the wait is given up
        // without an error.
        pollfd ready{FOut, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = ::read(FOut, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

// A write may take only part of the bytes, so the loop goes on from done. With SIGPIPE ignored,
// writing to a dead store returns -1 and ends in the exception.
void TStoreProcess::WriteRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(FIn, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("store input closed");
        done += static_cast<std::size_t>(n);
    }
}

std::string TStoreProcess::ReadReply() {
    unsigned char prefix[4];
    ReadExact(FOut, reinterpret_cast<char*>(prefix), 4);
    const std::int32_t length = offline::DecodeLength(prefix);
    // The length is checked before the buffer is made, so stray bytes in place of a prefix cause
    // neither a huge allocation nor a long wait for data.
    if (length < offline::kMinReplyLength || length > offline::kMaxReplyLength)
        throw std::runtime_error("bad reply length");
    std::string reply(static_cast<std::size_t>(length), '\0');
    ReadExact(FOut, reply.data(), reply.size());
    return reply;
}

std::string TStoreProcess::Transact(const std::string& text) {
    WriteRaw(offline::EncodeFrame(text));
    return ReadReply();
}

TReply TStoreProcess::Parse(const std::string& reply) {
    const offline::TStoreReply split = offline::SplitReply(reply);
    // With exceptions off, a body that is not JSON becomes a discarded value. It is not an object,
    // so Ok() is false and Code() is empty.
    return {split.Head, TJson::parse(split.Body, nullptr, false)};
}

void TStoreProcess::CloseInput() {
    if (FIn >= 0) {
        ::close(FIn);
        // The -1 makes a second call harmless: a test may close the input itself before the
        // destructor does.
        FIn = -1;
    }
}

// Polls every 5 ms. Gives the exit status, -1 after a signal or when there is no process left to
// wait for, and -2 when it still runs at the deadline, in which case FPid is kept for a later Wait
// or Kill.
int TStoreProcess::Wait(int timeoutMs) {
    if (FPid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(FPid, &status, WNOHANG);
        if (done == FPid) {
            // Once reaped, the pid may be given to another process, so it is forgotten and Kill
            // cannot hit a stranger.
            FPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TStoreProcess::Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
    WaitForStoreEnd();
}

TPage::TPage(TStoreProcess& store, std::string scope, std::string origin, std::string token)
    : Scope(std::move(scope)), Origin(std::move(origin)), Token(std::move(token)), FStore(store) {}

// Ids count up per page: "req-1", "req-2" and so on. An object that carries another id, or none,
// throws, which catches replies that have fallen out of step; a body that is not an object is
// passed on unchecked.
TReply TPage::Call(const std::string& method, const TJson& args) {
    const TJson envelope{{"v", 1}, {"id", "req-" + std::to_string(++FSerial)}, {"method", method}, {"args", args}};
    TReply reply = Send("RPC", envelope.dump());
    if (reply.Body.is_object() && reply.Body.value("id", TJson()) != envelope["id"])
        throw std::runtime_error("reply for another request");
    return reply;
}

TReply TPage::Profile(const std::string& method, TJson args) {
    args["profile"] = Handle;
    return Call(method, args);
}

TReply TPage::Lease(const std::string& method, TJson args) {
    args["profile"] = Handle;
    args["lease"] = LeaseToken;
    return Call(method, args);
}

// Activation and Kind are read at each call, so a test can change these public fields between two
// requests.
TReply TPage::Send(const std::string& command, const std::string& payload) {
    const offline::TStoreRequest request{command, Token, Activation, Kind, Scope, Origin, payload};
    return TStoreProcess::Parse(FStore.Transact(offline::JoinRequest(request)));
}

TReply Maintenance(TStoreProcess& store, const std::string& scope, const std::string& origin,
                   const std::string& word, const std::string& payload) {
    // Maintenance requests belong to no page: token and kind are empty and the activation is "0".
    // The word "MOVE" is sent as "MAINT_MOVE".
    const offline::TStoreRequest request{"MAINT_" + word, "", "0", "", scope, origin, payload};
    return TStoreProcess::Parse(store.Transact(offline::JoinRequest(request)));
}

std::string NewToken() {
    static std::mt19937_64 random{std::random_device{}()};
    char text[40];
    const std::uint64_t a = random(), b = random();
    // The 128 random bits are cut into 32, 16 and 16 from a, then 16 and 48 from b. That makes 38
    // characters with braces and dashes, which fit in text with the closing null.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string ScopeOf(const std::string& origin, const std::string& login) { return Sha256Hex(origin + "\n" + login); }

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        // The high half of the byte comes first: 0xA7 gives "a7", and the whole digest 64
        // characters.
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

TJson EnrollArgs(const std::string& userId, bool files) {
    // An extra pair of braces around an object makes it the one element of an array, as in scopes
    // and accounts. Without it the JSON library would build a plain object there.
    return TJson{{"identity", {{"tenant_id", "t1"}, {"user_id", userId}}},
                 {"settings", {{"scopes", {{{"account", "acc1"}, {"folders", {"inbox"}}}}},
                               {"days", 0}, {"maxBytes", 0}, {"files", files}}},
                 {"accounts", {{{"id", "acc1"}, {"label", "Pracovní"}, {"email", "owner@example.test"},
                                {"write", true}, {"folders", {{{"id", "inbox"}}}}}}}};
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void FlipBits(const std::string& path, long offset, char mask) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(offset);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ mask);
    // A file stream needs a seek between reading and writing, and the read has moved the position
    // on by one. Applying the same mask twice restores the byte.
    f.seekp(offset);
    f.write(&c, 1);
}

std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> out;
    Walk(folder, "", out);
    return out;
}

}  // namespace lorivan::store::test
