// OstrelDSM topology: creation, lookup and removal of the driver context,
// disks, paths, failover groups and adapters; device numbers and closed
// slots; the ring of alternate groups.  The path state machine is in
// pathstate.cpp.
//
// Creation runs at passive level in MPIO's claiming callbacks; lookups may
// run at dispatch level.  Lock order: driver-wide, disk, then one group or
// one adapter (topology.h).  A record is published in a list only when it is
// complete, and every find-then-create looks again under the driver-wide
// lock before it inserts, so concurrent claims of one LUN, target or port
// share one record.
#include "topology.h"

#include "eventlog.h"
#include "iosuspend.h"
#include "registry.h"
#include "trace.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers

inline BOOLEAN GmpIsLinked(const LIST_ENTRY* Entry) {
    // An entry counts as unlinked when it points to itself, so each record must run
    // InitializeListHead on its entries before this is asked. A merely zeroed entry has a NULL
    // Flink and would read as linked.
    return Entry->Flink != Entry;
}

// Unlinks an entry and leaves it pointing to itself, so GmpIsLinked answers.
inline VOID GmpUnlink(PLIST_ENTRY Entry) {
    RemoveEntryList(Entry);
    InitializeListHead(Entry);
}

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 13 becomes 20
// and then 16, while 16 becomes 23 and then 16 again. 0 stays 0, so a descriptor that is not kept
// adds nothing to the path allocation.
inline SIZE_T GmpAlign8(SIZE_T Size) {
    return (Size + 7) & ~(SIZE_T)7;
}

inline BOOLEAN GmpSameTarget(const SCSI_ADDRESS* First, const SCSI_ADDRESS* Second) {
    return First->PortNumber == Second->PortNumber && First->PathId == Second->PathId &&
           First->TargetId == Second->TargetId;
}

// The LUN is left out on purpose of the comparison: paths to different LUNs behind one port, bus
// and target share a group, and so they share its state and its alternate.
inline BOOLEAN GmpGroupMatches(const FOG* Group, const SCSI_ADDRESS* Address) {
    return Group->PortNumber == Address->PortNumber && Group->PathId == Address->PathId &&
           Group->TargetId == Address->TargetId;
}

// Bytes of a descriptor to copy behind a path record: its Size when that is
// at least its fixed part and at most GM_DESCRIPTOR_COPY_MAX; 0 (no copy)
// otherwise.
ULONG GmpDescriptorCopySize(const VOID* Descriptor, ULONG FixedPart, PCSTR What) {
    if (Descriptor == NULL)
        return 0;
    // Both storage descriptor types begin with the same Version and Size fields, so the size can
    // be read through the common header before the kind of descriptor matters.
    ULONG size = ((const STORAGE_DESCRIPTOR_HEADER*)Descriptor)->Size;
    if (size < FixedPart || size > GM_DESCRIPTOR_COPY_MAX) {
        GM_TRACE(DL_CFG_ERR, "GmCreatePath(%d) %s descriptor size %d out of range, not kept.", __LINE__, What,
                 size);
        return 0;
    }
    return size;
}

// BusType is read only when Size says the descriptor reaches past that field. A NULL or shorter
// descriptor gives BusTypeUnknown, which matters because group creation passes on the caller's
// descriptor and not the size-checked copy in the path record.
UCHAR GmpBusTypeOf(const STORAGE_DEVICE_DESCRIPTOR* Descriptor) {
    if (Descriptor == NULL || Descriptor->Size < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(ULONG))
        return (UCHAR)BusTypeUnknown;
    return (UCHAR)Descriptor->BusType;
}

// A record's memory, zeroed; NULL when both tries fail.
PVOID GmpAllocateZeroed(SIZE_T Size) {
    PVOID record = GmAllocateNonPaged(Size);
    if (record != NULL)
        RtlZeroMemory(record, Size);
    return record;
}

// Drops the reference held on the event object and clears the pointer, so a second call on the
// same field does nothing. A NULL field is accepted, since not every event need have been set up
// by unload.
VOID GmpReleaseEvent(PKEVENT* Event) {
    if (*Event != NULL)
        ObDereferenceObject(*Event);
    *Event = NULL;
}

VOID GmpFreeRecord(PVOID Record, PULONG HeadMagic) {
    // A stale pointer to a freed record then fails every magic check.
    *HeadMagic = 0;
    ExFreePoolWithTag(Record, GM_POOL_TAG);
}

// ---------------------------------------------------------------------------
// Lookups under the driver-wide lock

PadapterInfo GmpFindAdapterLocked(PDsmContext Context, UCHAR PortNumber, PULONG AdapterNumber) {
    // GmCreateAdapter appends to the table, so the entries below NumberOfAdapters are the ones to
    // search and an index stays valid once handed out. *AdapterNumber is written only on a match;
    // callers that need a defined value on a miss set it beforehand.
    for (ULONG i = 0; i < Context->NumberOfAdapters; i++) {
        PadapterInfo adapter = Context->AdapterTable[i];
        if (adapter != NULL && adapter->PortNumber == PortNumber) {
            if (AdapterNumber != NULL)
                *AdapterNumber = i;
            return adapter;
        }
    }
    return NULL;
}

// Walks the whole list under the caller's driver-wide lock. Creation looks here before inserting,
// so at most one listed group matches an address and the first hit is the answer.
PFOG GmpFindGroupLocked(PDsmContext Context, const SCSI_ADDRESS* Address) {
    for (PLIST_ENTRY entry = Context->GroupList.Flink; entry != &Context->GroupList; entry = entry->Flink) {
        PFOG group = CONTAINING_RECORD(entry, FOG, Link);
        if (GmpGroupMatches(group, Address))
            return group;
    }
    return NULL;
}

// Compares addresses only and never reads through Path, so the caller may ask about a pointer
// whose record might already be gone.
BOOLEAN GmpPathListed(PDsmContext Context, const PathInfo* Path) {
    for (PLIST_ENTRY entry = Context->PathList.Flink; entry != &Context->PathList; entry = entry->Flink) {
        if (CONTAINING_RECORD(entry, PathInfo, Link) == Path)
            return TRUE;
    }
    return FALSE;
}

// The active disk of a serial number; otherwise the lowest removed one,
// revived (*Revived set); otherwise NULL.
PMPDISK GmpFindDiskLocked(PDsmContext Context, PCSTR SerialNumber, PBOOLEAN Revived) {
    *Revived = FALSE;
    // Active disks are tried first. Only when none matches does the second pass look at removed
    // disks, so a lookup never revives a record while an active one carries the same serial
    // number.
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        if (GmSameSerialNumber(disk->SerialNumber, SerialNumber))
            return disk;
    }

    PDeviceNumberTable table = Context->DeviceNumbers;
    // A removed disk is off DiskList but keeps its table entry, with its bit in DeviceNumberBitmap
    // clear. Entries whose bit is set are active and were already compared above, so they are
    // skipped.
    for (ULONG number = 0; number < table->NextDeviceNumber; number++) {
        if (RtlTestBit(&Context->DeviceNumberBitmap, number))
            continue;
        PMPDISK disk = table->Entries[number].Disk;
        if (disk == NULL || !GmSameSerialNumber(disk->SerialNumber, SerialNumber))
            continue;
        // Reviving undoes what GmClosePathSlot did when it retired the disk: back on the list,
        // disk count up, bit set, removed count down. All four change under one hold of the
        // driver-wide lock; a step left out would make the list and the bitmap disagree. The
        // device number and names stay as they were.
        InsertTailList(&Context->DiskList, &disk->Link);
        Context->NumberOfDisks++;
        RtlSetBit(&Context->DeviceNumberBitmap, number);
        if (table->RemovedCount != 0)
            table->RemovedCount--;
        *Revived = TRUE;
        return disk;
    }
    return NULL;
}

VOID GmpTraceRevived(PMPDISK Disk) {
    GM_TRACE(DL_CFG_TRC, "GmFindMPDisk(%d) MPDISK %08x-%s revived, device number %d.", __LINE__, Disk,
             Disk->MpdName, Disk->DeviceNumber);
}

