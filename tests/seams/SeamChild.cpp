// The child program of the process tests, driven by commands on its standard input:
//   echo TEXT   TEXT on standard output        err TEXT    TEXT on standard error
//   cwd         "cwd " + the working folder    exit N      ends with status N
//   bulk N      N bytes of "x" and a line end  event NAME  waits up to ten seconds for the
//                                                          named event: "event signalled"
//   read N      reads N bytes, then reports their count and their byte sum
//   block       "blocking", then stops reading for ten seconds
//   fds         the open descriptors ("fds ?" where the system has no such list)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <cerrno>
#include <ctime>
#endif

#include <chrono>
#include <thread>

namespace {

void Report(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string OpenDescriptors() {
    std::string out = "fds";
#ifdef _WIN32
    return out + " ?";
#else
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out + " ?";
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) out += " " + std::to_string(fd);
    }
    closedir(dir);
    return out;
#endif
}

std::string WaitForEvent(const std::string& name) {
#ifdef _WIN32
    const int size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), size);
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, wide.c_str());
    if (!event) return "event noent";
    const DWORD result = WaitForSingleObject(event, 10000);
    CloseHandle(event);
    return result == WAIT_OBJECT_0 ? "event signalled" : "event timeout";
#else
    sem_t* sem = sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED) return "event noent";
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    int rc;
    while ((rc = sem_timedwait(sem, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc == 0) sem_post(sem);  // leave it signalled for others
    sem_close(sem);
    return rc == 0 ? "event signalled" : "event timeout";
#endif
}

}  // namespace

int main() {
#ifdef _WIN32
    // Bytes pass unchanged: no CR LF translation on the pipes.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "echo") {
            Report(argument);
        } else if (command == "err") {
            std::fputs((argument + "\n").c_str(), stderr);
            std::fflush(stderr);
        } else if (command == "cwd") {
            Report("cwd " + std::filesystem::current_path().string());
        } else if (command == "exit") {
            return std::atoi(argument.c_str());
        } else if (command == "bulk") {
            Report(std::string(std::strtoul(argument.c_str(), nullptr, 10), 'x'));
        } else if (command == "read") {
            unsigned long left = std::strtoul(argument.c_str(), nullptr, 10), count = 0, sum = 0;
            for (int c; left > 0 && (c = std::fgetc(stdin)) != EOF; --left, ++count) sum += static_cast<unsigned char>(c);
            Report("read " + std::to_string(count) + " " + std::to_string(sum));
        } else if (command == "event") {
            Report(WaitForEvent(argument));
        } else if (command == "block") {
            Report("blocking");
            std::this_thread::sleep_for(std::chrono::seconds(10));
        } else if (command == "fds") {
            Report(OpenDescriptors());
        } else {
            Report("unknown " + command);
        }
    }
    return 0;
}
