// Registry settings and per-model tunables of the driver, against a fresh
// registry hive per test.
//
// The edge cases are one table: what is stored before the call (or nothing),
// the routine called, the status it returns, what it reports through its
// places and what the registry holds afterwards.
#include <gtest/gtest.h>

#include <string>

#include <simkernel.h>

#include "machine_fixture.h"
#include "registry.h"
#include "trace.h"

namespace {

using driver_test::kParametersKey;
using driver_test::kPoliciesKey;
using driver_test::kServiceKey;
using driver_test::Printed;

// A place the routine under test must not write: poisoned before the call.
constexpr ULONG kUntouched = 0xA5A5A5A5;
// An output the row does not check.
constexpr ULONG kUnchecked = 0x5A5A5A5A;
// The trace flag word before each call: one category, no output.
constexpr ULONG kBaseWord = DL_LOAD_TRC;

// None comes first and is the default in Stored and After, so an array slot that a table row
// leaves out reads as "nothing here" and is skipped.
enum class Key { None, Service, Parameters, Policies };

// Turns a Key into the full key path. None gives NULL, so Store and the check after the call test
// for None before they use the result. The switch has no default label; a new enumerator without a
// case would also end at NULL.
PCWSTR KeyPath(Key key) {
    switch (key) {
    case Key::Service:
        return kServiceKey;
    case Key::Parameters:
        return kParametersKey;
    case Key::Policies:
        return kPoliciesKey;
    case Key::None:
        break;
    }
    return NULL;
}

// A value stored before the call.  A NULL name makes the key alone.
struct Stored {
    // With None the whole entry is ignored, whatever the other fields hold. A row that stores one
    // value fills the first slot and leaves the second like this.
    Key key = Key::None;
    PCWSTR name = NULL;
    ULONG type = REG_DWORD;
    ULONG value = 0; // REG_SZ stores its decimal text
};

// What the registry holds after the call.  A NULL name checks the key alone.
struct After {
    Key key = Key::None;
    PCWSTR name = NULL;
    // False means the value or key must be absent after the call. That matters for the failure
    // rows, where a write that was refused must leave nothing behind.
    bool present = false;
    // Compared only when present is true and the value was found, so rows that expect absence can
    // leave it at 0.
    ULONG value = 0;
};

// Selects the case in RunCall, and with it the meaning of in1, in2, out1 and out2. A new
// enumerator needs its own case there, or RunCall gives STATUS_NOT_IMPLEMENTED and leaves both
// outputs poisoned.
enum class Call {
    RegGetDword,    // GmRegGetDword(service key, name) into out1
    RegSetDword,    // GmRegSetDword(service key, name, in1)
    GetRetryDelay,  // delay into out1
    DiskRetryDelay, // the delay a disk takes, GmEffectiveRetryDelay of the read, into out1
    SetRetryDelay,  // in1
    GetRepeat,      // RepeatError into out1, RepeatInterval into out2
    SetRepeat,      // in1, in2
    ReadT2Delay,    // gT2Delay into out1
    ReadTraceFlag,  // trace flag word into out1
    ReadTraceMask,  // trace flag word into out1
    GetPolicy,      // found flag into out1, policy into out2
};

// Succeeds and Fails look at NT_SUCCESS alone, for rows where the exact code does not matter. Is
// compares the status with the row's status field, and that field is ignored for the other two.
enum class Outcome { Succeeds, Fails, Is };

// One row of the table. Designated initializers must follow the order of the declarations, so
// moving a field here means reordering it in the rows that name it. A row gives only what differs
// from the defaults: service key present, no failing writes, success expected, outputs unchecked.
struct RegistryCase {
    const char* label;
    // Stored in array order before the call. Two slots are enough for RepeatError and
    // RepeatInterval, the largest set a row needs.
    Stored stored[2];
    Call call;
    const char* product = "ZQM"; // product id of the tunable routines
    PCWSTR name = NULL;          // value name of RegGetDword, RegSetDword and GetPolicy
    ULONG in1 = 0;
    ULONG in2 = 0;
    // Honoured by the calls that take a path from RunCall. The tunable routines take a product id
    // instead, and ReadTraceMask builds its own path, so the flag changes nothing for them.
    bool noPath = false;  // the routine is given no path
    ULONG failWrites = 0; // registry writes made to fail
    Outcome outcome = Outcome::Succeeds;
    // The default is STATUS_SUCCESS, so a row with Outcome::Is that leaves this out demands
    // exactly 0, not just some success code.
    NTSTATUS status = STATUS_SUCCESS; // with Outcome::Is
    // kUnchecked skips the comparison, while kUntouched demands that the poison is still there. A
    // row that must prove "nothing was reported" therefore has to say kUntouched; leaving the
    // field out proves nothing.
    ULONG out1 = kUnchecked;
    ULONG out2 = kUnchecked;
    After after[2];
};

// The word expected after GmReadTraceFlag: the word before the call, the registry's bits and the
// defaults, all ORed. With DD_TRACE_FLAGS at 0x0DDB004E, as the message test below expects it,
// registry bits 0x02240000 give 0x0FFF004E, and registry bits 0 give the defaults alone, since
// they already contain kBaseWord.
constexpr ULONG kFlagWord(ULONG registryBits) {
    return kBaseWord | registryBits | DD_TRACE_FLAGS;
}

// clang-format off
const RegistryCase kCases[] = {
    // GmRegGetDword: the place changes only on success.
    {.label = "RegGetDword_ReadsDword", .stored = {{Key::Service, u"Probe", REG_DWORD, 17}},
     .call = Call::RegGetDword, .name = u"Probe", .out1 = 17},
    {.label = "RegGetDword_AbsentLeavesPlace", .call = Call::RegGetDword, .name = u"Probe",
     .outcome = Outcome::Fails, .out1 = kUntouched},
    {.label = "RegGetDword_TextLeavesPlace", .stored = {{Key::Service, u"Probe", REG_SZ, 17}},
     .call = Call::RegGetDword, .name = u"Probe", .outcome = Outcome::Fails, .out1 = kUntouched},
    {.label = "RegGetDword_NoPath", .call = Call::RegGetDword, .name = u"Probe", .noPath = true,
     .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER, .out1 = kUntouched},

    // GmRegSetDword
    {.label = "RegSetDword_Writes", .call = Call::RegSetDword, .name = u"Probe", .in1 = 0x12345678,
     .after = {{Key::Service, u"Probe", true, 0x12345678}}},
    {.label = "RegSetDword_NoPath", .call = Call::RegSetDword, .name = u"Probe", .in1 = 1, .noPath = true,
     .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER},
    {.label = "RegSetDword_WriteFailureReachesCaller", .call = Call::RegSetDword, .name = u"Probe", .in1 = 1,
     .failWrites = 1, .outcome = Outcome::Is, .status = STATUS_INSUFFICIENT_RESOURCES,
     .after = {{Key::Service, u"Probe", false}}},

    // "SVCDelay": 0 when absent; a disk takes nothing above 998.
    {.label = "RetryDelay_AbsentIsZero", .call = Call::GetRetryDelay, .outcome = Outcome::Fails, .out1 = 0},
    {.label = "RetryDelay_TextIsZero", .stored = {{Key::Service, u"SVCDelay", REG_SZ, 40}},
     .call = Call::GetRetryDelay, .outcome = Outcome::Fails, .out1 = 0},
    {.label = "RetryDelay_998Read", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 998}},
     .call = Call::GetRetryDelay, .out1 = 998},
    {.label = "RetryDelay_999ReadAsStored", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 999}},
     .call = Call::GetRetryDelay, .out1 = 999},
    {.label = "DiskRetryDelay_998Stays", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 998}},
     .call = Call::DiskRetryDelay, .out1 = 998},
    {.label = "DiskRetryDelay_999BecomesZero", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 999}},
     .call = Call::DiskRetryDelay, .out1 = 0},
    {.label = "DiskRetryDelay_AbsentIsZero", .call = Call::DiskRetryDelay, .outcome = Outcome::Fails, .out1 = 0},

    // Product ids: the first row whose product text the id begins with.
    {.label = "Product_ZQMXUsesFirstRow", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 40}},
     .call = Call::GetRetryDelay, .product = "ZQMX", .out1 = 40},
    {.label = "Product_KT58800WithSuffix", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 40}},
     .call = Call::GetRetryDelay, .product = "KT58800 FC", .out1 = 40},
    {.label = "Product_ZQFitsNoRow", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 40}},
     .call = Call::GetRetryDelay, .product = "ZQ", .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER,
     .out1 = kUntouched},
    {.label = "Product_EmptyFitsNoRow", .call = Call::GetRetryDelay, .product = "",
     .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER, .out1 = kUntouched},
    {.label = "Product_EndRowIsNoRow", .call = Call::GetRetryDelay, .product = "xxxx",
     .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER, .out1 = kUntouched},
    {.label = "Product_LowerCaseFitsNoRow", .call = Call::GetRetryDelay, .product = "zqm",
     .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER, .out1 = kUntouched},
    {.label = "Product_ZQSetChangesNothing", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 40}},
     .call = Call::SetRetryDelay, .product = "ZQ", .in1 = 7, .outcome = Outcome::Is,
     .status = STATUS_INVALID_PARAMETER, .after = {{Key::Service, u"SVCDelay", true, 40}}},
    {.label = "Product_ZQRepeatReportsNothing", .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}},
     .call = Call::GetRepeat, .product = "ZQ", .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER,
     .out1 = kUntouched, .out2 = kUntouched},
    {.label = "Product_ZQSetRepeatChangesNothing", .call = Call::SetRepeat, .product = "ZQ", .in1 = 4, .in2 = 4,
     .outcome = Outcome::Is, .status = STATUS_INVALID_PARAMETER,
     .after = {{Key::Service, u"RepeatError", false}, {Key::Service, u"RepeatInterval", false}}},

    // GmSetRetryDelay
    {.label = "SetRetryDelay_Writes", .call = Call::SetRetryDelay, .in1 = 250,
     .after = {{Key::Service, u"SVCDelay", true, 250}}},
    {.label = "SetRetryDelay_WriteFailureReachesCaller", .stored = {{Key::Service, u"SVCDelay", REG_DWORD, 40}},
     .call = Call::SetRetryDelay, .in1 = 250, .failWrites = 1, .outcome = Outcome::Is,
     .status = STATUS_INSUFFICIENT_RESOURCES, .after = {{Key::Service, u"SVCDelay", true, 40}}},

    // "RepeatError" 3 to 10 and "RepeatInterval" 1 to 30, anything else 5; the
    // status is the interval read's.
    {.label = "Repeat_Error2ReadsAs5",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 2}, {Key::Service, u"RepeatInterval", REG_DWORD, 9}},
     .call = Call::GetRepeat, .out1 = 5, .out2 = 9},
    {.label = "Repeat_Error3Kept",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 3}, {Key::Service, u"RepeatInterval", REG_DWORD, 9}},
     .call = Call::GetRepeat, .out1 = 3, .out2 = 9},
    {.label = "Repeat_Error10Kept",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 10}, {Key::Service, u"RepeatInterval", REG_DWORD, 9}},
     .call = Call::GetRepeat, .out1 = 10, .out2 = 9},
    {.label = "Repeat_Error11ReadsAs5",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 11}, {Key::Service, u"RepeatInterval", REG_DWORD, 9}},
     .call = Call::GetRepeat, .out1 = 5, .out2 = 9},
    {.label = "Repeat_Interval0ReadsAs5",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}, {Key::Service, u"RepeatInterval", REG_DWORD, 0}},
     .call = Call::GetRepeat, .out1 = 4, .out2 = 5},
    {.label = "Repeat_Interval1Kept",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}, {Key::Service, u"RepeatInterval", REG_DWORD, 1}},
     .call = Call::GetRepeat, .out1 = 4, .out2 = 1},
    {.label = "Repeat_Interval30Kept",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}, {Key::Service, u"RepeatInterval", REG_DWORD, 30}},
     .call = Call::GetRepeat, .out1 = 4, .out2 = 30},
    {.label = "Repeat_Interval31ReadsAs5",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}, {Key::Service, u"RepeatInterval", REG_DWORD, 31}},
     .call = Call::GetRepeat, .out1 = 4, .out2 = 5},
    {.label = "Repeat_BothAbsentRead5And5", .call = Call::GetRepeat, .outcome = Outcome::Fails, .out1 = 5,
     .out2 = 5},
    {.label = "Repeat_IntervalAbsentFailsTheCall", .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}},
     .call = Call::GetRepeat, .outcome = Outcome::Fails, .out1 = 4, .out2 = 5},
    {.label = "Repeat_ErrorAbsentDoesNotFailTheCall", .stored = {{Key::Service, u"RepeatInterval", REG_DWORD, 9}},
     .call = Call::GetRepeat, .out1 = 5, .out2 = 9},
    {.label = "Repeat_TextValuesRead5And5",
     .stored = {{Key::Service, u"RepeatError", REG_SZ, 4}, {Key::Service, u"RepeatInterval", REG_SZ, 9}},
     .call = Call::GetRepeat, .outcome = Outcome::Fails, .out1 = 5, .out2 = 5},

    // GmSetRepeatError: 99999 leaves a value alone; the result is the last
    // write's status, 0 when nothing was written.
    {.label = "SetRepeat_Unchanged99999AndIntervalWritesOnlyInterval",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}}, .call = Call::SetRepeat, .in1 = 99999, .in2 = 7,
     .after = {{Key::Service, u"RepeatError", true, 4}, {Key::Service, u"RepeatInterval", true, 7}}},
    {.label = "SetRepeat_Unchanged99999OnEmptyKeyWritesOnlyInterval", .call = Call::SetRepeat, .in1 = 99999,
     .in2 = 7, .after = {{Key::Service, u"RepeatError", false}, {Key::Service, u"RepeatInterval", true, 7}}},
    {.label = "SetRepeat_IntervalUnchangedWritesOnlyError", .call = Call::SetRepeat, .in1 = 6, .in2 = 99999,
     .after = {{Key::Service, u"RepeatError", true, 6}, {Key::Service, u"RepeatInterval", false}}},
    {.label = "SetRepeat_WritesBoth", .call = Call::SetRepeat, .in1 = 6, .in2 = 20,
     .after = {{Key::Service, u"RepeatError", true, 6}, {Key::Service, u"RepeatInterval", true, 20}}},
    {.label = "SetRepeat_BothUnchangedWritesNothingAndSucceeds",
     .stored = {{Key::Service, u"RepeatError", REG_DWORD, 4}, {Key::Service, u"RepeatInterval", REG_DWORD, 6}},
     .call = Call::SetRepeat, .in1 = 99999, .in2 = 99999, .failWrites = 2, .outcome = Outcome::Is,
     .status = STATUS_SUCCESS,
     .after = {{Key::Service, u"RepeatError", true, 4}, {Key::Service, u"RepeatInterval", true, 6}}},
    {.label = "SetRepeat_ResultIsTheLastWrite", .call = Call::SetRepeat, .in1 = 6, .in2 = 20, .failWrites = 1,
     .outcome = Outcome::Is, .status = STATUS_SUCCESS,
     .after = {{Key::Service, u"RepeatError", false}, {Key::Service, u"RepeatInterval", true, 20}}},
    {.label = "SetRepeat_IntervalWriteFailureReachesCaller", .call = Call::SetRepeat, .in1 = 99999, .in2 = 20,
     .failWrites = 1, .outcome = Outcome::Is, .status = STATUS_INSUFFICIENT_RESOURCES,
     .after = {{Key::Service, u"RepeatInterval", false}}},
    {.label = "SetRepeat_ValuesAreNotClamped", .call = Call::SetRepeat, .in1 = 2, .in2 = 31,
     .after = {{Key::Service, u"RepeatError", true, 2}, {Key::Service, u"RepeatInterval", true, 31}}},

    // "T2Delay": 6000 unless read; no range check.
    {.label = "T2Delay_AbsentKeeps6000", .call = Call::ReadT2Delay, .outcome = Outcome::Fails, .out1 = 6000},
    {.label = "T2Delay_Read", .stored = {{Key::Service, u"T2Delay", REG_DWORD, 2500}}, .call = Call::ReadT2Delay,
     .out1 = 2500},
    {.label = "T2Delay_ZeroTaken", .stored = {{Key::Service, u"T2Delay", REG_DWORD, 0}}, .call = Call::ReadT2Delay,
     .out1 = 0},
    {.label = "T2Delay_LargeTaken", .stored = {{Key::Service, u"T2Delay", REG_DWORD, 600000}},
     .call = Call::ReadT2Delay, .out1 = 600000},
    {.label = "T2Delay_TextKeeps6000", .stored = {{Key::Service, u"T2Delay", REG_SZ, 2500}},
     .call = Call::ReadT2Delay, .outcome = Outcome::Fails, .out1 = 6000},
    {.label = "T2Delay_NoPathCopy", .stored = {{Key::Service, u"T2Delay", REG_DWORD, 2500}},
     .call = Call::ReadT2Delay, .noPath = true, .outcome = Outcome::Is, .status = STATUS_UNSUCCESSFUL,
     .out1 = 6000},

    // "traceflag": ORed in with DD_TRACE_FLAGS; success only when not 0.
    {.label = "TraceFlag_ValueOredIn", .stored = {{Key::Service, u"traceflag", REG_DWORD, 0x02240000}},
     .call = Call::ReadTraceFlag, .out1 = kFlagWord(0x02240000)},
    {.label = "TraceFlag_ZeroAddsOnlyDefaultsAndFails", .stored = {{Key::Service, u"traceflag", REG_DWORD, 0}},
     .call = Call::ReadTraceFlag, .outcome = Outcome::Fails, .out1 = kFlagWord(0)},
    {.label = "TraceFlag_AbsentAddsOnlyDefaultsAndFails", .call = Call::ReadTraceFlag, .outcome = Outcome::Fails,
     .out1 = kFlagWord(0)},
    {.label = "TraceFlag_TextAddsOnlyDefaultsAndFails", .stored = {{Key::Service, u"traceflag", REG_SZ, 1}},
     .call = Call::ReadTraceFlag, .outcome = Outcome::Fails, .out1 = kFlagWord(0)},
    {.label = "TraceFlag_NoPathCopyChangesNothing", .stored = {{Key::Service, u"traceflag", REG_DWORD, 0x40000}},
     .call = Call::ReadTraceFlag, .noPath = true, .outcome = Outcome::Is, .status = STATUS_UNSUCCESSFUL,
     .out1 = kBaseWord},

    // "TraceMask": replaces the word when read.
    {.label = "TraceMask_Replaces", .stored = {{Key::Service, u"TraceMask", REG_DWORD, 0x0DDB004F}},
     .call = Call::ReadTraceMask, .out1 = 0x0DDB004F},
    {.label = "TraceMask_EqualKeeps", .stored = {{Key::Service, u"TraceMask", REG_DWORD, kBaseWord}},
     .call = Call::ReadTraceMask, .out1 = kBaseWord},
    {.label = "TraceMask_ZeroReplaces", .stored = {{Key::Service, u"TraceMask", REG_DWORD, 0}},
     .call = Call::ReadTraceMask, .out1 = 0},
    {.label = "TraceMask_AbsentKeeps", .call = Call::ReadTraceMask, .outcome = Outcome::Fails, .out1 = kBaseWord},
    {.label = "TraceMask_TextKeeps", .stored = {{Key::Service, u"TraceMask", REG_SZ, 1}},
     .call = Call::ReadTraceMask, .outcome = Outcome::Fails, .out1 = kBaseWord},

    // A disk's kept policy under "Parameters\Policies".
    {.label = "Policy_NoKeysCreatesPolicies", .call = Call::GetPolicy, .name = u"SERIAL0001", .out1 = 0,
     .out2 = kUntouched, .after = {{Key::Policies, NULL, true}, {Key::Policies, u"SERIAL0001", false}}},
    {.label = "Policy_NoPoliciesKeyCreatesIt", .stored = {{Key::Parameters, NULL}}, .call = Call::GetPolicy,
     .name = u"SERIAL0001", .out1 = 0, .out2 = kUntouched,
     .after = {{Key::Policies, NULL, true}, {Key::Policies, u"SERIAL0001", false}}},
    {.label = "Policy_CreateFailureReachesCaller", .stored = {{Key::Parameters, NULL}}, .call = Call::GetPolicy,
     .name = u"SERIAL0001", .failWrites = 1, .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched,
     .after = {{Key::Policies, NULL, false}}},
    {.label = "Policy_ValueAbsent", .stored = {{Key::Policies, NULL}}, .call = Call::GetPolicy,
     .name = u"SERIAL0001", .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched},
    {.label = "Policy_Found", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, DD_LB_LEAST_QUEUE_DEPTH}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .out1 = 1, .out2 = DD_LB_LEAST_QUEUE_DEPTH},
    {.label = "Policy_FoundLowest", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, DD_LB_ROUND_ROBIN}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .out1 = 1, .out2 = DD_LB_ROUND_ROBIN},
    {.label = "Policy_FoundSubset", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, DD_LB_ROUND_ROBIN_SUB_SET}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .out1 = 1, .out2 = DD_LB_ROUND_ROBIN_SUB_SET},
    {.label = "Policy_FoundFixedPath", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, DD_LB_FIXED_PATH}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .out1 = 1, .out2 = DD_LB_FIXED_PATH},
    {.label = "Policy_OtherSerialNotFound", .stored = {{Key::Policies, u"SERIAL0002", REG_DWORD, 2}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched},
    {.label = "Policy_ZeroIsAbsent", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, 0}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched,
     .after = {{Key::Policies, u"SERIAL0001", true, 0}}},
    {.label = "Policy_TenIsAbsent", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, 10}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched},
    {.label = "Policy_TwelveIsAbsent", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, 12}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched},
    {.label = "Policy_HugeIsAbsent", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, 0xFFFFFFFF}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched},
    {.label = "Policy_TextIsAbsent", .stored = {{Key::Policies, u"SERIAL0001", REG_SZ, 3}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .outcome = Outcome::Fails, .out1 = 0, .out2 = kUntouched},
    {.label = "Policy_NoPoliciesPath", .stored = {{Key::Policies, u"SERIAL0001", REG_DWORD, 3}},
     .call = Call::GetPolicy, .name = u"SERIAL0001", .noPath = true, .outcome = Outcome::Is,
     .status = STATUS_UNSUCCESSFUL, .out1 = 0, .out2 = kUntouched},
};
// clang-format on

