// Loading and unloading the driver under the MPIO stand-in over the default
// storage: the MPIO version gate, the registration block MPIO receives, the
// system version code, the load-time settings, and loads that fail at every
// step leaving nothing behind.
#include "mpio_fixture.h"

#include <wdmsec.h>

#include "entry.h"
#include "eventlog.h"
#include "resv_prkey.h"
#include "trace.h"
#include "worker.h"

#include <cstring>
#include <memory>
#include <regex>
#include <string>

namespace {

using driver_test::kParametersKey;
using driver_test::kServiceKey;
using driver_test::MpioMachineTest;
using driver_test::Printed;

// Loads under MPIO that must leave nothing, and what each leaves.
class LoadTest : public MpioMachineTest {
protected:
    // The security query doubles as an existence test: it succeeds only when the control link
    // resolves to a device, and the descriptor it fills in is dropped.
    static bool LinkExists() {
        std::u16string sddl;
        return simk::DeviceSecurity(GM_CONTROL_LINK_NAME, &sddl);
    }

    // What a load that failed must not leave.
    void ExpectNothingLeft() {
        // Pending work has to finish first, because the counts below are compared exactly and a
        // thread still on its way out would show up as a leftover.
        simk::Settle();
        EXPECT_FALSE(mpio_->DsmLoaded());
        EXPECT_FALSE(LinkExists());
        EXPECT_EQ(simk::LiveDevices(), baseDevices_);
        EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_);
        EXPECT_EQ(simk::LiveAllocations(GM_POOL_TAG), 0u);
        // The copy of the registry path made for MPIO is allocated under this tag rather than
        // GM_POOL_TAG, so the count above would not see it left behind.
        EXPECT_EQ(simk::LiveAllocations(GmMakeTag("XVQW")), 0u);
        EXPECT_EQ(simk::LiveAllocations(GM_COMPLETION_POOL_TAG), 0u);
        // Zero here means the load failed before MPIO accepted the registration. A load that
        // registered first and then withdrew would pass the other checks but not this one.
        EXPECT_EQ(mpio_->RegistrationsUndone(), 0u) << "MPIO never held the entry points of a failed load";
    }

    // Proves that a failed load did not spoil the next one. Faults still armed are cleared first,
    // otherwise one that the failed load never reached would hit this load instead.
    void ExpectLoadAndUnload() {
        simk::ClearAllocationFaults();
        simk::ClearIoFaults();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        EXPECT_EQ(mpio_->UnloadDsm(), "");
    }
};

TEST_F(LoadTest, LoadsRegistersAndUnloadsLeavingNothing) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_ + GM_WORKER_COUNT);
    std::u16string sddl;
    ASSERT_TRUE(simk::DeviceSecurity(GM_CONTROL_LINK_NAME, &sddl));
    // In SDDL terms this is a protected access list, so nothing is inherited, with full access for
    // the local system and the built-in administrators and no entry for others.
    EXPECT_EQ(sddl, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    EXPECT_TRUE(Traced("OstrelDSM driver loading succeeded."));
    // The default storage's four supported LUNs are claimed; the other
    // array's device stays a plain disk.
    EXPECT_EQ(mpio_->Disks().size(), 4u);
    EXPECT_EQ(mpio_->Unclaimed().size(), 1u);

    EXPECT_EQ(mpio_->UnloadDsm(), "");
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_) << "all 16 workers exited";
    EXPECT_FALSE(LinkExists());
    EXPECT_EQ(simk::LiveAllocations(GM_POOL_TAG), 0u);
    EXPECT_TRUE(Traced("OstrelDSM device deleted."));
    EXPECT_TRUE(Traced("Driver unloaded."));
}

