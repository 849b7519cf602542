// Devices of the machine through the client library: opening and closing,
// control requests and their frames, the caller-buffer window, event
// handles, status mapping, disks, and a machine that misbehaves.

#include "win32_fixture.h"

#include "ddioctl.h"
#include "machine_protocol.h"
#include "machine_root.h"
#include "win32_internal.h"

#include <ntddscsi.h>
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace mp = machineproto;
using win32test::Answer;
using win32test::MachineTest;

// Drives the Win32 calls of the client library against a simulated machine and checks both ends of
// each exchange. A test starts the machine through the fixture, installs handlers for control
// codes, opens a device and makes its calls; a handler sees the decoded request and returns an
// Answer with status, output, information and window bytes. The machine also records the raw
// frames in order, the create frame of the first open being frame 0, which lets tests compare
// exact bytes or show that nothing was sent. Handlers capture locals of their test by reference,
// so those locals have to outlive the requests.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

HANDLE OpenDevice(const char* name) {
    return CreateFileA(name, kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

HANDLE OpenControl() {
    return OpenDevice("\\\\.\\Ostrel");
}

// Writes each UTF-16 unit low byte first, the order names have in a frame: 'O', 0x004F, becomes 4F
// 00.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// Takes the record's bytes as they lie in memory, padding included, so T has to be a plain record
// without pointers to owned data.
template <typename T> std::vector<uint8_t> BytesOf(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

// Widens through uintptr_t because the records and the frame header carry handles as 64-bit
// numbers.
uint64_t HandleValue(HANDLE h) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed decode
// the header that comes back proves nothing.
mp::RequestHeader DecodedHeader(const std::vector<uint8_t>& frame) {
    mp::Request request;
    EXPECT_EQ(mp::DecodeRequest(frame, &request), mp::Result::Ok);
    return request.header;
}

// An answer that echoes the request's input as its output.
Answer Echo(const mp::Request& request) {
    // The echo is cut to the request's outLen, since a reply with more output than the caller's
    // buffer holds is rejected by the library. A 4-byte input with an outLen of 0 gives an empty
    // output.
    Answer answer;
    answer.output.assign(request.input.begin(), request.input.end());
    answer.output.resize(std::min<size_t>(answer.output.size(), request.header.outLen));
    answer.information = answer.output.size();
    return answer;
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(MachineTest, OpeningTheControlDeviceSendsOneCreateAndClosingOneClose) {
    auto& machine = StartMachine();
    HANDLE h = OpenControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, nullptr);

    mp::RequestHeader create;
    create.op = mp::Op::Create;
    // 0xC0000000 is GENERIC_READ, 0x80000000, combined with GENERIC_WRITE, 0x40000000, as passed
    // by OpenDevice.
    create.accessOrCode = 0xC0000000;
    std::vector<uint8_t> name = Utf16Bytes(u"\\??\\Ostrel");
    create.inLen = static_cast<uint32_t>(name.size());
    ASSERT_EQ(machine.Frames().size(), 1u);
    EXPECT_EQ(machine.Frames()[0], mp::EncodeRequest(create, name, {}));

    EXPECT_TRUE(CloseHandle(h));
    mp::RequestHeader close;
    close.op = mp::Op::Close;
    ASSERT_EQ(machine.Frames().size(), 2u);
    EXPECT_EQ(machine.Frames()[1], mp::EncodeRequest(close, {}, {}));

    // Cleared first, so the error checked below must come from the second close and is not left
    // over from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(MachineTest, WithoutAMachineDevicesAreNotFound) {
    EXPECT_EQ(OpenControl(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A socket left behind by a machine that is gone.
    struct sockaddr_un addr;
    ASSERT_TRUE(simmachine::SocketAddress(simmachine::SocketPath(root_), &addr));
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // bind creates the socket's file, and closing the descriptor does not remove it. The path then
    // exists with nobody listening, which has to look the same to the caller as no path at all.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(s);
    SetLastError(0);
    EXPECT_EQ(OpenControl(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(MachineTest, UnknownNamesAreNotFoundAndRefusalsAreAccessDenied) {
    StartMachine();
    EXPECT_EQ(OpenDevice("\\\\.\\NoSuchDevice"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenDevice("\\\\.\\Denied"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(MachineTest, WideNamesOpenTheSameDevice) {
    auto& machine = StartMachine();
    // Share mode 0 here and the narrow name in OpenDevice make no difference to the name sent: the
    // same UTF-16 bytes are expected.
    HANDLE h = CreateFileW(u"\\\\.\\Ostrel", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    mp::Request request;
    std::vector<uint8_t> frame = machine.Frames()[0];
    ASSERT_EQ(mp::DecodeRequest(frame, &request), mp::Result::Ok);
    EXPECT_EQ(std::vector<uint8_t>(request.input.begin(), request.input.end()), Utf16Bytes(u"\\??\\Ostrel"));
    CloseHandle(h);
}

TEST_F(MachineTest, DevicesAreOpenedNeverCreated) {
    auto& machine = StartMachine();
    EXPECT_EQ(CreateFileA("\\\\.\\Ostrel", kReadWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // Repeated with FILE_FLAG_OVERLAPPED, so the refusal of CREATE_ALWAYS is checked with and
    // without that flag; the empty frame list covers both attempts.
    EXPECT_EQ(
        CreateFileA("\\\\.\\Ostrel", kReadWrite, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(machine.Frames().empty());
}

// ---------------------------------------------------------------------------
// Control requests

TEST_F(MachineTest, AControlRequestReadsItsInputBeforeItsOutputLandsInTheSameBuffer) {
    auto& machine = StartMachine();
    // The handler checks the values the caller put in, -1 and -7, before it answers with
    // DD_RC_SUCCESS and 3. If the library touched the shared buffer before sending, these checks
    // would fail.
    machine.OnIoctl(DD_IOC_GET_NUMBER_DEVICES, [](const mp::Request& request, int&) {
        Answer answer;
        DD_NUMBER_DEVICES in;
        EXPECT_EQ(request.input.size(), sizeof(in));
        std::memcpy(&in, request.input.data(), sizeof(in));
        EXPECT_EQ(in.result, -1);
        EXPECT_EQ(in.count, -7);
        DD_NUMBER_DEVICES out = {DD_RC_SUCCESS, 3};
        answer.output = BytesOf(out);
        answer.information = sizeof(out);
        return answer;
    });
    HANDLE h = OpenControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DD_NUMBER_DEVICES record = {-1, -7};
    // A value the call cannot leave by chance, so the size checked afterwards must have been
    // stored by it.
    DWORD returned = 0xDEAD;
    ASSERT_TRUE(DeviceIoControl(h, DD_IOC_GET_NUMBER_DEVICES, &record, sizeof(record), &record,
                                sizeof(record), &returned, nullptr));
    EXPECT_EQ(returned, sizeof(record));
    EXPECT_EQ(record.result, DD_RC_SUCCESS);
    EXPECT_EQ(record.count, 3);

    // A fresh copy of the input is needed for the comparison, because record now holds the answer.
    DD_NUMBER_DEVICES sent = {-1, -7};
    mp::RequestHeader expected;
    expected.op = mp::Op::Ioctl;
    expected.accessOrCode = DD_IOC_GET_NUMBER_DEVICES;
    expected.inLen = sizeof(sent);
    expected.outLen = sizeof(sent);
    EXPECT_EQ(machine.Frames()[1], mp::EncodeRequest(expected, BytesOf(sent), {}));
    CloseHandle(h);
}

TEST_F(MachineTest, UnknownControlCodesFailAsInvalidFunction) {
    StartMachine();
    HANDLE h = OpenControl();
    DWORD returned = 0;
    BYTE buffer[8] = {};
    EXPECT_FALSE(
        DeviceIoControl(h, 0x0022FFFC, buffer, sizeof(buffer), buffer, sizeof(buffer), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(h);
}

struct StatusCase {
    uint32_t status;
    DWORD error;
};

// Pairs of NTSTATUS and Win32 error, used twice: directly on the mapping function and again
// through a whole request. Several statuses share an error, as 0xC0000008 and 0xC0000024 both give
// 6, so the mapping cannot be reversed.
constexpr StatusCase kStatusCases[] = {
    {0xC000000D, 87},   {0xC0000023, 122},  {0xC00000BB, 50},  {0xC0000022, 5},    {0xC0000008, 6},
    {0xC0000024, 6},    {0xC0000010, 1},    {0xC0000002, 1},   {0x80000011, 170},  {0xC0000185, 1117},
    {0xC000009A, 1450}, {0xC00002B6, 1617}, {0xC000000E, 2},   {0xC000009D, 1167}, {0xC0000034, 2},
    {0x80000005, 234},  {0xC0000005, 998},  {0xC0000001, 317}, {0xC0000120, 995},  {0x80000001, 317},
    {0xC0000004, 24},   {0xC00000A3, 21},
};

TEST(StatusTable, EachStatusHasItsError) {
    EXPECT_EQ(win32sim::NtStatusToWin32Error(0), 0u);
    for (const StatusCase& c : kStatusCases)
        EXPECT_EQ(win32sim::NtStatusToWin32Error(c.status), c.error) << std::hex << c.status;
}

TEST_F(MachineTest, ARefusedRequestFailsWithTheMappedError) {
    auto& machine = StartMachine();
    // The handler captures this by reference and reads it for each request, so one handler serves
    // the whole table; it is atomic because the loop changes it between requests.
    std::atomic<uint32_t> status{0};
    machine.OnIoctl(DD_IOC_NOOP, [&](const mp::Request&, int&) {
        Answer answer;
        answer.status = status;
        // A count sent along with a refusal still reaches the caller, which is why returned is
        // expected to be 5 although each of these calls fails.
        answer.information = 5;
        return answer;
    });
    HANDLE h = OpenControl();
    // One handle goes through the whole table, so a refused request must leave the connection
    // usable for the next one.
    for (const StatusCase& c : kStatusCases) {
        status = c.status;
        DD_NUMBER_DEVICES record = {};
        DWORD returned = 0;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, DD_IOC_NOOP, &record, sizeof(record), &record, sizeof(record),
                                     &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        EXPECT_EQ(returned, 5u);
    }
    // An informational status is a success.
    status = 0x40000000;
    DWORD returned = 0;
    DD_NUMBER_DEVICES record = {};
    EXPECT_TRUE(DeviceIoControl(h, DD_IOC_NOOP, &record, sizeof(record), &record, sizeof(record), &returned,
                                nullptr));
    CloseHandle(h);
}

TEST_F(MachineTest, BufferOverflowDeliversTheOutputAndFailsWithMoreData) {
    auto& machine = StartMachine();
    machine.OnIoctl(DD_IOC_GET_ADAPTER_INFO, [](const mp::Request&, int&) {
        Answer answer;
        // 0x80000005 is a warning that still comes with data: the call returns FALSE, yet the 8
        // bytes and the count are delivered. A caller has to look at the error before it discards
        // the buffer.
        answer.status = 0x80000005;
        answer.output = {1, 0, 0, 0, 2, 0, 0, 0};
        answer.information = 8;
        return answer;
    });
    HANDLE h = OpenControl();
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof(out));
    DWORD returned = 0;
    EXPECT_FALSE(
        DeviceIoControl(h, DD_IOC_GET_ADAPTER_INFO, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[4], 2);
    EXPECT_EQ(out[8], 0xEE); // past the output: untouched
    CloseHandle(h);
}

TEST_F(MachineTest, ArgumentsTheLibraryRefusesNeverReachTheMachine) {
    auto& machine = StartMachine();
    HANDLE h = OpenControl();
    // Taken after the open, so any frame added by the refused calls below changes the count.
    size_t frames = machine.Frames().size();
    BYTE buffer[16] = {};
    DWORD returned = 0;
    OVERLAPPED overlapped = {};
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_NOOP, buffer, 8, buffer, 8, &returned, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // Without an OVERLAPPED, the pointer for the returned count is required; null there is a bad
    // parameter, not a bad buffer.
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_NOOP, buffer, 8, buffer, 8, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A null input with a size of 8 is treated as memory that cannot be read, hence ERROR_NOACCESS
    // and not the parameter error of the call before.
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_NOOP, nullptr, 8, buffer, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // A DIRECT buffer larger than a request can carry across.
    SCSI_PASS_THROUGH_DIRECT direct = {};
    direct.Length = sizeof(direct);
    direct.DataIn = SCSI_IOCTL_DATA_IN;
    // One byte over the window limit. The buffer behind it has just 16 bytes, but the expected
    // error is the one for size, not the one for access.
    direct.DataTransferLength = mp::kMaxWindow + 1;
    direct.DataBuffer = buffer;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &direct, sizeof(direct), &direct,
                                 sizeof(direct), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The input has its own limit, kMaxInput, again exceeded by a single byte; the buffer is fully
    // readable, so size is the sole reason to refuse it.
    std::vector<BYTE> big(mp::kMaxInput + 1);
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_NOOP, big.data(), static_cast<DWORD>(big.size()), nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x7770), DD_IOC_NOOP, buffer, 8, buffer, 8,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An event is a live handle of the wrong kind, and it gets the same error as the number
    // 0x7770, which names no handle here.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(event, DD_IOC_NOOP, buffer, 8, buffer, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    EXPECT_EQ(machine.Frames().size(), frames);
    CloseHandle(h);
}

TEST_F(MachineTest, RequestsOnOneHandleFromManyThreadsAreCarriedOneAtATime) {
    auto& machine = StartMachine();
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    machine.OnIoctl(DD_IOC_SET_PERF_DEVICE, [&](const mp::Request& request, int&) {
        // fetch_add returns the count before the addition, so a non-zero result means that another
        // handler call has not yet finished.
        if (inFlight.fetch_add(1) != 0)
            overlaps++;
        Answer answer = Echo(request);
        inFlight.fetch_sub(1);
        return answer;
    });
    HANDLE h = OpenControl();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each request carries its own number, for instance 3007 for thread 3 at step 7.
                // An answer handed to the wrong thread would then differ from what that thread
                // sent.
                int32_t value = t * 1000 + i;
                int32_t out = -1;
                DWORD returned = 0;
                if (!DeviceIoControl(h, DD_IOC_SET_PERF_DEVICE, &value, sizeof(value), &out, sizeof(out),
                                     &returned, nullptr) ||
                    out != value || returned != sizeof(out))
                    wrong++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(overlaps, 0);
    CloseHandle(h);
}

// ---------------------------------------------------------------------------
// The caller-buffer window

DD_TRACE_ARGS TraceArgs(int32_t command, const void* buffer, uint32_t length) {
    // Zeroes the whole record first, so fields not set here, such as bytes_reported, cross as 0.
    // The buffer's address is stored as a number, and the library has to find the buffer through
    // it.
    DD_TRACE_ARGS args = {};
    args.command = command;
    args.report_address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer));
    args.bytes_requested = length;
    return args;
}

TEST_F(MachineTest, TheTraceReportLandsInTheCallersBufferAndTheRestStaysBlank) {
    auto& machine = StartMachine();
    const std::string ring = "0001 path 2 online\n0002 path 3 dead\n";
    // Blanks fill the full window, so the handler can check that the caller's content crossed, and
    // the test can check that nothing past the report changed.
    std::vector<char> report(mp::kMaxWindow, ' ');
    machine.OnIoctl(DD_IOC_TRACE_COMMAND, [&](const mp::Request& request, int&) {
        Answer answer;
        const mp::RequestHeader& h = request.header;
        EXPECT_TRUE(h.hasWindow);
        EXPECT_EQ(h.window.addr, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(report.data())));
        EXPECT_EQ(h.window.len, mp::kMaxWindow);
        EXPECT_EQ(h.window.valid, 1u);
        EXPECT_EQ(request.window.size(), mp::kMaxWindow);
        EXPECT_TRUE(
            std::all_of(request.window.begin(), request.window.end(), [](uint8_t b) { return b == ' '; }));
        // The machine's copy of the buffer comes back whole, the ring at its start.
        answer.window.assign(request.window.begin(), request.window.end());
        std::copy(ring.begin(), ring.end(), answer.window.begin());
        DD_TRACE_ARGS args;
        std::memcpy(&args, request.input.data(), sizeof(args));
        // The two lines of ring are 19 and 17 characters long, so 36 is reported; the blanks that
        // follow in the window are not counted.
        args.bytes_reported = static_cast<uint32_t>(ring.size());
        answer.output = BytesOf(args);
        answer.information = sizeof(args);
        return answer;
    });
    HANDLE h = OpenControl();
    DD_TRACE_ARGS args = TraceArgs(DD_TRACE_REPORT_AND_CLEAR, report.data(), mp::kMaxWindow);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args), &returned,
                                nullptr));
    EXPECT_EQ(returned, sizeof(args));
    EXPECT_EQ(args.bytes_reported, ring.size());
    EXPECT_EQ(std::string(report.data(), ring.size()), ring);
    EXPECT_TRUE(std::all_of(report.begin() + static_cast<std::ptrdiff_t>(ring.size()), report.end(),
                            [](char c) { return c == ' '; }));
    CloseHandle(h);
}

TEST_F(MachineTest, APartialWindowIsWrittenFromTheBufferStart) {
    auto& machine = StartMachine();
    std::vector<char> report(4096, '.');
    machine.OnIoctl(DD_IOC_TRACE_COMMAND, [](const mp::Request&, int&) {
        Answer answer;
        // Three bytes answer a 4096-byte window. They replace the first three dots and leave the
        // rest, which gives "abc..", so a short window is neither padded nor refused.
        answer.window = {'a', 'b', 'c'};
        return answer;
    });
    HANDLE h = OpenControl();
    DD_TRACE_ARGS args = TraceArgs(DD_TRACE_REPORT, report.data(), 4096);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args), &returned,
                                nullptr));
    EXPECT_EQ(std::string(report.data(), 5), "abc..");
    CloseHandle(h);
}

TEST_F(MachineTest, CommandsWithoutAReportCarryNoWindow) {
    auto& machine = StartMachine();
    machine.OnIoctl(DD_IOC_TRACE_COMMAND, [](const mp::Request& request, int&) {
        EXPECT_FALSE(request.header.hasWindow);
        return Echo(request);
    });
    HANDLE h = OpenControl();
    // These three commands hand over no report buffer, so neither the address 0x10 nor the length
    // 100 may lead to a window or an error.
    for (int32_t command : {DD_TRACE_GET_FLAGS, DD_TRACE_SET_FLAGS, DD_TRACE_CLEAR}) {
        // A stale address in the record is not looked at.
        DD_TRACE_ARGS args = TraceArgs(command, reinterpret_cast<void*>(0x10), 100);
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args),
                                    &returned, nullptr));
    }
    // A record too short to hold the address carries nothing either.
    int32_t command = DD_TRACE_REPORT;
    DWORD returned = 0;
    EXPECT_TRUE(
        DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &command, sizeof(command), nullptr, 0, &returned, nullptr));
    CloseHandle(h);
}

TEST_F(MachineTest, AnUnreadableReportBufferTakesTheFaultRoad) {
    auto& machine = StartMachine();
    machine.OnIoctl(DD_IOC_TRACE_COMMAND, [](const mp::Request& request, int&) {
        Answer answer;
        EXPECT_TRUE(request.header.hasWindow);
        // A window marked not valid still crosses, without any bytes. The library leaves the
        // verdict to the machine, whose 0xC0000005 comes back as ERROR_NOACCESS.
        EXPECT_EQ(request.header.window.valid, 0u);
        EXPECT_TRUE(request.window.empty());
        answer.status = 0xC0000005; // the driver's probe of the address faulted
        return answer;
    });
    // PROT_NONE keeps the range reserved but unreadable, so its address is real and yet no byte of
    // it can be copied.
    void* guard = ::mmap(nullptr, 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    HANDLE h = OpenControl();
    DD_TRACE_ARGS args = TraceArgs(DD_TRACE_REPORT_AND_CLEAR, guard, 65536);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args), &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // A null address is just as unreadable.
    args = TraceArgs(DD_TRACE_REPORT, nullptr, 100);
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args), &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    CloseHandle(h);
    ::munmap(guard, 65536);
}

TEST_F(MachineTest, AReadOnlyReportBufferCannotBeWrittenBack) {
    auto& machine = StartMachine();
    machine.OnIoctl(DD_IOC_TRACE_COMMAND, [](const mp::Request& request, int&) {
        Answer answer;
        // The page can be read, so its bytes do cross; this handler then changes one and reports
        // no error. The failure the caller sees arises when the window is written back.
        answer.window.assign(request.window.begin(), request.window.end());
        answer.window[0] = 'x';
        return answer;
    });
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    HANDLE h = OpenControl();
    DD_TRACE_ARGS args = TraceArgs(DD_TRACE_REPORT, page, 4096);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args), &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // An anonymous mapping starts as zeroes, so a 0 here shows that the 'x' did not land.
    EXPECT_EQ(static_cast<const char*>(page)[0], 0);
    CloseHandle(h);
    ::munmap(page, 4096);
}

TEST_F(MachineTest, AReportBufferOverTheLimitIsRefusedBeforeSending) {
    auto& machine = StartMachine();
    HANDLE h = OpenControl();
    size_t frames = machine.Frames().size();
    // The buffer really has kMaxWindow + 1 bytes, so the refusal can only be about length. It is a
    // parameter error, and no frame is sent.
    std::vector<char> report(mp::kMaxWindow + 1, ' ');
    DD_TRACE_ARGS args = TraceArgs(DD_TRACE_REPORT, report.data(), mp::kMaxWindow + 1);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args), &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(machine.Frames().size(), frames);
    CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Event handles

struct KeptEvent {
    // -1 stands for no descriptor, both before a request and after one that brought none.
    std::atomic<int> fd{-1};
    mp::RequestHeader header;
};

// Builds a handler that stores the header and takes over the descriptor: setting fd to -1 leaves
// the copy in kept as the one to use, and the test closes it. kept must outlive the handler's last
// call.
win32test::Handler Keep(KeptEvent* kept) {
    return [kept](const mp::Request& request, int& fd) {
        kept->header = request.header;
        kept->fd = fd;
        fd = -1;
        return Answer();
    };
}

// Adds one to the event's 8-byte counter. ASSERT needs a void function, and a failure returns from
// here alone, so the calling test goes on.
void Signal(int fd) {
    uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof(one)), 8);
}

TEST_F(MachineTest, AnEventCrossesWithItsRequestAndTheMachineSignalsIt) {
    auto& machine = StartMachine();
    KeptEvent kept;
    machine.OnIoctl(PS_NDVM_SETEVENT, Keep(&kept));
    HANDLE h = OpenControl();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    DD_EVENT_HANDLE record = {HandleValue(event)};
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, PS_NDVM_SETEVENT, &record, sizeof(record), nullptr, 0, &returned, nullptr));
    ASSERT_GE(kept.fd, 0);
    EXPECT_TRUE(kept.header.hasDesc);
    EXPECT_EQ(kept.header.desc.value, HandleValue(event));
    EXPECT_EQ(kept.header.desc.manual, 0u);
    EXPECT_EQ(kept.header.desc.access, static_cast<uint32_t>(EVENT_ALL_ACCESS));

    // Sending the event must not signal it; otherwise the wait without a limit further down would
    // pass for the wrong reason.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The machine signals while this thread waits without a limit.
    std::thread machineSide([&] { Signal(kept.fd); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    machineSide.join();
    // Auto-reset: the wait took the signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A signal the machine takes back before anyone waits is gone.
    Signal(kept.fd);
    // Reading the counter through the machine's descriptor takes the signal away for this process
    // too, which shows that both sides use one object and not a copy.
    uint64_t count = 0;
    EXPECT_EQ(::read(kept.fd, &count, sizeof(count)), 8);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // And one this process sets, the machine sees.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(::read(kept.fd, &count, sizeof(count)), 8);
    ::close(kept.fd);
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(MachineTest, ManualResetAndStartupEventsCrossToo) {
    auto& machine = StartMachine();
    KeptEvent kept;
    machine.OnIoctl(DD_IOC_QVXSRV_STARTUP, Keep(&kept));
    HANDLE h = OpenControl();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DD_STARTUP_EVENT record = {};
    record.event_handle = HandleValue(event);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, DD_IOC_QVXSRV_STARTUP, &record, sizeof(record), &record, sizeof(record),
                                &returned, nullptr));
    ASSERT_GE(kept.fd, 0);
    EXPECT_EQ(kept.header.desc.manual, 1u);
    Signal(kept.fd);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    // A wait does not consume a manual-reset event, so the second wait, with no time allowed,
    // succeeds as well; the auto-reset event of the previous test times out at this point.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)); // stays signaled
    ::close(kept.fd);
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(MachineTest, AValueThatIsNoEventCrossesWithoutADescriptor) {
    auto& machine = StartMachine();
    KeptEvent kept;
    machine.OnIoctl(PS_WINDOWS_REGEVENT, Keep(&kept));
    HANDLE h = OpenControl();
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/ostrel-win32-file-XXXXXX";
    int tmp = ::mkstemp(path);
    ::close(tmp);
    HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A number that names nothing, zero, a file handle and the device handle itself. The request
    // goes through each time with no descriptor, so a value that is not an event is no error for
    // the library.
    for (uint64_t value : {uint64_t{0x12345678}, uint64_t{0}, HandleValue(file), HandleValue(h)}) {
        DD_EVENT_HANDLE record = {value};
        DWORD returned = 0;
        ASSERT_TRUE(
            DeviceIoControl(h, PS_WINDOWS_REGEVENT, &record, sizeof(record), nullptr, 0, &returned, nullptr));
        EXPECT_FALSE(kept.header.hasDesc);
        EXPECT_EQ(kept.fd, -1);
    }
    CloseHandle(file);
    ::unlink(path);
    CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Disks

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return out;
}

TEST_F(MachineTest, DisksReadAndWriteAtTheFilePointerInFrameSizedRequests) {
    auto& machine = StartMachine();
    HANDLE disk = OpenDevice("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    // 204800 bytes from offset 4096 end at 208896, and they are too many for a single frame, so
    // the library has to split the write.
    std::vector<uint8_t> data = Pattern(200 * 1024, 5);
    LARGE_INTEGER at;
    at.QuadPart = 4096;
    LARGE_INTEGER now;
    ASSERT_TRUE(SetFilePointerEx(disk, at, &now, FILE_BEGIN));
    EXPECT_EQ(now.QuadPart, 4096);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(disk, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
    EXPECT_EQ(done, data.size());
    std::vector<uint8_t> stored = machine.Disk();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin() + 4096));

    // Four writes of at most a frame each, at consecutive offsets.
    std::vector<std::vector<uint8_t>> frames = machine.Frames();
    ASSERT_EQ(frames.size(), 5u);
    uint64_t offset = 4096;
    // Frame 0 is the create, so the writes start at 1. Each must begin where the one before it
    // ended, which rules out gaps and overlaps.
    for (size_t i = 1; i < frames.size(); ++i) {
        mp::RequestHeader h = DecodedHeader(frames[i]);
        EXPECT_EQ(h.op, mp::Op::Write);
        EXPECT_EQ(h.offset, offset);
        EXPECT_LE(h.inLen, mp::kMaxInput);
        offset += h.inLen;
    }
    EXPECT_EQ(offset, 4096 + data.size());

    // The write left the pointer at its end, so it goes back to 4096 before the data is read
    // again.
    EXPECT_EQ(SetFilePointer(disk, 4096, nullptr, FILE_BEGIN), 4096u);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(ReadFile(disk, back.data(), static_cast<DWORD>(back.size()), &done, nullptr));
    EXPECT_EQ(done, back.size());
    EXPECT_EQ(back, data);
    // A move by zero from FILE_CURRENT changes nothing and reports the pointer, which must have
    // advanced by the whole read and not just by one frame.
    LARGE_INTEGER zero = {};
    ASSERT_TRUE(SetFilePointerEx(disk, zero, &now, FILE_CURRENT));
    EXPECT_EQ(now.QuadPart, static_cast<LONGLONG>(4096 + data.size()));
    CloseHandle(disk);
}

TEST_F(MachineTest, AnOverlappedOffsetPositionsADiskTransferAndSetsItsEvent) {
    StartMachine();
    HANDLE disk = OpenDevice("\\\\.\\PhysicalDrive0");
    std::vector<uint8_t> data = Pattern(1024, 9);
    OVERLAPPED overlapped = {};
    overlapped.Offset = 8192;
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(disk, data.data(), 1024, &done, &overlapped));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(overlapped.InternalHigh, 1024u);
    std::vector<uint8_t> back(1024);
    // The event is manual-reset and still signaled from the write. Without this reset, the last
    // wait would succeed even if the read never set it.
    ResetEvent(overlapped.hEvent);
    ASSERT_TRUE(ReadFile(disk, back.data(), 1024, &done, &overlapped));
    EXPECT_EQ(back, data);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(overlapped.hEvent);
    CloseHandle(disk);
}