class RegistryTest : public driver_test::MachineTest {
protected:
    // The base fixture runs first. A fatal failure inside it would end only that function, so the
    // wrapper makes this one return too, and the driver globals are not touched on a machine that
    // was not set up.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MachineTest::SetUp());
        SetTraceFlags(kBaseWord);
        // gT2Delay is a global that outlives a test. Rows such as T2Delay_AbsentKeeps6000 expect a
        // failed read to leave the default in place, which holds only if the default is there at
        // the start.
        gT2Delay = GM_T2_DELAY_DEFAULT;
    }

    // Puts the default back before the base fixture is torn down, so a value read by one test does
    // not stay in the global for a test of another fixture. SetUp sets the trace word again for
    // the next test here.
    void TearDown() override {
        gT2Delay = GM_T2_DELAY_DEFAULT;
        MachineTest::TearDown();
    }

    // Writes one entry into the test registry, making its key on the way. Table rows come through
    // here, and single tests call it with a braced Stored. An entry with a key and no name stops
    // once the key exists, which is how a row sets up "key present, value absent".
    static void Store(const Stored& stored) {
        if (stored.key == Key::None)
            return;
        // Parents first: Policies lives under Parameters.
        if (stored.key == Key::Policies)
            MakeKey(kParametersKey);
        // Rows with two values under the service key pass here twice for the same key, so MakeKey
        // has to accept a key that already exists.
        MakeKey(KeyPath(stored.key));
        if (stored.name == NULL)
            return;
        // REG_SZ is for the rows that check a value of the wrong type: 17 is stored as the text
        // "17", and a DWORD read must refuse it. Any other type is stored as a DWORD.
        if (stored.type == REG_SZ)
            StoreText(KeyPath(stored.key), stored.name, stored.value);
        else
            StoreDword(KeyPath(stored.key), stored.name, stored.value);
    }
};

