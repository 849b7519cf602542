// OstrelDSM: the driver's own persistent-reservation commands down one path.
#pragma once

#include "gm.h"

// PERSISTENT RESERVE OUT, sent once: service action and type as the command
// takes them, the reservation key and the service-action key big-endian in
// the parameter list.  STATUS_SUCCESS, the request's failure status, or
// STATUS_IO_DEVICE_ERROR for a bad SCSI status; *ScsiError gets the packed
// error (0 on success).  Passive level, no spin lock held.
NTSTATUS GmSendProutCommand(PDEVICE_OBJECT Device, UCHAR ServiceAction, ULONGLONG ReservationKey,
                            ULONGLONG ServiceActionKey, UCHAR Type, PULONG ScsiError);
