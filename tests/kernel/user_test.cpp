// User-mode callers: processes and their handles, the requests the I/O
// manager builds for them, the windows of their buffers, and the events they
// lend.
#include "io_fixture.h"

#include <simuser.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using iotest::Complete;
using iotest::IoTest;

constexpr ULONG kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA;

// Packs the fields as (0x8000 << 16) | (access << 14) | (function << 2) | method. Function 1,
// METHOD_BUFFERED (0) and FILE_READ_ACCESS (1) give 0x80000000 + 0x4000 + 4 = 0x80004004. The
// tests vary access and method because those bits alone tell the I/O manager which right to demand
// and how to pass the buffers.
ULONG Code(ULONG function, ULONG method, ULONG access) {
    return CTL_CODE(0x8000, function, method, access);
}

// What a device saw of one request.
struct Seen {
    // Major codes in order of arrival. The scalar fields below keep just the latest request that
    // set them, so a test that loops resets the whole struct before each call.
    std::vector<UCHAR> majors;
    KPROCESSOR_MODE mode = KernelMode;
    // Kept to compare with null. The bytes are copied into bufferBytes while the request is still
    // pending, since the buffer may be gone once it completes.
    PVOID systemBuffer = nullptr;
    std::vector<uint8_t> bufferBytes; // the system buffer as the driver found it
    ULONG inLength = 0;
    ULONG outLength = 0;
    // Set by reads and writes alone; a device control leaves offset and length as they were.
    ULONGLONG offset = 0;
    ULONG length = 0;
};

// Gives each test one live process and a way to drive a device through it. Device() installs the
// driver side, Open() and Ioctl() act as the caller, and seen_ carries what the driver side
// observed back to the test body.
class UserTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // The base fixture is set up first and taken down last, so the process lives wholly within
        // it.
        process_ = simk::CreateUserProcess(4242, 0);
    }

    void TearDown() override {
        // Ending the process closes the handles a test left open, which sends CLEANUP and CLOSE to
        // the device. That has to happen before the base fixture is taken down. A test that ends
        // the process itself sets process_ to null, because destroying the same process twice
        // stops the machine.
        simk::DestroyUserProcess(process_);
        for (PVOID object : kept_)
            ObDereferenceObject(object);
        IoTest::TearDown();
    }

    // A device that records each request and answers it with `answer`
    // (CREATE, CLEANUP and CLOSE succeed).
    PDEVICE_OBJECT Device(std::function<NTSTATUS(PIRP irp)> answer = nullptr, ULONG flags = 0) {
        // The handler copies `answer` but reaches seen_ through `this`. Recording is not
        // synchronised, so a device made here suits tests that send their requests from one
        // thread.
        PDEVICE_OBJECT device = MakeDevice(u"\\Device\\UserTest", [this, answer](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            seen_.majors.push_back(stack->MajorFunction);
            seen_.mode = irp->RequestorMode;
            if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                seen_.systemBuffer = irp->AssociatedIrp.SystemBuffer;
                seen_.inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
                seen_.outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
                // A buffered request uses one system buffer for both directions, as long as the
                // larger of the two lengths: 4 bytes in and 16 out give 16 bytes to copy. With no
                // system buffer, bufferBytes keeps its old content.
                const auto* bytes = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
                if (bytes != nullptr)
                    seen_.bufferBytes.assign(bytes, bytes + std::max(seen_.inLength, seen_.outLength));
            }
            if (stack->MajorFunction == IRP_MJ_READ || stack->MajorFunction == IRP_MJ_WRITE) {
                // Parameters.Read and Parameters.Write have the same layout, so reading through
                // Read serves both major codes.
                seen_.offset = (ULONGLONG)stack->Parameters.Read.ByteOffset.QuadPart;
                seen_.length = stack->Parameters.Read.Length;
            }
            // Opening and closing skip `answer`, so Open() works whatever a test's answer returns.
            // It also matters at the end of a test: answers often capture locals of the test body
            // by reference, and the CLEANUP and CLOSE sent from TearDown arrive when those locals
            // are gone.
            if (answer && stack->MajorFunction != IRP_MJ_CREATE && stack->MajorFunction != IRP_MJ_CLEANUP &&
                stack->MajorFunction != IRP_MJ_CLOSE)
                return answer(irp);
            return iotest::DefaultAnswer(irp);
        });
        // Flags such as DO_DIRECT_IO decide how the I/O manager passes read and write buffers, so
        // they must be in place before the first such request.
        device->Flags |= flags;
        return device;
    }

    // A failed open is recorded as a test failure but does not end the test; the caller then gets
    // whatever handle value was left, null at first.
    HANDLE Open(ACCESS_MASK access = kReadWrite) {
        HANDLE file = nullptr;
        EXPECT_EQ(simk::UserOpenDevice(process_, u"\\Device\\UserTest", access, &file), STATUS_SUCCESS);
        return file;
    }

    NTSTATUS Ioctl(HANDLE file, ULONG code, std::vector<uint8_t> in, std::vector<uint8_t>& out,
                   simk::UserWindow* window = nullptr, simk::UserEvent* event = nullptr,
                   ULONG_PTR* information = nullptr) {
        // Stands in when the caller does not ask for the information value, so the request gets a
        // valid place to store it either way.
        ULONG_PTR info = 0;
        NTSTATUS status = simk::UserDeviceIoControl(process_, file, code, in, out, window, event,
                                                    information ? information : &info);
        return status;
    }

    simk::UserProcess* process_ = nullptr;
    Seen seen_;
    // Dropped in TearDown after the process has ended. A test that releases one itself must also
    // take it out of the list, or it is released twice.
    std::vector<PVOID> kept_; // references a test's device took
};

