// A multipath disk learns its Windows disk number when the disk interface of
// its Windows disk arrives, and the two requests the driver answers itself
// on a multipath disk: its SCSI address and its identity.
//
// Disks are built with the topology routines.  Each Windows disk is a small
// device of a test driver, with a disk interface, standing for the disk
// class and MPIO's pseudo-disk below it: it answers the disk number itself
// and hands every other request to the driver's categorize entry, then to
// its own-handling entry when the driver says it will handle it, as MPIO
// does.  A foreign disk's stack answers the identity request as the test
// scripts it instead.
#include "topology_fixture.h"

#include <ntddscsi.h>
#include <wdmguid.h>

#include "entry.h"

#include <atomic>
#include <deque>
#include <memory>

namespace {

using driver_test::Printed;
using topology_test::Address;
using topology_test::Claimed;
using topology_test::CountEvents;
using topology_test::Events;
using topology_test::Strings;
using topology_test::TopologyTest;

// What a disk stack does with PS_WINDOWS_GET_LUN_ID.
enum class LunIdAnswer {
    ThroughDsm, // our multipath disk below: MPIO's road into the driver
    Fails,      // a stack that does not know the request
    Value,      // a stack that answers success with some Information value
};

// One Windows disk as a test scripts it and watches it. The test sets the fields down to
// alwaysHandle before sending a request; FakeDispatch and ThroughDsm write the atomics, which may
// happen on another thread than the test's. The counters add up over the object's life, while
// category, categorizeStatus and eventSet hold the result of the latest request that got that far.
struct FakeDisk {
    PDsmContext context = NULL;
    PMPDISK disk = NULL; // the multipath disk below, for ThroughDsm
    LunIdAnswer lunId = LunIdAnswer::ThroughDsm;
    // Used only with LunIdAnswer::Value. It goes back in IoStatus.Information, where the driver
    // also puts its answer to this request, and not in an output buffer.
    ULONG_PTR lunIdValue = 0;
    ULONG number = 0; // the Windows disk number it answers
    NTSTATUS numberStatus = STATUS_SUCCESS;
    // Only the Information value reported with the answer. FakeDispatch still copies the whole
    // structure, so a smaller number here imitates a short answer without changing the bytes.
    ULONG numberLength = sizeof(STORAGE_DEVICE_NUMBER);
    // Hand the request to the driver's own-handling entry whatever
    // categorize said, to reach its refusals.
    bool alwaysHandle = false;

    std::atomic<int> creates{0};
    std::atomic<int> closes{0};
    std::atomic<int> lunIdRequests{0};
    std::atomic<int> numberRequests{0};
    std::atomic<ULONG> category{0};
    std::atomic<NTSTATUS> categorizeStatus{0};
    std::atomic<bool> eventSet{false};

