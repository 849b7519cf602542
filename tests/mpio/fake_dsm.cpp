// The fake module of fake_dsm.h.
#include "fake_dsm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fakedsm {

namespace {

// All mutable state of the module lives in this one object, so Reset can start the next test from
// default values. The callbacks reach it through S() and ignore the context pointer passed as
// their first argument.
State* state = new State;

// {7E1F6C1A-3B2D-4C55-9A61-0D2B8E4F7A10} and the next: any values do.
constexpr GUID kGuid0 = {0x7E1F6C1A, 0x3B2D, 0x4C55, {0x9A, 0x61, 0x0D, 0x2B, 0x8E, 0x4F, 0x7A, 0x10}};
// Differs from kGuid0 in the last byte only, which is enough to make it a separate data block.
constexpr GUID kGuid1 = {0x7E1F6C1A, 0x3B2D, 0x4C55, {0x9A, 0x61, 0x0D, 0x2B, 0x8E, 0x4F, 0x7A, 0x11}};
// One instance per GUID and no flags. The position here is the GuidIndex that QueryData receives,
// and DriverEntry's GuidCount must match the length of this array.
WMIGUIDREGINFO guids[2] = {{&kGuid0, 1, 0}, {&kGuid1, 1, 0}};
// This and mofName are static arrays because RtlInitUnicodeString stores a pointer to the text and
// copies nothing; a local array in DriverEntry would dangle after it returns.
WCHAR displayName[] = u"Fake DSM";
WCHAR mofName[] = u"MofResourceName";

void Log(const std::string& name, const Path* path = nullptr) {
    std::lock_guard<std::mutex> guard(S().mu);
    S().calls.push_back(path != nullptr ? name + " " + Id(path) : name);
}

// Returns the descriptor cut to the bytes the device reported, or an empty vector on failure, so a
// caller can treat the vector's size as the limit for reading.
std::vector<uint8_t> Query(PDEVICE_OBJECT device, STORAGE_PROPERTY_ID id) {
    std::vector<uint8_t> buffer(1024);
    STORAGE_PROPERTY_QUERY query = {id, PropertyStandardQuery, {0}};
    std::memcpy(buffer.data(), &query, sizeof query);
    IO_STATUS_BLOCK iosb;
    // One buffer serves both directions: the answer overwrites the query at its start. The input
    // length covers the query alone, while the output may fill all 1024 bytes.
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, device, buffer.data(), buffer.data(),
                                      sizeof query, (ULONG)buffer.size(), FALSE, &iosb);
    if (!NT_SUCCESS(iosb.Status))
        return {};
    buffer.resize(iosb.Information);
    return buffer;
}

// Offset 0 means the field is absent. The length is bounded by the descriptor's end, so text
// without a terminator is safe to read: size 100 and offset 90 give at most 10 characters.
std::string Text(const uint8_t* base, size_t size, ULONG offset) {
    if (offset == 0 || offset >= size)
        return "";
    const char* text = reinterpret_cast<const char*>(base + offset);
    return std::string(text, strnlen(text, size - offset));
}

