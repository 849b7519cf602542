// simhost's serving of one connection, in this process: the transport on a
// temporary machine root with a console whose commands the test holds and
// lets go, and the client library as a program uses it.  Overlapped requests
// of one handle are served at once: one that is held does not hold up the
// others, however they arrive; a synchronous handle is served in order.

#include "simctl_protocol.h"
#include "transport_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// A console that answers "echo TEXT" with TEXT at once and "hold TEXT" with
// TEXT once the test lets the held commands go.
class Console {
public:
    bool Run(std::string_view line, std::string* answer) {
        if (line.starts_with("hold ")) {
            std::unique_lock<std::mutex> guard(lock_);
            ++held_;
            changed_.notify_all();
            changed_.wait(guard, [this] { return open_; });
            *answer = std::string(line.substr(5));
            return true;
        }
        if (line.starts_with("echo ")) {
            *answer = std::string(line.substr(5));
            return true;
        }
        return false;
    }
    void WaitHeld(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return held_ >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};

// One command in flight on an overlapped handle of the console.
struct Command {
    explicit Command(std::string text) : line(std::move(text)), answer(64, '\0') {
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Command() { CloseHandle(overlapped.hEvent); }

    void Start(HANDLE console) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(console, simhost::kSimctlCommand, line.data(),
                                     static_cast<DWORD>(line.size()), answer.data(),
                                     static_cast<DWORD>(answer.size()), nullptr, &overlapped));
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }
    // The answer once done; waits at most a minute, so that a fault fails the test rather than hanging it.
    std::string Wait(HANDLE console) {
        if (WaitForSingleObject(overlapped.hEvent, 60000) != WAIT_OBJECT_0)
            return "(not answered)";
        DWORD done = 0;
        EXPECT_TRUE(GetOverlappedResult(console, &overlapped, &done, FALSE)) << GetLastError();
        return answer.substr(0, done);
    }
    bool Done() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }

    std::string line;
    std::string answer;
    OVERLAPPED overlapped = {};
};

class TransportServing : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-transport-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        root_ = pattern;
        ::setenv("OSTREL_MACHINE", root_.c_str(), 1);
        std::string reason;
        transport_ = hosttest::StartTransport(
            root_, [this](std::string_view line, std::string* answer) { return console_.Run(line, answer); },
            &reason);
        ASSERT_NE(nullptr, transport_) << reason;
    }

    void TearDown() override {
        console_.Open(); // nothing stays held
        transport_.reset();
        ::unsetenv("OSTREL_MACHINE");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    HANDLE OpenConsole(DWORD flags) {
        return CreateFileA(simhost::kSimctlWin32Name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    }

    std::string root_;
    Console console_;
    std::unique_ptr<hosttest::TransportHost> transport_;
};

// Whether the others arrive with the held one or after it has started, they
// are answered while it is held; it is answered once let go.
TEST_F(TransportServing, AHeldRequestHoldsUpNoOtherOfItsHandle) {
    HANDLE console = OpenConsole(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, console) << GetLastError();
    Command held("hold first");
    Command together("echo together");
    held.Start(console);
    together.Start(console); // most likely still waiting on the socket when the first is taken
    console_.WaitHeld(1);
    Command after("echo after"); // sent once the first is being served
    after.Start(console);
    EXPECT_EQ("together", together.Wait(console));
    EXPECT_EQ("after", after.Wait(console));
    EXPECT_FALSE(held.Done());
    console_.Open();
    EXPECT_EQ("first", held.Wait(console));
    EXPECT_TRUE(CloseHandle(console));
}

// Each request that is held lets the ones behind it pass, one after another.
TEST_F(TransportServing, SeveralHeldRequestsHoldUpNoOther) {
    HANDLE console = OpenConsole(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, console) << GetLastError();
    Command first("hold first");
    first.Start(console);
    console_.WaitHeld(1);
    Command second("hold second");
    second.Start(console);
    console_.WaitHeld(2);
    Command quick("echo quick");
    quick.Start(console);
    EXPECT_EQ("quick", quick.Wait(console));
    EXPECT_FALSE(first.Done());
    EXPECT_FALSE(second.Done());
    console_.Open();
    EXPECT_EQ("first", first.Wait(console));
    EXPECT_EQ("second", second.Wait(console));
    // The connection is served on as before.
    Command last("echo last");
    last.Start(console);
    EXPECT_EQ("last", last.Wait(console));
    EXPECT_TRUE(CloseHandle(console));
}

// Many threads, each with several commands in flight on one handle, every
// answer its own.
TEST_F(TransportServing, ConcurrentCommandsOnOneHandleEachGetTheirAnswer) {
    HANDLE console = OpenConsole(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, console) << GetLastError();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([console, t] {
            for (int round = 0; round < 25; ++round) {
                std::vector<std::unique_ptr<Command>> commands;
                for (int d = 0; d < 4; ++d) {
                    const std::string text =
                        std::to_string(t) + "." + std::to_string(round) + "." + std::to_string(d);
                    commands.push_back(std::make_unique<Command>("echo " + text));
                    commands.back()->Start(console);
                }
                for (int d = 0; d < 4; ++d)
                    EXPECT_EQ(commands[d]->line.substr(5), commands[d]->Wait(console));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(CloseHandle(console));
}

// A synchronous handle's requests are served one after another, each
// answered before the next is read.
TEST_F(TransportServing, ASynchronousHandleIsServedInOrder) {
    HANDLE console = OpenConsole(0);
    ASSERT_NE(INVALID_HANDLE_VALUE, console) << GetLastError();
    for (int i = 0; i < 20; ++i) {
        std::string line = "echo " + std::to_string(i);
        std::string answer(16, '\0');
        DWORD done = 0;
        ASSERT_TRUE(DeviceIoControl(console, simhost::kSimctlCommand, line.data(),
                                    static_cast<DWORD>(line.size()), answer.data(),
                                    static_cast<DWORD>(answer.size()), &done, nullptr));
        EXPECT_EQ(std::to_string(i), answer.substr(0, done));
    }
    EXPECT_TRUE(CloseHandle(console));
}

} // namespace
