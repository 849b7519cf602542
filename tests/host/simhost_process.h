// A real simhost for the tests: the built program, started on a machine root
// of the test's, its output collected as it comes.  Tests act as the
// machine's user-mode programs against it, from their own process and from
// child processes.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hosttest {

// A directory under /tmp, removed with everything in it at the end.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Any program run the same way: argv[0] is its path; each "NAME=value" of
// env is added to its environment, each "NAME" alone removed from it.
struct Program {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

class SimhostProcess {
public:
    // Starts `simhost args...` with OSTREL_MACHINE=root.
    SimhostProcess(const std::string& root, const std::vector<std::string>& args = {});
    explicit SimhostProcess(const Program& program);
    ~SimhostProcess(); // stops it when it still runs
    SimhostProcess(const SimhostProcess&) = delete;
    SimhostProcess& operator=(const SimhostProcess&) = delete;

    // True once it printed "simhost: ready"; false when it ended first.
    bool WaitReady();
    // True once its output holds `text`; false when it ended first.
    bool WaitForOutput(const std::string& text);
    // A stop signal, then its exit status (-1 when a signal ended it).
    int Stop(int signal = SIGTERM);
    // Its exit status once it has ended by itself.
    int WaitExit();
    // Everything it printed so far, stdout and stderr together.
    std::string Output();
    pid_t pid() const { return pid_; }
    // How many of its descriptors are open now on what `kind` names, as
    // /proc shows their targets ("socket:", "anon_inode:[eventfd]").
    size_t OpenDescriptors(const std::string& kind) const;

private:
    void Start(std::vector<std::string> argv, const std::vector<std::string>& env);
    void Collect(int fd);
    // Waits until `done` holds for the output or the output has ended.
    void WaitOutput(const std::function<bool(const std::string&)>& done);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string output_; // guarded by lock_
    bool ended_ = false; // the output has ended; guarded by lock_
};

// Runs `body` in a child process (fork, no exec) and returns its pid; the
// child exits with what body returns.
pid_t RunChild(const std::function<int()>& body);
// The exit status of a child, or -1 when a signal ended it.
int WaitChild(pid_t pid);

// A program of the tests that is not simhost, watched the same way.
using ProgramProcess = SimhostProcess;

// One simhost (LUN data in memory) shared by the tests of a suite on Base:
// started before the suite's first test, stopped after its last, with
// OSTREL_MACHINE pointing the client library at it in every test.
template <class Base = ::testing::Test> class SuiteSimhost : public Base {
protected:
    static void SetUpTestSuite() { Start(""); }

    // Starts the suite's simhost on the storage of `topology` (the text of a
    // topology file), or on the default storage when it is empty.  LUN data
    // in memory: nothing of it is kept.
    static void Start(const std::string& topology) {
        machine_ = new TempRoot;
        std::vector<std::string> args = {"--memory"};
        if (!topology.empty()) {
            const std::string file = *machine_ / "topology.txt";
            std::ofstream(file) << topology;
            args.insert(args.end(), {"--topology", file});
        }
        host_ = new SimhostProcess(machine_->path(), args);
        ready_ = host_->WaitReady();
    }

    static void TearDownTestSuite() {
        EXPECT_EQ(0, host_->Stop()) << host_->Output();
        delete host_;
        delete machine_;
        host_ = nullptr;
        machine_ = nullptr;
    }

    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(ready_) << host_->Output();
        ::setenv("OSTREL_MACHINE", machine_->path().c_str(), 1);
    }

    static inline TempRoot* machine_ = nullptr;
    static inline SimhostProcess* host_ = nullptr;
    static inline bool ready_ = false;
};

} // namespace hosttest
