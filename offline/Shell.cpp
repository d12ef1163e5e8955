/*
 * Finds the newest signed page bundle and keeps it up to date. CreateSource starts from the bundle
 * built into the program, then activates newer ones found in the channel folder. Check starts a
 * detached thread whose Download fetches a release into a pending folder, reads it back, renames
 * the folder and activates the bundle. LoadBundle serves built-in, stored and downloaded bundles
 * with the same checks, and a refusal travels as TBundleError. Readers take the active bundle
 * through Current, which shares FLock with Activate; the active release number only grows.
 */
#include "offline/Shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Base64.h"
#include "platform/System.h"

namespace lorivan::offline {

namespace fs = std::filesystem;
using platform::TBytes;

namespace {

// The fixed start of a P-256 SubjectPublicKeyInfo with an uncompressed point.
constexpr std::array<std::uint8_t, 27> kP256KeyPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// The checks below give up through this one exception; [[noreturn]] lets the code after a refusal
// rely on the tested value.
[[noreturn]] void Refuse() { throw TBundleError(); }

std::string_view Resource(const TBundleContext& context, std::string_view name) {
    auto data = context.Resources ? context.Resources->Find(name) : std::nullopt;
    if (!data) Refuse();
    return *data;
}

nlohmann::json ParseObject(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) Refuse();
    return value;
}

// A JSON number written as a plain integer (no fraction, no exponent) within the range.
std::int64_t PlainInteger(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
    std::int64_t number = 0;
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Compared before the cast, as a value above INT64_MAX would turn negative; for the same
        // reason the upper bound must not be negative.
        if (u > static_cast<std::uint64_t>(high)) Refuse();
        number = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        // Values such as 1.0 and 1e3 are parsed as floating point and end here.
        Refuse();
    }
    if (number < low || number > high) Refuse();
    return number;
}

std::string StringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) Refuse();
    return it->get<std::string>();
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string LocalTimeText(std::time_t seconds) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
    return text;
}

void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) Refuse();
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Buffered data reaches the system here; left to the destructor, a failed write would go
    // unnoticed.
    if (!out.flush()) Refuse();
}

// Decimal digits only, within 64 bits.
std::optional<std::int64_t> DecimalInt64(std::string_view text) {
    // Nineteen digits stay below 10^19, which fits an unsigned 64-bit number, so the loop cannot
    // overflow before the INT64_MAX test.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::string TBundle::Description() const {
    return "Offline rozhraní " + std::to_string(Release) + "  \xC2\xB7  " + Stamp;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // Only one text per byte string, so a signed manifest cannot be varied unnoticed.
    return platform::Base64Decode(text, {.ZeroPadBits = true});
}

// Turns a DER ECDSA signature into 64 fixed bytes, r followed by s. Only the strict form passes: a
// sequence of two positive, minimally encoded integers with nothing after them.
std::optional<TBytes> ParseDerSignature(std::string_view der) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(der.data());
    const std::size_t n = der.size();
    // Two integers of 1 to 33 bytes with two header bytes each, plus the outer two, give 8 to 72;
    // the outer length therefore fits one byte.
    if (n < 8 || n > 72 || s[0] != 0x30 || s[1] != n - 2) return std::nullopt;
    TBytes rs(64, 0);
    std::size_t pos = 2;
    for (int k = 0; k < 2; ++k) {
        if (pos + 1 >= n || s[pos] != 0x02) return std::nullopt;
        std::size_t length = s[pos + 1];
        pos += 2;
        // Also catches pos == n, so reading s[pos] next stays inside the buffer.
        if (length < 1 || length > 33 || length > n - pos) return std::nullopt;
        if (s[pos] >= 0x80) return std::nullopt;  // negative
        if (s[pos] == 0x00) {
            // A leading zero only where the next byte would otherwise read as negative.
            if (length < 2 || s[pos + 1] < 0x80) return std::nullopt;
            ++pos;
            --length;
        }
        if (length > 32) return std::nullopt;
        // Right-aligned in its 32-byte half: an s of 31 bytes goes to offset 33, and the byte at
        // 32 stays zero.
        std::copy(s + pos, s + pos + length, rs.begin() + k * 32 + (32 - length));
        pos += length;
    }
    if (pos != n) return std::nullopt;
    return rs;
}

