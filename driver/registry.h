// OstrelDSM registry settings and per-model tunables.
//
// The driver keeps its few settings as REG_DWORD values under its own service
// key, and what it knows of each supported storage model in two constant
// tables: the model settings table (defaults and weights per model code) and
// the value-name table (which registry values hold a model's tunables).
//
// Every routine here runs at passive level (load, disk creation in MPIO's
// claiming callbacks, control requests) and none may be called under a spin
// lock: the registry waits.
#pragma once

#include "gm.h"

// ---------------------------------------------------------------------------
// Driver-wide settings

// Milliseconds of the T2 recovery pause of path verification: long enough for
// an array whose target port reported "unavailable" (04/0C) to finish its
// takeover.  "T2Delay" replaces it at load; no range check, the value is the
// administrator's.
#define GM_T2_DELAY_DEFAULT 6000
extern ULONG gT2Delay;

// The service key, absolute and NUL-terminated
// ("\Registry\Machine\System\CurrentControlSet\Services\OstrelDSM"): the
// per-model tunables live there.
// Set by the load path to its registry path copy; NULL until then, and the
// tunable routines then fail with STATUS_INVALID_PARAMETER.
extern PCWSTR gGmServiceKeyPath;

// ---------------------------------------------------------------------------
// Value-name table: which registry values hold a model's tunables.  A product
// id belongs to the first row whose product text it begins with; the table
// ends with the row whose product text is GM_VALUE_NAMES_END.
#define GM_PRODUCT_PREFIX_LENGTH 10
#define GM_VALUE_NAME_LENGTH 20
#define GM_VALUE_NAMES_END "xxxx"

typedef struct _GM_VALUE_NAMES {
    CHAR ProductId[GM_PRODUCT_PREFIX_LENGTH];
    WCHAR RetryDelayName[GM_VALUE_NAME_LENGTH];
    WCHAR RepeatErrorName[GM_VALUE_NAME_LENGTH];
    WCHAR RepeatIntervalName[GM_VALUE_NAME_LENGTH];
} GM_VALUE_NAMES, *PGM_VALUE_NAMES;
typedef const GM_VALUE_NAMES* PCGM_VALUE_NAMES;

static_assert(sizeof(GM_VALUE_NAMES) == 130);
static_assert(offsetof(GM_VALUE_NAMES, RetryDelayName) == 10);
static_assert(offsetof(GM_VALUE_NAMES, RepeatErrorName) == 50);
static_assert(offsetof(GM_VALUE_NAMES, RepeatIntervalName) == 90);

extern const GM_VALUE_NAMES gGmValueNameTable[];

// The row a product id belongs to, or NULL when none fits.
PCGM_VALUE_NAMES GmFindValueNames(PCSTR ProductId);

// ---------------------------------------------------------------------------
// Model settings table: one row per model code.  The columns named Unused are
// shipped with every row but read by no part of the driver.

// IdSource: the path identification text is the LUN's serial number.
#define GM_ID_SOURCE_SERIAL 0xFF
#define GM_MODEL_ID_TEXT_LENGTH 26
#define GM_ADAPTER_WEIGHT_COUNT 4
// No row: GmFindModelRow's answer for an unknown model code.
#define GM_MODEL_ROW_NONE 0xFFFFFFFF

typedef struct _GM_MODEL_SETTINGS {
    ULONG ModelCode; // DD_MODEL_CODE, key of the row
    ULONG Unused04;
    ULONG Unused08;
    ULONG BypassThreshold; // selections an erring path is passed over
    ULONG Unused10;
    ULONG DefaultPolicy; // DD_LB_POLICY a new disk takes
    // Weights of the adapter's active reads, active writes, active read
    // sectors and active write sectors in the least-I/O-and-weight policy.
    ULONG AdapterWeight[GM_ADAPTER_WEIGHT_COUNT];
    UCHAR IdByte0;
    UCHAR IdByte1;
    UCHAR IdSource; // GM_ID_SOURCE_SERIAL
    UCHAR IdByte3;
    ULONG Unused2C;
    ULONG SinglePathRetryLimit; // same-path retries granted to a single-path disk
    ULONG DeadFailbackLimit;    // retries granted to one Dead path
    ULONG Unused38;
    ULONG Unused3C;
    UCHAR Unused40[2];
    CHAR IdText[GM_MODEL_ID_TEXT_LENGTH]; // vendor id padded to 8 characters, then product id
    ULONG Unused5C;
    ULONG Unused60;
} GM_MODEL_SETTINGS, *PGM_MODEL_SETTINGS;
typedef const GM_MODEL_SETTINGS* PCGM_MODEL_SETTINGS;