// Checks the block by raw byte offset rather than by field name, so a change in packing or field
// order in the driver's own structure fails here even when both sides still compile.
TEST_F(LoadTest, TheRegistrationBlockMpioReceives) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    auto registration = mpio_->RegistrationReceived();
    ASSERT_TRUE(registration.has_value());
    ASSERT_EQ(registration->block.size(), 296u);
    // Reads one pointer out of the raw bytes. Copying with memcpy avoids assuming that the byte
    // buffer is aligned for a pointer.
    auto at = [&](size_t offset) {
        PVOID value;
        std::memcpy(&value, registration->block.data() + offset, sizeof value);
        return value;
    };
    auto u32 = [&](size_t offset) {
        ULONG value;
        std::memcpy(&value, registration->block.data() + offset, sizeof value);
        return value;
    };
    // The block opens with its own size, which has to agree with the 296 bytes received. The entry
    // points start at offset 8.
    EXPECT_EQ(u32(0), 296u);
    // The order is the contract: entry i sits at offset 8 + 8 * i. With 19 entries the last one,
    // GmBroadcastRequest, is at 8 + 8 * 18 = 152 and ends at 160, where the WMI GUID count
    // follows. Inserting or swapping an entry shifts all those after it.
    const PVOID entries[] = {
        (PVOID)GmInquireDevice,    (PVOID)GmCompareDevices,
        (PVOID)GmCopySerialNumber, (PVOID)GmGetControllerInfo,
        (PVOID)GmSetDeviceInfo,    (PVOID)GmIsPathActive,
        (PVOID)GmPathVerify,       (PVOID)GmInvalidatePath,
        (PVOID)GmMoveDevice,       (PVOID)GmRemovePending,
        (PVOID)GmRemoveDevice,     (PVOID)GmRemovePathId,
        (PVOID)GmSrbDeviceControl, (PVOID)GmGetPath,
        (PVOID)GmInterpretError,   (PVOID)GmUnload,
        (PVOID)GmSetCompletion,    (PVOID)GmCategorizeRequest,
        (PVOID)GmBroadcastRequest,
    };
    for (size_t i = 0; i < std::size(entries); ++i)
        EXPECT_EQ(at(8 + 8 * i), entries[i]) << "entry at offset " << 8 + 8 * i;
    EXPECT_EQ(u32(160), 8u) << "WMI GUID count";
    ASSERT_EQ(registration->guids.size(), 8u);
    // The GUIDs must arrive in the order of gGmWmiGuids, since they are compared index by index
    // and not searched for.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(std::memcmp(registration->guids[i].Guid, &gGmWmiGuids[i], sizeof(GUID)), 0);
        EXPECT_EQ(registration->guids[i].InstanceCount, 1u);
        EXPECT_EQ(registration->guids[i].Flags, 0u);
    }
    EXPECT_EQ(registration->wmiRegistryPath, kServiceKey);
    EXPECT_EQ(registration->mofResourceName, u"MofResourceName");
    // Of the four slots from 208 to 232 only the query and the method routine are filled. The two
    // null slots are part of the expected layout, so a routine placed one slot off is caught.
    EXPECT_EQ(at(208), (PVOID)DsmQueryData);
    EXPECT_EQ(at(216), nullptr);
    EXPECT_EQ(at(224), (PVOID)DsmExecuteMethod);
    EXPECT_EQ(at(232), nullptr);
    EXPECT_NE(at(240), nullptr) << "the driver context";
    EXPECT_NE(at(248), nullptr) << "the driver object";
    EXPECT_EQ(registration->displayName, u"KORVAL OstrelDSM");
    EXPECT_EQ(u32(272), 0u);
    EXPECT_EQ(u32(276), 3u) << "DSM type";
    // The values 10 and 17763 here are the ones MpioVersionGate reads by name as OsMajorVersion
    // and OsBuildNumber. They are filled in only for the newer MPIO versions.
    EXPECT_EQ(u32(280), 10u);
    EXPECT_EQ(u32(284), 0u);
    EXPECT_EQ(u32(288), 17763u);
    EXPECT_EQ(u32(292), 0u);
    // Ties both directions together: the context handed to MPIO is the driver's own record, and
    // that record has stored the context MPIO gave back at registration.
    auto* context = static_cast<PDsmContext>(at(240));
    EXPECT_EQ(context->MpioContext, registration->mpioContext);
}

