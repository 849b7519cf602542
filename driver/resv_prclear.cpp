// OstrelDSM: clearing the persistent reservations of every disk, for the
// cluster's bus reset under the persistent-reservation emulation.
//
// One request packet per disk that has an Open path, sent to the command
// device of its first Open path and driven from its completion routine
// through a short chain of PERSISTENT RESERVE commands:
//
//   step 1  READ RESERVATION           no key: done; the host key: step 3
//   step 2  REGISTER AND IGNORE EXISTING KEY with the key read
//   step 3  CLEAR with the key read
//   step 4  done
//
// An error moves the packet to the disk's next Open path or asks the same
// path again, at most 8 times per disk.  Errors of a disk are only traced:
// the cluster's request succeeds once every packet is finished.
//
// Where it runs: GmSpawnReservationIrps in the cluster request's thread at
// passive level; GmReservationIrpComplete at up to dispatch level in any
// thread, inside the port's IoCallDriver or later, concurrently for
// different disks.  The packets of one spawn share only its block, whose
// outstanding count changes by interlocked operations; the disk's lock is
// taken only to find a path and its command device.
#include "resv_prclear.h"

#include <scsi.h>

#include "resv_prcmd.h"
#include "resv_prkey.h"
#include "resv_cluster.h"
#include "trace.h"

