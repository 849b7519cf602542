// OstrelDSM: the host's persistent-reservation key.
//
// A new key is made at every load (the system time then); the key of the
// previous load is read back from the registry, so that a reservation this
// host left behind before a restart is known as its own.
#pragma once

#include "topology.h"

// The host key of this load; set once at load, never changed afterwards.
extern ULONGLONG gPRKey;
// The host key of the previous load ("Key0" low and "Key1" high half under
// the service's "Parameters"); 0 when either value is missing.
extern ULONGLONG gPreviousPRKey;
// The host key of this load has been written to "Key0"/"Key1".
extern BOOLEAN gPRKeySaved;

// Reads the previous key and makes this load's.  Passive level, at load.
VOID GmGetPRKey(PDsmContext Context);

// Writes this load's key as "Key0" and "Key1": STATUS_SUCCESS or the first
// failing write's status; STATUS_INSUFFICIENT_RESOURCES when the key path
// cannot be built.  Passive level.
NTSTATUS GmSetPRKey(PDsmContext Context);