    PDEVICE_OBJECT device = NULL;
    // Its buffer is allocated by IoRegisterDeviceInterface and freed in TearDown; a NULL Buffer
    // means the interface was never registered.
    UNICODE_STRING link = {};
};

// The device extension is raw memory from IoCreateDevice in which no constructor runs, so it holds
// just a pointer; the FakeDisk with its atomics lives in the fixture's deque.
struct FakeExtension {
    FakeDisk* fake;
};

// The status is returned from the argument and not read back from the IRP, because the IRP may
// already be freed once IoCompleteRequest returns.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The DSM identifiers MPIO hands over for a disk: its path records.
std::vector<UCHAR> IdsOf(PMPDISK disk) {
    std::vector<PVOID> paths;
    if (disk != NULL) {
        // Slots may be empty. Skipping them makes the list dense, so its count can be smaller than
        // NextPathNumber.
        for (ULONG slot = 0; slot < disk->NextPathNumber; slot++)
            if (disk->Paths[slot] != NULL)
                paths.push_back(disk->Paths[slot]);
    }
    // Room for one identifier is kept even when there are none, so IdList[0] can be read and is
    // NULL. Two paths on a 64-bit build need the offset of IdList plus 16 bytes. The vector owns
    // the memory, so a PDSM_IDS taken from it is valid only while the vector lives.
    std::vector<UCHAR> ids(offsetof(DSM_IDS, IdList) + std::max<size_t>(paths.size(), 1) * sizeof(PVOID), 0);
    auto* list = reinterpret_cast<PDSM_IDS>(ids.data());
    list->Count = (ULONG)paths.size();
    for (size_t i = 0; i < paths.size(); i++)
        list->IdList[i] = paths[i];
    return ids;
}

// MPIO's road for a request of the pseudo-disk: categorize, then the
// driver's own handling when it will handle it; a refusal ends the request
// with the status categorize gave.
NTSTATUS ThroughDsm(FakeDisk* fake, PIRP irp, PIO_STACK_LOCATION stack) {
    // Built anew for each request, so it follows the disk's current paths. It must stay alive
    // until the driver's second entry has returned. A foreign disk has no MPDISK and gets a list
    // with a count of 0.
    std::vector<UCHAR> ids = IdsOf(fake->disk);
    auto* dsmIds = reinterpret_cast<PDSM_IDS>(ids.data());
    // Parameters is a union: only an internal device control carries an SRB there, and for another
    // major function the same bytes mean something else.
    PSCSI_REQUEST_BLOCK srb =
        stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL ? stack->Parameters.Scsi.Srb : NULL;
    PVOID pathId = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG category = GmCategorizeRequest(fake->context, dsmIds, irp, srb, NULL, &pathId, &status);
    fake->category = category;
    fake->categorizeStatus = status;
    EXPECT_EQ(nullptr, pathId) << "no path is chosen for a request the driver handles or refuses";
    // Categorize's own status ends a refused request. With alwaysHandle set the refusal is
    // recorded above but passed over, and the request goes on to GmSrbDeviceControl.
    if (category != DSM_WILL_HANDLE && !fake->alwaysHandle)
        return Complete(irp, status, 0);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The event is on this stack frame and nothing waits for it here, so the driver has to finish
    // before it returns; the check for STATUS_PENDING below holds it to that.
    status = GmSrbDeviceControl(fake->context, dsmIds, irp, srb, &event);
    EXPECT_NE(STATUS_PENDING, status);
    // Read before the IRP is completed, so a test that wakes on completion already finds the
    // value.
    fake->eventSet = KeReadStateEvent(&event) != 0;
    // As MPIO ends a request the driver handled: its status, the
    // information the driver left.
    irp->IoStatus.Status = status;
    // Information is deliberately not set here: it carries the driver's answer, such as the record
    // address for the identity request, back to the sender.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Opens and closes are counted so that a test can see the driver release the file object it got.
// The disk number and the scripted identity answers are dealt with here; what remains goes through
// ThroughDsm.
NTSTATUS FakeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    FakeDisk* fake = static_cast<FakeExtension*>(device->DeviceExtension)->fake;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        fake->creates++;
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        fake->closes++;
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS, 0);
    default:
        break;
    }
    // Code 0 stands for a request that is no device control. It matches neither comparison below,
    // so an SRB request falls through to ThroughDsm.
    const ULONG code =
        stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode : 0;
    if (code == IOCTL_STORAGE_GET_DEVICE_NUMBER) {
        fake->numberRequests++;
        if (!NT_SUCCESS(fake->numberStatus))
            return Complete(irp, fake->numberStatus, 0);
        // Checked before the copy, since the system buffer is only known to be as large as the
        // caller's output length when there is no input.
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(STORAGE_DEVICE_NUMBER))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        STORAGE_DEVICE_NUMBER number = {FILE_DEVICE_DISK, fake->number, 0};
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &number, sizeof(number));
        // The reported length is scripted. With numberLength 8 the caller sees success but fewer
        // bytes than the 12 of a STORAGE_DEVICE_NUMBER.
        return Complete(irp, STATUS_SUCCESS, fake->numberLength);
    }
    // With ThroughDsm as the scripted answer neither test below matches. The request is then
    // counted and still reaches the driver, like those of other codes.
    if (code == PS_WINDOWS_GET_LUN_ID) {
        fake->lunIdRequests++;
        if (fake->lunId == LunIdAnswer::Fails)
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        if (fake->lunId == LunIdAnswer::Value)
            return Complete(irp, STATUS_SUCCESS, fake->lunIdValue);
    }
    return ThroughDsm(fake, irp, stack);
}

NTSTATUS FakeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // The loop variable is a reference, so this fills the driver object's own table; major
    // functions FakeDispatch does not name also end up in ThroughDsm.
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = FakeDispatch;
    return STATUS_SUCCESS;
}

// The result borrows the link string and does not copy it, so the string has to outlive the call
// the notification is passed to.
DEVICE_INTERFACE_CHANGE_NOTIFICATION Notification(const GUID& event, const GUID& interfaceClass,
                                                  PUNICODE_STRING link) {
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification = {};
    notification.Version = 1;
    notification.Size = sizeof(notification);
    notification.Event = event;
    notification.InterfaceClassGuid = interfaceClass;
    notification.SymbolicLinkName = link;
    return notification;
}

// What an arrival may change in a disk and its paths.
struct DiskSnapshot {
    UCHAR known;
    ULONG number;
    std::string ntName;
    std::vector<std::string> pathNames;
    // Compares all four members, so one EXPECT_EQ on two snapshots catches a change in the number,
    // the known flag, the device name or a path's name.
    bool operator==(const DiskSnapshot&) const = default;
};

// The names are copied into strings of the snapshot's own, so it keeps the old values when the
// driver later rewrites the record.
DiskSnapshot Snapshot(const MPDISK* disk) {
    DiskSnapshot snapshot{disk->DiskNumberKnown, disk->DiskNumber, disk->NtName, {}};
    for (ULONG slot = 0; slot < disk->NextPathNumber; slot++)
        if (disk->Paths[slot] != NULL)
            snapshot.pathNames.emplace_back(disk->Paths[slot]->PathName);
    return snapshot;
}

// True when the text holds the trace line; "%d" in the line stands for the
// source line number the driver writes there.
bool Traced(const std::string& text, const std::string& line) {
    // Only the first "%d" is a wildcard; a second one would be searched for as plain text.
    const size_t mark = line.find("%d");
    if (mark == std::string::npos)
        return Printed(text, line);
    const std::string head = line.substr(0, mark);
    const std::string tail = line.substr(mark + 2);
    // Tries each place where the head occurs, because the same function may have traced other
    // lines earlier in the text.
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t digits = at + head.size();
        size_t end = digits;
        while (end < text.size() && std::isdigit((unsigned char)text[end]))
            end++;
        // At least one digit is needed and the tail must follow at once: "F(%d) Bad" matches
        // "F(412) Bad" but not "F() Bad". Text after the tail is ignored, which lets a line stop
        // before a pointer value that changes from run to run.
        if (end > digits && text.compare(end, tail.size(), tail) == 0)
            return true;
    }
    return false;
}