// The signature covers the decoded payload bytes, not the envelope around them. The key must have
// the expected size and prefix before it reaches the crypto interface.
void VerifySignature(const TBundleContext& context, std::string_view payload,
                     std::string_view signature, bool desktopKey) {
    std::string_view key = Resource(context, desktopKey ? kDesktopKeyResource : kOfflineKeyResource);
    if (key.size() != kPublicKeyBytes ||
        !std::equal(kP256KeyPrefix.begin(), kP256KeyPrefix.end(),
                    reinterpret_cast<const std::uint8_t*>(key.data())))
        Refuse();
    auto rs = ParseDerSignature(signature);
    if (!rs || !context.Crypto) Refuse();
    TBytes keyBytes(key.begin(), key.end());
    if (!context.Crypto->VerifyP256Sha256(keyBytes, payload, *rs)) Refuse();
}

namespace {

// UTF-8 names reach the system as UTF-16 where its file names are.
#ifdef _WIN32
std::wstring SystemPath(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}
#endif

// Read-only, and never inherited by a child process.
int OpenForReading(const std::string& path) {
#ifdef _WIN32
    return ::_wopen(SystemPath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

// The file's modification time; false when it does not exist.
bool ModificationTime(const std::string& path, std::time_t& time) {
#ifdef _WIN32
    struct _stat64 info {};
    if (::_wstat64(SystemPath(path).c_str(), &info) != 0) return false;
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
#endif
    time = info.st_mtime;
    return true;
}

}  // namespace

// Returns the whole of a regular file of 1 to limit bytes and refuses anything else, including a
// file whose length changes during the read.
std::string ReadLimitedFile(const std::string& path, std::int64_t limit) {
    int fd = OpenForReading(path);
    if (fd < 0) Refuse();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asked of the open descriptor, not the path, so the checked file is the one read even if the
    // name is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
        info.st_size > limit)
        Refuse();
    std::string data(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t got = ::read(fd, data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) Refuse();  // the file shrank or could not be read
        done += static_cast<std::size_t>(got);
    }
    // A file that grew while being read is not the file whose size was checked.
    char extra;
    if (::read(fd, &extra, 1) != 0) Refuse();
    return data;
}

// The arguments choose where data comes from: a source downloads and stores into the folder, a
// folder alone is read from disk, and neither means the built-in resources. A given folder must
// end in '/', since names are appended directly. Releases up to minRelease are refused, so 7
// accepts 8 and above.
TBundlePtr LoadBundle(const TBundleContext& context, const std::string& folder, TSource* source,
                      std::int64_t minRelease, bool desktop) {
    const bool builtIn = folder.empty() && !source;
    const auto& resourceNames = desktop ? kDesktopResourceNames : kOfflineResourceNames;

    std::string manifest;
    if (source)
        manifest = source->Fetch(std::string(kManifestName), kMaxManifestBytes);
    else if (builtIn)
        manifest = std::string(
            Resource(context, desktop ? kDesktopManifestResource : kOfflineManifestResource));
    else
        manifest = ReadLimitedFile(folder + std::string(kManifestName), kMaxManifestBytes);

    nlohmann::json envelope = ParseObject(manifest);
    auto payload = Base64Decode(StringMember(envelope, "payload"));
    auto signature = Base64Decode(StringMember(envelope, "signature"));
    if (!payload || !signature) Refuse();
    // Only the built-in desktop manifest is signed with the desktop key.
    VerifySignature(context, *payload, *signature, builtIn && desktop);

    // Parsed only after the signature has held, so the fields below come from signed bytes.
    nlohmann::json body = ParseObject(*payload);
    if (StringMember(body, "product") != (desktop ? kDesktopProduct : kOfflineProduct)) Refuse();
    if (!body.contains("format") || PlainInteger(body["format"], 1, 1) != 1) Refuse();
    if (!body.contains("bridge") || PlainInteger(body["bridge"], 1, 1) != 1) Refuse();
    // Refusing the top value here keeps minRelease + 1 free of overflow and within the allowed
    // range.
    if (!body.contains("release") || minRelease >= kMaxRelease) Refuse();
    const std::int64_t release =
        PlainInteger(body["release"], std::max<std::int64_t>(1, minRelease + 1), kMaxRelease);
    auto files = body.find("files");
    // The exact count, together with the duplicate test below, means that each known file is
    // present once.
    if (files == body.end() || !files->is_array() || files->size() != kBundleFileCount) Refuse();

    std::array<std::string, kBundleFileCount> data;
    std::array<bool, kBundleFileCount> seen{};
    for (const auto& entry : *files) {
        if (!entry.is_object()) Refuse();
        std::string name = StringMember(entry, "name");
        int index = -1;
        for (int i = 0; i < kBundleFileCount; ++i)
            if (name == kBundleFileNames[i]) index = i;
        if (index < 0 || seen[index]) Refuse();
        seen[index] = true;
        if (!entry.contains("bytes")) Refuse();
        // The signed size doubles as the loading limit: a longer file is refused while loading, a
        // shorter one by the size comparison.
        const std::int64_t bytes = PlainInteger(entry["bytes"], 1, kMaxBundleFileBytes);
        std::string digest = StringMember(entry, "sha256");

        std::string file;
        if (source)
            file = source->Fetch(name, bytes);
        else if (builtIn)
            file = std::string(Resource(context, resourceNames[index]));
        else
            file = ReadLimitedFile(folder + name, bytes);
        if (static_cast<std::int64_t>(file.size()) != bytes) Refuse();
        // Crypto cannot be null here, as VerifySignature has refused a context without it. The
        // digest may be written in either letter case.
        if (!EqualsIgnoringCase(platform::HexLower(context.Crypto->Sha256(file)), digest)) Refuse();
        data[index] = std::move(file);
    }

    std::string stamp;
    if (builtIn) {
        stamp = desktop ? "Windows \xC2\xB7 vestav\xC4\x9Bno 15.12.2026" : "vestav\xC4\x9Bno 15.12.2026";
    } else {
        if (source) {
            // Reached only when the whole set has matched its digests, so nothing unverified is
            // written to the folder.
            std::error_code error;
            fs::create_directories(folder, error);
            if (error) Refuse();
            for (int i = 0; i < kBundleFileCount; ++i)
                WriteFile(folder + std::string(kBundleFileNames[i]), data[i]);
            // The manifest last: a folder without it never loads.
            WriteFile(folder + std::string(kManifestName), manifest);
        }
        std::time_t written = 0;
        if (!ModificationTime(folder + std::string(kManifestName), written)) Refuse();
        stamp = "aktualizov\xC3\xA1no " + LocalTimeText(written);
    }
    return std::make_shared<TBundle>(release, std::move(stamp), std::move(data));
}

// Hashing the origin gives a 64-digit name that suits a path whatever characters the origin holds.
// The root must not be empty, because back() is called on it.
std::string ChannelFolder(platform::ICrypto& crypto, const std::string& origin,
                          const std::string& root, bool desktop) {
    std::string folder = root;
    if (folder.back() != '/') folder += '/';
    folder += "OfflineUI/" + platform::HexLower(crypto.Sha256(origin)) + "/";
    if (desktop) folder += "Windows/";
    return folder;
}

std::shared_ptr<TSource> CreateSource(const TBundleContext& context, const std::string& origin,
                                      const std::string& root, bool desktop) {
    auto source =
        std::make_shared<TSource>(context, desktop, LoadBundle(context, {}, nullptr, 0, desktop));
    // Such a source stays with the built-in bundle; its empty base address makes Check return at
    // once.
    if (origin.empty() || root.empty()) return source;
    source->FFolder = ChannelFolder(*context.Crypto, origin, root, desktop);

    std::error_code error;
    for (fs::directory_iterator it(source->FFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kindError;
        if (!it->is_directory(kindError) || kindError) continue;
        std::string name = it->path().filename().string();
        // The text before the first '-' is the release: "12-..." gives 12, while "pending-..." and
        // "Windows" give no number and are passed over.
        auto number = DecimalInt64(name.substr(0, name.find('-')));
        // Read anew each round, so the listing order does not matter: starting from release 3,
        // folders 5, 9 and 7 load 5 and 9 and skip 7.
        TBundlePtr active = source->Current();
        if (!number || *number <= active->Number()) continue;
        try {
            TBundlePtr cached =
                LoadBundle(context, it->path().string() + "/", nullptr, active->Number(), desktop);
            // The folder's name must tell the release it holds.
            if (cached->Number() == *number) source->Activate(cached);
        } catch (const TBundleError&) {
            // A damaged or foreign folder is skipped.
        }
    }
    source->FBase = origin + "/ps/posta-offline/" + (desktop ? "windows/" : "");
    return source;
}

TSource::TSource(const TBundleContext& context, bool desktop, TBundlePtr active)
    : FContext(context), FDesktop(desktop), FActive(std::move(active)) {}

// The returned shared pointer keeps its bundle alive for the caller after a newer one takes over.
TBundlePtr TSource::Current() const {
    std::lock_guard guard(FLock);
    return FActive;
}

void TSource::Activate(TBundlePtr bundle) {
    std::lock_guard guard(FLock);
    if (!FActive || bundle->Number() > FActive->Number()) FActive = std::move(bundle);
}

void TSource::Check() {
    if (FBase.empty() || FCancelled.load()) return;
    int idle = 0;
    // Only one caller turns 0 into 1; others return while its download runs.
    if (!FInProgress.compare_exchange_strong(idle, 1)) return;
    try {
        // The thread holds the source, so it lives until the download ends.
        std::thread([self = shared_from_this()] {
            try {
                self->Download();
            } catch (...) {
                // A failed download changes nothing; the active bundle stays.
            }
            self->FinishDownload();
        }).detach();
    } catch (...) {
        // No thread was started, so the flag must be cleared here or no later check would run.
        FinishDownload();
    }
}

void TSource::FinishDownload() {
    {
        // Holding the lock keeps the change from falling between a waiter's test and its sleep,
        // where the notification would be lost.
        std::lock_guard guard(FIdleLock);
        FInProgress.store(0);
    }
    FIdle.notify_all();
}

bool TSource::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(FIdleLock);
    return FIdle.wait_for(guard, timeout, [this] { return FInProgress.load() == 0; });
}

void TSource::Download() {
    std::string guid = platform::NewGuidText();
    if (guid.empty()) Refuse();
    const std::string pending = FFolder + "pending-" + guid + "/";
    // Set up before the first write, so a refusal at a later step removes the files written so
    // far. After the rename the pending folder is gone and the destructor returns early.
    struct TPendingCleanup {
        std::string Folder;
        ~TPendingCleanup() {
            std::error_code error;
            if (!fs::exists(Folder, error)) return;
            for (std::string_view name : kBundleFileNames)
                fs::remove(Folder + std::string(name), error);
            fs::remove(Folder + std::string(kManifestName), error);
            fs::remove(Folder, error);
        }
    } cleanup{pending};

    const std::int64_t current = Current()->Number();
    // Run for the files it writes; the result is dropped. A server still offering the current
    // release is refused at the manifest, before the other files are fetched.
    LoadBundle(FContext, pending, this, current, FDesktop);
    // Only what was written and verified again from disk is used.
    TBundlePtr stored = LoadBundle(FContext, pending, nullptr, current, FDesktop);
    if (FCancelled.load()) Refuse();
    // CreateSource reads the number back from this name at a later start; the GUID keeps repeated
    // downloads of one release apart.
    const std::string target = FFolder + std::to_string(stored->Number()) + "-" + guid;
    std::error_code error;
    fs::rename(pending, target, error);
    if (error) Refuse();
    Activate(std::move(stored));
}

std::string TSource::Fetch(const std::string& name, std::int64_t max) {
    if (FCancelled.load()) Refuse();
    // One shared limit suffices because Check lets a single download run and its fetches follow
    // one another.
    FLimit.store(max);
    platform::THttpRequest request;
    request.Method = "GET";
    request.Url = FBase + name;
    request.FollowRedirects = false;
    request.UseCookies = false;
    request.ConnectTimeoutMs = 8000;
    request.ResponseTimeoutMs = 15000;
    // Asks for an unencoded transfer, so that the received bytes are the file itself, whose size
    // and digest LoadBundle compares.
    request.Headers = {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
    // Gives false once the announced or received size passes the limit or the source is cancelled;
    // the finished body is measured again below.
    request.OnProgress = [this](std::int64_t received, std::int64_t total) {
        const std::int64_t limit = FLimit.load();
        return total <= limit && received <= limit && !FCancelled.load();
    };
    if (!FContext.Http) Refuse();
    platform::THttpResponse response = FContext.Http->Execute(request);
    if (!response.Completed || response.Aborted || response.Status != 200 ||
        response.Body.empty() || static_cast<std::int64_t>(response.Body.size()) > max)
        Refuse();
    return std::move(response.Body);
}

}  // namespace lorivan::offline
