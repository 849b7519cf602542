// Plug and Play: device interfaces and the notifications of their arrival
// and removal.

#include "io_fixture.h"

#include <ntddstor.h>
#include <wdmguid.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using iotest::IoTest;
using iotest::Name;

// {3D5B0C9A-7D1E-4F6A-9C1B-2B7E5A0F4C11}: a class no disk belongs to.
constexpr GUID kOtherClass = {0x3D5B0C9A, 0x7D1E, 0x4F6A, {0x9C, 0x1B, 0x2B, 0x7E, 0x5A, 0x0F, 0x4C, 0x11}};

// One notification copied by value, plus the IRQL and thread the callback ran at. The link text is
// copied out too, so a test can examine the notice long after the callback has returned.
struct Notice {
    bool arrival;
    GUID interfaceClass;
    std::u16string link;
    USHORT version;
    USHORT size;
    KIRQL irql;
    HANDLE thread;
};

// What a registration's callback saw, and what it does besides recording.
struct Listener {
    // Guards notices, which the PnP thread may append to while the test thread reads. It does not
    // cover also, which must be set before the listener is registered.
    std::mutex mu;
    std::vector<Notice> notices;
    std::function<void(PDEVICE_INTERFACE_CHANGE_NOTIFICATION)> also;

    // Hands back a copy made under the lock, so assertions can walk it while later callbacks still
    // append.
    std::vector<Notice> Seen() {
        std::lock_guard<std::mutex> guard(mu);
        return notices;
    }

    // The context is the Listener given at registration, so a listener has to outlive its
    // registration.
    static NTSTATUS Callback(PVOID structure, PVOID context) {
        auto* self = static_cast<Listener*>(context);
        auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(structure);
        // Any event other than an arrival is stored as arrival == false; the check below makes
        // sure that such an event really is a removal.
        Notice notice{IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL),
                      notification->InterfaceClassGuid,
                      iotest::Text(notification->SymbolicLinkName),
                      notification->Version,
                      notification->Size,
                      KeGetCurrentIrql(),
                      PsGetCurrentThreadId()};
        EXPECT_TRUE(notice.arrival || IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL));
        {
            // The lock is dropped before also runs, because also may block on an event or
            // unregister, and Seen() would have to wait for it. Recording comes first, so the
            // notice counts whatever also does.
            std::lock_guard<std::mutex> guard(self->mu);
            self->notices.push_back(notice);
        }
        if (self->also)
            self->also(notification);
        return STATUS_SUCCESS;
    }
};

class PnpTest : public IoTest {
protected:
    // The link names are freed before the base class's teardown runs, so they are gone by the time
    // it does its work.
    void TearDown() override {
        for (UNICODE_STRING& link : links_)
            RtlFreeUnicodeString(&link);
        IoTest::TearDown();
    }

    // Uses EXPECT rather than ASSERT because a function that returns a value cannot contain
    // ASSERT. If registration fails, the check is reported and the entry is handed back as it
    // stands. The caller must unregister the entry before the listener goes out of scope.
    PVOID Register(Listener* listener, bool includeExisting,
                   const GUID& interfaceClass = GUID_DEVINTERFACE_DISK) {
        PVOID entry = nullptr;
        EXPECT_EQ(IoRegisterPlugPlayNotification(
                      EventCategoryDeviceInterfaceChange,
                      includeExisting ? PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES : 0,
                      const_cast<GUID*>(&interfaceClass), driver_, Listener::Callback, listener, &entry),
                  STATUS_SUCCESS);
        return entry;
    }

    // A disk device with a registered interface of `interfaceClass`;
    // returns the interface's link name (owned by the fixture).
    PUNICODE_STRING Disk(const std::u16string& name, bool enable,
                         const GUID& interfaceClass = GUID_DEVINTERFACE_DISK) {
        PDEVICE_OBJECT device = MakeDevice(name);
        // The new string starts zeroed, and the registration fills it in place inside the deque.
        links_.emplace_back();
        PUNICODE_STRING link = &links_.back();
        EXPECT_EQ(IoRegisterDeviceInterface(device, &interfaceClass, nullptr, link), STATUS_SUCCESS);
        // Without this step the interface is registered but not enabled, which must not count as
        // an arrival.
        if (enable) {
            EXPECT_EQ(IoSetDeviceInterfaceState(link, TRUE), STATUS_SUCCESS);
        }
        return link;
    }

    // A deque because adding at its end leaves existing elements where they are: the pointers
    // returned by Disk() stay valid when further disks are made. A vector could move them.
    std::deque<UNICODE_STRING> links_;
};