TEST_F(LoadTest, MpioVersionGate) {
    struct Row {
        DSM_MPIO_VERSION version;
        bool loads;
        // Whether the registration block carries the system version; when false, those fields must
        // be zero rather than left unset.
        bool osFields;
    } rows[] = {
        {{1, 0, 7, 0}, false, false}, {{1, 0, 8, 0}, true, false},  {{1, 0, 7, 1}, true, false},
        {{0, 0, 0, 0}, false, false}, {{2, 0, 0, 0}, true, true},   {{1, 18, 0, 0}, true, true},
        {{1, 18, 3, 2}, true, true},  {{1, 17, 0, 0}, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.version.MajorVersion << "." << row.version.MinorVersion << "."
                                        << row.version.ProductBuild << "." << row.version.QfeNumber);
        // Starts the trace afresh for each row, so a refusal message left by an earlier row cannot
        // satisfy the check for this one.
        GmTraceInit();
        mpio_->options().version = row.version;
        NTSTATUS status = Load();
        if (!row.loads) {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(Traced("MPIO version not supported - OstrelDSM exiting."));
            ExpectNothingLeft();
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto registration = mpio_->RegistrationReceived();
        ASSERT_TRUE(registration.has_value());
        EXPECT_EQ(registration->init.OsMajorVersion, row.osFields ? 10u : 0u);
        EXPECT_EQ(registration->init.OsBuildNumber, row.osFields ? 17763u : 0u);
        EXPECT_EQ(registration->init.Reserved2, 0u);
        EXPECT_EQ(mpio_->UnloadDsm(), "");
    }
}

TEST_F(LoadTest, UnknownMpioVersionStopsTheLoad) {
    // Here the version query itself fails, unlike the gate above where it answers with too old a
    // version. The load replaces the query's status with STATUS_UNSUCCESSFUL, and only the trace
    // tells the two cases apart.
    mpio_->options().versionFailure = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Traced("MPIO version unknown - OstrelDSM exiting."));
    ExpectNothingLeft();
}

// With the last field true, the codes fit major * 100 + minor * 10 + the fourth field: 6.1 with 1
// gives 600 + 10 + 1 = 611, and 10.0 with 0 gives 1000. The first row has that field false and
// yields 500, where the same 5.1 system with true yields 512.
TEST_F(LoadTest, OperatingSystemCode) {
    struct Row {
        simk::SystemVersion version;
        ULONG code;
    } rows[] = {
        {{5, 1, 2600, 2, 0, false}, 500}, {{5, 1, 2600, 2, 0, true}, 512},    {{6, 1, 7601, 0, 0, true}, 610},
        {{6, 1, 7601, 1, 0, true}, 611},  {{10, 0, 17763, 0, 0, true}, 1000},
    };
    for (const Row& row : rows) {
        simk::SetSystemVersion(row.version);
        EXPECT_EQ(GmGetOSVersion(), row.code) << row.version.major << "." << row.version.minor;
    }
    // The loop called the function directly; this load shows that the driver also stores the code
    // in gOSVersion.
    simk::SetSystemVersion({6, 1, 7601, 1, 0, true});
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(gOSVersion, 611u);
}

// The load's first line names the system's code, stamped, in the load
// category: log readers find each load of the driver by it.
TEST_F(LoadTest, LoadTimeLineInTheLoadCategory) {
    const std::regex line(R"(\d\d/\d\d \d\d:\d\d:\d\d DriverEntry\(\d+\): Target OS Version 611\.\n)");
    simk::SetSystemVersion({6, 1, 7601, 1, 0, true});
    // The mask is a global that outlives a load, so it is saved here and put back at the end for
    // the tests that follow.
    const LONG saved = ReadNoFence(&gGmTraceFlags);
    for (bool category : {true, false}) {
        SCOPED_TRACE(category);
        GmTraceInit();
        // Only the load category's bit changes and the other categories keep their state, so the
        // line's presence or absence depends on that bit alone.
        InterlockedExchange(&gGmTraceFlags,
                            category ? saved | (LONG)DL_LOAD_TRC : saved & ~(LONG)DL_LOAD_TRC);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        // The ring is passed with its full capacity as the length, so a zero byte inside it does
        // not end the search early.
        EXPECT_EQ(std::regex_search(std::string(gGmTrace.Ring, GM_TRACE_CAPACITY), line), category);
        EXPECT_EQ(mpio_->UnloadDsm(), "");
    }
    InterlockedExchange(&gGmTraceFlags, saved);
}

