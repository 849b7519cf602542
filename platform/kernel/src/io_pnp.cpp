// Plug and Play: device interfaces and the notifications of their arrival
// and removal.  Changes are queued in order and delivered at PASSIVE_LEVEL by
// one PnP system thread, which exists only while notifications are waiting,
// so an idle machine has no thread of the I/O manager.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>

#include "io_internal.h"
#include "wdmguid.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

constexpr ULONG REGISTRATION_MAGIC = MakeTag("IoPn");

// One IoRegisterPlugPlayNotification; the handle the driver holds.  Freed
// when unregistered and no callback runs or is about to.
struct Registration {
    ULONG magic;
    GUID interfaceClass;
    PDRIVER_OBJECT driver;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
    PVOID context;
    // Taken from the same counter as the notices. If this is 5, notices 1 to 4 were queued earlier
    // and are skipped, and the next one queued gets 6 and is delivered.
    uint64_t seq;                      // notifications queued after this are delivered to it
    bool dead = false;                 // unregistered: no callback starts
    // Can hold more than one thread: the registering thread may still be reporting existing
    // interfaces while the PnP thread delivers a later change to the same callback.
    std::vector<ThreadState*> runners; // threads inside its callback
    int pins = 0;                      // holders that may still look at it
};

// A device interface as IoRegisterDeviceInterface records it, disabled at first. While enabled is
// true the link also stands in the name table, so the flag and the table entry must change
// together under the lock.
struct Interface {
    GUID interfaceClass;
    PDEVICE_OBJECT device;
    std::u16string link; // "\??\..."
    bool enabled;
};

// Holds copies rather than a pointer to the Interface, because the interface may be erased before
// the PnP thread gets to the notice.
struct Notice {
    uint64_t seq;
    GUID event;
    GUID interfaceClass;
    std::u16string link;
};

// Guarded by IoMutex().
struct PnpState {
    std::list<Registration*> registrations;
    std::vector<Interface> interfaces;
    std::deque<Notice> queue;
    uint64_t seq = 0;
    bool workerRunning = false;
    std::condition_variable callbackEnded;
};
PnpState& P() {
    // Built on first use and not destroyed at process exit, so a thread still waiting on
    // callbackEnded then does not lose it.
    static PnpState* state = new PnpState;
    return *state;
}

std::u16string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    // The text has a fixed length: two braces, four hyphens and 8+4+4+4+12 hex digits make 38
    // characters, which with the terminating zero fit the 40-byte array.
    return std::u16string(text, text + 38);
}

bool SameLink(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i]))
            return false;
    return true;
}

// Called whenever a pin is dropped. Whoever comes last, be it the PnP thread, the registering
// thread or the unregistering one, does the delete, so the caller must not touch the registration
// afterwards.
void MaybeFreeLocked(Registration* registration) {
    if (registration->dead && registration->pins == 0 && registration->runners.empty()) {
        registration->magic = 0;
        delete registration;
    }
}

// Runs the callback with the lock released; the registration is pinned by
// the caller.
void RunCallbackLocked(Lock& lock, Registration* registration, const Notice& notice) {
    // The callback gets its own copy of the text, so whatever it writes there does not reach the
    // next target. The copy, the string and the notification live on this stack, so a driver that
    // needs them later must copy them.
    std::u16string link = notice.link;
    UNICODE_STRING name;
    name.Buffer = link.data();
    // Lengths are in bytes without a terminator: a link of 20 characters gives 40.
    name.Length = name.MaximumLength = (USHORT)(link.size() * sizeof(WCHAR));
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification;
    notification.Version = 1;
    notification.Size = (USHORT)sizeof notification;
    notification.Event = notice.event;
    notification.InterfaceClassGuid = notice.interfaceClass;
    notification.SymbolicLinkName = &name;
    ThreadState& self = Self();
    // Entered before the lock is released, so an Unregister that gets the lock before the callback
    // has even started already sees this thread and waits for it.
    registration->runners.push_back(&self);
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback = registration->callback;
    PVOID context = registration->context;
    lock.unlock();
    callback(&notification, context);
    // A callback must come back as it was called, at PASSIVE_LEVEL and with no spin lock held,
    // since this thread goes on to take the lock and may run further callbacks.
    if (self.irql != PASSIVE_LEVEL || !self.held.empty())
        VerifierFailure("PnP notification callback " + Hex((void*)callback) + " returned at IRQL " +
                        std::to_string(self.irql) + " holding " + std::to_string(self.held.size()) +
                        " spin lock(s)");
    lock.lock();
    auto& runners = registration->runners;
    runners.erase(std::find(runners.begin(), runners.end(), &self));
    // One condition variable serves all registrations, so every waiter is woken and checks its own
    // runners again.
    P().callbackEnded.notify_all();
}