// Four interfaces exist, but only two are both enabled and of the disk class, so exactly those two
// are expected, in the order they were enabled.
TEST_F(PnpTest, ExistingInterfacesAreReportedOnTheRegisteringThreadBeforeItReturns) {
    PUNICODE_STRING disk0 = Disk(u"\\Device\\Harddisk0\\DR0", true);
    PUNICODE_STRING disk1 = Disk(u"\\Device\\Harddisk1\\DR1", true);
    Disk(u"\\Device\\Harddisk2\\DR2", false);
    Disk(u"\\Device\\Other", true, kOtherClass);
    // Settled before the listener exists, so its notices can come only from the registration
    // itself.
    simk::Settle();

    Listener listener;
    PVOID entry = Register(&listener, true);
    // Read without settling first: the reports must already be there when the registration
    // returns.
    std::vector<Notice> seen = listener.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].link, iotest::Text(disk0));
    EXPECT_EQ(seen[1].link, iotest::Text(disk1));
    for (const Notice& notice : seen) {
        EXPECT_TRUE(notice.arrival);
        EXPECT_TRUE(IsEqualGUID(notice.interfaceClass, GUID_DEVINTERFACE_DISK));
        EXPECT_EQ(notice.thread, PsGetCurrentThreadId());
        EXPECT_EQ(notice.irql, PASSIVE_LEVEL);
    }
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);

    // A second listener without the include-existing flag. Settling before the check gives a
    // wrongly queued report the time to show up.
    Listener later;
    entry = Register(&later, false);
    simk::Settle();
    EXPECT_TRUE(later.Seen().empty()) << "without the flag nothing that exists is reported";
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
}

// The listener registers while no interface exists, so the flag adds nothing and all its notices
// come from later changes: DR0 arrives, DR1 arrives, DR0 is removed. The interface of the other
// class is filtered out, which leaves three.
TEST_F(PnpTest, ChangesComeInOrderOnThePnpThreadAtPassive) {
    Listener listener;
    PVOID entry = Register(&listener, true);
    PUNICODE_STRING disk0 = Disk(u"\\Device\\Harddisk0\\DR0", true);
    PUNICODE_STRING disk1 = Disk(u"\\Device\\Harddisk1\\DR1", true);
    Disk(u"\\Device\\Other", true, kOtherClass);
    ASSERT_EQ(IoSetDeviceInterfaceState(disk0, FALSE), STATUS_SUCCESS);
    simk::Settle();

    std::vector<Notice> seen = listener.Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].arrival);
    EXPECT_EQ(seen[0].link, iotest::Text(disk0));
    EXPECT_TRUE(seen[1].arrival);
    EXPECT_EQ(seen[1].link, iotest::Text(disk1));
    EXPECT_FALSE(seen[2].arrival);
    EXPECT_EQ(seen[2].link, iotest::Text(disk0));
    for (const Notice& notice : seen) {
        // Unlike the reports made during registration, later changes must not run on the thread
        // that caused them.
        EXPECT_NE(notice.thread, PsGetCurrentThreadId());
        EXPECT_EQ(notice.irql, PASSIVE_LEVEL);
        EXPECT_EQ(notice.version, 1);
        EXPECT_EQ(notice.size, sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION));
        EXPECT_TRUE(IsEqualGUID(notice.interfaceClass, GUID_DEVINTERFACE_DISK));
    }
    EXPECT_EQ(simk::LiveSystemThreads(), 0u) << "the PnP thread ends when nothing waits";
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
}

