// Debugger output: standard error only while OSTREL_DEBUG_OUTPUT is set.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Each case sets or clears OSTREL_DEBUG_OUTPUT, passes its text to OutputDebugStringA while
// standard error is captured, and compares the capture with the exact text expected.
struct DebugOutputCase {
    const char* name;
    bool set;
    const char* text;
    const char* expected;
};

class DebugOutputTest : public ::testing::TestWithParam<DebugOutputCase> {
protected:
    // The environment belongs to the whole process, so a value left set would reach later tests.
    void TearDown() override { unsetenv("OSTREL_DEBUG_OUTPUT"); }
};

TEST_P(DebugOutputTest, WritesOnlyWhenAsked) {
    const DebugOutputCase& c = GetParam();
    if (c.set)
        setenv("OSTREL_DEBUG_OUTPUT", "1", 1);
    else
        unsetenv("OSTREL_DEBUG_OUTPUT");
    ::testing::internal::CaptureStderr();
    OutputDebugStringA(c.text);
    // The whole capture is compared, so an added prefix or newline, or a changed \r\n, fails the
    // case; a null text expects an empty capture.
    EXPECT_EQ(c.expected, ::testing::internal::GetCapturedStderr());
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugOutputTest,
                         ::testing::Values(DebugOutputCase{"Unset", false, "qvxlog CellHitTest", ""},
                                           DebugOutputCase{"Set", true, "qvxlog CellHitTest",
                                                           "qvxlog CellHitTest"},
                                           DebugOutputCase{"SetKeepsLineEnds", true, "a\r\nb\n", "a\r\nb\n"},
                                           DebugOutputCase{"SetNull", true, nullptr, ""}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