VOID PnpWorker(PVOID) {
    Lock lock(IoMutex());
    for (;;) {
        // The empty queue is seen and workerRunning cleared under one hold of the lock. A notice
        // queued after that finds the flag false and starts a new thread, so none is left
        // stranded.
        if (P().queue.empty()) {
            P().workerRunning = false;
            return;
        }
        Notice notice = P().queue.front();
        P().queue.pop_front();
        std::vector<Registration*> targets;
        for (Registration* registration : P().registrations)
            if (!registration->dead && registration->seq < notice.seq &&
                IsEqualGUID(registration->interfaceClass, notice.interfaceClass)) {
                // All targets are pinned before the first callback, as each callback releases the
                // lock and the list may change meanwhile. Say A's callback unregisters B:
                // Unregister takes B's pins from 1 to 2 and back to 1, so B survives; the loop
                // below then skips it as dead, drops the last pin and frees it.
                ++registration->pins;
                targets.push_back(registration);
            }
        for (Registration* registration : targets) {
            // Looked at again here because an earlier target's callback, or another thread, may
            // have unregistered this one since it was pinned.
            if (!registration->dead)
                RunCallbackLocked(lock, registration, notice);
            --registration->pins;
            MaybeFreeLocked(registration);
        }
    }
}

// Queues a notice and makes sure the PnP thread runs.  Called at
// PASSIVE_LEVEL with the lock held.
void QueueLocked(const GUID& event, const Interface& iface) {
    // The number is raised before use, so the first one handed out is 1, and queue order is number
    // order.
    P().queue.push_back(Notice{++P().seq, event, iface.interfaceClass, iface.link});
    if (P().workerRunning)
        return;
    // Set while the lock is held, so later callers only append. The new thread blocks on the lock
    // until the caller releases it and then finds the notice in the queue.
    P().workerRunning = true;
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, PnpWorker, NULL);
    if (!NT_SUCCESS(status))
        VerifierFailure("the PnP system thread could not be started");
    // Only the handle goes; the thread runs on and ends by itself when the queue is empty.
    ZwClose(handle);
}

// Compares addresses and does not read through the entry, so a handle whose memory is already
// freed can still be looked up. The caller must hold the lock.
Registration* FindRegistrationLocked(PVOID entry) {
    for (Registration* registration : P().registrations)
        if (registration == entry)
            return registration;
    return nullptr;
}

// Once this returns, no other thread is inside the callback and none will enter it, so the driver
// may release the context, unless the call came from the callback itself, which is still running.
NTSTATUS Unregister(PVOID NotificationEntry, const char* routine) {
    VerifyPassive(routine);
    Lock lock(IoMutex());
    Registration* registration = FindRegistrationLocked(NotificationEntry);
    if (registration == nullptr)
        FailUnlocked(lock, std::string(routine) + " of " + Hex(NotificationEntry) +
                               ", which is not a registered notification (unregistered twice?)");
    // Marked before the wait, which releases the lock: otherwise new callbacks could start and the
    // wait might not end. Taking it off the list makes a second unregister of the same handle fail
    // the lookup.
    registration->dead = true;
    P().registrations.remove(registration);
    --((DriverPrivate*)registration->driver->DriverSection)->notifications;
    // Waits for callbacks running on other threads; its own (a callback
    // unregistering itself) ends when it returns.
    ThreadState* self = &Self();
    // Without this pin, the PnP thread could drop the last one and free the registration while the
    // wait below still reads its runners.
    ++registration->pins;
    P().callbackEnded.wait(lock, [&] {
        auto& runners = registration->runners;
        return runners.empty() || (runners.size() == 1 && runners.front() == self);
    });
    --registration->pins;
    MaybeFreeLocked(registration);
    return STATUS_SUCCESS;
}

} // namespace