// Does what a disk driver's client does on arrival: opens the device by the link it was given,
// sends it a request and releases it, all within the callback on the PnP thread.
TEST_F(PnpTest, TheLinkOpensTheDiskFromInsideTheCallback) {
    PDEVICE_OBJECT disk = MakeDevice(u"\\Device\\Harddisk3\\DR3", [](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Requests other than device control, such as the create sent when the device is opened,
        // simply succeed.
        if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return iotest::Complete(irp, STATUS_SUCCESS);
        // This control code uses buffered I/O, so the answer goes into the system buffer, and the
        // byte count passed to Complete decides how much of it is copied back to the caller.
        auto* number = static_cast<STORAGE_DEVICE_NUMBER*>(irp->AssociatedIrp.SystemBuffer);
        number->DeviceType = FILE_DEVICE_DISK;
        number->DeviceNumber = 3;
        number->PartitionNumber = 0;
        return iotest::Complete(irp, STATUS_SUCCESS, sizeof *number);
    });
    UNICODE_STRING link;
    ASSERT_EQ(IoRegisterDeviceInterface(disk, &GUID_DEVINTERFACE_DISK, nullptr, &link), STATUS_SUCCESS);
    // The link is built from the device name with its backslashes turned into '#', followed by the
    // class GUID in lower case: \Device\Harddisk3\DR3 becomes Device#Harddisk3#DR3.
    EXPECT_EQ(iotest::Text(&link), u"\\??\\SIMK#Device#Harddisk3#DR3#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    // Length is in bytes and leaves out the terminator, so this index is the first character after
    // the text.
    EXPECT_EQ(link.Buffer[link.Length / sizeof(WCHAR)], 0) << "NUL-terminated";

    // Written by the callback and read here only after Settle(). Both start at zero, so a device
    // number of 3 can only have come from the handler above.
    PDEVICE_OBJECT opened = nullptr;
    STORAGE_DEVICE_NUMBER number = {};
    Listener listener;
    listener.also = [&](PDEVICE_INTERFACE_CHANGE_NOTIFICATION notification) {
        PFILE_OBJECT file = nullptr;
        // An ASSERT inside the lambda leaves only the lambda; the test body goes on and its own
        // checks then fail.
        ASSERT_EQ(IoGetDeviceObjectPointer(notification->SymbolicLinkName, FILE_ALL_ACCESS, &file, &opened),
                  STATUS_SUCCESS);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_STORAGE_GET_DEVICE_NUMBER, opened, nullptr, 0, &number,
                                                 sizeof number, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        // The event and the status block live in this frame, so a pending request must finish
        // before the callback returns; otherwise its completion would write to a dead stack.
        if (IoCallDriver(opened, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // Releases the file object reference that the open returned. The device pointer is kept
        // only to be compared with disk.
        ObDereferenceObject(file);
    };
    PVOID entry = Register(&listener, true);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    simk::Settle();
    EXPECT_EQ(opened, disk);
    EXPECT_EQ(number.DeviceNumber, 3u);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
    // This link is a local and not in links_, so the test disables the interface and frees the
    // name itself.
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);
}

// No call disables the interface here; the removal notice has to come from deleting the device.
// Afterwards the link must neither open nor be enabled again.
TEST_F(PnpTest, DeletingTheDeviceRemovesItsInterfaces) {
    Listener listener;
    PVOID entry = Register(&listener, false);
    PDEVICE_OBJECT disk = MakeDevice(u"\\Device\\Harddisk4\\DR4");
    UNICODE_STRING link;
    ASSERT_EQ(IoRegisterDeviceInterface(disk, &GUID_DEVINTERFACE_DISK, nullptr, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    Delete(disk);
    simk::Settle();
    std::vector<Notice> seen = listener.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].arrival);
    EXPECT_FALSE(seen[1].arrival);
    EXPECT_EQ(seen[1].link, iotest::Text(&link));
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_ATTRIBUTES, &file, &device),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    // The device is gone, but the name's buffer still belongs to the caller and has to be freed.
    RtlFreeUnicodeString(&link);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
}

// Nothing exists at registration and the disk comes only after unregistering, so even a single
// notice would mean that the registration lived on.
TEST_F(PnpTest, NothingIsDeliveredAfterUnregistering) {
    Listener listener;
    PVOID entry = Register(&listener, true);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
    Disk(u"\\Device\\Harddisk0\\DR0", true);
    simk::Settle();
    EXPECT_TRUE(listener.Seen().empty());
}

// Holds a callback at a gate while another thread unregisters. That thread notes, right after its
// call returns, whether the callback had ended; it must have, since a driver may free the
// callback's context once unregistering returns.
TEST_F(PnpTest, UnregisterWaitsForACallbackThatIsRunning) {
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    std::atomic<bool> entered{false};
    std::atomic<bool> callbackEnded{false};
    Listener listener;
    listener.also = [&](PDEVICE_INTERFACE_CHANGE_NOTIFICATION) {
        entered = true;
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
        callbackEnded = true;
    };
    PVOID entry = Register(&listener, false);
    Disk(u"\\Device\\Harddisk0\\DR0", true);
    // Unregistering must not start until the callback is inside the gate, or the notification
    // could be dropped before it runs.
    while (!entered)
        std::this_thread::yield();

    bool endedWhenUnregisterReturned = false;
    // Done on another thread because this one has to open the gate: unregistering here would wait
    // for a callback that nobody releases.
    HANDLE unregistering = ktest::StartSystemThread([&] {
        EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
        endedWhenUnregisterReturned = callbackEnded;
    });
    // Gives the other thread time to enter its wait. If it is slower than that, the test still
    // passes but checks less.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    // The plain bool written by the thread is read only after this join.
    ktest::JoinSystemThread(unregistering);
    EXPECT_TRUE(endedWhenUnregisterReturned);
    // Queued after the unregistration: never delivered.
    Disk(u"\\Device\\Harddisk1\\DR1", true);
    simk::Settle();
    // Only the first disk's arrival was recorded.
    EXPECT_EQ(listener.Seen().size(), 1u);
}

// Unregistering from within the callback must not wait for that same callback to end, and must
// also stop the second disk's arrival, which may already be queued.
TEST_F(PnpTest, ACallbackMayUnregisterItself) {
    PVOID entry = nullptr;
    Listener listener;
    // Captures entry by reference and reads it when the callback runs. That works because the
    // registration asks for no existing interfaces: with that flag the callback would run inside
    // Register(), before entry is assigned.
    listener.also = [&](PDEVICE_INTERFACE_CHANGE_NOTIFICATION) {
        EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
    };
    entry = Register(&listener, false);
    Disk(u"\\Device\\Harddisk0\\DR0", true);
    Disk(u"\\Device\\Harddisk1\\DR1", true);
    simk::Settle();
    EXPECT_EQ(listener.Seen().size(), 1u);
}

// The arrival is still on its way when the listener registers, so the same disk could be reported
// both as existing and as newly arrived. One notice means that it was neither doubled nor lost.
TEST_F(PnpTest, AnArrivalRacingARegistrationIsReportedExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        Listener listener;
        // Each round has its own name, from RaceA to RaceT, and does not settle before
        // registering, which keeps the race open.
        PUNICODE_STRING disk = Disk(u"\\Device\\Race" + std::u16string(1, (char16_t)(u'A' + round)), true);
        PVOID entry = Register(&listener, true);
        simk::Settle();
        std::vector<Notice> seen = listener.Seen();
        ASSERT_EQ(seen.size(), 1u) << "round " << round;
        EXPECT_EQ(seen[0].link, iotest::Text(disk));
        EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
        // Disabled so that the next round's listener, which asks for existing interfaces, finds
        // only its own disk.
        EXPECT_EQ(IoSetDeviceInterfaceState(disk, FALSE), STATUS_SUCCESS);
    }
}

