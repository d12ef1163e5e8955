// How the runtime starts Chromium when configured as the product configures it: the real
// binary behind Debian's launcher, the protocol over pipes only, the settings on its
// command line, and certificate checks left on.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <httplib.h>
#include <unistd.h>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/RuntimeFixture.h"
#include "tests/runtime/TestCertificate.h"

namespace lorivan::tests {
namespace {

std::vector<std::string> CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t from = 0;
    for (size_t at = raw.find('\0'); at != std::string::npos; at = raw.find('\0', from)) {
        args.push_back(raw.substr(from, at - from));
        from = at + 1;
    }
    return args;
}

bool Has(const std::vector<std::string>& args, const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

bool HasPrefix(const std::vector<std::string>& args, const std::string& prefix) {
    for (const auto& arg : args)
        if (arg.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(LaunchFlags, ProductStartKeepsCertificateChecksAndUsesTheSettings) {
    std::string temp = (std::filesystem::temp_directory_path() / "lorivan-flags-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(temp.data()));
    auto certificate = MakeTestCertificate(temp, "flags.lorivan.test");
    httplib::SSLServer server(certificate.CertFile.c_str(), certificate.KeyFile.c_str());
    std::atomic<int> served{0};
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("<title>reached</title>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    // No test-only option: this is how the product starts it.
    auto runtime = platform::cdp::CreateCdpRuntime({});
    TRuntimeSettings settings;
    settings.CacheFolder = temp + "/LorivanCEF/Chromium";
    settings.Locale = "de";
    settings.ExtraSwitches = {"--disable-print-preview"};
    ASSERT_TRUE(runtime->Start(settings));
    auto core = platform::cdp::CoreOf(*runtime);
    ASSERT_TRUE(core);
    auto args = CommandLineOf(core->BrowserPid());
    ASSERT_FALSE(args.empty());

    // The real binary, not the launcher script that adds flags of its own.
    std::ifstream binary(args[0], std::ios::binary);
    char head[2] = {};
    binary.read(head, 2);
    EXPECT_FALSE(head[0] == '#' && head[1] == '!') << args[0];
    EXPECT_EQ(args[0], platform::cdp::FindChromiumBinary(""));

    for (const char* wanted : {"--remote-debugging-pipe", "--disable-print-preview", "--no-first-run",
                               "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--headless", "--lang=de", "--site-per-process",
                               // The default of the options; the program passes what the desktop offers.
                               "--password-store=basic"})
        EXPECT_TRUE(Has(args, wanted)) << wanted;
    EXPECT_TRUE(Has(args, "--user-data-dir=" + settings.CacheFolder));
    EXPECT_EQ(Has(args, "--no-sandbox"), ::geteuid() == 0);
    for (const char* unwanted : {"--remote-debugging-port", "--ignore-certificate-errors",
                                 "--host-resolver-rules", "--allow-insecure-localhost",
                                 "--disable-web-security", "--disable-site-isolation-trials"})
        EXPECT_FALSE(HasPrefix(args, unwanted)) << unwanted;
    // Site isolation stays on: no switched-off feature names it.
    for (const auto& arg : args)
        if (arg.rfind("--disable-features=", 0) == 0)
            for (const char* feature : {"site-per-process", "IsolateOrigins"})
                EXPECT_EQ(arg.find(feature), std::string::npos) << arg;

    // A certificate nobody vouches for is refused before any request is made.
    TTestClient client(*runtime);
    auto component = runtime->CreateComponent(client);
    TCreateBrowserParams params;
    params.Url = "https://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(component->CreateBrowser(params));
    auto failed = client.WaitFor(
        [](const TEvent& e) { return (e.Kind == "loadError" || e.Kind == "loadEnd") && e.MainFrame; }, 15000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Kind, "loadError");
    EXPECT_EQ(failed->Code, -202);
    EXPECT_EQ(failed->Text, "net::ERR_CERT_AUTHORITY_INVALID");
    EXPECT_EQ(served.load(), 0);

    component->CloseAllBrowsers();
    client.WaitFor([&](const TEvent&) { return component->BrowserCount() == 0; }, 5000);
    component.reset();
    runtime->Shutdown();
    server.stop();
    serving.join();
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
}

}  // namespace
}  // namespace lorivan::tests
