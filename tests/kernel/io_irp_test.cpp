// IRPs: the call down a device stack, the completion back up it, the
// requests the I/O manager builds and finishes, and MDLs.

#include "io_fixture.h"

#include <srb.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using iotest::Complete;
using iotest::IoTest;

// A completion routine whose body is a function of the test; the context is
// the Routine itself.
struct Routine {
    // The returned status steers the walk back up the stack: STATUS_MORE_PROCESSING_REQUIRED stops
    // it and leaves the IRP with the routine's owner, STATUS_CONTINUE_COMPLETION lets it go on.
    std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)> body;
};

// IoSetCompletionRoutine takes a plain function pointer and one context pointer, so the context
// carries the Routine and this function unpacks it. The Routine must therefore outlive the
// completion of the IRP it was set on.
NTSTATUS RunRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    return static_cast<Routine*>(context)->body(device, irp);
}

// The routine and its three flags are stored in the next lower stack location. A forwarding driver
// must call this after IoCopyCurrentIrpStackLocationToNext, because that copy clears the next
// location's control flags and would switch the routine off again.
void SetRoutine(PIRP irp, Routine* routine, bool onSuccess = true, bool onError = true,
                bool onCancel = true) {
    IoSetCompletionRoutine(irp, RunRoutine, routine, onSuccess, onError, onCancel);
}

// Keeps the pending mark moving up, as a driver that returns the lower
// driver's status must.
NTSTATUS PropagatePending(PIRP irp) {
    // PendingReturned tells whether the location below was marked pending, and IoMarkIrpPending
    // marks the caller's own. A driver's routine may do this, but an originator's may not, since
    // it has no stack location of its own to mark.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

// A driver that forwards everything to the device below it, with no routine.
iotest::Dispatch PassDown(PDEVICE_OBJECT* lower) {
    // The address of the device pointer is captured and read at each call, not its value now.
    // CompletionTest::Build is handed the dispatch functions before it has made the devices they
    // forward to.
    return [lower](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(*lower, irp);
    };
}

// A driver that skips its own location: the device below gets the same one.
iotest::Dispatch SkipDown(PDEVICE_OBJECT* lower) {
    // Skipping moves the current location up by one and IoCallDriver moves it down again, so both
    // drivers work in one location. A pending mark made below then counts for this driver too, and
    // no routine is needed to carry it.
    return [lower](PDEVICE_OBJECT, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(*lower, irp);
    };
}

// A driver that forwards with a completion routine and returns what the
// device below returned.
iotest::Dispatch ForwardWith(Routine* routine, PDEVICE_OBJECT* lower) {
    // Here the driver keeps a location of its own. When the device below returns STATUS_PENDING,
    // that value is passed on, so the routine has to mark this location as well, as
    // PropagatePending does.
    return [routine, lower](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        SetRoutine(irp, routine);
        return IoCallDriver(*lower, irp);
    };
}

// ---------------------------------------------------------------------------
// The completion protocol.  Stacks in these tests:
//
//     originator
//        |
//     A (top)
//     B
//     C (bottom, completes)
class CompletionTest : public IoTest {
protected:
    // The devices are made from the bottom up, because a device can only be attached to one that
    // exists. The dispatch functions may refer to a_, b_ and c_ by address although these are
    // still null when Build is called.
    void Build(iotest::Dispatch a, iotest::Dispatch b, iotest::Dispatch c) {
        c_ = MakeDevice(u"\\Device\\C", std::move(c));
        b_ = MakeDevice(u"", std::move(b));
        a_ = MakeDevice(u"", std::move(a));
        Attach(b_, c_);
        // Attaching goes to the top of the stack that c_ belongs to, and by now that is b_. The
        // stack sizes become 1, 2 and 3 from the bottom up, which the assertion confirms.
        Attach(a_, c_);
        ASSERT_EQ(a_->StackSize, 3);
    }

    // An IRP of the originator's own, with a routine that takes it back.
    PIRP OwnIrp(Routine* routine) {
        // One location per device is enough. The originator's routine is stored in the top
        // device's location, so the originator needs none itself, and its routine is then called
        // with a null device.
        PIRP irp = IoAllocateIrp(a_->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        // IoCallDriver makes the next location current, so the request is described there before
        // the call. The routine given here must return STATUS_MORE_PROCESSING_REQUIRED, since an
        // IRP from IoAllocateIrp may not complete past its top location.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        SetRoutine(irp, routine);
        return irp;
    }

    // Dispatch functions hold the addresses of these members and read them at call time, so they
    // must keep their values as long as requests are running.
    PDEVICE_OBJECT a_ = nullptr;
    PDEVICE_OBJECT b_ = nullptr;
    PDEVICE_OBJECT c_ = nullptr;
};

// A and B forward with a recording routine each and C completes at once. The call goes A, B, C,
// the completion then runs B's routine, A's and the originator's before IoCallDriver returns.
TEST_F(CompletionTest, RoutinesRunInReverseStackOrderEachWithItsOwnDevice) {
    std::vector<std::string> order;
    std::vector<PDEVICE_OBJECT> devices;
    // The name is captured by value because the parameter is gone once recorder returns; the two
    // vectors are locals of the test and can be captured by reference.
    auto recorder = [&](const char* name) {
        return [&, name](PDEVICE_OBJECT device, PIRP) {
            order.push_back(name);
            devices.push_back(device);
            return STATUS_CONTINUE_COMPLETION;
        };
    };
    Routine fromA{recorder("A")};
    Routine fromB{recorder("B")};
    Build(ForwardWith(&fromA, &b_), ForwardWith(&fromB, &c_),
          [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 5); });
    Routine owner{[&](PDEVICE_OBJECT device, PIRP irp) {
        order.push_back("originator");
        devices.push_back(device);
        EXPECT_EQ(irp->IoStatus.Information, 5u);
        // Taking the IRP back keeps it alive, so the checks after the call may still read it and
        // the test has to free it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    PIRP irp = OwnIrp(&owner);
    EXPECT_EQ(IoCallDriver(a_, irp), STATUS_SUCCESS);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "originator"}));
    // A routine is given the device of the driver that set it, not of the one that completed the
    // request. The originator has no device and gets null.
    EXPECT_EQ(devices, (std::vector<PDEVICE_OBJECT>{b_, a_, nullptr}));
    // The completion has walked past all three locations, so CurrentLocation is 4, the same place
    // as in a newly allocated IRP.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoFreeIrp(irp);
}