namespace {

constexpr UCHAR kPrSenseUsed = 18; // fixed-format sense
constexpr ULONG kPrCommandLength = 24;
constexpr ULONG kPrSrbTimeout = 5; // seconds

// What the packets of one spawn share.  Allocated by the spawn, which waits
// for the last packet and frees it.
typedef struct _GM_PR_SPAWN {
    // Packets not yet finished, plus 1 while the spawn is still sending;
    // interlocked.  Whoever brings it to 0 ends the cluster's request.
    volatile LONG Outstanding;
    PIRP ClusterIrp;
    PKEVENT Event; // signalled when the count reaches 0: the caller's or Own
    KEVENT Own;
    ULONG DiskCount;
    PMPDISK Disks[1]; // the disks with an Open path when the spawn began
} GM_PR_SPAWN, *PGM_PR_SPAWN;

// Steps of a packet.
constexpr ULONG kStepReadReservation = 1;
constexpr ULONG kStepRegisterIgnore = 2;
constexpr ULONG kStepClear = 3;
constexpr ULONG kStepDone = 4;

// Error retries of one disk's packet before the disk is given up.
constexpr ULONG kMaxErrorRetries = 8;

constexpr UCHAR kSenseNoSense = 0x0;
constexpr UCHAR kSenseNotReady = 0x2;
constexpr UCHAR kSenseUnitAttention = 0x6;

// One disk's packet; owned by the packet, freed when the disk is finished.
typedef struct _GM_PR_CLEAR_CONTEXT {
    PGM_PR_SPAWN Spawn;
    PDsmContext Context;
    PMPDISK Disk;
    PIRP Irp;
    PMDL Mdl;              // of Block.Data
    PDEVICE_OBJECT Device; // the slot's command device, referenced while the packet is on it
    ULONG Step;
    ULONG Slot;
    ULONGLONG Key; // read in step 1
    ULONG ErrorCount;
    NTSTATUS Status; // the disk's result, traced at the end
    GM_PR_SRB_BLOCK Block;
} GM_PR_CLEAR_CONTEXT, *PGM_PR_CLEAR_CONTEXT;

VOID GmpTraceClear(PMPDISK Disk, PCSTR Text, ULONG Value) {
    GM_TRACE(DL_IOCTL_TRC, "%s, %s, %08x.", Disk->MpdName, Text, Value);
}

// The referenced command device of the slot's path when it is Open; NULL
// otherwise.  Takes the disk's lock.
PDEVICE_OBJECT GmpReferenceOpenPath(PMPDISK Disk, ULONG Slot, PSCSI_ADDRESS Address) {
    PDEVICE_OBJECT device = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    PPathInfo path = Slot < GM_MAX_PATHS && Slot < Disk->NextPathNumber ? Disk->Paths[Slot] : NULL;
    if (path != NULL && ReadNoFence(&path->PathState) == PathOpen) {
        device = path->LastDevice != NULL ? path->LastDevice : path->TargetDevice;
        if (device != NULL) {
            ObReferenceObject(device);
            *Address = path->ScsiAddress;
        }
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    return device;
}

// Sends the packet with the SRB block as it stands down the context's slot:
// the command device is looked up again (the path may have left meanwhile).
// FALSE when the slot has no Open path or the packet has too few stack
// locations for its device; nothing was sent then.
BOOLEAN GmpSendPacket(PGM_PR_CLEAR_CONTEXT Clear) {
    SCSI_ADDRESS address = {};
    PDEVICE_OBJECT device = GmpReferenceOpenPath(Clear->Disk, Clear->Slot, &address);
    if (device == NULL)
        return FALSE;
    PIRP irp = Clear->Irp;
    if (device->StackSize > irp->StackCount) {
        ObDereferenceObject(device);
        return FALSE;
    }
    if (Clear->Device != NULL)
        ObDereferenceObject(Clear->Device);
    Clear->Device = device;

    PSCSI_REQUEST_BLOCK srb = &Clear->Block.Srb;
    srb->PathId = address.PathId;
    srb->TargetId = address.TargetId;
    srb->Lun = address.Lun;
    srb->OriginalRequest = irp;

    // Every send starts the packet afresh: the last one's completion has
    // passed every stack location.
    IoReuseIrp(irp, STATUS_INVALID_PARAMETER);
    irp->IoStatus.Information = 0;
    irp->MdlAddress = Clear->Mdl;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SCSI;
    stack->Parameters.Scsi.Srb = srb;
    IoSetCompletionRoutine(irp, GmReservationIrpComplete, Clear, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    return TRUE;
}

// Builds the command of the context's step and sends it; FALSE when it
// could not be sent.
BOOLEAN GmpSendStep(PGM_PR_CLEAR_CONTEXT Clear) {
    switch (Clear->Step) {
    case kStepReadReservation:
        GmpTraceClear(Clear->Disk, "step 1", Clear->Slot);
        GmBuildPrSrb(&Clear->Block, SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION, kPrCommandLength,
                     0);
        break;
    case kStepRegisterIgnore:
        GmpTraceClear(Clear->Disk, "step 2", Clear->Slot);
        GmBuildPrSrb(&Clear->Block, SCSIOP_PERSISTENT_RESERVE_OUT, GM_PROUT_REGISTER_IGNORE, 0, Clear->Key);
        break;
    default:
        GmpTraceClear(Clear->Disk, "step 3", Clear->Slot);
        GmBuildPrSrb(&Clear->Block, SCSIOP_PERSISTENT_RESERVE_OUT, GM_PROUT_CLEAR, Clear->Key, Clear->Key);
        break;
    }
    return GmpSendPacket(Clear);
}

// Frees what one disk's packet holds.
VOID GmpFreeClear(PGM_PR_CLEAR_CONTEXT Clear) {
    if (Clear->Device != NULL)
        ObDereferenceObject(Clear->Device);
    if (Clear->Irp != NULL) {
        Clear->Irp->MdlAddress = NULL;
        IoFreeIrp(Clear->Irp);
    }
    if (Clear->Mdl != NULL)
        IoFreeMdl(Clear->Mdl);
    ExFreePoolWithTag(Clear, GM_POOL_TAG);
}

// One packet fewer.  The one that brings the count to 0 ends the cluster's
// request and wakes the spawn; after that nothing of the spawn is touched.
VOID GmpPacketDone(PGM_PR_SPAWN Spawn, PCSTR DiskName) {
    if (InterlockedDecrement(&Spawn->Outstanding) != 0)
        return;
    Spawn->ClusterIrp->IoStatus.Status = STATUS_SUCCESS;
    Spawn->ClusterIrp->IoStatus.Information = 0;
    GM_TRACE(DL_IOCTL_TRC, "%s, %s, %08x.", DiskName, "signalling event", 0);
    KeSetEvent(Spawn->Event, IO_NO_INCREMENT, FALSE);
}

// A disk is finished: its packet is freed first, so that nothing of it is
// left when the last disk wakes the spawn.
VOID GmpFinishDisk(PGM_PR_CLEAR_CONTEXT Clear, NTSTATUS Status) {
    PGM_PR_SPAWN spawn = Clear->Spawn;
    PMPDISK disk = Clear->Disk;
    GmpTraceClear(disk, "@@@@@@remainging irps", (ULONG)ReadNoFence(&spawn->Outstanding));
    GmpTraceClear(disk, "completing irp", (ULONG)Status);
    GM_TRACE(DL_INFO_TRC, "%s, %s, %08x.", disk->MpdName, "reservation cleared", Status);
    GmpFreeClear(Clear);
    GmpPacketDone(spawn, disk->MpdName);
}

// The sense key of a CHECK CONDITION, or 0xFF when the port returned no
// valid sense.
UCHAR GmpSenseKey(PSCSI_REQUEST_BLOCK Srb) {
    if ((Srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0 || Srb->SenseInfoBufferLength < 3)
        return 0xFF;
    return static_cast<PUCHAR>(Srb->SenseInfoBuffer)[2] & 0x0F;
}

// The reservation key of a READ RESERVATION answer: none unless the answer
// says it holds one (additional length) and the key's bytes came back.
ULONGLONG GmpKeyOfAnswer(PGM_PR_CLEAR_CONTEXT Clear) {
    if (Clear->Block.Srb.DataTransferLength < 16)
        return 0;
    return GmPrKeyOf(Clear->Block.Data);
}

// An attempt failed: the path's frozen queue is released, then the disk is
// asked again on the same path, moved to its next Open path, or given up.
VOID GmpOnError(PGM_PR_CLEAR_CONTEXT Clear, NTSTATUS IoStatus) {
    PSCSI_REQUEST_BLOCK srb = &Clear->Block.Srb;
    if (SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS && (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) != 0) {
        srb->SrbStatus &= ~SRB_STATUS_QUEUE_FROZEN;
        DsmReleaseQueue(Clear->Device);
    }
    if (Clear->ErrorCount >= kMaxErrorRetries) {
        GmpFinishDisk(Clear, STATUS_SUCCESS);
        return;
    }
    Clear->ErrorCount++;

    BOOLEAN move = FALSE;
    switch (srb->ScsiStatus) {
    case SCSISTAT_GOOD: // lost below the target
        Clear->Status = IoStatus;
        move = TRUE;
        break;
    case SCSISTAT_RESERVATION_CONFLICT:
        Clear->Status = STATUS_IO_DEVICE_ERROR;
        move = TRUE;
        break;
    case SCSISTAT_CHECK_CONDITION: {
        Clear->Status = STATUS_IO_DEVICE_ERROR;
        const UCHAR senseKey = GmpSenseKey(srb);
        if (senseKey == kSenseNoSense || senseKey == kSenseUnitAttention) {
            if (!GmpSendStep(Clear))
                GmpFinishDisk(Clear, STATUS_DEVICE_NOT_CONNECTED);
            return;
        }
        if (senseKey != kSenseNotReady) {
            GmpFinishDisk(Clear, Clear->Status);
            return;
        }
        move = TRUE;
        break;
    }
    default:
        GmpFinishDisk(Clear, STATUS_DEVICE_NOT_CONNECTED);
        return;
    }
    if (move) {
        // A path that has gone meanwhile is passed over as well.
        for (ULONG next = GmNextActivePath(Clear->Disk, Clear->Slot); next != GM_NO_PATH;
             next = GmNextActivePath(Clear->Disk, next)) {
            Clear->Slot = next;
            if (GmpSendStep(Clear))
                return;
        }
        GmpFinishDisk(Clear, NT_SUCCESS(Clear->Status) ? STATUS_DEVICE_NOT_CONNECTED : Clear->Status);
    }
}

// An attempt succeeded: on to the next step.
VOID GmpOnSuccess(PGM_PR_CLEAR_CONTEXT Clear) {
    Clear->Status = STATUS_SUCCESS;
    if (Clear->Step == kStepReadReservation) {
        Clear->Key = GmpKeyOfAnswer(Clear);
        if (Clear->Key == 0) {
            GmpTraceClear(Clear->Disk, "no key", Clear->Slot);
            GmpFinishDisk(Clear, STATUS_SUCCESS);
            return;
        }
        if (Clear->Key == gPRKey) {
            GmpTraceClear(Clear->Disk, "belongs to this node...", Clear->Slot);
            Clear->Step = kStepClear;
        } else {
            Clear->Step = kStepRegisterIgnore;
        }
    } else {
        Clear->Step++;
    }
    if (Clear->Step == kStepDone) {
        GmpTraceClear(Clear->Disk, "step 4", Clear->Slot);
        GmpFinishDisk(Clear, STATUS_SUCCESS);
        return;
    }
    if (!GmpSendStep(Clear))
        GmpFinishDisk(Clear, STATUS_DEVICE_NOT_CONNECTED);
}

// Builds and sends the first packet of a disk; FALSE when nothing was sent
// (the count is then left alone).
BOOLEAN GmpSpawnOne(PDsmContext Context, PGM_PR_SPAWN Spawn, PMPDISK Disk) {
    ULONG slot = GmNextActivePath(Disk, GM_NO_PATH);
    SCSI_ADDRESS address;
    PDEVICE_OBJECT device = slot != GM_NO_PATH ? GmpReferenceOpenPath(Disk, slot, &address) : NULL;
    if (device == NULL) {
        GmpTraceClear(Disk, "no path found", (ULONG)STATUS_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    const CCHAR stackSize = (CCHAR)(device->StackSize + 3);
    ObDereferenceObject(device);
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == NULL)
        irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == NULL) {
        GmpTraceClear(Disk, "error allocating irp", (ULONG)STATUS_INSUFFICIENT_RESOURCES);
        return FALSE;
    }
    auto* clear = static_cast<PGM_PR_CLEAR_CONTEXT>(GmAllocateNonPaged(sizeof(GM_PR_CLEAR_CONTEXT)));
    if (clear == NULL) {
        GmpTraceClear(Disk, "error allocating context", (ULONG)STATUS_INSUFFICIENT_RESOURCES);
        IoFreeIrp(irp);
        return FALSE;
    }
    RtlZeroMemory(clear, sizeof(*clear));
    clear->Irp = irp;
    clear->Mdl = IoAllocateMdl(clear->Block.Data, GM_PR_DATA_AREA_LENGTH, FALSE, FALSE, NULL);
    if (clear->Mdl == NULL) {
        GmpTraceClear(Disk, "error allocating mdl", (ULONG)STATUS_INSUFFICIENT_RESOURCES);
        GmpFreeClear(clear);
        return FALSE;
    }
    MmBuildMdlForNonPagedPool(clear->Mdl);
    clear->Spawn = Spawn;
    clear->Context = Context;
    clear->Disk = Disk;
    clear->Step = kStepReadReservation;
    clear->Slot = slot;
    clear->Status = STATUS_SUCCESS;
    GmpTraceClear(Disk, "initializing irp", slot);

    // Counted before it is sent: it may be finished before IoCallDriver
    // returns.
    InterlockedIncrement(&Spawn->Outstanding);
    if (GmpSendStep(clear))
        return TRUE;
    GmpTraceClear(Disk, "no path found", (ULONG)STATUS_DEVICE_NOT_CONNECTED);
    GmpFreeClear(clear);
    InterlockedDecrement(&Spawn->Outstanding); // the spawn's own bias keeps it above 0
    return FALSE;
}

// The disks of the driver with an Open path, taken under the driver-wide
// lock into a new spawn block (disk records live until unload).  NULL when
// the block cannot be had; *Count is the number of such disks either way.
PGM_PR_SPAWN GmpSnapshotDisks(PDsmContext Context, PULONG Count) {
    PGM_PR_SPAWN spawn = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    ULONG count = 0;
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        count += ReadNoFence(&disk->ActivePathCount) != 0 ? 1 : 0;
    }
    *Count = count;
    if (count != 0) {
        const SIZE_T bytes = offsetof(GM_PR_SPAWN, Disks) + (SIZE_T)count * sizeof(PMPDISK);
        spawn = static_cast<PGM_PR_SPAWN>(GmAllocateNonPaged(bytes));
    }
    if (spawn != NULL) {
        RtlZeroMemory(spawn, offsetof(GM_PR_SPAWN, Disks));
        for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList; entry = entry->Flink) {
            PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
            if (ReadNoFence(&disk->ActivePathCount) != 0)
                spawn->Disks[spawn->DiskCount++] = disk;
        }
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return spawn;
}

} // namespace

VOID GmBuildPrSrb(PGM_PR_SRB_BLOCK Block, UCHAR Opcode, UCHAR ServiceAction, ULONGLONG LengthOrKey,
                  ULONGLONG Key) {
    RtlZeroMemory(Block, sizeof(*Block));
    PSCSI_REQUEST_BLOCK srb = &Block->Srb;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->CdbLength = 10;
    srb->SenseInfoBufferLength = kPrSenseUsed;
    srb->SenseInfoBuffer = Block->Sense;
    srb->DataBuffer = Block->Data;
    srb->TimeOutValue = kPrSrbTimeout;
    srb->SrbFlags = SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    srb->Cdb[0] = Opcode;
    srb->Cdb[1] = ServiceAction;
    if (Opcode == SCSIOP_PERSISTENT_RESERVE_IN) {
        const ULONG length =
            LengthOrKey < GM_PR_DATA_AREA_LENGTH ? (ULONG)LengthOrKey : GM_PR_DATA_AREA_LENGTH;
        srb->Cdb[8] = (UCHAR)length;
        srb->SrbFlags |= SRB_FLAGS_DATA_IN;
        srb->DataTransferLength = length;
    } else {
        srb->Cdb[2] = GM_PR_TYPE_EXCLUSIVE_REGISTRANTS; // scope 0: the logical unit
        srb->Cdb[8] = (UCHAR)kPrCommandLength;
        srb->SrbFlags |= SRB_FLAGS_DATA_OUT;
        srb->DataTransferLength = kPrCommandLength;
        // Keys in the processor's byte order, as every host writes them.
        RtlCopyMemory(&Block->Data[0], &LengthOrKey, sizeof(LengthOrKey));
        RtlCopyMemory(&Block->Data[8], &Key, sizeof(Key));
    }
}

ULONG GmNextActivePath(PMPDISK Disk, ULONG Slot) {
    ULONG found = GM_NO_PATH;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    for (ULONG slot = Slot == GM_NO_PATH ? 0 : Slot + 1; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS;
         slot++) {
        PPathInfo path = Disk->Paths[slot];
        if (path != NULL && ReadNoFence(&path->PathState) == PathOpen) {
            found = slot;
            break;
        }
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    return found;
}

NTSTATUS GmReservationIrpComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* clear = static_cast<PGM_PR_CLEAR_CONTEXT>(Context);
    const NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status) || clear->Block.Srb.ScsiStatus != SCSISTAT_GOOD)
        GmpOnError(clear, status);
    else
        GmpOnSuccess(clear);
    // The packet is the driver's own: it is sent again or freed above.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS GmSpawnReservationIrps(PDsmContext Context, PMPDISK Disk, PIRP Irp, PKEVENT Event) {
    if (Irp == NULL || IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode !=
            IOCTL_STORAGE_RESET_BUS)
        return STATUS_INVALID_PARAMETER;