// The table-driven fixture. Each row is a test of its own with its own SetUp and TearDown, so rows
// can be reordered or run alone.
class RegistryEdgeTest : public RegistryTest, public ::testing::WithParamInterface<RegistryCase> {};

// Makes the row's one call and returns its status unchanged. Routines that report through a global
// get that global copied into out1 after the call, so the caller can compare all routines in the
// same way. The caller poisons both places first; a case that does not write one leaves the poison
// visible.
NTSTATUS RunCall(const RegistryCase& c, ULONG* out1, ULONG* out2) {
    PCWSTR path = c.noPath ? NULL : kServiceKey;
    switch (c.call) {
    case Call::RegGetDword:
        return GmRegGetDword(path, c.name, out1);
    // GmRegSetDword takes the value by pointer, and the row is const, so it gets a local copy.
    case Call::RegSetDword: {
        ULONG value = c.in1;
        return GmRegSetDword(path, c.name, &value);
    }
    case Call::GetRetryDelay:
        return GmGetRetryDelay(c.product, out1);
    // Two steps: the read reports the stored value, then the limit is applied to it. A stored 999
    // is read as 999 and becomes 0, while 998 passes through. When the value is absent the read
    // has already put 0 in the place, and 0 stays 0.
    case Call::DiskRetryDelay: {
        NTSTATUS status = GmGetRetryDelay(c.product, out1);
        *out1 = GmEffectiveRetryDelay(*out1);
        // The status is the read's, so an absent value still fails the call although the delay is
        // a usable 0.
        return status;
    }
    case Call::SetRetryDelay:
        return GmSetRetryDelay(c.product, c.in1);
    case Call::GetRepeat:
        return GmGetRepeatError(c.product, out1, out2);
    case Call::SetRepeat:
        return GmSetRepeatError(c.product, c.in1, c.in2);
    // The global is copied even when the read fails. That is what lets a failing row check that
    // 6000 survived.
    case Call::ReadT2Delay: {
        NTSTATUS status = GmReadT2Delay(path);
        *out1 = gT2Delay;
        return status;
    }
    // The word is copied out on failure too, because a failed read still ORs in the defaults,
    // while a missing path leaves the word as it was. The rows tell the two apart by out1.
    case Call::ReadTraceFlag: {
        NTSTATUS status = GmReadTraceFlag(path);
        *out1 = (ULONG)ReadNoFence(&gGmTraceFlags);
        return status;
    }
    // This routine takes a counted UNICODE_STRING, not a plain string, so the path is wrapped
    // here. RtlInitUnicodeString copies nothing; the structure points at kServiceKey.
    case Call::ReadTraceMask: {
        UNICODE_STRING registryPath;
        RtlInitUnicodeString(&registryPath, kServiceKey);
        NTSTATUS status = GmReadTraceMask(&registryPath);
        *out1 = (ULONG)ReadNoFence(&gGmTraceFlags);
        return status;
    }
    // noPath removes the Policies path but keeps the Parameters path, so the row checks the
    // refusal of that one argument.
    case Call::GetPolicy:
        return GmGetPolicyValue(c.noPath ? NULL : kPoliciesKey, kParametersKey, c.name, out1, out2);
    }
    // Reached only when no case matched. It lies outside the switch so that the switch can go
    // without a default label.
    return STATUS_NOT_IMPLEMENTED;
}