TEST_F(LoadTest, ReserveMethodOnlyOneOrTwo) {
    // Each row is the stored value and the method then used: 1 is kept, while 0 and 3 fall back to
    // 2. The rows with 1 in between set gReserveMethod to something else, so the 2 expected after
    // them must come from the new load and cannot be a leftover.
    const ULONG rows[][2] = {{0, 2}, {1, 1}, {3, 2}, {1, 1}, {0, 2}, {2, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        StoreDword(kServiceKey, u"ReserveMethod", row[0]);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        EXPECT_EQ(gReserveMethod, row[1]);
        EXPECT_EQ(mpio_->UnloadDsm(), "");
    }
}

TEST_F(LoadTest, T2DelayDefaultAndStored) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(gT2Delay, 6000u);
    EXPECT_TRUE(Traced("gT2Delay 6000 set default."));
    EXPECT_EQ(mpio_->UnloadDsm(), "");

    // The default has to be checked before this point, because the value stored next stays in the
    // registry for later loads. The trace is restarted so that only the second load's line can
    // match.
    GmTraceInit();
    StoreDword(kServiceKey, u"T2Delay", 2500);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(gT2Delay, 2500u);
    EXPECT_TRUE(Traced("gT2Delay 2500 set successful."));
}

// Each load makes a new host key from the clock and reads back the one the
// previous load saved; a half-saved key counts as none.
TEST_F(LoadTest, HostKeyMadeAtLoadPreviousKeyReadBack) {
    MakeKey(kParametersKey); // made at install time
    // The key is taken from the clock, so its exact value is unknown. Reading the time before and
    // after the load gives the range it must fall in.
    LARGE_INTEGER before, after;
    KeQuerySystemTime(&before);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    KeQuerySystemTime(&after);
    EXPECT_EQ(gPreviousPRKey, 0u);
    EXPECT_GE(gPRKey, (ULONGLONG)before.QuadPart) << "the key is the system time at load";
    EXPECT_LE(gPRKey, (ULONGLONG)after.QuadPart);
    EXPECT_FALSE(gPRKeySaved);
    // The load only makes the key; GmSetPRKey is what saves it to the registry. Without this call
    // the next load would find no previous key.
    PDsmContext context = static_cast<PDsmContext>(mpio_->RegistrationReceived()->init.DsmContext);
    ASSERT_EQ(GmSetPRKey(context), STATUS_SUCCESS);
    EXPECT_TRUE(gPRKeySaved);
    const ULONGLONG saved = gPRKey;
    EXPECT_EQ(mpio_->UnloadDsm(), "");

    // System time counts units of 100 ns, 10000 to the millisecond, so advancing 1000 ms must
    // raise the new key by at least 10,000,000 over the saved one.
    simk::AdvanceMs(1000);
    GmTraceInit();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(gPreviousPRKey, saved);
    EXPECT_GE(gPRKey, saved + 1000 * 10000ULL) << "a new key at every load";
    char line[96];
    // The 64-bit key is traced as two 32-bit halves, high half first, each padded to eight hex
    // digits.
    snprintf(line, sizeof(line), "The previous key is %08x-%08x.", (unsigned)(saved >> 32), (unsigned)saved);
    EXPECT_TRUE(Traced(line)) << line;
    EXPECT_EQ(mpio_->UnloadDsm(), "");

    ASSERT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParametersKey, u"Key1"), STATUS_SUCCESS);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(gPreviousPRKey, 0u) << "Key0 alone is no key";
    // The context is fetched again because the one used earlier belonged to a load that has since
    // been unloaded.
    context = static_cast<PDsmContext>(mpio_->RegistrationReceived()->init.DsmContext);
    // With the one registry write refused, GmSetPRKey must report failure and gPRKeySaved must be
    // false, although the first load's save had set that global to true.
    simk::FailRegistryWrites(1);
    GmTraceInit();
    EXPECT_NE(GmSetPRKey(context), STATUS_SUCCESS);
    EXPECT_TRUE(Traced("GmSetPRKey"));
    EXPECT_FALSE(gPRKeySaved);
}