// C fails the request, B's routine halts the completion, and B then completes the same IRP with
// another status. A and the originator must see nothing of the first completion and only the
// second status.
TEST_F(CompletionTest, MoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain) {
    std::vector<std::string> order;
    Routine fromA{[&](PDEVICE_OBJECT, PIRP) {
        order.push_back("A");
        return STATUS_CONTINUE_COMPLETION;
    }};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Setting the event comes before the return value hands the IRP back, so a dispatch routine
    // waiting on it would wake once the lower driver is finished. A's routine has not run at this
    // point.
    Routine fromB{[&](PDEVICE_OBJECT, PIRP) {
        order.push_back("B takes it back");
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    Build(
        ForwardWith(&fromA, &b_),
        // B forwards synchronously, then finishes the request itself.
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            SetRoutine(irp, &fromB);
            NTSTATUS status = IoCallDriver(c_, irp);
            // C completes inside the call here and its error comes back directly, so the wait is
            // not entered. It is there for a lower driver that pends, where the IRP may not be
            // touched before the event is set.
            if (status == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            order.push_back("B completes again");
            // B owns the IRP again, so reading the status C left in it is allowed.
            EXPECT_EQ(irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
            // The second completion starts from B's own location and goes on upwards, running A's
            // routine and then the originator's before this call returns.
            return Complete(irp, STATUS_DEVICE_NOT_READY, 0);
        },
        [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_IO_DEVICE_ERROR, 0); });
    Routine owner{[&](PDEVICE_OBJECT, PIRP irp) {
        order.push_back("originator");
        EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_NOT_READY);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    PIRP irp = OwnIrp(&owner);
    EXPECT_EQ(IoCallDriver(a_, irp), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(order, (std::vector<std::string>{"B takes it back", "B completes again", "A", "originator"}));
    IoFreeIrp(irp);
}

// The lower driver pends and completes from a DPC, at DISPATCH_LEVEL.
struct DpcCompletion {
    // The DPC object and the fields below are used after the dispatch routine has returned, so a
    // DpcCompletion must live until its request has been completed. It serves one outstanding
    // request at a time.
    KDPC dpc;
    PIRP irp = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // 0xFF is not a possible IRQL, so a DPC that never ran cannot be mistaken for one that ran at
    // a real level.
    KIRQL irqlSeen = 0xFF;

    static VOID Routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<DpcCompletion*>(context);
        // The level is stored before the request is completed. Completion can wake the waiting
        // test, and after that neither the IRP nor this object may be relied on.
        self->irqlSeen = KeGetCurrentIrql();
        Complete(self->irp, self->status, self->information);
    }

    // The returned function captures this object's address, so copies of it all drive the same DPC
    // and the same irp field.
    iotest::Dispatch Dispatch() {
        return [this](PDEVICE_OBJECT, PIRP request) {
            irp = request;
            // The mark must be made, and irp stored, before the DPC is queued. Once queued it can
            // run and complete the request at any moment, after which this routine may no longer
            // touch the IRP.
            IoMarkIrpPending(request);
            KeInitializeDpc(&dpc, Routine, this);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            return STATUS_PENDING;
        };
    }
};

// Follows a pended request all the way: C queues a DPC, STATUS_PENDING travels up through B and A,
// and later the DPC's completion runs B's routine and lets the I/O manager fill in the status
// block and set the event.
TEST_F(CompletionTest, ALowerDriverThatPendsCompletesFromAnotherThreadAtDispatch) {
    DpcCompletion lower;
    lower.information = 42;
    bool pendingSeenByB = false;
    KIRQL irqlSeenByB = 0xFF;
    Routine fromB{[&](PDEVICE_OBJECT, PIRP irp) {
        pendingSeenByB = irp->PendingReturned;
        irqlSeenByB = KeGetCurrentIrql();
        return PropagatePending(irp);
    }};
    // A skips its location, so B works in the one they share. The mark B's routine makes there
    // covers the STATUS_PENDING that both of them return.
    Build(SkipDown(&b_), ForwardWith(&fromB, &c_), lower.Dispatch());
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The I/O manager finishes and frees an IRP built this way, so the test does not touch it
    // after sending it and looks only at the event and the status block.
    PIRP irp = IoBuildDeviceIoControlRequest(0x00220004, a_, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(IoCallDriver(a_, irp), STATUS_PENDING);
    // Until the event is set, the status block and the values seen by B's routine may still be
    // unwritten, and the DPC is still using lower.
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 42u);
    EXPECT_TRUE(pendingSeenByB);
    // Completion routines run on the thread and at the level of whoever completes the request, so
    // B's routine sees the DPC's DISPATCH_LEVEL and not the sender's level.
    EXPECT_EQ(irqlSeenByB, DISPATCH_LEVEL);
    EXPECT_EQ(lower.irqlSeen, DISPATCH_LEVEL);
}

// The counterpart of the pended request: C completes without marking anything, so PropagatePending
// finds PendingReturned clear, leaves B's location unmarked, and the final status is returned
// straight through.
TEST_F(CompletionTest, ALowerDriverThatCompletesInsideTheCallReportsNothingPending) {
    // Starts as true so that the false expected below can only have come from B's routine.
    bool pendingSeenByB = true;
    Routine fromB{[&](PDEVICE_OBJECT, PIRP irp) {
        pendingSeenByB = irp->PendingReturned;
        return PropagatePending(irp);
    }};
    Build(SkipDown(&b_), ForwardWith(&fromB, &c_),
          [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 7); });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(0x00220004, a_, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(a_, irp), STATUS_SUCCESS);
    EXPECT_FALSE(pendingSeenByB);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 7u);
    EXPECT_EQ(KeReadStateEvent(&event), 1) << "the event is set on the synchronous road too";
}

// Neither A nor B sets a completion routine, so no driver code can carry the mark up. The I/O
// manager has to do so itself while it walks through their locations, or the STATUS_PENDING they
// return would not match their marks.
TEST_F(CompletionTest, ThePendingMarkMovesUpThroughLocationsWithoutRoutines) {
    // C marks the request pending and completes it before returning: legal,
    // and every driver above returns STATUS_PENDING.
    Build(PassDown(&b_), PassDown(&c_), [](PDEVICE_OBJECT, PIRP irp) {
        // The mark has to come first: after Complete the originator has the IRP back, and C may
        // only return the constant.
        IoMarkIrpPending(irp);
        Complete(irp, STATUS_SUCCESS);
        return STATUS_PENDING;
    });
    bool pendingSeen = false;
    Routine owner{[&](PDEVICE_OBJECT, PIRP irp) {
        // This is the mark as it stood in the top location, two levels above the driver that made
        // it.
        pendingSeen = irp->PendingReturned;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    PIRP irp = OwnIrp(&owner);
    EXPECT_EQ(IoCallDriver(a_, irp), STATUS_PENDING);
    EXPECT_TRUE(pendingSeen);
    IoFreeIrp(irp);
}

// One stack serves all rows. For each, B sets its routine with the row's three flags, C completes
// with the row's status and cancel flag, and the test checks whether B's routine ran.
TEST_F(CompletionTest, RoutinesAreInvokedOnlyForTheOutcomesTheyAskedFor) {
    // The three flags are what the routine asks for, status and cancelled are what happens, and
    // invoked is the expected result. One match among the flags is enough to have the routine
    // called.
    struct Row {
        NTSTATUS status;
        bool cancelled;
        bool onSuccess, onError, onCancel;
        bool invoked;
    };
    // Success and error are judged by the status, cancellation by the IRP's Cancel flag alone. In
    // the sixth row the status is an error and the routine asks for success and cancel, so with
    // Cancel clear nothing matches and it is skipped.
    const Row rows[] = {
        {STATUS_SUCCESS, false, true, false, false, true},
        {STATUS_SUCCESS, false, false, true, true, false},
        {STATUS_BUFFER_OVERFLOW, false, true, false, false, false}, // a warning is no success
        {STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
        {STATUS_IO_DEVICE_ERROR, false, false, true, false, true},
        {STATUS_IO_DEVICE_ERROR, false, true, false, true, false},
        {STATUS_CANCELLED, true, false, false, true, true},
        {STATUS_CANCELLED, true, true, false, false, false},
        {STATUS_SUCCESS, true, false, false, true, true}, // cancel flag alone invokes
    };
    // The dispatch functions are built once and read the row through this pointer, so it must be
    // set before each request is sent.
    const Row* current = nullptr;
    bool invoked = false;
    Routine middle{[&](PDEVICE_OBJECT, PIRP) {
        invoked = true;
        return STATUS_CONTINUE_COMPLETION;
    }};
    Build(
        PassDown(&b_),
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            SetRoutine(irp, &middle, current->onSuccess, current->onError, current->onCancel);
            return IoCallDriver(c_, irp);
        },
        [&](PDEVICE_OBJECT, PIRP irp) {
            // The flag is set directly, without IoCancelIrp, because only its value at the moment
            // of completion is being tested.
            irp->Cancel = current->cancelled;
            return Complete(irp, current->status);
        });
    Routine owner{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.status << " cancel " << row.cancelled << " flags "
                                        << row.onSuccess << row.onError << row.onCancel);
        current = &row;
        invoked = false;
        // Each row gets a new IRP, so no cancel flag or status can carry over from the row before.
        PIRP irp = OwnIrp(&owner);
        EXPECT_EQ(IoCallDriver(a_, irp), row.status);
        EXPECT_EQ(invoked, row.invoked);
        IoFreeIrp(irp);
    }
}

// ---------------------------------------------------------------------------
// The helper every storage driver writes: send an IRP of its own down and
// wait for it, whether the lower driver pends or not.
struct ScsiRoad {
    // Becomes the last part of the test's name, so it may hold only characters that gtest accepts
    // there.
    const char* name;
    // Chooses whether the port completes the SRB inside the call or marks it pending and leaves it
    // to a DPC.
    bool pend;
};

class SynchronousForwardTest : public IoTest, public ::testing::WithParamInterface<ScsiRoad> {};

// The return value matters as much as the event: it makes the I/O manager let go of the IRP, so
// the woken sender can read and free it without the completion still working on it.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The test plays the sending driver and the device's dispatch function the port. The SRB travels
// by pointer in the stack location, so what the port writes into it is visible to the sender once
// the request is finished.
TEST_P(SynchronousForwardTest, AnSrbGoesDownAndComesBackFilledIn) {
    // Declared outside the dispatch function because its DPC runs after that function has
    // returned.
    DpcCompletion later;
    auto port = [&](PDEVICE_OBJECT device, PIRP irp) -> NTSTATUS {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(stack->MajorFunction, IRP_MJ_SCSI);
        PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
        // The sender fills in this link before the call, so a port can get from the SRB back to
        // its IRP.
        EXPECT_EQ(srb->OriginalRequest, irp);
        EXPECT_EQ(srb->Cdb[0], SCSIOP_TEST_UNIT_READY);
        srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        srb->DataTransferLength = 0;
        // Used only when the port pends; both ways end with the same final status, so the sender's
        // checks below need no distinction.
        later.status = STATUS_IO_DEVICE_ERROR;
        if (GetParam().pend)
            return later.Dispatch()(device, irp);
        return Complete(irp, STATUS_IO_DEVICE_ERROR);
    };
    PDEVICE_OBJECT lun = MakeDevice(u"\\Device\\Lun", port);

    SCSI_REQUEST_BLOCK srb;
    std::memset(&srb, 0, sizeof srb);
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 6;
    srb.Cdb[0] = SCSIOP_TEST_UNIT_READY;
    // More locations than the stack needs are allowed. The call starts with the highest one, so
    // with one device and three spares the port works in location 4 and the rest stay unused.
    PIRP irp = IoAllocateIrp((CCHAR)(lun->StackSize + 3), FALSE);
    ASSERT_NE(irp, nullptr);
    srb.OriginalRequest = irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SCSI;
    stack->Parameters.Scsi.Srb = &srb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // All three flags are set, so the sender is woken whatever the outcome. If an error did not
    // invoke the routine, the completion would run past the top of an IRP from IoAllocateIrp.
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);

    NTSTATUS status = IoCallDriver(lun, irp);
    // For a pended request this is only the answer to the call; the outcome is read from the IRP
    // after the wait.
    EXPECT_EQ(status, GetParam().pend ? STATUS_PENDING : STATUS_IO_DEVICE_ERROR);
    // The SRB, the event and the IRP's completion all belong to this function, so it may not go on
    // while the port can still use them.
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    // Nothing has reset the IRP since its completion, so it still shows whether the port had
    // marked its location.
    EXPECT_EQ(irp->PendingReturned, GetParam().pend);
    // The port also set the autosense bit, which SRB_STATUS removes before the comparison.
    EXPECT_EQ(SRB_STATUS(srb.SrbStatus), SRB_STATUS_ERROR);
    EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    IoFreeIrp(irp);
}

// Without a name function gtest would number the two cases; with this one they end in Synchronous
// and Pending.
INSTANTIATE_TEST_SUITE_P(Roads, SynchronousForwardTest,
                         ::testing::Values(ScsiRoad{"Synchronous", false}, ScsiRoad{"Pending", true}),
                         [](const ::testing::TestParamInfo<ScsiRoad>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Requests the I/O manager builds
class BuiltRequestTest : public IoTest {
protected:
    // Sends a built request and waits; returns the final status.
    NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb) {
        // The I/O manager may have freed the IRP by the time the call returns, so only the event
        // and the status block are used from here on.
        NTSTATUS status = IoCallDriver(device, irp);
        // For STATUS_PENDING the status block is valid only once the event is set. Any other
        // status is already final and needs no wait.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
            status = iosb->Status;
        }
        return status;
    }
};

// Sends buffered requests whose Information is smaller than, equal to or far larger than the
// output buffer, and checks the exact number of bytes copied back as well as the untouched
// Information value.
TEST_F(BuiltRequestTest, BufferedOutputComesBackAsTheSmallerOfInformationAndTheBuffer) {
    // copied is the number of leading output bytes that the request is expected to change.
    struct Row {
        ULONG in;
        ULONG out;
        ULONG_PTR information;
        NTSTATUS status;
        size_t copied;
    };
    // The count is the smaller of out and information, or 0 for an error status. In the third row
    // min(16, 64) gives 16; the warning STATUS_BUFFER_OVERFLOW still copies its 32 bytes, while
    // STATUS_IO_DEVICE_ERROR copies none.
    const Row rows[] = {
        {16, 64, 64, STATUS_SUCCESS, 64},
        {16, 64, 10, STATUS_SUCCESS, 10},
        {64, 16, 64, STATUS_SUCCESS, 16},
        // Information carrying a pointer, with no output buffer at all.
        {8, 0, (ULONG_PTR)0xFFFF8000DEADBEE0ull, STATUS_SUCCESS, 0},
        {16, 32, (ULONG_PTR)0xFFFF8000DEADBEE0ull, STATUS_SUCCESS, 32},
        {16, 32, 32, STATUS_BUFFER_OVERFLOW, 32},
        {16, 32, 32, STATUS_IO_DEVICE_ERROR, 0},
        {0, 0, 0, STATUS_SUCCESS, 0},
    };
    const Row* current = nullptr;
    std::vector<UCHAR> input;
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Buffered", [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        EXPECT_EQ(in, current->in);
        EXPECT_EQ(out, current->out);
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // One system buffer serves both directions, so it is as large as the larger of the two
        // lengths. When both are 0 there is no buffer at all.
        ULONG size = std::max(in, out);
        EXPECT_EQ(buffer == nullptr, size == 0);
        if (in != 0) {
            EXPECT_EQ(std::memcmp(buffer, input.data(), in), 0) << "input is copied in";
        }
        // The whole buffer is filled, also past what Information reports. With at most 64 bytes
        // the values run from 0xA0 to 0xDF and so never equal the 0xEE that the caller's buffer
        // starts with.
        for (ULONG i = 0; i < size; ++i)
            buffer[i] = (UCHAR)(0xA0 + i);
        return Complete(irp, current->status, current->information);
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "in " << row.in << " out " << row.out << " information "
                                        << row.information << " status " << std::hex << row.status);
        current = &row;
        input.assign(row.in, 0x11);
        // The 16 extra bytes lie beyond the length given to the request, so a copy that runs too
        // far changes them and is caught by the loop at the end.
        std::vector<UCHAR> output(row.out + 16, 0xEE);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        // Neither value is one a row expects, apart from nothing being written at all, so the
        // checks prove that the status block was filled in.
        iosb.Status = STATUS_PENDING;
        iosb.Information = 1;
        PIRP irp = IoBuildDeviceIoControlRequest(
            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS), device,
            row.in ? input.data() : nullptr, row.in, row.out ? output.data() : nullptr, row.out, FALSE,
            &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(SendAndWait(device, irp, &event, &iosb), row.status);
        EXPECT_EQ(iosb.Status, row.status);
        EXPECT_EQ(iosb.Information, row.information) << "Information goes back untouched";
        // In the second row bytes 0 to 9 must read 0xA0 to 0xA9, and the other 70 of the 80 must
        // still be 0xEE.
        for (size_t i = 0; i < output.size(); ++i)
            ASSERT_EQ(output[i], i < row.copied ? (UCHAR)(0xA0 + i) : 0xEE) << "byte " << i;
    }
}