// Runs one row in a fixed order: store, arm write failures, call, disarm, compare status and
// outputs, then read the registry back.
TEST_P(RegistryEdgeTest, ReportsAndLeaves) {
    const RegistryCase& c = GetParam();
    for (const Stored& stored : c.stored)
        ASSERT_NO_FATAL_FAILURE(Store(stored));
    // Armed after the values are stored, or the setup's own writes would use up the failures. The
    // count covers the next writes in order: with 1 armed, SetRepeat of 6 and 20 loses the
    // RepeatError write, the RepeatInterval write goes through, and the call reports success.
    if (c.failWrites != 0)
        simk::FailRegistryWrites(c.failWrites);

    // Poisoned so that a place the routine skipped can be told from one it set to 0.
    ULONG out1 = kUntouched;
    ULONG out2 = kUntouched;
    NTSTATUS status = RunCall(c, &out1, &out2);
    // Some rows arm failures that the call does not use up; SetRepeat with 99999 twice arms 2 and
    // writes nothing. Whatever is left must be cleared here, or it would hit a later write.
    simk::FailRegistryWrites(0);

    switch (c.outcome) {
    case Outcome::Succeeds:
        EXPECT_TRUE(NT_SUCCESS(status)) << std::hex << status;
        break;
    case Outcome::Fails:
        EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
        break;
    case Outcome::Is:
        EXPECT_EQ(c.status, status) << std::hex << status;
        break;
    }
    // The test is on the expected value, not on the one received, so a row opts out explicitly and
    // an unexpected result cannot switch the check off.
    if (c.out1 != kUnchecked) {
        EXPECT_EQ(c.out1, out1) << std::hex << "first output " << out1;
    }
    if (c.out2 != kUnchecked) {
        EXPECT_EQ(c.out2, out2) << std::hex << "second output " << out2;
    }

    for (const After& after : c.after) {
        // An unused slot. KeyPath would give NULL for it.
        if (after.key == Key::None)
            continue;
        // No name means the key itself is the subject, as in the rows that check whether Policies
        // was created.
        if (after.name == NULL) {
            EXPECT_EQ(after.present, KeyExists(KeyPath(after.key)));
            continue;
        }
        ULONG value = kUntouched;
        bool present = ReadBack(KeyPath(after.key), after.name, &value);
        EXPECT_EQ(after.present, present);
        // If presence differs, the line above has already reported it, and value may hold nothing
        // but the poison. Comparing it then would add a misleading second failure.
        if (after.present && present) {
            EXPECT_EQ(after.value, value);
        }
    }
}

