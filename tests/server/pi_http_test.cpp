// The status pages in process: each request is handed to the page thread as
// the dispatch hands it, its record's socket one end of a socket pair whose
// other end the test reads as a browser would.
#include "device_fixture.h"

#include "pi_cmd.h"
#include "pi_http.h"
#include "pi_log.h"
#include "pi_site.h"
#include "pi_trace.h"
#include "pi_util.h"

#include <ddioctl.h>
#include <windows.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace agenttest;

// Requests come from the loopback peer unless a test says otherwise, and the pages that set the
// trace flags depend on it: they answer loopback and refuse the foreign peer.
const std::string kLoopbackPeer = "127.0.0.1";
const std::string kForeignPeer = "203.0.113.7";

// The result stays in network byte order, as inet_pton stores it, because that is the form put
// into a record's peer_address. Text that is no dotted address leaves the zeroed value, since the
// return code is not looked at.
uint32_t Address(const std::string& dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted.c_str(), &address);
    return address.s_addr;
}

// The opening that a found page starts with. It already closes BODY and HTML, so what a page has
// to show follows the closing tags, and tests append their expected content to this string.
std::string Title(const std::string& title, const std::string& heading) {
    return "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD><BODY><H1 ALIGN=CENTER>" + heading +
           "</H1></BODY></HTML>";
}

// The expected text is compared byte for byte, including the space after the server value, which
// the 404 header does not have. Making the two alike would break the comparisons.
std::string Header200(size_t length) {
    return "HTTP/1.0 200 OK\r\nServer: QVX/1.3 \r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

std::string Header404(size_t length) {
    return "HTTP/1.0 404 Not found\r\nServer: QVX/1.3\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

struct Reply {
    std::string raw;
    std::string header;
    std::string body;
    // With a start position of 0, rfind tests for a prefix: it looks at the beginning and nowhere
    // else. A reply that never arrived has an empty header and so counts as not found.
    bool found() const { return header.rfind("HTTP/1.0 200 OK\r\n", 0) == 0; }
};

// Runs one request through the page thread and reads the reply to its end.
Reply Fetch(const std::string& request, const std::string& peer = kLoopbackPeer) {
    Reply reply;
    int pair[2];
    // The query pages start a child process. Without close-on-exec the child could inherit a copy
    // of either end, and the read loop below would get its end of file only once that copy was
    // closed too.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair";
        return reply;
    }
    // The record comes from ps_malloc and passes to the page thread: once that has started, Fetch
    // neither frees the record nor closes pair[0]. Zeroing it first gives the fields not set here
    // a known value.
    auto* record = static_cast<command_record*>(ps_malloc(sizeof(command_record)));
    std::memset(record, 0, sizeof *record);
    record->socket = pair[0];
    record->kind = PI_KIND_HTTP;
    record->state = PI_STATE_RUNNING;
    record->peer_address = Address(peer);
    // A request longer than the buffer is cut to fit. One that fills it leaves no zero byte behind
    // the text, so the length in received, not a terminator, says where the request ends.
    size_t length = request.size() < sizeof record->buffer ? request.size() : sizeof record->buffer;
    std::memcpy(record->buffer, request.data(), length);
    record->received = static_cast<int32_t>(length);
    // The record is queued before the thread is created, so the thread never runs with a record
    // that is not yet queued.
    pi_queue_command(record);
    pthread_t handle{};
    if (ps_thread_create(record, pi_http, &handle) != 0) {
        ADD_FAILURE() << "the page thread did not start";
        return reply;
    }
    char piece[65536];
    // The loop ends when the agent's side of the pair is closed, or on a read error, which leaves
    // whatever came so far. Fetch therefore blocks until the page thread lets go of the socket,
    // and a thread that never closed it would hang the test.
    for (;;) {
        ssize_t n = ::read(pair[1], piece, sizeof piece);
        if (n <= 0)
            break;
        reply.raw.append(piece, static_cast<size_t>(n));
    }
    ::close(pair[1]);
    size_t end = reply.raw.find("\r\n\r\n");
    // The first blank line splits the reply and stays with the header. Pages may end in a blank
    // line of their own, which remains in the body because the search stops at the first. Without
    // any blank line, header and body stay empty and raw alone tells what came.
    if (end != std::string::npos) {
        reply.header = reply.raw.substr(0, end + 4);
        reply.body = reply.raw.substr(end + 4);
    }
    return reply;
}

// The name goes into the request line unchanged, so a test can send markup, wrong case or an
// unknown page. Fetch serves the tests that need a malformed or shortened request line.
Reply Get(const std::string& name, const std::string& peer = kLoopbackPeer) {
    return Fetch("GET " + name + " HTTP/1.0\r\nUser-Agent: test\r\n\r\n", peer);
}

// The row's line of the devices page.
std::string DeviceLine(int i, const std::string& text) {
    // The link is padded to five digits while the visible number is not: row 3 links to
    // detail00003.htm and reads 3. Eight bytes hold the five digits and the terminator, with room
    // for two digits more.
    char number[8];
    std::snprintf(number, sizeof number, "%05d", i);
    return "<BR># <A HREF=\"detail" + std::string(number) + ".htm\">" + std::to_string(i) + "</A> " + text;
}

// Gives each test a product folder of its own with a stand-by command script in it, and puts back
// the process-wide state that tests change: the send routine, the query limit, the device table
// and the trace flags. That state is shared by the whole process, so a test that changes more of
// it must restore it as well.
class HttpPages : public LoggedAgentTest {
protected:
    void SetUp() override {
        // An ASSERT that fails in the base SetUp returns from that function alone. The wrapper
        // carries the failure up, so the product folder is not built on a root_ that was never
        // made.
        ASSERT_NO_FATAL_FAILURE(LoggedAgentTest::SetUp());
        product_ = root_.path() + "/product/";
        ASSERT_EQ(0, ::mkdir(product_.c_str(), 0755));
        // The agent takes its product folder from the path of the configuration file, so pointing
        // config_path here makes the query pages run the script written next instead of an
        // installed command.
        std::snprintf(config_path, sizeof config_path, "%sostrelsrv.conf", product_.c_str());
        // The default script prints its own path and its first two arguments. A query page then
        // ends in, for example, "ostrel query adapter", which the table of page endings relies on.
        Tool("#!/bin/sh\necho \"$0 $1 $2\"\n");
        pi_query_limit_ms = PI_QUERY_LIMIT_MS;
        // Kept for TearDown, because the slice tests put a recording function in its place and a
        // later page would otherwise send nothing to its socket.
        sender_ = pi_http_send;
    }

    void TearDown() override {
        LoggedAgentTest::TearDown();
        pi_http_send = sender_;
        pi_query_limit_ms = PI_QUERY_LIMIT_MS;
        // An empty table is published so that rows of one test do not show up on the pages of the
        // next.
        Publish({});
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_SET_FLAGS;
        args.flags = PI_TRACE_DEFAULT_FLAGS;
        pi_trace_control(&args);
    }

    // The path-administration command of the product folder.
    void Tool(const std::string& script) {
        // The file needs its execute bit, since the agent starts it directly and not as an
        // argument to a shell. Writing over the same path lets a test replace the script that
        // SetUp installed.
        std::string path = product_ + "ostrel";
        WriteFile(path, script);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
    }

    // Hands rows over as a census would: a ps_malloc block in new_devices, then a merge told how
    // many rows it holds. No rows means a null pointer and a count of 0. The block is not freed
    // here. Rows are copied as raw bytes, so device_entry must stay a plain structure without
    // owning members.
    static void Publish(const std::vector<device_entry>& rows) {
        new_devices = nullptr;
        if (!rows.empty()) {
            new_devices = static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * rows.size()));
            std::memcpy(new_devices, rows.data(), sizeof(device_entry) * rows.size());
        }
        pi_merge_devices(static_cast<int>(rows.size()));
    }

    static std::vector<device_entry> Drives(int n) {
        std::vector<device_entry> rows;
        for (int i = 0; i < n; ++i)
            rows.push_back(DriveRow(i));
        return rows;
    }

    // The control call uses one structure for both directions: the command goes in and the current
    // flags come back in the same args. Reading them does not change the word, so tests can
    // compare it before and after a page.
    static uint32_t TraceWord() {
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_GET_FLAGS;
        pi_trace_control(&args);
        return args.flags;
    }

    // Ends in a slash, so file names are appended directly, and it equals what pi_product_folder
    // returns for this configuration path.
    std::string product_;
    pi_http_send_routine sender_ = nullptr;
};