// Takes a path out of the driver's path list and, when it is still linked,
// out of its group's list (a path removed without its pending step is).  The
// caller holds the driver-wide lock (and may hold the disk's) and frees the
// record after releasing them.
VOID GmpUnlinkPathLocked(PDsmContext Context, PPathInfo Path) {
    // The link test makes a repeated call harmless: NumberOfPaths drops only when the path really
    // leaves the list. The group step below takes the group's lock inside the locks already held,
    // which keeps the order driver-wide, disk, group.
    if (GmpIsLinked(&Path->Link)) {
        GmpUnlink(&Path->Link);
        Context->NumberOfPaths--;
    }
    if (Path->Group != NULL)
        GmRemovePathFromFailoverGrp(Context, Path->Group, Path);
}

// ---------------------------------------------------------------------------
// Slots, under the driver-wide and the disk's lock

// A slot by the count of paths: the next slot when every used slot is
// occupied, else the lowest empty one.  GM_NO_PATH when the array is full.
ULONG GmpFreeSlotLocked(const MPDISK* Disk) {
    // NextPathNumber is one past the highest slot ever used and PathCount the number of occupied
    // slots, so equal values mean there is no hole. With slots 0, 1 and 2 occupied both are 3 and
    // slot 3 is returned; with only 0 and 2 occupied the count is 2 against 3, and the search
    // below returns slot 1.
    if (Disk->PathCount == Disk->NextPathNumber)
        return Disk->NextPathNumber < GM_MAX_PATHS ? Disk->NextPathNumber : GM_NO_PATH;
    if (Disk->PathCount < Disk->NextPathNumber) {
        for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
            if (Disk->Paths[slot] == NULL)
                return slot;
        }
    }
    return GM_NO_PATH;
}

// Takes the lowest slot whose closed record may not come back after all:
// the record leaves the slot and the lists, to be freed by the caller once
// the locks are released (*Freed).  GM_NO_PATH when no slot is marked.
ULONG GmpReuseClosedSlotLocked(PDsmContext Context, PMPDISK Disk, PPathInfo* Freed) {
    PDeviceNumberTable table = Context->DeviceNumbers;
    if (Disk->DeviceNumber >= table->NextDeviceNumber)
        return GM_NO_PATH;
    PDeviceNumberEntry entry = &table->Entries[Disk->DeviceNumber];
    // ClosedCount equals the number of bits set in ClosedSlots. Every place here that sets or
    // clears a bit changes the count with it under the driver-wide lock, so zero answers at once
    // without a search.
    if (entry->ClosedCount == 0)
        return GM_NO_PATH;
    // Looks for a run of one set bit starting at bit 0, which gives the lowest closed slot. When
    // no bit is set the result is 0xFFFFFFFF, and the range check that follows turns that into
    // GM_NO_PATH.
    ULONG slot = RtlFindSetBits(&entry->ClosedSlots, 1, 0);
    if (slot >= GM_MAX_PATHS)
        return GM_NO_PATH;
    RtlClearBit(&entry->ClosedSlots, slot);
    entry->ClosedCount--;

    PPathInfo closed = Disk->Paths[slot];
    // A marked slot may already be empty. It is then handed out as it is, with PathCount unchanged
    // and *Freed left as the caller set it, which is why the caller starts with NULL there.
    if (closed != NULL) {
        GM_TRACE(
            DL_CFG_TRC,
            "GmGetFreePathFromPathList(%d): This path is already closed and it can not be restored to its "
            "position. This path will be considered as new path. Device %d, Path %d = (%s)  ",
            __LINE__, Disk->DeviceNumber, slot, closed->SerialNumber);
        // The count goes down here because GmAddPathToMPDisk raises it again when it puts the new
        // path in this slot. Replacing a closed path therefore leaves PathCount where it was.
        Disk->Paths[slot] = NULL;
        Disk->PathCount--;
        GmpUnlinkPathLocked(Context, closed);
        *Freed = closed;
    }
    return slot;
}

// "Disk%d Part0" with the Windows disk number when known.
VOID GmpNamePath(const MPDISK* Disk, PPathInfo Path) {
    RtlStringCbPrintfA(Path->PathName, sizeof(Path->PathName), "Disk%d Part0",
                       Disk->DiskNumberKnown ? Disk->DiskNumber : Disk->DeviceNumber);
}

// ---------------------------------------------------------------------------
// The kept policy of a disk: a REG_DWORD named by its serial number under
// the service key's "Parameters\Policies".

struct GMP_POLICY_KEYS {
    // Filled by GmpPolicyKeys and used by GmCreateMPDisk both for reading the policy and for
    // writing it later. It lives on that routine's kernel stack and the two key paths alone take
    // 1024 bytes (2 x 256 characters of 2 bytes), so enlarge it with care.
    WCHAR Parameters[256];
    WCHAR Policies[256];
    WCHAR ValueName[GM_SERIAL_LENGTH];
};

NTSTATUS GmpPolicyKeys(PCSTR SerialNumber, GMP_POLICY_KEYS* Keys) {
    if (gGmServiceKeyPath == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCreateMPDisk(%d) %s, no service key, policy not kept.", __LINE__,
                 SerialNumber);
        return STATUS_INVALID_PARAMETER;
    }
    // The second path is built only when the first one fitted, so one status stands for both. The
    // formatting routine cuts a string that is too long and reports an overflow, which the check
    // below treats as a failure.
    NTSTATUS status =
        RtlStringCbPrintfW(Keys->Parameters, sizeof(Keys->Parameters), u"%s\\Parameters", gGmServiceKeyPath);
    if (NT_SUCCESS(status))
        status = RtlStringCbPrintfW(Keys->Policies, sizeof(Keys->Policies), u"%s\\Parameters\\Policies",
                                    gGmServiceKeyPath);
    if (status != STATUS_SUCCESS) {
        // A cut path would name another key.
        GM_TRACE(DL_CFG_ERR, "GmCreateMPDisk(%d) %s, service key too long, policy not kept.", __LINE__,
                 SerialNumber);
        return STATUS_INVALID_PARAMETER;
    }

    ANSI_STRING serial;
    RtlInitAnsiString(&serial, SerialNumber);
    UNICODE_STRING name;
    // The string is set up over the caller's buffer and the conversion is told not to allocate. A
    // serial number that does not fit gives an error status instead of a new buffer, so there is
    // nothing to free afterwards. The conversion needs PASSIVE_LEVEL.
    name.Buffer = Keys->ValueName;
    name.Length = 0;
    name.MaximumLength = sizeof(Keys->ValueName);
    status = RtlAnsiStringToUnicodeString(&name, &serial, FALSE);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_CFG_ERR, "Get Policy(%d) Failed to convert to UNICODE, status %08x.", __LINE__, status);
    return status;
}

} // namespace

// ---------------------------------------------------------------------------
// The driver context

NTSTATUS GmCreateDsmContext(PDRIVER_OBJECT DriverObject, PDsmContext* Context) {
    if (Context == NULL)
        return STATUS_INVALID_PARAMETER;
    *Context = NULL;

    // Each allocation is tried only when the one before it succeeded, so a NULL table means that
    // something failed, whichever it was. The single cleanup branch then frees those that were
    // obtained, and nothing has been initialized yet that would need undoing.
    auto context = (PDsmContext)GmAllocateNonPaged(sizeof(DsmContext));
    auto bits = context != NULL ? (PULONG)GmAllocateNonPaged(GM_DEVICE_NUMBER_BITMAP_BYTES) : NULL;
    auto table = bits != NULL ? (PDeviceNumberTable)GmAllocateNonPaged(sizeof(DeviceNumberTable)) : NULL;
    if (table == NULL) {
        if (bits != NULL)
            ExFreePoolWithTag(bits, GM_POOL_TAG);
        if (context != NULL)
            ExFreePoolWithTag(context, GM_POOL_TAG);
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d) fail to allocate DSM context.", __LINE__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(context, sizeof(DsmContext));
    context->HeadMagic = GM_CONTEXT_HEAD_MAGIC;
    KeInitializeSpinLock(&context->Lock);
    VfAssignLockRank(&context->Lock, VF_RANK_DRIVER, "driver-wide");
    context->DriverObject = DriverObject;

    RtlInitializeBitMap(&context->DeviceNumberBitmap, bits, GM_DEVICE_NUMBER_BITS);
    // A set bit marks the number of an active disk. A clear bit below NextDeviceNumber marks a
    // removed disk, and a clear bit at or above it a number not yet given.
    RtlClearAllBits(&context->DeviceNumberBitmap);
    RtlZeroMemory(table, sizeof(DeviceNumberTable));
    // NextFree always points at Entries[NextDeviceNumber]. GmCreateMPDisk moves both together, and
    // the removal of a disk moves neither.
    table->NextFree = &table->Entries[0];
    context->DeviceNumbers = table;

    InitializeListHead(&context->DiskList);
    InitializeListHead(&context->PathList);
    InitializeListHead(&context->GroupList);
    context->LoadBalanceReady = 1;
    // Created signalled, and as a notification event it stays so until someone clears it: waits
    // pass at first.
    KeInitializeEvent(&context->Event, NotificationEvent, TRUE);
    ExInitializeNPagedLookasideList(&context->CompletionContexts, NULL, NULL, 0, GM_COMPLETION_CONTEXT_SIZE,
                                    GM_COMPLETION_POOL_TAG, 0);
    context->TailMagic = GM_CONTEXT_TAIL_MAGIC;
    context->SrNo = 0;

    *Context = context;
    return STATUS_SUCCESS;
}