// Eight lower-case digits with leading zeros, the form the traces use for a status: 0xC0000010
// gives "c0000010" and 0 gives "00000000".
std::string Hex8(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", value);
    return text;
}

// Adds Windows disks on top of the topology fixture. Tests claim paths to get an MPDISK, put a
// FakeDisk above it with WindowsDisk, then either call Arrive or send requests to the device.
// TearDown takes the devices apart and checks that no I/O object is left over.
class ArrivalTest : public TopologyTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before going on with a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        // The tests compare trace text, so the trace classes they look for must be switched on.
        SetTraceFlags(topology_test::kTopologyTraces | DL_IOCTL_TRC | DL_IO_ERR | DL_ERR_TRC);
        ASSERT_EQ(STATUS_SUCCESS, simk::LoadDriver(u"FakeDiskClass", FakeEntry, &driver_));
    }

    void TearDown() override {
        // Unregistered before the interfaces are disabled below, so that those removals are not
        // reported to the driver's callback.
        if (notification_ != NULL) {
            EXPECT_EQ(STATUS_SUCCESS, IoUnregisterPlugPlayNotification(notification_));
        }
        for (FakeDisk& fake : fakes_) {
            if (fake.link.Buffer != NULL) {
                // The interface goes down before its device is deleted, so that no one can open
                // the link of a device that is going away. The string is needed for this call and
                // is freed only afterwards.
                IoSetDeviceInterfaceState(&fake.link, FALSE);
                RtlFreeUnicodeString(&fake.link);
            }
            IoDeleteDevice(fake.device);
            EXPECT_EQ(fake.creates.load(), fake.closes.load()) << "every open of a disk is closed again";
        }
        // Lets work still under way end before the driver object goes.
        simk::Settle();
        simk::UnloadDriver(driver_);
        // Asked only after devices, links, registration and driver are gone; earlier it could list
        // objects the fixture itself still holds.
        EXPECT_EQ("", simk::IoLeakReport());
        TopologyTest::TearDown();
    }

    // A Windows disk: its device and its disk interface, enabled unless
    // told otherwise (the arrival is announced to any registration).
    FakeDisk& WindowsDisk(PMPDISK disk, ULONG number, bool enable = true) {
        // A deque does not move its elements when it grows at the end. The device extension keeps
        // the address of this one, and the returned reference stays good when further disks are
        // added.
        FakeDisk& fake = fakes_.emplace_back();
        fake.context = context_;
        fake.disk = disk;
        fake.number = number;
        // The size already counts the new element, so the first disk is FakeDiskA and the second
        // FakeDiskB. Each device needs a name of its own.
        std::u16string name = u"\\Device\\FakeDisk" + std::u16string(1, (char16_t)(u'A' + fakes_.size() - 1));
        UNICODE_STRING deviceName;
        RtlInitUnicodeString(&deviceName, name.c_str());
        EXPECT_EQ(STATUS_SUCCESS, IoCreateDevice(driver_, sizeof(FakeExtension), &deviceName,
                                                 FILE_DEVICE_DISK, 0, FALSE, &fake.device));
        // Set before the interface is enabled: an announced arrival can open the device at once,
        // and FakeDispatch follows this pointer first.
        static_cast<FakeExtension*>(fake.device->DeviceExtension)->fake = &fake;
        // IoCreateDevice sets this flag, and the I/O manager clears it by itself only for devices
        // created in the driver's entry routine. While it is set the device cannot be opened.
        fake.device->Flags &= ~DO_DEVICE_INITIALIZING;
        EXPECT_EQ(STATUS_SUCCESS,
                  IoRegisterDeviceInterface(fake.device, &GUID_DEVINTERFACE_DISK, NULL, &fake.link));
        if (enable) {
            EXPECT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&fake.link, TRUE));
        }
        return fake;
    }

    // A Windows disk whose stack is not ours and answers as scripted.
    FakeDisk& ForeignDisk(LunIdAnswer answer, ULONG_PTR value = 0) {
        // WindowsDisk has already enabled the interface when the answer is set below. Create
        // foreign disks before registering for notifications, or the arrival may be handled with
        // the default answer. The number 11 should never show up in a record.
        FakeDisk& fake = WindowsDisk(NULL, 11);
        fake.lunId = answer;
        fake.lunIdValue = value;
        return fake;
    }

    // Calls the driver's callback directly on the test's thread, so its status can be checked and
    // its work is finished on return. The link must be enabled already for the open to succeed.
    NTSTATUS Arrive(FakeDisk& fake) {
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification =
            Notification(GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_DISK, &fake.link);
        return GmPnPNotifyInterfaceChange(&notification, context_);
    }

    // A disk of two paths behind two ports.
    PMPDISK TwoPathDisk(const std::string& serial, UCHAR target) {
        // The same serial behind ports 2 and 3 makes the second claim join the disk record of the
        // first. The port 2 path is claimed first, which the address test relies on.
        Claimed first = ClaimOk(serial, Address(2, 0, target, 0));
        Claimed second = ClaimOk(serial, Address(3, 0, target, 0));
        EXPECT_EQ(first.disk, second.disk);
        return first.disk;
    }

    // A device-control request of `code` to a disk, as a kernel-mode caller
    // (or, with userMode, as the I/O manager builds one for a program).
    NTSTATUS Send(FakeDisk& fake, ULONG code, PVOID output, ULONG outputLength, ULONG_PTR* information,
                  bool userMode = false) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        // The IRP belongs to the I/O manager once sent and is freed on completion, so results are
        // read from iosb. Both iosb and the event are on this stack, which is why a pending
        // request is waited for.
        PIRP irp = IoBuildDeviceIoControlRequest(code, fake.device, NULL, 0, output, outputLength, FALSE,
                                                 &event, &iosb);
        EXPECT_NE(nullptr, irp);
        if (irp == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The builder makes a kernel-mode IRP, so the mode has to be changed between building and
        // sending. Only the mode differs; the buffers are still the test's own.
        if (userMode)
            irp->RequestorMode = UserMode;
        NTSTATUS status = IoCallDriver(fake.device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = iosb.Status;
        }
        if (information != NULL)
            *information = iosb.Information;
        return iosb.Status;
    }

    // An SRB request (internal device control) to a disk.
    NTSTATUS SendSrb(FakeDisk& fake, PSCSI_REQUEST_BLOCK srb) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        // The TRUE asks for an internal device control, the major function for which ThroughDsm
        // takes the SRB out of the stack location.
        PIRP irp = IoBuildDeviceIoControlRequest(0, fake.device, NULL, 0, NULL, 0, TRUE, &event, &iosb);
        EXPECT_NE(nullptr, irp);
        if (irp == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The next stack location becomes the current one of the device that receives the IRP. It
        // is filled after the build, because the builder writes its own parameters into the same
        // union.
        IoGetNextIrpStackLocation(irp)->Parameters.Scsi.Srb = srb;
        srb->OriginalRequest = irp;
        NTSTATUS status = IoCallDriver(fake.device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = iosb.Status;
        }
        return iosb.Status;
    }

    PDRIVER_OBJECT driver_ = NULL;
    std::deque<FakeDisk> fakes_; // stable addresses: each device points at its own
    // Set only by a test that registers with the Plug and Play manager; TearDown unregisters when
    // it is not NULL.
    PVOID notification_ = NULL;
};

