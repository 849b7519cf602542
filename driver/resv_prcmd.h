// OstrelDSM: the driver's own persistent-reservation commands down one path.
#pragma once

#include "gm.h"

// PERSISTENT RESERVE OUT service actions and the reservation type the
// driver uses.
constexpr UCHAR GM_PROUT_REGISTER = 0;
constexpr UCHAR GM_PROUT_RESERVE = 1;
constexpr UCHAR GM_PROUT_CLEAR = 3;
constexpr UCHAR GM_PROUT_REGISTER_IGNORE = 6;
// Exclusive Access, Registrants Only: every command of the emulation.
constexpr UCHAR GM_PR_TYPE_EXCLUSIVE_REGISTRANTS = 6;
// PERSISTENT RESERVE IN READ RESERVATION.
constexpr UCHAR GM_PRIN_READ_RESERVATION = 1;

// The statuses after which a path is not asked again: its device is gone.
inline BOOLEAN GmIsDeviceGoneStatus(NTSTATUS Status) {
    return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_DEVICE_NOT_CONNECTED ||
           Status == STATUS_DEVICE_DOES_NOT_EXIST;
}

// The halves of a key as traces print it, high half first.
inline ULONG GmKeyHigh(ULONGLONG Key) {
    return (ULONG)(Key >> 32);
}
inline ULONG GmKeyLow(ULONGLONG Key) {
    return (ULONG)Key;
}

// PERSISTENT RESERVE OUT, sent once: service action and type as the command
// takes them; the reservation key and the service-action key go into the
// parameter list as the 8 bytes of the 64-bit value in the processor's byte
// order, as every host of the cluster writes and reads them, so that a key
// written and read back compares equal.  0 is no key.  STATUS_SUCCESS, the request's failure status, or
// STATUS_IO_DEVICE_ERROR for a bad SCSI status; *ScsiError gets the packed
// error (0 on success).  Passive level, no spin lock held.
NTSTATUS GmSendProutCommand(PDEVICE_OBJECT Device, UCHAR ServiceAction, ULONGLONG ReservationKey,
                            ULONGLONG ServiceActionKey, UCHAR Type, PULONG ScsiError);

// PERSISTENT RESERVE IN, READ RESERVATION, sent once: on success the
// GM_PRIN_DATA_LENGTH bytes received go to Data (bytes 4 to 7 the additional
// length, bytes 8 to 15 the reservation key; GmPrKeyOf reads it).  Results
// and *ScsiError as GmSendProutCommand.  Passive level, no spin lock held.
constexpr ULONG GM_PRIN_DATA_LENGTH = 24;
NTSTATUS GmSendPrinCommand(PDEVICE_OBJECT Device, PUCHAR Data, PULONG ScsiError);

// The reservation key of a READ RESERVATION answer, 0 when the answer holds
// none (additional length 0).  Read in the processor's byte order, as keys
// are written.
inline ULONGLONG GmPrKeyOf(const UCHAR* Data) {
    if (Data[4] == 0 && Data[5] == 0 && Data[6] == 0 && Data[7] == 0)
        return 0;
    ULONGLONG key;
    RtlCopyMemory(&key, Data + 8, sizeof(key));
    return key;
}

// The retried forms.  Each sends its command up to 3 times and stops early
// at success and at a device-gone status (GmIsDeviceGoneStatus); the result
// and *ScsiError are those of the last attempt.  Passive level, no spin lock
// held.

// GmSendProutCommand, retried.
NTSTATUS GmSendProutCommandRetried(PDEVICE_OBJECT Device, UCHAR ServiceAction, ULONGLONG ReservationKey,
                                   ULONGLONG ServiceActionKey, PULONG ScsiError);

// REGISTER AND IGNORE EXISTING KEY with the host key (gPRKey).
NTSTATUS GmProutRegisterIgnore(PDEVICE_OBJECT Device, PULONG ScsiError);

// REGISTER AND IGNORE EXISTING KEY with Key, then, once that succeeded,
// CLEAR with Key as both keys: the reservation of whoever holds Key is
// broken.  The last command's status.
NTSTATUS GmProutRegisterIgnoreAndClear(PDEVICE_OBJECT Device, ULONGLONG Key, PULONG ScsiError);

// READ RESERVATION: *Key is the reservation key of the answer, 0 when it
// holds none or the read failed.
NTSTATUS GmPrinReadReservationKey(PDEVICE_OBJECT Device, PULONGLONG Key, PULONG ScsiError);