// Claims a device by creating its Path record, whose pointer becomes the DsmId of the later
// callbacks. The record stays in S().paths until RemoveDevice or Unload frees it.
NTSTATUS InquireDriver(PVOID, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT,
                       PSTORAGE_DEVICE_DESCRIPTOR Descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR,
                       PVOID* DsmIdentifier) {
    std::vector<uint8_t> own;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(Descriptor);
    size_t size = Descriptor != NULL ? Descriptor->Size : 0;
    // With no descriptor supplied the module asks the device itself and logs that it did. A failed
    // query leaves size 0, which the length check below turns into STATUS_INVALID_PARAMETER.
    if (Descriptor == NULL) {
        Log("QueryOwnDescriptor");
        own = Query(TargetDevice, StorageDeviceProperty);
        base = own.data();
        size = own.size();
    }
    if (size < sizeof(STORAGE_DEVICE_DESCRIPTOR))
        return STATUS_INVALID_PARAMETER;
    auto* d = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(base);
    std::string vendor = Text(base, size, d->VendorIdOffset);
    std::string serial = Text(base, size, d->SerialNumberOffset);
    // The rfind at position 0 is a prefix test, so padding or a longer vendor name still matches.
    // An empty serial is refused because CompareDevices would take two such devices for the same
    // disk.
    if (vendor.rfind(S().knobs.vendor, 0) != 0 || serial.empty()) {
        Log("InquireDriver refused " + vendor);
        return STATUS_NOT_SUPPORTED;
    }
    SCSI_ADDRESS address;
    NTSTATUS status = DsmGetScsiAddress(TargetDevice, &address);
    if (!NT_SUCCESS(status)) {
        Log("InquireDriver no address");
        return STATUS_NOT_SUPPORTED;
    }
    auto* path = static_cast<Path*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Path), TAG));
    if (path == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(path, 0, sizeof *path);
    // Cuts an overlong serial to fit and still terminates it. Serials that differ only beyond the
    // cut therefore compare as equal.
    std::snprintf(path->serial, sizeof path->serial, "%s", serial.c_str());
    path->address = address;
    path->targetDevice = TargetDevice;
    {
        // The lock gets its own block because Log, called next, takes mu again.
        std::lock_guard<std::mutex> guard(S().mu);
        S().paths.push_back(path);
    }
    Log("InquireDriver", path);
    *DsmIdentifier = path;
    return STATUS_SUCCESS;
}

BOOLEAN CompareDevices(PVOID, PVOID DsmId1, PVOID DsmId2) {
    auto* a = static_cast<Path*>(DsmId1);
    auto* b = static_cast<Path*>(DsmId2);
    Log("CompareDevices", a);
    // An equal serial means two paths lead to the same disk; port and target play no part in it.
    return std::strncmp(a->serial, b->serial, DSM_SERIAL_NUMBER_LENGTH - 1) == 0;
}

// Hands out a fresh pool copy and keeps no pointer to it, so the result does not depend on how
// long the Path record lives. A failed allocation gives NULL.
PCHAR GetSerialNumber(PVOID, PVOID DsmId) {
    auto* path = static_cast<Path*>(DsmId);
    Log("GetSerialNumber", path);
    auto copy = static_cast<PCHAR>(ExAllocatePoolWithTag(NonPagedPool, DSM_SERIAL_NUMBER_LENGTH, TAG));
    if (copy != NULL)
        std::memcpy(copy, path->serial, DSM_SERIAL_NUMBER_LENGTH);
    return copy;
}

NTSTATUS GetControllerInfo(PVOID, PVOID DsmId, ULONG Flags, PCONTROLLER_INFO* ControllerInfo) {
    Log("GetControllerInfo " + std::to_string(Flags), static_cast<Path*>(DsmId));
    // Without the allocate flag the caller passes in an existing structure, and only its State is
    // refreshed. With the flag a new zeroed one is allocated and handed over.
    if (Flags != DSM_CNTRL_FLAGS_ALLOCATE) {
        (*ControllerInfo)->State = CTLR_STATE_ACTIVE;
        return STATUS_SUCCESS;
    }
    auto* info =
        static_cast<PCONTROLLER_INFO>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CONTROLLER_INFO), TAG));
    if (info == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(info, 0, sizeof *info);
    info->IdentifierType = CTLR_IDENTIFIER_TYPE_DEFAULT;
    info->IdentifierLength = 8;
    info->State = CTLR_STATE_ACTIVE;
    *ControllerInfo = info;
    return STATUS_SUCCESS;
}

// Joins the path to the Group for its port, bus and target, creating the group on first use; the
// group pointer is the PathId that MPIO gets. LUNs 0 and 5 behind the same target thus share one
// group with users at 2.
NTSTATUS SetDeviceInfo(PVOID, PDEVICE_OBJECT TargetObject, PVOID DsmId, PVOID* PathId) {
    auto* path = static_cast<Path*>(DsmId);
    Log("SetDeviceInfo", path);
    path->targetObject = TargetObject;
    // Held from the search through the push_back, so two devices arriving together cannot each
    // create a group for the same address.
    std::lock_guard<std::mutex> guard(S().mu);
    for (Group* g : S().groups)
        if (g->address.PortNumber == path->address.PortNumber && g->address.PathId == path->address.PathId &&
            g->address.TargetId == path->address.TargetId) {
            ++g->users;
            path->group = g;
        }
    if (path->group == nullptr) {
        auto* g = static_cast<Group*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Group), TAG));
        if (g == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        g->address = path->address;
        // The LUN is cleared because a group stands for the whole target; the search above does
        // not compare it.
        g->address.Lun = 0;
        g->users = 1;
        S().groups.push_back(g);
        path->group = g;
    }
    *PathId = path->group;
    return STATUS_SUCCESS;
}

