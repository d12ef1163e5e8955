// Command-line options of lorivan-webmail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lorivan::webmail {

struct TServerOptions {
    std::string Host = "webmail.lorivan.test";
    int Port = 0;
    int DownloadPort = 0;
    int ControlPort = 0;
    std::string StateDir;
    std::string ReadyFile;
    std::uint64_t Seed = 1;
    std::size_t Messages = 500;
    std::int64_t LargeAttachment = 5000000;
    std::int64_t CursorTtl = 86400;
    std::int64_t SessionTtl = 3600;
    std::string Bundles;
    std::string SetupVersion = "1.2.0.0";
    std::string SetupDate = "2026-12-18";
    std::int64_t SetupSize = 65536;
    std::string SetupFile;
    std::string PasswordFile;
    bool ExitWithParent = false;
};

// Nullopt with `error` set on a bad command line; `help` is set for --help.
std::optional<TServerOptions> ParseOptions(const std::vector<std::string>& args, std::string& error, bool& help);
std::string UsageText();

}  // namespace lorivan::webmail
