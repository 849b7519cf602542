// keyclear against a live machine: a simhost of each test's own (LUN data in
// memory), the tool run as a program with the script front end, its
// transcripts compared with the golden ones beside this file, and the
// storage's own view ("simctl reservations") as the truth.
//
//   Disk 0 is kt0, disk 1 kt1; path 0 of each is fc0 -> A0.
//   The second host ("peer") reaches the same LUNs through paths of its own.
#include "golden_transcript.h"
#include "clients.h"
#include "keyclear_test_support.h"
#include "simhost_process.h"

#include <cstdlib>
#include <fstream>

namespace resvman::testing {
namespace {

using hosttest::Program;
using hosttest::ProgramProcess;
using hosttest::SimhostProcess;
using hosttest::TempRoot;

// Drives the key tool against a simulated host and checks it from two sides: what the tool wrote
// and what the storage holds afterwards. The live fixture starts a host per test; scripts go
// through RunKeyclear to a fresh process of the tool, so dialog contents are lost between runs
// while registrations and reservations stay in the host. The transcript is compared with a golden
// file and picked apart by Has and KeyRows, and Console asks the storage. A derived fixture
// instead creates the dialog in the test's own process to read which controls are enabled.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void ExpectGolden(const std::string& name, const std::string& transcript) {
    golden::ExpectTranscript(KEYCLEAR_GOLDEN_DIR, "keyclear", name, transcript);
}

// keyclear --ui script on `machine` with the script on its standard input:
// its transcript (standard output and error), and its exit status.
std::string RunKeyclear(const std::string& machine, const std::string& script, int* status = nullptr) {
    // The script is put in a file so that the shell can redirect it to the tool's standard input.
    const std::string input = machine + "/keyclear-script.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool starts to read it.
    std::ofstream(input, std::ios::binary) << script;
    // The paths are passed as $0 and $1 instead of being pasted into the command, so blanks or
    // quotes in them need no escaping. With exec the tool takes the shell's place, and the exit
    // status waited for is its own.
    ProgramProcess tool(Program{{"/bin/sh", "-c", "exec \"$0\" --ui script < \"$1\"", KEYCLEAR_PATH, input},
                                {"OSTREL_MACHINE=" + machine}});
    // A caller that passes no status pointer expects success, and a non-zero exit then fails its
    // test here; a caller that passes one judges the status itself.
    const int exit = tool.WaitExit();
    if (status != nullptr)
        *status = exit;
    else
        EXPECT_EQ(exit, 0);
    return tool.Output();
}

// The texts of rows C and D as the n-th kShowKeyStore of a transcript
// listed them: "C0 ... C7 | D0 ... D7".
std::string KeyRows(const std::string& transcript, int n = 0) {
    std::string out;
    size_t at = 0;
    // n counts from 0, so n = 1 looks for the second listing. The search starts again one
    // character past the last match, or it would find the same one twice.
    for (int i = 0; i <= n; ++i) {
        at = transcript.find("> show 1005\n", at);
        if (at == std::string::npos)
            return "(no rows)";
        ++at;
    }
    // Sixteen boxes follow, C0 to C7 and then D0 to D7, in the order kShowKeyStore asks for them.
    for (int box = 0; box < 16; ++box) {
        const size_t open = transcript.find(" edit \"", at);
        if (open == std::string::npos)
            return "(cut short)";
        // The searched mark, from its leading blank to the opening quote, is 7 characters long, so
        // the value starts at open + 7 and runs up to the next quote.
        const size_t close = transcript.find('"', open + 7);
        out += (box == 0 ? "" : box == 8 ? " | " : " ") + transcript.substr(open + 7, close - open - 7);
        at = close;
    }
    return out;
}

// A running host with its storage in memory for each test. Tests find the machine through
// OSTREL_MACHINE, which SetUp sets for this process too, not just for the tool it starts.
class KeyclearLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // host_ is set before the readiness check because gtest runs TearDown even after a fatal
        // failure in SetUp, and TearDown uses it.
        host_ = std::make_unique<SimhostProcess>(root_.path(), std::vector<std::string>{"--memory"});
        ASSERT_TRUE(host_->WaitReady()) << host_->Output();
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
    }
    void TearDown() override { EXPECT_EQ(0, host_->Stop()) << host_->Output(); }

    std::string Keyclear(const std::string& script) { return RunKeyclear(root_.path(), script); }

    static std::string Console(const std::string& line) {
        std::string answer;
        // The answer is returned even when the command failed, so that the caller's own checks can
        // print it.
        EXPECT_TRUE(hosttest::Simctl(line, &answer)) << line << ": " << answer;
        return answer;
    }

    // Declared before host_ and therefore destroyed after it: the directory outlives the host that
    // works in it.
    TempRoot root_;
    std::unique_ptr<SimhostProcess> host_;
};

