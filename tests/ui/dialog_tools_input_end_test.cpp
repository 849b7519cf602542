// Every dialog tool, with its user's input at an end, closes its dialog as
// Cancel and exits: on a terminal that went away after the dialog was drawn
// (the pseudo-terminal's far end closed, and no hang-up signal, as under
// nohup or when the terminal is not the controlling one), and with its
// standard input at end of file on either front end.  Ctrl+C, or the
// terminal's end, while a popup is open closes the popup and the dialog.
// Each run has a machine root of its own with no machine in it.
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "dialog_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What every run is allowed from the end of its input to its exit: far more
// than a tool needs, so that a loaded machine does not fail the test.
constexpr auto kExitBound = std::chrono::seconds(5);
// How long a tool may take to draw its dialog first.
constexpr auto kDrawBound = std::chrono::seconds(30);

using dialogtools::Folder;
using dialogtools::kTools;
using dialogtools::Tool;

enum class Input {
    TerminalClosed,   // --ui tui on a terminal whose far end closes once it has drawn
    TerminalInputEof, // --ui tui drawing on a terminal, standard input at end of file
    ScriptInputEof,   // --ui script, standard input at end of file
    DefaultInputEof,  // no option: standard input is no terminal, so the script front end
};

const char* InputName(Input input) {
    switch (input) {
    case Input::TerminalClosed:
        return "TerminalClosed";
    case Input::TerminalInputEof:
        return "TerminalInputEof";
    case Input::ScriptInputEof:
        return "ScriptInputEof";
    case Input::DefaultInputEof:
        return "DefaultInputEof";
    }
    return "?";
}

// A program on a pseudo-terminal of 160 x 48 (standard output and error;
// its input too, unless inputNull: /dev/null), with hang-ups ignored.
class ToolOnTerminal {
public:
    ToolOnTerminal(std::vector<std::string> argv, bool inputNull, const std::string& machine) {
        winsize size{};
        size.ws_row = 48;
        size.ws_col = 160;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::signal(SIGHUP, SIG_IGN); // ignored stays ignored across exec
            if (inputNull) {
                int null = ::open("/dev/null", O_RDONLY);
                if (null < 0 || ::dup2(null, STDIN_FILENO) < 0)
                    ::_exit(126);
            }
            ::setenv("TERM", "xterm", 1);
            ::setenv("OSTREL_MACHINE", machine.c_str(), 1);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }

    ~ToolOnTerminal() {
        CloseTerminal();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    ToolOnTerminal(const ToolOnTerminal&) = delete;
    ToolOnTerminal& operator=(const ToolOnTerminal&) = delete;

    bool Started() const { return pid_ > 0 && master_ >= 0; }

    // Keys as the terminal sends them.
    void Type(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    const std::string& Output() const { return output_; }

    // Reads what the tool wrote until it shows text; false after the bound.
    bool WaitShown(const std::string& text) {
        const auto deadline = Clock::now() + kDrawBound;
        while (output_.find(text) == std::string::npos) {
            if (Clock::now() > deadline || !Drain(100))
                return output_.find(text) != std::string::npos;
        }
        return true;
    }

    // The terminal goes away: its far end is closed.
    void CloseTerminal() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Waits for the tool's exit, reading its terminal meanwhile so that its
    // drawing never blocks; true when it exited within the bound, *status
    // its wait status.
    bool WaitExit(Clock::duration bound, int* status) {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            pid_t done = ::waitpid(pid_, status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                return true;
            }
            if (Clock::now() > deadline)
                return false;
            if (master_ < 0 || !Drain(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    // Reads what is there within ms; false when the terminal has nothing more.
    bool Drain(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) < 0)
            return false;
        if ((p.revents & POLLIN) == 0)
            return (p.revents & (POLLHUP | POLLERR)) == 0;
        char buffer[4096];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string output_;
};

// Waits for the tool's exit from the end of its input: answers whether it
// exited with status 0 within the bound.
testing::AssertionResult ExitsWithinTheBound(ToolOnTerminal& tool) {
    int status = 0;
    if (!tool.WaitExit(kExitBound, &status))
        return testing::AssertionFailure() << "still runs with its input at an end";
    if (!WIFEXITED(status))
        return testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) != 0)
        return testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    return testing::AssertionSuccess();
}

struct Case {
    Tool tool;
    Input input;
};

// Its name in test listings.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.tool.name << " " << InputName(c.input);
}

class DialogToolInputEnd : public testing::TestWithParam<Case> {};

TEST_P(DialogToolInputEnd, ClosesTheDialogAndExits) {
    const Case& c = GetParam();
    Folder machine;
    ASSERT_FALSE(machine.path().empty());
    std::vector<std::string> argv{c.tool.path};
    if (c.input == Input::TerminalClosed || c.input == Input::TerminalInputEof)
        argv.insert(argv.end(), {"--ui", "tui"});
    else if (c.input == Input::ScriptInputEof)
        argv.insert(argv.end(), {"--ui", "script"});
    ToolOnTerminal tool(argv, c.input != Input::TerminalClosed, machine.path());
    ASSERT_TRUE(tool.Started());
    if (c.input == Input::TerminalClosed) {
        ASSERT_TRUE(tool.WaitShown(c.tool.caption)) << tool.Output();
        tool.CloseTerminal();
    }
    EXPECT_TRUE(ExitsWithinTheBound(tool)) << c.tool.name;
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const Tool& tool : kTools) {
        for (Input input :
             {Input::TerminalClosed, Input::TerminalInputEof, Input::ScriptInputEof, Input::DefaultInputEof})
            cases.push_back(Case{tool, input});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Tools, DialogToolInputEnd, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.tool.name) + "_" + InputName(p.param.input);
                         });