// The label becomes the last part of the test name, as in
// Table/RegistryEdgeTest.ReportsAndLeaves/RegGetDword_ReadsDword. GoogleTest wants such names
// unique and made of letters, digits and underscores, so a new row needs a label that keeps to
// this.
INSTANTIATE_TEST_SUITE_P(Table, RegistryEdgeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RegistryCase>& row) { return row.param.label; });

// ---------------------------------------------------------------------------
// Behaviour beyond one call

// Trace output through the debugger: the category bits given and the
// platform output, which prints every message at once.
void TraceTo(ULONG categories) {
    // Replaces the whole word instead of adding to it, so categories set earlier, including
    // kBaseWord, are off unless they are given again.
    InterlockedExchange(&gGmTraceFlags, (LONG)(categories | DD_TRACE_PLATFORM));
    // Taking the output also empties it. Messages from the setup are dropped here, and the next
    // take returns only what the call under test printed.
    simk::TakeDbgPrint();
}

// 10 is the gap in the accepted range of 1 to 9 and 11, so it shows that a value between two valid
// ones is refused and named in the message.
TEST_F(RegistryTest, PolicyOutOfRangeIsTracedAsLoadError) {
    Store({Key::Policies, u"SERIAL0001", REG_DWORD, 10});
    TraceTo(DL_LOAD_ERR);
    // Starts at 1 so that the 0 expected below proves the routine wrote it.
    ULONG found = 1;
    ULONG policy = kUntouched;
    GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy);
    EXPECT_EQ(0u, found);
    EXPECT_EQ(kUntouched, policy);
    EXPECT_TRUE(
        Printed(simk::TakeDbgPrint(), "policy 10 in registry is not a load-balance policy, ignored."));
}