BOOLEAN IsPathActive(PVOID, PVOID, PVOID DsmId) {
    Log("IsPathActive", static_cast<Path*>(DsmId));
    std::lock_guard<std::mutex> guard(S().mu);
    return S().knobs.inactivePaths ? FALSE : TRUE;
}

void NoteIrql() {
    std::lock_guard<std::mutex> guard(S().mu);
    S().dispatchIrqls.push_back(KeGetCurrentIrql());
}

NTSTATUS PathVerify(PVOID, PVOID DsmId, PVOID PathId) {
    auto* path = static_cast<Path*>(DsmId);
    Log("PathVerify", path);
    // The only PathId accepted is the group that SetDeviceInfo assigned to this path.
    if (PathId != path->group)
        return STATUS_INVALID_PARAMETER;
    ULONG pauseMs;
    {
        std::lock_guard<std::mutex> guard(S().mu);
        pauseMs = S().knobs.verifyPauseMs;
        // Counts the verifications in progress and keeps the peak, which shows whether calls
        // overlapped. The counter moves only when a pause is set, matching the decrement after the
        // delay.
        if (pauseMs != 0)
            S().mostVerifying = std::max(S().mostVerifying, ++S().verifying);
    }
    if (pauseMs != 0) {
        LARGE_INTEGER pause;
        // A negative due time is relative, in units of 100 ns: a 50 ms pause becomes -500000. The
        // lock is not held during the delay, or overlapping calls would wait on mu and never be
        // counted together.
        pause.QuadPart = -static_cast<LONGLONG>(pauseMs) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        std::lock_guard<std::mutex> guard(S().mu);
        --S().verifying;
    }
    std::lock_guard<std::mutex> guard(S().mu);
    // Failures are chosen by the text Id builds, so a test can fail one path of a disk and leave
    // the others working.
    return S().knobs.failVerify.count(Id(path)) != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS InvalidatePath(PVOID, ULONG, PVOID, PVOID* NewPathId) {
    Log("InvalidatePath");
    *NewPathId = NULL;
    std::lock_guard<std::mutex> guard(S().mu);
    return S().knobs.invalidateSucceeds ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS MoveDevice(PVOID, PDSM_IDS, PVOID, PVOID, ULONG) {
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS RemovePending(PVOID, PVOID DsmId) {
    auto* path = static_cast<Path*>(DsmId);
    Log("RemovePending", path);
    bool notify;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(S().mu);
        notify = S().knobs.notifyInsideRemovePending;
        // Swapping moves the hook out, so it runs once, and outside the lock, where it may itself
        // call Log or Calls.
        hook.swap(S().knobs.atRemovePending);
    }
    if (hook)
        hook();
    if (notify) {
        // Starting both as failures means a status that DsmNotification leaves unwritten is
        // recorded as an error, not as success.
        NTSTATUS throttled = STATUS_UNSUCCESSFUL, resumed = STATUS_UNSUCCESSFUL;
        // Sent without holding mu, since a callback into this module made during the notification
        // would need the lock.
        DsmNotification(S().mpioContext, DSM_NOTIFY_THROTTLE_IO, DsmId, 0, &throttled, 0);
        DsmNotification(S().mpioContext, DSM_NOTIFY_RESUME_IO, DsmId, 1, &resumed, 0);
        std::lock_guard<std::mutex> guard(S().mu);
        S().notifyStatuses.push_back(throttled);
        S().notifyStatuses.push_back(resumed);
    }
    return STATUS_SUCCESS;
}

NTSTATUS RemoveDevice(PVOID, PVOID DsmId, PVOID PathId) {
    auto* path = static_cast<Path*>(DsmId);
    Log("RemoveDevice", path);
    std::lock_guard<std::mutex> guard(S().mu);
    // PathId may be null, in which case there is no group to release. Reaching zero users does not
    // free the group; RemovePath does that.
    if (PathId != nullptr)
        --static_cast<Group*>(PathId)->users;
    // The record leaves the list before it is freed, as Unload frees whatever is still listed and
    // would otherwise free it twice. The Log call above must also come first because it reads the
    // path.
    std::erase(S().paths, path);
    ExFreePoolWithTag(path, TAG);
    return STATUS_SUCCESS;
}

NTSTATUS RemovePath(PVOID, PVOID PathId) {
    auto* g = static_cast<Group*>(PathId);
    Log("RemovePath port " + std::to_string(g->address.PortNumber) + " target " +
        std::to_string(g->address.TargetId));
    std::lock_guard<std::mutex> guard(S().mu);
    // Same rule as for paths: unlist, then free, so that Unload does not meet the group again.
    std::erase(S().groups, g);
    ExFreePoolWithTag(g, TAG);
    return STATUS_SUCCESS;
}

// Answers PS_WINDOWS_GET_LUN_ID, which CategorizeRequest routes here by returning DSM_WILL_HANDLE;
// other requests are refused. IdList must hold at least one entry.
NTSTATUS SrbDeviceControl(PVOID, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK, PKEVENT Event) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == PS_WINDOWS_GET_LUN_ID) {
        // The disk's marker: its first path record, which also "carried" it.
        Irp->IoStatus.Information = (ULONG_PTR)DsmIds->IdList[0];
        stack->Parameters.Others.Argument3 = DsmIds->IdList[0];
        status = STATUS_SUCCESS;
    }
    Irp->IoStatus.Status = status;
    // Signalled on both outcomes, and only after the status is stored, so whoever waits on the
    // event wakes to a finished result.
    KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    return status;
}