// The caller passes one 296-byte block as input and its first 8 bytes as output. The device works
// on a system copy, so only those 8 bytes may change when the result is copied back.
TEST_F(BuiltRequestTest, OneBufferCanBeBothInputAndOutput) {
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Register", [](PDEVICE_OBJECT, PIRP irp) {
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // Byte 100 lies far beyond the 8 output bytes, so finding it here shows that the system
        // buffer was sized and filled for the whole input.
        EXPECT_EQ(buffer[100], 0x5A);
        std::memset(buffer, 0x77, 8);
        return Complete(irp, STATUS_SUCCESS, 8);
    });
    std::vector<UCHAR> block(296, 0x5A);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(0x736DC004, device, block.data(), (ULONG)block.size(),
                                             block.data(), 8, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(SendAndWait(device, irp, &event, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(block.begin(), block.begin() + 8), std::vector<UCHAR>(8, 0x77));
    // The first byte after the output length and the last of the block stay as they were, so the
    // rest of the input was not written back.
    EXPECT_EQ(block[8], 0x5A);
    EXPECT_EQ(block[295], 0x5A);
}

// Sends one control code twice, once with the internal flag off and once with it on. Only the
// major function may differ; the code must arrive the same.
TEST_F(BuiltRequestTest, TheInternalFlagChoosesTheMajorFunctionAndArgumentThreeStandsApart) {
    UCHAR major = 0;
    ULONG code = 0;
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Codes", [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // A driver keeps its own record in Argument3 on the way down.
        stack->Parameters.Others.Argument3 = irp;
        major = stack->MajorFunction;
        // Read after Argument3 was written, so this also shows that the driver's record leaves the
        // control code intact.
        code = stack->Parameters.DeviceIoControl.IoControlCode;
        return Complete(irp, STATUS_SUCCESS);
    });
    for (BOOLEAN internal : {FALSE, TRUE}) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp =
            IoBuildDeviceIoControlRequest(0x2D1080, device, nullptr, 0, nullptr, 0, internal, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(SendAndWait(device, irp, &event, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(major, internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(code, 0x2D1080u);
    }
}

// With METHOD_NEITHER the driver receives the caller's two pointers as they are. With
// METHOD_OUT_DIRECT the input is copied into a system buffer, while the output is reached through
// an MDL that describes the caller's memory.
TEST_F(BuiltRequestTest, NeitherAndDirectMethodsHandOverTheCallersBuffers) {
    UCHAR input[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    UCHAR output[40] = {};
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Methods", [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        switch (METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode)) {
        case METHOD_NEITHER:
            EXPECT_EQ(stack->Parameters.DeviceIoControl.Type3InputBuffer, input);
            EXPECT_EQ(irp->UserBuffer, output);
            EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
            static_cast<UCHAR*>(irp->UserBuffer)[0] = 0x33;
            break;
        case METHOD_OUT_DIRECT: {
            // The address differs and the contents agree, which together show that the input was
            // copied.
            EXPECT_NE(irp->AssociatedIrp.SystemBuffer, input);
            EXPECT_EQ(std::memcmp(irp->AssociatedIrp.SystemBuffer, input, sizeof input), 0);
            EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), sizeof output);
            EXPECT_EQ(MmGetMdlVirtualAddress(irp->MdlAddress), output);
            auto* mapped =
                static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            // The mapping leads to the caller's own address here, so a write through it needs no
            // copy back.
            EXPECT_EQ(mapped, output);
            // The last of the 40 bytes is written to show that the MDL reaches the end of the
            // buffer.
            mapped[39] = 0x44;
            break;
        }
        default:
            ADD_FAILURE() << "unexpected method";
        }
        return Complete(irp, STATUS_SUCCESS, sizeof output);
    });
    // Both requests use the same output array, and each method leaves its mark at a different end,
    // so the two checks after the loop can tell them apart.
    for (ULONG method : {METHOD_NEITHER, METHOD_OUT_DIRECT}) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(
            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, method, FILE_ANY_ACCESS), device, input, sizeof input,
            output, sizeof output, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(SendAndWait(device, irp, &event, &iosb), STATUS_SUCCESS);
    }
    EXPECT_EQ(output[0], 0x33);
    EXPECT_EQ(output[39], 0x44);
}