TEST_F(RegistryTest, PolicyOutOfRangeIsNotTracedWithLoadErrorsOff) {
    Store({Key::Policies, u"SERIAL0001", REG_DWORD, 10});
    // Bits 16 to 27 except DL_LOAD_ERR. With the neighbouring categories on, silence shows that
    // the message depends on DL_LOAD_ERR alone among them. The value must still be ignored:
    // tracing has no say in the result.
    TraceTo(0x0FFF0000 & ~DL_LOAD_ERR);
    ULONG found = 1;
    ULONG policy = kUntouched;
    GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy);
    EXPECT_EQ(0u, found);
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "not a load-balance policy"));
}

// Covers two different failures that both leave no policy: the keys cannot be made, or the keys
// are there and the value is not. Their messages differ, so a trace shows which one happened.
TEST_F(RegistryTest, PolicyValueMissingAndKeyCreationAreTraced) {
    TraceTo(DL_LOAD_ERR);
    ULONG found = 1;
    ULONG policy = 0;
    // Neither Parameters nor Policies exists at this point, so two failures are armed. The table
    // row that starts with Parameters in place arms one.
    simk::FailRegistryWrites(2);
    GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy);
    // Needed before the MakeKey calls below, which write to the same registry.
    simk::FailRegistryWrites(0);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Unable to create Policies keys"));

    // With both keys present the routine has nothing to create and goes on to the value query,
    // which is the second failure wanted here.
    MakeKey(kParametersKey);
    MakeKey(kPoliciesKey);
    GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Unable to acquire registry value"));
}

// A missing path is reported under DL_IO_ERR, not under DL_LOAD_ERR like the other policy
// messages. The found flag is cleared even though the call is refused, so a caller that checks the
// flag alone does not take a policy.
TEST_F(RegistryTest, PolicyWithoutPathIsTracedAsIoError) {
    TraceTo(DL_IO_ERR);
    ULONG found = 1;
    ULONG policy = 0;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, GmGetPolicyValue(NULL, kParametersKey, u"SERIAL0001", &found, &policy));
    EXPECT_EQ(0u, found);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Invalid Registry buffer for LBQuery"));
}

// The first disk of a model on this host: nothing kept, so the model's
// default is written under its serial number and found the next time.
TEST_F(RegistryTest, FirstDiskKeepsTheModelDefaultPolicy) {
    // Nonzero at the start, so the assertion after the search shows that the routine cleared it.
    // The search also creates the Policies key, and the default is written under that key further
    // down.
    ULONG found = 1;
    ULONG policy = 0;
    GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy);
    ASSERT_EQ(0u, found);

    PCGM_MODEL_SETTINGS model = GmModelSettings(GmFindModelRow(DD_MODEL_ZQM));
    ASSERT_NE(nullptr, model);
    // A local copy, because the model row is reached through a pointer to const and GmRegSetDword
    // takes the address of a plain ULONG.
    ULONG defaultPolicy = model->DefaultPolicy;
    ASSERT_EQ(STATUS_SUCCESS, GmRegSetDword(kPoliciesKey, u"SERIAL0001", &defaultPolicy));

    // Cleared so that the value checked at the end must come from the registry.
    policy = 0;
    EXPECT_EQ(STATUS_SUCCESS, GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy));
    EXPECT_EQ(1u, found);
    // Compared with the named policy and not with defaultPolicy, so the test also fails when the
    // default in the model's row is changed.
    EXPECT_EQ((ULONG)DD_LB_LEAST_IO_AND_WEIGHT, policy);
}

// A kept policy survives the next search: "Policies" is opened, not made
// again, and another disk's value is left alone.
TEST_F(RegistryTest, PolicyKeyCreationKeepsOtherDisks) {
    ULONG found = 0;
    ULONG policy = 0;
    // The first search makes the Policies key, which gives the other disk's value a place to be
    // stored.
    GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy);
    StoreDword(kPoliciesKey, u"SERIAL0002", DD_LB_FAILOVER_ONLY);
    // The second search finds the key present. If it replaced the key, SERIAL0002 would be gone
    // and the last three checks would fail.
    GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0001", &found, &policy);
    EXPECT_EQ(0u, found);
    EXPECT_EQ(STATUS_SUCCESS, GmGetPolicyValue(kPoliciesKey, kParametersKey, u"SERIAL0002", &found, &policy));
    EXPECT_EQ(1u, found);
    EXPECT_EQ((ULONG)DD_LB_FAILOVER_ONLY, policy);
}

// Walks 0 to 12 to cover both ends and the gap. For 10 the condition is false because of policy !=
// 10, for 11 it is true, and for 0 and 12 it is false at the ends. Comparing with TRUE also
// requires the routine to return exactly TRUE, not just something nonzero.
TEST_F(RegistryTest, DiskPoliciesAreOneToNineAndEleven) {
    for (ULONG policy = 0; policy <= 12; policy++)
        EXPECT_EQ(policy >= 1 && policy != 10 && policy <= 11, GmIsDiskPolicy(policy) == TRUE) << policy;
    // The largest ULONG catches a range check done with signed numbers, where it would turn into
    // -1.
    EXPECT_FALSE(GmIsDiskPolicy(0xFFFFFFFF));
}

// A mask equal to the current word still counts as read and succeeds; it just prints nothing. A
// differing mask is announced and takes effect.
TEST_F(RegistryTest, TraceMaskPrintsOnlyWhenItChangesTheWord) {
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, kServiceKey);

    StoreDword(kServiceKey, u"TraceMask", kBaseWord);
    // Drops whatever was printed before, so the silence checked below is that of the one call.
    simk::TakeDbgPrint();
    EXPECT_EQ(STATUS_SUCCESS, GmReadTraceMask(&registryPath));
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "Set trace flags"));

    StoreDword(kServiceKey, u"TraceMask", 0x0DDB004F);
    EXPECT_EQ(STATUS_SUCCESS, GmReadTraceMask(&registryPath));
    // The word is printed as eight lower-case hex digits with leading zeros, so 0x0DDB004F appears
    // as 0ddb004f.
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Set trace flags to 0ddb004f.\n"));
    EXPECT_EQ(0x0DDB004F, ReadNoFence(&gGmTraceFlags));
}

