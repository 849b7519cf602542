// Lines that name a thread name the thread: the id a start line prints is
// the one the started thread's own lines carry ("T<id>"), and a page's
// thread says it starts.
#include "command_port_fixture.h"

#include <regex>
#include <string>

namespace agenttest {
namespace {

// The number captured by `pattern` in the first line that matches, or -1.
long Captured(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern)))
        return -1;
    return std::stol(match[1]);
}

std::atomic<uint32_t> own_id{0};

void* ReportOwnId(void*) {
    own_id = ps_thread_id();
    ps_thread_exit(0);
}

TEST_F(AgentTest, ThreadCreateGivesTheNewThreadsId) {
    own_id = 0;
    pthread_t handle{};
    uint32_t id = 0;
    ASSERT_EQ(0, ps_thread_create(nullptr, ReportOwnId, &handle, &id));
    ASSERT_TRUE(Eventually([] { return own_id.load() != 0; }));
    EXPECT_EQ(own_id.load(), id);
    EXPECT_NE(ps_thread_id(), id);
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
}

class ThreadLines : public CommandPortTest {
protected:
    void SetUp() override {
        CommandPortTest::SetUp();
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_SET_FLAGS;
        args.flags = 0xDC; // entry lines too
        pi_trace_control(&args);
    }
};

TEST_F(ThreadLines, ListenerStartLinesNameTheThreadsStarted) {
    Start();
    ASSERT_TRUE(Eventually([] { return Count(ServerLog(), "command_cleanup_thread starting") == 1; }));
    const std::string log = ServerLog();
    long loop = Captured(log, "Command loop starting in thread T([0-9]+) at 0x");
    long cleanup = Captured(log, "Cleanup thread starting in thread T([0-9]+) at 0x");
    ASSERT_GT(loop, 0) << log;
    ASSERT_GT(cleanup, 0) << log;
    EXPECT_NE(loop, cleanup);
    EXPECT_EQ(loop, Captured(log, "T([0-9]+) command_loop starting: arg")) << log;
    EXPECT_EQ(cleanup, Captured(log, "T([0-9]+) command_cleanup_thread starting: arg")) << log;
}

TEST_F(ThreadLines, PageThreadSaysItStarts) {
    pi_start_command_thread = ps_thread_create;
    Start();
    int socket = Connect(port_);
    ASSERT_GE(socket, 0);
    SendAll(socket, "GET /no-such-page.htm HTTP/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, ReadToEnd(socket).find("404"));
    const std::string log = ServerLog();
    long page = Captured(log, "T[0-9]+ Starting HTTP GET in thread ([0-9]+)\n");
    ASSERT_GT(page, 0) << log;
    EXPECT_EQ(page, Captured(log, "T([0-9]+) Starting HTTP GET in thread")) << log;
    EXPECT_EQ(page, Captured(log, "T([0-9]+) Page header ")) << log;
}

} // namespace
} // namespace agenttest
