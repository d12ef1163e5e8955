// The process seam against a real child: pipes, stderr, working folder, inherited
// descriptors, cancelling blocked I/O, exit and reaping.
#include "platform/linux/PipeProcess.h"

#include "platform/linux/LinuxSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <sys/wait.h>
#include <future>
#include <thread>

#include "platform/Types.h"
#include "tests/foundation/TestFolders.h"

namespace lorivan::platform::linux_ {
namespace {

using namespace std::chrono_literals;

// Beside this test program (the build puts every program in one folder).
std::string ChildPath() { return TLinuxSystem().ApplicationFolder() + "lorivan_seam_child"; }

void Send(IPipeProcess& process, const std::string& line) {
    const std::string text = line + "\n";
    process.Write(text.data(), text.size());
}

// Reads until `count` complete lines arrived (or the output ends).
std::vector<std::string> ReadLines(IPipeProcess& process, std::size_t count) {
    std::vector<std::string> lines;
    std::string pending;
    char buffer[512];
    while (lines.size() < count) {
        const std::size_t n = process.Read(buffer, sizeof buffer);
        if (n == 0) break;
        pending.append(buffer, n);
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return lines;
}

std::string ReadLine(IPipeProcess& process) {
    const auto lines = ReadLines(process, 1);
    return lines.empty() ? std::string() : lines.front();
}

class PipeProcessTest : public ::testing::Test {
protected:
    TPosixProcessLauncher FLauncher;
    std::unique_ptr<IPipeProcess> Start(const std::string& folder = "/") {
        return FLauncher.Start(ChildPath(), folder);
    }
};

TEST_F(PipeProcessTest, StandardOutputAndErrorShareTheOutputPipe) {
    auto child = Start();
    Send(*child, "echo hello");
    Send(*child, "err oops");
    Send(*child, "echo " + std::string(3000, 'x'));
    const auto lines = ReadLines(*child, 3);
    EXPECT_EQ(lines, (std::vector<std::string>{"hello", "oops", std::string(3000, 'x')}));
    child->CloseInput();
    EXPECT_TRUE(child->WaitForExit(5000));
}

TEST_F(PipeProcessTest, StartsInTheWorkingFolder) {
    const std::string folder = tests::NewTestFolder("cwd");
    char resolved[PATH_MAX];
    ASSERT_TRUE(realpath(folder.c_str(), resolved));
    auto child = Start(folder);
    Send(*child, "cwd");
    EXPECT_EQ(ReadLine(*child), std::string("cwd ") + resolved);
}

TEST_F(PipeProcessTest, InheritsNoOtherDescriptor) {
    // Descriptors opened without close-on-exec, as careless code elsewhere might.
    const int leaky = ::open("/dev/null", O_RDONLY);
    int leakyPipe[2];
    ASSERT_EQ(::pipe(leakyPipe), 0);
    auto first = Start();
    auto second = Start();  // must not hold the pipes of the first child either
    Send(*first, "fds");
    Send(*second, "fds");
    EXPECT_EQ(ReadLine(*first), "fds 0 1 2");
    EXPECT_EQ(ReadLine(*second), "fds 0 1 2");
    ::close(leaky);
    ::close(leakyPipe[0]);
    ::close(leakyPipe[1]);
    // With the first child's input closed it ends, because no one else holds that pipe.
    first->CloseInput();
    EXPECT_TRUE(first->WaitForExit(5000));
}

TEST_F(PipeProcessTest, CancelIoEndsABlockedRead) {
    auto child = Start();
    auto reader = std::async(std::launch::async, [&] {
        char buffer[16];
        child->Read(buffer, sizeof buffer);  // the child says nothing
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    child->CancelIo();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(reader.get(), TSystemError);
    // Once cancelled, the pipes stay unusable.
    char buffer[4];
    EXPECT_THROW(child->Read(buffer, sizeof buffer), TSystemError);
    EXPECT_THROW(child->Write("x", 1), TSystemError);
}

TEST_F(PipeProcessTest, CancelIoEndsABlockedWrite) {
    auto child = Start();
    Send(*child, "block");
    EXPECT_EQ(ReadLine(*child), "blocking");
    const std::string big(8 << 20, 'y');  // far more than a pipe holds
    auto writer = std::async(std::launch::async, [&] { child->Write(big.data(), big.size()); });
    EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
    child->CancelIo();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(writer.get(), TSystemError);
}

TEST_F(PipeProcessTest, ExitIsSeenAndReapedWithoutKilling) {
    auto child = Start();
    auto* posix = dynamic_cast<TPosixPipeProcess*>(child.get());
    ASSERT_NE(posix, nullptr);
    EXPECT_FALSE(child->WaitForExit(50));  // waiting does not end the child
    EXPECT_EQ(::kill(posix->Pid(), 0), 0);
    Send(*child, "echo still here");
    EXPECT_EQ(ReadLine(*child), "still here");
    Send(*child, "exit 7");
    char buffer[8];
    EXPECT_EQ(child->Read(buffer, sizeof buffer), 0u);  // end of output
    ASSERT_TRUE(child->WaitForExit(5000));
    EXPECT_TRUE(WIFEXITED(posix->ExitStatus()));
    EXPECT_EQ(WEXITSTATUS(posix->ExitStatus()), 7);
    EXPECT_TRUE(child->WaitForExit(0));
}

TEST_F(PipeProcessTest, WritingToAnEndedChildRaisesInsteadOfKillingUs) {
    auto child = Start();
    Send(*child, "exit 0");
    ASSERT_TRUE(child->WaitForExit(5000));
    const std::string data(1 << 16, 'z');
    EXPECT_THROW(child->Write(data.data(), data.size()), TSystemError);
    // SIGPIPE did not stay pending on this thread either.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(PipeProcessTest, StartFailuresRaiseTheSystemsText) {
    try {
        FLauncher.Start(tests::NewTestFolder("none") + "/missing-program", "/");
        ADD_FAILURE() << "a missing program started";
    } catch (const TSystemError& error) {
        EXPECT_NE(std::string(error.what()).find(ErrnoText(ENOENT)), std::string::npos) << error.what();
    }
    EXPECT_THROW(FLauncher.Start(ChildPath(), "/no/such/folder"), TSystemError);
}

TEST_F(PipeProcessTest, ClosedPipesRefuseFurtherIo) {
    auto child = Start();
    child->CloseInput();
    EXPECT_THROW(child->Write("x", 1), TSystemError);
    child->CloseOutput();
    char buffer[4];
    EXPECT_THROW(child->Read(buffer, sizeof buffer), TSystemError);
    EXPECT_TRUE(child->WaitForExit(5000));  // its input ended, so it ended
}

}  // namespace
}  // namespace lorivan::platform::linux_