// DriverEntry's path is a counted string; nothing says a NUL follows it.
TEST_F(RegistryTest, TraceMaskReadsThroughAnUnterminatedPath) {
    StoreDword(kServiceKey, u"TraceMask", 0x0DDB0001);
    // In the buffer the path is followed directly by a backslash and more text. A routine that ran
    // on to the NUL would look for TraceMask under a subkey named Junk, which this test does not
    // create, and would fail.
    std::u16string text = std::u16string(kServiceKey) + u"\\Junk";
    UNICODE_STRING registryPath;
    registryPath.Buffer = text.data();
    // Length counts bytes, not characters, hence the factor sizeof(WCHAR). It stops before the
    // added text.
    registryPath.Length = (USHORT)(std::char_traits<char16_t>::length(kServiceKey) * sizeof(WCHAR));
    // Equal to Length, so the string claims no room for a terminator. The routine has to make its
    // own terminated copy if it needs one. text must stay alive through the call because Buffer
    // points into it.
    registryPath.MaximumLength = registryPath.Length;
    EXPECT_EQ(STATUS_SUCCESS, GmReadTraceMask(&registryPath));
    EXPECT_EQ(0x0DDB0001, ReadNoFence(&gGmTraceFlags));
}

TEST_F(RegistryTest, TraceFlagMessages) {
    StoreDword(kServiceKey, u"traceflag", 0x40000);
    TraceTo(DL_LOAD_TRC);
    ASSERT_EQ(STATUS_SUCCESS, GmReadTraceFlag(kServiceKey));
    std::string text = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(text, ") traceflag 40000 status 0")) << text;
    // The new word is the OR of the other three: 10002 is the word set by TraceTo, and both its
    // bits are already in ddb004e. Adding 40000 turns the digit b into f, which gives ddf004e.
    EXPECT_TRUE(Printed(text, "old traceflag 10002, registry traceflag 40000, new traceflag ddf004e, "
                              "DD_TRACE_FLAGS ddb004e"))
        << text;

    // The successful read above left many more bits in the word, so it is set back before the
    // second case, which also empties the output.
    TraceTo(DL_LOAD_TRC);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, GmReadTraceFlag(NULL));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), ") insufficient memory."));
}

TEST_F(RegistryTest, TraceFlagReadFailureIsTraced) {
    TraceTo(DL_LOAD_TRC);
    EXPECT_FALSE(NT_SUCCESS(GmReadTraceFlag(kServiceKey)));
    // The value is absent, so traceflag prints as 0. The expected text stops after the first
    // status digit: error codes of NTSTATUS begin with hex c, and the exact code is left open.
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), ") registry read failed traceflag 0 status c"));
}

TEST_F(RegistryTest, T2DelayMessages) {
    StoreDword(kServiceKey, u"T2Delay", 3000);
    TraceTo(DL_LOAD_TRC);
    ASSERT_EQ(STATUS_SUCCESS, GmReadT2Delay(kServiceKey));
    // The space and the line feed belong to the message; without them a longer status that begins
    // with 0 would also match.
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), ") status 0 \n"));
    // A missing path leaves the last good delay alone. At the end gT2Delay is still the 3000 read
    // before, not the default of 6000.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, GmReadT2Delay(NULL));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "GmReadT2Delay("));
    EXPECT_EQ(3000u, gT2Delay);
}

// The generic read reports a failed query under DL_CFG_ERR. As in the trace flag test, only the
// leading c of the status is fixed.
TEST_F(RegistryTest, FailedQueryIsTracedAsConfigurationError) {
    TraceTo(DL_CFG_ERR);
    ULONG value = 0;
    EXPECT_FALSE(NT_SUCCESS(GmRegGetDword(kServiceKey, u"Absent", &value)));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "GmRegGetDword - RtlQueryRegistryValues FAILED, status c"));
}

// The messages quote the product id as the caller passed it, not the text of the row it matched:
// ZQMX uses the ZQM row and is still printed as ZQMX. The output of all four calls is taken once
// and searched for each message.
TEST_F(RegistryTest, TunableMessagesNameTheProduct) {
    StoreDword(kServiceKey, u"SVCDelay", 40);
    // 4 and 12 lie inside the accepted ranges of 3 to 10 and 1 to 30, so the messages show them as
    // stored and not as the fallback 5.
    StoreDword(kServiceKey, u"RepeatError", 4);
    StoreDword(kServiceKey, u"RepeatInterval", 12);
    TraceTo(DL_CFG_DETAIL);
    ULONG delay = 0;
    ULONG repeatError = 0;
    ULONG repeatInterval = 0;
    GmGetRetryDelay("ZQMX", &delay);
    GmGetRepeatError("KT58800", &repeatError, &repeatInterval);
    GmSetRetryDelay("ZQM", 41);
    // 99999 skips the interval, so no interval write takes place and the last check expects no
    // message from it.
    GmSetRepeatError("ZQM", 6, 99999);
    std::string text = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(text, ") in registry prod_id=ZQMX, delay=40, status=0 ")) << text;
    EXPECT_TRUE(Printed(text, ") prod_id=KT58800, RepeatError=4, status=0 ")) << text;
    EXPECT_TRUE(Printed(text, ") prod_id=KT58800, RepeatInterval=12, status=0 ")) << text;
    EXPECT_TRUE(Printed(text, ") in registry prod_id=ZQM, delay=41, status=0")) << text;
    EXPECT_TRUE(Printed(text, ") set in registry prod_id=ZQM, RepeatError=6, status=0")) << text;
    EXPECT_FALSE(Printed(text, "GmSetRepeatInterval")) << text;
}

// Until the load path has set the service key the tunables cannot be read or
// written; nothing is touched.
TEST_F(RegistryTest, TunablesWithoutServiceKeyFail) {
    gGmServiceKeyPath = NULL;
    ULONG delay = kUntouched;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmGetRetryDelay("ZQM", &delay));
    // The product was recognised, so the place is cleared before the read fails. This differs from
    // an unknown product, where the table rows expect the place to keep its poison.
    EXPECT_EQ(0u, delay);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmSetRetryDelay("ZQM", 5));
    // Both values are marked unchanged, so nothing is written, the missing key path does not
    // matter and the result is 0.
    EXPECT_EQ(STATUS_SUCCESS, GmSetRepeatError("ZQM", 99999, 99999));
}

