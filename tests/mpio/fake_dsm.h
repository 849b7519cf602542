// A small module for the MPIO stand-in's tests: registers the way a module
// does, claims the devices of one vendor, names one group per (port, bus,
// target), records every call MPIO makes and keeps its records in pool so
// that an unload that forgets one shows.  Knobs let a test make a step fail.
#pragma once

#include <dsm.h>
#include <wdmguid.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fakedsm {

constexpr ULONG TAG = 0x6D73446B; // "kDsm"
constexpr ULONG PS_WINDOWS_GET_LUN_ID = 0x84C9C4B0;

struct Path {
    char serial[DSM_SERIAL_NUMBER_LENGTH];
    SCSI_ADDRESS address;
    PDEVICE_OBJECT targetDevice; // from DsmInquireDriver
    PDEVICE_OBJECT targetObject; // from DsmSetDeviceInfo
    PVOID group;
    bool failed; // an error was interpreted on it (avoidFailedPaths)
};

struct Group {
    SCSI_ADDRESS address; // port, bus, target; Lun 0
    ULONG users;
};

struct Knobs {
    std::string vendor = "KORVAL";          // claimed vendor id
    bool failAfterRegistering = false;      // DriverEntry fails after registering
    std::set<std::string> failVerify;       // "serial@port": DsmPathVerify fails
    bool notifyInsideRemovePending = false; // throttle + resume from inside DsmRemovePending
    bool failFirstRequestOnce = false;      // DsmInterpretError asks one retry for the first failure
    bool retryErrors = false;               // DsmInterpretError asks a retry of every failure
    ULONG retryInterval = 2;                // seconds, with every retry asked for
    bool avoidFailedPaths = false;          // a path an error was interpreted on is not chosen again
    bool fatalErrors = false;               // DsmInterpretError answers DSM_FATAL_ERROR
    ULONG fatalDetail = 0;                  // with these low bits set (a detail) as well
    bool invalidateSucceeds = false;        // DsmInvalidatePath succeeds (and names no new group)
    bool inactivePaths = false;             // DsmIsPathActive answers FALSE
    ULONG verifyPauseMs = 0;                // DsmPathVerify waits this long first, as a module may
    std::function<void()> atSetCompletion;  // runs once, in DsmSetCompletion, without the fake's lock
    std::function<void()> atRemovePending;  // runs once, in DsmRemovePending, without the fake's lock
    // Not a success: DsmCategorizeRequest answers DSM_ERROR with it.
    NTSTATUS categorizeError = STATUS_SUCCESS;
    // Not a success: DsmQueryData answers it.
    NTSTATUS queryStatus = STATUS_SUCCESS;
};

// A DsmQueryData call as the module saw it.
struct SeenQuery {
    KIRQL irql;
    ULONG guidIndex;
    ULONG instanceCount;
    ULONG bufferAvail;
};

// An SRB as the module was asked to categorize it.
struct SeenSrb {
    std::vector<UCHAR> cdb; // CdbLength bytes
    ULONG flags = 0;        // SrbFlags
    ULONG length = 0;       // DataTransferLength
    std::vector<UCHAR> out; // the data, for a data-out SRB
};

struct State {
    std::mutex mu;
    Knobs knobs;
    std::vector<std::string> calls; // "Name serial@port" in call order
    DSM_INIT_DATA init;             // the module's registration block
    PVOID mpioContext = nullptr;
    DSM_MPIO_VERSION version{};
    PVOID notification = nullptr;
    std::vector<Path*> paths;
    std::vector<Group*> groups;
    // What the disk-interface callback learned: link -> (GET_LUN_ID info, disk number).
    std::map<std::u16string, std::pair<ULONG_PTR, ULONG>> disks;
    ULONG interfaceRemovals = 0;
    std::vector<NTSTATUS> notifyStatuses;  // of the calls made inside DsmRemovePending
    std::vector<bool> contextAtCategorize; // DsmGetContextFromSrb != NULL when categorizing an SRB
    std::vector<bool> contextAtCompletion; // ... == the context inside the completion routine
    std::vector<KIRQL> dispatchIrqls;      // at DsmCategorizeRequest, DsmSetCompletion, DsmInterpretError
    std::vector<SeenSrb> reservationSrbs;  // PERSISTENT RESERVE IN / OUT SRBs categorized
    std::vector<SeenQuery> queries;        // DsmQueryData calls
    ULONG verifying = 0;                   // DsmPathVerify calls under way (with verifyPauseMs)
    ULONG mostVerifying = 0;               // the most that were under way at once
    ULONG completions = 0;
    ULONG setCompletions = 0;
    bool loaded = false;
};

State& S();
void Reset();
std::vector<std::string> Calls();
std::vector<std::string> CallsNamed(const std::string& name);
std::string Id(const Path* path); // "serial@port"

// IoGetDeviceObjectPointer on "\DosDevices\MPIOControl", as a module finds MPIO.
NTSTATUS OpenMpioControl(PFILE_OBJECT* file, PDEVICE_OBJECT* device);

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

} // namespace fakedsm