// Tears everything down at unload. The lists and tables are walked without the driver-wide lock,
// so no other thread may still use the context. The order matters: timers are stopped before the
// disks they point to are freed, and the context goes last because every step reads through it. A
// NULL context is accepted.
VOID GmFreeDsmContext(PDsmContext Context) {
    if (Context == NULL)
        return;
    PDeviceNumberTable table = Context->DeviceNumbers;

    // No resume DPC may run on a disk being freed: disarm and cancel every
    // timer under its disk's lock (a run already under way then arms nothing
    // again), then wait for a DPC already queued.
    for (ULONG number = 0; number < table->NextDeviceNumber; number++) {
        // The device number table is used instead of DiskList because removed disks are missing
        // from that list, and their records hold a timer and a DPC as well.
        PMPDISK disk = table->Entries[number].Disk;
        if (disk != NULL) {
            KIRQL irql;
            KeAcquireSpinLock(&disk->Lock, &irql);
            disk->ResumeTimerArmed = 0;
            KeCancelTimer(&disk->ResumeTimer);
            KeReleaseSpinLock(&disk->Lock, irql);
        }
    }
    // Has to stand between the cancelling above and the freeing of disks below: cancelling a timer
    // does not recall a DPC that is already queued. The wait needs PASSIVE_LEVEL.
    KeFlushQueuedDpcs();

    // Paths are freed without leaving their groups or their disks' slots, since those records are
    // freed further down and nothing reads them through a path any more. A path's descriptor
    // copies are part of its own allocation, so one free covers them.
    while (!IsListEmpty(&Context->PathList)) {
        PPathInfo path = CONTAINING_RECORD(RemoveHeadList(&Context->PathList), PathInfo, Link);
        GmpFreeRecord(path, &path->HeadMagic);
    }
    while (!IsListEmpty(&Context->GroupList)) {
        PFOG group = CONTAINING_RECORD(RemoveHeadList(&Context->GroupList), FOG, Link);
        GmpFreeRecord(group, &group->HeadMagic);
    }
    for (ULONG i = 0; i < Context->NumberOfAdapters; i++) {
        PadapterInfo adapter = Context->AdapterTable[i];
        Context->AdapterTable[i] = NULL;
        if (adapter != NULL)
            GmpFreeRecord(adapter, &adapter->HeadMagic);
    }
    // Every disk ever made has its entry, active or removed.
    for (ULONG number = 0; number < table->NextDeviceNumber; number++) {
        PMPDISK disk = table->Entries[number].Disk;
        table->Entries[number].Disk = NULL;
        if (disk != NULL)
            GmpFreeRecord(disk, &disk->HeadMagic);
    }

    GmpReleaseEvent(&Context->DeviceChangeEvent);
    // The ring writer must not set the trace event once it is released.
    if (Context->TraceFullEvent != NULL)
        GmTraceSetEvent(NULL);
    GmpReleaseEvent(&Context->TraceFullEvent);
    GmpReleaseEvent(&Context->NdvmEvent);
    if (Context->RegistryPath.Buffer != NULL)
        ExFreePoolWithTag(Context->RegistryPath.Buffer, GM_POOL_TAG);
    ExDeleteNPagedLookasideList(&Context->CompletionContexts);
    // This is the bit buffer allocated separately in GmCreateDsmContext; the bitmap header itself
    // is part of the context.
    ExFreePoolWithTag(Context->DeviceNumberBitmap.Buffer, GM_POOL_TAG);
    ExFreePoolWithTag(table, GM_POOL_TAG);
    GmpFreeRecord(Context, &Context->HeadMagic);
}

// ---------------------------------------------------------------------------
// Adapters

PadapterInfo GmFindAdapter(PDsmContext Context, UCHAR PortNumber, PULONG AdapterNumber) {
    // The result is used after the lock is released. That works because an adapter, once in the
    // table, stays there until GmFreeDsmContext.
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PadapterInfo adapter = GmpFindAdapterLocked(Context, PortNumber, AdapterNumber);
    KeReleaseSpinLock(&Context->Lock, irql);
    return adapter;
}

// Returns the adapter of a port, creating it when the table has none. The record is allocated and
// filled before the lock is taken, so the hold stays short; if another thread has inserted the
// same port meanwhile, the new record is thrown away and the existing one returned. NULL means no
// memory or a full table.
PadapterInfo GmCreateAdapter(PDsmContext Context, PSCSI_ADDRESS ScsiAddress, UCHAR BusType,
                             PULONG AdapterNumber) {
    auto adapter = (PadapterInfo)GmpAllocateZeroed(sizeof(adapterInfo));
    if (adapter == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCreateAdapter(%d) Port %d, no memory.", __LINE__, ScsiAddress->PortNumber);
        return NULL;
    }
    adapter->HeadMagic = GM_ADAPTER_HEAD_MAGIC;
    RtlStringCbPrintfA(adapter->Name, sizeof(adapter->Name), "SCSI Port %d", ScsiAddress->PortNumber);
    // The bus number comes from the first address seen on the port. Adapters are matched by port
    // alone, so a group on another bus of that port shares this record, and BusName and PathId go
    // on showing the first bus.
    RtlStringCbPrintfA(adapter->BusName, sizeof(adapter->BusName), "Scsi Port%d Bus%d",
                       ScsiAddress->PortNumber, ScsiAddress->PathId);
    adapter->PortNumber = ScsiAddress->PortNumber;
    adapter->PathId = ScsiAddress->PathId;
    KeInitializeSpinLock(&adapter->Lock);
    VfAssignLockRank(&adapter->Lock, VF_RANK_GROUP, "adapter");
    adapter->BusType = BusType;
    adapter->TailMagic = GM_ADAPTER_TAIL_MAGIC;

    ULONG number = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    // When the port is already present, this also sets the number to the existing index, so the
    // caller gets the right one in either case.
    PadapterInfo existing = GmpFindAdapterLocked(Context, ScsiAddress->PortNumber, &number);
    ULONG count = Context->NumberOfAdapters;
    if (existing == NULL && count < GM_MAX_ADAPTERS) {
        number = count;
        Context->AdapterTable[number] = adapter;
        Context->NumberOfAdapters = count + 1;
    }
    KeReleaseSpinLock(&Context->Lock, irql);

    // The count was read before the insertion, so a record that took the last place still sees a
    // value below the limit here. Reaching the limit is an error only when the port was not found;
    // an existing adapter is returned even from a full table.
    if (existing != NULL || count >= GM_MAX_ADAPTERS) {
        GmpFreeRecord(adapter, &adapter->HeadMagic);
        if (existing == NULL) {
            GM_TRACE(DL_CFG_ERR, "GmCreateAdapter(%d) Port %d refused, the adapter table holds %d adapters.",
                     __LINE__, ScsiAddress->PortNumber, count);
            return NULL;
        }
        adapter = existing;
    } else {
        GM_TRACE(DL_CFG_TRC, "GmCreateAdapter(%d) Adapter %08x-%d created, index %d.", __LINE__, adapter,
                 adapter->PortNumber, number);
    }
    if (AdapterNumber != NULL)
        *AdapterNumber = number;
    return adapter;
}

// ---------------------------------------------------------------------------
// Failover groups

PFOG GmFindFailoverGroup(PDsmContext Context, PSCSI_ADDRESS ScsiAddress) {
    // Like adapters, listed groups stay until GmFreeDsmContext, so the pointer may be used after
    // the lock is released.
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PFOG group = GmpFindGroupLocked(Context, ScsiAddress);
    KeReleaseSpinLock(&Context->Lock, irql);
    return group;
}