PVOID LBGetPath(PVOID, PSCSI_REQUEST_BLOCK, PDSM_IDS DsmList, PVOID, NTSTATUS* Status) {
    *Status = STATUS_SUCCESS;
    // Uses the first identifier, whereas CategorizeRequest prefers the last, so the two choices
    // can be told apart on a disk with several paths.
    return static_cast<Path*>(DsmList->IdList[0])->group;
}

ULONG InterpretError(PVOID, PVOID DsmId, PSCSI_REQUEST_BLOCK, NTSTATUS*, PBOOLEAN Retry,
                     PULONG RetryInterval) {
    Log("InterpretError", static_cast<Path*>(DsmId));
    NoteIrql();
    std::lock_guard<std::mutex> guard(S().mu);
    // A reference, not a copy: the retry answer has to be computed before failFirstRequestOnce is
    // cleared through S(), or the one-time retry would be lost.
    const Knobs& k = S().knobs;
    *Retry = k.failFirstRequestOnce || k.retryErrors ? TRUE : FALSE;
    S().knobs.failFirstRequestOnce = false;
    *RetryInterval = k.retryInterval;
    // Marks the path so that CategorizeRequest passes over it while avoidFailedPaths is set.
    if (k.avoidFailedPaths)
        static_cast<Path*>(DsmId)->failed = true;
    return k.fatalErrors ? DSM_FATAL_ERROR | k.fatalDetail : 0;
}

NTSTATUS Unload(PVOID) {
    Log("Unload");
    // Done before taking mu because InterfaceChange locks it too; waiting for a running callback
    // with the lock held could hang.
    IoUnregisterPlugPlayNotification(S().notification);
    std::lock_guard<std::mutex> guard(S().mu);
    // Frees only what RemoveDevice and RemovePath have not already taken off the lists.
    for (Path* p : S().paths)
        ExFreePoolWithTag(p, TAG);
    for (Group* g : S().groups)
        ExFreePoolWithTag(g, TAG);
    S().paths.clear();
    S().groups.clear();
    S().loaded = false;
    return STATUS_SUCCESS;
}

