/*
 * Finds out which release a package file carries by asking dpkg-deb for its control fields.
 * PackageFields runs the tool and collects its output, FieldOf picks single values from it, and
 * ReadFileRelease accepts them only if name and version both pass. A failure at any step turns
 * into empty text and so into an empty record.
 */
#include "update/PackageRelease.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace lorivan::update {

namespace {

constexpr const char* kPackageTool = "/usr/bin/dpkg-deb";
constexpr std::size_t kLargestControlAnswer = 4096;

// Runs the package tool without a shell (the path is an argument, never command text) and
// returns its standard output; empty when it failed.
std::string PackageFields(const std::string& fileName) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the tool; only the copy that dup2 places on its
    // standard output survives.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // "--" stops a file name that starts with a dash from being read as an option. Asking for two
    // fields makes the tool print "Name: value" lines, which FieldOf relies on; for a single field
    // it prints the bare value.
    std::vector<std::string> args = {kPackageTool, "--field", "--", fileName, "Package", "Version"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, kPackageTool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Must happen before reading: while this process holds a write end, read never reports the
    // end.
    close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[1024];
        for (;;) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Reading goes on past the limit so that the tool cannot block on a full pipe. The
            // limit is tested before appending, so at most 4095 + 1024 = 5119 bytes are kept.
            if (text.size() < kLargestControlAnswer) text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    if (spawned != 0) return {};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

std::string FieldOf(const std::string& text, const std::string& name) {
    const std::string prefix = name + ": ";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Matches only at the start of a line, and the first match wins.
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        start = end + 1;
    }
    return {};
}

}  // namespace

TMailerRelease ReadFileRelease(const std::string& fileName) {
    TMailerRelease release;
    const std::string fields = PackageFields(fileName);
    if (FieldOf(fields, "Package") != kPackageName) return release;
    const std::string version = FieldOf(fields, "Version");
    std::uint64_t number = 0;
    // Parsed into a local first, so the record gets text and number together or neither.
    if (!ParseVersionNumber(version, number)) return release;
    release.Version = version;
    release.VersionNumber = number;
    return release;
}

}  // namespace lorivan::update
