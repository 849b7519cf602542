// A simhost of a benchmark's own: started on a machine root with the given
// arguments, ready when it says so, its later output read and dropped (so it
// never blocks on the pipe), stopped with SIGTERM.  OSTREL_MACHINE points
// the benchmark's process at it while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class BenchSimhost {
public:
    // args: simhost's own arguments (without the program).
    bool Start(const std::string& machineRoot, std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::string machine = "OSTREL_MACHINE=" + machineRoot;
        args.insert(args.begin(), SIMHOST_PATH);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::putenv(machine.data());
            ::unsetenv("OSTREL_ADMIN_GROUP");
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string output;
        char buffer[4096];
        while (output.find("simhost: ready\n") == std::string::npos) {
            ssize_t n = ::read(out[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::fprintf(stderr, "simhost ended before it was ready:\n%s", output.c_str());
                ::close(out[0]);
                return false;
            }
            output.append(buffer, static_cast<size_t>(n));
        }
        drain_ = std::thread([fd = out[0]] {
            char sink[4096];
            for (;;) {
                ssize_t n = ::read(fd, sink, sizeof(sink));
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
            ::close(fd);
        });
        return ::setenv("OSTREL_MACHINE", machineRoot.c_str(), 1) == 0;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                std::fprintf(stderr, "simhost did not stop cleanly (status %d)\n", status);
            pid_ = -1;
        }
        if (drain_.joinable())
            drain_.join();
    }

private:
    pid_t pid_ = -1;
    std::thread drain_;
};