static_assert(sizeof(GM_MODEL_SETTINGS) == 100);
static_assert(offsetof(GM_MODEL_SETTINGS, ModelCode) == 0);
static_assert(offsetof(GM_MODEL_SETTINGS, BypassThreshold) == 12);
static_assert(offsetof(GM_MODEL_SETTINGS, DefaultPolicy) == 20);
static_assert(offsetof(GM_MODEL_SETTINGS, AdapterWeight) == 24);
static_assert(offsetof(GM_MODEL_SETTINGS, IdSource) == 42);
static_assert(offsetof(GM_MODEL_SETTINGS, SinglePathRetryLimit) == 48);
static_assert(offsetof(GM_MODEL_SETTINGS, DeadFailbackLimit) == 52);
static_assert(offsetof(GM_MODEL_SETTINGS, IdText) == 66);

extern const GM_MODEL_SETTINGS gGmModelSettingsTable[];
extern const ULONG gGmModelSettingsCount;

// The row index of a model code (a disk keeps it for life), or
// GM_MODEL_ROW_NONE.
ULONG GmFindModelRow(ULONG ModelCode);
// The row at an index GmFindModelRow gave, or NULL for any other index.
PCGM_MODEL_SETTINGS GmModelSettings(ULONG RowIndex);

// ---------------------------------------------------------------------------
// Registry access

// Reads a REG_DWORD.  On success the value is in *Value; otherwise *Value keeps
// what it held (a value of another type counts as a failure).
NTSTATUS GmRegGetDword(PCWSTR Path, PCWSTR ValueName, PULONG Value);
// Writes a 4-byte REG_DWORD; a missing path, name or value gives
// STATUS_INVALID_PARAMETER.
NTSTATUS GmRegSetDword(PCWSTR Path, PCWSTR ValueName, PULONG Value);

// TRUE for the load-balance policies a disk may hold: those of the policy
// table (GmLbPolicy).
BOOLEAN GmIsDiskPolicy(ULONG Policy);

// A disk's kept policy: the value named by the disk's serial number under
// "Parameters\Policies".  *Found is 1 when a policy was read into *Value and 0
// otherwise (the value is absent, unreadable or not a policy a disk may hold;
// *Value is then left alone).  When "Policies" does not exist it is created.
NTSTATUS GmGetPolicyValue(PCWSTR PoliciesPath, PCWSTR ParametersPath, PCWSTR ValueName, PULONG Found,
                          PULONG Value);

// Load-time reads.  "TraceMask" (from the service registry path DriverEntry is
// given) replaces the trace flag word when it is read and differs from it.
NTSTATUS GmReadTraceMask(PCUNICODE_STRING RegistryPath);
// "traceflag" is ORed into the trace flag word together with DD_TRACE_FLAGS;
// success only when the value read is not 0.  RegistryPathCopy is the load
// path's NUL-terminated copy; NULL when it could not be made.
NTSTATUS GmReadTraceFlag(PCWSTR RegistryPathCopy);
// "T2Delay" into gT2Delay.
NTSTATUS GmReadT2Delay(PCWSTR RegistryPathCopy);

// ---------------------------------------------------------------------------
// Per-model tunables, under the service key.  Each fails with
// STATUS_INVALID_PARAMETER, changing nothing, when no row of the value-name
// table fits the product id.

// "RepeatError": errors a path may have before it is taken out of service.
// Fewer than 3 would take a path out for one passing glitch; more than 10
// would keep a failing path in use long after the others could carry its
// load.  5 is what every array has been qualified with.
#define GM_REPEAT_ERROR_MIN 3
#define GM_REPEAT_ERROR_MAX 10
#define GM_REPEAT_ERROR_DEFAULT 5
// "RepeatInterval": seconds over which those errors must spread, 1 to 30.  A
// burst within a moment is one event, not a failing path; errors older than
// half a minute no longer say much of the path's present state.
#define GM_REPEAT_INTERVAL_MAX 30
#define GM_REPEAT_INTERVAL_DEFAULT 5
// GmSetRepeatError: leave this value as it is in the registry (the control
// request's "no change"; outside every valid range).
#define GM_REPEAT_UNCHANGED 99999
// "SVCDelay": the largest retry delay a disk takes.  No array needs a longer
// pause before a retry; a larger value is a slip and counts as no delay.
#define GM_RETRY_DELAY_MAX 998

NTSTATUS GmGetRetryDelay(PCSTR ProductId, PULONG Delay);
NTSTATUS GmSetRetryDelay(PCSTR ProductId, ULONG Delay);
NTSTATUS GmGetRepeatError(PCSTR ProductId, PULONG RepeatError, PULONG RepeatInterval);
NTSTATUS GmSetRepeatError(PCSTR ProductId, ULONG RepeatError, ULONG RepeatInterval);

// The retry delay a disk takes from the model's "SVCDelay".
ULONG GmEffectiveRetryDelay(ULONG Delay);