TEST_F(UserTest, OpenAndCloseSendCreateCleanupAndClose) {
    Device();
    HANDLE file = Open();
    ASSERT_NE(file, nullptr);
    // The open alone sends CREATE; nothing else may reach the device before the handle is closed.
    EXPECT_EQ(seen_.majors, std::vector<UCHAR>{IRP_MJ_CREATE});
    EXPECT_EQ(seen_.mode, UserMode);
    EXPECT_EQ(simk::UserCloseHandle(process_, file), STATUS_SUCCESS);
    // Closing the only handle sends CLEANUP first, then CLOSE once the file object itself goes
    // away.
    EXPECT_EQ(seen_.majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // The value is dead after the first close, so a second close is refused instead of reaching
    // the device again.
    EXPECT_EQ(simk::UserCloseHandle(process_, file), STATUS_INVALID_HANDLE);
    HANDLE unknown = nullptr;
    EXPECT_EQ(simk::UserOpenDevice(process_, u"\\Device\\Nothing", kReadWrite, &unknown),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(UserTest, ProcessEndClosesWhatItStillHolds) {
    Device();
    HANDLE first = Open();
    HANDLE second = Open();
    EXPECT_NE(first, second);
    simk::DestroyUserProcess(process_);
    // Keeps TearDown from destroying the ended process a second time.
    process_ = nullptr;
    // One CLEANUP and one CLOSE for each of the two handles. The order between the handles is left
    // open, so the test counts rather than comparing the whole list.
    EXPECT_EQ(std::count(seen_.majors.begin(), seen_.majors.end(), IRP_MJ_CLOSE), 2);
    EXPECT_EQ(std::count(seen_.majors.begin(), seen_.majors.end(), IRP_MJ_CLEANUP), 2);
}

// Each row pairs the access bits of a control code with the rights its handle was opened with. The
// request goes through when every right the code asks for was granted: a code asking for read and
// write fails on a handle with read alone, and FILE_ANY_ACCESS passes even on a handle granted
// nothing.
TEST_F(UserTest, TheCodesAccessBitsMustBeGrantedToTheHandle) {
    Device([](PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    struct Row {
        ULONG access; // of the code
        ACCESS_MASK granted;
        NTSTATUS expected;
    } rows[] = {
        {FILE_ANY_ACCESS, 0, STATUS_SUCCESS},
        {FILE_READ_ACCESS, FILE_READ_DATA, STATUS_SUCCESS},
        {FILE_READ_ACCESS, FILE_WRITE_DATA, STATUS_ACCESS_DENIED},
        {FILE_WRITE_ACCESS, FILE_WRITE_DATA, STATUS_SUCCESS},
        {FILE_WRITE_ACCESS, FILE_READ_DATA, STATUS_ACCESS_DENIED},
        {FILE_READ_ACCESS | FILE_WRITE_ACCESS, kReadWrite, STATUS_SUCCESS},
        {FILE_READ_ACCESS | FILE_WRITE_ACCESS, FILE_READ_DATA, STATUS_ACCESS_DENIED},
        {FILE_READ_ACCESS | FILE_WRITE_ACCESS, FILE_WRITE_DATA, STATUS_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "access " << row.access << " granted " << row.granted);
        HANDLE file = Open(row.granted);
        // Reset after the open, so that the CREATE is not in the list and `reached` reflects the
        // control request.
        seen_ = Seen();
        std::vector<uint8_t> out(4);
        EXPECT_EQ(Ioctl(file, Code(1, METHOD_BUFFERED, row.access), {1, 2, 3, 4}, out), row.expected);
        bool reached = std::count(seen_.majors.begin(), seen_.majors.end(), IRP_MJ_DEVICE_CONTROL) != 0;
        EXPECT_EQ(reached, row.expected == STATUS_SUCCESS) << "a denied request never reaches the driver";
        EXPECT_EQ(simk::UserCloseHandle(process_, file), STATUS_SUCCESS);
    }
    std::vector<uint8_t> out;
    // A value the test never got from an open. Even a code that asks for no right needs a valid
    // handle.
    EXPECT_EQ(Ioctl((HANDLE)(uintptr_t)0x7FF0, Code(1, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, out),
              STATUS_INVALID_HANDLE);
}

// The device writes 0xA0.. over the whole system buffer and completes with
// the row's status and information.
TEST_F(UserTest, BufferedRequestsCopyInZeroFillAndCopyBackOnlyWithoutError) {
    // Captured by reference: the loop below changes both between requests, and the one device
    // answers each row with the current values.
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    Device([&](PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        ULONG size = std::max(stack->Parameters.DeviceIoControl.InputBufferLength,
                              stack->Parameters.DeviceIoControl.OutputBufferLength);
        auto* bytes = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        // With at most 16 bytes the values run from 0xA0 to 0xAF, so they can be mistaken neither
        // for the input's 0x11 nor for the output's 0xEE.
        for (ULONG i = 0; i < size; i++)
            bytes[i] = (uint8_t)(0xA0 + i);
        return Complete(irp, status, information);
    });
    HANDLE file = Open();
    struct Row {
        ULONG in, out;
        NTSTATUS status;
        ULONG_PTR information;
        // The smaller of information and the output length when the status is a success or a
        // warning, and 0 on an error. Information 8 with 16 bytes of room gives 8; information 100
        // gives 16.
        size_t copied; // bytes of the caller's output that change
    } rows[] = {
        {4, 16, STATUS_SUCCESS, 8, 8},
        {16, 4, STATUS_SUCCESS, 4, 4},
        {4, 16, STATUS_BUFFER_OVERFLOW, 16, 16}, // a warning copies too
        {4, 16, STATUS_INVALID_PARAMETER, 16, 0},
        {4, 16, STATUS_SUCCESS, 100, 16}, // never past the caller's buffer
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.in << "/" << row.out << " status " << std::hex << row.status);
        status = row.status;
        information = row.information;
        seen_ = Seen();
        std::vector<uint8_t> in(row.in, 0x11);
        std::vector<uint8_t> out(row.out, 0xEE);
        ULONG_PTR got = 0;
        EXPECT_EQ(Ioctl(file, Code(2, METHOD_BUFFERED, FILE_ANY_ACCESS), in, out, nullptr, nullptr, &got),
                  row.status);
        // The caller sees the driver's information as it was set, not the number of bytes copied:
        // the last row reports 100 though 16 bytes move, and the failed row reports 16 though none
        // do.
        EXPECT_EQ(got, row.information);
        EXPECT_EQ(seen_.mode, UserMode);
        EXPECT_EQ(seen_.inLength, row.in);
        EXPECT_EQ(seen_.outLength, row.out);
        ASSERT_EQ(seen_.bufferBytes.size(), std::max(row.in, row.out));
        // With 4 bytes in and 16 out, bytes 0 to 3 hold the input and bytes 4 to 15 are zero, so a
        // driver does not find stale memory behind the input.
        for (size_t i = 0; i < seen_.bufferBytes.size(); i++)
            EXPECT_EQ(seen_.bufferBytes[i], i < row.in ? 0x11 : 0) << "byte " << i << " of the system buffer";
        // Bytes past the copied count must still hold 0xEE. That catches a copy of the whole
        // buffer where information asked for less.
        for (size_t i = 0; i < out.size(); i++)
            EXPECT_EQ(out[i], i < row.copied ? (uint8_t)(0xA0 + i) : 0xEE)
                << "byte " << i << " of the output";
    }
    EXPECT_EQ(simk::UserCloseHandle(process_, file), STATUS_SUCCESS);
}

TEST_F(UserTest, OnlyBufferedRequestsCarryABuffer) {
    // These checks run for the control requests alone, since Device() answers the open and the
    // close itself.
    Device([](PIRP irp) {
        EXPECT_EQ(irp->UserBuffer, nullptr);
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer, nullptr);
        EXPECT_EQ(irp->MdlAddress, nullptr);
        return Complete(irp, STATUS_SUCCESS);
    });
    HANDLE file = Open();
    // For these three methods the lengths still reach the driver, but no pointer or MDL does. The
    // request succeeds with information 0 and leaves the output at 0xEE.
    for (ULONG method : {METHOD_IN_DIRECT, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        SCOPED_TRACE(method);
        seen_ = Seen();
        std::vector<uint8_t> out(8, 0xEE);
        EXPECT_EQ(Ioctl(file, Code(3, method, FILE_ANY_ACCESS), {1, 2, 3}, out), STATUS_SUCCESS);
        EXPECT_EQ(seen_.systemBuffer, nullptr);
        EXPECT_EQ(seen_.inLength, 3u);
        EXPECT_EQ(seen_.outLength, 8u);
        EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
    }
    seen_ = Seen();
    std::vector<uint8_t> none;
    EXPECT_EQ(Ioctl(file, Code(3, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, none), STATUS_SUCCESS);
    EXPECT_EQ(seen_.systemBuffer, nullptr) << "no lengths, no system buffer";
    EXPECT_EQ(simk::UserCloseHandle(process_, file), STATUS_SUCCESS);
}

TEST_F(UserTest, ReadsAndWritesCarryTheOffsetAndNeedTheRight) {
    // Stands for the device's storage. The handler does no range check, so offset plus length must
    // stay within 4096; the transfers here end at 1024 + 512 = 1536.
    std::vector<uint8_t> disk(4096);
    Device(
        [&](PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            // With DO_DIRECT_IO the caller's buffer comes as an MDL, for reads and writes alike,
            // and has to be mapped before the copy.
            auto* buffer =
                static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            ULONG length = stack->Parameters.Read.Length;
            size_t at = (size_t)stack->Parameters.Read.ByteOffset.QuadPart;
            if (stack->MajorFunction == IRP_MJ_WRITE)
                std::memcpy(disk.data() + at, buffer, length);
            else
                std::memcpy(buffer, disk.data() + at, length);
            return Complete(irp, STATUS_SUCCESS, length);
        },
        DO_DIRECT_IO);
    HANDLE file = Open();
    std::vector<uint8_t> data(512, 0x5A);
    ULONG_PTR moved = 0;
    ASSERT_EQ(simk::UserWriteFile(process_, file, 1024, data, &moved), STATUS_SUCCESS);
    EXPECT_EQ(moved, 512u);
    EXPECT_EQ(seen_.offset, 1024u);
    EXPECT_EQ(seen_.mode, UserMode);
    // Starts out zeroed, so equality with the 0x5A pattern proves that the read went back to the
    // place the write used.
    std::vector<uint8_t> back(512);
    ASSERT_EQ(simk::UserReadFile(process_, file, 1024, back, &moved), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(simk::UserCloseHandle(process_, file), STATUS_SUCCESS);

    // Both handles stay open on purpose; TearDown ends the process, which closes them.
    HANDLE readOnly = Open(FILE_READ_DATA);
    EXPECT_EQ(simk::UserWriteFile(process_, readOnly, 0, data, &moved), STATUS_ACCESS_DENIED);
    HANDLE writeOnly = Open(FILE_WRITE_DATA);
    EXPECT_EQ(simk::UserReadFile(process_, writeOnly, 0, back, &moved), STATUS_ACCESS_DENIED);
    // 1 << 63 is negative as a signed byte offset and so invalid. The handle without the read
    // right still gets the access error, and the next line, with the right, gets the parameter
    // error: the right is checked before the offset.
    EXPECT_EQ(simk::UserReadFile(process_, writeOnly, 1ull << 63, back, &moved), STATUS_ACCESS_DENIED);
    EXPECT_EQ(simk::UserReadFile(process_, readOnly, 1ull << 63, back, &moved), STATUS_INVALID_PARAMETER);
}

// A process the machine does not know, or one that has ended, is refused at
// every entry point and never followed.
TEST_F(UserTest, AProcessThatIsNotLiveIsRefused) {
    Device();
    simk::UserProcess* ended = simk::CreateUserProcess(77, 0);
    simk::DestroyUserProcess(ended);
    // Supplies two aligned, readable addresses that CreateUserProcess never returned. The refusal
    // must therefore come from checking the pointer against the live processes, not from a fault
    // on reading it.
    alignas(64) static unsigned char unknown[256] = {};
    std::vector<uint8_t> data(16);
    std::vector<uint8_t> out;
    for (simk::UserProcess* process :
         {ended, reinterpret_cast<simk::UserProcess*>(unknown),
          reinterpret_cast<simk::UserProcess*>(unknown + 64), (simk::UserProcess*)nullptr}) {
        HANDLE file = nullptr;
        ULONG_PTR moved = 0;
        EXPECT_EQ(simk::UserOpenDevice(process, u"\\Device\\UserTest", kReadWrite, &file),
                  STATUS_INVALID_PARAMETER);
        // Handle 4 was opened in none of these processes. STATUS_INVALID_PARAMETER rather than
        // STATUS_INVALID_HANDLE shows that the process is checked before the handle.
        EXPECT_EQ(simk::UserWriteFile(process, (HANDLE)4, 0, data, &moved), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(simk::UserReadFile(process, (HANDLE)4, 0, data, &moved), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(simk::UserDeviceIoControl(process, (HANDLE)4, Code(1, METHOD_BUFFERED, FILE_ANY_ACCESS), {},
                                            out, nullptr, nullptr, &moved),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(simk::UserCloseHandle(process, (HANDLE)4), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(seen_.majors.empty());
}

TEST_F(UserTest, DestroyingAProcessTwiceStopsTheMachine) {
    simk::UserProcess* process = simk::CreateUserProcess(78, 0);
    simk::DestroyUserProcess(process);
    // The death check runs the second destroy in a child process, so the test program itself goes
    // on.
    EXPECT_DEATH(simk::DestroyUserProcess(process),
                 "DestroyUserProcess of 0x[0-9a-f]+, which is no live process");
}

// Processes start, open, write, close and end on several threads at once,
// as the connections of a machine come and go: every request of a live
// process goes through, and every process ends cleanly.
TEST_F(UserTest, ConcurrentProcessesComeAndGoWhileOthersWrite) {
    // Makes its own device instead of calling Device(), whose handler appends to seen_ without a
    // lock and would race with six threads. This handler keeps no state.
    MakeDevice(u"\\Device\\UserConcurrent", [](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        return Complete(irp, STATUS_SUCCESS,
                        stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 0);
    });
    // 6 threads with 40 processes each make 240 processes, and 25 writes in each make 6000 writes.
    constexpr int THREADS = 6;
    constexpr int LIVES = 40;
    constexpr int WRITES = 25;
    std::atomic<int> failures{0};
    std::vector<HANDLE> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.push_back(ktest::StartSystemThread([&failures, t] {
            std::vector<uint8_t> data(512, (uint8_t)t);
            for (int life = 0; life < LIVES; ++life) {
                // The id depends on the thread alone, so each thread reuses one id for its 40
                // processes, one after another, while the other threads' processes are alive.
                simk::UserProcess* process = simk::CreateUserProcess((uint32_t)(100 + t), 0);
                HANDLE file = nullptr;
                if (simk::UserOpenDevice(process, u"\\Device\\UserConcurrent", kReadWrite, &file) !=
                    STATUS_SUCCESS)
                    ++failures;
                // A failed step is counted and the life goes on, so the process is destroyed on
                // every path.
                for (int i = 0; i < WRITES; ++i) {
                    ULONG_PTR moved = 0;
                    if (simk::UserWriteFile(process, file, (uint64_t)i * 512, data, &moved) !=
                            STATUS_SUCCESS ||
                        moved != 512)
                        ++failures;
                }
                if (simk::UserCloseHandle(process, file) != STATUS_SUCCESS)
                    ++failures;
                simk::DestroyUserProcess(process);
            }
        }));
    // The threads hold a reference to `failures`, so they must be joined before it is read and
    // before it goes out of scope.
    for (HANDLE thread : threads)
        ktest::JoinSystemThread(thread);
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Windows of a caller's buffer

struct Probe {
    uint64_t address;
    ULONG length;
};

// MmProbeAndLockPages reports a bad range by raising, not by a return value. SimTryExcept takes a
// plain function and a context pointer, which is why the call is wrapped here.
VOID ProbeForWrite(PVOID context) {
    MmProbeAndLockPages(static_cast<PMDL>(context), UserMode, IoWriteAccess);
}

TEST_F(UserTest, ProbingMapsTheWindowOrRaisesAnAccessViolation) {
    // Shared with the device by reference: the test sets `probe` before each request and reads
    // `probed` and `mapped` after it.
    Probe probe = {};
    NTSTATUS probed = STATUS_PENDING;
    PVOID mapped = nullptr;
    Device([&](PIRP irp) {
        // Building the MDL just describes the range; a bad address is noticed when it is probed.
        PMDL mdl = IoAllocateMdl((PVOID)(uintptr_t)probe.address, probe.length, FALSE, FALSE, NULL);
        probed = SimTryExcept(ProbeForWrite, mdl);
        mapped = nullptr;
        // Mapping and unlocking are valid only after a probe that succeeded, and the pages must be
        // unlocked before the MDL is freed. The MDL itself is freed on both paths.
        if (NT_SUCCESS(probed)) {
            mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
            std::memset(mapped, 'R', probe.length);
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
        return Complete(irp, STATUS_SUCCESS);
    });
    HANDLE file = Open();
    constexpr uint64_t base = 0x7F0000001000;
    std::vector<uint8_t> bytes(64, ' ');
    // The window refers to the storage of `bytes` instead of holding a copy, as the check of
    // `mapped` shows. Refill the vector in place; resizing it could leave the window pointing at
    // freed memory.
    simk::UserWindow window{base, 64, true, bytes};
    struct Row {
        Probe probe;
        // Whether the whole range lies in [base, base + 64). base + 60 with length 4 ends exactly
        // at the limit, while base + 61 runs one byte over. ~0 - 2 plus 4 wraps round to 1, so a
        // check that merely adds and compares the end could be fooled.
        bool inside;
    } rows[] = {
        {{base, 64}, true},      {{base + 60, 4}, true},  {{base + 16, 8}, true},
        {{base + 61, 4}, false}, {{base - 1, 4}, false},  {{base, 65}, false},
        {{base + 64, 1}, false}, {{~0ull - 2, 4}, false}, {{0x1000, 0x10}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.probe.address << " " << row.probe.length);
        probe = row.probe;
        std::fill(bytes.begin(), bytes.end(), ' ');
        std::vector<uint8_t> out;
        // The device completes with success whatever the probe did, so this status says just that
        // the request arrived; the outcome is in `probed`.
        ASSERT_EQ(Ioctl(file, Code(4, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, out, &window), STATUS_SUCCESS);
        if (row.inside) {
            EXPECT_EQ(probed, STATUS_SUCCESS);
            EXPECT_EQ(mapped, bytes.data() + (row.probe.address - base));
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 'R'), (long)row.probe.length);
        } else {
            EXPECT_EQ(probed, STATUS_ACCESS_VIOLATION);
            // A refused probe leaves all 64 blanks untouched, even where part of the range lay
            // inside the window.
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), ' '), 64);
        }
    }
    // An unreadable range comes as an invalid window; a request without one
    // has nothing to probe.
    probe = {base, 8};
    // Same base and length as the valid window, and the probed range lies inside it, so the false
    // flag alone causes the refusal.
    simk::UserWindow invalid{base, 64, false, {}};
    std::vector<uint8_t> out;
    ASSERT_EQ(Ioctl(file, Code(4, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, out, &invalid), STATUS_SUCCESS);
    EXPECT_EQ(probed, STATUS_ACCESS_VIOLATION);
    ASSERT_EQ(Ioctl(file, Code(4, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, out), STATUS_SUCCESS);
    EXPECT_EQ(probed, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(simk::UserCloseHandle(process_, file), STATUS_SUCCESS);
}

TEST_F(UserTest, AProbeThatRaisesOutsideAHandlerStopsTheMachine) {
    // Calls the probe directly, not through SimTryExcept, so there is no handler to catch what it
    // raises.
    auto probe = [] {
        PMDL mdl = IoAllocateMdl((PVOID)(uintptr_t)0x1000, 16, FALSE, FALSE, NULL);
        MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    };
    EXPECT_DEATH(probe(), "outside an exception handler");
}

// ---------------------------------------------------------------------------
// Lent events

class UserEventTest : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        // The device references the handle value at the start of the input
        // as a driver keeps an event.
        Device([this](PIRP irp) {
            // Reads a full handle from the start of the input, so requests to this device must
            // send at least 8 bytes.
            HANDLE handle = *static_cast<HANDLE*>(irp->AssociatedIrp.SystemBuffer);
            PVOID object = nullptr;
            // Passing the requestor's mode, here UserMode, makes the access check count; with
            // KernelMode the granted rights would not be checked.
            NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                        irp->RequestorMode, &object, NULL);
            if (NT_SUCCESS(status))
                kept_.push_back(object);
            return Complete(irp, status);
        });
        file_ = Open();
        // Starts with a count of 0, so it is not readable until an event lent over a copy of it is
        // set.
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(fd_, 0);
    }

    void TearDown() override {
        // Closes the test's own descriptor. The copies lent to the kernel are closed with the last
        // reference to their event.
        close(fd_);
        UserTest::TearDown();
    }

    // Lends a copy of the test's eventfd under `lent` and asks the device to
    // reference `asked`.
    NTSTATUS Register(uint64_t asked, uint64_t lent = 0x104, ACCESS_MASK access = EVENT_ALL_ACCESS,
                      int fd = -1) {
        // The descriptor given here passes to the lent event, which is why a duplicate is lent and
        // fd_ stays with the test.
        simk::UserEvent event{lent, fd >= 0 ? fd : dup(fd_), false, access};
        std::vector<uint8_t> in(8);
        std::memcpy(in.data(), &asked, 8);
        std::vector<uint8_t> out;
        return Ioctl(file_, Code(5, METHOD_BUFFERED, FILE_ANY_ACCESS), in, out, nullptr, &event);
    }

    bool Signalled() {
        // A zero timeout makes this a pure query: it does not wait, and polling does not consume
        // the count, so it can be asked repeatedly.
        pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    HANDLE file_ = nullptr;
    int fd_ = -1;
};

TEST_F(UserEventTest, ARegisteredEventIsSetFromDispatchLevelAndDrained) {
    ASSERT_EQ(Register(0x104), STATUS_SUCCESS);
    ASSERT_EQ(kept_.size(), 1u);
    auto event = static_cast<PKEVENT>(kept_[0]);
    EXPECT_EQ(KeReadStateEvent(event), 0);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    // Raises to DISPATCH_LEVEL, where a driver often sets events; setting one there must neither
    // block nor trip the verifier.
    KeAcquireSpinLock(&lock, &irql);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    // Set twice so that the single clear below has to drain everything; a leftover count would
    // keep the descriptor readable.
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(event), 1);
    KeReleaseSpinLock(&lock, irql);
    EXPECT_TRUE(Signalled()) << "the caller's eventfd is readable";
    KeAcquireSpinLock(&lock, &irql);
    KeClearEvent(event);
    KeReleaseSpinLock(&lock, irql);
    EXPECT_FALSE(Signalled());
    // KeResetEvent returns the state before the call, so 0 confirms that the clear took effect.
    EXPECT_EQ(KeResetEvent(event), 0);
}

TEST_F(UserEventTest, TheReferenceOutlivesTheRequestAndTheProcess) {
    // Duplicated here and not in Register, so that the test knows the number and can ask later
    // whether it is still open.
    int lent = dup(fd_);
    ASSERT_EQ(Register(0x104, 0x104, EVENT_ALL_ACCESS, lent), STATUS_SUCCESS);
    simk::DestroyUserProcess(process_);
    process_ = nullptr;
    auto event = static_cast<PKEVENT>(kept_[0]);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(Signalled());
    EXPECT_NE(fcntl(lent, F_GETFD), -1) << "the kernel still holds the descriptor";
    ObDereferenceObject(event);
    // The reference was just released by hand; clearing the list keeps TearDown from releasing it
    // again.
    kept_.clear();
    EXPECT_EQ(fcntl(lent, F_GETFD), -1) << "the last reference closed it";
}

TEST_F(UserEventTest, HandlesThatNameNoEventWithTheRightAreRefused) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The test closes the write end itself and lends the read end in the last row, as a valid
    // descriptor that is not an eventfd.
    close(pipeFds[1]);
    struct Row {
        const char* what;
        // The value the device looks up and the value the event is lent under. They differ where
        // the lookup should find nothing, or find the process's file instead.
        uint64_t asked, lent;
        ACCESS_MASK access;
        int fd; // -1: a copy of the eventfd
        NTSTATUS expected;
    } rows[] = {
        {"a value that names nothing", 0x108, 0x104, EVENT_ALL_ACCESS, -1, STATUS_INVALID_HANDLE},
        {"a file of the process", (uint64_t)(uintptr_t)file_, 0x104, EVENT_ALL_ACCESS, -1,
         STATUS_OBJECT_TYPE_MISMATCH},
        {"an event without the right to set it", 0x104, 0x104, SYNCHRONIZE, -1, STATUS_ACCESS_DENIED},
        {"a descriptor that is no event", 0x104, 0x104, EVENT_ALL_ACCESS, pipeFds[0],
         STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Register(row.asked, row.lent, row.access, row.fd), row.expected);
    }
    EXPECT_TRUE(kept_.empty());
    // No lent event at all: the value names nothing.
    uint64_t asked = 0x104;
    std::vector<uint8_t> in(8);
    std::memcpy(in.data(), &asked, 8);
    std::vector<uint8_t> out;
    // Earlier rows lent an event under this same value. That it now names nothing shows that a
    // lent handle lasts no longer than its request.
    EXPECT_EQ(Ioctl(file_, Code(5, METHOD_BUFFERED, FILE_ANY_ACCESS), in, out), STATUS_INVALID_HANDLE);
}

} // namespace