// The boxes of rows C and D, one "show" a box.
const char* const kShowKeyStore =
    "show 1005\nshow 1020\nshow 1022\nshow 1023\nshow 1024\nshow 1025\nshow 1026\nshow 1027\n"
    "show 1007\nshow 1035\nshow 1036\nshow 1037\nshow 1038\nshow 1039\nshow 1040\nshow 1041\n";

// Two runs of the tool share one host. The key 11 22 registered by the first run is what lets the
// second reserve and clear without registering, so their order matters.
TEST_F(KeyclearLiveTest, ReadRegisterReserveReadClear) {
    // Read Keys on a fresh path, Register Device with row B, Read Keys.
    const std::string first = Keyclear(std::string("settext 1002 0\nsettext 1003 0\n"
                                                   "pick 1000 0\nclick 3\n") +
                                       kShowKeyStore +
                                       "pick 1000 2\ntype 1006 11\ntype 1028 22\nclick 3\n"
                                       "pick 1000 0\nclick 3\n" +
                                       kShowKeyStore + "show 1016\nshow 1008\n");
    ExpectGolden("register", first);
    EXPECT_EQ(KeyRows(first), "0 0 0 0 0 0 0 0 | 0 0 0 0 0 0 0 0") << "a fresh path";
    EXPECT_EQ(KeyRows(first, 1), "0 0 0 1 0 0 0 8 | 11 22 0 0 0 0 0 0");
    // 78h is 120 bytes: the data lies 96 bytes into the reply and the parameter list is 24 bytes,
    // the 18h of the next line.
    EXPECT_TRUE(Has(first, "  [8] \"** REGISTER DEVICE ** \"\n"
                           "  [9] \"               Device Number: 0 Path Number: 0\"\n"
                           "  [10] \"Scsi status: 00h, Bytes returned: 78h, \"\n"
                           "  [11] \"Data buffer length: 18h\\n\\n\\n\"\n"
                           "  [12] \"Command Completed Successfully \"\n"))
        << first;
    // The data-out reply: the parameter list that was sent heads the dump.
    EXPECT_TRUE(Has(first, "\" 00  00  00  00  00  00  00  00  11  22  00  00  00  00  00  00\"")) << first;
    std::string registered = Console("reservations kt0");
    EXPECT_TRUE(Has(registered, "1 registration(s)")) << registered;
    // Just the first two boxes of row B were typed; the six left alone count as zero bytes and
    // fill up the 8-byte key.
    EXPECT_TRUE(Has(registered, "key 0x1122000000000000  local through fc0 -> A0")) << registered;

    // A session of its own: Read Keys, Reserve Device with row A, Read
    // Reservation, Clear.  No REGISTER ran, so CLEAR carries the reserve key.
    const std::string second = Keyclear(std::string("settext 1002 0\nsettext 1003 0\n"
                                                    "pick 1000 0\nclick 3\n"
                                                    "pick 1000 3\ntype 1001 11\ntype 1009 22\nclick 3\n"
                                                    "pick 1000 1\nclick 3\n") +
                                        kShowKeyStore + "pick 1000 4\nclick 3\nshow 1016\n");
    ExpectGolden("reserve-clear", second);
    // 18h is the SCSI status for a reservation conflict, which a reserve or clear with a key other
    // than the registered one would bring.
    EXPECT_FALSE(Has(second, "Scsi status: 18h")) << second;
    // Row C as Read Keys left it (generation 1, additional length 8), the
    // reservation's key in row D.
    EXPECT_EQ(KeyRows(second), "0 0 0 1 0 0 0 8 | 11 22 0 0 0 0 0 0") << second;
    // CLEAR drops the reservation and the registrations together, so both are looked up in the
    // storage.
    const std::string cleared = Console("reservations kt0");
    EXPECT_TRUE(Has(cleared, "0 registration(s)")) << cleared;
    EXPECT_TRUE(Has(cleared, "reservation: none")) << cleared;
}