TEST_F(LoadTest, TraceMaskEqualPrintsNothingDifferentReplacesTheWord) {
    const ULONG current = (ULONG)ReadNoFence(&gGmTraceFlags);
    StoreDword(kServiceKey, u"TraceMask", current);
    // Discards what was printed so far, so the check after the load sees that load's output alone.
    simk::TakeDbgPrint();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "Set trace flags to"));
    EXPECT_EQ(mpio_->UnloadDsm(), "");

    // This value has its low 16 bits clear, and the last check compares the upper half only, so
    // bits merged into the lower half do not disturb it.
    StoreDword(kServiceKey, u"TraceMask", 0x0DDB0000);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Set trace flags to 0ddb0000.\n"));
    // "traceflag" absent: the word read stays, with the default bits merged.
    EXPECT_EQ((ULONG)ReadNoFence(&gGmTraceFlags) & 0xFFFF0000u, 0x0DDB0000u);
}

TEST_F(LoadTest, ControlDeviceOpensAndRefusesRequestsItDoesNotKnow) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, GM_CONTROL_LINK_NAME);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // Opening by the link name sends a create request to the control device, which is what raises
    // OpenCount to 1.
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
    auto* extension = static_cast<PGM_CONTROL_EXTENSION>(device->DeviceExtension);
    EXPECT_EQ(extension->DeviceObject, device);
    EXPECT_EQ(extension->OpenCount, 1);
    EXPECT_NE(extension->Context, nullptr);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // Without a buffer nothing is looked at; another device type's code is
    // not supported.
    PIRP irp =
        IoBuildDeviceIoControlRequest(0x00220004, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_PARAMETER);
    ULONG word = 0;
    // A fresh request is needed because the I/O manager disposes of the first one when it
    // completes. The code is the same but a buffer is now present, so the refusal must come from
    // the code itself.
    irp = IoBuildDeviceIoControlRequest(0x00220004, device, &word, sizeof(word), &word, sizeof(word), FALSE,
                                        &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(iosb.Information, 0u);
    // Dropping the last reference closes the file, and OpenCount returns to 0 once that has
    // settled. The extension can still be read because the driver remains loaded.
    ObDereferenceObject(file);
    simk::Settle();
    EXPECT_EQ(extension->OpenCount, 0);
}

// Walks the failure point through the whole load. A round may fail cleanly, load despite the
// fault, or load with no fault hit, and the last case ends the loop because n is then past the
// load's final allocation.
TEST_F(LoadTest, EveryFailingAllocationLeavesNothingOrStillLoads) {
    // Each allocation is tried twice: fail the n-th and the one after it.
    ULONG failedLoads = 0;
    for (ULONG n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        // The counter runs on across rounds, so only its change tells whether this round's faults
        // were reached.
        const size_t before = simk::InjectedFailures();
        simk::FailNthAllocation(GM_POOL_TAG, n);
        simk::FailNthAllocation(GM_POOL_TAG, n + 1);
        NTSTATUS status = Load();
        const bool injected = simk::InjectedFailures() != before;
        // A fault not yet reached would otherwise strike during the unload or in the next round.
        simk::ClearAllocationFaults();
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(mpio_->UnloadDsm(), "");
            if (!injected)
                break; // past the last allocation of a load
        } else {
            ++failedLoads;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            ExpectNothingLeft();
        }
        ASSERT_LT(n, 400u); // a load and its arrivals make about 200 allocations
    }
    // The first four allocations are the ones a load cannot do without, so n = 1 to 4 each fail
    // it. The event log's allocations, fifth and sixth, are optional and let the load succeed.
    EXPECT_GE(failedLoads, 4u) << "context, bitmap, table, registry path copy";
    ExpectLoadAndUnload();
}

