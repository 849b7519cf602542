// What the tests of kernel-mode code share (the kernel stand-in's, the
// multipath framework's and the driver's): system threads started and joined
// by the test, work run on them while the test drives the virtual clock, and
// SRBs sent to a device as the disk class sends them.
//
// A test drives the clock for work it waits on under one rule: from deadline
// to deadline, letting every DPC and thread run in between, and it gives up
// when everything waits and nothing is due (the work waits for something
// that will never come) or when ten virtual minutes have passed (the work
// goes on forever).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include <ntddk.h>
#include <simkernel.h>
#include <scsi.h>
#include <srb.h>

namespace ktest {

// --- System threads ------------------------------------------------------------------------------------

// Runs `body` on a new system thread; returns the thread's handle.
struct ThreadBody {
    std::function<void()> body;
};

inline VOID RunThreadBody(PVOID context) {
    std::unique_ptr<ThreadBody> owned(static_cast<ThreadBody*>(context));
    owned->body();
}

inline HANDLE StartSystemThread(std::function<void()> body, PCLIENT_ID clientId = nullptr) {
    HANDLE handle = nullptr;
    auto* context = new ThreadBody{std::move(body)};
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, clientId, RunThreadBody, context);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (status != STATUS_SUCCESS)
        delete context;
    return handle;
}

// Whether the thread has ended; it is still to be joined.
inline bool SystemThreadEnded(HANDLE handle) {
    PVOID thread = nullptr;
    if (ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr) !=
        STATUS_SUCCESS) {
        ADD_FAILURE() << "not a thread handle";
        return true;
    }
    LARGE_INTEGER now = {};
    const bool ended = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now) == STATUS_WAIT_0;
    ObDereferenceObject(thread);
    return ended;
}