VOID RequestComplete(PVOID DsmId, PIRP, PSCSI_REQUEST_BLOCK Srb, PVOID Context) {
    Log("Complete", static_cast<Path*>(DsmId));
    // Checks that the SRB still carries the context SetCompletion handed out. With no SRB there is
    // nothing to compare, so it counts as a match.
    bool same = Srb == NULL || DsmGetContextFromSrb(Srb) == Context;
    std::lock_guard<std::mutex> guard(S().mu);
    S().contextAtCompletion.push_back(same);
    ++S().completions;
}

VOID SetCompletion(PVOID, PVOID DsmId, PIRP, PSCSI_REQUEST_BLOCK, PDSM_COMPLETION_INFO Completion) {
    Log("SetCompletion", static_cast<Path*>(DsmId));
    NoteIrql();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(S().mu);
        // Taken out under the lock and run after it is released, as in RemovePending, so the hook
        // fires for one request only.
        hook.swap(S().knobs.atSetCompletion);
    }
    if (hook)
        hook();
    std::lock_guard<std::mutex> guard(S().mu);
    ++S().setCompletions;
    Completion->DsmCompletionRoutine = RequestComplete;
    // The count is raised first, so the contexts run 0x1001, 0x1002 and so on: non-null and
    // different for each request, which lets RequestComplete detect a mix-up. The value is a tag
    // and is not dereferenced.
    Completion->DsmContext = (PVOID)(ULONG_PTR)(0x1000 + S().setCompletions);
}

// Records what it sees of the request, then picks a path in fixed order: the LUN-id request is
// handled by the module, an empty list or a forced error fails, and the rest get a group as
// PathId.
ULONG CategorizeRequest(PVOID, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PVOID, PVOID* PathId,
                        NTSTATUS* Status) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NoteIrql();
    if (Srb != NULL) {
        bool has = DsmGetContextFromSrb(Srb) != NULL;
        std::lock_guard<std::mutex> guard(S().mu);
        S().contextAtCategorize.push_back(has);
        if (Srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
            (Srb->Cdb[0] == SCSIOP_PERSISTENT_RESERVE_IN || Srb->Cdb[0] == SCSIOP_PERSISTENT_RESERVE_OUT)) {
            // Copies the CDB and any outgoing data, since the SRB and its buffer belong to the
            // request and may be gone when a test looks at them.
            SeenSrb seen;
            seen.cdb.assign(Srb->Cdb, Srb->Cdb + Srb->CdbLength);
            seen.flags = Srb->SrbFlags;
            seen.length = Srb->DataTransferLength;
            if ((Srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0 && Srb->DataBuffer != NULL)
                seen.out.assign(static_cast<const UCHAR*>(Srb->DataBuffer),
                                static_cast<const UCHAR*>(Srb->DataBuffer) + Srb->DataTransferLength);
            S().reservationSrbs.push_back(std::move(seen));
        }
    }
    // Tested before the empty-list and categorizeError checks, so a forced error does not stop
    // InterfaceChange from learning a disk's marker.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == PS_WINDOWS_GET_LUN_ID)
        return DSM_WILL_HANDLE;
    if (DsmIds == NULL || DsmIds->Count == 0) {
        *Status = STATUS_NO_SUCH_DEVICE;
        return DSM_ERROR;
    }
    {
        std::lock_guard<std::mutex> guard(S().mu);
        if (!NT_SUCCESS(S().knobs.categorizeError)) {
            *Status = S().knobs.categorizeError;
            return DSM_ERROR;
        }
    }
    // The last identifier's path: the newest, so a test can tell; with
    // avoidFailedPaths the newest that never failed.
    Path* chosen = static_cast<Path*>(DsmIds->IdList[DsmIds->Count - 1]);
    {
        std::lock_guard<std::mutex> guard(S().mu);
        if (S().knobs.avoidFailedPaths)
            for (ULONG i = DsmIds->Count; i-- > 0;)
                if (!static_cast<Path*>(DsmIds->IdList[i])->failed) {
                    chosen = static_cast<Path*>(DsmIds->IdList[i]);
                    break;
                }
    }
    *PathId = chosen->group;
    *Status = STATUS_SUCCESS;
    return DSM_PATH_SET;
}