// ---------------------------------------------------------------------------
// Disk arrival

TEST_F(ArrivalTest, ArrivalOfOurDiskGivesTheDiskAndEveryPathItsWindowsDiskNumber) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    PMPDISK other = TwoPathDisk("SER-B", 2);
    ASSERT_NE(nullptr, disk);
    ASSERT_NE(nullptr, other);
    // The second disk is the control: the number must go to the disk whose stack answered and not
    // to others in the list.
    const DiskSnapshot otherBefore = Snapshot(other);
    EXPECT_EQ("\\Device\\Harddisk0\\DR0", std::string(disk->NtName)) << "the device number until then";
    FakeDisk& windows = WindowsDisk(disk, 7);
    // Claiming the paths may have left events and traces; both are emptied so that the checks
    // below see only what the arrival produced.
    GmEventRingReset();
    simk::TakeDbgPrint();

    EXPECT_EQ(STATUS_SUCCESS, Arrive(windows));

    EXPECT_EQ(1, disk->DiskNumberKnown);
    EXPECT_EQ(7u, disk->DiskNumber);
    EXPECT_EQ("\\Device\\Harddisk7\\DR0", std::string(disk->NtName));
    DiskSnapshot after = Snapshot(disk);
    // Both paths get the same name, as they lead to one Windows disk.
    EXPECT_EQ((std::vector<std::string>{"Disk7 Part0", "Disk7 Part0"}), after.pathNames);
    EXPECT_EQ(otherBefore, Snapshot(other)) << "only the disk whose stack answered";

    std::vector<GM_EVENT_RECORD> events = Events();
    // One event for the disk, although two path records changed as well.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(MSG_MPDISK_DISK_NUMBER, events[0].Id);
    EXPECT_EQ(disk, events[0].Record);
    EXPECT_EQ(7u, events[0].Value);
    EXPECT_EQ((std::vector<std::string>{"[SER-A][0]", "7", ""}), Strings(events[0]));

    std::string text = simk::TakeDbgPrint();
    EXPECT_TRUE(Traced(text, "GmPnPNotifyInterfaceChange(%d) MPD-000-SER-A, disk number 7.")) << text;
    EXPECT_TRUE(Traced(text, "GmCategorizeRequest(%d) MPD-000-SER-A, irp ")) << text;
    EXPECT_TRUE(Printed(text, "retvalue 2")) << text;
    EXPECT_EQ((ULONG)DSM_WILL_HANDLE, windows.category.load()) << "the identity request is the driver's own";
    EXPECT_EQ(1, windows.lunIdRequests.load());
    EXPECT_EQ(1, windows.numberRequests.load());
    EXPECT_EQ(1, windows.creates.load());
    EXPECT_EQ(1, windows.closes.load()) << "the disk's file object is released";
}

TEST_F(ArrivalTest, ADiskThatKnowsItsNumberIsLeftAlone) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    FakeDisk& first = WindowsDisk(disk, 7);
    ASSERT_EQ(STATUS_SUCCESS, Arrive(first));
    const DiskSnapshot known = Snapshot(disk);
    // A second Windows disk above the same MPDISK with another number. If the known flag were not
    // looked at, 9 would replace 7.
    FakeDisk& second = WindowsDisk(disk, 9);
    GmEventRingReset();
    simk::TakeDbgPrint();

    EXPECT_EQ(STATUS_SUCCESS, Arrive(second));

    EXPECT_EQ(known, Snapshot(disk));
    EXPECT_EQ(7u, disk->DiskNumber);
    EXPECT_EQ(0u, Events().size());
    EXPECT_EQ(0, second.numberRequests.load()) << "its number is not even asked for";
    // The driver has to open the disk and ask its identity to learn that the number is already
    // known, so this early end must release the file object too.
    EXPECT_EQ(1, second.closes.load());
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "disk number 9"));
}