// 998 is the last delay a disk takes. Anything above turns into 0 and is not cut down to 998, so
// 999 means no delay at all.
TEST_F(RegistryTest, EffectiveRetryDelayBoundary) {
    EXPECT_EQ(0u, GmEffectiveRetryDelay(0));
    EXPECT_EQ(1u, GmEffectiveRetryDelay(1));
    EXPECT_EQ(998u, GmEffectiveRetryDelay(998));
    EXPECT_EQ(0u, GmEffectiveRetryDelay(999));
    EXPECT_EQ(0u, GmEffectiveRetryDelay(0xFFFFFFFF));
}

// The table rows write 6000 as a number while SetUp uses the constant. This check ties the two
// together.
TEST_F(RegistryTest, T2DelayStartsAt6000) {
    EXPECT_EQ(6000u, GM_T2_DELAY_DEFAULT);
}

// ---------------------------------------------------------------------------
// The two tables

TEST(ModelTablesTest, ValueNameRows) {
    // The order of rows matters, because a lookup takes the first row whose text the id begins
    // with. A longer product text that begins with an earlier row's text would not be reached
    // behind it.
    EXPECT_STREQ("ZQM", gGmValueNameTable[0].ProductId);
    EXPECT_STREQ("KT58800", gGmValueNameTable[1].ProductId);
    // The row that ends the table. The lookup must not match it, which is why asking for "xxxx"
    // gives nullptr below.
    EXPECT_STREQ("xxxx", gGmValueNameTable[2].ProductId);
    for (int i = 0; i < 2; i++) {
        // Building a u16string makes this a comparison of the text; two bare pointers would be
        // compared by address.
        EXPECT_EQ(std::u16string(u"SVCDelay"), gGmValueNameTable[i].RetryDelayName);
        EXPECT_EQ(std::u16string(u"RepeatError"), gGmValueNameTable[i].RepeatErrorName);
        EXPECT_EQ(std::u16string(u"RepeatInterval"), gGmValueNameTable[i].RepeatIntervalName);
    }
    EXPECT_EQ(&gGmValueNameTable[0], GmFindValueNames("ZQM"));
    EXPECT_EQ(&gGmValueNameTable[0], GmFindValueNames("ZQMX"));
    EXPECT_EQ(&gGmValueNameTable[1], GmFindValueNames("KT58800"));
    // One character short of the row's text. An id may be longer than the row's text but must
    // contain all of it, so this one fits nothing.
    EXPECT_EQ(nullptr, GmFindValueNames("KT5880"));
    EXPECT_EQ(nullptr, GmFindValueNames("ZQ"));
    EXPECT_EQ(nullptr, GmFindValueNames("xxxx"));
    EXPECT_EQ(nullptr, GmFindValueNames(NULL));
}

// Each supported model has a row of its own; any other code has none.  What
// a row gives a disk is checked where disks are made (topology tests).
TEST(ModelTablesTest, EachSupportedModelHasOneRow) {
    // Asserted first, since the checks below treat 0 and 1 as the valid rows and 2 as the first
    // index past the end.
    ASSERT_EQ(2u, gGmModelSettingsCount);
    const ULONG zqm = GmFindModelRow(DD_MODEL_ZQM);
    const ULONG kt = GmFindModelRow(DD_MODEL_KT58800);
    EXPECT_EQ(0u, zqm);
    EXPECT_EQ(1u, kt);
    EXPECT_EQ(GM_MODEL_ROW_NONE, GmFindModelRow(0));
    EXPECT_EQ(GM_MODEL_ROW_NONE, GmFindModelRow(3));
    // The "no row" result can be passed straight on to GmModelSettings, which answers nullptr, so
    // a caller can chain the two and check once.
    EXPECT_EQ(nullptr, GmModelSettings(GM_MODEL_ROW_NONE));
    EXPECT_EQ(nullptr, GmModelSettings(2));
    for (ULONG row : {zqm, kt}) {
        PCGM_MODEL_SETTINGS m = GmModelSettings(row);
        ASSERT_NE(nullptr, m);
        // Goes from row to settings and back through the model code. Two rows with the same code
        // would fail here, because the lookup can return just one of them.
        EXPECT_EQ(row, GmFindModelRow(m->ModelCode)) << "a row is found by its own model code";
    }
}

// The row as it lies in memory, byte for byte, for readers of a memory dump.
TEST(ModelTablesTest, ModelSettingsRowBytes) {
    const UCHAR* row = reinterpret_cast<const UCHAR*>(&gGmModelSettingsTable[1]);
    // Copies four bytes instead of reading through a ULONG pointer, which avoids alignment and
    // aliasing rules. The offset is in bytes from the start of the row.
    auto dword = [row](size_t offset) {
        ULONG v;
        memcpy(&v, row + offset, sizeof(v));
        return v;
    };
    // The first ten ULONGs, at offsets 0 to 36. Inserting or widening a field shifts what follows,
    // so the failing offset points to the place of the change.
    const ULONG expected[] = {19, 0, 2, 3, 32, 3, 80, 90, 10, 10};
    for (size_t i = 0; i < ARRAYSIZE(expected); i++)
        EXPECT_EQ(expected[i], dword(i * 4)) << "offset " << i * 4;
    // From here to offset 43 the row is checked by single bytes, so the order of bytes in memory
    // is fixed as well as the values.
    EXPECT_EQ(0x12, row[40]);
    EXPECT_EQ(0x00, row[41]);
    EXPECT_EQ(0xFF, row[42]);
    EXPECT_EQ(0x00, row[43]);
    EXPECT_EQ(0u, dword(44));
    EXPECT_EQ(2u, dword(48));
    EXPECT_EQ(2u, dword(52));
    EXPECT_EQ(50000u, dword(56));
    EXPECT_EQ(0u, dword(60));
    EXPECT_EQ(0x83, row[64]);
    EXPECT_EQ(0x01, row[65]);
    // 26 bytes at offsets 66 to 91: 15 characters of text with two blanks in the middle, then 11
    // NULs, ending right before the ULONG at 92. memcmp is needed because a string comparison
    // would stop at the first NUL and miss the padding.
    EXPECT_EQ(0, memcmp(row + 66, "KORVAL  KT58800\0\0\0\0\0\0\0\0\0\0\0", 26));
    EXPECT_EQ(7u, dword(92));
    EXPECT_EQ(13u, dword(96));
    EXPECT_EQ(3u, gGmModelSettingsTable[0].Unused5C);
}

} // namespace