// Waits for the thread to end and closes its handle.
inline void JoinSystemThread(HANDLE handle) {
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// --- The virtual clock ---------------------------------------------------------------------------------

// How long a test drives the clock for work before it gives up on it.
constexpr LONGLONG kClockGiveUp = 600LL * 10000000; // ten virtual minutes

// Moves the virtual clock from deadline to deadline, every DPC and thread
// running in between, until `done` holds.  False when it never will: nothing
// is due while it does not hold, or ten virtual minutes have passed.
inline bool DriveClockUntil(const std::function<bool()>& done) {
    const LONGLONG start = simk::Now();
    for (;;) {
        simk::Settle();
        if (done())
            return true;
        if (simk::Now() - start > kClockGiveUp || !simk::AdvanceToNextDeadline())
            return false;
    }
}

// Runs each body on a system thread of its own, all at once, while the
// virtual clock moves, until every one has returned: the pauses and timeouts
// they wait on pass as they would on a machine.  A body that would never
// return fails the test, and is still waited for (it uses the caller's
// locals).
inline void RunOnTheClock(std::vector<std::function<void()>> bodies) {
    std::vector<HANDLE> threads;
    for (std::function<void()>& body : bodies)
        threads.push_back(StartSystemThread(std::move(body)));
    const bool ended = DriveClockUntil([&threads] {
        for (HANDLE thread : threads)
            if (!SystemThreadEnded(thread))
                return false;
        return true;
    });
    if (!ended)
        ADD_FAILURE() << "work on a system thread waits and nothing that would end it is due";
    for (HANDLE thread : threads)
        JoinSystemThread(thread);
}

inline void RunOnTheClock(std::function<void()> body) {
    std::vector<std::function<void()>> bodies;
    bodies.push_back(std::move(body));
    RunOnTheClock(std::move(bodies));
}

// --- SRBs ----------------------------------------------------------------------------------------------

// How the test shapes the stack location an SRB is sent in, beyond the
// disk class's IRP_MJ_SCSI (another major function, another argument).
using StackShape = std::function<void(PIO_STACK_LOCATION)>;

// One SRB's trip to a device, in an IRP of its own as the disk class sends
// it; the test waits for its end when it chooses.
class SrbTrip {
public:
    SrbTrip() { KeInitializeEvent(&done_, NotificationEvent, FALSE); }
    SrbTrip(const SrbTrip&) = delete;
    SrbTrip& operator=(const SrbTrip&) = delete;

    // Sends the SRB; false when no IRP could be had.
    bool Start(PDEVICE_OBJECT device, SCSI_REQUEST_BLOCK& srb, const StackShape& shape = {}) {
        irp_ = IoAllocateIrp(device->StackSize, FALSE);
        EXPECT_NE(nullptr, irp_);
        if (irp_ == nullptr)
            return false;
        srb.OriginalRequest = irp_;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
        if (shape)
            shape(stack);
        IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
        IoCallDriver(device, irp_);
        return true;
    }

    bool Ended() const { return completions_.load() > 0; }
    // How many times the IRP was completed to the sender: once, or a fault.
    int Completions() const { return completions_.load(); }
    // The IRP's final status (STATUS_PENDING until it has ended).
    NTSTATUS Status() const { return status_; }

    // Waits for the end and gives the IRP back; its final status.
    NTSTATUS Wait() {
        if (irp_ == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        Release();
        return status_;
    }

    // Gives the IRP back without waiting: the request has ended, or the
    // machine that held it has stopped.
    void Release() {
        if (irp_ != nullptr)
            IoFreeIrp(irp_);
        irp_ = nullptr;
    }

private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* trip = static_cast<SrbTrip*>(context);
        trip->status_ = irp->IoStatus.Status;
        trip->completions_.fetch_add(1);
        KeSetEvent(&trip->done_, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP irp_ = nullptr;
    KEVENT done_;
    std::atomic<int> completions_{0};
    NTSTATUS status_ = STATUS_PENDING;
};

// Sends an SRB of the caller's and waits for it, whether the device answers
// at once or later; the IRP's final status.
inline NTSTATUS SendSrb(PDEVICE_OBJECT device, SCSI_REQUEST_BLOCK& srb, const StackShape& shape = {}) {
    SrbTrip trip;
    if (!trip.Start(device, srb, shape))
        return STATUS_INSUFFICIENT_RESOURCES;
    return trip.Wait();
}

// An SRB with its own sense and data buffers.  The data buffer is exactly
// the transfer length, so that a read past it is caught by the address
// sanitizer.
struct SrbRequest {
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[32]{};
    std::vector<UCHAR> data;
    SrbTrip trip;

    SrbRequest() { Cdb({}); }
    // A CDB with `length` bytes of data moving as `flags` say
    // (SRB_FLAGS_DATA_IN or SRB_FLAGS_DATA_OUT).
    explicit SrbRequest(std::initializer_list<UCHAR> cdb, ULONG flags = 0, ULONG length = 0) {
        Cdb(cdb, flags, length);
    }
    SrbRequest(const SrbRequest&) = delete;
    SrbRequest& operator=(const SrbRequest&) = delete;

    void Cdb(std::initializer_list<UCHAR> cdb, ULONG flags = 0, ULONG length = 0) {
        srb = {};
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = (UCHAR)cdb.size();
        ULONG at = 0;
        for (UCHAR byte : cdb)
            srb.Cdb[at++] = byte;
        srb.SrbFlags = flags;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = 10;
        data.assign(length, 0);
    }

    // READ(10) or WRITE(10) of `blocks` blocks of 512 bytes at `lba`.
    void ReadWrite10(bool write, ULONG lba, USHORT blocks) {
        Cdb({write ? (UCHAR)SCSIOP_WRITE : (UCHAR)SCSIOP_READ, 0, (UCHAR)(lba >> 24), (UCHAR)(lba >> 16),
             (UCHAR)(lba >> 8), (UCHAR)lba, 0, (UCHAR)(blocks >> 8), (UCHAR)blocks, 0},
            write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN, blocks * 512u);
    }

    // Points the SRB at the data; done when the request is sent, after the
    // test has shaped `data`.
    void Bind() {
        srb.DataBuffer = data.empty() ? NULL : data.data();
        srb.DataTransferLength = (ULONG)data.size();
    }

    bool Start(PDEVICE_OBJECT device, const StackShape& shape = {}) {
        Bind();
        return trip.Start(device, srb, shape);
    }
    bool Ended() const { return trip.Ended(); }
    NTSTATUS Wait() { return trip.Wait(); }
    NTSTATUS Send(PDEVICE_OBJECT device, const StackShape& shape = {}) {
        if (!Start(device, shape))
            return STATUS_INSUFFICIENT_RESOURCES;
        return Wait();
    }
};

} // namespace ktest