TEST_F(ArrivalTest, NotificationsThatAreNoDiskArrivalChangeNothing) {
    // {3D5B0C9A-7D1E-4F6A-9C1B-2B7E5A0F4C11}: a class no disk belongs to.
    constexpr GUID kOtherClass = {
        0x3D5B0C9A, 0x7D1E, 0x4F6A, {0x9C, 0x1B, 0x2B, 0x7E, 0x5A, 0x0F, 0x4C, 0x11}};
    struct Case {
        const char* name;
        GUID event;
        GUID interfaceClass;
        bool badClassTraced;
    };
    const Case cases[] = {
        {"another interface class arriving", GUID_DEVICE_INTERFACE_ARRIVAL, kOtherClass, true},
        {"a disk interface going", GUID_DEVICE_INTERFACE_REMOVAL, GUID_DEVINTERFACE_DISK, false},
    };
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    const DiskSnapshot before = Snapshot(disk);
    FakeDisk& windows = WindowsDisk(disk, 7);
    // Both cases share one Windows disk. Its open counter is never reset, so 0 after the second
    // case covers the first as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GmEventRingReset();
        simk::TakeDbgPrint();
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification =
            Notification(c.event, c.interfaceClass, &windows.link);

        EXPECT_EQ(STATUS_SUCCESS, GmPnPNotifyInterfaceChange(&notification, context_));

        EXPECT_EQ(before, Snapshot(disk));
        EXPECT_EQ(0u, Events().size());
        EXPECT_EQ(0, windows.creates.load()) << "the disk is not even opened";
        EXPECT_EQ(c.badClassTraced,
                  Traced(simk::TakeDbgPrint(), "GmPnPNotifyInterfaceChange(%d) Bad interfaceClassGuid."));
    }
}

TEST_F(ArrivalTest, AForeignDiskIsIgnoredWithoutAnyRecordChangingOrBeingReadThroughItsAnswer) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    const DiskSnapshot before = Snapshot(disk);
    // Memory that looks like a disk record to whoever checks the head magic
    // only.
    auto imposter = std::make_unique<MPDISK>();
    // Clears padding bytes as well, so the byte comparison after each arrival works on defined
    // memory.
    std::memset(static_cast<void*>(imposter.get()), 0, sizeof(MPDISK));
    imposter->HeadMagic = GM_MPDISK_HEAD_MAGIC;
    // Code that took this for a disk and walked its paths up to this count would run far outside
    // the record. Head and tail marks are both right, so the marks alone cannot tell it from a
    // real disk.
    imposter->NextPathNumber = 0xFFFFFFFF;
    imposter->TailMagic = GM_MPDISK_TAIL_MAGIC;
    const std::vector<UCHAR> imposterBytes(reinterpret_cast<UCHAR*>(imposter.get()),
                                           reinterpret_cast<UCHAR*>(imposter.get()) + sizeof(MPDISK));

    struct Case {
        const char* name;
        LunIdAnswer answer;
        ULONG_PTR value;
        const char* trace;
    };
    // All cases but the first answer with success, which is why their traces carry status
    // 00000000: the value itself is refused. The last two point into records the driver does own,
    // but not at the start of a disk record.
    const Case cases[] = {
        {"a stack that refuses the request", LunIdAnswer::Fails, 0,
         "GmPnPNotifyInterfaceChange(%d) Failure for PS_WINDOWS_GET_LUN_ID, status c0000010."},
        {"an empty answer", LunIdAnswer::Value, 0,
         "GmPnPNotifyInterfaceChange(%d) Fail to get mpdInfo, status 00000000."},
        {"an address nothing is mapped at", LunIdAnswer::Value, (ULONG_PTR)0x00007FFF12345678ULL,
         "GmPnPNotifyInterfaceChange(%d) Fail to get mpdInfo, status 00000000."},
        {"memory that begins with the disk magic", LunIdAnswer::Value, (ULONG_PTR)imposter.get(),
         "GmPnPNotifyInterfaceChange(%d) Fail to get mpdInfo, status 00000000."},
        {"one of our path records", LunIdAnswer::Value, (ULONG_PTR)disk->Paths[0],
         "GmPnPNotifyInterfaceChange(%d) Fail to get mpdInfo, status 00000000."},
        {"the inside of our disk record", LunIdAnswer::Value, (ULONG_PTR)disk + sizeof(ULONG),
         "GmPnPNotifyInterfaceChange(%d) Fail to get mpdInfo, status 00000000."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new disk for each case starts its counters at 0, so the expected counts of 1 are per
        // case.
        FakeDisk& foreign = ForeignDisk(c.answer, c.value);
        GmEventRingReset();
        simk::TakeDbgPrint();

        EXPECT_EQ(STATUS_SUCCESS, Arrive(foreign));

        EXPECT_EQ(before, Snapshot(disk));
        EXPECT_EQ(0, std::memcmp(imposterBytes.data(), imposter.get(), sizeof(MPDISK)));
        EXPECT_EQ(0u, Events().size());
        EXPECT_EQ(1, foreign.lunIdRequests.load());
        EXPECT_EQ(0, foreign.numberRequests.load());
        EXPECT_EQ(1, foreign.closes.load());
        std::string text = simk::TakeDbgPrint();
        EXPECT_TRUE(Traced(text, c.trace)) << text;
    }
}

