// See run_program.h.
#include "run_program.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clitest {

namespace {

// Never a measure: only what keeps a hanging program from hanging the suite.
constexpr auto kGuard = std::chrono::seconds(120);

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The child's standard streams are plain files in a fresh temporary folder, not pipes, so it can
// write any amount without waiting for a reader while this process only polls for its end.
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input, const std::string& folder) {
    char pattern[] = "/tmp/ostrel-cli-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const std::string files = pattern;
    const std::string inPath = files + "/in", outPath = files + "/out", errPath = files + "/err";
    // The unnamed stream closes at the end of this statement, so the input is on disk before the
    // child opens it.
    std::ofstream(inPath, std::ios::binary) << input;

    // execve wants writable, null-terminated pointer arrays. The pointers lead into the strings of
    // args, so args must not change once they are taken.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // The child's environment, made before the fork: this one's with env's
    // settings in place of those of the same name.
    std::vector<std::string> settings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string setting = *e;
        bool replaced = false;
        // Compares up to and including the '=', so "PATH=/x" replaces "PATH=/usr/bin" but leaves
        // "PATHEXT=..." alone. Each entry of env therefore needs its '='.
        for (const std::string& own : env)
            replaced = replaced || setting.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0;
        if (!replaced)
            settings.push_back(setting);
    }
    settings.insert(settings.end(), env.begin(), env.end());
    std::vector<char*> environment;
    for (std::string& setting : settings)
        environment.push_back(setting.data());
    environment.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Between fork and execve the child makes only plain system calls on data built earlier,
        // as another thread could have held the allocator's lock at the fork.
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 tells a caller that the setup failed, 127 below that execve did. _exit keeps the
        // child from flushing stdio buffers it inherited.
        if (in < 0 || out < 0 || err < 0 || (!folder.empty() && ::chdir(folder.c_str()) != 0))
            ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(pointers[0], pointers.data(), environment.data());
        ::_exit(127);
    }
    Ran ran;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which lets the loop look at the deadline between
        // naps.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        // The second, blocking wait reaps the killed child and fills status with its signal, which
        // becomes -1 below.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ReadAll(outPath);
    ran.err = ReadAll(errPath);
    std::remove(inPath.c_str());
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    ::rmdir(files.c_str());
    return ran;
}

} // namespace clitest