    ULONG count = 0;
    PGM_PR_SPAWN spawn = GmpSnapshotDisks(Context, &count);
    if (count == 0)
        return STATUS_SUCCESS;
    if (spawn == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    GM_TRACE(DL_IOCTL_TRC, "%s, %s, %08x.", Disk != NULL ? Disk->MpdName : "", "number of irps", count);
    spawn->ClusterIrp = Irp;
    KeInitializeEvent(&spawn->Own, NotificationEvent, FALSE);
    // Without an event of the caller's the spawn waits on its own: nobody
    // else would end the request.
    spawn->Event = Event != NULL ? Event : &spawn->Own;
    // The spawn's own count keeps the request from ending while packets are
    // still being sent.
    spawn->Outstanding = 1;

    ULONG sent = 0;
    for (ULONG i = 0; i < spawn->DiskCount; i++)
        sent += GmpSpawnOne(Context, spawn, spawn->Disks[i]) ? 1 : 0;
    if (sent == 0)
        GM_TRACE(DL_IOCTL_TRC, "%s, %s, %08x.", Disk != NULL ? Disk->MpdName : "",
                 "No Irps were spawned (actual number)", sent);
    GmpPacketDone(spawn, Disk != NULL ? Disk->MpdName : "");

    KeWaitForSingleObject(spawn->Event, Executive, KernelMode, FALSE, NULL);
    const NTSTATUS status = Irp->IoStatus.Status;
    ExFreePoolWithTag(spawn, GM_POOL_TAG);
    return status;
}
