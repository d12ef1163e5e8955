/*
 * Builds real Debian packages in scratch folders, has a separate server process offer them, and
 * gives a test the environment an update job runs in. TDownloadServer reads the certificate path
 * and port from its process, then wraps a curl client in TRecordingHttp, and Environment() hands
 * out that same wrapper. What a job sends is therefore logged before it goes out and can be read
 * back through the server's Http member. Release descriptions and faults go the other way, as
 * control requests to the process.
 */
#include "tests/update/UpdateKit.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/linux/CurlHttpClient.h"

namespace lorivan::update::test {

namespace fs = std::filesystem;

TScratch::TScratch() {
    std::string pattern = (fs::temp_directory_path() / "lorivan-update-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in `pattern`, so it needs a writable
    // buffer, and the path is only known after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
}

TScratch::~TScratch() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    fs::remove_all(FPath, ignored);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

int Run(const std::string& command) {
    const int status = std::system(command.c_str());
    // system() returns a wait status, not the exit code: exit code 3 arrives as 768 on Linux and
    // is unpacked to 3. A shell that could not be started or was killed gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Sha256Upper(const std::string& bytes) {
    std::string hex = webmail::test::Sha256Hex(bytes);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

std::string MakePackage(const std::string& folder, const std::string& name, const std::string& version,
                        std::size_t payloadBytes) {
    const std::string root = folder + "/pkg-" + name + "-" + version;
    fs::create_directories(root + "/DEBIAN");
    fs::create_directories(root + "/usr/share/" + name);
    WriteAll(root + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: all\nMaintainer: Test <test@lorivan.invalid>\n"
                                           "Description: a package made by the update tests\n");
    std::string payload(payloadBytes, '\0');
    // Random bytes do not compress, so the package stays about as large as asked. RAND_bytes takes
    // an int, which bounds `payloadBytes`.
    RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), static_cast<int>(payload.size()));
    WriteAll(root + "/usr/share/" + name + "/payload.bin", payload);
    const std::string out = folder + "/" + name + "_" + version + ".deb";
    // The paths stand in single quotes, so the folder, name and version must not contain one.
    if (Run("dpkg-deb --root-owner-group -Znone --build '" + root + "' '" + out + "' >/dev/null") != 0)
        throw std::runtime_error("dpkg-deb --build failed");
    fs::remove_all(root);
    return out;
}

platform::THttpResponse TRecordingHttp::Execute(const platform::THttpRequest& request) {
    {
        std::lock_guard lock(FLock);
        FRequests.push_back(request);
    }
    platform::THttpRequest wrapped = request;
    wrapped.OnProgress = [this, &request](std::int64_t received, std::int64_t total) {
        {
            // The lock ends before either callback runs, so the hook can call Progress() without a
            // deadlock.
            std::lock_guard lock(FLock);
            FProgress.push_back(received);
        }
        // The job sees the block first, so the hook finds its count already taken.
        const bool go = request.OnProgress ? request.OnProgress(received, total) : true;
        // `go` is already fixed here, so a cancel made by the hook can only show in the answer to
        // a later block.
        if (OnProgress) OnProgress(received);
        return go;
    };
    return FInner->Execute(wrapped);
}

std::vector<std::int64_t> TRecordingHttp::Progress() {
    std::lock_guard lock(FLock);
    return FProgress;
}

std::vector<platform::THttpRequest> TRecordingHttp::Requests() {
    std::lock_guard lock(FLock);
    return FRequests;
}

TDownloadServer::TDownloadServer() {
    platform::linux_::THttpClientOptions options;
    options.ExtraCaFile = Process.Ready().at("cert").get<std::string>();
    options.LoopbackHosts = {"webmail.lorivan.test"};
    Http = std::make_shared<TRecordingHttp>(std::make_shared<platform::linux_::TCurlHttpClient>(options));
    Origin = "https://webmail.lorivan.test:" + std::to_string(Process.DownloadPort());
}

void TDownloadServer::ServePackage(const std::string& file, const std::string& version, const std::string& date,
                                   const std::string& sha256) {
    Process.Control("POST", "/release",
                    {{"version", version}, {"releaseDate", date}, {"file", file}, {"sha256", sha256}});
}

void TDownloadServer::ServeDescription(const std::string& description, const std::string& file) {
    // The description travels as a JSON string, so text that is not valid JSON can be served too.
    Process.Control("POST", "/release", {{"description", description}, {"file", file}});
}

void TDownloadServer::Fault(const nlohmann::json& fault) { Process.Control("POST", "/faults", fault); }
void TDownloadServer::ClearFaults() { Process.Control("DELETE", "/faults"); }

TUpdateEnvironment TDownloadServer::Environment(const std::string& tempFolder) const {
    TUpdateEnvironment environment;
    environment.Http = Http;
    environment.Origin = Origin;
    environment.TempFolder = tempFolder;
    return environment;
}

std::string Description(const std::string& version, const std::string& date, std::int64_t size,
                        const std::string& sha256) {
    return nlohmann::json{{"version", version}, {"releaseDate", date}, {"size", size}, {"sha256", sha256}}.dump();
}

}  // namespace lorivan::update::test