// Finds or creates the adapter first and only then publishes the group, so that anyone who finds a
// group in the list also finds its Adapter set. Losing the race to another claim is not an error:
// the group already listed is returned.
PFOG GmCreateFailoverGroup(PDsmContext Context, PSCSI_ADDRESS ScsiAddress,
                           PSTORAGE_DEVICE_DESCRIPTOR DeviceDescriptor) {
    auto group = (PFOG)GmpAllocateZeroed(sizeof(FOG));
    if (group == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCreateFailoverGroup(%d) %02x%02x%02x, no memory.", __LINE__,
                 ScsiAddress->PortNumber, ScsiAddress->PathId, ScsiAddress->TargetId);
        return NULL;
    }
    group->HeadMagic = GM_FOG_HEAD_MAGIC;
    InitializeListHead(&group->Link);
    InitializeListHead(&group->PathList);
    KeInitializeSpinLock(&group->Lock);
    VfAssignLockRank(&group->Lock, VF_RANK_GROUP, "failover group");
    group->PortNumber = ScsiAddress->PortNumber;
    group->PathId = ScsiAddress->PathId;
    group->TargetId = ScsiAddress->TargetId;
    // Port, bus and target are one byte each and get a byte of their own, so the id is unique for
    // each group. Port 2, bus 1, target 5 gives 0x00020105.
    group->GroupId =
        (ULONG)ScsiAddress->PortNumber << 16 | (ULONG)ScsiAddress->PathId << 8 | ScsiAddress->TargetId;
    group->FogState = GM_FOG_IN_SERVICE;
    group->TailMagic = GM_FOG_TAIL_MAGIC;

    // Adapters are keyed by port alone.
    ULONG number = 0;
    // Both adapter routines take the driver-wide lock themselves, so this has to happen before
    // that lock is taken below; spin locks cannot be taken twice.
    PadapterInfo adapter = GmFindAdapter(Context, ScsiAddress->PortNumber, &number);
    if (adapter == NULL)
        adapter = GmCreateAdapter(Context, ScsiAddress, GmpBusTypeOf(DeviceDescriptor), &number);
    if (adapter == NULL) {
        GmpFreeRecord(group, &group->HeadMagic);
        return NULL;
    }
    group->Adapter = adapter;
    group->AdapterNumber = number;

    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PFOG existing = GmpFindGroupLocked(Context, ScsiAddress);
    if (existing == NULL) {
        InsertHeadList(&Context->GroupList, &group->Link);
        Context->NumberOfGroups++;
    }
    KeReleaseSpinLock(&Context->Lock, irql);

    if (existing != NULL) {
        // Only the group is freed. The adapter is already in the table, where other groups may be
        // using it, and it stays even when it was created by this call.
        GmpFreeRecord(group, &group->HeadMagic);
        return existing;
    }
    GM_TRACE(DL_CFG_TRC, "FOG %08x-%08x created.", group, group->GroupId);
    return group;
}

// Puts a removed group back in service. The exchange changes the state only when it is
// GM_FOG_REMOVED at that moment, so any other state survives, and of two callers arriving together
// only one traces the change.
VOID GmReconfigureFailoverGroup(PDsmContext Context, PFOG Group) {
    UNREFERENCED_PARAMETER(Context);
    KIRQL irql;
    KeAcquireSpinLock(&Group->Lock, &irql);
    BOOLEAN changed =
        InterlockedCompareExchange(&Group->FogState, GM_FOG_IN_SERVICE, GM_FOG_REMOVED) == GM_FOG_REMOVED;
    KeReleaseSpinLock(&Group->Lock, irql);
    if (changed)
        GM_TRACE(DL_CFG_TRC, "GmReconfigureFailoverGroup(%d) FOG %08x-%08x reconfigured.", __LINE__, Group,
                 Group->GroupId);
}

// Links a path into the group of its port, bus and target and records the group and adapter in the
// path. An address that does not fit the group is refused. A path that is linked already is not
// counted again but is reported with a status of its own, so callers can tell it from a fresh
// addition.
NTSTATUS GmAddPathToFailoverGrp(PDsmContext Context, PFOG Group, PPathInfo Path) {
    UNREFERENCED_PARAMETER(Context);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Group->Lock, &irql);
    if (!GmpGroupMatches(Group, &Path->ScsiAddress)) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (GmpIsLinked(&Path->GroupLink)) {
        // Groups are unique per port, bus and target: a linked path is in
        // this one.
        status = GM_STATUS_ALREADY_LINKED;
    } else {
        InsertHeadList(&Group->PathList, &Path->GroupLink);
        Group->PathCount++;
        // Groups on one port share an adapter but have separate locks, so the group's lock does
        // not protect the adapter's counters; they need interlocked operations.
        LONG paths = InterlockedIncrement(&Group->Adapter->PathCount);
        // RefPathCount takes the count as of the latest addition, and the removal routine lowers
        // PathCount alone. After three additions and one removal PathCount is 2 and RefPathCount
        // is still 3.
        InterlockedExchange(&Group->Adapter->RefPathCount, paths);
    }
    if (NT_SUCCESS(status)) {
        Path->Group = Group;
        Path->Adapter = Group->Adapter;
        Path->AdapterIndex = (LONG)Group->AdapterNumber;
    }
    KeReleaseSpinLock(&Group->Lock, irql);

    if (status == STATUS_SUCCESS)
        GM_TRACE(DL_CFG_TRC, "GmAddPathToFailoverGrp(%d) Path %08x-%s-%010x added to FOG %08x-%08x.",
                 __LINE__, Path, Path->SerialNumber, GmPathAddressWord(Path), Group, Group->GroupId);
    else
        GM_TRACE(NT_SUCCESS(status) ? DL_CFG_TRC : DL_CFG_ERR,
                 "GmAddPathToFailoverGrp(%d) Path %08x-%s-%010x not added to FOG %08x-%08x, status %08x.",
                 __LINE__, Path, Path->SerialNumber, GmPathAddressWord(Path), Group, Group->GroupId, status);
    return status;
}

// Unlinks the path when it is in this group and otherwise does nothing; both cases return success.
// Path->Group is left set, so cleanup may call this again for the same path, and the link test
// keeps the counts from dropping twice.
NTSTATUS GmRemovePathFromFailoverGrp(PDsmContext Context, PFOG Group, PPathInfo Path) {
    UNREFERENCED_PARAMETER(Context);
    BOOLEAN removed = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Group->Lock, &irql);
    // A path is linked only into the group it records.
    if (Path->Group == Group && GmpIsLinked(&Path->GroupLink)) {
        GmpUnlink(&Path->GroupLink);
        Group->PathCount--;
        InterlockedDecrement(&Group->Adapter->PathCount);
        removed = TRUE;
    }
    KeReleaseSpinLock(&Group->Lock, irql);

    if (removed)
        GM_TRACE(DL_CFG_TRC, "GmRemovePathFromFailoverGrp(%d) Path %08x-%s-%010x removed from FOG %08x-%08x.",
                 __LINE__, Path, Path->SerialNumber, GmPathAddressWord(Path), Group, Group->GroupId);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Paths