// ---------------------------------------------------------------------------
// Names, titles, headers
// ---------------------------------------------------------------------------

struct PageCase {
    const char* name;
    const char* title;
    const char* heading;
    const char* ending;
};

// Joins the page fixture with a table row, so each page is a test of its own with a fresh folder.
class EveryPage : public HttpPages, public ::testing::WithParamInterface<PageCase> {};

// Two drives are published because one of the pages is the detail of row 1. The header is built
// from the size of the body received, which proves that Content-Length matches what was really
// sent.
TEST_P(EveryPage, AnswersWithItsTitleHeadingAndEnding) {
    Publish(Drives(2));
    const PageCase& page = GetParam();
    Reply reply = Get(page.name);
    ASSERT_TRUE(reply.found()) << reply.raw;
    EXPECT_EQ(Header200(reply.body.size()), reply.header);
    EXPECT_EQ(0u, reply.body.rfind(Title(page.title, page.heading), 0)) << reply.body;
    std::string ending = page.ending;
    // The size is asserted first because the subtraction on the next line is unsigned: for a body
    // shorter than the ending it would wrap round and substr would throw.
    ASSERT_GE(reply.body.size(), ending.size());
    EXPECT_EQ(ending, reply.body.substr(reply.body.size() - ending.size())) << reply.body;
}