TEST_F(ArrivalTest, ADiskThatCannotBeOpenedReturnsTheStatusOfTheOpen) {
    struct Case {
        const char* name;
        bool inject;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"a link that names nothing", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"an open that is refused", true, STATUS_ACCESS_DENIED},
    };
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    const DiskSnapshot before = Snapshot(disk);
    FakeDisk& windows = WindowsDisk(disk, 7);
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"\\??\\NoSuchDisk#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simk::TakeDbgPrint();
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification = Notification(
            GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_DISK, c.inject ? &windows.link : &missing);
        // Armed right before the call and for one failure only, so that nothing else uses it up.
        // The link itself is good here, so the status can come only from the injected fault.
        if (c.inject)
            simk::FailIo(simk::IoFault::GetDeviceObjectPointer, 1, c.status);

        EXPECT_EQ(c.status, GmPnPNotifyInterfaceChange(&notification, context_));

        EXPECT_EQ(before, Snapshot(disk));
        // Holds for the refused open too: the failure is injected before a create request reaches
        // the device.
        EXPECT_EQ(0, windows.creates.load());
        std::string text = simk::TakeDbgPrint();
        EXPECT_TRUE(Traced(text, "GmPnPNotifyInterfaceChange(%d) Fail to get device object, status " +
                                     Hex8((ULONG)c.status) + "."))
            << text;
    }
    // Removes what may be left of the injected fault, so that TearDown runs without it.
    simk::ClearIoFaults();
}

TEST_F(ArrivalTest, ADiskNumberThatCannotBeHadIsTracedAndChangesNothing) {
    struct Case {
        const char* name;
        NTSTATUS status;
        ULONG length;
        NTSTATUS traced;
    };
    // In the second case the request succeeds but reports 8 bytes of 12. The driver must then
    // supply an error of its own, since the request's status says success; the last column is the
    // status expected in the trace.
    const Case cases[] = {
        {"the request fails", STATUS_INVALID_DEVICE_REQUEST, sizeof(STORAGE_DEVICE_NUMBER),
         STATUS_INVALID_DEVICE_REQUEST},
        {"the answer is short", STATUS_SUCCESS, 8, STATUS_DEVICE_DATA_ERROR},
    };
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    const DiskSnapshot before = Snapshot(disk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same MPDISK serves both cases. The first leaves its number unknown, so the second
        // arrival asks for it again instead of stopping at the known flag.
        FakeDisk& windows = WindowsDisk(disk, 7);
        windows.numberStatus = c.status;
        windows.numberLength = c.length;
        GmEventRingReset();
        simk::TakeDbgPrint();

        EXPECT_EQ(STATUS_SUCCESS, Arrive(windows));

        EXPECT_EQ(before, Snapshot(disk));
        EXPECT_EQ(0u, Events().size());
        EXPECT_EQ(1, windows.numberRequests.load());
        EXPECT_EQ(1, windows.closes.load());
        std::string text = simk::TakeDbgPrint();
        EXPECT_TRUE(
            Traced(text, "GmPnPNotifyInterfaceChange(%d) MPD-000-SER-A, fail to get device number, status " +
                             Hex8((ULONG)c.traced) + "."))
            << text;
    }
}

TEST_F(ArrivalTest, DisksAnnouncedToTheRegisteredNotificationLearnTheirNumbers) {
    PMPDISK present = TwoPathDisk("SER-A", 1);
    PMPDISK later = TwoPathDisk("SER-B", 2);
    ASSERT_NE(nullptr, present);
    ASSERT_NE(nullptr, later);
    WindowsDisk(present, 4);
    FakeDisk& foreign = ForeignDisk(LunIdAnswer::Fails);
    // Registered but not enabled, so it is not among the disks present when the notification is
    // registered.
    FakeDisk& arriving = WindowsDisk(later, 5, false);

    // As the driver registers at load: the disks present are reported at once.
    ASSERT_EQ(STATUS_SUCCESS,
              IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                             PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                             const_cast<GUID*>(&GUID_DEVINTERFACE_DISK), driver_,
                                             GmPnPNotifyInterfaceChange, context_, &notification_));
    // Checked without waiting: the existing interfaces are reported before the registration call
    // returns.
    EXPECT_EQ(4u, present->DiskNumber);
    EXPECT_EQ(1, present->DiskNumberKnown);
    EXPECT_EQ(0, later->DiskNumberKnown);
    EXPECT_EQ(1, foreign.lunIdRequests.load());

    ASSERT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&arriving.link, TRUE));
    // Enabling only announces the arrival; the callback may run later, so the record is checked
    // after things have settled.
    simk::Settle();
    EXPECT_EQ(1, later->DiskNumberKnown);
    EXPECT_EQ(5u, later->DiskNumber);
    EXPECT_EQ("\\Device\\Harddisk5\\DR0", std::string(later->NtName));
    EXPECT_EQ(4u, present->DiskNumber);
    // One event each for the two disks of ours. The foreign disk was asked for its identity but
    // adds none.
    EXPECT_EQ(2u, CountEvents(MSG_MPDISK_DISK_NUMBER));

    // Going away is no arrival: the number stays.
    ASSERT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&arriving.link, FALSE));
    simk::Settle();
    EXPECT_EQ(1, later->DiskNumberKnown);
    EXPECT_EQ(5u, later->DiskNumber);
}