TEST_F(LoadTest, RegistryPathCopyForMpioMissingStillLoads) {
    // A single fault suffices here, as this copy is not tried a second time. MPIO then receives an
    // empty path where it otherwise gets the service key.
    simk::FailNthAllocation(GmMakeTag("XVQW"), 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_TRUE(Traced("Failed to allocate memory for Registry path in WMIInfo."));
    EXPECT_EQ(mpio_->RegistrationReceived()->wmiRegistryPath, u"");
}

TEST_F(LoadTest, ControlDeviceOrLinkFailing) {
    // The injected status appears in the trace as c000009a, while the load itself returns the
    // general STATUS_UNSUCCESSFUL.
    simk::FailIo(simk::IoFault::CreateDevice, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Traced("fail to create OstrelDSM device, status c000009a."));
    ExpectNothingLeft();

    simk::FailIo(simk::IoFault::CreateSymbolicLink, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Traced("fail to create Ostrel device."));
    ExpectNothingLeft();
    ExpectLoadAndUnload();
}

// ExpectNothingLeft cannot be used here, since it demands that the link be absent and this one was
// made by the test. The device and pool counts are checked directly instead.
TEST_F(LoadTest, LinkThatAlreadyExists) {
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, GM_CONTROL_LINK_NAME);
    RtlInitUnicodeString(&target, u"\\Device\\Elsewhere");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    simk::Settle();
    EXPECT_EQ(simk::LiveDevices(), baseDevices_);
    EXPECT_EQ(simk::LiveAllocations(GM_POOL_TAG), 0u);
    // Success here also shows that the failed load left the link alone: it must not delete a link
    // it did not create.
    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    ExpectLoadAndUnload();
}

TEST_F(LoadTest, MpioRegistrationFailing) {
    simk::FailIo(simk::IoFault::GetDeviceObjectPointer, 1, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Traced("fail to register to MPIO."));
    ExpectNothingLeft();
    ExpectLoadAndUnload();
}

TEST_F(LoadTest, PnPRegistrationFailingComesBeforeMpioHoldsTheEntryPoints) {
    // Unlike a failed MPIO registration, this failure's own status is returned by the load. MPIO
    // must have received no block at all, which fixes the order of the two steps.
    simk::FailIo(simk::IoFault::RegisterPlugPlayNotification, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Traced("Register PnPNotifiction failed: c000009a."));
    EXPECT_FALSE(mpio_->RegistrationReceived().has_value());
    ExpectNothingLeft();
    ExpectLoadAndUnload();
}

TEST_F(LoadTest, EventLogFailingStillLoads) {
    // The context is the fifth allocation (after the driver context, bitmap,
    // table and registry path copy), its work item the sixth; each fails on
    // both tries.
    struct Row {
        ULONG allocation;
        const char* trace;
    } rows[] = {{5, "Error allocating event log context."},
                {6, "Error allocating work item for event log context."}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trace);
        GmTraceInit();
        simk::FailNthAllocation(GM_POOL_TAG, row.allocation);
        simk::FailNthAllocation(GM_POOL_TAG, row.allocation + 1);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        simk::ClearAllocationFaults();
        EXPECT_TRUE(Traced(row.trace));
        EXPECT_TRUE(Traced("Event log initialization."));
        auto* context = static_cast<PDsmContext>(mpio_->RegistrationReceived()->init.DsmContext);
        // In the second row the context was allocated before its work item failed, yet the pointer
        // must still be null, so a half-built event log is never left in place.
        EXPECT_EQ(context->EventLogContext, nullptr);
        EXPECT_EQ(mpio_->UnloadDsm(), "");
    }
}

TEST_F(LoadTest, WorkerPoolFailingStillLoads) {
    // After the context, bitmap, table, registry path copy, event-log
    // context, its work item and the host key's registry path come the
    // worker records: the second one fails on both tries, and the load goes
    // on with the threads it has.
    simk::FailNthAllocation(GM_POOL_TAG, 9);
    // The first worker's record is allocation 8, so 9 and 10 are the second worker's two tries.
    // Exactly one worker thread is then expected, and the injected count of 2 confirms that both
    // faults were hit.
    simk::FailNthAllocation(GM_POOL_TAG, 10);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(simk::InjectedFailures(), 2u);
    EXPECT_TRUE(Traced("OstrelDSM driver loading succeeded."));
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_ + 1);
}

TEST_F(LoadTest, WorkerThreadCreationFailingStillLoads) {
    // The fifth worker's thread cannot be made: four serve the queue.
    simk::FailThreadCreation(5);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_TRUE(Traced("OstrelDSM driver loading succeeded."));
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_ + 4);
    EXPECT_EQ(mpio_->UnloadDsm(), "");
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_);
    ExpectLoadAndUnload();
}