// Several endings depend on the fixture's state. No subsystem is known, so the count is 0, and no
// driver runs here, so the driver trace page answers as found but says that no trace is available.
// A change to the default script or to the published drives changes this table too.
INSTANTIATE_TEST_SUITE_P(
    Pages, EveryPage,
    ::testing::Values(
        PageCase{"/", "QVX Server Status", "QVX Server Status Information Available",
                 "<P><A HREF=\"dtrace.htm\">Device driver trace</A></P>\r\n\r\n"},
        PageCase{"/status.htm", "QVX server status", "QVX Server Status", "</P>\r\n\r\n"},
        PageCase{"/devices.htm", "QVX Server Device Status", "QVX Server Device Status", "() \r\n\r\n"},
        PageCase{"/detail00001.htm", "QVX Device Status Detail", "QVX Server Device Status Detail",
                 "<BR>server config state............. 0</TT>\r\n"},
        PageCase{"/subsys.htm", "Subsystem information", "QVX Subsystem Information",
                 "<TT><P>subsystem count = 0</P></TT>\r\n\r\n"},
        PageCase{"/rnwstat.htm", "Lanectl device information", "QVX device information",
                 "<P><A HREF=\"rnwdevstats.htm\">device statistics</A></P>\r\n\r\n"},
        PageCase{"/rnwadapter.htm", "Lanectl query information", "QVX query information",
                 "ostrel query adapter\n</PRE>\r\n\r\n"},
        PageCase{"/rnwdevice.htm", "Lanectl query information", "QVX query information",
                 "ostrel query device\n</PRE>\r\n\r\n"},
        PageCase{"/rnwadaptstats.htm", "Lanectl query information", "QVX query information",
                 "ostrel query adaptstats\n</PRE>\r\n\r\n"},
        PageCase{"/rnwdevstats.htm", "Lanectl query information", "QVX query information",
                 "ostrel query devstats\n</PRE>\r\n\r\n"},
        PageCase{"/trace.htm", "QVX server trace", "QVX server trace",
                 "<P><A HREF=\"servnorm.htm\">start normal server trace</A></P>\r\n\r\n"},
        PageCase{"/gettrace.htm", "QVX server trace", "QVX Server Trace",
                 "<BR>RNWS TRACE NEXT ENTRY\n\r\n\r\n"},
        PageCase{"/servdet.htm", "QVX set server detailed trace", "QVX Set Server Detailed Trace",
                 "\r\n<BR>trace flags set to 0x000000FE\r\n\r\n"},
        PageCase{"/servnorm.htm", "QVX set server normal trace", "QVX Set Server Normal Trace",
                 "\r\n<BR>trace flags set to 0x0000004E\r\n\r\n"},
        PageCase{"/dtrace.htm", "QVX device driver trace", "QVX device driver trace",
                 "\r\n<BR>No driver trace available\r\n\r\n"}),
    [](const ::testing::TestParamInfo<PageCase>& row) {
        // GoogleTest accepts only letters, digits and underscores in the name of a parameterized
        // test, so the rest is dropped: "/detail00001.htm" becomes "detail00001htm".
        std::string name;
        for (const char* c = row.param.name; *c != '\0'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        // The name "/" has nothing left after the filter, and an empty test name is not allowed.
        return name.empty() ? std::string("index") : name;
    });

TEST_F(HttpPages, RequestLineFormsAndCaseOfTheName) {
    struct Row {
        std::string request;
        bool found;
    };
    // The HTTP version and the blank line may be missing, but the name has to match whole and in
    // case: a trailing dot, a capital letter or an empty name is not found. Those requests still
    // get a complete reply, which the header check in the loop makes sure of.
    const Row rows[] = {
        {"GET /status.htm HTTP/1.0\r\n\r\n", true},
        {"GET /status.htm", true}, // the name runs to the end of what arrived
        {"GET /status.htm\r\n\r\n", true},
        {"GET /Status.htm HTTP/1.0\r\n\r\n", false},
        {"GET /STATUS.HTM HTTP/1.0\r\n\r\n", false},
        {"GET /status.htm. HTTP/1.0\r\n\r\n", false},
        {"GET /Detail00001.htm HTTP/1.0\r\n\r\n", false},
        {"GET  HTTP/1.0\r\n\r\n", false},
    };
    for (const Row& row : rows) {
        Reply reply = Fetch(row.request);
        EXPECT_EQ(row.found, reply.found()) << row.request;
        EXPECT_FALSE(reply.header.empty()) << row.request;
    }
}

TEST_F(HttpPages, UnknownPageIsTheNotFoundReplyWithTheNameEscaped) {
    // The name holds the five characters that are escaped. Content-Length counts the escaped text,
    // so the single "<" adds the four bytes of "&lt;" to it.
    Reply reply = Get("/<b>x&\"'y");
    const std::string body = "<BR>HTML error 404, page /&lt;b&gt;x&amp;&quot;&#39;y not found.";
    EXPECT_EQ(Header404(body.size()) + body, reply.raw);
    EXPECT_TRUE(Logged("Request for unknown page"));
}

TEST_F(HttpPages, HeadersByteForByte) {
    char header[256];
    // The function returns the length without a terminator, and the string is built from exactly
    // that many bytes, so a wrong count fails as surely as a wrong text.
    int n = pi_http_header(header, sizeof header, 200, 1234, "\r\n");
    EXPECT_EQ(Header200(1234), std::string(header, static_cast<size_t>(n)));
    n = pi_http_header(header, sizeof header, 404, 56, "\r\n");
    EXPECT_EQ(Header404(56), std::string(header, static_cast<size_t>(n)));
    // Twenty bytes cannot hold the header. The result is then -1 and not a shortened header, which
    // a browser could not tell from the start of the page.
    EXPECT_EQ(-1, pi_http_header(header, 20, 200, 1, "\r\n"));
}

TEST_F(HttpPages, PageHitsCountEveryRequest) {
    int before = http_page_hits.load();
    Get("/trace.htm");
    Get("/nothing.htm");
    Reply status = Get("/status.htm");
    // Three hits are added: the trace page, the unknown page and the status page itself. A request
    // is therefore counted even when it ends in a 404, and before its own page is composed.
    EXPECT_NE(std::string::npos, status.body.find("<P>page hits    = " + std::to_string(before + 3) + "</P>"))
        << status.body;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

std::vector<int> sent_pieces;
// Notes the length of a piece and sends nothing. The 0 it returns counts as success, so the caller
// goes on to the next slice.
int RecordPiece(int, const char*, int length, int64_t) {
    sent_pieces.push_back(length);
    return 0;
}

struct SliceCase {
    int body;
    std::vector<int> pieces; // after the header
};

class PageSlices : public HttpPages, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(PageSlices, HeaderInOneSendThenTheBodyInSlices) {
    pi_http_send = RecordPiece;
    sent_pieces.clear();
    std::string body(static_cast<size_t>(GetParam().body), 'x');
    const char header[] = "HEADER";
    // The socket number 5 is just a value here, since the recording routine never touches it. The
    // return value counts the body alone: for 20000 bytes it is 20000, without the 6 of the
    // header.
    EXPECT_EQ(GetParam().body, pi_http_send_reply(5, header, 6, body.data(), GetParam().body));
    std::vector<int> expected = {6};
    expected.insert(expected.end(), GetParam().pieces.begin(), GetParam().pieces.end());
    EXPECT_EQ(expected, sent_pieces);
}

// The sizes sit around the slice of 8192 bytes: 20000 leaves a rest of 3616 after two slices, 8193
// leaves a single byte, and the exact multiples 8192 and 16384 must not be followed by an empty
// piece.
INSTANTIATE_TEST_SUITE_P(Sizes, PageSlices,
                         ::testing::Values(SliceCase{20000, {8192, 8192, 3616}}, SliceCase{8192, {8192}},
                                           SliceCase{8193, {8192, 1}}, SliceCase{100, {100}},
                                           SliceCase{16384, {8192, 8192}}));

// ---------------------------------------------------------------------------
// The device pages
// ---------------------------------------------------------------------------

std::vector<device_entry> FourRows() {
    // The common table of the device tests, one row for each way a line can look: model 10 with
    // parent, product and serial, model 18 marked as a test device, a row taken out of the list by
    // its config_state, and a path row with the bare defaults. Tests that need other values change
    // their own copy.
    std::vector<device_entry> rows;
    device_entry zqm = DriveRow(0);
    zqm.model = 10;
    std::snprintf(zqm.parent_name, sizeof zqm.parent_name, "\\\\.\\Scsi2:");
    std::snprintf(zqm.product_id, sizeof zqm.product_id, "ZQM1");
    std::snprintf(zqm.serial, sizeof zqm.serial, "SER0");
    rows.push_back(zqm);
    device_entry kt = DriveRow(1);
    kt.model = 18;
    kt.test_flag = 1;
    std::snprintf(kt.product_id, sizeof kt.product_id, "KT58800");
    rows.push_back(kt);
    device_entry gone = DriveRow(2);
    // With this state the row disappears from the device list but keeps its place in the table, so
    // later rows keep their numbers and its detail page still answers.
    gone.config_state = 1;
    rows.push_back(gone);
    rows.push_back(PathRow(0, 1));
    return rows;
}

TEST_F(HttpPages, DeviceListRowsColoursAndSerials) {
    // The page counts four devices but prints three lines, and the numbers go from 1 to 3 because
    // a line carries the index of its row. Model 10 comes in blue, model 18 in green, the path row
    // without colour. The word "serial" appears only for the row that has one.
    Publish(FourRows());
    Reply reply = Get("/devices.htm");
    const std::string expected =
        Title("QVX Server Device Status", "QVX Server Device Status") + "<P>device count = 4</P>" +
        "<FONT COLOR=\"blue\">" + DeviceLine(0, " \\\\.\\PhysicalDrive0 (\\\\.\\Scsi2:) ZQM1 serial SER0") +
        "</FONT>\r\n" + "<FONT COLOR=\"green\">" + DeviceLine(1, "Test-> \\\\.\\PhysicalDrive1 () KT58800") +
        "</FONT>\r\n" + DeviceLine(3, " \\\\.\\PhysicalDrive0Path1 () ") + "\r\n" + "\r\n";
    EXPECT_EQ(Header200(expected.size()) + expected, reply.raw);
}

TEST_F(HttpPages, DetailPageShowsEveryFieldOfTheRow) {
    std::vector<device_entry> rows = FourRows();
    device_entry& row = rows[3];
    row.model = 18;
    // This value makes the page open with the line that the device is not configured. The same
    // number is printed again at the end as the server config state.
    row.config_state = 2;
    row.open_state = 1;
    std::snprintf(row.product_id, sizeof row.product_id, "KT58800");
    std::snprintf(row.parent_name, sizeof row.parent_name, "\\\\.\\Scsi3:");
    std::snprintf(row.serial, sizeof row.serial, "75-ABC");
    row.capacity = 0x100000010ull; // shown whole
    row.conn_type = 9;             // beyond the list: unknown
    row.target_id = 0x1F;
    row.lun = 0;
    row.initiator_wwn = 0x5000ABCDEF012345ull;
    row.passthru_ok = 1;
    row.mpath_index = 4;
    row.mpath_path = 1;
    row.subsystem_id = 0xBEEF;
    row.port_id = 0x10200;
    // The count decides how many key lines follow: two here, one for each key filled in below.
    row.key_count = 2;
    // Keys are printed byte by byte in the order they lie in memory. The first byte 0x01 becomes
    // the leading digits, whereas reading the eight bytes as a little-endian number would turn the
    // key round.
    const uint8_t key0[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t key1[8] = {0xA0, 0, 0, 0, 0, 0, 0, 0xFF};
    std::memcpy(row.keys[0], key0, 8);
    std::memcpy(row.keys[1], key1, 8);
    Publish(rows);
    Reply reply = Get("/detail00003.htm");
    const std::string expected = Title("QVX Device Status Detail", "QVX Server Device Status Detail") +
                                 "<TT>"
                                 "<BR>device NOT configured..........."
                                 "<BR>device number................... 3"
                                 "<BR>model........................... KT58800"
                                 "<BR>device product id............... KT58800"
                                 "<BR>device name..................... \\\\.\\PhysicalDrive0Path1"
                                 "<BR>parent name..................... \\\\.\\Scsi3:"
                                 "<BR>unit serial number.............. 75-ABC"
                                 "<BR>capacity in sectors............. 4294967312"
                                 "<BR>connection type................. *unknown*"
                                 "<BR>target id....................... 0x1F"
                                 "<BR>lun id.......................... 0x0"
                                 "<BR>initiator world wide name....... 0x5000ABCDEF012345"
                                 "<BR>SCSI passthru available?........ yes"
                                 "<BR>QVX device?..................... yes"
                                 "<BR>QVX device index................ 4"
                                 "<BR>QVX device path number.......... 1"
                                 "<BR>subsystem identifier............ 0x0000BEEF"
                                 "<BR>Port identifier................. 0x00010200"
                                 "<BR>Registration key count.......... 2"
                                 "<BR>key............................. 0x0102030405060708"
                                 "<BR>key............................. 0xA0000000000000FF"
                                 "<BR>server open state............... 1"
                                 "<BR>server config state............. 2"
                                 "</TT>\r\n";
    EXPECT_EQ(Header200(expected.size()) + expected, reply.raw);
}

TEST_F(HttpPages, DetailPageSaysACapacityNoPathAnsweredIsUnknown) {
    std::vector<device_entry> rows = FourRows();
    // Zero is the one value shown as unknown. The other two rows guard the width of the test and
    // of the print: 0x100000000 must not be taken for zero by its low half, and the largest 64-bit
    // value must not come out as -1.
    rows[1].capacity = 0;
    rows[2].capacity = 0x100000000ull; // known, though its low 32 bits are 0
    rows[3].capacity = ~0ull;
    Publish(rows);
    EXPECT_NE(std::string::npos,
              Get("/detail00001.htm").raw.find("<BR>capacity in sectors............. unknown<BR>"));
    EXPECT_NE(std::string::npos,
              Get("/detail00002.htm").raw.find("<BR>capacity in sectors............. 4294967296<BR>"));
    EXPECT_NE(
        std::string::npos,
        Get("/detail00003.htm").raw.find("<BR>capacity in sectors............. 18446744073709551615<BR>"));
}

// What a disk says of itself (product and serial, and names built from the
// driver's) is text on the pages, never markup.
TEST_F(HttpPages, DeviceTextsAreShownAsText) {
    std::vector<device_entry> rows = FourRows();
    device_entry& row = rows[0];
    std::snprintf(row.dev_name, sizeof row.dev_name, "\\\\.\\<i>Drive'0");
    std::snprintf(row.parent_name, sizeof row.parent_name, "\\\\.\\Scsi\"2&");
    std::memcpy(row.product_id, "<b>&x\"'>>", sizeof row.product_id); // no NUL: all nine bytes
    std::snprintf(row.serial, sizeof row.serial, "</A><SCRIPT>alert(1)</SCRIPT>");
    Publish(rows);
    const std::string dev = "\\\\.\\&lt;i&gt;Drive&#39;0";
    const std::string parent = "\\\\.\\Scsi&quot;2&amp;";
    // The product field has no terminator, so the page has to stop at the field's size. The
    // expected text ends with the ninth character; reading on would put bytes of whatever lies
    // behind the field between it and the text that follows.
    const std::string product = "&lt;b&gt;&amp;x&quot;&#39;&gt;&gt;";
    const std::string serial = "&lt;/A&gt;&lt;SCRIPT&gt;alert(1)&lt;/SCRIPT&gt;";
    std::string list = Get("/devices.htm").body;
    EXPECT_NE(std::string::npos,
              list.find(DeviceLine(0, " " + dev + " (" + parent + ") " + product + " serial " + serial)))
        << list;
    std::string detail = Get("/detail00000.htm").body;
    for (const std::string& line :
         {"<BR>device product id............... " + product, "<BR>device name..................... " + dev,
          "<BR>parent name..................... " + parent, "<BR>unit serial number.............. " + serial})
        EXPECT_NE(std::string::npos, detail.find(line + "<BR>")) << line << "\n" << detail;
    // Finding the escaped text does not rule out a raw copy elsewhere on the page, so both pages
    // are also searched for the unescaped tags.
    for (const std::string& page : {list, detail}) {
        EXPECT_EQ(std::string::npos, page.find("<SCRIPT>")) << page;
        EXPECT_EQ(std::string::npos, page.find("<i>")) << page;
        EXPECT_EQ(std::string::npos, page.find("<b>")) << page;
    }
}

TEST_F(HttpPages, DetailNumberPicksTheRow) {
    struct Row {
        std::string request;
        int rows;
        // The text ends with the "<" of the next tag, so the whole number is compared: "2<" does
        // not match a row 21.
        const char* shown; // the row number line, or none with no rows
    };
    // With five rows, 4 is the last valid number and 5 the first beyond the table. A number out of
    // range, or none at all, falls back to row 0 and not to a 404. The digits are read even when
    // the ".htm" or the rest of the request line is missing.
    const Row cases[] = {
        {"GET /detail00007.htm HTTP/1.0\r\n\r\n", 5, "<BR>device number................... 0<"},
        {"GET /detail00002 HTTP/1.0\r\n\r\n", 5, "<BR>device number................... 2<"},
        {"GET /detail00002", 5, "<BR>device number................... 2<"},
        {"GET /detail00004.htm HTTP/1.0\r\n\r\n", 5, "<BR>device number................... 4<"},
        {"GET /detail00005.htm HTTP/1.0\r\n\r\n", 5, "<BR>device number................... 0<"},
        {"GET /detail HTTP/1.0\r\n\r\n", 5, "<BR>device number................... 0<"},
        {"GET /detail99999.htm HTTP/1.0\r\n\r\n", 5, "<BR>device number................... 0<"},
    };
    Publish(Drives(5));
    for (const Row& row : cases) {
        Reply reply = Fetch(row.request);
        EXPECT_TRUE(reply.found()) << row.request;
        EXPECT_NE(std::string::npos, reply.body.find(row.shown)) << row.request << reply.body;
    }
}

TEST_F(HttpPages, DetailWithNoRowsIsTheCleanPage) {
    Publish({});
    Reply reply = Get("/detail00000.htm");
    // The fallback to row 0 must not read a table without rows. Nothing is printed between the TT
    // tags, not even the configured line or a device number.
    const std::string expected =
        Title("QVX Device Status Detail", "QVX Server Device Status Detail") + "<TT></TT>\r\n";
    EXPECT_EQ(Header200(expected.size()) + expected, reply.raw);
}

TEST_F(HttpPages, SubsystemListNamesTheTypes) {
    std::vector<device_entry> rows;
    // Three rows but two different identifiers: the first and third share 0xA1 and make one
    // subsystem, so the merge yields two entries.
    const std::pair<int, uint32_t> models[] = {{10, 0xA1}, {18, 0xB2}, {10, 0xA1}};
    for (size_t i = 0; i < std::size(models); ++i) {
        device_entry row = DriveRow(static_cast<int>(i));
        row.model = models[i].first;
        row.subsystem_id = models[i].second;
        rows.push_back(row);
    }
    Publish(rows);
    // The third entry is written by hand after Publish has built the first two. It starts as a
    // copy so that the fields not set here hold sensible values, and it becomes visible through
    // the raised count. Its utility_row of 1 is an index into the device table, which is why the
    // page names PhysicalDrive1.
    subsystems[2] = subsystems[1];
    subsystems[2].type = 17; // none the census makes
    subsystems[2].identifier = 0xC3;
    subsystems[2].utility_row = 1;
    subsystem_count = 3;
    Reply reply = Get("/subsys.htm");
    const std::string expected = Title("Subsystem information", "QVX Subsystem Information") +
                                 "<TT><P>subsystem count = 3</P>"
                                 "<BR># 0 ZQM serial 0x000000A1"
                                 "<BR># 1 KT58800 serial 0x000000B2"
                                 "<BR># 2 *unknown* serial 0x000000C3"
                                 "<BR>----utility device \\\\.\\PhysicalDrive1"
                                 "</TT>\r\n\r\n";
    EXPECT_EQ(Header200(expected.size()) + expected, reply.raw);
}

TEST_F(HttpPages, DetailModelNames) {
    // Model 10 reads "*ZQM*" here but plain "ZQM" in the subsystem list, so the two pages do not
    // share one spelling. Numbers without a name show "*unknown*".
    const std::pair<int, const char*> models[] = {
        {10, "*ZQM*"}, {18, "KT58800"}, {3, "*unknown*"}, {1, "*unknown*"}, {2, "*unknown*"}};
    std::vector<device_entry> rows;
    for (size_t i = 0; i < std::size(models); ++i) {
        device_entry row = DriveRow(static_cast<int>(i));
        row.model = models[i].first;
        rows.push_back(row);
    }
    Publish(rows);
    for (size_t i = 0; i < std::size(models); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/detail%05zu.htm", i);
        Reply reply = Get(name);
        EXPECT_NE(std::string::npos, reply.body.find(std::string("<BR>model........................... ") +
                                                     models[i].second + "<"))
            << name;
    }
}

TEST_F(HttpPages, DeviceListOfThousandsOfRowsArrivesWhole) {
    // The texts of each row are filled to one byte short of their fields, and the colour and test
    // mark lengthen the line further, so that the page outgrows the smallest buffer.
    constexpr int kRows = 5000;
    std::vector<device_entry> rows;
    for (int i = 0; i < kRows; ++i) {
        device_entry row{};
        row.model = 18;
        row.test_flag = 1;
        // One byte is left out of each field: the row starts zeroed, so that byte stays as the
        // terminator.
        std::memset(row.dev_name, 'd', sizeof row.dev_name - 1);
        std::memset(row.parent_name, 'p', sizeof row.parent_name - 1);
        std::memset(row.product_id, 'K', sizeof row.product_id - 1);
        std::memset(row.serial, 's', sizeof row.serial - 1);
        rows.push_back(row);
    }
    Publish(rows);
    Reply reply = Get("/devices.htm");
    ASSERT_TRUE(reply.found());
    EXPECT_GT(reply.body.size(), PI_HTTP_PAGE_MIN); // more than the smallest buffer holds
    EXPECT_EQ(Header200(reply.body.size()), reply.header);
    size_t lines = 0;
    for (size_t at = reply.body.find("<BR># "); at != std::string::npos;
         at = reply.body.find("<BR># ", at + 1))
        ++lines;
    EXPECT_EQ(static_cast<size_t>(kRows), lines);
    // The line of row 4999 is looked for by itself, because a page cut off near its end could
    // still have a header that matches its shortened body.
    EXPECT_NE(std::string::npos, reply.body.find(DeviceLine(kRows - 1, "Test-> ")));
    // Eleven bytes are the seven of the closing FONT tag plus two line ends, one for the row and
    // one for the page.
    EXPECT_EQ("</FONT>\r\n\r\n", reply.body.substr(reply.body.size() - 11));
}

// ---------------------------------------------------------------------------
// The index and the trace pages
// ---------------------------------------------------------------------------

TEST_F(HttpPages, WithoutTheDriverInterfaceTheIndexLacksItsPagesWhichStillAnswer) {
    const char* const driver_pages[] = {"rnwstat.htm", "dtrace.htm"};
    // The switch affects the links of the index, not the pages behind them: at 0 the links are
    // gone, yet both pages still answer 200 when asked for by name.
    for (int on : {1, 0}) {
        driver_interface = on;
        Reply index = Get("/");
        ASSERT_TRUE(index.found());
        EXPECT_NE(std::string::npos, index.body.find("<BR>Server OS = WIN2000<P>Status options:<P>"));
        for (const char* page : driver_pages) {
            EXPECT_EQ(on == 1, index.body.find(std::string("HREF=\"") + page) != std::string::npos) << page;
            EXPECT_TRUE(Get(std::string("/") + page).found()) << page;
        }
    }
}

TEST_F(HttpPages, SetTracePagesSetTheWordAndNormalIncludesConsole) {
    Reply detailed = Get("/servdet.htm");
    EXPECT_NE(std::string::npos, detailed.body.find("<BR>trace flags set to 0x000000FE"));
    // After the detailed page only the request bits are compared, so other bits in the word do not
    // matter. After the normal page the whole word has to be 0x4E.
    EXPECT_EQ(0xFEu, TraceWord() & PI_TRACE_REQUEST_BITS);
    Reply normal = Get("/servnorm.htm");
    EXPECT_NE(std::string::npos, normal.body.find("<BR>trace flags set to 0x0000004E"));
    EXPECT_EQ(0x4Eu, TraceWord());
}

TEST_F(HttpPages, SetTracePagesRefuseAForeignSender) {
    for (const char* page : {"/servdet.htm", "/servnorm.htm"}) {
        // Read anew for each page, just before the request, so that a change made by either
        // refused page is seen. The refusal has the same bytes as the reply for an unknown page;
        // the reason and the sender go to the log.
        const uint32_t before = TraceWord();
        Reply reply = Get(page, kForeignPeer);
        const std::string body = std::string("<BR>HTML error 404, page ") + page + " not found.";
        EXPECT_EQ(Header404(body.size()) + body, reply.raw);
        EXPECT_EQ(before, TraceWord()) << page;
        EXPECT_TRUE(Logged(std::string("page ") + page + " refused to sender " + kForeignPeer)) << page;
    }
    // Every other page stays open to a foreign sender.
    EXPECT_TRUE(Get("/trace.htm", kForeignPeer).found());
}

TEST_F(HttpPages, AgentTracePageEndsWithTheMarkerAndRestoresTheWord) {
    pi_debug("a line the page shows %d", 4711);
    const uint32_t before = TraceWord();
    // Makes sure tracing bits are on beforehand. If the word were empty, finding it equal after
    // the page would not show that the page had restored anything.
    ASSERT_NE(0u, before & DD_TRACE_COMMON);
    Reply reply = Get("/gettrace.htm");
    ASSERT_TRUE(reply.found());
    EXPECT_EQ(0u, reply.body.rfind(Title("QVX server trace", "QVX Server Trace") + "\r\n<BR>", 0));
    EXPECT_NE(std::string::npos, reply.body.find("a line the page shows 4711\n<BR>"));
    const std::string marker = "<BR>RNWS TRACE NEXT ENTRY\n\r\n\r\n";
    EXPECT_EQ(marker, reply.body.substr(reply.body.size() - marker.size()));
    EXPECT_EQ(before, TraceWord());
    // Read, not emptied: the line is still there for the next reader.
    EXPECT_NE(std::string::npos, Get("/gettrace.htm").body.find("a line the page shows 4711"));
}

TEST_F(HttpPages, AgentTracePageShowsEachLineAsText) {
    // The line is written to the trace with its markup as it is. The escaping belongs to the page,
    // which has to do it for each line it copies out.
    pi_debug("a sender wrote %s", "<script>alert(1)</script>&\"'");
    Reply reply = Get("/gettrace.htm");
    ASSERT_TRUE(reply.found());
    EXPECT_EQ(std::string::npos, reply.body.find("<script>"));
    EXPECT_NE(std::string::npos,
              reply.body.find("a sender wrote &lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39;\n<BR>"))
        << reply.body.substr(reply.body.size() > 2000 ? reply.body.size() - 2000 : 0);
}

// Trace pages at once, and set-trace pages among them: each copy pauses and
// restores the word as one step, so the trace never stays paused, and a word
// a set page wrote is never replaced by one a copy saved before it.
TEST_F(HttpPages, ConcurrentTracePagesLeaveTheTraceRunning) {
    constexpr int kRounds = 10;
    constexpr int kCopies = 6;
    constexpr int kSets = 2;
    // Normal trace prints each line on the console: kept out of the output.
    testing::internal::CaptureStdout();
    for (int round = 0; round < kRounds; ++round) {
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_SET_FLAGS;
        // A starting word that neither page writes. If a copy saved 0xCC, a set page then wrote
        // 0x4E and the copy put back what it had saved, the round would end at 0xCC and fail the
        // check.
        args.flags = 0xCC;
        ASSERT_EQ(0, pi_trace_control(&args));
        std::vector<std::thread> readers;
        for (int i = 0; i < kCopies + kSets; ++i)
            readers.emplace_back([i] { Get(i < kSets ? "/servnorm.htm" : "/gettrace.htm"); });
        for (auto& reader : readers)
            reader.join();
        // The word is read after all threads of the round are joined, so no copy is still between
        // its pause and its restore.
        EXPECT_EQ(0x4Eu, TraceWord()) << "round " << round;
    }
    testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// The query pages
// ---------------------------------------------------------------------------

struct ToolCase {
    const char* label;
    const char* script; // none: no tool in the product folder
    int limit_ms;
    const char* content; // between "<PRE>" and "</PRE>"; %s is the command line
};

// Each row is one way the external command can behave, run through the same query page.
class QueryTool : public HttpPages, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(QueryTool, PageShowsWhatTheToolLeft) {
    const ToolCase& tool = GetParam();
    if (tool.script != nullptr)
        Tool(tool.script);
    else
        ::unlink((product_ + "ostrel").c_str());
    pi_query_limit_ms = tool.limit_ms;
    Reply reply = Get("/rnwdevice.htm");
    ASSERT_TRUE(reply.found());
    // The command line named in failure texts includes a redirection, but the tool never sees it:
    // the case that prints its argument count expects 2. The line is text for the reader and no
    // shell interprets it.
    std::string command_line = product_ + "ostrel query device > qvxcmd.out";
    std::string content = tool.content;
    size_t at = content.find("%s");
    if (at != std::string::npos)
        content.replace(at, 2, command_line);
    at = content.find("%p");
    if (at != std::string::npos)
        content.replace(at, 2, product_ + "ostrel");
    const std::string expected =
        Title("Lanectl query information", "QVX query information") + "<PRE>" + content + "</PRE>\r\n\r\n";
    EXPECT_EQ(expected, reply.body);
}

// A failure text stands directly before the output, with no separator, and output written before
// the failure is still shown. An empty output gets its own message even with exit code 0, and a
// missing tool gives both, with rc -1. The hanging tool ends with 137, which is 128 plus signal 9.
// Its exec makes sleep replace the shell, so the kill reaches the sleeping process itself.
INSTANTIATE_TEST_SUITE_P(
    Tools, QueryTool,
    ::testing::Values(ToolCase{"ArgumentsWithoutAShell", "#!/bin/sh\necho \"$# [$0] [$1] [$2]\"\n",
                               PI_QUERY_LIMIT_MS, "2 [%p] [query] [device]\n"},
                      ToolCase{"ErrorsInTheFileToo", "#!/bin/sh\necho out\necho err >&2\n", PI_QUERY_LIMIT_MS,
                               "out\nerr\n"},
                      ToolCase{"NonzeroExit", "#!/bin/sh\necho partial\nexit 3\n", PI_QUERY_LIMIT_MS,
                               "%s failed rc 3partial\n"},
                      ToolCase{"OutputShownAsText", "#!/bin/sh\necho '<b>Disk & \"1\"</b>'\n",
                               PI_QUERY_LIMIT_MS, "&lt;b&gt;Disk &amp; &quot;1&quot;&lt;/b&gt;\n"},
                      ToolCase{"NoOutput", "#!/bin/sh\nexit 0\n", PI_QUERY_LIMIT_MS, "ostrel command failed"},
                      ToolCase{"NoTool", nullptr, PI_QUERY_LIMIT_MS, "%s failed rc -1ostrel command failed"},
                      ToolCase{"HangingToolKilledAtTheLimit", "#!/bin/sh\necho started\nexec sleep 1000\n",
                               300, "%s failed rc 137started\n"}),
    [](const ::testing::TestParamInfo<ToolCase>& row) { return std::string(row.param.label); });

TEST_F(HttpPages, QueryOutputLongerThanOnePieceIsShownWhole) {
    // Each line is 301 bytes with its line end, so the page has to carry 903 bytes in order, with
    // nothing lost or doubled where one piece meets the next.
    std::string line(300, 'q');
    Tool("#!/bin/sh\nfor i in 1 2 3; do echo " + line + "; done\n");
    Reply reply = Get("/rnwadapter.htm");
    EXPECT_NE(std::string::npos, reply.body.find("<PRE>" + line + "\n" + line + "\n" + line + "\n</PRE>"));
}

TEST_F(HttpPages, QueryToolStartsWithNoSignalBlocked) {
    // The agent's threads block signals (as under the service dispatcher);
    // the page thread inherits the test thread's mask.
    Tool("#!/bin/sh\nexec grep SigBlk /proc/self/status\n");
    // The script replaces itself with grep, and a signal mask survives exec, so the SigBlk line
    // shows the mask the tool was started with. A tool that inherited a blocked SIGTERM could not
    // be stopped by that signal.
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &saved));
    Reply reply = Get("/rnwdevice.htm");
    // The mask is put back before the check, so the test thread leaves with its own mask whether
    // or not the check holds.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_NE(std::string::npos, reply.body.find("<PRE>SigBlk:\t0000000000000000\n</PRE>")) << reply.body;
}

TEST_F(HttpPages, ProductFolderIsTheConfigurationFilesOrTheExecutables) {
    char folder[256];
    pi_product_folder(folder, sizeof folder);
    EXPECT_EQ(product_, folder);
    // An empty path stands for an agent without a configuration file. The folder is then that of
    // the running executable.
    config_path[0] = '\0';
    pi_product_folder(folder, sizeof folder);
    // Zeroed, and filled to one byte less than its size, because readlink does not write a
    // terminator.
    char executable[256] = {};
    ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
    std::string expected = executable;
    EXPECT_EQ(expected.substr(0, expected.rfind('/') + 1), folder);
}

TEST_F(HttpPages, ConcurrentQueryPagesEachShowTheirOwnOutput) {
    // The pause between the two lines makes the three runs overlap. If they shared one output
    // file, a page would show another command's lines or only part of its own.
    Tool("#!/bin/sh\necho \"begin $2\"\nsleep 0.2\necho \"end $2\"\n");
    const std::string names[] = {"/rnwdevice.htm", "/rnwadapter.htm", "/rnwdevstats.htm"};
    const std::string words[] = {"device", "adapter", "devstats"};
    Reply replies[3];
    // Each thread gets its index by value, because the loop variable moves on, and writes to its
    // own element of replies. That needs no lock, as the elements are read after the joins.
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] { replies[i] = Get(names[i]); });
    for (auto& reader : readers)
        reader.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(std::string::npos,
                  replies[i].body.find("<PRE>begin " + words[i] + "\nend " + words[i] + "\n</PRE>"))
            << replies[i].body;
}