PPathInfo GmCreatePath(PDsmContext Context, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortDevice,
                       PCSTR SerialNumber, PSCSI_ADDRESS ScsiAddress, ULONG ModelCode,
                       PSTORAGE_DEVICE_DESCRIPTOR DeviceDescriptor,
                       PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdDescriptor) {
    // The two descriptors are not checked here because they are optional: a missing one only
    // leaves the matching pointer in the record NULL.
    if (Context == NULL || SerialNumber == NULL || ScsiAddress == NULL)
        return NULL;

    ULONG deviceSize = GmpDescriptorCopySize(
        DeviceDescriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), "device");
    ULONG idSize = GmpDescriptorCopySize(DeviceIdDescriptor,
                                         offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers), "device id");
    SIZE_T recordSize = GmpAlign8(sizeof(PathInfo));
    // One allocation holds the record, the device descriptor and the device id descriptor, each
    // starting on an 8-byte boundary. A device descriptor of 45 bytes takes up 48, so the id
    // starts at recordSize + 48. The pointers set further down repeat this arithmetic and must
    // change together with it.
    SIZE_T total = recordSize + GmpAlign8(deviceSize) + idSize;

    auto path = (PPathInfo)GmAllocateNonPaged(total);
    if (path == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCreatePath(%d) Path %s-%02x%02x%02x%02x, no memory.", __LINE__, SerialNumber,
                 ScsiAddress->PortNumber, ScsiAddress->PathId, ScsiAddress->TargetId, ScsiAddress->Lun);
        return NULL;
    }
    // Only the record itself is cleared. The space behind it is filled by the descriptor copies,
    // whose lengths are the ones the allocation was sized with.
    RtlZeroMemory(path, sizeof(PathInfo));

    PFOG group = GmFindFailoverGroup(Context, ScsiAddress);
    if (group == NULL)
        group = GmCreateFailoverGroup(Context, ScsiAddress, DeviceDescriptor);
    if (group == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCreatePath(%d) Path %s-%02x%02x%02x%02x, no failover group.", __LINE__,
                 SerialNumber, ScsiAddress->PortNumber, ScsiAddress->PathId, ScsiAddress->TargetId,
                 ScsiAddress->Lun);
        ExFreePoolWithTag(path, GM_POOL_TAG);
        return NULL;
    }
    // The state is read without the group's lock as a quick test. The routine called here checks
    // it again with an atomic exchange, so a change in between does no harm.
    if (ReadNoFence(&group->FogState) == GM_FOG_REMOVED)
        GmReconfigureFailoverGroup(Context, group);

    path->HeadMagic = GM_PATH_HEAD_MAGIC;
    InitializeListHead(&path->Link);
    InitializeListHead(&path->GroupLink);
    path->ModelCode = ModelCode;
    // GM_NO_PATH together with the zeroed SlotAssigned and Disk means that the path belongs to no
    // disk yet; GmAddPathToMPDisk sets all three.
    path->PathNumber = GM_NO_PATH;
    path->PathState = PathInitializing;
    path->PathMode = DD_PATH_MODE_NORMAL;
    path->First_Error_Time.QuadPart = 0;
    KeInitializeEvent(&path->Event, SynchronizationEvent, TRUE);
    RtlStringCbCopyNA(path->SerialNumber, sizeof(path->SerialNumber), SerialNumber, GM_SERIAL_SIGNIFICANT);
    path->ScsiAddress = *ScsiAddress;
    // Packs one byte each of port, bus, target and LUN: port 2, bus 0, target 3, LUN 1 gives
    // 0x02000301. The casts come before the shifts because a port of 128 or more shifted by 24
    // would otherwise run into the sign bit of an int.
    path->PathAddress = (ULONGLONG)ScsiAddress->PortNumber << 24 | (ULONGLONG)ScsiAddress->PathId << 16 |
                        (ULONGLONG)ScsiAddress->TargetId << 8 | ScsiAddress->Lun;
    RtlStringCbPrintfA(path->PathAddressText, sizeof(path->PathAddressText), "%010x",
                       GmPathAddressWord(path));
    path->AdapterIndex = -1;
    path->TargetDevice = TargetDevice;
    path->PortDevice = PortDevice;
    // Not determined until claiming reads the device's transport.
    path->Transport = DD_TRANSPORT_NONE;
    path->BusType = 0xFF;
    if (deviceSize != 0) {
        path->DeviceDescriptor = (PSTORAGE_DEVICE_DESCRIPTOR)((PUCHAR)path + recordSize);
        RtlCopyMemory(path->DeviceDescriptor, DeviceDescriptor, deviceSize);
    }
    if (idSize != 0) {
        path->DeviceIdDescriptor =
            (PSTORAGE_DEVICE_ID_DESCRIPTOR)((PUCHAR)path + recordSize + GmpAlign8(deviceSize));
        RtlCopyMemory(path->DeviceIdDescriptor, DeviceIdDescriptor, idSize);
    }
    path->TailMagic = GM_PATH_TAIL_MAGIC;
    GM_TRACE(DL_CFG_TRC, "GmCreatePath(%d) Path %08x-%s-%010x created.", __LINE__, path, path->SerialNumber,
             GmPathAddressWord(path));

    NTSTATUS status = GmAddPathToFailoverGrp(Context, group, path);
    if (status != STATUS_SUCCESS) {
        // The path is in neither list at this point, so it can be freed directly with no
        // unlinking.
        GmpFreeRecord(path, &path->HeadMagic);
        return NULL;
    }

    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    // The driver-wide list comes last because GmCheckPathExistence searches it and hands out what
    // it finds: by now the record is complete and has its group.
    InsertTailList(&Context->PathList, &path->Link);
    Context->NumberOfPaths++;
    KeReleaseSpinLock(&Context->Lock, irql);
    return path;
}

// Takes the path out of the path list and its group and frees it. The disk's slot array is not
// touched, so the path must no longer occupy a slot when this is called. NULL is accepted and
// counts as success.
NTSTATUS GmFreePath(PDsmContext Context, PPathInfo Path) {
    if (Path == NULL)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    GmpUnlinkPathLocked(Context, Path);
    KeReleaseSpinLock(&Context->Lock, irql);
    GmpFreeRecord(Path, &Path->HeadMagic);
    return STATUS_SUCCESS;
}

NTSTATUS GmRemovePathOnMpdInfoAllocFailure(PDsmContext Context, PPathInfo Path) {
    // Only a record of ours is touched: the list is searched by address.
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    // The search and the unlinking share one hold of the lock. If it were released in between,
    // another thread could remove and free the path after it had been found.
    BOOLEAN listed = GmpPathListed(Context, Path);
    if (listed)
        GmpUnlinkPathLocked(Context, Path);
    KeReleaseSpinLock(&Context->Lock, irql);

    if (!listed) {
        GM_TRACE(DL_CFG_ERR, "GmRemovePathOnMpdInfoAllocFailure(%d) Path %08x not in the path list.",
                 __LINE__, Path);
        return STATUS_UNSUCCESSFUL;
    }
    GmpFreeRecord(Path, &Path->HeadMagic);
    return STATUS_SUCCESS;
}

NTSTATUS GmReconfigPath(PDsmContext Context, PPathInfo Path, PDEVICE_OBJECT TargetDevice,
                        PDEVICE_OBJECT PortDevice) {
    PFOG group = GmFindFailoverGroup(Context, &Path->ScsiAddress);
    if (group == NULL) {
        // Groups live until unload; a path without one is not ours.
        GM_TRACE(DL_CFG_ERR, "GmReconfigPath(%d) Path %08x-%s-%010x has no failover group.", __LINE__, Path,
                 Path->SerialNumber, GmPathAddressWord(Path));
        return STATUS_NOT_FOUND;
    }
    if (ReadNoFence(&group->FogState) == GM_FOG_REMOVED)
        GmReconfigureFailoverGroup(Context, group);

    // A path that was never added to a disk has no lock to take and is reset without one. For all
    // others the disk's lock keeps the state change and the cleared counters together for anyone
    // who reads them under that lock.
    PMPDISK disk = Path->Disk;
    KIRQL irql = PASSIVE_LEVEL;
    if (disk != NULL)
        KeAcquireSpinLock(&disk->Lock, &irql);
    // The state change decides: when it is refused, nothing else in the path is altered and the
    // status goes to the caller.
    NTSTATUS status = GmSetPathState(Context, Path, PathInitializing);
    if (NT_SUCCESS(status)) {
        Path->PathMode = DD_PATH_MODE_NORMAL;
        // Errors from before the removal must not count against the returning path. Disk,
        // PathNumber and SlotAssigned are deliberately not reset here, because GmAddPathToMPDisk
        // uses them to give the path its old slot.
        Path->ErrorCount = 0;
        Path->First_Error_Time.QuadPart = 0;
        Path->ErrorSinceSelect = 0;
        Path->BypassCount = 0;
        Path->DeathSelectTotal = 0;
        Path->FailbackCount = 0;
        Path->RetryCount = 0;
        Path->ErrorMark = 0;
        Path->Verified = 0;
        Path->TargetDevice = TargetDevice;
        Path->PortDevice = PortDevice;
        Path->LastDevice = NULL;
    }
    if (disk != NULL)
        KeReleaseSpinLock(&disk->Lock, irql);
    if (!NT_SUCCESS(status))
        return status;

    GM_TRACE(DL_CFG_TRC, "GmReconfigPath(%d) Path %08x-%s-%010x reconfigured.", __LINE__, Path,
             Path->SerialNumber, GmPathAddressWord(Path));
    // A path that never left its group gets the already-linked status from this call, and it is
    // passed on unchanged, so callers should not compare the result with STATUS_SUCCESS alone.
    return GmAddPathToFailoverGrp(Context, group, Path);
}

