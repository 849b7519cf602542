// Every dialog tool (and the layer's test dialog) run from a script whose
// transcript cannot be written (standard output on /dev/full): the loss is
// an error on standard error and a nonzero exit, never a silent success.
// Each run has a machine root of its own with no machine in it.
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "dialog_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using dialogtools::Folder;
using dialogtools::Tool;

std::vector<Tool> ToolsAndTestDialog() {
    std::vector<Tool> tools(std::begin(dialogtools::kTools), std::end(dialogtools::kTools));
    tools.push_back(dialogtools::kTestDialog);
    return tools;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the tool with `--ui script`, its commands from a file, its standard
// output on `output` and its standard error into a file of the folder.
// Answers the wait status, or -1 when it did not end within a generous
// bound (it is killed then).
int RunScript(const Tool& tool, const Folder& folder, const std::string& commands, const char* output) {
    std::ofstream(folder.File("commands")) << commands;
    const std::string input = folder.File("commands"), err = folder.File("err");
    const std::string machine = "OSTREL_MACHINE=" + folder.path();
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int in = ::open(input.c_str(), O_RDONLY);
        int out = ::open(output, O_WRONLY);
        int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || error < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
            ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(error, STDERR_FILENO) < 0)
            ::_exit(126);
        ::putenv(const_cast<char*>(machine.c_str()));
        ::execl(tool.path, tool.path, "--ui", "script", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

class DialogToolTranscript : public testing::TestWithParam<Tool> {};

TEST_P(DialogToolTranscript, ATranscriptThatCannotBeWrittenFailsTheRun) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const int status = RunScript(GetParam(), folder, "show\n", "/dev/full");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadText(folder.File("err")),
              std::string(GetParam().path) +
                  ": the transcript could not be written: No space left on device\n");
}

// The same script with a transcript that takes it: no word, status 0.
TEST_P(DialogToolTranscript, AWrittenTranscriptIsNoError) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const int status = RunScript(GetParam(), folder, "show\n", "/dev/null");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(folder.File("err")), "");
}

INSTANTIATE_TEST_SUITE_P(Tools, DialogToolTranscript, testing::ValuesIn(ToolsAndTestDialog()),
                         [](const testing::TestParamInfo<Tool>& p) { return std::string(p.param.name); });

} // namespace