// ---------------------------------------------------------------------------
// On a machine: the driver's trace and the path-administration command
// ---------------------------------------------------------------------------

class HttpPagesMachine : public hosttest::SuiteSimhost<HttpPages> {
protected:
    // Asks the driver itself for its trace state, past the agent, so the tests can compare it
    // before and after a page. False means that the control device did not open or the request
    // failed, and then args must not be used.
    static bool DriverTrace(DD_TRACE_ARGS* args) {
        HANDLE control = CreateFileA(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (control == INVALID_HANDLE_VALUE)
            return false;
        std::memset(args, 0, sizeof *args);
        args->command = DD_TRACE_GET_FLAGS;
        // DeviceIoControl needs a place for the returned size when no OVERLAPPED is given, even
        // though the value is not used here.
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(control, DD_IOC_TRACE_COMMAND, args, sizeof *args, args, sizeof *args,
                                  &returned, nullptr);
        CloseHandle(control);
        return ok != 0;
    }
};

TEST_F(HttpPagesMachine, DriverTracePageEndsWithTheMarkerAndLeavesTheTrace) {
    // The census makes the driver work, and that leaves entries in its trace. The assertion on
    // entry_count below checks this first, since an empty trace would not end with the marker.
    ASSERT_EQ(0, ps_get_devices());
    DD_TRACE_ARGS before{};
    ASSERT_TRUE(DriverTrace(&before));
    ASSERT_GT(before.entry_count, 0u);
    Reply reply = Get("/dtrace.htm");
    ASSERT_TRUE(reply.found());
    EXPECT_EQ(0u, reply.body.rfind(Title("QVX device driver trace", "QVX device driver trace") +
                                       "\r\n<BR>current size of trace = ",
                                   0))
        << reply.body.substr(0, 300);
    const std::string marker = "<BR>MLAN TRACE NEXT ENTRY\n\r\n\r\n";
    ASSERT_GE(reply.body.size(), marker.size());
    EXPECT_EQ(marker, reply.body.substr(reply.body.size() - marker.size()));
    // Equal flags show that the page left no pause behind. The total may have grown meanwhile,
    // because new entries can arrive while the page is built, so it is compared with "at least"
    // and not for equality.
    DD_TRACE_ARGS after{};
    ASSERT_TRUE(DriverTrace(&after));
    EXPECT_EQ(before.flags, after.flags);
    EXPECT_GE(after.total_entries, before.total_entries); // read, not emptied
    EXPECT_GT(after.entry_count, 0u);
}

TEST_F(HttpPagesMachine, ConcurrentDriverTracePagesLeaveTheDriverTraceRunning) {
    ASSERT_EQ(0, ps_get_devices());
    DD_TRACE_ARGS before{};
    ASSERT_TRUE(DriverTrace(&before));
    // The pause bit has to be clear at the start. Otherwise flags that stay equal in each round
    // would only show that the trace stayed paused.
    ASSERT_EQ(0u, before.flags & DD_TRACE_PAUSE);
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> readers;
        for (int i = 0; i < 6; ++i)
            readers.emplace_back([] { EXPECT_TRUE(Get("/dtrace.htm").found()); });
        for (auto& reader : readers)
            reader.join();
        DD_TRACE_ARGS after{};
        ASSERT_TRUE(DriverTrace(&after));
        ASSERT_EQ(before.flags, after.flags) << "round " << round;
    }
}