// ---------------------------------------------------------------------------
// Disks

BOOLEAN GmSameSerialNumber(PCSTR First, PCSTR Second) {
    // Stops at the first difference or at a common terminator, and looks at no more than
    // GM_SERIAL_SIGNIFICANT characters. Two longer serial numbers that differ only beyond that
    // limit count as the same, in line with the records, which store no more than that many. Case
    // matters.
    for (ULONG i = 0; i < GM_SERIAL_SIGNIFICANT; i++) {
        if (First[i] != Second[i])
            return FALSE;
        if (First[i] == '\0')
            return TRUE;
    }
    return TRUE;
}

// More than a lookup: when only a removed disk has the path's serial number, that disk is put back
// in the active list. The trace waits until the lock is released.
PMPDISK GmFindMPDisk(PDsmContext Context, PPathInfo Path) {
    BOOLEAN revived;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PMPDISK disk = GmpFindDiskLocked(Context, Path->SerialNumber, &revived);
    KeReleaseSpinLock(&Context->Lock, irql);
    if (revived)
        GmpTraceRevived(disk);
    return disk;
}

// Returns the disk for the path's serial number, creating it if needed. The model's settings give
// the default policy and the registry may override it; the disk is then published under the lock
// unless one with that serial number has appeared or can be revived. Must run at PASSIVE_LEVEL
// because of the registry. The path itself is not attached; GmAddPathToMPDisk does that.
PMPDISK GmCreateMPDisk(PDsmContext Context, PPathInfo Path) {
    ULONG row = GmFindModelRow(Path->ModelCode);
    PCGM_MODEL_SETTINGS model = GmModelSettings(row);
    if (model == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCreateMPDisk(%d) %s, model %d has no settings.", __LINE__, Path->SerialNumber,
                 Path->ModelCode);
        return NULL;
    }

    auto disk = (PMPDISK)GmpAllocateZeroed(sizeof(MPDISK));
    if (disk == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCreateMPDisk(%d) %s, no memory.", __LINE__, Path->SerialNumber);
        return NULL;
    }
    disk->HeadMagic = GM_MPDISK_HEAD_MAGIC;
    InitializeListHead(&disk->Link);
    KeInitializeSpinLock(&disk->Lock);
    VfAssignLockRank(&disk->Lock, VF_RANK_DISK, "disk");
    disk->ConfigState = GM_DISK_CONFIGURED;
    RtlStringCbCopyNA(disk->SerialNumber, sizeof(disk->SerialNumber), Path->SerialNumber,
                      GM_SERIAL_SIGNIFICANT);
    disk->ScsiAddress = Path->ScsiAddress;
    disk->ModelCode = Path->ModelCode;
    disk->ModelIndex = row;
    disk->Policy = model->DefaultPolicy;
    disk->LastPath = 0;
    disk->PrimaryPath = 0;
    disk->PathCount = 0;
    // Zero is a valid slot, so the absence of a saved or fixed path has to be written explicitly
    // and cannot be left to the zeroed memory.
    disk->SavedPath = GM_NO_PATH;
    disk->FixedPath = GM_NO_PATH;
    // Counted as Fibre Channel until a device-state request first looks at
    // the transports of its paths.
    disk->Transport = DD_TRANSPORT_FC;
    // Starts open: the event is signalled, and being a notification event it lets every waiter
    // through until it is cleared.
    KeInitializeEvent(&disk->IoGate, NotificationEvent, TRUE);
    KeInitializeTimer(&disk->ResumeTimer);
    // The DPC's context is part of the disk record, so it lives exactly as long as the timer and
    // needs no allocation. In return the disk may not be freed while the DPC can still run, which
    // GmFreeDsmContext ensures.
    disk->ResumeDpcContext.Context = Context;
    disk->ResumeDpcContext.Disk = disk;
    KeInitializeDpc(&disk->ResumeDpc, GmResumeIODpc, &disk->ResumeDpcContext);
    disk->TailMagic = GM_MPDISK_TAIL_MAGIC;

    // The policy kept for the serial number wins over the model's default.
    // Read before the disk is published: the registry may not be used under
    // a spin lock, and no one may see the disk with a policy about to change.
    GMP_POLICY_KEYS keys;
    // Remembers that the registry had no entry, so that the default is written after the disk has
    // been published. It stays FALSE when the key names could not be built, and they are then not
    // used again.
    BOOLEAN keepDefault = FALSE;
    if (NT_SUCCESS(GmpPolicyKeys(disk->SerialNumber, &keys))) {
        ULONG found = 0;
        ULONG kept = 0;
        GmGetPolicyValue(keys.Policies, keys.Parameters, keys.ValueName, &found, &kept);
        if (found == 1) {
            disk->Policy = kept;
        } else {
            keepDefault = TRUE;
            GM_TRACE(DL_CFG_DETAIL, "GmCreateMPDisk(%d) %s, no policy kept, model default %d taken.",
                     __LINE__, disk->SerialNumber, disk->Policy);
        }
    }

    BOOLEAN revived = FALSE;
    BOOLEAN full = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PDeviceNumberTable table = Context->DeviceNumbers;
    // Time has passed since the caller last looked, so the serial number is searched again under
    // the lock that also covers the insertion. Removed disks are included, which keeps one record
    // and one device number per serial number.
    PMPDISK existing = GmpFindDiskLocked(Context, disk->SerialNumber, &revived);
    // Numbers are not given back when a disk is removed, so the limit counts all disks created
    // since load and not just the active ones. A known serial number is still accepted when the
    // numbers run out, since it needs no new one.
    if (existing == NULL && table->NextDeviceNumber >= GM_MAX_DEVICE_NUMBERS) {
        full = TRUE;
    } else if (existing == NULL) {
        // Takes the number and its entry, then moves NextFree along. For the third disk the number
        // is 2, the entry is Entries[2] and NextFree becomes Entries[3]. After the last number
        // NextFree is not used again, because the check above refuses first.
        ULONG number = table->NextDeviceNumber++;
        PDeviceNumberEntry entry = table->NextFree;
        table->NextFree = &table->Entries[table->NextDeviceNumber];
        entry->Disk = disk;
        // The bitmap header points at bits stored in the same entry, so an entry must stay where
        // it is; a copy would still refer to the original's bits.
        RtlInitializeBitMap(&entry->ClosedSlots, &entry->ClosedSlotBits, GM_MAX_PATHS);
        RtlClearAllBits(&entry->ClosedSlots);
        entry->ClosedCount = 0;
        RtlSetBit(&Context->DeviceNumberBitmap, number);
        disk->DeviceNumber = number;
        // Bounded: a 63-character serial number does not fit beside the
        // prefix, and is cut.
        RtlStringCbPrintfA(disk->MpdName, sizeof(disk->MpdName), "MPD-%03d-%s", number, disk->SerialNumber);
        // The name by which GmFindDeviceByName and GmFindDeviceByNumberOrName compare. Number 4
        // gives \Device\Harddisk4\DR0.
        RtlStringCbPrintfA(disk->NtName, sizeof(disk->NtName), "\\Device\\Harddisk%d\\DR%d", number, 0);
        disk->RetryDelay = 0;
        Context->NumberOfDisks++;
        InsertTailList(&Context->DiskList, &disk->Link);
    }
    KeReleaseSpinLock(&Context->Lock, irql);

    // The new record was never published, so it is simply freed. An existing or revived disk keeps
    // the policy it already has; the one read above goes away with the record.
    if (existing != NULL || full) {
        GmpFreeRecord(disk, &disk->HeadMagic);
        if (full) {
            GM_TRACE(DL_CFG_ERR, "GmCreateMPDisk(%d) %s refused, all %d device numbers are given.", __LINE__,
                     Path->SerialNumber, GM_MAX_DEVICE_NUMBERS);
            return NULL;
        }
        if (revived)
            GmpTraceRevived(existing);
        return existing;
    }

    // Only the thread that really created the disk writes the default, after the spin lock has
    // been released. A failed write is traced and nothing more: the disk keeps working with the
    // default policy.
    if (keepDefault) {
        ULONG policy = disk->Policy;
        NTSTATUS status = GmRegSetDword(keys.Policies, keys.ValueName, &policy);
        if (!NT_SUCCESS(status))
            GM_TRACE(DL_CFG_ERR, "Set Policy(%d) Fail to write current policy, status %08x.", __LINE__,
                     status);
    }

    GmEventLog(Context, MSG_MPDISK_CREATED, disk, disk->DeviceNumber, NULL, __LINE__, NULL);
    GM_TRACE(DL_CFG_TRC, "GmCreateMPDisk(%d) MPDISK %08x-%s created.", __LINE__, disk, disk->MpdName);
    return disk;
}