TEST_F(KeyclearLiveTest, GroupOperationClearsEveryDeviceOfTheRange) {
    // The peer's keys on both disks and its reservation on disk 0 are what the group operation has
    // to get rid of, though the tool is never told the key BEEF.
    for (const char* lun : {"kt0", "kt1"})
        Console(std::string("peer register ") + lun + " BEEF");
    Console("peer pr-reserve kt0");
    // The first click on 1021 covers devices 0 to 1 on path 0 with row B's key. The second has its
    // range the wrong way round, 7 to 5, and the golden transcript records what the tool answers.
    const std::string transcript = Keyclear("type 1006 55\nclick 1017\nsettext 1018 0\nsettext 1019 1\n"
                                            "settext 1004 0\nclick 1021\nshow 1016\n"
                                            "settext 1018 7\nsettext 1019 5\nclick 1021\nshow 1016\n");
    ExpectGolden("group", transcript);
    for (const char* lun : {"kt0", "kt1"}) {
        const std::string view = Console(std::string("reservations ") + lun);
        EXPECT_TRUE(Has(view, "0 registration(s)")) << view;
        EXPECT_TRUE(Has(view, "reservation: none")) << view;
    }
}

// Registering succeeds beside the peer's key, but reserving must fail because the peer already
// holds the reservation.
TEST_F(KeyclearLiveTest, ReservationConflict) {
    Console("peer register kt0 BEEF");
    Console("peer pr-reserve kt0");
    const std::string transcript = Keyclear("settext 1002 0\nsettext 1003 0\n"
                                            "pick 1000 2\ntype 1006 11\nclick 3\n"
                                            "pick 1000 3\ntype 1001 11\nclick 3\nshow 1016\n");
    ExpectGolden("conflict", transcript);
    // The checks start at the reserve's own heading, since the register before it also logged a
    // status line and may have logged success.
    const size_t reserve = transcript.find("\"** RESERVE DEVICE ** \"");
    ASSERT_NE(reserve, std::string::npos) << transcript;
    EXPECT_TRUE(Has(transcript.substr(reserve), "Scsi status: 18h")) << transcript;
    EXPECT_FALSE(Has(transcript.substr(reserve), "Command Completed Successfully")) << transcript;
    // The refused command must also leave the peer's reservation in place.
    EXPECT_TRUE(Has(Console("reservations kt0"), "held by peer"));
}

TEST_F(KeyclearLiveTest, NumbersOutOfRange) {
    // The numbers come in neighbours, 5001 and 5000 for the device and 33 and 32 for the path,
    // with -1 below the range. The first click on 1017 enters group mode to try the group's path,
    // and the second returns to single mode, where 1002 and 1003 count again.
    const std::string transcript = Keyclear("settext 1002 5001\nsettext 1003 0\npick 1000 0\nclick 3\n"
                                            "settext 1002 0\nsettext 1003 33\nclick 3\n"
                                            "settext 1003 -1\nclick 3\nshow 1016\n"
                                            "click 1017\nsettext 1018 0\nsettext 1019 0\nsettext 1004 33\n"
                                            "click 1021\nshow 1016\n"
                                            "click 1017\nsettext 1003 32\nclick 3\n"
                                            "settext 1002 5000\nclick 3\nshow 1016\n");
    ExpectGolden("validation", transcript);
    // The golden file holds the answer to every attempt; this line makes sure that the system's
    // own error text is among them.
    EXPECT_TRUE(Has(transcript, "\"The parameter is incorrect.\\r\\n\\n\"")) << transcript;
}

// It uses no fixture because no host may run: the tool gets an empty directory as its machine,
// must log the failed open and still end normally.
TEST(KeyclearNoMachineTest, TheStatusLogSaysWhy) {
    TempRoot empty;
    // Starts as a value the test would reject, so the check below also proves that the status was
    // filled in.
    int status = -1;
    const std::string transcript =
        RunKeyclear(empty.path(), "show 1000\nshow 1016\npick 1000 0\nclick 3\n", &status);
    EXPECT_EQ(status, 0);
    ExpectGolden("no-machine", transcript);
    // Backslashes are doubled twice, once by C++ and once by the transcript, so this stands for
    // \\.\Ostrel. Error 2 is the Windows code for a file not found.
    EXPECT_TRUE(Has(transcript, "\"Error opening \\\\\\\\.\\\\Ostrel. Error: 2\\n\"")) << transcript;
}

// The enable states of the dialog in this process, on the live machine.
class KeyclearModesTest : public KeyclearLiveTest {
protected:
    // The host has to be up before Create, so that the dialog starts on a live machine.
    void SetUp() override {
        KeyclearLiveTest::SetUp();
        dialog_ = std::make_unique<CResvmanToolDlg>();
        dialog_->Create();
    }
    void TearDown() override {
        // The dialog goes first, while the host is still running.
        dialog_.reset();
        KeyclearLiveTest::TearDown();
    }

