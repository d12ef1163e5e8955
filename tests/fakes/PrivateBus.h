// A dbus-daemon of a test alone, listening in a temporary folder of its own; the daemon is
// ended and the folder removed with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace lorivan::fakes {

// Starts the daemon in the constructor and blocks until it has printed its address, so Address()
// can be used as soon as the object exists. The object owns both the process and the folder.
class TPrivateBus {
public:
    // `answering` false: a policy under which the bus never answers a client's greeting.
    explicit TPrivateBus(bool answering = true) {
        FFolder = (std::filesystem::temp_directory_path() / "lorivan-bus-XXXXXX").string();
        // mkdtemp replaces the X characters inside FFolder itself, so paths must be built from it
        // only after this call.
        if (!::mkdtemp(FFolder.data())) throw std::runtime_error("mkdtemp");
        const std::string config = FFolder + "/bus.conf";
        // The temporary stream closes at the end of the statement, so the configuration is written
        // out before the daemon starts.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path=" + FFolder + "/bus</listen>"
                                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>" +
                                 std::string(answering ? "<allow eavesdrop=\"true\"/>" : "") +
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int out[2];
        // Close-on-exec keeps both pipe ends out of the daemon; only the copy that adddup2 puts on
        // descriptor 1 stays open there.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = "dbus-daemon", configArg = "--config-file=" + config;
        // Without forking, FPid is the daemon itself, which the destructor must signal and wait
        // for.
        char nofork[] = "--nofork", print[] = "--print-address=1";
        char* argv[] = {program.data(), configArg.data(), nofork, print, nullptr};
        // Returns an error number directly instead of setting errno.
        const int rc = ::posix_spawnp(&FPid, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("dbus-daemon");
        }
        // Reads up to the first newline. The parent's write end is closed by now, so a daemon that
        // exits early ends the loop instead of hanging it.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') FAddress.push_back(c);
        ::close(out[0]);
    }
    ~TPrivateBus() {
        ::kill(FPid, SIGTERM);
        // Waiting reaps the child and ensures the daemon has ended before its folder is removed.
        int status = 0;
        ::waitpid(FPid, &status, 0);
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }
    // A copy would signal the same process and remove the same folder a second time.
    TPrivateBus(const TPrivateBus&) = delete;
    TPrivateBus& operator=(const TPrivateBus&) = delete;

    const std::string& Address() const { return FAddress; }

private:
    std::string FFolder;
    pid_t FPid = -1;
    std::string FAddress;
};

}  // namespace lorivan::fakes