// The I/O manager looks at the device's flags when it builds a read or write and supplies a system
// buffer, an MDL or the caller's bare pointer accordingly. The device takes its data from the
// matching place.
TEST_F(BuiltRequestTest, ReadsAndWritesFollowTheDevicesBufferingFlag) {
    ULONG flags = 0;
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Blocks", [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Read and Write parameters have the same layout, so this one check covers the offset of
        // both requests.
        EXPECT_EQ(stack->Parameters.Read.ByteOffset.QuadPart, 4096);
        UCHAR* data = nullptr;
        if (flags == DO_BUFFERED_IO)
            data = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        else if (flags == DO_DIRECT_IO)
            data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        else
            data = static_cast<UCHAR*>(irp->UserBuffer);
        if (stack->MajorFunction == IRP_MJ_WRITE) {
            EXPECT_EQ(data[0], 0x21);
            return Complete(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
        }
        std::memset(data, 0x42, stack->Parameters.Read.Length);
        // The device fills all 512 bytes but reports 100. That difference shows whether the data
        // was copied according to Information or written in place.
        return Complete(irp, STATUS_SUCCESS, 100);
    });
    for (ULONG buffering : {0u, (ULONG)DO_BUFFERED_IO, (ULONG)DO_DIRECT_IO}) {
        SCOPED_TRACE(buffering);
        flags = buffering;
        // Both buffering bits are cleared before one is set, so the choice of the previous round
        // does not stay on. The flags have to be right before the request is built, not just
        // before it is sent.
        device->Flags = (device->Flags & ~(ULONG)(DO_BUFFERED_IO | DO_DIRECT_IO)) | buffering;
        LARGE_INTEGER offset;
        offset.QuadPart = 4096;
        std::vector<UCHAR> data(512, 0x21);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP write =
            IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, data.data(), 512, &offset, &event, &iosb);
        ASSERT_NE(write, nullptr);
        EXPECT_EQ(SendAndWait(device, write, &event, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 512u);
        // The write left 0x21 in the buffer; zeroing it makes each byte that the read did not
        // deliver recognisable.
        std::fill(data.begin(), data.end(), 0);
        // A notification event stays set after the write has finished. Without clearing it, a wait
        // for the read could end before the read was done.
        KeClearEvent(&event);
        PIRP read =
            IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, data.data(), 512, &offset, &event, &iosb);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(SendAndWait(device, read, &event, &iosb), STATUS_SUCCESS);
        // Buffered reads come back as far as Information says; the others
        // were written in place.
        size_t expected = buffering == DO_BUFFERED_IO ? 100 : 512;
        for (size_t i = 0; i < data.size(); ++i)
            ASSERT_EQ(data[i], i < expected ? 0x42 : 0) << "byte " << i;
    }
}

// Makes one allocation fail at a time and checks that the build returns null each time. The device
// only serves as the target to build for; no request is sent to it.
TEST_F(BuiltRequestTest, OutOfPoolBuildsNothingAndLeavesNothing) {
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Starved");
    UCHAR buffer[32] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // A buffered request with data needs an IRP and a system buffer, so each of the two is made to
    // fail in turn.
    for (ULONG tag : {simk::IRP_TAG, simk::SYSTEM_BUFFER_TAG}) {
        simk::FailNthAllocation(tag, 1);
        EXPECT_EQ(
            IoBuildDeviceIoControlRequest(0x2D1400, device, buffer, 12, buffer, 32, FALSE, &event, &iosb),
            nullptr);
    }
    // A direct method is needed here, because a buffered request allocates no MDL and the failure
    // would never be met.
    simk::FailNthAllocation(simk::MDL_TAG, 1);
    EXPECT_EQ(
        IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_IN_DIRECT, FILE_ANY_ACCESS),
                                      device, buffer, 12, buffer, 32, FALSE, &event, &iosb),
        nullptr);
    simk::FailNthAllocation(simk::IRP_TAG, 1);
    EXPECT_EQ(IoAllocateIrp(4, FALSE), nullptr);
    // Two failures from the loop, one for the MDL and one for IoAllocateIrp. The count shows that
    // each was really used up and that the null results came from them.
    EXPECT_EQ(simk::InjectedFailures(), 4u);
}

