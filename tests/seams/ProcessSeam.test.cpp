// The process and event seams on both platforms, against a real child: one output pipe for
// standard output and error, large transfers in both directions, the working folder, exit,
// CancelIo waking a blocked read, and a named event another process sees signalled.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/Types.h"
#include "tests/seams/Seams.h"

namespace lorivan::tests {
namespace {

using namespace std::chrono_literals;

void Send(platform::IPipeProcess& process, const std::string& line) {
    const std::string text = line + "\n";
    process.Write(text.data(), text.size());
}

// Reads until `count` complete lines arrived (or the output ends).
std::vector<std::string> ReadLines(platform::IPipeProcess& process, std::size_t count) {
    std::vector<std::string> lines;
    std::string pending;
    std::vector<char> buffer(65536);
    while (lines.size() < count) {
        const std::size_t n = process.Read(buffer.data(), buffer.size());
        if (n == 0) break;
        pending.append(buffer.data(), n);
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return lines;
}

class ProcessSeamTest : public ::testing::Test {
protected:
    TTestSeams FSeams{"process"};
    std::unique_ptr<platform::IPipeProcess> Start() {
        return FSeams.Processes().Start(FSeams.ChildProgram(), FSeams.Folder());
    }
};

TEST_F(ProcessSeamTest, OutputAndErrorShareOnePipeAndLargeTransfersArriveWhole) {
    auto child = Start();
    Send(*child, "echo hello");
    Send(*child, "err oops");
    Send(*child, "bulk 300000");
    const auto lines = ReadLines(*child, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "hello");
    EXPECT_EQ(lines[1], "oops");
    EXPECT_EQ(lines[2], std::string(300000, 'x'));

    // One write larger than any pipe buffer, while the child reads it.
    std::string payload(1 << 20, '\0');
    unsigned long sum = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7 + 1);
        sum += static_cast<unsigned char>(payload[i]);
    }
    Send(*child, "read " + std::to_string(payload.size()));
    child->Write(payload.data(), payload.size());
    EXPECT_EQ(ReadLines(*child, 1), (std::vector<std::string>{"read 1048576 " + std::to_string(sum)}));

    child->CloseInput();
    EXPECT_TRUE(child->WaitForExit(10000));
}

TEST_F(ProcessSeamTest, TheChildRunsInTheWorkingFolderAndItsExitEndsTheOutput) {
    auto child = Start();
    Send(*child, "cwd");
    const auto lines = ReadLines(*child, 1);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind("cwd ", 0), 0u) << lines[0];
    EXPECT_TRUE(std::filesystem::equivalent(lines[0].substr(4), FSeams.Folder())) << lines[0];

    EXPECT_FALSE(child->WaitForExit(0));
    Send(*child, "exit 3");
    char byte;
    EXPECT_EQ(child->Read(&byte, 1), 0u);
    EXPECT_TRUE(child->WaitForExit(10000));
}

TEST_F(ProcessSeamTest, CancelIoWakesABlockedReadAndFailsEveryLaterOne) {
    auto child = Start();
    auto blocked = std::async(std::launch::async, [&] {
        char buffer[16];
        try {
            child->Read(buffer, sizeof buffer);  // the child writes nothing
            return std::string("returned");
        } catch (const platform::TSystemError&) {
            return std::string("failed");
        }
    });
    // Cancel until the reader has been woken: it may not have entered its read yet.
    while (blocked.wait_for(20ms) != std::future_status::ready) child->CancelIo();
    EXPECT_EQ(blocked.get(), "failed");
    char byte;
    EXPECT_THROW(child->Read(&byte, 1), platform::TSystemError);
    EXPECT_THROW(Send(*child, "echo late"), platform::TSystemError);
    child->CloseInput();
    EXPECT_TRUE(child->WaitForExit(10000));
}

TEST_F(ProcessSeamTest, AStartThatCannotRunRaisesTheSystemsText) {
    try {
        FSeams.Processes().Start(FSeams.Folder() + "/missing-program", FSeams.Folder());
        FAIL() << "a missing program started";
    } catch (const platform::TSystemError& error) {
        EXPECT_STRNE(error.what(), "");
    }
}

TEST_F(ProcessSeamTest, ANamedEventIsSeenSignalledByAnotherProcess) {
    const std::string name = "Local\\LorivanOffline-{" + UniqueSuffix() + "}";
    auto event = FSeams.System().CreateNamedEvent(name);
    ASSERT_NE(event, nullptr);
    auto child = Start();
    // Not signalled yet: the child's wait would time out, so signal it meanwhile.
    Send(*child, "event " + FSeams.EventNameForChild(name));
    event->Signal();
    event->Signal();  // again: stays signalled, no error
    EXPECT_EQ(ReadLines(*child, 1), (std::vector<std::string>{"event signalled"}));
    // Manual reset: a second waiter still sees it signalled.
    Send(*child, "event " + FSeams.EventNameForChild(name));
    EXPECT_EQ(ReadLines(*child, 1), (std::vector<std::string>{"event signalled"}));
    child->CloseInput();
    EXPECT_TRUE(child->WaitForExit(10000));
}

}  // namespace
}  // namespace lorivan::tests
