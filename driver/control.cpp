// OstrelDSM: dispatch of the control device and the requests of the
// catalogue other than the host agent's.
//
// Every length is checked in GmDispatchIoControl before a byte of the
// system buffer is read, so the handlers below may read and write their
// whole record.  Nothing the driver holds in kernel space (addresses,
// records) is handed back to a caller.
#include "control.h"

#include "entry.h"
#include "iostats.h"
#include "manual.h"
#include "registry.h"
#include "trace.h"

// The device number GmpPerfCounters answers for, set by DD_IOC_SET_PERF_DEVICE with an interlocked
// exchange and no lock. Readers should take it once into a local, as GmpPerfCounters does, because
// it may change between two reads.
volatile LONG gGmPerfDevice = GM_PERF_DEVICE_NONE;

namespace {

constexpr ULONG GM_FUNCTION_PASSTHRU = 100;
constexpr ULONG GM_PASSTHRU_HEADER_ONLY = 16; // a request that holds no block
constexpr ULONG GM_PASSTHRU_REPLY_MIN = sizeof(DD_SCSI_PASS_THROUGH);

// The host agent's requests, which GmOstrelsrvHandler answers.
BOOLEAN GmpIsOstrelsrvCode(ULONG Code) {
    // A code listed here goes to GmOstrelsrvHandler and never reaches GmIoControl. Its length rule
    // sits in GmRequestLengthsFit, so a code added to one switch has to be considered in the
    // other.
    switch (Code) {
    case DD_IOC_QVXSRV_STARTUP:
    case PS_WINDOWS_PASSTHRU:
    case PS_WINDOWS_REGEVENT:
    case PS_WINDOWS_CLEAREVENT:
    case PS_WINDOWS_TRACE_CLEAREVENT:
    case PS_NDVM_SETEVENT:
    case PS_NDVM_CLEAREVENT:
    case PS_WINDOWS_NDVM_RESETEVENT:
        return TRUE;
    default:
        return FALSE;
    }
}

// Copies a fixed text field of at most Length bytes (NUL-terminated only
// when shorter) into Out, which holds Length + 1 bytes, and makes every
// byte that is no printable character a blank, so that a caller's text can
// neither run past its field nor forge lines of the trace.
VOID GmpSafeText(PCHAR Out, const char* In, ULONG Length) {
    // The scan stops at the first NUL or at Length, whichever comes first, so a full field without
    // a NUL is still read within bounds. With Length 4, the bytes A, B, newline, C come out as "AB
    // C". Bytes of 0x80 and above become blanks whether char is signed or not.
    ULONG i = 0;
    for (; i < Length && In[i] != '\0'; i++)
        Out[i] = (In[i] >= 0x20 && In[i] < 0x7F) ? In[i] : ' ';
    // At most index Length, which is why Out needs one byte more than the field.
    Out[i] = '\0';
}

// Copies a driver text into a record's field, cut to Length - 1 characters
// and NUL-terminated.
VOID GmpCopyName(char* Out, PCSTR In, ULONG Length) {
    // Written as i + 1 < Length so that a Length of 0 copies nothing instead of wrapping round.
    // With Length 4, "ABCDE" becomes "ABC" and a NUL.
    ULONG i = 0;
    for (; i + 1 < Length && In[i] != '\0'; i++)
        Out[i] = In[i];
    // Fills the whole rest of the field, not just one NUL. The record is the caller's own buffer,
    // and bytes it held before would otherwise remain behind a shorter name.
    for (; i < Length; i++)
        Out[i] = '\0';
}

// The adapter of an index, or NULL.
PadapterInfo GmpAdapterAt(PDsmContext Context, LONG Index) {
    // Rejects a negative index before the cast to ULONG and anything beyond the table's fixed
    // size. The second test, against NumberOfAdapters, has to wait for the lock because that count
    // can change.
    if (Index < 0 || (ULONG)Index >= GM_MAX_ADAPTERS)
        return NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    // An index below the count can still hold an empty slot, so callers must expect NULL for a
    // number in range as well.
    PadapterInfo adapter = (ULONG)Index < Context->NumberOfAdapters ? Context->AdapterTable[Index] : NULL;
    KeReleaseSpinLock(&Context->Lock, irql);
    return adapter;
}

// DD_PATH_ENTRY's state: Closed, Open and Dead as held, anything else Dead.
int32_t GmpReportedState(LONG State) {
    return State == PathClosed || State == PathOpen ? State : PathDead;
}

// ---------------------------------------------------------------------------
// Requests

// The guarded part of mapping a caller's buffer: probing a range the caller
// does not own raises.
VOID GmpProbeForWrite(PVOID Mdl) {
    // UserMode makes the probe refuse addresses outside the caller's own space, and IoWriteAccess
    // demands pages the driver may write. MmProbeAndLockPages reports failure by raising, so this
    // must run under SimTryExcept, which hands the exception back as a status.
    MmProbeAndLockPages(static_cast<PMDL>(Mdl), UserMode, IoWriteAccess);
}

// DD_TRACE_REPORT and DD_TRACE_REPORT_AND_CLEAR: the report is copied into
// the caller's own buffer, which the record names by address.  The buffer
// is described, probed and locked for writing and mapped to a system
// address for the command; no more of it is mapped than a report ever
// writes (the whole ring and the dump area), whatever the caller asks for.
NTSTATUS GmpTraceReport(PDD_TRACE_ARGS Args) {
    // Both values are kept in locals because the record's fields are replaced for the length of
    // the command and must be put back afterwards.
    const ULONG64 callerAddress = Args->report_address;
    const ULONG requested = Args->bytes_requested;
    // The smaller of the two lengths: a request for less than a full report is honoured as it
    // stands, and a larger one is cut to GM_TRACE_REPORT_WITH_DUMP, which bounds the pages locked.
    const ULONG length = requested < GM_TRACE_REPORT_WITH_DUMP ? requested : GM_TRACE_REPORT_WITH_DUMP;
    PMDL mdl = NULL;
    // A zero address or zero length skips the allocation and leaves mdl NULL, so both end in the
    // same refusal as a failed allocation.
    if (callerAddress != 0 && length != 0)
        mdl = IoAllocateMdl((PVOID)(ULONG_PTR)callerAddress, length, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        GM_TRACE(DD_TRACE_DEBUG, "ps_ioctl, user buffer not mapped");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SimTryExcept(GmpProbeForWrite, mdl);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DD_TRACE_DEBUG, "Gmioctl: Exception locking buffer %lx ", status);
        // The probe failed, so no pages are locked. The MDL is freed without MmUnlockPages, which
        // may be called only for pages that were locked.
        IoFreeMdl(mdl);
        return status;
    }
    // Returns NULL when the system has no address space left for the mapping. The pages are locked
    // by then, so this failure has to go through the common unlock below instead of returning
    // here.
    PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (system == NULL) {
        GM_TRACE(DD_TRACE_DEBUG, "ps_ioctl, user buffer not mapped");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // The command sees the mapping, of the mapped length; the caller
        // gets its own values back.
        Args->report_address = (ULONG64)(ULONG_PTR)system;
        // The command must see the mapped length, not the requested one. If a caller asks for more
        // than GM_TRACE_REPORT_WITH_DUMP, writing by the requested count would run past the
        // mapping.
        Args->bytes_requested = length;
        status = GmTraceCommand(Args, system);
        // The record is copied back to the caller, so the system address must be gone from it
        // whatever status the command gave.
        Args->report_address = callerAddress;
        Args->bytes_requested = requested;
    }
    // Reached with and without a mapping. MmUnlockPages also removes the system mapping, so
    // nothing may use that address after it, and it must come before IoFreeMdl, which needs the
    // pages already unlocked.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return status;
}

