// The remote image fetch's rules that need no network, run against both transports: the
// Linux build's libcurl (label store) and the Windows build's WinHTTP under Wine (label
// windows). Which addresses count as public, which URLs pass, how answers are bounded and
// sniffed, how a redirect's Location is read, and the test hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "store/ImageAddress.h"
#include "store/ImageFetcher.h"
#include "store/ImageSniff.h"
#include "store/fetch/ImageBody.h"
#include "store/fetch/ImageTransport.h"

namespace lorivan::store::test {
namespace {

TEST(ImageRules, AddressesOfThisComputerAndPrivateNetworksAreNotPublic) {
    const struct {
        const char* Host;
        bool Public;
    } cases[] = {
        {"93.184.216.34", true},    {"8.8.8.8", true},          {"[2a00:1450:4001:82b::200e]", true},
        {"2606:4700::6810:84e5", true}, {"::ffff:8.8.8.8", true}, {"64:ff9b::808:808", true},
        {"172.15.255.255", true},   {"172.32.0.1", true},       {"100.63.255.255", true}, {"100.128.0.0", true},
        {"127.0.0.1", false},       {"127.255.255.254", false}, {"0.0.0.0", false},       {"0.1.2.3", false},
        {"10.0.0.1", false},        {"172.16.0.1", false},      {"172.31.255.255", false}, {"192.168.0.1", false},
        {"100.64.0.1", false},      {"100.127.255.255", false}, {"169.254.169.254", false}, {"224.0.0.1", false},
        {"239.255.255.250", false}, {"255.255.255.255", false}, {"240.0.0.1", false},     {"198.18.0.1", false},
        {"192.0.2.1", false},       {"::1", false},             {"[::1]", false},         {"::", false},
        {"fc00::1", false},         {"fd12:3456::1", false},    {"fe80::1", false},       {"febf::1", false},
        {"ff02::1", false},         {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:192.168.1.1", false},
        {"::127.0.0.1", false},     {"64:ff9b::7f00:1", false}, {"2002:7f00:1::", false}, {"2002:c0a8:101::1", false},
        {"2001:db8::1", false},     {"2001:0:4136:e378::1", false}, {"fe80::1%25eth0", false}, {"example.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPublicIpLiteral(c.Host), c.Public) << c.Host;
}

// Some resolvers read shortened, hexadecimal, octal or single-number hosts as IPv4 addresses:
// 2130706433 is 0x7f000001, which is 127.0.0.1. Such spellings are refused by form, without
// working out where they lead. An ordinary dotted address is not refused here, because
// IsPublicIpLiteral judges it.
TEST(ImageRules, LocalNamesAndOddNumericHostsAreRefused) {
    for (const char* host : {"localhost", "LOCALHOST", "localhost.", "a.localhost", "printer.local", "Printer.LOCAL.",
                             "db.internal", "x.invalid", "127.1", "0x7f.0.0.1", "2130706433", "017700000001", "1.2.3.0x4", ""})
        EXPECT_TRUE(IsRefusedHostName(host)) << host;
    // The reserved names count only as the last label, so local.example.com and
    // localhost.example.com are ordinary hosts.
    for (const char* host : {"example.test", "img.lorivan.test", "local.example.com", "localhost.example.com", "1.2.3.4",
                             "cdn7.example", "internal-cdn.example"})
        EXPECT_FALSE(IsRefusedHostName(host)) << host;
}

// CheckImageUrl joins the two host checks above with rules on the URL itself and returns nothing
// when one of them fails.
TEST(ImageRules, OnlyHttpsUrlsOnPublicHostsPass) {
    EXPECT_EQ(CheckImageUrl("https://img.example.test/a.png")->Host, "img.example.test");
    // The host comes back normalised, in lower case and without the closing dot, so that later
    // comparisons see one spelling.
    EXPECT_EQ(CheckImageUrl("HTTPS://IMG.Example.test./a.png")->Host, "img.example.test");
    // The brackets belong to the URL syntax and are not part of the returned host. A port other
    // than 443 is allowed.
    EXPECT_EQ(CheckImageUrl("https://[2a00:1450::1]:8443/a.png")->Host, "2a00:1450::1");
    EXPECT_TRUE(CheckImageUrl("https://8.8.8.8/a.png"));
    // The long address is well formed and on an accepted host, so its length alone is what refuses
    // it. A blank or a tab inside the path is refused too.
    for (const std::string& url : std::vector<std::string>{"http://img.example.test/a.png", "ftp://img.example.test/a.png", "//img.example.test/a.png",
                                  "https://10.0.0.1/a.png", "https://[fe80::1]/a.png", "https://localhost:8443/a.png",
                                  "https://127.1/a.png", "https://a.local/a.png", "https://:443/a.png", "data:image/png;base64,AAAA",
                                  "https://img.example.test/" + std::string(4096, 'a'), "javascript:alert(1)",
                                  "https://img.example.test/a b.png", "https://img.example.test/a\tb.png"})
        EXPECT_FALSE(CheckImageUrl(url)) << url.substr(0, 60);
}

// An empty type means that the bytes are no known raster image. SVG belongs there because it is
// markup. RIFF is a container shared with sound files, so the name after the size field decides
// between WEBP and WAVE. Six of the eight PNG signature bytes are not enough.
TEST(ImageRules, RasterTypesAreKnownByTheirFirstBytes) {
    const struct {
        std::string Bytes;
        const char* Type;
    } cases[] = {
        {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
        {"\xFF\xD8\xFF\xE0....", "image/jpeg"},
        {"GIF87a......", "image/gif"},
        {"GIF89a......", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("BM\x36\0\0\0......", 12), "image/bmp"},
        {"<svg xmlns='http://www.w3.org/2000/svg'/>", ""},
        {"<!doctype html>", ""},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ""},
        {"%PDF-1.7", ""},
        {std::string("\x89PNG\r\n", 6), ""},
        {"GIF88a", ""},
        {"", ""},
    };
    // The cases with zero bytes were built with an explicit length, since a plain literal would
    // end at the first zero.
    for (const auto& c : cases) EXPECT_EQ(SniffRasterType(c.Bytes), c.Type) << c.Bytes;
}

// The hook has the form host=address:port and leads a single name to a server on this computer. It
// must not become a way to other machines, hence the loopback address is required.
TEST(ImageRules, TestHooksNameOneHostOnALoopbackPort) {
    const TImageFetchOptions good = ImageFetchOptionsFrom("img.lorivan.test=127.0.0.1:4443", "/tmp/ca.pem");
    EXPECT_EQ(good.TestHost, "img.lorivan.test");
    EXPECT_EQ(good.TestAddress, "127.0.0.1");
    EXPECT_EQ(good.TestPort, 4443);
    EXPECT_EQ(good.TestCaFile, "/tmp/ca.pem");
    // One bad part drops the whole hook: a private address, a port of 0 or above 65535, no host,
    // no address, or a name in place of the numeric loopback address. An empty TestHost then means
    // that no hook is active.
    for (const char* hook : {"img.lorivan.test=10.0.0.1:4443", "img.lorivan.test=127.0.0.1:0", "img.lorivan.test=127.0.0.1:99999",
                             "=127.0.0.1:4443", "img.lorivan.test", "Img/x=127.0.0.1:1", "img.lorivan.test=localhost:4443"})
        EXPECT_TRUE(ImageFetchOptionsFrom(hook, nullptr).TestHost.empty()) << hook;
    EXPECT_TRUE(ImageFetchOptionsFrom(nullptr, nullptr).TestHost.empty());
}

// Take receives the status and the next part of the answer and returns whether the transfer may go
// on. The flags tell why it ended.
TEST(ImageRules, AnswersAreBoundedAndSniffedAsTheyArrive) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\r", 12);
    {
        TImageBody body;
        EXPECT_TRUE(body.Take(200, png));
        // This part fills the body to exactly kMaxImageBytes, which is still allowed.
        EXPECT_TRUE(body.Take(200, std::string(kMaxImageBytes - png.size(), 'x')));
        EXPECT_EQ(body.Bytes.size(), kMaxImageBytes);
        EXPECT_FALSE(body.TooLarge);
        // One byte beyond the bound ends the answer and keeps nothing more.
        EXPECT_FALSE(body.Take(200, "y"));
        EXPECT_TRUE(body.TooLarge);
        EXPECT_EQ(body.Bytes.size(), kMaxImageBytes);
    }
    {
        // Something that is not a raster image is cut off as soon as its first bytes show it.
        TImageBody body;
        // Four bytes are too few to rule out each raster type, so the first part is accepted and
        // the decision waits for more.
        EXPECT_TRUE(body.Take(200, "<svg"));
        EXPECT_FALSE(body.Take(200, " xmlns='http://www.w3.org/2000/svg'/>"));
        EXPECT_TRUE(body.NotRaster);
    }
    {
        // Bodies of redirects and errors are counted, never kept, and bounded too.
        TImageBody body;
        // The body of a redirect is not sniffed; its bytes only go into Discarded.
        EXPECT_TRUE(body.Take(302, std::string(1000, 'r')));
        EXPECT_TRUE(body.Bytes.empty());
        EXPECT_EQ(body.Discarded, 1000u);
        // With the 1000 bytes counted before, this part goes beyond kMaxImageBytes. The answer
        // ends although none of it was kept.
        EXPECT_FALSE(body.Take(404, std::string(kMaxImageBytes, 'e')));
        EXPECT_TRUE(body.TooLarge);
    }
}

TEST(ImageRules, ARedirectsLocationIsReadAgainstTheAddressThatGaveIt) {
    // The base has a directory and a query, so the cases can show that a relative Location keeps
    // the first and drops the second: b.png gives /dir/b.png, and ../c.png?y=2 climbs to the root
    // with its own query.
    const std::string base = "https://img.example.test/dir/a.png?x=1";
    const struct {
        const char* Location;
        const char* Absolute;
    } cases[] = {
        {"https://cdn.example.test/b.png", "https://cdn.example.test/b.png"},
        {"//cdn.example.test/b.png", "https://cdn.example.test/b.png"},
        {"/b.png", "https://img.example.test/b.png"},
        {"b.png", "https://img.example.test/dir/b.png"},
        {"../c.png?y=2", "https://img.example.test/c.png?y=2"},
        {"http://img.example.test/a.png", "http://img.example.test/a.png"},
    };
    // ResolveUrl only joins addresses and does not judge them. The step down to http resolves as
    // it stands and is turned away by CheckImageUrl afterwards, so a caller needs both calls, in
    // this order, for each redirect.
    for (const auto& c : cases) {
        const std::optional<std::string> absolute = ResolveUrl(base, c.Location);
        ASSERT_TRUE(absolute) << c.Location;
        EXPECT_EQ(*absolute, c.Absolute) << c.Location;
        // What a redirect leads to passes the same checks as the first address.
        EXPECT_EQ(CheckImageUrl(*absolute).has_value(), std::string(c.Absolute).rfind("https://", 0) == 0) << c.Location;
    }
}

TEST(ImageRules, TheTransportChecksTheAddressItIsAboutToConnectTo) {
    // The URL rules would refuse these already; the transport's own check must hold too,
    // for a name that resolves to such an address. Nothing listens there: the check comes first.
    const TImageNetwork network;
    const TImageFetchOptions options;
    // The flag stays false throughout, so a refusal below cannot come from a cancelled request.
    const std::atomic<bool> stop{false};
    for (const char* url : {"https://127.0.0.1:9/a.png", "https://[::1]:9/a.png", "https://10.0.0.1:9/a.png"}) {
        TImageBody body;
        const THop hop = RequestImageOnce(url, false, options, std::chrono::seconds(10), body, stop);
        // The end must be the refusal itself. A failed connection or a timeout would mean that the
        // transport had tried the address first.
        EXPECT_EQ(hop.End, THopEnd::heRefused) << url;
        EXPECT_TRUE(body.Bytes.empty()) << url;
    }
}

}  // namespace
}  // namespace lorivan::store::test