// ---------------------------------------------------------------------------
// The requests the driver handles itself

TEST_F(ArrivalTest, CategorizeTakesWhatTheDriverHandlesAndFindsNoPathForTheRestOfAPathlessDisk) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    FakeDisk& windows = WindowsDisk(disk, 7);
    // The disk's paths are claimed but none is Open: what the driver does
    // not handle itself finds no path and fails, never answered.
    struct Case {
        const char* name;
        ULONG code;
        ULONG category;
        NTSTATUS categorizeStatus;
        NTSTATUS status; // the request's end
    };
    // Taking a request is not the same as succeeding with it: pass-through and reserve are taken
    // by categorize and fail afterwards in the driver's own handling. The property query is
    // refused by categorize, so its two statuses are the same.
    const Case cases[] = {
        {"SCSI address", IOCTL_SCSI_GET_ADDRESS, DSM_WILL_HANDLE, STATUS_SUCCESS, STATUS_SUCCESS},
        {"disk identity", PS_WINDOWS_GET_LUN_ID, DSM_WILL_HANDLE, STATUS_SUCCESS, STATUS_SUCCESS},
        {"pass-through without a block", IOCTL_SCSI_PASS_THROUGH, DSM_WILL_HANDLE, STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER},
        {"reserve", IOCTL_STORAGE_RESERVE, DSM_WILL_HANDLE, STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE},
        {"property query", IOCTL_STORAGE_QUERY_PROPERTY, DSM_ERROR, STATUS_NO_SUCH_DEVICE,
         STATUS_NO_SUCH_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simk::TakeDbgPrint();
        UCHAR output[64] = {};
        NTSTATUS status = Send(windows, c.code, output, sizeof(output), NULL);
        EXPECT_EQ(c.category, windows.category.load());
        EXPECT_EQ(c.categorizeStatus, windows.categorizeStatus.load());
        EXPECT_EQ(c.status, status);
        std::string text = simk::TakeDbgPrint();
        EXPECT_TRUE(Traced(text, "Enter GmCategorizeRequest(%d), DsmIds, DsmList ")) << text;
        EXPECT_TRUE(Printed(text, "status " + Hex8((ULONG)c.categorizeStatus) + ", retvalue " +
                                      std::to_string(c.category)))
            << text;
    }

    // A TEST UNIT READY on an older system (given a path like any request)
    // and a request that comes as an SRB without an IRP.
    const ULONG savedVersion = gOSVersion;
    // A global of the driver, put back at the end of the test. The checks in between are EXPECTs,
    // which do not leave the function, so the restoring line is reached even after a failure.
    gOSVersion = 500;
    // The zeroed CDB is already a TEST UNIT READY, whose operation code is 0 and whose length is
    // 6.
    SCSI_REQUEST_BLOCK srb = {};
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 6;
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, SendSrb(windows, &srb));
    EXPECT_EQ((ULONG)DSM_ERROR, windows.category.load());
    // The sender of an SRB looks at this field too, so a refusal has to be written there as well
    // as returned as a status.
    EXPECT_EQ(SRB_STATUS_NO_DEVICE, srb.SrbStatus);
    std::vector<UCHAR> ids = IdsOf(disk);
    // Starts as a non-NULL value, so finding NULL afterwards proves that the driver cleared it and
    // did not just leave it alone.
    PVOID pathId = &srb;
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ((ULONG)DSM_ERROR, GmCategorizeRequest(context_, reinterpret_cast<PDSM_IDS>(ids.data()), NULL,
                                                    &srb, NULL, &pathId, &status));
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, status);
    EXPECT_EQ(nullptr, pathId);
    gOSVersion = savedVersion;
}

TEST_F(ArrivalTest, AnInvalidIdentifierListIsRefusedByBothEntries) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    std::vector<UCHAR> empty = IdsOf(NULL);
    std::vector<UCHAR> noFirst = IdsOf(disk);
    // The count stays 2 and the second identifier is still good; the list must be refused for its
    // first entry alone.
    reinterpret_cast<PDSM_IDS>(noFirst.data())->IdList[0] = NULL;
    struct Case {
        const char* name;
        PDSM_IDS ids;
    };
    const Case cases[] = {
        {"no list", NULL},
        {"a count of 0", reinterpret_cast<PDSM_IDS>(empty.data())},
        {"an empty first identifier", reinterpret_cast<PDSM_IDS>(noFirst.data())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simk::TakeDbgPrint();
        PVOID pathId = NULL;
        NTSTATUS status = STATUS_SUCCESS;
        // IRP and SRB are both NULL, so the list must be refused before either is looked at.
        EXPECT_EQ((ULONG)DSM_ERROR, GmCategorizeRequest(context_, c.ids, NULL, NULL, NULL, &pathId, &status));
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, status);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmSrbDeviceControl(context_, c.ids, NULL, NULL, &event));
        // The event is set on a refusal as well; a caller that waits for it would otherwise hang.
        EXPECT_NE(0, KeReadStateEvent(&event));
        std::string text = simk::TakeDbgPrint();
        EXPECT_TRUE(Traced(text, "GmCategorizeRequest(%d) invalid DsmIds, DsmList ")) << text;
        EXPECT_TRUE(Traced(text, "GmSrbDeviceControl(%d), invalid DsmIds, DsmList ")) << text;
    }
}