    // The ids among `ids` that are enabled.
    std::vector<int> Enabled(const std::vector<int>& ids) const {
        // The result keeps the order of `ids`, which lets tests compare it directly with an
        // expected list.
        std::vector<int> out;
        for (int id : ids) {
            if (dialog_->GetDlgItem(id)->IsWindowEnabled())
                out.push_back(id);
        }
        return out;
    }

    // The clipboard and the fake services are declared before the dialog so that they exist for
    // the whole of its life.
    uitest::ClipboardReset clipboard_;
    uitest::FakeServices services_;
    std::unique_ptr<CResvmanToolDlg> dialog_;
};

// Puts the single ids first and then eight ids for each row. Vectors compare in order, so an
// expected list must name its ids in the same order as the full list it is filtered from.
std::vector<int> Ids(std::initializer_list<int> singles, std::initializer_list<const int*> rows = {}) {
    std::vector<int> out(singles);
    for (const int* row : rows)
        out.insert(out.end(), row, row + 8);
    return out;
}

TEST_F(KeyclearModesTest, ModeSwitchAndCommandSelection) {
    // Every control whose state is watched. Single mode lacks the three group numbers; group mode
    // lacks device, path, command and row A, since it works with row B's key.
    const std::vector<int> all = Ids({IDC_DEVICE, IDC_PATH, IDC_COMMAND, IDC_EXECUTE, IDC_GROUP_CHECK,
                                      IDC_GROUP_FIRST, IDC_GROUP_LAST, IDC_GROUP_PATH, IDC_CLEAR_PR_KEYS},
                                     {kRowA, kRowB, kRowC, kRowD});
    const std::vector<int> single =
        Ids({IDC_DEVICE, IDC_PATH, IDC_COMMAND, IDC_EXECUTE, IDC_GROUP_CHECK, IDC_CLEAR_PR_KEYS},
            {kRowA, kRowB, kRowC, kRowD});
    const std::vector<int> group = Ids(
        {IDC_EXECUTE, IDC_GROUP_CHECK, IDC_GROUP_FIRST, IDC_GROUP_LAST, IDC_GROUP_PATH, IDC_CLEAR_PR_KEYS},
        {kRowB, kRowC, kRowD});
    auto* commands = static_cast<ui::ComboBox*>(dialog_->GetDlgItem(IDC_COMMAND));
    ASSERT_EQ(commands->GetCount(), 5);
    EXPECT_EQ(commands->GetLBText(0), "Read Persistent Reservation or Registraion Key");
    EXPECT_EQ(commands->GetLBText(4), "Clear Reservation");
    EXPECT_EQ(Enabled(all), single) << "at start";

    ASSERT_TRUE(dialog_->Click(IDC_GROUP_CHECK));
    EXPECT_EQ(Enabled(all), group) << "group mode";
    ASSERT_TRUE(dialog_->Click(IDC_GROUP_CHECK));
    EXPECT_EQ(Enabled(all), single) << "single mode again";

    const std::vector<int> noRowA =
        Ids({IDC_DEVICE, IDC_PATH, IDC_COMMAND, IDC_EXECUTE, IDC_GROUP_CHECK, IDC_CLEAR_PR_KEYS},
            {kRowB, kRowC, kRowD});
    const std::vector<int> noRowB =
        Ids({IDC_DEVICE, IDC_PATH, IDC_COMMAND, IDC_EXECUTE, IDC_GROUP_CHECK, IDC_CLEAR_PR_KEYS},
            {kRowA, kRowC, kRowD});
    // The state depends on earlier picks. Command 2 turns row A off and 3 turns row B off, each
    // giving the other row back, while 0, 1 and 4 change nothing: 0 leaves row A off after 2 but
    // row B off after 3.
    const struct {
        int pick;
        const std::vector<int>& enabled;
    } rows[] = {
        {2, noRowA}, {0, noRowA}, {1, noRowA}, {4, noRowA}, {3, noRowB}, {0, noRowB}, {2, noRowA},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pick);
        ASSERT_TRUE(dialog_->Pick(IDC_COMMAND, {row.pick}));
        EXPECT_EQ(Enabled(all), row.enabled);
    }
    // No box may have appeared yet, so the one expected below can come from the empty selection
    // alone.
    EXPECT_TRUE(BoxTexts(services_).empty());
    // No list entry stands for "nothing selected", so the test sets that state itself and calls
    // the handler directly.
    commands->SetCurSel(-1);
    dialog_->OnCbnSelchangeCommand();
    EXPECT_EQ(BoxTexts(services_), std::vector<std::string>{"Invalid selection"});
}

} // namespace
} // namespace resvman::testing
