// wmiquery as an administrator runs it, against a live machine: the
// driver's WMI blocks per multipath disk, the repository commands, and the
// one-line failures.
#include "fake_provider.h"
#include "machine_root.h"
#include "simhost_process.h"

#include <com_internal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using LiveMachine = hosttest::SuiteSimhost<>;
using hosttest::Program;
using hosttest::ProgramProcess;

// Starts wmiquery as a new process for each Run, so what one run leaves for the next lies outside
// the program's memory.
class WmiqueryLiveTest : public LiveMachine {
protected:
    // wmiquery's exit status and everything it printed.
    std::pair<int, std::string> Run(std::vector<std::string> args) {
        args.insert(args.begin(), WMIQUERY_PATH);
        ProgramProcess p(Program{args, {"OSTREL_MACHINE=" + machine_->path()}});
        // The output is taken after the exit, when the program can add nothing more.
        int status = p.WaitExit();
        return {status, p.Output()};
    }

    // Counts overlapping matches too, as the search goes on one character after each hit: "aa" is
    // found twice in "aaa".
    static size_t CountOf(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// The default machine: four multipath disks of four paths each.
TEST_F(WmiqueryLiveTest, PolicyV2ListsEachDiskWithPolicy7AndFourPaths) {
    auto [status, out] = Run({"-n", "root\\wmi", "SELECT * FROM DSM_QueryLBPolicy_V2"});
    ASSERT_EQ(status, 0) << out;
    for (int disk = 0; disk < 4; ++disk) {
        // One unbroken piece of text, so it also fixes the order and indentation of the properties
        // and that the first path follows directly. For disk 2 it starts with
        // DSM_QueryLBPolicy_V2[2] and names MPIO_Disk2_0.
        std::string head = "DSM_QueryLBPolicy_V2[" + std::to_string(disk) +
                           "]\n"
                           "  InstanceName = \"MPIO_Disk" +
                           std::to_string(disk) +
                           "_0\"\n"
                           "  Active = True\n"
                           "  Version = 2\n"
                           "  LoadBalancePolicy = 7\n"
                           "  DSMPathCount = 4\n"
                           "  DSM_Paths = {\n"
                           "    DSM_Path_V2\n"
                           "      PathIdentifier = 1\n";
        EXPECT_NE(out.find(head), std::string::npos) << out;
    }
    // 4 disks times 4 paths give 16 entries. An identifier of 4 occurs once a disk, so 4 times;
    // the newline in the text keeps a longer number such as 40 from matching.
    EXPECT_EQ(CountOf(out, "    DSM_Path_V2\n"), 16u) << out;
    EXPECT_EQ(CountOf(out, "      PathIdentifier = 4\n"), 4u) << out;
    EXPECT_EQ(CountOf(out, "      PrimaryPath = 1\n"), 16u) << out;
    EXPECT_TRUE(out.ends_with("  }\n4 instances\n")) << out;
}

// An embedded object opens on the line after its property's name, indented
// under it: the HBA port's attributes, from the machine's export of its HBAs.
TEST_F(WmiqueryLiveTest, EmbeddedObjectsAreIndentedUnderTheirProperty) {
    auto [status, out] = Run({"-n", "root\\wmi", "SELECT * FROM MSFC_FibrePortHBAAttributes"});
    ASSERT_EQ(status, 0) << out;
    // The text stops at the opening brace of NodeWWN, so the test does not depend on that value.
    EXPECT_TRUE(out.starts_with("MSFC_FibrePortHBAAttributes[0]\n"
                                "  InstanceName = \"host2\"\n"
                                "  Active = True\n"
                                "  Attributes =\n"
                                "    MSFC_HBAPortAttributesResults\n"
                                "      NodeWWN = {"))
        << out;
    EXPECT_TRUE(out.ends_with("1 instances\n")) << out;
}

TEST_F(WmiqueryLiveTest, EveryBlockClassGivesOneInstancePerDisk) {
    struct Case {
        const char* className;
        const char* line; // a line each instance shows
    };
    // Each text must occur once in an instance, as the loop expects exactly 4 for the 4 disks.
    // DsmUniqueId is matched up to its value, which the test leaves open.
    const Case cases[] = {
        {"DSM_QueryLBPolicy", "  DSMPathCount = 4\n"},
        {"DSM_QuerySupportedLBPolicies", "  SupportedLBPoliciesCount = 1\n"},
        {"DSM_QuerySupportedLBPolicies_V2", "      LoadBalancePolicy = 7\n"},
        {"DSM_QueryUniqueId", "  DsmUniqueId = "},
        {"DSM_LB_Operations", "  Active = True\n"},
    };
    for (const Case& c : cases) {
        auto [status, out] = Run({"-n", "root\\wmi", std::string("SELECT * FROM ") + c.className});
        ASSERT_EQ(status, 0) << c.className << "\n" << out;
        EXPECT_EQ(CountOf(out, c.line), 4u) << c.className << "\n" << out;
        EXPECT_TRUE(out.ends_with("\n4 instances\n")) << out;
    }
    // The version 1 record has the short path entries.
    auto [status, out] = Run({"-n", "root\\wmi", "SELECT * FROM DSM_QueryLBPolicy"});
    // The newline after DSM_Path keeps the version 2 class name from matching. OptimizedPath must
    // be missing altogether, as it belongs to the version 2 entries.
    EXPECT_EQ(CountOf(out, "    DSM_Path\n"), 16u) << out;
    EXPECT_EQ(out.find("OptimizedPath"), std::string::npos) << out;
}

TEST_F(WmiqueryLiveTest, EveryFailureIsOneLineWithItsCodeAndCause) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    // Each text names the step that failed: a bad namespace shows at ConnectServer, an unknown
    // class at ExecQuery or, for watch, at GetObject. 0x80070002 is Win32 error 2, file not found,
    // as an HRESULT.
    const Case cases[] = {
        {{"-n", "root\\wmi", "SELECT * FROM No_Such_Class"},
         "wmiquery: ExecQuery: 0x80041010 (WBEM_E_INVALID_CLASS: no such class in the namespace)\n"},
        {{"SELECT Name FROM Win32_OstrelPerf"},
         "wmiquery: ExecQuery: 0x80041017 (WBEM_E_INVALID_QUERY: the query is not of the form \"SELECT * "
         "FROM "
         "CLASS\")\n"},
        {{"-n", "root\\nowhere", "SELECT * FROM X"},
         "wmiquery: ConnectServer: 0x8004100E (WBEM_E_INVALID_NAMESPACE: no such namespace)\n"},
        {{"watch", "No_Such_Class", "1"},
         "wmiquery: GetObject: 0x80041010 (WBEM_E_INVALID_CLASS: no such class in the namespace)\n"},
        {{"watch", "-n", "root\\wmi", "DSM_QueryLBPolicy", "1"},
         "wmiquery: AddEnum: 0x8004100C (WBEM_E_NOT_SUPPORTED: the class's provider does not offer this "
         "(watch "
         "needs a high-performance provider))\n"},
        {{"define", "/nonexistent/file.wmi"},
         "wmiquery: open: 0x80070002 (cannot open /nonexistent/file.wmi: No such file or directory)\n"},
        {{"undefine", "root\\cimv2", "No_Such_Class"},
         "wmiquery: UndefineClass: 0x80041002 (WBEM_E_NOT_FOUND: no such object)\n"},
    };
    for (const Case& c : cases) {
        auto [status, out] = Run(c.args);
        EXPECT_EQ(status, 1) << c.line;
        // Comparing the whole output also proves that nothing else was printed.
        EXPECT_EQ(out, c.line);
    }
}

// The driver's blocks need the machine: without one the failure says so.
// An empty root, and one where a killed machine left its socket file behind
// (bound, nobody listening): no machine runs at either.
TEST(WmiqueryTest, AQueryOfTheDriverWithoutAMachineSaysNoneRuns) {
    for (bool leftSocket : {false, true}) {
        hosttest::TempRoot root;
        if (leftSocket) {
            sockaddr_un address{};
            ASSERT_TRUE(simmachine::SocketAddress(simmachine::SocketPath(root.path()), &address));
            int sock = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            ASSERT_GE(sock, 0);
            // bind makes the socket file, and closing the descriptor does not remove it. What
            // remains is a path that exists but refuses connections, a different error from the
            // missing file of the first round; both must give the same message.
            ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
            ::close(sock);
        }
        ProgramProcess p(Program{{WMIQUERY_PATH, "-n", "root\\wmi", "SELECT * FROM DSM_QueryLBPolicy_V2"},
                                 {"OSTREL_MACHINE=" + root.path()}});
        EXPECT_EQ(p.WaitExit(), 1) << leftSocket;
        EXPECT_EQ(p.Output(), "wmiquery: ExecQuery: 0x80041001 (WBEM_E_FAILED: no machine is running at " +
                                  root.path() + " (start simhost, or set OSTREL_MACHINE))\n")
            << leftSocket;
    }
}

// define reads regular files of a sane size only: a device, a FIFO without
// a writer, a folder and a file past the limit are refused at once, each
// with its cause, before the repository is touched (so no machine is
// needed).  Each run is given five seconds.
TEST(WmiqueryTest, DefineRefusesWhatIsNoDefinitionFileAtOnce) {
    hosttest::TempRoot root;
    const std::string fifo = root / "pipe.wmi";
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = root / "folder.wmi";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string big = root / "big.wmi";
    std::ofstream(big) << "namespace root\\cimv2\n";
    // 64 << 20 is 67108864 bytes, the number in the message below. truncate extends the file
    // without writing data, and the file begins with a valid namespace line, so the size is what
    // gets it refused.
    ASSERT_EQ(::truncate(big.c_str(), off_t{64} << 20), 0);
    struct Case {
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        {"/dev/zero", "Not a regular file"},
        {fifo, "Not a regular file"},
        {folder, "Not a regular file"},
        {big, "67108864 bytes, more than the 1048576 a definition file may have"},
    };
    for (const Case& c : cases) {
        ProgramProcess p(Program{{WMIQUERY_PATH, "define", c.path}, {"OSTREL_MACHINE=" + root.path()}});
        std::atomic<bool> ended{false};
        // Kills the program after 500 steps of 10 ms. The flag is looked at in each step, so a
        // quick run costs about one step more, not five seconds.
        std::thread guard([&] {
            for (int i = 0; i < 500 && !ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!ended)
                ::kill(p.pid(), SIGKILL);
        });
        const int status = p.WaitExit();
        ended = true;
        // Joined before the checks: the thread uses p and ended, and destroying a std::thread that
        // is still joinable would end the test process.
        guard.join();
        EXPECT_EQ(status, 1) << c.path << " (-1: it hung or was killed)";
        // 0x8007000D is Win32 error 13, invalid data, as an HRESULT, which sets a refused file
        // apart from a missing one with 0x80070002.
        EXPECT_EQ(p.Output(), "wmiquery: open: 0x8007000D (cannot read " + c.path + ": " + c.cause + ")\n");
    }
}

TEST_F(WmiqueryLiveTest, DefineAndUndefineAClass) {
    std::string file = machine_->path() + "/test.wmi";
    std::ofstream(file) << "namespace root\\cimv2\n"
                           "class Test_Defined provider={0BADC0DE-0000-4000-8000-000000000002} hiperf\n"
                           "  key string Name\n"
                           "  uint64 ReadCount\n";
    auto [status, out] = Run({"define", file});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "Test_Defined defined in root\\cimv2\n");
    // Its provider is not registered: the class is there, its provider cannot be made.
    std::tie(status, out) = Run({"SELECT * FROM Test_Defined"});
    EXPECT_EQ(out,
              "wmiquery: ExecQuery: 0x80041013 (WBEM_E_PROVIDER_LOAD_FAILURE: the class's provider is not "
              "registered (regsvr MODULE) or its module cannot be loaded)\n");
    std::tie(status, out) = Run({"undefine", "root\\cimv2", "Test_Defined"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "Test_Defined undefined in root\\cimv2\n");
    // The same query fails differently now: before, the class was found and its provider was not;
    // after undefine, the class itself is gone.
    std::tie(status, out) = Run({"SELECT * FROM Test_Defined"});
    EXPECT_EQ(out,
              "wmiquery: ExecQuery: 0x80041010 (WBEM_E_INVALID_CLASS: no such class in the namespace)\n");

    std::ofstream(file) << "namespace root\\cimv2\nclass Bad\n  float F\n";
    std::tie(status, out) = Run({"define", file});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "wmiquery: ParseDefinitions: 0x80041021 (" + file + ", line 3: unknown type float)\n");
}

