// A child program for the process tests, driven by commands on its standard input:
//   echo TEXT   TEXT on standard output        err TEXT   TEXT on standard error
//   fds         the open descriptors           cwd        the working folder
//   exit N      ends with status N             block      stops reading for ten seconds
//   sem NAME    waits up to five seconds for the named semaphore
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void Report(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string OpenDescriptors() {
    std::string out = "fds";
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
}

std::string WaitForSemaphore(const std::string& name) {
    sem_t* sem = sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED) return "sem noent";
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    int rc;
    while ((rc = sem_timedwait(sem, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc == 0) sem_post(sem);  // leave the event signalled for others
    sem_close(sem);
    return rc == 0 ? "sem signalled" : "sem timeout";
}

}  // namespace

int main() {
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
        } else if (command == "fds") {
            Report(OpenDescriptors());
        } else if (command == "cwd") {
            char cwd[4096] = {};
            Report(std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?"));
        } else if (command == "exit") {
            return std::atoi(argument.c_str());
        } else if (command == "block") {
            Report("blocking");
            sleep(10);
        } else if (command == "sem") {
            Report(WaitForSemaphore(argument));
        }
    }
    return 0;
}