TEST_F(MachineTest, ADiskRefusesWhatItCannotDo) {
    StartMachine();
    HANDLE disk = OpenDevice("\\\\.\\PhysicalDrive0");
    // The library offers no seek from the end of a disk, while a negative target gets its own
    // error, ERROR_NEGATIVE_SEEK.
    EXPECT_EQ(SetFilePointer(disk, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(SetFilePointer(disk, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    // Past the end of the machine's disk: its refusal comes back mapped.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(disk, 0, &high, FILE_BEGIN), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    BYTE sector[512];
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(disk, sector, sizeof(sector), &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(FlushFileBuffers(disk));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    CloseHandle(disk);
}

// ---------------------------------------------------------------------------
// A machine that misbehaves

TEST_F(MachineTest, AMachineThatHangsUpMidRequestLeavesTheHandleDisconnected) {
    auto& machine = StartMachine();
    machine.OnIoctl(DD_IOC_NOOP, [](const mp::Request&, int&) {
        Answer answer;
        answer.hangUp = true;
        return answer;
    });
    HANDLE h = OpenControl();
    DD_NUMBER_DEVICES record = {};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_NOOP, &record, sizeof(record), &record, sizeof(record), &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // A different code on the same handle fails in the same way: the disconnect belongs to the
    // handle, not to the request during which it happened. Closing the handle still succeeds.
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_GET_NUMBER_DEVICES, &record, sizeof(record), &record,
                                 sizeof(record), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(CloseHandle(h));
    // Other handles are not affected.
    HANDLE other = OpenControl();
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
}

TEST_F(MachineTest, AMalformedOrOversizedReplyIsNotTrusted) {
    auto& machine = StartMachine();
    machine.OnIoctl(DD_IOC_NOOP, [](const mp::Request&, int&) {
        Answer answer;
        answer.rawReply = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                           13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
        return answer;
    });
    machine.OnIoctl(DD_IOC_GET_NUMBER_DEVICES, [](const mp::Request&, int&) {
        Answer answer;
        answer.output.assign(64, 0xAB); // more than the caller's buffer
        answer.information = 64;
        return answer;
    });
    // Each code gets its own handle, so the disconnect caused by the first bad reply cannot stand
    // in for the second.
    for (uint32_t code : {DD_IOC_NOOP, DD_IOC_GET_NUMBER_DEVICES}) {
        HANDLE h = OpenControl();
        uint8_t out[8];
        std::memset(out, 0x11, sizeof(out));
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, code, out, sizeof(out), out, sizeof(out), &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        // The buffer was filled with 0x11, so this shows that none of the 0xAB bytes of the
        // 64-byte reply were copied, not even the 8 that would have fitted.
        EXPECT_EQ(out[0], 0x11);
        CloseHandle(h);
    }
}

TEST_F(MachineTest, TheMachineGoingAwayWhileAHandleIsOpenIsNoCrash) {
    StartMachine();
    HANDLE h = OpenControl();
    // Stopped between two calls, so the library learns of it on the next request. That request
    // reports a lost device, and CloseHandle has to succeed with no machine to answer it.
    StopMachine();
    DD_NUMBER_DEVICES record = {};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, DD_IOC_GET_NUMBER_DEVICES, &record, sizeof(record), &record,
                                 sizeof(record), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(CloseHandle(h));
}

} // namespace