// ---------------------------------------------------------------------------
// IRPs of a driver's own
class OwnIrpTest : public IoTest {};

// An IRP's current location starts one above its highest stack location, so no driver owns a
// location until the first IoCallDriver.
TEST_F(OwnIrpTest, ANewIrpStandsAboveItsStackLocations) {
    PIRP irp = IoAllocateIrp(4, FALSE);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->Type, IO_TYPE_IRP);
    EXPECT_EQ(irp->StackCount, 4);
    EXPECT_EQ(irp->CurrentLocation, 5);
    // The stack locations lie in memory directly after the IRP. They are counted from 1, so with
    // CurrentLocation 5 the next one is number 4, which is first + 3.
    auto* first = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), first + 3);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, 0);
    EXPECT_EQ(irp->MdlAddress, nullptr);
    EXPECT_EQ(irp->PendingReturned, FALSE);
    IoFreeIrp(irp);
}

// Sends one IRP three times with IoReuseIrp before each sending. Afterwards the status must be the
// given one and the current location back above the top, whatever the last round left.
TEST_F(OwnIrpTest, ReuseMakesTheIrpNewWithTheGivenStatus) {
    int calls = 0;
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Reuse", [&](PDEVICE_OBJECT, PIRP irp) {
        ++calls;
        return Complete(irp, STATUS_SUCCESS, 3);
    });
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // Without a routine that takes the IRP back, there would be nothing left to reuse after the
    // first round.
    Routine keep{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    for (int round = 0; round < 3; ++round) {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
        // Reusing clears the stack locations as well, so the major function and the routine have
        // to be set again every round.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        SetRoutine(irp, &keep);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    }
    EXPECT_EQ(calls, 3);
    IoFreeIrp(irp);
}

TEST_F(OwnIrpTest, AnIrpFreedOrReusedWhileItsCallIsOutIsForgottenWhenTheCallReturns) {
    // The device completes inside the call; the owner's routine frees or
    // reuses the IRP before IoCallDriver has returned.
    PDEVICE_OBJECT device = MakeDevice(
        u"\\Device\\Early", [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    // The return value is essential after IoFreeIrp: it tells the I/O manager to stop and not look
    // at the memory again.
    Routine freeIt{[](PDEVICE_OBJECT, PIRP irp) {
        IoFreeIrp(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    Routine reuseIt{[](PDEVICE_OBJECT, PIRP irp) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    Routine keep{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    // Even rounds free the IRP in the routine and odd rounds reuse it, 25 of each, so the memory
    // of freed IRPs gets many chances to be handed out again.
    for (int round = 0; round < 50; ++round) {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        SetRoutine(irp, round % 2 == 0 ? &freeIt : &reuseIt);
        // The device's status has to come back although the IRP it belongs to no longer exists or
        // has already been reset.
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        // On even rounds irp now points to freed memory and may not be used again.
        if (round % 2 == 0)
            continue;
        // The reused IRP goes on as a new request, then is freed.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        SetRoutine(irp, &keep);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        IoFreeIrp(irp);
    }
}

TEST_F(OwnIrpTest, AnIrpFreedWhileALowerCallIsStillOutLetsThatCallReturn) {
    // C completes the request on another thread (a DPC) before its dispatch
    // routine has returned; the owner frees the IRP at once, and only then
    // do the calls return down below.
    KEVENT completed, mayReturn;
    KeInitializeEvent(&completed, NotificationEvent, FALSE);
    KeInitializeEvent(&mayReturn, NotificationEvent, FALSE);
    struct Lower {
        KDPC dpc;
        PIRP irp;
    } lower{};
    PDEVICE_OBJECT bottom = MakeDevice(u"", [&](PDEVICE_OBJECT, PIRP irp) {
        // Both the mark and the stored pointer come before the DPC is queued, because the request
        // may be completed and freed from then on.
        IoMarkIrpPending(irp);
        lower.irp = irp;
        KeInitializeDpc(
            &lower.dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                Complete(static_cast<Lower*>(context)->irp, STATUS_SUCCESS);
            },
            &lower);
        KeInsertQueueDpc(&lower.dpc, nullptr, nullptr);
        // Holds this dispatch routine open until the releaser lets it go, which happens only after
        // the owner has freed the IRP. STATUS_PENDING is then returned for an IRP that is gone.
        KeWaitForSingleObject(&mayReturn, Executive, KernelMode, FALSE, nullptr);
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT top = MakeDevice(u"", [&](PDEVICE_OBJECT, PIRP irp) {
        // The top device sets no routine and does not look at the IRP after its call, so it too
        // returns without touching freed memory.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(bottom, irp);
    });
    Attach(top, bottom);
    Routine freeIt{[&](PDEVICE_OBJECT, PIRP irp) {
        // The IRP is freed before the event is set, so the releaser is sure to run after it is
        // gone.
        IoFreeIrp(irp);
        KeSetEvent(&completed, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    SetRoutine(irp, &freeIt);
    // The sending thread is stuck inside IoCallDriver until the bottom device returns, so another
    // thread has to set mayReturn.
    HANDLE releaser = ktest::StartSystemThread([&] {
        KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
        // A new IRP may take the freed one's place meanwhile.
        PIRP other = IoAllocateIrp(4, FALSE);
        IoFreeIrp(other);
        KeSetEvent(&mayReturn, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    // The thread uses the two events on this stack frame, so it must have ended before the test
    // returns.
    ktest::JoinSystemThread(releaser);
}

// An owner that takes its IRP back (STATUS_MORE_PROCESSING_REQUIRED) may send
// it down again, as a retry does: each sending is judged by what its own
// calls did, never by a mark or a status the sending before left behind.
enum class Answer { Pend, Now };

struct ResendRow {
    // Used as the end of the test's name in both suites that take these rows.
    const char* name;
    Answer first;
    Answer second;
};

// One IRP is sent twice down a two-device stack, and the row says how the bottom device answers
// each time.
class ResendTest : public IoTest, public ::testing::WithParamInterface<ResendRow> {};

// Marks the request pending and completes it inside the call, or completes it
// at once with an error.
NTSTATUS AnswerWith(Answer answer, PIRP irp) {
    // An error is used for the immediate answer so that it differs both from STATUS_PENDING and
    // from the STATUS_SUCCESS a pended request completes with; a mix-up then shows in the returned
    // value.
    if (answer == Answer::Now)
        return Complete(irp, STATUS_IO_DEVICE_ERROR);
    IoMarkIrpPending(irp);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_PENDING;
}

// Gives what IoCallDriver must return for an answer, so it has to be kept in step with AnswerWith.
NTSTATUS Returned(Answer answer) {
    return answer == Answer::Pend ? STATUS_PENDING : STATUS_IO_DEVICE_ERROR;
}

// IoReuseIrp is deliberately not part of the loop: the second sending starts with whatever the
// first left in the IRP, which is where a stale pending mark would be noticed.
TEST_P(ResendTest, EachSendingIsJudgedByItsOwnAnswer) {
    const ResendRow row = GetParam();
    int calls = 0;
    PDEVICE_OBJECT bottom = MakeDevice(u"", [&](PDEVICE_OBJECT, PIRP irp) {
        return AnswerWith(++calls == 1 ? row.first : row.second, irp);
    });
    // The path device above skips its location: the port's and its own are one.
    PDEVICE_OBJECT top = MakeDevice(u"", SkipDown(&bottom));
    Attach(top, bottom);
    Routine keep{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    for (Answer answer : {row.first, row.second}) {
        // The completion has cleared the way for a new call, but the location must be described
        // again and the routine set again for every sending.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SCSI;
        SetRoutine(irp, &keep);
        EXPECT_EQ(IoCallDriver(top, irp), Returned(answer));
    }
    EXPECT_EQ(calls, 2);
    IoFreeIrp(irp);
}

// The four pairs cover each order of the two answers. A mark kept from the first sending would
// upset the first row, and a status kept from it the second.
const ResendRow kResends[] = {
    {"PendedThenAnsweredAtOnce", Answer::Pend, Answer::Now},
    {"AnsweredAtOnceThenPended", Answer::Now, Answer::Pend},
    {"PendedTwice", Answer::Pend, Answer::Pend},
    {"AnsweredAtOnceTwice", Answer::Now, Answer::Now},
};

INSTANTIATE_TEST_SUITE_P(Sendings, ResendTest, ::testing::ValuesIn(kResends),
                         [](const ::testing::TestParamInfo<ResendRow>& p) {
                             return std::string(p.param.name);
                         });

// The sending before may not have returned yet: its request came back inside
// the call (or from another thread) and the owner sent it again from another
// thread at once. The first call returns only after the second has, and each
// is judged by its own answer.
class ConcurrentResendTest : public ResendTest {};

// Two threads send the same IRP. The first call has completed its request but is held in the
// bottom device while the second goes down and returns, and only then may the first return its own
// status.
TEST_P(ConcurrentResendTest, ASecondSendingBeforeTheFirstCallReturnedKeepsTheTwoApart) {
    const ResendRow row = GetParam();
    KEVENT cameBack, mayReturn;
    KeInitializeEvent(&cameBack, NotificationEvent, FALSE);
    KeInitializeEvent(&mayReturn, NotificationEvent, FALSE);
    // Counted by both the first sender's and the resender's thread, so it is atomic.
    std::atomic<int> calls{0};
    PDEVICE_OBJECT bottom = MakeDevice(u"", [&](PDEVICE_OBJECT, PIRP irp) {
        // The second sending answers and returns without waiting, because its return is what leads
        // to the release of the first.
        if (++calls > 1)
            return AnswerWith(row.second, irp);
        // The answer is kept in a local variable. By the time the wait ends the IRP has been sent
        // again, so nothing in it speaks for the first call any more.
        NTSTATUS status = AnswerWith(row.first, irp);
        KeWaitForSingleObject(&mayReturn, Executive, KernelMode, FALSE, nullptr);
        return status;
    });
    PDEVICE_OBJECT top = MakeDevice(u"", SkipDown(&bottom));
    Attach(top, bottom);
    // It touches only the event and not the IRP: from the moment the event is set, the resender
    // may be preparing the next sending.
    Routine owner{[&](PDEVICE_OBJECT, PIRP) {
        KeSetEvent(&cameBack, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SCSI;
    SetRoutine(irp, &owner);
    // Starts as a status that neither answer returns, so a resender that never got its result
    // would be noticed.
    NTSTATUS second = STATUS_UNSUCCESSFUL;
    HANDLE resender = ktest::StartSystemThread([&] {
        KeWaitForSingleObject(&cameBack, Executive, KernelMode, FALSE, nullptr);
        KeClearEvent(&cameBack);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SCSI;
        SetRoutine(irp, &owner);
        // This complete sending happens while the first IoCallDriver is still open further down on
        // the other thread.
        second = IoCallDriver(top, irp);
        KeSetEvent(&mayReturn, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(IoCallDriver(top, irp), Returned(row.first));
    // The join has to come before second is read and the IRP freed, since the resender uses both.
    ktest::JoinSystemThread(resender);
    EXPECT_EQ(second, Returned(row.second));
    EXPECT_EQ(calls, 2);
    IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Sendings, ConcurrentResendTest, ::testing::ValuesIn(kResends),
                         [](const ::testing::TestParamInfo<ResendRow>& p) {
                             return std::string(p.param.name);
                         });

// Two MDLs are attached to one IRP and then made usable in the two ways drivers have: one built
// for nonpaged memory, the other by locking its pages.
TEST_F(OwnIrpTest, MdlsDescribeTheBufferAndChainOnTheIrp) {
    static UCHAR buffer[3 * PAGE_SIZE];
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    UCHAR* start = buffer + 100;
    // The third argument says whether this is a secondary buffer. With FALSE the MDL becomes the
    // IRP's MdlAddress, with TRUE it is added to the end of the chain, here as first->Next.
    PMDL first = IoAllocateMdl(start, 32, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(buffer + 2000, 64, TRUE, FALSE, irp);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(MmGetMdlVirtualAddress(first), start);
    EXPECT_EQ(MmGetMdlByteCount(first), 32u);
    // The array need not begin on a page boundary, so the offset is worked out from the address
    // itself and is not simply 100.
    EXPECT_EQ(MmGetMdlByteOffset(first), (ULONG)((ULONG_PTR)start & (PAGE_SIZE - 1)));
    // IoAllocateMdl only records the address and length. The MDL has to be built for nonpaged pool
    // or its pages locked before a system address may be asked for.
    MmBuildMdlForNonPagedPool(first);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority | MdlMappingNoExecute), start);
    MmProbeAndLockPages(second, KernelMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(second, NormalPagePriority), buffer + 2000);
    // The pages must be unlocked before the MDL is freed, as FreeALockedMdl shows further down.
    // The first MDL was never locked and needs no such step.
    MmUnlockPages(second);
    // IoFreeIrp does not free attached MDLs, so the owner of the IRP frees them one by one.
    IoFreeMdl(second);
    IoFreeMdl(first);
    // A buffer of length 0 gets no MDL.
    EXPECT_EQ(IoAllocateMdl(buffer, 0, FALSE, FALSE, nullptr), nullptr);
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Requests of many threads at once: each thread's IRPs go down a stack of
// two devices shared by all, some completed inside the call, some from a
// DPC, the IRPs reused and now and then freed and allocated anew.
class ConcurrentIrpTest : public IoTest {};

TEST_F(ConcurrentIrpTest, ThreadsWithIrpsOfTheirOwnNeverDisturbEachOther) {
    // Each thread has one of these and at most one request under way, so its DPC is never queued
    // twice at once.
    struct Pending {
        KDPC dpc;
        PIRP irp;
    };
    PDEVICE_OBJECT bottom = MakeDevice(u"", [](PDEVICE_OBJECT, PIRP irp) {
        // The sender passes its Pending in Argument1, and the top device's copy of the stack
        // location brings it down here. Null asks for completion inside the call.
        auto* pending = static_cast<Pending*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        if (pending == nullptr)
            return Complete(irp, STATUS_SUCCESS, 1);
        IoMarkIrpPending(irp);
        pending->irp = irp;
        KeInsertQueueDpc(&pending->dpc, nullptr, nullptr);
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT top = MakeDevice(u"", [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The lambda captures nothing, so it converts to the plain function pointer needed here.
        // It has to propagate the mark because the top device returns the bottom one's
        // STATUS_PENDING.
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP request, PVOID) { return PropagatePending(request); }, nullptr, TRUE,
            TRUE, TRUE);
        return IoCallDriver(bottom, irp);
    });
    Attach(top, bottom);

    constexpr int THREADS = 6;
    constexpr int ROUNDS = 3000;
    std::atomic<int> failures{0};
    std::vector<HANDLE> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.push_back(ktest::StartSystemThread([&, t] {
            Pending pending{};
            KeInitializeDpc(
                &pending.dpc,
                [](PKDPC, PVOID context, PVOID, PVOID) {
                    Complete(static_cast<Pending*>(context)->irp, STATUS_SUCCESS, 2);
                },
                &pending);
            KEVENT done;
            // A synchronization event resets itself when a wait is satisfied, so every round
            // begins with it clear.
            KeInitializeEvent(&done, SynchronizationEvent, FALSE);
            PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
            for (int round = 0; round < ROUNDS; ++round) {
                // True for round 0 and then every 97th, which makes 31 replacements in 3000
                // rounds. IRPs thus come and go in one thread while the others have theirs in
                // flight.
                if (round % 97 == 0) {
                    IoFreeIrp(irp);
                    irp = IoAllocateIrp(top->StackSize, FALSE);
                }
                IoReuseIrp(irp, STATUS_SUCCESS);
                // One round in five goes through the DPC, shifted by the thread's number: thread 0
                // does so in rounds 0, 5 and 10, thread 1 in rounds 4, 9 and 14. The two kinds
                // therefore run side by side.
                const bool viaDpc = (round + t) % 5 == 0;
                PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
                next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
                next->Parameters.Others.Argument1 = viaDpc ? &pending : nullptr;
                IoSetCompletionRoutine(
                    irp,
                    [](PDEVICE_OBJECT, PIRP, PVOID context) {
                        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                        return STATUS_MORE_PROCESSING_REQUIRED;
                    },
                    &done, TRUE, TRUE, TRUE);
                NTSTATUS status = IoCallDriver(top, irp);
                // A status belonging to another thread's request, or to this thread's previous
                // round, would show up here.
                if (status != (viaDpc ? STATUS_PENDING : STATUS_SUCCESS))
                    ++failures;
                // The wait is made for immediate completions too. The routine set the event there
                // as well, and leaving it set would let the wait of a later pended round end too
                // early.
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                // The DPC reports 2 and the direct completion 1, so this tells whether the request
                // was finished the way this round asked for.
                if (irp->IoStatus.Information != (viaDpc ? 2u : 1u))
                    ++failures;
            }
            IoFreeIrp(irp);
        }));
    // The threads use the devices, the counter and other locals by reference, so all must have
    // ended before the result is read.
    for (HANDLE h : threads)
        ktest::JoinSystemThread(h);
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Misuse the verifier stops
class IrpDeathTest;
// Pairs a function that breaks one rule with the message expected from the verifier.
struct Misuse {
    const char* name;
    // The fixture is passed in because a breach is a free function and needs it to make devices.
    void (*breach)(IrpDeathTest& test);
    // A regular expression searched for in what the dying process prints, so addresses and device
    // names can be left open.
    const char* pattern;
};

// MakeDevice is protected in the base class, so the public Device passes calls on for the breach
// functions.
class IrpDeathTest : public IoTest, public ::testing::WithParamInterface<Misuse> {
public:
    PDEVICE_OBJECT Device(iotest::Dispatch dispatch) { return MakeDevice(u"", std::move(dispatch)); }

    // Builds a request with nothing to wait for; the breach decides its fate.
    static PIRP Request(PDEVICE_OBJECT device) {
        // The request keeps pointers to its event and status block after this function has
        // returned, hence the static storage.
        static KEVENT event;
        static IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        return IoBuildDeviceIoControlRequest(0x2D1080, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    }
};

// The request is completed inside the call, yet the routine returns STATUS_PENDING although it
// never called IoMarkIrpPending.
void PendingWithoutMark(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_PENDING;
    });
    IoCallDriver(device, IrpDeathTest::Request(device));
}

void ForwarderThatDoesNotPropagate(IrpDeathTest& t) {
    // Returns the lower driver's STATUS_PENDING with a completion routine
    // that forgets to mark its own location.
    static Routine forgetful{[](PDEVICE_OBJECT, PIRP) { return STATUS_CONTINUE_COMPLETION; }};
    // Static objects can be used in lambdas without being captured, and they stay alive for a DPC
    // that runs after the function that queued it.
    static DpcCompletion lower;
    static PDEVICE_OBJECT bottom = t.Device(lower.Dispatch());
    PDEVICE_OBJECT upper = t.Device(ForwardWith(&forgetful, &bottom));
    // Attaching raises the upper device's stack size to 2, so the request built for it has a
    // location for the bottom device and the only rule broken is the missing mark.
    IoAttachDeviceToDeviceStack(upper, bottom);
    static KEVENT event;
    static IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCallDriver(
        upper, IoBuildDeviceIoControlRequest(0x2D1080, upper, nullptr, 0, nullptr, 0, FALSE, &event, &iosb));
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

// The reverse of PendingWithoutMark: the location is marked but the final status is returned. A
// marked location obliges the routine to return STATUS_PENDING.
void MarkedButSynchronous(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        return Complete(irp, STATUS_SUCCESS);
    });
    IoCallDriver(device, IrpDeathTest::Request(device));
}

void PropagatingIntoASynchronousForward(IrpDeathTest& t) {
    // An upper driver that waits for the lower one must not carry the
    // pending mark into its own location.
    static KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    static Routine propagate{[](PDEVICE_OBJECT, PIRP irp) {
        PropagatePending(irp);
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    static DpcCompletion lower;
    static PDEVICE_OBJECT bottom = t.Device(lower.Dispatch());
    PDEVICE_OBJECT upper = t.Device([](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        SetRoutine(irp, &propagate);
        // The upper device waits here and then gives the request a final status of its own.
        // PropagatePending has by then marked the upper device's location, which contradicts the
        // STATUS_SUCCESS it returns.
        if (IoCallDriver(bottom, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return Complete(irp, STATUS_SUCCESS);
    });
    IoAttachDeviceToDeviceStack(upper, bottom);
    IoCallDriver(upper, IrpDeathTest::Request(upper));
}

// The first completion finishes a request built by the I/O manager and frees it, so the second
// call names an IRP that no longer exists.
void CompleteTwice(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        // The request is gone: only the call itself may name it.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    IoCallDriver(device, IrpDeathTest::Request(device));
}

// Unlike in CompleteTwice, the IRP is still alive because its owner took it back. Its only
// location has already been completed, though, so the message is a different one.
void CompleteAnOwnIrpAgain(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    PIRP irp = IoAllocateIrp(1, FALSE);
    static Routine keep{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    SetRoutine(irp, &keep);
    IoCallDriver(device, irp);
    Complete(irp, STATUS_SUCCESS);
}

// Completing is allowed up to DISPATCH_LEVEL, which is 2; HIGH_LEVEL is 15, the number in the
// expected message.
void CompleteAboveDispatch(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        Complete(irp, STATUS_SUCCESS);
        KeLowerIrql(old);
        return STATUS_SUCCESS;
    });
    IoCallDriver(device, IrpDeathTest::Request(device));
}

void CallAboveDispatch(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device(nullptr);
    // The request is built before the level is raised. Building at a raised level is a breach of
    // its own, and that message would come first.
    PIRP irp = IrpDeathTest::Request(device);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    IoCallDriver(device, irp);
}

void NoStackLocationLeft(IrpDeathTest& t) {
    // The two devices are not attached to each other, so each has a stack size of 1. The only
    // location is used up by the call to the upper device, and PassDown then has none for the
    // lower one.
    static PDEVICE_OBJECT lower = t.Device(nullptr);
    PDEVICE_OBJECT upper = t.Device(PassDown(&lower));
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoCallDriver(upper, irp);
}

// No completion routine is set, so nothing takes the IRP back and the completion walks beyond its
// single location. For an IRP from IoAllocateIrp there is nobody above to finish it.
void OwnIrpCompletedPastItsTop(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoCallDriver(device, irp);
}

// STATUS_PENDING says that the outcome is still open, so it cannot be the final status of a
// completed request.
void CompleteWithPending(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_PENDING); });
    IoCallDriver(device, IrpDeathTest::Request(device));
}

// Building a device control request belongs at PASSIVE_LEVEL; the expected message names level 2,
// which is DISPATCH_LEVEL.
void BuildAtDispatch(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device(nullptr);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    IrpDeathTest::Request(device);
    KeLowerIrql(old);
}

// The request itself is handled properly. The breach is that the routine returns at level 2 after
// being called at 0, which would leave its caller running at the raised level.
void DispatchReturnsRaised(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        KeRaiseIrqlToDpcLevel();
        return STATUS_SUCCESS;
    });
    IoCallDriver(device, IrpDeathTest::Request(device));
}

// STATUS_SUCCESS has the same value as STATUS_CONTINUE_COMPLETION, so the routine asks for the
// completion to go on with an IRP it has just freed.
void RoutineFreesAndContinues(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    PIRP irp = IoAllocateIrp(1, FALSE);
    static Routine freeIt{[](PDEVICE_OBJECT, PIRP request) {
        IoFreeIrp(request);
        return STATUS_SUCCESS;
    }};
    SetRoutine(irp, &freeIt);
    IoCallDriver(device, irp);
}

void FreeIrpTwice(IrpDeathTest&) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
    IoFreeIrp(irp);
}

// The MDL has been neither built for nonpaged pool nor locked, so it has no pages yet that could
// be mapped.
void MapAnUnlockedMdl(IrpDeathTest&) {
    static UCHAR buffer[64];
    MmGetSystemAddressForMdlSafe(IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr), NormalPagePriority);
}

// Leaves out the MmUnlockPages that must come between locking the pages and freeing the MDL.
void FreeALockedMdl(IrpDeathTest&) {
    static UCHAR buffer[64];
    PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    IoFreeMdl(mdl);
}

// The object has the right type but was never made by IoCreateDevice, so its contents cannot make
// it a device.
void CallAStranger(IrpDeathTest&) {
    DEVICE_OBJECT fake = {};
    IoCallDriver(&fake, IoAllocateIrp(1, FALSE));
}

// The address lies inside a real device object. Only the exact start of an object counts, not
// merely pointing into memory that belongs to one.
void CallIntoTheMiddleOfADevice(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device(nullptr);
    IoCallDriver(reinterpret_cast<PDEVICE_OBJECT>(reinterpret_cast<PUCHAR>(device) + 16),
                 IoAllocateIrp(1, FALSE));
}

// The IRP is built while the device still exists, so the deleted device is first met by
// IoCallDriver.
void CallADeletedDevice(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device(nullptr);
    PIRP irp = IrpDeathTest::Request(device);
    IoDeleteDevice(device); // the last reference: the object is gone
    IoCallDriver(device, irp);
}

// IoMarkIrpPending writes into the IRP's current location, so it too needs an IRP that has not
// been freed.
void MarkAFreedIrp(IrpDeathTest&) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
    IoMarkIrpPending(irp);
}

// IoReuseIrp is meant for IRPs that a driver allocated itself. One from
// IoBuildDeviceIoControlRequest carries the I/O manager's own state for finishing it, which a
// reset would wipe out.
void ReuseABuiltIrp(IrpDeathTest& t) {
    PDEVICE_OBJECT device = t.Device(nullptr);
    IoReuseIrp(IrpDeathTest::Request(device), STATUS_SUCCESS);
}

// Neighbouring string literals form one pattern, and a doubled backslash makes the parenthesis or
// question mark after it literal. A new breach needs an entry here to be run; rewording a verifier
// message means changing its pattern.
const Misuse kMisuses[] = {
    {"PendingWithoutMark", PendingWithoutMark,
     "VERIFIER: the dispatch routine of unnamed device .* returned STATUS_PENDING, but IRP 0x[0-9a-f]+ was "
     "never "
     "marked pending at its stack location"},
    {"ForwarderThatDoesNotPropagate", ForwarderThatDoesNotPropagate,
     "VERIFIER: the dispatch routine of unnamed device .* returned STATUS_PENDING, but IRP 0x[0-9a-f]+ was "
     "never "
     "marked pending"},
    {"MarkedButSynchronous", MarkedButSynchronous,
     "VERIFIER: .* marked IRP 0x[0-9a-f]+ pending \\(IoMarkIrpPending\\) but returned 0x00000000 instead of "
     "STATUS_PENDING"},
    {"PropagatingIntoASynchronousForward", PropagatingIntoASynchronousForward,
     "VERIFIER: .* marked IRP 0x[0-9a-f]+ pending .* but returned 0x00000000"},
    {"CompleteTwice", CompleteTwice,
     "VERIFIER: IoCompleteRequest of 0x[0-9a-f]+, which is not a live IRP \\(completed twice\\?\\)"},
    {"CompleteAnOwnIrpAgain", CompleteAnOwnIrpAgain,
     "VERIFIER: IoCompleteRequest of IRP 0x[0-9a-f]+, which has no stack location left to complete"},
    {"CompleteAboveDispatch", CompleteAboveDispatch, "VERIFIER: IoCompleteRequest called at IRQL 15"},
    {"CallAboveDispatch", CallAboveDispatch, "VERIFIER: IoCallDriver called at IRQL 15"},
    {"NoStackLocationLeft", NoStackLocationLeft,
     "VERIFIER: IoCallDriver of IRP 0x[0-9a-f]+ to unnamed device .* with no stack location left \\(the IRP "
     "has 1; "
     "the device's stack needs 1\\)"},
    {"OwnIrpCompletedPastItsTop", OwnIrpCompletedPastItsTop,
     "VERIFIER: .*allocated with IoAllocateIrp, was completed past its top stack location"},
    {"CompleteWithPending", CompleteWithPending,
     "VERIFIER: IoCompleteRequest of IRP 0x[0-9a-f]+ with status STATUS_PENDING"},
    {"BuildAtDispatch", BuildAtDispatch, "VERIFIER: IoBuildDeviceIoControlRequest called at IRQL 2"},
    {"DispatchReturnsRaised", DispatchReturnsRaised,
     "VERIFIER: the dispatch routine of .* returned at IRQL 2; it was called at 0"},
    {"RoutineFreesAndContinues", RoutineFreesAndContinues,
     "VERIFIER: completion routine 0x[0-9a-f]+ freed or reused IRP .* instead of "
     "STATUS_MORE_PROCESSING_REQUIRED"},
    {"FreeIrpTwice", FreeIrpTwice,
     "VERIFIER: IoFreeIrp of 0x[0-9a-f]+, which is not a live IRP \\(freed twice\\?\\)"},
    {"MapAnUnlockedMdl", MapAnUnlockedMdl,
     "VERIFIER: MmGetSystemAddressForMdlSafe of MDL 0x[0-9a-f]+, which is neither locked"},
    {"FreeALockedMdl", FreeALockedMdl, "VERIFIER: IoFreeMdl of MDL 0x[0-9a-f]+ whose pages are still locked"},
    {"CallAStranger", CallAStranger, "VERIFIER: IoCallDriver on 0x[0-9a-f]+, which is not a device object"},
    {"CallIntoTheMiddleOfADevice", CallIntoTheMiddleOfADevice,
     "VERIFIER: IoCallDriver on 0x[0-9a-f]+, which is not a device object"},
    {"CallADeletedDevice", CallADeletedDevice,
     "VERIFIER: IoCallDriver on 0x[0-9a-f]+, which is not a device object"},
    {"MarkAFreedIrp", MarkAFreedIrp, "VERIFIER: IoMarkIrpPending of 0x[0-9a-f]+, which is not a live IRP"},
    {"ReuseABuiltIrp", ReuseABuiltIrp,
     "VERIFIER: IoReuseIrp of IRP 0x[0-9a-f]+, which the I/O manager built and finishes"},
};

TEST_P(IrpDeathTest, StopsTheMachine) {
    // The breach runs in a child process, so the machine it stops is not the one this test runs
    // on. The test passes only if that process dies and its output matches the pattern.
    EXPECT_DEATH(GetParam().breach(*this), GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(Misuse, IrpDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

} // namespace