NTSTATUS GmAddPathToMPDisk(PDsmContext Context, PMPDISK Disk, PPathInfo Path) {
    NTSTATUS status;
    ULONG slot = GM_NO_PATH;
    PPathInfo freed = NULL;

    KIRQL irql;
    KIRQL diskIrql;
    // Both locks are needed: the slot array belongs to the disk, while reusing a closed slot
    // changes the device number table and the path list. They are released in reverse order, so
    // the original IRQL comes back only with the last one.
    KeAcquireSpinLock(&Context->Lock, &irql);
    KeAcquireSpinLock(&Disk->Lock, &diskIrql);
    if (!GmSameSerialNumber(Disk->SerialNumber, Path->SerialNumber)) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        // A returning path keeps its slot, unless another record holds it.
        if (Path->SlotAssigned && Path->PathNumber < GM_MAX_PATHS &&
            (Disk->Paths[Path->PathNumber] == NULL || Disk->Paths[Path->PathNumber] == Path))
            slot = Path->PathNumber;
        // The choices are tried in order: the path's own former slot, then an empty or new one,
        // and only then a closed slot. Taking a closed slot destroys the record kept there, and
        // that path could then no longer return to its place.
        if (slot == GM_NO_PATH)
            slot = GmpFreeSlotLocked(Disk);
        if (slot == GM_NO_PATH)
            slot = GmpReuseClosedSlotLocked(Context, Disk, &freed);
        if (slot == GM_NO_PATH) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            Path->PathNumber = slot;
            Path->SlotAssigned = 1;
            Path->Disk = Disk;
            GmpNamePath(Disk, Path);
            // A returning path may still stand in its slot; counting it again would push PathCount
            // above the number of occupied slots and mislead GmpFreeSlotLocked.
            if (Disk->Paths[slot] != Path) {
                Disk->Paths[slot] = Path;
                Disk->PathCount++;
            }
            // NextPathNumber only grows here, so loops bounded by it reach every occupied slot
            // even when there are holes below.
            if (slot >= Disk->NextPathNumber)
                Disk->NextPathNumber = slot + 1;
            status = STATUS_SUCCESS;
        }
    }
    KeReleaseSpinLock(&Disk->Lock, diskIrql);
    KeReleaseSpinLock(&Context->Lock, irql);

    if (freed != NULL)
        GmpFreeRecord(freed, &freed->HeadMagic);

    if (status == STATUS_SUCCESS) {
        GmEventLogUnlocked(Context, MSG_PATH_ADDED, Disk, slot, NULL, __LINE__, NULL);
        GM_TRACE(DL_CFG_TRC, "GmAddPathToMPDisk(%d) Path %08x-%s-%010x added to MPDisk %08x-%s as Path-%d.",
                 __LINE__, Path, Path->SerialNumber, GmPathAddressWord(Path), Disk, Disk->MpdName, slot);
        return status;
    }

    GM_TRACE(DL_CFG_ERR, "GmAddPathToMPDisk(%d) Path %08x-%s-%010x failed to add to MPDisk %08x-%s.",
             __LINE__, Path, Path->SerialNumber, GmPathAddressWord(Path), Disk, Disk->MpdName);
    // When no slot is left the path is freed here, so the caller must not touch it after
    // STATUS_INSUFFICIENT_RESOURCES. After STATUS_NO_SUCH_DEVICE, the answer to a serial number
    // that does not match, the path still exists and remains the caller's business.
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        GM_TRACE(
            DL_CFG_ERR,
            "GmAddPathToMPDisk(%d): Device exceeded MAX path limit. Removing path from FOG list which was "
            "added earlier.",
            __LINE__);
        GmFreePath(Context, Path); // leaves its group too
        GmEventLog(Context, MSG_MAX_PATHS_EXCEEDED, Disk, GM_NO_PATH, NULL, __LINE__, NULL);
        GM_TRACE(DL_CFG_ERR,
                 "GmAddPathToMPDisk(%d) %s MAX PATH exceeded, MpdInfo->PathCount=%d, "
                 "MpdInfo->NextPathNumber=%d, pathNumber=%d",
                 __LINE__, Disk->MpdName, Disk->PathCount, Disk->NextPathNumber, slot);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Disk lookups

namespace {

// NT device names compare in at most DD_NAME_LENGTH bytes.
BOOLEAN GmpSameName(PCSTR DiskName, PCSTR Key) {
    return strncmp(DiskName, Key, DD_NAME_LENGTH) == 0;
}

} // namespace

// Searches active disks only; a removed disk's number gives NULL although its record still exists.
// A disk that is found may be used after the lock is released, because disk records last until
// unload.
PMPDISK GmFindDeviceByNumber(PDsmContext Context, ULONG Number) {
    PMPDISK found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        if (disk->DeviceNumber == Number) {
            found = disk;
            break;
        }
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return found;
}

PMPDISK GmFindDeviceByName(PDsmContext Context, PCSTR Name) {
    PMPDISK found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        if (GmpSameName(disk->NtName, Name)) {
            found = disk;
            break;
        }
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return found;
}