TEST_F(ArrivalTest, TheAddressRequestAnswersTheDisksOwnAddressIntoEightBytes) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    FakeDisk& windows = WindowsDisk(disk, 7);
    struct Case {
        ULONG length;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // SCSI_ADDRESS takes 8 bytes: a ULONG length and four single bytes. A buffer of 8 or 32 gets 8
    // bytes, while 7 or 0 gets an error and an Information of 0.
    const Case cases[] = {
        {sizeof(SCSI_ADDRESS), STATUS_SUCCESS, sizeof(SCSI_ADDRESS)},
        {32, STATUS_SUCCESS, sizeof(SCSI_ADDRESS)},
        {sizeof(SCSI_ADDRESS) - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {0, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        UCHAR output[32];
        // A fill pattern the answer does not contain, so that a byte written outside the expected
        // range shows.
        std::memset(output, 0xA5, sizeof(output));
        // Starts at a value no case expects, so a result that was never delivered cannot pass for
        // a 0 or an 8.
        ULONG_PTR information = 99;
        EXPECT_EQ(c.status, Send(windows, IOCTL_SCSI_GET_ADDRESS, c.length != 0 ? output : NULL, c.length,
                                 &information));
        EXPECT_EQ(c.information, information);
        EXPECT_TRUE(windows.eventSet.load());
        if (c.status == STATUS_SUCCESS) {
            // The first path's address: port 2, bus 0, target 1, LUN 0.
            SCSI_ADDRESS answered;
            std::memcpy(&answered, output, sizeof(answered));
            EXPECT_EQ(sizeof(SCSI_ADDRESS), answered.Length);
            EXPECT_EQ(2, answered.PortNumber);
            EXPECT_EQ(0, answered.PathId);
            EXPECT_EQ(1, answered.TargetId);
            EXPECT_EQ(0, answered.Lun);
            // The array is 32 bytes long in each case, so this byte can be read even when the
            // length passed was exactly 8.
            EXPECT_EQ(0xA5, output[sizeof(SCSI_ADDRESS)]) << "nothing written past the address";
        } else {
            EXPECT_EQ(0xA5, output[0]) << "nothing written";
        }
    }
}

TEST_F(ArrivalTest, TheIdentityRequestIsAnsweredToKernelModeCallersOnly) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    FakeDisk& windows = WindowsDisk(disk, 7);

    ULONG_PTR information = 0;
    // No output buffer is needed: the address of the disk record comes back in Information, and
    // the arrival code gets it the same way.
    EXPECT_EQ(STATUS_SUCCESS, Send(windows, PS_WINDOWS_GET_LUN_ID, NULL, 0, &information));
    EXPECT_EQ((ULONG_PTR)disk, information);

    simk::TakeDbgPrint();
    information = 99;
    // The same request with only the requestor mode changed. Categorize still takes it, so the
    // refusal comes from GmSrbDeviceControl, which has to set the event as for a success.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              Send(windows, PS_WINDOWS_GET_LUN_ID, NULL, 0, &information, true));
    EXPECT_EQ(0u, information) << "no kernel address reaches a program";
    EXPECT_TRUE(windows.eventSet.load());
    EXPECT_TRUE(Traced(simk::TakeDbgPrint(), "GmSrbDeviceControl(%d) Invalid request."));
}

TEST_F(ArrivalTest, AnyOtherRequestHandedToTheDriverIsInvalid) {
    PMPDISK disk = TwoPathDisk("SER-A", 1);
    ASSERT_NE(nullptr, disk);
    FakeDisk& windows = WindowsDisk(disk, 7);
    // Categorize refuses a property query on this disk, and the request would end there. This
    // sends it on, so that GmSrbDeviceControl meets a code it does not handle.
    windows.alwaysHandle = true;

    simk::TakeDbgPrint();
    UCHAR output[64] = {};
    ULONG_PTR information = 99;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              Send(windows, IOCTL_STORAGE_QUERY_PROPERTY, output, sizeof(output), &information));
    EXPECT_EQ(0u, information);
    EXPECT_TRUE(windows.eventSet.load());
    EXPECT_TRUE(Traced(simk::TakeDbgPrint(), "GmSrbDeviceControl(%d) Invalid request."));

    // An SRB request (handed over directly: categorize would have marked it
    // as finding no path): a status still pending becomes an error; one
    // already set is left as it is.
    std::vector<UCHAR> ids = IdsOf(disk);
    struct Case {
        UCHAR srbStatus;
        UCHAR expected;
    };
    // A sender must not be left with an SRB that still reads as pending after the request has
    // ended, hence pending becomes error. The success case shows that the driver does not
    // overwrite a result already there, though the call itself still returns a failure.
    for (const Case& c :
         {Case{SRB_STATUS_PENDING, SRB_STATUS_ERROR}, Case{SRB_STATUS_SUCCESS, SRB_STATUS_SUCCESS}}) {
        SCOPED_TRACE((int)c.srbStatus);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        SCSI_REQUEST_BLOCK srb = {};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Cdb[0] = 0x25; // READ CAPACITY
        srb.SrbStatus = c.srbStatus;
        EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
                  GmSrbDeviceControl(context_, reinterpret_cast<PDSM_IDS>(ids.data()), NULL, &srb, &event));
        EXPECT_EQ(c.expected, srb.SrbStatus);
        EXPECT_NE(0, KeReadStateEvent(&event));
    }
}

} // namespace