TEST_F(LoadTest, ManyLoadsAndUnloadsLeaveNothing) {
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Load(), STATUS_SUCCESS) << "cycle " << i;
        ASSERT_EQ(mpio_->UnloadDsm(), "") << "cycle " << i;
    }
    // Comparing with the baseline only after all cycles still catches a leak of a single thread or
    // device per cycle, because it would have grown a hundredfold by now.
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_);
    EXPECT_EQ(simk::LiveDevices(), baseDevices_);
}

// A thousand loads of a machine with one LUN on two paths: each claims,
// verifies and opens both paths, and each unload leaves nothing behind.
class ManyLoadsTest : public LoadTest {
protected:
    simstor::Topology MachineTopology() const override {
        simstor::Topology topology = simstor::Topology::Default();
        // Cutting the default storage to one LUN and two links keeps a cycle short while still
        // exercising claiming. The first cycle confirms the result: one disk with two paths.
        topology.luns.resize(1);
        topology.links = {{0, 0}, {1, 1}}; // fc0 to A0, iscsi0 to A1
        return topology;
    }
};

TEST_F(ManyLoadsTest, AThousandLoadsWithAClaimedDiskLeaveNothing) {
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Load(), STATUS_SUCCESS) << "cycle " << i;
        if (i == 0) {
            ASSERT_EQ(mpio_->Disks().size(), 1u);
            ASSERT_EQ(mpio_->Disks()[0].paths.size(), 2u);
        }
        ASSERT_EQ(mpio_->UnloadDsm(), "") << "cycle " << i;
    }
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), baseThreads_);
    EXPECT_EQ(simk::LiveDevices(), baseDevices_);
    EXPECT_EQ(simk::LiveAllocations(GM_POOL_TAG), 0u);
}

// MPIO's entry points called without a driver context, an identifier list or
// a path refuse cleanly instead of touching what is not there.
TEST(EntryPoints, RefuseWithoutWhatTheyActOn) {
    // Each variable points at itself merely to have a valid non-null value that the checks can
    // recognise as changed or untouched.
    PVOID id = &id;
    PVOID path = &path;
    // Without a driver context no group is given up.
    EXPECT_EQ(GmInvalidatePath(nullptr, DSM_FATAL_ERROR, &path, &path), STATUS_NO_SUCH_DEVICE);
    // The path is an output as well: it must be cleared so that the caller is not offered another
    // path. It is set again afterwards for the calls below.
    EXPECT_EQ(path, nullptr);
    path = &path;
    // Without an identifier list there is no disk to act on.
    EXPECT_EQ(GmSrbDeviceControl(nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_NO_SUCH_DEVICE);
    // Preset to success, so the error seen after the call must have been written by it.
    NTSTATUS status = STATUS_SUCCESS;
    // Path selection exists: without an identifier list there is nothing to choose from.
    EXPECT_EQ(GmGetPath(nullptr, nullptr, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    status = STATUS_SUCCESS;
    EXPECT_EQ(GmCategorizeRequest(nullptr, nullptr, nullptr, nullptr, nullptr, &path, &status),
              (ULONG)DSM_ERROR);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    // Retry starts as TRUE and the status as an error, so the checks show that the call turns the
    // retry off itself but passes the original error through unchanged.
    BOOLEAN retry = TRUE;
    ULONG interval = 0;
    status = STATUS_IO_DEVICE_ERROR;
    EXPECT_EQ(GmInterpretError(nullptr, &id, nullptr, &status, &retry, &interval), 0u);
    EXPECT_FALSE(retry);
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
    // Without a driver context and a path of its there is nothing to follow.
    DSM_COMPLETION_INFO completion = {reinterpret_cast<PDSM_COMPLETION_ROUTINE>(&id), &id};
    // Both fields go in non-null and must come back null, so MPIO is left with no completion
    // routine to call for this request.
    GmSetCompletion(nullptr, &id, nullptr, nullptr, &completion);
    EXPECT_EQ(completion.DsmCompletionRoutine, nullptr);
    EXPECT_EQ(completion.DsmContext, nullptr);
    // A broadcast is never carried out.
    EXPECT_EQ(GmBroadcastRequest(nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