TEST_F(PnpTest, RegistrationFailureIsInjectableAndLeavesNothing) {
    Listener listener;
    // A marker value: a failed registration must leave the output parameter untouched.
    PVOID entry = reinterpret_cast<PVOID>(0x5A5A);
    simk::FailIo(simk::IoFault::RegisterPlugPlayNotification, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoRegisterPlugPlayNotification(
                  EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                  const_cast<GUID*>(&GUID_DEVINTERFACE_DISK), driver_, Listener::Callback, &listener, &entry),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(entry, reinterpret_cast<PVOID>(0x5A5A));
    EXPECT_EQ(simk::IoLeakReport().find("PnP notification registration"), std::string::npos);
}

// Three calls that are each wrong in one way: another event category, a flag other than the
// include-existing one, and no interface class. All fail, so there is nothing to unregister.
TEST_F(PnpTest, OnlyInterfaceChangesAreOffered) {
    Listener listener;
    PVOID entry = nullptr;
    GUID disk = GUID_DEVINTERFACE_DISK;
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, &disk, driver_,
                                             Listener::Callback, &listener, &entry),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0x2, &disk, driver_,
                                             Listener::Callback, &listener, &entry),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, nullptr, driver_,
                                             Listener::Callback, &listener, &entry),
              STATUS_INVALID_PARAMETER);
}

