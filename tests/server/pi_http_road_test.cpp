// The status pages over the whole road: the built agent as a service under
// svcrun beside a simhost of the suite's own, its port opened by its
// configuration file, and the pages fetched with curl as a browser would.
#include "agent_service_fixture.h"
#include "pi_cmd.h"
#include "pi_util.h"

#include <string>

namespace {

using agentroad::Output;

std::string Header200(size_t length) {
    return "HTTP/1.0 200 OK\r\nServer: QVX/1.3 \r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

std::string Header404(size_t length) {
    return "HTTP/1.0 404 Not found\r\nServer: QVX/1.3\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

class PagesOverThePort : public agentroad::AgentService {
protected:
    std::string Url(const std::string& name) const {
        return "'http://127.0.0.1:" + std::to_string(port_) + name + "'";
    }

    // The whole reply, header included.
    std::string Curl(const std::string& name) const { return Output("curl -s -i " + Url(name)); }

    static std::string Body(const std::string& reply) {
        size_t end = reply.find("\r\n\r\n");
        return end == std::string::npos ? "" : reply.substr(end + 4);
    }
};

TEST_F(PagesOverThePort, HeadersNamesAndTheNotFoundReply) {
    const char* const pages[] = {"/",
                                 "/status.htm",
                                 "/devices.htm",
                                 "/detail00001.htm",
                                 "/subsys.htm",
                                 "/rnwstat.htm",
                                 "/rnwadapter.htm",
                                 "/rnwdevice.htm",
                                 "/rnwadaptstats.htm",
                                 "/rnwdevstats.htm",
                                 "/trace.htm",
                                 "/gettrace.htm",
                                 "/servdet.htm",
                                 "/servnorm.htm",
                                 "/dtrace.htm"};
    for (const char* page : pages) {
        std::string reply = Curl(page);
        std::string body = Body(reply);
        EXPECT_FALSE(body.empty()) << page;
        EXPECT_EQ(Header200(body.size()) + body, reply) << page;
    }
    std::string upper = Curl("/Status.htm");
    EXPECT_EQ(Header404(Body(upper).size()) + Body(upper), upper);

    const std::string escaped = "<BR>HTML error 404, page /&lt;b&gt;x not found.";
    EXPECT_EQ(escaped, Output("curl -s " + Url("/<b>x")));
}

TEST_F(PagesOverThePort, DeviceAndTracePagesOfTheMachine) {
    // The first census may still run when the port opens.
    std::string devices;
    for (int i = 0; i < 1000; ++i) {
        devices = Output("curl -s " + Url("/devices.htm"));
        if (devices.find("<BR># <A HREF=\"detail00000.htm\">0</A> ") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(std::string::npos, devices.find("<BR># <A HREF=\"detail00000.htm\">0</A> ")) << devices;

    std::string expected = Output(std::string(OSTREL_TOOL_PATH) + " query device 2>&1");
    ASSERT_FALSE(expected.empty());
    std::string query = Output("curl -s " + Url("/rnwdevice.htm"));
    EXPECT_NE(std::string::npos, query.find("<PRE>" + expected + "</PRE>")) << query;

    // The agent's trace thread copies, and so empties, the driver's trace
    // after every census; a page fetched right after such a copy shows an
    // empty trace.  Otherwise it ends with the driver's marker.  (The marker
    // of a trace that holds entries is pinned in process, on a machine whose
    // trace no copy empties.)
    std::string trace = Output("curl -s " + Url("/dtrace.htm"));
    const std::string marker = "<BR>MLAN TRACE NEXT ENTRY\n\r\n\r\n";
    const std::string empty = "<BR>current size of trace = 0 bytes.\r\n\r\n";
    ASSERT_GE(trace.size(), marker.size()) << trace;
    const std::string end = trace.substr(trace.size() - marker.size());
    EXPECT_TRUE(end == marker || trace.substr(trace.size() - empty.size()) == empty) << trace;
}

// What one connection gets back for `bytes`, up to the agent's close.
std::string Exchange(int port, const std::string& bytes) {
    int socket = agenttest::Connect(port);
    if (socket < 0)
        return "";
    agenttest::SendAll(socket, bytes);
    return agenttest::ReadToEnd(socket);
}

// A hostile sender's text reaches the server log and the trace page only as
// text: a line feed adds no line to the log, an escape drives no console,
// and markup runs no script in the reader's browser.
TEST_F(PagesOverThePort, HostileTextIsLoggedEscapedAndShownAsText) {
    const std::string forged = "\r\n12/18 07:26:00 Shutdown command received\x1b[2J";
    // A command whose sender name carries markup, a forged log line and a
    // terminal escape.
    command_packet packet{};
    packet.command = IDENTIFY;
    packet.wordsize = 4;
    std::snprintf(packet.from_host, sizeof packet.from_host, "<script>alert(1)</script>%s", forged.c_str());
    std::string bytes(reinterpret_cast<const char*>(&packet), PI_PACKET_SIZE);
    pi_scramble_pkt(bytes.data(), PI_PACKET_SIZE);
    ASSERT_EQ(static_cast<size_t>(PI_PACKET_SIZE), Exchange(port_, bytes).size());
    // A page whose name carries markup and an escape.
    std::string page = Exchange(port_, "GET /<script>alert(2)</script>\x1b[31m HTTP/1.0\r\n\r\n");
    ASSERT_EQ(0u, page.rfind("HTTP/1.0 404 Not found\r\n", 0)) << page;

    std::string trace = Body(Curl("/gettrace.htm"));
    EXPECT_EQ(std::string::npos, trace.find("<script>"));
    EXPECT_NE(std::string::npos,
              trace.find(" from &lt;script&gt;alert(1)&lt;/script&gt;\\x0D\\x0A12/18 07:26:00 "
                         "Shutdown command received\\x1B[2J\n"));
    EXPECT_NE(std::string::npos, trace.find("page name /&lt;script&gt;alert(2)&lt;/script&gt;\\x1B[31m\n"));

    std::string log = ServerLog();
    EXPECT_EQ(std::string::npos, log.find('\r'));
    EXPECT_EQ(std::string::npos, log.find('\x1b'));
    EXPECT_EQ(std::string::npos, log.find("\n12/18 07:26:00 Shutdown"));
    EXPECT_NE(
        std::string::npos,
        log.find(
            " from <script>alert(1)</script>\\x0D\\x0A12/18 07:26:00 Shutdown command received\\x1B[2J\n"))
        << log;
}

} // namespace