// The layer's test dialog with a popup open (or none), then Ctrl+C or the
// terminal's end.  Its keys as an xterm sends them: F10 opens the system
// menu; Shift-Tab from the first control reaches Help (a message box) and,
// four more back, Open (the file picker); Enter on the colour box opens its
// list.
struct PopupCase {
    const char* name;
    const char* keys;
    const char* shown; // once the popup is open
};

const PopupCase kPopups[] = {
    {"Dialog", "", "Layer Test"},
    {"SystemMenu", "\x1b[21~", "About uitest..."},
    {"MessageBox", "\x1b[Z\r", "No help is available."},
    {"FilePicker", "\x1b[Z\x1b[Z\x1b[Z\x1b[Z\x1b[Z\r", "Filter: Logs"},
    {"ComboList", "\t\t\t\r", "amber"},
};

struct PopupEnd {
    PopupCase popup;
    bool ctrlC; // else the terminal closes
};

void PrintTo(const PopupEnd& c, std::ostream* os) {
    *os << c.popup.name << (c.ctrlC ? " Ctrl+C" : " closed");
}

class PopupInputEnd : public testing::TestWithParam<PopupEnd> {};

TEST_P(PopupInputEnd, ClosesThePopupAndTheDialog) {
    const PopupEnd& c = GetParam();
    Folder machine;
    ASSERT_FALSE(machine.path().empty());
    ToolOnTerminal tool({UI_TEST_DIALOG_PATH, "--ui", "tui"}, false, machine.path());
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(tool.WaitShown("Layer Test")) << tool.Output();
    tool.Type(c.popup.keys);
    ASSERT_TRUE(tool.WaitShown(c.popup.shown)) << tool.Output();
    if (c.ctrlC)
        tool.Type("\x03");
    else
        tool.CloseTerminal();
    EXPECT_TRUE(ExitsWithinTheBound(tool)) << c.popup.name;
}

std::vector<PopupEnd> AllPopupEnds() {
    std::vector<PopupEnd> cases;
    for (const PopupCase& popup : kPopups) {
        cases.push_back(PopupEnd{popup, true});
        cases.push_back(PopupEnd{popup, false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Popups, PopupInputEnd, testing::ValuesIn(AllPopupEnds()),
                         [](const testing::TestParamInfo<PopupEnd>& p) {
                             return std::string(p.param.popup.name) + (p.param.ctrlC ? "_CtrlC" : "_Closed");
                         });

} // namespace