// Picks the road by command: the two report commands need the caller's buffer mapped first, the
// others run on the record alone with a NULL buffer. The ring's address is wiped after either
// road, on failure too.
NTSTATUS GmpTraceCommand(PDD_TRACE_ARGS Args) {
    NTSTATUS status;
    if (Args->command == DD_TRACE_REPORT || Args->command == DD_TRACE_REPORT_AND_CLEAR)
        status = GmpTraceReport(Args);
    else
        status = GmTraceCommand(Args, NULL);
    // The ring's address is of no use to a caller and would tell it where
    // the driver lives.
    Args->trace_address = 0;
    return status;
}

// Serves two requests with one walk. With Reference TRUE the state, mode and path count come from
// the adapter's Ref fields, otherwise from the current ones. The names, the error, select and
// active path counts, and the bus type are the current ones in both cases.
NTSTATUS GmpAdapterInfo(PDsmContext Context, DD_ADAPTER_INFO* Info, BOOLEAN Reference) {
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    ULONG count = Context->NumberOfAdapters;
    // The count bounds the walk through both the adapter table and the record's adapter array, so
    // it may not exceed GM_MAX_ADAPTERS.
    if (count > GM_MAX_ADAPTERS)
        count = GM_MAX_ADAPTERS;
    Info->count = (int32_t)count;
    for (ULONG i = 0; i < count; i++) {
        PadapterInfo adapter = Context->AdapterTable[i];
        DD_ADAPTER_ENTRY* entry = &Info->adapter[i];
        // An empty slot is skipped but still included in the count. Entry i therefore always
        // stands for adapter index i, and the skipped entry keeps the bytes the caller sent.
        if (adapter == NULL)
            continue;
        entry->state = Reference ? ReadNoFence(&adapter->RefState) : ReadNoFence(&adapter->State);
        // Modes are guarded by the adapter's lock (taken inside the driver-wide one).
        KeAcquireSpinLockAtDpcLevel(&adapter->Lock);
        entry->mode = Reference ? adapter->RefMode : adapter->Mode;
        // Copied here because the trace below prints it after the adapter's lock has been
        // released.
        const LONG origRefPathCount = adapter->OrigRefPathCount;
        // The DpcLevel pair leaves the IRQL alone. That is right because the driver-wide lock,
        // still held, has already raised it to DISPATCH_LEVEL.
        KeReleaseSpinLockFromDpcLevel(&adapter->Lock);
        entry->select_count = (int32_t)GmAdapterSelectCount(adapter);
        entry->error_count = ReadNoFence(&adapter->ErrorCount);
        entry->path_count =
            Reference ? ReadNoFence(&adapter->RefPathCount) : ReadNoFence(&adapter->PathCount);
        entry->active_path_count = ReadNoFence(&adapter->ActivePathCount);
        GmpCopyName(entry->name, adapter->BusName, DD_NAME_LENGTH);
        entry->bus_type = adapter->BusType;
        if (Reference)
            GM_TRACE(DL_INFO_TRC,
                     "Adapter %d PathCount %d RefPathCount %d OrigRefPathCount %d ActivePathCount %d\n", i,
                     ReadNoFence(&adapter->PathCount), ReadNoFence(&adapter->RefPathCount), origRefPathCount,
                     ReadNoFence(&adapter->ActivePathCount));
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    // Tested after the lock is released, on the local count, so the trace and the result code need
    // no lock.
    if (count == 0) {
        GM_TRACE(DL_ERR_TRC, "No adapter found.");
        Info->result = DD_RC_DEVICE_NOT_FOUND;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Takes one snapshot of the disk under its lock, so that the path counts, path entries and
// reservation fields belong together. The caller must not hold the disk's lock already, since spin
// locks are not recursive.
VOID GmpFillDeviceState(PMPDISK Disk, DD_DEVICE_STATE* State) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    State->device_number = (int32_t)Disk->DeviceNumber;
    State->model_code = (int32_t)Disk->ModelCode;
    GmpCopyName(State->nt_name, Disk->NtName, DD_NAME_LENGTH);
    GmpCopyName(State->path_id, Disk->PathIdText, DD_ID_LENGTH);
    // The product identification starts at byte 16 of standard INQUIRY data. It is a fixed field
    // copied byte for byte, so the record's product_id need not end in a NUL.
    RtlCopyMemory(State->product_id, &Disk->InquiryData[16], DD_PRODUCT_LENGTH);
    State->policy = (int32_t)Disk->Policy;
    State->path_count = (int32_t)Disk->PathCount;
    State->active_path_count = ReadNoFence(&Disk->ActivePathCount);
    State->last_path = (int32_t)Disk->LastPath;

    // The transport of the first path (by slot, below the path count, as
    // the path entries) that reports one; registrations count on every path.
    UCHAR transport = DD_TRANSPORT_NONE;
    int32_t registered = 0;
    // The walk covers every slot, not just those below PathCount, because registrations are
    // counted on all of them. With PathCount 2 and registered paths in slots 0, 1 and 3,
    // registered_paths is 3 while entries 0 and 1 are filled.
    for (ULONG slot = 0; slot < GM_MAX_PATHS; slot++) {
        PPathInfo path = GmSlotPath(Disk, slot);
        if (path == NULL)
            continue;
        if (path->Registered)
            registered++;
        // Must follow the registration count above and precede the entry below. Slots at or past
        // the path count are neither written to the record nor asked for a transport.
        if (slot >= Disk->PathCount)
            continue;
        // The first path that reports a transport decides. Once the value is no longer
        // DD_TRANSPORT_NONE, later slots cannot change it.
        if (transport == DD_TRANSPORT_NONE)
            transport = path->Transport;
        DD_PATH_ENTRY* entry = &State->path[slot];
        entry->adapter_index = path->AdapterIndex;
        GmpCopyName(entry->path_name, path->PathName, DD_NAME_LENGTH);
        // A path may have no adapter attached. An empty name is then copied, which zeroes the
        // field.
        GmpCopyName(entry->adapter_name, path->Adapter != NULL ? path->Adapter->BusName : "", DD_NAME_LENGTH);
        entry->state = GmpReportedState(ReadNoFence(&path->PathState));
        entry->mode = (int32_t)path->PathMode;
        entry->select_count = (int32_t)path->SelectCount;
        entry->error_total = ReadNoFence(&path->ErrorTotal);
        entry->address.Length = path->ScsiAddress.Length;
        entry->address.PortNumber = path->ScsiAddress.PortNumber;
        entry->address.PathId = path->ScsiAddress.PathId;
        entry->address.TargetId = path->ScsiAddress.TargetId;
        entry->address.Lun = path->ScsiAddress.Lun;
        // The flag is inverted: 0 means the path is on the preferred controller, 1 that it is not.
        entry->non_preferred = GmIsOnPreferredController(Disk, path) ? 0 : 1;
    }
    // A query that also writes: the transport found is stored on the disk, where
    // GmpCountByTransport reads it.
    Disk->Transport = transport;
    State->transport = transport;
    State->disk_counter = Disk->DiskCounter;
    GmpCopyName(State->lun_id, Disk->SerialNumber, DD_ID_LENGTH);
    State->reserve_state = (int32_t)Disk->ReserveState;
    State->registered_paths = registered;
    State->reservation_key = Disk->ClusterKey;
    KeReleaseSpinLock(&Disk->Lock, irql);
}

NTSTATUS GmpDeviceState(PDsmContext Context, DD_DEVICE_STATE* State) {
    CHAR name[DD_NAME_LENGTH + 1];
    // The caller's nt_name need not be terminated, so it is copied into a buffer one byte longer
    // and closed there. It also has to be saved now, because GmpFillDeviceState later writes the
    // disk's own name over the same field.
    RtlCopyMemory(name, State->nt_name, DD_NAME_LENGTH);
    name[DD_NAME_LENGTH] = '\0';
    PMPDISK disk;
    NTSTATUS status = GmLookupRequestDisk(Context, State->device_number, name, &State->result, &disk);
    if (!NT_SUCCESS(status))
        return status;
    GmpFillDeviceState(disk, State);
    return STATUS_SUCCESS;
}

NTSTATUS GmpInquiry(PDsmContext Context, DD_INQUIRY* Inquiry) {
    PMPDISK disk;
    // The look-up works on a local copy of the result code, which goes back into the record before
    // the status is tested, so a failed look-up leaves its code there too.
    int32_t result = Inquiry->result;
    NTSTATUS status = GmLookupRequestDisk(Context, Inquiry->device_number, NULL, &result, &disk);
    Inquiry->result = result;
    if (!NT_SUCCESS(status))
        return status;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    RtlCopyMemory(Inquiry->inquiry, disk->InquiryData, DD_INQUIRY_LENGTH);
    KeReleaseSpinLock(&disk->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS GmpDeviceStats(PDsmContext Context, DD_DEVICE_STATS* Stats) {
    PMPDISK disk;
    NTSTATUS status = GmLookupRequestDisk(Context, Stats->device_number, NULL, &Stats->result, &disk);
    if (!NT_SUCCESS(status))
        return status;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    Stats->model_code = (int32_t)disk->ModelCode;
    RtlCopyMemory(Stats->product_id, &disk->InquiryData[16], DD_PRODUCT_LENGTH);
    // The totals and the size histogram are copied under one hold of the disk's lock, so that they
    // describe the same moment. The model code and product id are taken with them.
    Stats->stats = disk->Stats;
    for (ULONG i = 0; i < DD_SIZE_CLASSES; i++)
        Stats->size_histogram[i] = disk->SizeHistogram[i];
    KeReleaseSpinLock(&disk->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS GmpAdapterStats(PDsmContext Context, DD_ADAPTER_STATS* Stats) {
    PadapterInfo adapter = GmpAdapterAt(Context, Stats->adapter_index);
    // An index out of range and an empty slot give the same answer, as GmpAdapterAt returns NULL
    // for both.
    if (adapter == NULL) {
        GM_TRACE(DL_ERR_TRC, "Invalid adapter number %d", Stats->adapter_index);
        Stats->result = DD_RC_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&adapter->Lock, &irql);
    GmAdapterStats(adapter, &Stats->stats);
    KeReleaseSpinLock(&adapter->Lock, irql);
    return STATUS_SUCCESS;
}

// Keeps a disk's policy under "Parameters\Policies", named by its serial
// number, for the next time the disk is created.
NTSTATUS GmpSavePolicy(PMPDISK Disk, ULONG Policy) {
    // Without a service key there is nowhere to keep the policy. That counts as success because
    // GmpSetPolicy has already put it in force in memory.
    if (gGmServiceKeyPath == NULL)
        return STATUS_SUCCESS;
    // A size in bytes, as both the pool allocation and RtlStringCbPrintfW expect: room for 256
    // characters including the NUL.
    constexpr SIZE_T keyBytes = 256 * sizeof(WCHAR);
    auto key = (PWCHAR)ExAllocatePoolWithTag(PagedPool, keyBytes, GM_POOL_TAG);
    if (key == NULL)
        key = (PWCHAR)ExAllocatePoolWithTag(PagedPool, keyBytes, GM_POOL_TAG);
    if (key == NULL)
        return STATUS_SUCCESS; // kept in memory; the next creation takes the default
    NTSTATUS status = RtlStringCbPrintfW(key, keyBytes, u"%s\\Parameters\\Policies", gGmServiceKeyPath);
    if (status != STATUS_SUCCESS) {
        ExFreePoolWithTag(key, GM_POOL_TAG);
        return STATUS_SUCCESS; // a cut path would name another key
    }
    WCHAR valueName[GM_SERIAL_LENGTH];
    ANSI_STRING serial;
    RtlInitAnsiString(&serial, Disk->SerialNumber);
    UNICODE_STRING name;
    // The string is set up over the local array, and the FALSE passed to the conversion tells it
    // to use that buffer and allocate nothing. MaximumLength is in bytes, so it is sizeof and not
    // the character count.
    name.Buffer = valueName;
    name.Length = 0;
    name.MaximumLength = sizeof(valueName);
    status = RtlAnsiStringToUnicodeString(&name, &serial, FALSE);
    // The Length test keeps room for the terminator written below. A serial number that fills the
    // buffer exactly would put that NUL one element past the end.
    if (!NT_SUCCESS(status) || name.Length >= name.MaximumLength) {
        GM_TRACE(DL_LOAD_ERR, "Get Policy(%d) Failed to convert to UNICODE, status %08x.", __LINE__, status);
        ExFreePoolWithTag(key, GM_POOL_TAG);
        return STATUS_SUCCESS;
    }
    // Length counts bytes without a terminator, while the registry routine takes a plain string. A
    // serial number of 32 characters gives Length 64, so the NUL goes to element 32.
    valueName[name.Length / sizeof(WCHAR)] = 0;
    ULONG value = Policy;
    status = GmRegSetDword(key, valueName, &value);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_LOAD_ERR, "Set Policy(%d) Fail to write current policy, status %08x.", __LINE__, status);
    ExFreePoolWithTag(key, GM_POOL_TAG);
    // A failed registry write is the one failure returned to the caller. The new policy is still
    // in force on the disk by then, but has not been kept for its next creation.
    return status;
}

NTSTATUS GmpSetPolicy(PDsmContext Context, DD_SET_POLICY* Request) {
    PMPDISK disk;
    NTSTATUS status = GmLookupRequestDisk(Context, Request->device_number, NULL, &Request->result, &disk);
    if (!NT_SUCCESS(status))
        return status;
    GM_TRACE(DL_INFO_TRC, "DD_IOC_SET_POLICY: dev %s, policy %d setpolicy->policy %d", disk->MpdName,
             disk->Policy, Request->policy);

    KIRQL irql;
    // The lock is held from the test of the old policy to the store of the new one, so the policy
    // examined is the one replaced. Each refusal below has to release it before returning.
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (disk->Policy == DD_LB_SINGLE_PATH || disk->Policy == DD_LB_RESERVE) {
        KeReleaseSpinLock(&disk->Lock, irql);
        GM_TRACE(DL_ERR_TRC, "Device %d is Single Path, Cannot change the policy", disk->DeviceNumber);
        Request->result = DD_RC_ILLEGAL_REQUEST;
        return STATUS_INVALID_PARAMETER;
    }
    // A policy no chooser knows would fail every request of the disk, and
    // would be kept for the next time the disk is created.
    if (Request->policy != DD_LB_DEFAULT && !GmIsDiskPolicy((ULONG)Request->policy)) {
        KeReleaseSpinLock(&disk->Lock, irql);
        GM_TRACE(DL_ERR_TRC, "DD_IOC_SET_POLICY: dev %s, invalid policy %d", disk->MpdName, Request->policy);
        Request->result = DD_RC_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->policy == DD_LB_DEFAULT) {
        PCGM_MODEL_SETTINGS model = GmModelSettings(disk->ModelIndex);
        // The default is resolved before it is stored, so the disk never holds DD_LB_DEFAULT from
        // here. The request is rewritten as well, which tells the caller the policy actually
        // chosen. A disk without model settings gets DD_LB_LEAST_QUEUE_DEPTH.
        Request->policy = model != NULL ? (int32_t)model->DefaultPolicy : DD_LB_LEAST_QUEUE_DEPTH;
    }
    disk->Policy = (ULONG)Request->policy;
    disk->ControllerMode = (ULONG)Request->controller_mode;
    GmpCopyName(Request->nt_name, disk->NtName, DD_NAME_LENGTH);
    // Copied under the lock because the save runs after its release: paged pool and registry calls
    // are not allowed at the IRQL a spin lock raises to.
    ULONG policy = disk->Policy;
    KeReleaseSpinLock(&disk->Lock, irql);
    return GmpSavePolicy(disk, policy);
}

NTSTATUS GmpLogTime(DD_TIME_NOTE* Note) {
    reinterpret_cast<char*>(Note)[sizeof(DD_TIME_NOTE) - 1] = '\0';
    // One byte longer than the field, as GmpSafeText requires. The traces below print this cleaned
    // copy, never the caller's own text.
    CHAR text[sizeof(Note->text) + 1];
    GmpSafeText(text, Note->text, sizeof(Note->text));
    switch (Note->kind) {
    case DD_TIME_LOCAL:
        GM_TRACE(DD_TRACE_DEBUG, "CURRENT LOCAL DATE and TIME is %s", text);
        break;
    case DD_TIME_AGENT_STARTED:
        GM_TRACE(DD_TRACE_DEBUG, "QVXSrv started at %s", text);
        break;
    case DD_TIME_AGENT_RECLAIM:
        GM_TRACE(DD_TRACE_DEBUG, "QVXSrv Reclaimation started at %s", text);
        break;
    // Accepted and answered with success, but leaves no line in the trace. An unknown kind, by
    // contrast, is traced with a general wording.
    case DD_TIME_NOTHING:
        break;
    default:
        GM_TRACE(DD_TRACE_DEBUG, "LOCAL DATE and TIME is %s", text);
        break;
    }
    return STATUS_SUCCESS;
}

// TRUE when the disk's product identifier begins with Product.
BOOLEAN GmpDiskOfProduct(PMPDISK Disk, PCSTR Product) {
    size_t length = strlen(Product);
    // A prefix match: "ABC" fits a disk whose product identifier is "ABC900". The length test
    // matters because memcmp over 0 bytes reports equality, so an empty product would otherwise
    // match every disk. Callers pass at most DD_PRODUCT_LENGTH characters, as GmpProduct cuts
    // them.
    return length > 0 && memcmp(&Disk->InquiryData[16], Product, length) == 0;
}

// The product identifier of a request as a string: 8 bytes, NUL-terminated
// only when shorter.
VOID GmpProduct(PCHAR Out, const char* In) {
    ULONG i = 0;
    for (; i < DD_PRODUCT_LENGTH && In[i] != '\0'; i++)
        Out[i] = In[i];
    Out[i] = '\0';
}

NTSTATUS GmpGetRetryDelay(DD_RETRY_DELAY* Request) {
    CHAR product[DD_PRODUCT_LENGTH + 1];
    CHAR shown[DD_PRODUCT_LENGTH + 1];
    GmpProduct(product, Request->product_id);
    // Two copies are kept on purpose: the raw product for the look-up, where changing a byte could
    // alter the match, and the cleaned one for the trace.
    GmpSafeText(shown, product, DD_PRODUCT_LENGTH);
    // In and out: the request's value goes in as the starting value, and whatever the variable
    // holds after the call is written back, also when the status is a failure.
    ULONG delay = (ULONG)Request->retry_delay;
    Request->status = GmGetRetryDelay(product, &delay);
    Request->retry_delay = (int32_t)delay;
    GM_TRACE(DD_TRACE_DEBUG, "Gmioctl(%d) Device model %s retry delay is %d, compcode=%d", __LINE__, shown,
             Request->retry_delay, Request->status);
    // The outcome travels in Request->status while the request itself succeeds. A failing status
    // here would make GmDispatchIoControl return 0 bytes, and the caller would never see the
    // record's code.
    return STATUS_SUCCESS;
}

NTSTATUS GmpSetRetryDelay(PDsmContext Context, DD_RETRY_DELAY* Request) {
    CHAR product[DD_PRODUCT_LENGTH + 1];
    CHAR shown[DD_PRODUCT_LENGTH + 1];
    GmpProduct(product, Request->product_id);
    GmpSafeText(shown, product, DD_PRODUCT_LENGTH);
    Request->status = GmSetRetryDelay(product, (ULONG)Request->retry_delay);
    // The model's setting comes first. If it is refused no disk is touched, so disks and model do
    // not drift apart, and the refusal is reported through the record.
    if (Request->status != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    // A disk takes the delay as it takes the model's setting at creation.
    const ULONG delay = GmEffectiveRetryDelay((ULONG)Request->retry_delay);
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        if (!GmpDiskOfProduct(disk, product))
            continue;
        KIRQL diskIrql;
        // The order is the driver-wide lock first, then the disk's. Any code that needs both must
        // take them in that order, or two processors could each wait for the lock the other holds.
        KeAcquireSpinLock(&disk->Lock, &diskIrql);
        disk->RetryDelay = delay;
        KeReleaseSpinLock(&disk->Lock, diskIrql);
        GM_TRACE(DD_TRACE_DEBUG, "Gmioctl(%d) Set device %d model %s retry delay to %d", __LINE__,
                 disk->DeviceNumber, shown, delay);
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS GmpGetRepeatError(PDsmContext Context, DD_REPEAT_ERROR* Request) {
    CHAR product[DD_PRODUCT_LENGTH + 1];
    CHAR shown[DD_PRODUCT_LENGTH + 1];
    GmpProduct(product, Request->product_id);
    GmpSafeText(shown, product, DD_PRODUCT_LENGTH);
    ULONG repeatError = (ULONG)Request->repeat_error;
    ULONG repeatInterval = (ULONG)Request->repeat_interval;
    Request->status = GmGetRepeatError(product, &repeatError, &repeatInterval);
    Request->repeat_error = (int32_t)repeatError;
    Request->repeat_interval = (int32_t)repeatInterval;
    GM_TRACE(DD_TRACE_DEBUG, "Gmioctl(%d) Device model %s RepeatError=%d, RepeatInterval=%d, compcode=%d",
             __LINE__, shown, repeatError, repeatInterval, Request->status);
    // Without a setting for the model there is nothing to compare the disks with.
    if (Request->status != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        // Disks that differ from the model's setting are only traced. This is a query, so neither
        // the disk nor the model is changed.
        if (GmpDiskOfProduct(disk, product) &&
            (disk->RepeatError != repeatError || disk->RepeatInterval != repeatInterval))
            GM_TRACE(DD_TRACE_DEBUG,
                     "Gmioctl(%d) WARN Device %d model %s has RepeatError=%d, RepeatInterval=%d", __LINE__,
                     disk->DeviceNumber, shown, disk->RepeatError, disk->RepeatInterval);
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return STATUS_SUCCESS;
}

// A value outside the range takes the default, not the nearest bound: High + 1 becomes Default and
// not High. DD_REPEAT_UNCHANGED passes through untouched, and GmpSetRepeatError compares the
// result with GM_REPEAT_UNCHANGED, so the two constants must agree as ULONG.
ULONG GmpClampRepeat(int32_t Value, int32_t Low, int32_t High, int32_t Default) {
    if (Value == DD_REPEAT_UNCHANGED || (Value >= Low && Value <= High))
        return (ULONG)Value;
    return (ULONG)Default;
}

NTSTATUS GmpSetRepeatError(PDsmContext Context, DD_REPEAT_ERROR* Request) {
    CHAR product[DD_PRODUCT_LENGTH + 1];
    CHAR shown[DD_PRODUCT_LENGTH + 1];
    GmpProduct(product, Request->product_id);
    GmpSafeText(shown, product, DD_PRODUCT_LENGTH);
    const ULONG repeatError = GmpClampRepeat(Request->repeat_error, GM_REPEAT_ERROR_MIN, GM_REPEAT_ERROR_MAX,
                                             GM_REPEAT_ERROR_DEFAULT);
    const ULONG repeatInterval =
        GmpClampRepeat(Request->repeat_interval, 1, GM_REPEAT_INTERVAL_MAX, GM_REPEAT_INTERVAL_DEFAULT);
    // The model gets the same adjusted values that the disks get below. If it refuses them, no
    // disk is changed.
    Request->status = GmSetRepeatError(product, repeatError, repeatInterval);
    if (Request->status != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        if (!GmpDiskOfProduct(disk, product))
            continue;
        KIRQL diskIrql;
        KeAcquireSpinLock(&disk->Lock, &diskIrql);
        // The two settings are independent: a request can change one and send the unchanged marker
        // for the other, which then keeps each disk's present value.
        if (repeatError != GM_REPEAT_UNCHANGED)
            disk->RepeatError = repeatError;
        if (repeatInterval != GM_REPEAT_UNCHANGED)
            disk->RepeatInterval = repeatInterval;
        KeReleaseSpinLock(&disk->Lock, diskIrql);
        if (repeatError != GM_REPEAT_UNCHANGED)
            GM_TRACE(DD_TRACE_DEBUG, "Gmioctl(%d) Set device %d model %s RepeatError to %d", __LINE__,
                     disk->DeviceNumber, shown, repeatError);
        if (repeatInterval != GM_REPEAT_UNCHANGED)
            GM_TRACE(DD_TRACE_DEBUG, "Gmioctl(%d) Set device %d model %s RepeatInterval to %d", __LINE__,
                     disk->DeviceNumber, shown, repeatInterval);
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return STATUS_SUCCESS;
}

// Counts by the transport stored on each disk and sends nothing to the devices. GmpFillDeviceState
// refreshes that value, so a query of a disk's state can change which count it falls into.
NTSTATUS GmpCountByTransport(PDsmContext Context, DD_NUMBER_DEVICES* Count, UCHAR Transport) {
    int32_t count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        if (disk->Transport == Transport)
            count++;
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    Count->count = count;
    return STATUS_SUCCESS;
}

NTSTATUS GmpPerfCounters(PDsmContext Context, DD_PERF_COUNTERS* Counters) {
    // Counters are given only while collection is on and only for the one selected device. In
    // every other case the request still succeeds and the record goes back as the caller sent it,
    // so zero counters are not a sign of refusal.
    const LONG device = ReadNoFence(&gGmPerfDevice);
    if (ReadNoFence(&gGmPerfCollection) == 0 || Counters->device_number < 0 ||
        Counters->device_number != device)
        return STATUS_SUCCESS;
    PMPDISK disk = GmFindDeviceByNumber(Context, (ULONG)Counters->device_number);
    if (disk == NULL)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    for (ULONG slot = 0; slot < GM_MAX_PATHS; slot++) {
        PPathInfo path = GmSlotPath(disk, slot);
        if (path == NULL)
            continue;
        // The entry index is the slot number, so an empty slot leaves a gap whose entry is not
        // written.
        DD_PATH_PERF* perf = &Counters->path[slot];
        // The request road changes these without the disk lock: read them whole.
        perf->reads = (uint32_t)ReadNoFence(reinterpret_cast<volatile const LONG*>(&path->PerfReads));
        perf->writes = (uint32_t)ReadNoFence(reinterpret_cast<volatile const LONG*>(&path->PerfWrites));
        perf->read_bytes_per_sec =
            (uint64_t)ReadNoFence64(reinterpret_cast<volatile const LONG64*>(&path->PerfReadBytesPerSec));
        perf->write_bytes_per_sec =
            (uint64_t)ReadNoFence64(reinterpret_cast<volatile const LONG64*>(&path->PerfWriteBytesPerSec));
        perf->outstanding = (uint32_t)ReadNoFence(&path->OutstandingCount);
        // An atomic 64-bit read: comparing with 0 and exchanging with 0 leaves the value as it was
        // and returns it in one piece.
        perf->start_time_sum = (uint64_t)InterlockedCompareExchange64(&path->StartTimeSum, 0, 0);
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    return STATUS_SUCCESS;
}

// The three categories the trace level switches, most specific first.
constexpr ULONG GM_TRACE_LEVEL_ALL = DL_IO_TRC | DL_IOCTL_TRC | DL_CFG_TRC;

NTSTATUS GmpSetTraceLevel(PDsmContext Context, const int32_t* Level) {
    // Read into a local before any work, so that every branch below tests the same value.
    const ULONG level = (ULONG)*Level;
    PCWSTR key = Context->RegistryPath.Buffer;
    ULONG stored = 0;
    NTSTATUS status = key != NULL ? GmRegGetDword(key, u"traceflag", &stored) : STATUS_INVALID_PARAMETER;
    // The level can be changed only when a nonzero traceflag is already stored in the registry. A
    // missing key, a failed read and a stored 0 all end here, before any flag in memory changes.
    if (!NT_SUCCESS(status) || stored == 0) {
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) registry read failed. traceflag %d status %x.\n", __LINE__,
                 stored, status);
        return STATUS_INVALID_PARAMETER;
    }
    if (level == 0) {
        // Level 0 clears the three categories together and leaves all other flags alone. The
        // branches below only set bits, so dropping a single category means sending 0 first and
        // then the level wanted.
        InterlockedAnd(&gGmTraceFlags, (LONG)~GM_TRACE_LEVEL_ALL);
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) trace level default (0x%x), trace flags (0x%x).\n",
                 __LINE__, level, ReadNoFence(&gGmTraceFlags));
    } else if ((level & GM_TRACE_LEVEL_ALL) == GM_TRACE_LEVEL_ALL) {
        InterlockedOr(&gGmTraceFlags, (LONG)GM_TRACE_LEVEL_ALL);
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) trace level ALL (0x%x), trace flags (0x%x).\n", __LINE__,
                 level, ReadNoFence(&gGmTraceFlags));
    } else if (level & DL_IO_TRC) {
        // The first match wins. A level holding both DL_IO_TRC and DL_IOCTL_TRC, but not all three
        // bits, switches on DL_IO_TRC alone.
        InterlockedOr(&gGmTraceFlags, (LONG)DL_IO_TRC);
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) trace level DL_IO_TRC (0x%x), trace flags (0x%x).\n",
                 __LINE__, level, ReadNoFence(&gGmTraceFlags));
    } else if (level & DL_IOCTL_TRC) {
        InterlockedOr(&gGmTraceFlags, (LONG)DL_IOCTL_TRC);
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) trace level DL_IOCTL_TRC (0x%x), trace flags (0x%x).\n",
                 __LINE__, level, ReadNoFence(&gGmTraceFlags));
    } else if (level & DL_CFG_TRC) {
        InterlockedOr(&gGmTraceFlags, (LONG)DL_CFG_TRC);
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) trace level DL_CFG_TRC (0x%x), trace flags (0x%x).\n",
                 __LINE__, level, ReadNoFence(&gGmTraceFlags));
    } else {
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) invalid trace level (0x%x), trace flags (0x%x).\n",
                 __LINE__, level, ReadNoFence(&gGmTraceFlags));
        return STATUS_INVALID_PARAMETER;
    }

    // The complete flag word is stored, not the requested level, so flags outside the three
    // categories are kept in the registry too.
    ULONG flags = (ULONG)ReadNoFence(&gGmTraceFlags);
    // A failed write is traced but does not fail the request, since the new flags are already in
    // force in memory.
    status = GmRegSetDword(key, u"traceflag", &flags);
    if (NT_SUCCESS(status))
        GM_TRACE(DD_TRACE_DEBUG, "GmIoControl(%d) registry write success dd_trace_flags %x status %x \n",
                 __LINE__, flags, status);
    else
        GM_TRACE(DD_TRACE_DEBUG, "GmIoControl(%d) registry write failed dd_trace_flags %x status %x \n",
                 __LINE__, flags, status);
    if (flags & DL_CFG_TRC)
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) Config trace ON.\n", __LINE__);
    if (flags & DL_IO_TRC)
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) IO trace ON.\n", __LINE__);
    if (flags & DL_IOCTL_TRC)
        GM_TRACE(DD_TRACE_DEBUG, " GmIoControl(%d) Ioctl trace ON.\n", __LINE__);
    return STATUS_SUCCESS;
}