TEST_F(PnpTest, InterfaceRegistrationAndStateAnswers) {
    PDEVICE_OBJECT disk = MakeDevice(u"\\Device\\Harddisk5\\DR5");
    UNICODE_STRING first;
    UNICODE_STRING second;
    ASSERT_EQ(IoRegisterDeviceInterface(disk, &GUID_DEVINTERFACE_DISK, nullptr, &first), STATUS_SUCCESS);
    // Registers the same device and class twice. Both strings name one interface and therefore
    // share its state, but each has its own buffer to free.
    ASSERT_EQ(IoRegisterDeviceInterface(disk, &GUID_DEVINTERFACE_DISK, nullptr, &second), STATUS_SUCCESS);
    EXPECT_EQ(iotest::Text(&first), iotest::Text(&second)) << "registering again gives the same name";
    // Registered but not yet enabled, so there is nothing to disable.
    EXPECT_EQ(IoSetDeviceInterfaceState(&first, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&first, TRUE), STATUS_SUCCESS);
    // The state was set through the first string, so enabling through the second finds it already
    // on.
    EXPECT_EQ(IoSetDeviceInterfaceState(&second, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&first, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(Name(u"\\??\\SIMK#Nothing"), TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

    UNICODE_STRING link;
    EXPECT_EQ(IoRegisterDeviceInterface(disk, &GUID_DEVINTERFACE_DISK, Name(u"Partition1"), &link),
              STATUS_NOT_SUPPORTED);
    // A device without a name offers nothing to build a link from.
    PDEVICE_OBJECT unnamed = MakeDevice(u"");
    EXPECT_EQ(IoRegisterDeviceInterface(unnamed, &GUID_DEVINTERFACE_DISK, nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST);
    // The tag's low byte is its first character: 0x53, 0x74, 0x72, 0x67 reads "Strg". The class is
    // one this device has not registered yet. Every call given link is expected to fail, so link
    // is not freed.
    simk::FailNthAllocation(0x67727453 /* "Strg" */, 1);
    EXPECT_EQ(IoRegisterDeviceInterface(disk, &kOtherClass, nullptr, &link), STATUS_INSUFFICIENT_RESOURCES);
    RtlFreeUnicodeString(&first);
    RtlFreeUnicodeString(&second);
}

// ---------------------------------------------------------------------------
// Misuse the verifier stops
// Registers a listener of disk interfaces the way a driver would.
PVOID ListenToDisks(PDRIVER_OBJECT driver, Listener* listener, ULONG flags = 0) {
    // The status is dropped, since these callers are there to be stopped by the verifier.
    PVOID entry = nullptr;
    GUID disk = GUID_DEVINTERFACE_DISK;
    IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, flags, &disk, driver,
                                   Listener::Callback, listener, &entry);
    return entry;
}

void UnloadWithARegistration(PDRIVER_OBJECT driver) {
    // Static, so the registered context stays valid after this function returns.
    static Listener listener;
    ListenToDisks(driver, &listener);
    simk::UnloadDriver(driver);
}

void UnregisterTwice(PDRIVER_OBJECT driver) {
    static Listener listener;
    PVOID entry = ListenToDisks(driver, &listener);
    IoUnregisterPlugPlayNotification(entry);
    IoUnregisterPlugPlayNotification(entry);
}

// Lowering the IRQL is reached only if the verifier lets the registration pass.
void RegisterAtDispatch(PDRIVER_OBJECT driver) {
    static Listener listener;
    KIRQL old = KeRaiseIrqlToDpcLevel();
    ListenToDisks(driver, &listener);
    KeLowerIrql(old);
}

// The interface is enabled before the listener registers with the include-existing flag, so the
// callback runs on this thread inside the registration and no settling is needed. It raises the
// IRQL and returns without lowering it.
void CallbackReturnsRaised(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, sizeof(iotest::TestExtension), Name(u"\\Device\\Raised"), FILE_DEVICE_DISK, 0,
                   FALSE, &device);
    UNICODE_STRING link;
    IoRegisterDeviceInterface(device, &GUID_DEVINTERFACE_DISK, nullptr, &link);
    IoSetDeviceInterfaceState(&link, TRUE);
    static Listener listener;
    listener.also = [](PDEVICE_INTERFACE_CHANGE_NOTIFICATION) { KeRaiseIrqlToDpcLevel(); };
    ListenToDisks(driver, &listener, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES);
}

// One breach and the message expected from it. The pattern is a regular expression matched against
// what the dying process writes to stderr.
struct Misuse {
    const char* name;
    void (*breach)(PDRIVER_OBJECT driver);
    const char* pattern;
};

const Misuse kMisuses[] = {
    {"UnloadWithARegistration", UnloadWithARegistration,
     "VERIFIER: driver IoTest at unload still has 1 PnP notification registration"},
    {"UnregisterTwice", UnregisterTwice,
     "VERIFIER: IoUnregisterPlugPlayNotification of 0x[0-9a-f]+, which is not a registered notification"},
    {"RegisterAtDispatch", RegisterAtDispatch, "VERIFIER: IoRegisterPlugPlayNotification called at IRQL 2"},
    {"CallbackReturnsRaised", CallbackReturnsRaised,
     "VERIFIER: PnP notification callback 0x[0-9a-f]+ returned at IRQL 2"},
};

// Runs each row of kMisuses on the I/O fixture, which supplies the driver object passed to the
// breach.
class PnpDeathTest : public IoTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(PnpDeathTest, StopsTheMachine) {
    EXPECT_DEATH(GetParam().breach(driver_), GetParam().pattern);
}

// The row's name becomes the test's suffix, so it must be unique and made only of characters that
// GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Misuse, PnpDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

} // namespace