TEST_F(WmiqueryLiveTest, BadArgumentsPrintTheUsage) {
    // These are mistakes of form: nothing at all, an option without its value, a missing or
    // unusable count for watch, a missing file, surplus words and unknown options. Status 2 sets
    // them apart from failed operations, which give 1.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{},
                                                                               {"-n"},
                                                                               {"watch", "X"},
                                                                               {"watch", "X", "0"},
                                                                               {"watch", "X", "abc"},
                                                                               {"define"},
                                                                               {"a", "b"},
                                                                               {"--bogus"},
                                                                               {"-x", "SELECT * FROM X"},
                                                                               {"watch", "--n", "X", "1"}}) {
        auto [status, out] = Run(args);
        EXPECT_EQ(status, 2);
        // rfind with start 0 looks at position 0 alone, so this asks whether the output starts
        // with the usage.
        EXPECT_EQ(out.rfind("usage: wmiquery", 0), 0u) << out;
    }
}

} // namespace

namespace {

// watch: the tests' provider loaded by wmiquery from the machine's
// registry, one line per instance each second, keys first.
TEST_F(WmiqueryLiveTest, WatchPrintsEachInstanceEverySecond) {
    // A GUID as text is 36 characters and two braces, plus the closing zero: 39.
    char clsid[39];
    OstrelGuidToText(fakeprovider::CLSID_FakeProvider, clsid);
    // COM finds an in-process server's module in the default value of InprocServer32 under the
    // class's CLSID key.
    std::string key = std::string("SOFTWARE\\Classes\\CLSID\\") + clsid + "\\InprocServer32";
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    std::string module = TEST_PROVIDER_PATH;
    // The null name selects the default value. REG_SZ data includes its closing zero, hence size()
    // + 1.
    ASSERT_EQ(RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                             static_cast<DWORD>(module.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
    std::string file = machine_->path() + "/perf.wmi";
    // Count is declared before the key. The watch lines below must still show Name first, while
    // the query at the end lists the two in this order.
    std::ofstream(file) << "namespace root\\cimv2\n"
                        << "class Test_Perf provider=" << clsid << " hiperf\n"
                        << "  uint64 Count\n"
                        << "  key string Name\n";
    ASSERT_EQ(Run({"define", file}).first, 0);

    auto [status, out] = Run({"watch", "Test_Perf", "2"});
    ASSERT_EQ(status, 0) << out;
    // One digit is enough for the names 0 to 3 and the counts 1 and 2. regex_match needs the whole
    // line to fit, so a stray message in the output fails the test.
    std::regex line(R"(\d\d:\d\d:\d\d Test_Perf Name=(\d) Count=(\d))");
    std::vector<std::string> seen;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << out;
        seen.push_back(m[1].str() + ":" + m[2].str());
    }
    // Two rounds of four lines. A round is one refresh for the four instances together, so Count
    // is 1 throughout the first and 2 throughout the second.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:1", "1:1", "2:1", "3:1", "0:2", "1:2", "2:2", "3:2"}))
        << out;

    // And a query through the same provider.
    std::tie(status, out) = Run({"SELECT * FROM Test_Perf"});
    EXPECT_EQ(status, 0) << out;
    // Count is back to 0: this is a new process, in which the provider's refresh count starts
    // over, and a query does not raise it.
    EXPECT_NE(out.find("Test_Perf[3]\n  Count = 0\n  Name = \"3\"\n4 instances\n"), std::string::npos) << out;
}

} // namespace