namespace simk::detail {

// Queues a removal for each enabled interface of the device and forgets them all, so
// IoSetDeviceInterfaceState no longer finds their links. An interface that was not enabled goes
// without a notice, as no arrival is outstanding for it.
void DisableInterfacesOfLocked(PDEVICE_OBJECT device) {
    auto& interfaces = P().interfaces;
    for (auto it = interfaces.begin(); it != interfaces.end();) {
        if (it->device != device) {
            ++it;
            continue;
        }
        if (it->enabled) {
            RemoveNameLocked(it->link);
            // Must come before the erase, as the notice copies the class and link out of the
            // entry.
            QueueLocked(GUID_DEVICE_INTERFACE_REMOVAL, *it);
        }
        it = interfaces.erase(it);
    }
}

// Returns one line for each registration and interface still present and one for the undelivered
// notices, or an empty string when nothing is left.
std::string PnpLeakReportLocked() {
    std::string report;
    for (Registration* registration : P().registrations)
        report += "PnP notification registration " + Hex(registration) + " of driver " +
                  Narrow(((DriverPrivate*)registration->driver->DriverSection)->service) + "\n";
    for (const Interface& iface : P().interfaces)
        report +=
            "device interface '" + Narrow(iface.link) + "'" + (iface.enabled ? " (enabled)" : "") + "\n";
    if (!P().queue.empty())
        report += std::to_string(P().queue.size()) + " PnP notification(s) not delivered\n";
    return report;
}

// Deletes registrations without looking at pins or runners, and clears workerRunning outright, so
// no callback may be running and the PnP thread must have ended.
void ResetPnpLocked() {
    for (Registration* registration : P().registrations)
        delete registration;
    P().registrations.clear();
    P().interfaces.clear();
    P().queue.clear();
    P().seq = 0;
    P().workerRunning = false;
}

} // namespace simk::detail

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                        ULONG EventCategoryFlags, PVOID EventCategoryData,
                                        PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry) {
    VerifyPassive("IoRegisterPlugPlayNotification");
    VerifyDriver(DriverObject, "IoRegisterPlugPlayNotification");
    // Only interface changes happen on this machine; hardware profiles and
    // target devices do not.
    if (EventCategory != EventCategoryDeviceInterfaceChange)
        return STATUS_NOT_SUPPORTED;
    if (EventCategoryData == NULL || CallbackRoutine == NULL || NotificationEntry == NULL ||
        (EventCategoryFlags & ~(ULONG)PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) != 0)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    // Comes before anything is changed, so an injected failure leaves no registration behind and
    // NotificationEntry unwritten.
    if (TakeIoFault(simk::IoFault::RegisterPlugPlayNotification, &injected))
        return injected;

    Lock lock(IoMutex());
    auto* registration = new Registration{
        REGISTRATION_MAGIC, *(const GUID*)EventCategoryData, DriverObject, CallbackRoutine, Context,
        ++P().seq};
    P().registrations.push_back(registration);
    ++((DriverPrivate*)DriverObject->DriverSection)->notifications;
    *NotificationEntry = registration;
    if ((EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) == 0)
        return STATUS_SUCCESS;
    // What exists now, reported on this thread; later changes come from the
    // PnP thread.
    std::vector<Notice> existing;
    // Collected first, because each callback releases the lock and the interface vector may then
    // grow or shrink. Number 0 is never compared, since these notices bypass the queue. A change
    // made during the loop gets a number above the registration's and goes through the PnP thread.
    for (const Interface& iface : P().interfaces)
        if (iface.enabled && IsEqualGUID(iface.interfaceClass, registration->interfaceClass))
            existing.push_back(Notice{0, GUID_DEVICE_INTERFACE_ARRIVAL, iface.interfaceClass, iface.link});
    // The handle has already been given out, so a callback can unregister its own registration.
    // The pin keeps it alive for the dead check on the next round.
    ++registration->pins;
    for (const Notice& notice : existing) {
        if (registration->dead)
            break;
        RunCallbackLocked(lock, registration, notice);
    }
    --registration->pins;
    MaybeFreeLocked(registration);
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
    return Unregister(NotificationEntry, "IoUnregisterPlugPlayNotification");
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
    return Unregister(NotificationEntry, "IoUnregisterPlugPlayNotificationEx");
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    VerifyPassive("IoRegisterDeviceInterface");
    if (InterfaceClassGuid == NULL || SymbolicLinkName == NULL)
        return STATUS_INVALID_PARAMETER;
    // Reference strings would name files inside the device; nothing here
    // opens those.
    if (ReferenceString != NULL && ReferenceString->Length != 0)
        return STATUS_NOT_SUPPORTED;
    std::u16string link;
    {
        Lock lock(IoMutex());
        DevicePrivate* record = DeviceRecordLocked(PhysicalDeviceObject);
        if (record == nullptr)
            FailUnlocked(lock, "IoRegisterDeviceInterface on " + Hex(PhysicalDeviceObject) +
                                   ", which is not a device object");
        // An interface leads to its device by the device's name.
        if (record->deleted || record->name.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        std::u16string path = record->name.substr(1);
        for (char16_t& c : path)
            if (c == u'\\')
                c = u'#';
        link = u"\\??\\SIMK#" + path + u"#" + GuidText(*InterfaceClassGuid);
        bool known = false;
        // Registering the same class on the same device again yields the same link. The existing
        // entry is kept with its enabled state, and the caller just gets the name once more.
        for (const Interface& iface : P().interfaces)
            known = known || SameLink(iface.link, link);
        if (!known)
            P().interfaces.push_back(Interface{*InterfaceClassGuid, PhysicalDeviceObject, link, false});
    }
    size_t bytes = link.size() * sizeof(WCHAR);
    // Allocated after the lock is released. The buffer passes to the caller, who must free it. If
    // the allocation fails the interface stays recorded, and a repeated call finds it.
    auto buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), RTL_STRING_TAG);
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.data(), bytes);
    // The terminator counts in MaximumLength but not in Length: 10 characters give 20 and 22.
    buffer[link.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)bytes;
    SymbolicLinkName->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    VerifyPassive("IoSetDeviceInterfaceState");
    if (SymbolicLinkName == NULL || SymbolicLinkName->Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    // Length is in bytes, and the text is taken by it alone, so the caller's string needs no
    // terminator.
    std::u16string link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    std::lock_guard<std::mutex> guard(IoMutex());
    for (Interface& iface : P().interfaces) {
        if (!SameLink(iface.link, link))
            continue;
        if (Enable) {
            if (iface.enabled)
                return STATUS_OBJECT_NAME_EXISTS;
            auto* record = (DevicePrivate*)iface.device->DeviceObjectExtension;
            // The name goes in first. If that fails, the interface stays disabled and no arrival
            // is queued, so drivers are not told of a link that does not exist.
            NTSTATUS status = InsertNameLocked(NameEntry{NameKind::Link, iface.link, nullptr, record->name});
            if (!NT_SUCCESS(status))
                return status;
            iface.enabled = true;
            QueueLocked(GUID_DEVICE_INTERFACE_ARRIVAL, iface);
        } else {
            if (!iface.enabled)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            // Name, flag and notice change under one hold of the lock, so the link is already gone
            // when a removal callback runs.
            RemoveNameLocked(iface.link);
            iface.enabled = false;
            QueueLocked(GUID_DEVICE_INTERFACE_REMOVAL, iface);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}
