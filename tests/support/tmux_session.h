// A program under tmux, for the tests of the terminal front end: started in
// a detached session of a given size on a tmux server of its own (its own
// socket, so that no other tmux is touched), fed keys, its pane captured.
// The session has a unique name and is killed, with its server, when the
// object goes.  A missing tmux is a failure, not a skip: the caller asserts
// Started().
//
// The program runs under "sh -c": when it ends, the pane shows
// "[exit STATUS]" and stays, so that a test can read how it ended.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace uitest {

// Runs argv (no shell) and collects its standard output; answers the exit
// status, or -1 when it could not run.
inline int RunCollect(const std::vector<std::string>& argv, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // tmux's own complaints (a server already gone) are no test output.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        if (out != nullptr)
            out->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tmux on PATH, or "" when there is none.
inline std::string FindTmux() {
    std::string out;
    if (RunCollect({"sh", "-c", "command -v tmux"}, &out) != 0)
        return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Line `row` of a captured pane (from 0), or "" past its end.
inline std::string PaneLine(const std::string& pane, size_t row) {
    size_t from = 0;
    for (size_t i = 0; i < row; ++i) {
        from = pane.find('\n', from);
        if (from == std::string::npos)
            return {};
        ++from;
    }
    return pane.substr(from, pane.find('\n', from) - from);
}

class TmuxSession {
public:
    // argv: the program and its arguments; env: "NAME=value" added to its
    // environment; folder: where it starts (the test's own when empty).
    TmuxSession(const std::vector<std::string>& argv, int columns, int rows,
                const std::vector<std::string>& env = {}, const std::string& folder = {}) {
        tmux_ = FindTmux();
        if (tmux_.empty())
            return;
        static std::atomic<int> counter{0};
        std::string unique = std::to_string(getpid()) + "-" + std::to_string(counter++);
        // A socket of its own, removed with the session: tmux leaves it behind.
        socket_ = "/tmp/ostrel-ui-" + unique + ".sock";
        name_ = "ui-" + unique;
        std::vector<std::string> command{tmux_,         "-S", socket_, "-f", "/dev/null",
                                         "new-session", "-d", "-s",    name_};
        command.insert(command.end(), {"-x", std::to_string(columns), "-y", std::to_string(rows)});
        if (!folder.empty())
            command.insert(command.end(), {"-c", folder});
        // The shell reports how the program ended and keeps the pane.
        command.insert(command.end(),
                       {"sh", "-c", "\"$@\"; echo \"[exit $?]\"; exec sleep 3600", "sh", "env"});
        for (const std::string& e : env)
            command.push_back(e);
        command.push_back("TERM=screen");
        for (const std::string& a : argv)
            command.push_back(a);
        started_ = RunCollect(command, nullptr) == 0;
    }

    ~TmuxSession() {
        if (started_) {
            Tmux({"kill-session", "-t", name_}, nullptr);
            Tmux({"kill-server"}, nullptr);
        }
        if (!socket_.empty())
            unlink(socket_.c_str());
    }

    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool Started() const { return started_; }
    const std::string& TmuxPath() const { return tmux_; }

    // tmux key names: "Tab", "BTab", "Enter", "Escape", "F10", "Down", "C-v", ...
    void SendKeys(std::initializer_list<std::string> keys) {
        for (const std::string& k : keys)
            Tmux({"send-keys", "-t", name_, k}, nullptr);
    }
    // Text typed as it is.
    void SendText(const std::string& text) { Tmux({"send-keys", "-t", name_, "-l", text}, nullptr); }

    std::string Capture() {
        std::string out;
        Tmux({"capture-pane", "-p", "-t", name_}, &out);
        return out;
    }

    // Waits until the pane shows text: polls, for at most a limit generous
    // enough for a loaded machine.  *pane is the last capture.
    bool WaitFor(const std::string& text, std::string* pane = nullptr, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            std::string shown = Capture();
            if (pane != nullptr)
                *pane = shown;
            if (shown.find(text) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Waits until the pane no longer shows text (a popup that closed).
    bool WaitForGone(const std::string& text, std::string* pane = nullptr, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            std::string shown = Capture();
            if (pane != nullptr)
                *pane = shown;
            if (shown.find(text) == std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void Resize(int columns, int rows) {
        Tmux({"resize-window", "-t", name_, "-x", std::to_string(columns), "-y", std::to_string(rows)},
             nullptr);
    }

private:
    int Tmux(std::vector<std::string> args, std::string* out) {
        std::vector<std::string> argv{tmux_, "-S", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCollect(argv, out);
    }

    std::string tmux_;
    std::string socket_;
    std::string name_;
    bool started_ = false;
};

} // namespace uitest