// The marker that makes path verification read the target port groups
// again.
constexpr ULONG GM_MARKER_REREAD_PORT_GROUPS = 254;

NTSTATUS GmpExecuteRtpg(PDsmContext Context) {
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        KIRQL diskIrql;
        KeAcquireSpinLock(&disk->Lock, &diskIrql);
        for (ULONG slot = 0; slot < GM_MAX_PATHS; slot++) {
            PPathInfo path = GmSlotPath(disk, slot);
            if (path == NULL)
                continue;
            if (ReadNoFence(&path->PathState) == PathOpen) {
                path->PortGroupMarker = GM_MARKER_REREAD_PORT_GROUPS;
                GM_TRACE(DL_IOCTL_TRC, "DD_IOC_EXECUTE_RTPG pathInfo Index = %d .", slot);
            }
            break;
        }
        KeReleaseSpinLock(&disk->Lock, diskIrql);
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS GmpSetFixedPath(PDsmContext Context, const DD_FIXED_PATH* Fixed) {
    // The slot indexes the disk's path array when the fixed path is chosen.
    if (Fixed->path_slot < 0 || (ULONG)Fixed->path_slot >= GM_MAX_PATHS)
        return STATUS_INVALID_PARAMETER;
    if (Fixed->device_number < 0)
        return STATUS_SUCCESS;
    PMPDISK disk = GmFindDeviceByNumber(Context, (ULONG)Fixed->device_number);
    if (disk == NULL)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    // Only the value 1 enables the fixed path; 2 or -1 disables it just as 0 does. The slot is
    // stored either way, under the same lock, so the flag and the slot change together.
    disk->FixedPathEnabled = Fixed->enable == 1 ? 1 : 0;
    disk->FixedPath = (ULONG)Fixed->path_slot;
    KeReleaseSpinLock(&disk->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS GmpGetFixedPath(PDsmContext Context, DD_FIXED_PATH* Fixed) {
    if (Fixed->device_number < 0)
        return STATUS_SUCCESS;
    // When no disk has this number the record is left alone and the request succeeds, so the
    // caller gets back the enable flag and slot it sent.
    PMPDISK disk = GmFindDeviceByNumber(Context, (ULONG)Fixed->device_number);
    if (disk == NULL)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    Fixed->enable = disk->FixedPathEnabled ? 1 : 0;
    Fixed->path_slot = (int32_t)disk->FixedPath;
    KeReleaseSpinLock(&disk->Lock, irql);
    return STATUS_SUCCESS;
}

} // namespace

// Clears the path counters of a range of disks in two passes: first it takes each path's counts
// and sums them by adapter, then it subtracts those sums from the adapters. Subtracting, instead
// of zeroing, keeps what an adapter counted for disks outside the range or while the clearing ran.
VOID GmClearCounters(PDsmContext Context, DD_CLEAR_COUNTERS* Request) {
    Request->result = DD_RC_SUCCESS;
    GM_TRACE(DL_IOCTL_TRC, "Clear counter: device number %d - %d.", Request->first_device,
             Request->last_device);
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    LONG next = (LONG)Context->DeviceNumbers->NextDeviceNumber;
    KeReleaseSpinLock(&Context->Lock, irql);
    if (next > (LONG)GM_MAX_DEVICE_NUMBERS)
        next = (LONG)GM_MAX_DEVICE_NUMBERS;
    // Numbers outside those ever given name no disk.
    LONG first = Request->first_device < 0 ? 0 : Request->first_device;
    // Both ends are brought into the range of numbers given so far. With next 5, a request for -1
    // to 100 clears 0 to 4. With next 0, last becomes -1 and the loop does not run.
    LONG last = Request->last_device >= next ? next - 1 : Request->last_device;

    ULONG errorSums[GM_MAX_ADAPTERS] = {};
    ULONG selectSums[GM_MAX_ADAPTERS] = {};
    for (LONG number = first; number <= last; number++) {
        PMPDISK disk = GmFindDeviceByNumber(Context, (ULONG)number);
        // A number that was given once may have no disk now, so gaps in the range are skipped.
        if (disk == NULL)
            continue;
        GM_TRACE(DL_IOCTL_TRC, "Clearing device %d, %s.", number, disk->MpdName);
        KIRQL diskIrql;
        KeAcquireSpinLock(&disk->Lock, &diskIrql);
        for (ULONG slot = 0; slot < GM_MAX_PATHS; slot++) {
            PPathInfo path = GmSlotPath(disk, slot);
            if (path == NULL)
                continue;
            path->ErrorCount = 0;
            path->First_Error_Time.QuadPart = 0;
            // The exchange reads and clears in one step, so an error counted at the same moment is
            // either in the sum or still in the path's counter, never lost.
            ULONG errors = (ULONG)InterlockedExchange(&path->ErrorTotal, 0);
            ULONG selects = 0;
            // Select counts are cleared only in this mode. Otherwise selects stays 0 and the
            // adapter's select count is not reduced.
            if (Request->mode == DD_CLEAR_SELECT_COUNTS) {
                selects = path->SelectCount;
                path->SelectCount = 0;
            }
            // Guards the two arrays. A path without a valid adapter index still has its own
            // counters cleared, but adds to no sum.
            if (path->AdapterIndex >= 0 && (ULONG)path->AdapterIndex < GM_MAX_ADAPTERS) {
                errorSums[path->AdapterIndex] += errors;
                selectSums[path->AdapterIndex] += selects;
            }
        }
        KeReleaseSpinLock(&disk->Lock, diskIrql);
    }
    for (ULONG index = 0; index < GM_MAX_ADAPTERS; index++) {
        if (errorSums[index] == 0 && selectSums[index] == 0)
            continue;
        // Done after the disk locks are released, because GmpAdapterAt takes the driver-wide lock,
        // which comes before a disk's lock in the order used elsewhere.
        PadapterInfo adapter = GmpAdapterAt(Context, (LONG)index);
        if (adapter == NULL)
            continue;
        GmInterlockedSubtractUnsigned(&adapter->ErrorCount, errorSums[index]);
        GmSubtractAdapterSelects(adapter, selectSums[index]);
    }
}

// ---------------------------------------------------------------------------
// Dispatch

BOOLEAN GmRequestLengthsFit(ULONG IoControlCode, ULONG InputLength, ULONG OutputLength) {
    // Runs before any handler touches the buffer, and the handlers rely on its answer without
    // testing lengths themselves.
    const int32_t function = DdIoctlFunction(IoControlCode);
    const DD_IOCTL_ENTRY* entry = DdIoctlLookup(IoControlCode);
    // A code without a catalogue entry passes unchecked here. A new case in GmIoControl therefore
    // needs its entry as well, or its handler would run on a buffer of unknown length.
    if (function < 0 || entry == NULL)
        return TRUE; // refused by the handler, whatever the lengths
    switch (IoControlCode) {
    case DD_IOC_QVXSRV_STARTUP:
    case PS_WINDOWS_REGEVENT:
    case PS_NDVM_SETEVENT:
        // These three are held to an input length only; the output length is not looked at.
        return InputLength >= entry->record_size;
    case PS_WINDOWS_PASSTHRU:
        // Inputs of 0 and 16 bytes hold no block and are refused as invalid
        // by the handler.
        if (InputLength == 0 || InputLength == GM_PASSTHRU_HEADER_ONLY)
            return TRUE;
        // The request and the reply differ in size, so each length has its own minimum here
        // instead of the entry's record_size.
        return InputLength >= sizeof(PS_PASSTHRU_REQUEST) && OutputLength >= GM_PASSTHRU_REPLY_MIN;
    default:
        // The record is read from and written to the same buffer, so both lengths must cover it
        // whole.
        return InputLength >= entry->record_size && OutputLength >= entry->record_size;
    }
}

NTSTATUS GmDispatchIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    GM_TRACE(DL_IOCTL_TRC, "GmDispatchIoControl.");
    auto* extension = static_cast<PGM_CONTROL_EXTENSION>(DeviceObject->DeviceExtension);
    PDsmContext context = extension->Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // One system buffer carries the input and the output. A handler has to read what it needs from
    // the request before it writes its answer over it.
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;

    NTSTATUS status;
    // The order of these tests matters: the buffer and context must exist, the code must be ours
    // and the lengths must fit before a handler is chosen. Every branch sets status and falls
    // through to the single completion below, so handlers must not complete the request
    // themselves.
    if (buffer == NULL || context == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else if ((code >> 16) != DD_DEVICE_TYPE) {
        status = STATUS_NOT_SUPPORTED;
    } else if (!GmRequestLengthsFit(code, inputLength, outputLength)) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (GmpIsOstrelsrvCode(code)) {
        status = GmOstrelsrvHandler(context, Irp);
    } else {
        status = GmIoControl(context, code, inputLength, outputLength, buffer);
    }

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = NT_SUCCESS(status) ? outputLength : 0;
    // Bits 2 to 13 of a control code hold the function number: a low word of 0x2004 gives 0x801,
    // traced as 2049. The device type tested above lies in the upper 16 bits.
    GM_TRACE(DL_IOCTL_TRC, "GmDispatchIoControl: cmd %d, status %08x.", (code >> 2) & 0xFFF, status);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returned from the local variable, because the IRP may already be freed once
    // IoCompleteRequest has been called.
    return status;
}

NTSTATUS GmIoControl(PDsmContext Context, ULONG IoControlCode, ULONG InputLength, ULONG OutputLength,
                     PVOID Buffer) {
    UNREFERENCED_PARAMETER(InputLength);
    UNREFERENCED_PARAMETER(OutputLength);
    if (DdIoctlFunction(IoControlCode) < 0)
        return STATUS_INVALID_PARAMETER; // another method or access under our device type

    // The records whose first field is a result code start with success.
    switch (IoControlCode) {
    case DD_IOC_GET_NUMBER_DEVICES:
    case DD_IOC_GET_ADAPTER_INFO:
    case DD_IOC_GET_DEVICE_STATE:
    case DD_IOC_SET_PATH:
    case DD_IOC_SET_ADAPTER:
    case DD_IOC_GET_INQUIRY:
    case DD_IOC_GET_DEVICE_STATS:
    case DD_IOC_GET_ADAPTER_STATS:
    case DD_IOC_SET_POLICY:
    case DD_IOC_LOG_TIME:
    case DD_IOC_CLEAR_COUNTERS:
    case DD_IOC_GET_NUMBER_ISCSI_DEVICES:
    case DD_IOC_GET_NUMBER_FC_DEVICES:
    case DD_IOC_GET_NUMBER_SAS_DEVICES:
    case DD_IOC_NOOP:
    case DD_IOC_GET_ADAPTER_REF_INFO:
        *static_cast<int32_t*>(Buffer) = DD_RC_SUCCESS;
        break;
    default:
        break;
    }

    switch (IoControlCode) {
    case DD_IOC_TRACE_COMMAND:
        return GmpTraceCommand(static_cast<PDD_TRACE_ARGS>(Buffer));
    case DD_IOC_GET_NUMBER_DEVICES: {
        KIRQL irql;
        KeAcquireSpinLock(&Context->Lock, &irql);
        // This is the next number to be given, not the number of disks present. Device numbers run
        // from 0 to count - 1, and some may no longer name a disk.
        static_cast<DD_NUMBER_DEVICES*>(Buffer)->count = (int32_t)Context->DeviceNumbers->NextDeviceNumber;
        KeReleaseSpinLock(&Context->Lock, irql);
        return STATUS_SUCCESS;
    }
    case DD_IOC_GET_ADAPTER_INFO:
        return GmpAdapterInfo(Context, static_cast<DD_ADAPTER_INFO*>(Buffer), FALSE);
    case DD_IOC_GET_DEVICE_STATE:
        return GmpDeviceState(Context, static_cast<DD_DEVICE_STATE*>(Buffer));
    case DD_IOC_SET_PATH:
        return GmIoctlSetPath(Context, static_cast<DD_SET_PATH*>(Buffer));
    case DD_IOC_SET_ADAPTER:
        return GmIoctlSetAdapter(Context, static_cast<DD_SET_ADAPTER*>(Buffer));
    case DD_IOC_GET_INQUIRY:
        return GmpInquiry(Context, static_cast<DD_INQUIRY*>(Buffer));
    case DD_IOC_GET_DEVICE_STATS:
        return GmpDeviceStats(Context, static_cast<DD_DEVICE_STATS*>(Buffer));
    case DD_IOC_GET_ADAPTER_STATS:
        return GmpAdapterStats(Context, static_cast<DD_ADAPTER_STATS*>(Buffer));
    case DD_IOC_SET_POLICY:
        return GmpSetPolicy(Context, static_cast<DD_SET_POLICY*>(Buffer));
    case DD_IOC_LOG_TIME:
        return GmpLogTime(static_cast<DD_TIME_NOTE*>(Buffer));
    case DD_IOC_CLEAR_COUNTERS:
        GmClearCounters(Context, static_cast<DD_CLEAR_COUNTERS*>(Buffer));
        return STATUS_SUCCESS;
    case DD_IOC_GET_RETRY_DELAY:
        return GmpGetRetryDelay(static_cast<DD_RETRY_DELAY*>(Buffer));
    case DD_IOC_SET_RETRY_DELAY:
        return GmpSetRetryDelay(Context, static_cast<DD_RETRY_DELAY*>(Buffer));
    case DD_IOC_GET_REPEAT_ERROR:
        return GmpGetRepeatError(Context, static_cast<DD_REPEAT_ERROR*>(Buffer));
    case DD_IOC_SET_REPEAT_ERROR:
        return GmpSetRepeatError(Context, static_cast<DD_REPEAT_ERROR*>(Buffer));
    case DD_IOC_GET_NUMBER_ISCSI_DEVICES:
        return GmpCountByTransport(Context, static_cast<DD_NUMBER_DEVICES*>(Buffer), DD_TRANSPORT_ISCSI);
    case DD_IOC_GET_NUMBER_FC_DEVICES:
        return GmpCountByTransport(Context, static_cast<DD_NUMBER_DEVICES*>(Buffer), DD_TRANSPORT_FC);
    case DD_IOC_GET_NUMBER_SAS_DEVICES:
        return GmpCountByTransport(Context, static_cast<DD_NUMBER_DEVICES*>(Buffer), DD_TRANSPORT_SAS);
    case DD_IOC_GET_PERF_COUNTERS:
        return GmpPerfCounters(Context, static_cast<DD_PERF_COUNTERS*>(Buffer));
    case DD_IOC_SET_PERF_DEVICE:
        // Stored without checking that such a device exists. A number that names no disk, or a
        // negative one, simply makes GmpPerfCounters return the record unfilled.
        InterlockedExchange(&gGmPerfDevice, *static_cast<int32_t*>(Buffer));
        return STATUS_SUCCESS;
    case DD_IOC_SET_PERF_COLLECTION:
        // Any nonzero value is stored as 1, so the flag holds 0 or 1 after this.
        InterlockedExchange(&gGmPerfCollection, *static_cast<int32_t*>(Buffer) != 0 ? 1 : 0);
        return STATUS_SUCCESS;
    case DD_IOC_SET_TRACE_LEVEL:
        return GmpSetTraceLevel(Context, static_cast<int32_t*>(Buffer));
    case DD_IOC_NOOP:
        static_cast<DD_NUMBER_DEVICES*>(Buffer)->count = 0;
        return STATUS_SUCCESS;
    case DD_IOC_GET_ADAPTER_REF_INFO:
        // The same walk as DD_IOC_GET_ADAPTER_INFO, with TRUE choosing the adapters' Ref values.
        return GmpAdapterInfo(Context, static_cast<DD_ADAPTER_INFO*>(Buffer), TRUE);
    case DD_IOC_EXECUTE_RTPG:
        return GmpExecuteRtpg(Context);
    case DD_IOC_SET_FIXED_PATH:
        return GmpSetFixedPath(Context, static_cast<DD_FIXED_PATH*>(Buffer));
    case DD_IOC_GET_FIXED_PATH:
        return GmpGetFixedPath(Context, static_cast<DD_FIXED_PATH*>(Buffer));
    case DD_IOC_ENABLE_EVENTLOG:
    case DD_IOC_DISABLE_EVENTLOG:
        return STATUS_NOT_IMPLEMENTED; // reserved
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