TEST_F(HttpPagesMachine, DevicePageShowsTheCommandsOutput) {
    // The product folder of the build, where the command lives beside the agent.
    std::string tool = OSTREL_TOOL_PATH;
    // It is the folder part of this path that counts: it leads the page to the built command
    // instead of the script that SetUp wrote.
    std::snprintf(config_path, sizeof config_path, "%s/ostrelsrv.conf",
                  tool.substr(0, tool.rfind('/')).c_str());
    std::string expected;
    // Errors are joined to the output because the page shows both streams too.
    FILE* direct = ::popen((tool + " query device 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, direct);
    char piece[256];
    while (std::fgets(piece, sizeof piece, direct) != nullptr)
        expected += piece;
    // A failing command would put its "failed rc" text on the page before the output, and one that
    // prints nothing would be replaced by a message. Both are ruled out here, so that a mismatch
    // below points to the page.
    ASSERT_EQ(0, ::pclose(direct));
    ASSERT_FALSE(expected.empty());
    Reply reply = Get("/rnwdevice.htm");
    // The output is compared without escaping, so this holds as long as the command prints none of
    // the characters that the page escapes.
    EXPECT_NE(std::string::npos, reply.body.find("<PRE>" + expected + "</PRE>")) << reply.body;
}

} // namespace