NTSTATUS BroadcastSrb(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT Event) {
    // The event is set although the request is refused, so a caller waiting on it is released.
    KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Answers the GUID index, the identifier count and the identifiers, so a
// test sees which disk's list MPIO passed; queryStatus fails it instead.
NTSTATUS QueryData(PVOID, PDSM_IDS DsmIds, PIRP, ULONG GuidIndex, ULONG, ULONG InstanceCount,
                   PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer, PULONG DataLength) {
    NTSTATUS forced;
    {
        std::lock_guard<std::mutex> guard(S().mu);
        S().queries.push_back({KeGetCurrentIrql(), GuidIndex, InstanceCount, BufferAvail});
        forced = S().knobs.queryStatus;
    }
    // Two ULONGs, then the pointers: with two identifiers on a 64-bit build, 8 + 2 * 8 = 24 bytes.
    // The size is reported before any failure return, so a caller whose buffer is too small learns
    // what to allocate.
    ULONG needed = 8 + DsmIds->Count * sizeof(PVOID);
    *DataLength = needed;
    if (forced != STATUS_SUCCESS)
        return forced;
    if (BufferAvail < needed)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG header[2] = {GuidIndex, DsmIds->Count};
    std::memcpy(Buffer, header, sizeof header);
    std::memcpy(Buffer + sizeof header, DsmIds->IdList, DsmIds->Count * sizeof(PVOID));
    InstanceLengthArray[0] = needed;
    return STATUS_SUCCESS;
}

NTSTATUS ExecuteMethod(PVOID, PDSM_IDS, PIRP, ULONG, ULONG, ULONG, ULONG, PULONG, PUCHAR) {
    return STATUS_NOT_SUPPORTED;
}

// The disk-interface callback: learns each disk's marker and number.
NTSTATUS InterfaceChange(PVOID NotificationStructure, PVOID) {
    auto* n = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(NotificationStructure);
    // Length counts bytes, hence the division to get characters.
    std::u16string link(n->SymbolicLinkName->Buffer, n->SymbolicLinkName->Length / sizeof(WCHAR));
    // Handled before the open below, as a removed interface can no longer be relied on to open.
    // The entry in disks stays; only the counter changes.
    if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
        std::lock_guard<std::mutex> guard(S().mu);
        ++S().interfaceRemovals;
        return STATUS_SUCCESS;
    }
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    NTSTATUS status = IoGetDeviceObjectPointer(n->SymbolicLinkName, FILE_ALL_ACCESS, &file, &device);
    if (!NT_SUCCESS(status))
        return status;
    IO_STATUS_BLOCK iosb;
    DsmSendDeviceIoControlSynchronous(PS_WINDOWS_GET_LUN_ID, device, NULL, NULL, 0, 0, FALSE, &iosb);
    // Must be read now, because the next request reuses iosb. A marker of 0 means the disk gave
    // none.
    ULONG_PTR marker = NT_SUCCESS(iosb.Status) ? iosb.Information : 0;
    STORAGE_DEVICE_NUMBER number = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_GET_DEVICE_NUMBER, device, NULL, &number, 0,
                                      sizeof number, FALSE, &iosb);
    // The file reference keeps the device usable, so it is dropped only after both requests are
    // done.
    ObDereferenceObject(file);
    std::lock_guard<std::mutex> guard(S().mu);
    // The status tested here is that of the device-number request; 0xFFFFFFFF records its failure.
    // A link that arrives again replaces its earlier entry.
    S().disks[link] = {marker, NT_SUCCESS(iosb.Status) ? number.DeviceNumber : 0xFFFFFFFF};
    return STATUS_SUCCESS;
}

} // namespace

State& S() {
    return *state;
}

// Invalidates every reference obtained from S(), along with the pointers DriverEntry passed out as
// contexts, so call it only when no callback can still run.
void Reset() {
    delete state;
    state = new State;
}

// Returns a copy, so a test can walk the list while callbacks keep logging.
std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(S().mu);
    return S().calls;
}

