// A stand-in store process that misbehaves on cue, for the store client's fault tests.
//
// It reads length-prefixed requests from standard input. The first "cue:" in a request
// and the text after it pick what it does:
//   cue:zero / cue:negative / cue:oversize   answer with that reply length
//   cue:half        announce 100 bytes, send 10, exit
//   cue:exitmid     send 2 of the 4 length bytes, exit
//   cue:exit        exit without answering
//   cue:bye         answer normally, then exit
//   cue:garbage     write text that is no frame
//   cue:stderr      write a line to standard error, then answer normally
//   cue:silent      never answer this request; keep reading
//   cue:slow:N      wait N ms, then answer normally
//   cue:deaf:N      never answer, ignore the end of input, exit after N ms
//   cue:big:N       answer with a body of N bytes ("|" + N-1 times "x")
//   cue:reply:T     answer exactly T
//   cue:cwd         answer "|" + the working folder
// A request for the method "capabilities" (the channel's probe) without a cue is answered
// '|{"v":1,"id":<its id>,"ok":true,"result":{}}'.
// Anything else is echoed: "|pid=<pid>;n=<request number>;" + the request.
// It ends when its input ends (except after cue:deaf).
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define getcwd _getcwd
#define getpid _getpid
#define read _read
#define write _write
#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool ReadAll(void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(STDIN_FILENO, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void WriteAll(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) std::_Exit(3);
        at += put;
        size -= static_cast<std::size_t>(put);
    }
}

void WriteLength(std::int32_t length) {
    const auto value = static_cast<std::uint32_t>(length);
    const unsigned char bytes[4] = {static_cast<unsigned char>(value & 0xFF),
                                    static_cast<unsigned char>((value >> 8) & 0xFF),
                                    static_cast<unsigned char>((value >> 16) & 0xFF),
                                    static_cast<unsigned char>((value >> 24) & 0xFF)};
    WriteAll(bytes, sizeof bytes);
}

void Answer(const std::string& reply) {
    WriteLength(static_cast<std::int32_t>(reply.size()));
    WriteAll(reply.data(), reply.size());
}

bool Cue(const std::string& field, const char* word, std::string* argument = nullptr) {
    const std::string prefix = std::string("cue:") + word;
    if (argument) {
        if (field.rfind(prefix + ":", 0) != 0) return false;
        *argument = field.substr(prefix.size() + 1);
        return true;
    }
    return field == prefix;
}

int Number(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (...) {
        return 0;
    }
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main() {
#ifdef _WIN32
    // Frames are bytes: no CR LF translation on the pipes.
    _setmode(STDIN_FILENO, _O_BINARY);
    _setmode(STDOUT_FILENO, _O_BINARY);
#endif
    long count = 0;
    for (;;) {
        unsigned char prefix[4];
        if (!ReadAll(prefix, sizeof prefix)) return 0;
        const std::uint32_t length = std::uint32_t(prefix[0]) | (std::uint32_t(prefix[1]) << 8) |
                                     (std::uint32_t(prefix[2]) << 16) |
                                     (std::uint32_t(prefix[3]) << 24);
        if (length > (1u << 30)) return 2;
        std::string request(length, '\0');
        if (!ReadAll(request.data(), request.size())) return 0;
        ++count;

        const auto cue = request.find("cue:");
        const std::string field = cue == std::string::npos ? request : request.substr(cue);
        std::string argument;
        if (Cue(field, "zero")) {
            WriteLength(0);
        } else if (Cue(field, "negative")) {
            WriteLength(-5);
        } else if (Cue(field, "oversize")) {
            WriteLength(67108865);
        } else if (Cue(field, "half")) {
            WriteLength(100);
            WriteAll("0123456789", 10);
            return 0;
        } else if (Cue(field, "exitmid")) {
            WriteAll("\x20\x00", 2);
            return 0;
        } else if (Cue(field, "exit")) {
            return 0;
        } else if (Cue(field, "bye")) {
            Answer("|pid=" + std::to_string(::getpid()) + ";n=" + std::to_string(count) + ";" +
                   request);
            return 0;
        } else if (Cue(field, "garbage")) {
            const char text[] = "HELLO, this is not a frame at all\n";
            WriteAll(text, sizeof text - 1);
        } else if (Cue(field, "stderr")) {
            std::fputs("store warning: something went sideways\n", stderr);
            std::fflush(stderr);
            Answer("|after stderr");
        } else if (Cue(field, "silent")) {
            // No answer; the client waits for it.
        } else if (Cue(field, "slow", &argument)) {
            Sleep(Number(argument));
            Answer("|pid=" + std::to_string(::getpid()) + ";n=" + std::to_string(count) + ";" +
                   request);
        } else if (Cue(field, "deaf", &argument)) {
            Sleep(Number(argument));
            return 0;
        } else if (Cue(field, "big", &argument)) {
            const int size = Number(argument);
            std::string reply(static_cast<std::size_t>(size > 0 ? size : 1), 'x');
            reply[0] = '|';
            Answer(reply);
        } else if (Cue(field, "reply", &argument)) {
            Answer(argument);
        } else if (Cue(field, "cwd")) {
            char folder[4096] = {};
            Answer(std::string("|") + (::getcwd(folder, sizeof folder) ? folder : "?"));
        } else if (request.find("\"method\":\"capabilities\"") != std::string::npos &&
                   request.find("\"id\":\"") != std::string::npos) {
            const auto start = request.find("\"id\":\"") + 6;
            const auto end = request.find('"', start);
            Answer("|{\"v\":1,\"id\":\"" + request.substr(start, end - start) +
                   "\",\"ok\":true,\"result\":{}}");
        } else {
            Answer("|pid=" + std::to_string(::getpid()) + ";n=" + std::to_string(count) + ";" +
                   request);
        }
    }
}
