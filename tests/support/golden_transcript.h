// Golden transcripts of the dialog tools' script front end.  A transcript
// must equal NAME.txt in the tool's golden folder; with <TOOL>_UPDATE_GOLDEN=1
// in the environment it is written there instead (after a deliberate change
// of the tool).  A mismatch leaves the transcript in the test's temporary
// folder, named in the failure, for a diff.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace golden {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `tool` is the program's name in lower case ("keyclear"): it names the
// update variable and the temporary file.
inline void ExpectTranscript(const std::string& folder, const std::string& tool, const std::string& name,
                             const std::string& transcript) {
    const std::string golden = folder + "/" + name + ".txt";
    std::string variable;
    for (char c : tool)
        variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    variable += "_UPDATE_GOLDEN";
    if (const char* update = std::getenv(variable.c_str()); update != nullptr && *update == '1') {
        std::ofstream(golden, std::ios::binary) << transcript;
        return;
    }
    const std::string actual = ::testing::TempDir() + tool + "-" + name + ".txt";
    std::ofstream(actual, std::ios::binary) << transcript;
    EXPECT_EQ(ReadFile(golden), transcript) << "diff " << golden << " " << actual;
}

} // namespace golden
