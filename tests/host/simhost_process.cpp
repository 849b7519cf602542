// A real simhost for the tests: see simhost_process.h.
#include "simhost_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hosttest {

namespace {

// A machine that never says ready fails its test instead of hanging the
// suite; generous, as a sanitizer build starts slowly.
constexpr auto kOutputGuard = std::chrono::seconds(120);

// A child killed by a signal has no exit code and gives -1, which no normal exit can produce.
int StatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TempRoot::TempRoot() {
    char pattern[] = "/tmp/ostrel-host-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error code overload keeps a failed removal from throwing out of the destructor.
TempRoot::~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SimhostProcess::SimhostProcess(const std::string& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SIMHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // An entry with = is set in the child and a bare name is unset, so the admin group variable of
    // the test's own environment does not reach simhost.
    Start(std::move(argv), {"OSTREL_MACHINE=" + root, "OSTREL_ADMIN_GROUP"});
}

SimhostProcess::SimhostProcess(const Program& program) {
    Start(program.argv, program.env);
}

void SimhostProcess::Start(std::vector<std::string> argv, const std::vector<std::string>& env) {
    int out[2];
    // Both ends close on exec, but the copies dup2 makes on stdout and stderr stay open. The
    // program thus holds the pipe only through those two, and the reader sees its end when they
    // close.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::vector<std::string> settings = env; // putenv keeps the pointers
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    // The child never returns into the test: if execv fails, _exit leaves with 127 and skips the
    // parent's exit handlers.
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        for (std::string& setting : settings) {
            if (setting.find('=') != std::string::npos)
                ::putenv(setting.data());
            else
                ::unsetenv(setting.c_str());
        }
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, or the reader would never see the end of the pipe.
    // Collect owns the read end and closes it.
    reader_ = std::thread([this, fd = out[0]] { Collect(fd); });
}

// The process must end before the join, as the reader runs until the pipe closes.
SimhostProcess::~SimhostProcess() {
    if (!reaped_)
        Stop();
    reader_.join();
}

void SimhostProcess::Collect(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // Taken only after read returns, so a silent program does not block those who want the
        // output so far.
        std::lock_guard<std::mutex> guard(lock_);
        if (n <= 0) {
            ended_ = true;
            changed_.notify_all();
            break;
        }
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

// Runs done with lock_ held, so done must not call Output, which takes the same lock. It does not
// tell whether done came true, the output ended or the guard ran out; callers check for
// themselves.
void SimhostProcess::WaitOutput(const std::function<bool(const std::string&)>& done) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, kOutputGuard, [&] { return ended_ || done(output_); });
}

bool SimhostProcess::WaitReady() {
    return WaitForOutput("simhost: ready\n");
}

// Searches all output since the start, so text printed before the call counts as well.
bool SimhostProcess::WaitForOutput(const std::string& text) {
    WaitOutput([&text](const std::string& output) { return output.find(text) != std::string::npos; });
    return Output().find(text) != std::string::npos;
}

int SimhostProcess::Stop(int signal) {
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (!reaped_)
        ::kill(pid_, signal);
    return WaitExit();
}

int SimhostProcess::WaitExit() {
    if (!reaped_) {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // The condition is never true, so this waits for the end of the output, up to the guard, and
    // Output is then complete.
    WaitOutput([](const std::string&) { return false; });
    return StatusOf(status_);
}

// Counts descriptors by the start of their link target under /proc: "socket:" matches
// "socket:[4711]".
size_t SimhostProcess::OpenDescriptors(const std::string& kind) const {
    std::error_code ec;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so a descriptor closed between listing and reading is skipped
        // without ending the loop.
        std::error_code linkError;
        std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
        if (!linkError && target.rfind(kind, 0) == 0)
            ++count;
    }
    return count;
}

std::string SimhostProcess::Output() {
    std::lock_guard<std::mutex> guard(lock_);
    return output_;
}

// The child leaves through _exit with the body's result, so it never runs the rest of the test.
pid_t RunChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return StatusOf(status);
}

} // namespace hosttest
