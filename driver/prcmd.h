// OstrelDSM: the driver's own persistent-reservation commands down one path.
#pragma once

#include "gm.h"

// PERSISTENT RESERVE OUT, sent once: service action and type as the command
// takes them; the reservation key and the service-action key go into the
// parameter list as the 8 bytes of the 64-bit value in the processor's byte
// order, as every host of the cluster writes and reads them, so that a key
// written and read back compares equal.  0 is no key.  STATUS_SUCCESS, the request's failure status, or
// STATUS_IO_DEVICE_ERROR for a bad SCSI status; *ScsiError gets the packed
// error (0 on success).  Passive level, no spin lock held.
NTSTATUS GmSendProutCommand(PDEVICE_OBJECT Device, UCHAR ServiceAction, ULONGLONG ReservationKey,
                            ULONGLONG ServiceActionKey, UCHAR Type, PULONG ScsiError);