PMPDISK GmFindDeviceByNumberOrName(PDsmContext Context, BOOLEAN ByName, ULONG Number, PCSTR Key) {
    // Searches the device number table, where removed disks still have their entries. By number it
    // returns only a disk whose active bit is clear; by name it returns the first match, active or
    // removed. GmLookupRequestDisk calls it after the search of the active list has failed, to
    // tell a removed disk from an unknown one.
    PMPDISK found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PDeviceNumberTable table = Context->DeviceNumbers;
    ULONG next = table->NextDeviceNumber;
    if (next > GM_MAX_DEVICE_NUMBERS)
        next = GM_MAX_DEVICE_NUMBERS;
    if (!ByName) {
        if (Number < next && !RtlTestBit(&Context->DeviceNumberBitmap, Number))
            found = table->Entries[Number].Disk;
    } else if (Key != NULL) {
        for (ULONG number = 0; number < next && found == NULL; number++) {
            PMPDISK disk = table->Entries[number].Disk;
            if (disk != NULL && GmpSameName(disk->NtName, Key))
                found = disk;
        }
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return found;
}

NTSTATUS GmLookupRequestDisk(PDsmContext Context, LONG Number, PCSTR Name, int32_t* Result, PMPDISK* Disk) {
    *Disk = NULL;
    // A number of 0 or more takes precedence and the name is then ignored; the name counts only
    // when the number is negative. With a negative number and no name nothing is searched and the
    // request ends as not found.
    const BOOLEAN byName = Number < 0 && Name != NULL;
    if (Number >= 0)
        *Disk = GmFindDeviceByNumber(Context, (ULONG)Number);
    else if (byName)
        *Disk = GmFindDeviceByName(Context, Name);
    if (*Disk != NULL)
        return STATUS_SUCCESS;
    // A removed disk is reported through the status alone and *Result is left untouched. Only a
    // disk that is not known at all sets DD_RC_DEVICE_NOT_FOUND.
    if ((Number >= 0 || byName) && GmFindDeviceByNumberOrName(Context, byName, (ULONG)Number, Name) != NULL)
        return STATUS_DEVICE_REMOVED;
    *Result = DD_RC_DEVICE_NOT_FOUND;
    return STATUS_NO_SUCH_DEVICE;
}

// ---------------------------------------------------------------------------
// Alternate groups

namespace {

PFOG GmpAlternateOf(PFOG Group) {
    KIRQL irql;
    KeAcquireSpinLock(&Group->Lock, &irql);
    PFOG alternate = Group->Alternate;
    KeReleaseSpinLock(&Group->Lock, irql);
    return alternate;
}

VOID GmpSetAlternate(PFOG Group, PFOG Alternate) {
    KIRQL irql;
    KeAcquireSpinLock(&Group->Lock, &irql);
    // The comparison serves the trace only: this runs for every group each time the ring is
    // rebuilt, and unchanged alternates would otherwise fill the log.
    BOOLEAN changed = Group->Alternate != Alternate;
    Group->Alternate = Alternate;
    KeReleaseSpinLock(&Group->Lock, irql);
    if (changed)
        GM_TRACE(DL_CFG_TRC, "GmSetAlternatePath(%d) FOG %08x-%08x, set alternate to FOG %08x-%08x.",
                 __LINE__, Group, Group->GroupId, Alternate, Alternate != NULL ? Alternate->GroupId : 0);
}

// The state is read without the group's lock, so the answer holds for that moment only. Every
// state other than GM_FOG_REMOVED counts as in service.
BOOLEAN GmpInService(PFOG Group) {
    return ReadNoFence(&Group->FogState) != GM_FOG_REMOVED;
}

} // namespace

VOID GmSetAlternatePath(PDsmContext Context, PMPDISK Disk) {
    UNREFERENCED_PARAMETER(Context);
    // The disk's lock keeps the path array still; each group's alternate is
    // written under that group's lock alone (two group locks are never held
    // together).  A group is never its own alternate, and one that carries
    // several of the disk's paths stands once in the ring, at its first slot.
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    // Two paths form a pair and more form a ring. With fewer than two there is nothing to point
    // to, and the alternates stay as they are.
    if (Disk->PathCount == 2) {
        PFOG pair[2] = {NULL, NULL};
        ULONG found = 0;
        // Runs over the whole array and not just the first two slots, because the two remaining
        // paths may stand anywhere, for example in slots 0 and 5.
        for (ULONG slot = 0; slot < GM_MAX_PATHS && found < 2; slot++) {
            if (Disk->Paths[slot] != NULL)
                pair[found++] = Disk->Paths[slot]->Group;
        }
        if (pair[0] != NULL && pair[1] != NULL && pair[0] != pair[1]) {
            // If either group is out of service, both links are cleared, so neither points to a
            // group that cannot take over. Otherwise the pair is linked only when one of them has
            // no alternate yet: groups are shared between disks, and a link that is already set is
            // kept.
            if (!GmpInService(pair[0]) || !GmpInService(pair[1])) {
                GmpSetAlternate(pair[0], NULL);
                GmpSetAlternate(pair[1], NULL);
            } else if (GmpAlternateOf(pair[0]) == NULL || GmpAlternateOf(pair[1]) == NULL) {
                GmpSetAlternate(pair[0], pair[1]);
                GmpSetAlternate(pair[1], pair[0]);
            }
        }
    } else if (Disk->PathCount > 2) {
        PFOG ring[GM_MAX_PATHS];
        ULONG count = 0;
        for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
            PPathInfo path = Disk->Paths[slot];
            if (path == NULL || path->Group == NULL || !GmpInService(path->Group))
                continue;
            BOOLEAN seen = FALSE;
            for (ULONG i = 0; i < count && !seen; i++)
                seen = ring[i] == path->Group;
            if (!seen)
                ring[count++] = path->Group;
        }
        if (count >= 2) {
            // Each group points to the next and the last one back to the first. With three groups,
            // 0 points to 1, 1 to 2, and 2 to (2 + 1) % 3 = 0. Unlike the pair above, this
            // overwrites existing links. With fewer than two usable groups the old links remain.
            for (ULONG i = 0; i < count; i++)
                GmpSetAlternate(ring[i], ring[(i + 1) % count]);
        }
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
}

// ---------------------------------------------------------------------------
// Closed slots and device numbers

PPathInfo GmCheckPathExistence(PDsmContext Context, PCSTR SerialNumber, PSCSI_ADDRESS ScsiAddress) {
    PPathInfo found = NULL;
    BOOLEAN stray = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->PathList.Flink; entry != &Context->PathList; entry = entry->Flink) {
        PPathInfo path = CONTAINING_RECORD(entry, PathInfo, Link);
        // The address is compared as raw memory, so its Length field has to match as well as port,
        // bus, target and LUN. Callers must fill that field in the same way as for the address the
        // path was created with.
        if (GmSameSerialNumber(path->SerialNumber, SerialNumber) &&
            RtlEqualMemory(&path->ScsiAddress, ScsiAddress, sizeof(SCSI_ADDRESS))) {
            found = path;
            break;
        }
    }
    if (found != NULL) {
        PDeviceNumberTable table = Context->DeviceNumbers;
        PMPDISK disk = found->Disk;
        PDeviceNumberEntry numberEntry = disk != NULL && disk->DeviceNumber < table->NextDeviceNumber
                                             ? &table->Entries[disk->DeviceNumber]
                                             : NULL;
        ULONG slot = found->PathNumber;
        // The path comes back to a closed slot: clearing the mark and lowering the count stops
        // GmpReuseClosedSlotLocked from giving the slot to another path, and SlotAssigned lets
        // GmAddPathToMPDisk choose it again. A path whose slot was not closed is returned as it is
        // if it has a slot, and otherwise treated as not found.
        if (numberEntry != NULL && slot < GM_MAX_PATHS && RtlTestBit(&numberEntry->ClosedSlots, slot)) {
            RtlClearBit(&numberEntry->ClosedSlots, slot);
            numberEntry->ClosedCount--;
            found->SlotAssigned = 1;
        } else if (!found->SlotAssigned) {
            stray = TRUE;
            found = NULL;
        }
    }
    KeReleaseSpinLock(&Context->Lock, irql);

    if (stray)
        GM_TRACE(
            DL_CFG_ERR,
            "GmCheckPathExistence(%d) Path should always present in gmcontext and removed path list if it "
            "restoring back.",
            __LINE__);
    return found;
}

// Marks a removed path's slot as closed but leaves the path's record in place, so
// GmCheckPathExistence can find it when the device returns. With AllPathsClosed the disk leaves
// the active list too. A path without a disk has no slot, and nothing happens.
VOID GmClosePathSlot(PDsmContext Context, PPathInfo Path, BOOLEAN AllPathsClosed) {
    PMPDISK disk = Path->Disk;
    if (disk == NULL)
        return;
    BOOLEAN outOfRange = FALSE;
    BOOLEAN notActive = FALSE;
    BOOLEAN retired = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PDeviceNumberTable table = Context->DeviceNumbers;
    ULONG number = disk->DeviceNumber;
    // The entry must name this very disk, not just lie within range; otherwise the marks and
    // counts of another disk would be changed.
    if (number >= table->NextDeviceNumber || table->Entries[number].Disk != disk) {
        outOfRange = TRUE;
    } else {
        PDeviceNumberEntry entry = &table->Entries[number];
        // Counted once: a repeated removal must not raise the count again.
        if (Path->PathNumber < GM_MAX_PATHS && !RtlTestBit(&entry->ClosedSlots, Path->PathNumber)) {
            RtlSetBit(&entry->ClosedSlots, Path->PathNumber);
            entry->ClosedCount++;
        }
        if (AllPathsClosed) {
            // The bit shows whether the disk is still active, so it is retired only once, however
            // often its last path is reported closed. Its table entry and record stay, which is
            // what lets GmpFindDiskLocked revive it under the same number.
            if (RtlTestBit(&Context->DeviceNumberBitmap, number)) {
                RtlClearBit(&Context->DeviceNumberBitmap, number);
                table->RemovedCount++;
                GmpUnlink(&disk->Link);
                Context->NumberOfDisks--;
                retired = TRUE;
            } else {
                notActive = TRUE;
            }
        }
    }
    KeReleaseSpinLock(&Context->Lock, irql);

    // The outcomes were noted in flags under the lock and are traced only now, which keeps the
    // hold on the driver-wide lock short.
    if (outOfRange)
        GM_TRACE(DL_CFG_ERR, "GmRemoveDevice(%d) DeviceNumber Out of Range.", __LINE__);
    if (notActive)
        GM_TRACE(DL_CFG_TRC, "GmRemoveDevice(%d) RtlTestBit returned 0", __LINE__);
    if (retired)
        GM_TRACE(DL_CFG_TRC, "GmRemoveDevice(%d) MPDISK %08x-%s left the active list, device number %d kept.",
                 __LINE__, disk, disk->MpdName, number);
}