// Matches by prefix, so "InquireDriver" also returns the "InquireDriver refused" entries, and
// "Remove" covers RemovePending, RemoveDevice and RemovePath.
std::vector<std::string> CallsNamed(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& call : Calls())
        if (call.rfind(name, 0) == 0)
            out.push_back(call);
    return out;
}

std::string Id(const Path* path) {
    return std::string(path->serial) + "@" + std::to_string(path->address.PortNumber) + "." +
           std::to_string(path->address.TargetId);
}

// On success the caller owns a reference on the file and must release it with ObDereferenceObject
// once done with the device.
NTSTATUS OpenMpioControl(PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
    std::u16string name = MPIO_CONTROL_LINK_NAME;
    UNICODE_STRING control;
    control.Buffer = name.data();
    control.Length = control.MaximumLength = (USHORT)(name.size() * sizeof(WCHAR));
    return IoGetDeviceObjectPointer(&control, FILE_READ_ATTRIBUTES, file, device);
}

// Fills the callback table, subscribes to disk arrivals and then registers with MPIO. Knobs that
// affect loading must be set between Reset and this call.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    if (!NT_SUCCESS(DsmGetVersion(&S().version)))
        return STATUS_UNSUCCESSFUL;
    DSM_INIT_DATA& init = S().init;
    std::memset(&init, 0, sizeof init);
    init.InitDataSize = sizeof init;
    init.DsmInquireDriver = InquireDriver;
    init.DsmCompareDevices = CompareDevices;
    init.DsmGetSerialNumber = GetSerialNumber;
    init.DsmGetControllerInfo = GetControllerInfo;
    init.DsmSetDeviceInfo = SetDeviceInfo;
    init.DsmIsPathActive = IsPathActive;
    init.DsmPathVerify = PathVerify;
    init.DsmInvalidatePath = InvalidatePath;
    init.DsmMoveDevice = MoveDevice;
    init.DsmRemovePending = RemovePending;
    init.DsmRemoveDevice = RemoveDevice;
    init.DsmRemovePath = RemovePath;
    init.DsmSrbDeviceControl = SrbDeviceControl;
    init.DsmLBGetPath = LBGetPath;
    init.DsmInterpretError = InterpretError;
    init.DsmUnload = Unload;
    init.DsmSetCompletion = SetCompletion;
    init.DsmCategorizeRequest = CategorizeRequest;
    init.DsmBroadcastSrb = BroadcastSrb;
    init.DsmWmiInfo.GuidCount = 2;
    init.DsmWmiInfo.GuidList = guids;
    init.DsmWmiInfo.RegistryPath = *registryPath;
    RtlInitUnicodeString(&init.DsmWmiInfo.MofResourceName, mofName);
    init.DsmWmiInfo.QueryWmiDataBlock = QueryData;
    init.DsmWmiInfo.ExecuteWmiMethod = ExecuteMethod;
    init.DsmContext = &S();
    init.DriverObject = driver;
    RtlInitUnicodeString(&init.DisplayName, displayName);
    init.DsmType = DSM_TYPE_MULTIPATH;

    // The disk interface first, so nothing after registering can fail.
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        (PVOID)&GUID_DEVINTERFACE_DISK, driver, InterfaceChange, &S(), &S().notification);
    if (!NT_SUCCESS(status))
        return status;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    status = OpenMpioControl(&file, &device);
    if (NT_SUCCESS(status)) {
        IO_STATUS_BLOCK iosb;
        // The table is both input and output: on success MPIO writes its context pointer over the
        // first bytes of init. That pointer is saved below because DsmNotification needs it.
        DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, device, &init, &init, sizeof init,
                                          sizeof(PVOID), TRUE, &iosb);
        ObDereferenceObject(file);
        status = iosb.Status;
        if (NT_SUCCESS(status))
            std::memcpy(&S().mpioContext, &init, sizeof(PVOID));
    }
    if (NT_SUCCESS(status) && S().knobs.failAfterRegistering)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        // The subscription would otherwise outlive a failed load and keep calling InterfaceChange.
        IoUnregisterPlugPlayNotification(S().notification);
        return status;
    }
    S().loaded = true;
    Log("DriverEntry");
    return STATUS_SUCCESS;
}

} // namespace fakedsm
