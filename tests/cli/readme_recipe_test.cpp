// The README's recipes run as a user types them, against a machine of the
// test's own, so that what the README tells a user cannot drift from what
// the programs take.
#include "run_program.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first fenced block of the README's section `heading` ("## Name"), or
// "" when the section or its block is missing.
std::string FirstBlockOf(const std::string& readme, const std::string& heading) {
    const size_t section = readme.find("\n" + heading + "\n");
    if (section == std::string::npos)
        return "";
    const size_t next = readme.find("\n## ", section + 1);
    const size_t open = readme.find("\n```\n", section);
    if (open == std::string::npos || (next != std::string::npos && open > next))
        return "";
    const size_t body = open + 5;
    const size_t close = readme.find("\n```\n", body - 1);
    return close == std::string::npos ? "" : readme.substr(body, close + 1 - body);
}

// The log analyzer's recipe: the driver's trace snapshot taken through
// lanecheck's menu with the input the README pipes into it, then loaded and
// listed by the analyzer's script, in an empty folder.
TEST(ReadmeRecipeTest, LaneCheckTraceSnapshotLoadsInTheLogAnalyzer) {
    const std::string recipe = FirstBlockOf(ReadFile(OSTREL_SOURCE_DIR "/README.md"), "## Log analyzer");
    ASSERT_NE(recipe.find("| lanecheck -d"), std::string::npos)
        << "the recipe pipes its input into lanecheck:\n"
        << recipe;

    hosttest::TempRoot machine;
    hosttest::SimhostProcess host(machine.path(), {"--memory"});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    hosttest::TempRoot folder;
    const std::string bin = std::filesystem::path(LANECHECK_PATH).parent_path().string();
    ASSERT_EQ(bin, std::filesystem::path(LOGANALYZER_PATH).parent_path().string());
    const char* path = std::getenv("PATH");
    const clitest::Ran ran =
        clitest::RunProgram({"/bin/sh", "-c", recipe},
                            {"OSTREL_MACHINE=" + machine.path(),
                             "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                            "", folder.path());
    const std::string said = ran.out + ran.err;

    // Every line of the input was an answer the menu took.
    EXPECT_EQ(said.find("Unrecognized selection"), std::string::npos) << said;
    EXPECT_EQ(said.find("invalid input"), std::string::npos) << said;
    EXPECT_NE(said.find("all operations are now enabled."), std::string::npos) << said;
    // The snapshot holds the driver's lines, and the analyzer lists those of the machine's disks.
    EXPECT_NE(ReadFile(folder / "qvx.log").find("DriverEntry"), std::string::npos);
    EXPECT_NE(said.find("\"Files added to list\""), std::string::npos) << said;
    EXPECT_NE(said.find("\"Logs loaded in memory\""), std::string::npos) << said;
    EXPECT_TRUE(std::regex_search(said, std::regex("\n1001 listview \"\"\n  \\[0\\] \"")));
    EXPECT_TRUE(std::regex_search(said, std::regex("\n  \\[[0-9]+\\] \"[^\n]*MPD-000-")));
    EXPECT_EQ(ran.status, 0) << said;
    EXPECT_EQ(host.Stop(), 0) << host.Output();
}

} // namespace
