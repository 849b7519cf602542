// The MPIO stand-in with a fake module over the default storage:
//
//  local host                               array "korval": controllers A (A0, A1), B (B0, B1)
//    fc0    (port 2) -- A0, B0, X0           kt0 kt1 zqm0 zqm1: 4 paths each -> 4 pseudo-disks
//    iscsi0 (port 3) -- A1, B1               array "other": other0 through X0, never claimed
#include "mpio_fixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using mpio_test::MpioTest;
using mpio_test::SendTestUnitReady;
using simmpio::DiskView;
using simmpio::Mpio;

TEST_F(MpioTest, RegistrationKeepsACopyOfTheBlockAndAnswersItsContext) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    auto r = mpio_->RegistrationReceived();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->block.size(), 296u);
    EXPECT_EQ(r->init.InitDataSize, 296u);
    // The module's block now begins with MPIO's context: MPIO kept the block as sent.
    EXPECT_EQ(fakedsm::S().mpioContext, r->mpioContext);
    EXPECT_NE(r->mpioContext, nullptr);
    const DSM_INIT_DATA& sent = fakedsm::S().init;
    EXPECT_EQ(std::memcmp(r->block.data() + 8, reinterpret_cast<const uint8_t*>(&sent) + 8, 296 - 8), 0);
    EXPECT_EQ(r->init.DsmType, 3u);
    EXPECT_EQ(r->init.DsmContext, &fakedsm::S());
    EXPECT_EQ(r->displayName, u"Fake DSM");
    EXPECT_EQ(r->mofResourceName, u"MofResourceName");
    EXPECT_EQ(r->wmiRegistryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM");
    EXPECT_EQ(r->guids.size(), 2u);
    EXPECT_EQ(fakedsm::S().version.MajorVersion, 2u);
}

TEST_F(MpioTest, VersionIsConfigurableAndCanFail) {
    mpio_->options().version = {1, 0, 7, 1};
    DSM_MPIO_VERSION v{};
    ASSERT_EQ(DsmGetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.MajorVersion, 1u);
    EXPECT_EQ(v.ProductBuild, 7u);
    EXPECT_EQ(v.QfeNumber, 1u);
    mpio_->options().versionFailure = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(DsmGetVersion(&v), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(mpio_->DsmLoaded());
}

TEST_F(MpioTest, RegistrationOutsideALoadIsRefused) {
    DSM_INIT_DATA init = {};
    init.InitDataSize = sizeof init;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(fakedsm::OpenMpioControl(&file, &device), STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb;
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, device, &init, &init, sizeof init, 8, TRUE,
                                      &iosb);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER); // no entry points
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, device, &init, &init, 100, 8, TRUE, &iosb);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER); // short block
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, device, &init, &init, sizeof init, 8, FALSE,
                                      &iosb);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST); // only as an internal request
    ObDereferenceObject(file);
}

TEST_F(MpioTest, AFailedDriverEntryAfterRegisteringIsUndoneAndTheNextLoadWorks) {
    fakedsm::S().knobs.failAfterRegistering = true;
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mpio_->RegistrationsUndone(), 1u);
    EXPECT_FALSE(mpio_->RegistrationReceived().has_value());
    EXPECT_TRUE(mpio_->Disks().empty());
    EXPECT_TRUE(fakedsm::CallsNamed("InquireDriver").empty()); // nothing offered
    fakedsm::S().knobs.failAfterRegistering = false;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(mpio_->Disks().size(), 4u);
}

TEST_F(MpioTest, SameSerialPathsJoinOnePseudoDiskWithTheNextDiskNumbers) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<DiskView> disks = mpio_->Disks();
    ASSERT_EQ(disks.size(), 4u);
    for (ULONG i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(disks[i].diskNumber, i);
        EXPECT_EQ(disks[i].paths.size(), 4u) << disks[i].serialNumber;
        for (const auto& p : disks[i].paths) {
            EXPECT_FALSE(p.failed);
            EXPECT_EQ(p.controllerState, (ULONG)CTLR_STATE_ACTIVE);
            EXPECT_EQ(storage_->path(p.portPath).lun,
                      Lun(disks[i].serialNumber == "KV58800A0000"   ? "kt0"
                          : disks[i].serialNumber == "KV58800A0001" ? "kt1"
                          : disks[i].serialNumber == "KVZQM00B0002" ? "zqm0"
                                                                    : "zqm1"));
        }
    }
    // The other array's LUN is not claimed, and nothing else was asked about it.
    ASSERT_EQ(mpio_->Unclaimed().size(), 1u);
    EXPECT_EQ(storage_->path(mpio_->Unclaimed()[0]).lun, Lun("other0"));
    EXPECT_EQ(fakedsm::CallsNamed("InquireDriver refused").size(), 1u);
    EXPECT_EQ(fakedsm::CallsNamed("GetSerialNumber").size(), 4u);
}

TEST_F(MpioTest, ArrivalCallsTheModuleInOrderForEachDevice) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The first device of kt0, as the port offers it (fc0 through A0).
    std::vector<std::string> steps;
    for (const std::string& call : fakedsm::Calls())
        if (call.find("KV58800A0000@2.0") != std::string::npos)
            steps.push_back(call.substr(0, call.find(' ')));
    std::vector<std::string> expected = {"InquireDriver", "GetSerialNumber", "GetControllerInfo",
                                         "SetDeviceInfo", "PathVerify",      "IsPathActive"};
    EXPECT_EQ(steps, expected);
}

// Arrivals of different devices run at once, as the PnP manager starts
// devices from several threads: the module's pauses overlap, while the
// disks still take their numbers in the order of their first paths and each
// device's calls keep their order.
TEST_F(MpioTest, ConcurrentArrivalsOverlapTheModulesPausesAndKeepTheDiskOrder) {
    constexpr ULONG kPauseMs = 50;
    fakedsm::S().knobs.verifyPauseMs = kPauseMs;
    const LONGLONG started = simk::Now();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const LONGLONG tookMs = (simk::Now() - started) / 10000;
    EXPECT_GT(fakedsm::S().mostVerifying, 1u);
    // One after another, 16 paths would take 16 pauses; the first paths of the four disks overlap,
    // and the paths that joined them overlap after them.
    EXPECT_LE(tookMs, 4 * kPauseMs);
    EXPECT_EQ(fakedsm::S().verifying, 0u);

    const char* serials[] = {"KV58800A0000", "KV58800A0001", "KVZQM00B0002", "KVZQM00B0003"};
    std::vector<DiskView> disks = mpio_->Disks();
    ASSERT_EQ(disks.size(), 4u);
    for (ULONG i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(disks[i].diskNumber, i);
        EXPECT_EQ(disks[i].serialNumber, serials[i]);
        EXPECT_EQ(disks[i].paths.size(), 4u);
        for (const auto& p : disks[i].paths) {
            EXPECT_FALSE(p.failed);
            const std::string id = fakedsm::Id(static_cast<fakedsm::Path*>(p.dsmId));
            std::vector<std::string> steps;
            for (const std::string& call : fakedsm::Calls())
                if (call.size() > id.size() && call.compare(call.size() - id.size(), id.size(), id) == 0)
                    steps.push_back(call.substr(0, call.find(' ')));
            // Only the first path of a disk asks for its serial number; the others are compared.
            std::erase(steps, "GetSerialNumber");
            std::erase(steps, "CompareDevices");
            EXPECT_EQ(steps, (std::vector<std::string>{"InquireDriver", "GetControllerInfo", "SetDeviceInfo",
                                                       "PathVerify", "IsPathActive"}))
                << id;
        }
    }
}

// A path removed while arrivals pause in the module waits for them, and
// arrivals still queued for its device are dropped.
TEST_F(MpioTest, ConcurrentRemovalWaitsForTheArrivalsUnderWay) {
    fakedsm::S().knobs.verifyPauseMs = 50;
    ASSERT_EQ(mpio_->LoadDsm(u"OstrelDSM", fakedsm::DriverEntry), STATUS_SUCCESS);
    simk::Settle(); // the arrivals pause in the module
    const std::vector<simport::PathDeviceInfo> devices = port_->PathDevices();
    ASSERT_FALSE(devices.empty());
    std::thread remover([&] { EXPECT_TRUE(port_->RemovePath(devices.back().path)); });
    mpio_->WaitIdle();
    remover.join();
    mpio_->WaitIdle();
    size_t paths = 0;
    for (const DiskView& d : mpio_->Disks())
        for (const auto& p : d.paths) {
            EXPECT_NE(p.portPath, devices.back().path);
            ++paths;
        }
    EXPECT_EQ(paths, 15u);
}

TEST_F(MpioTest, TheTestModeAsksIsPathActiveBeforeVerifying) {
    mpio_->options().verifyOrder = simmpio::VerifyOrder::ActiveThenVerify;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<std::string> calls = fakedsm::Calls();
    for (const DiskView& d : mpio_->Disks())
        for (const auto& p : d.paths) {
            std::string id = fakedsm::Id(static_cast<fakedsm::Path*>(p.dsmId));
            auto active = std::find(calls.begin(), calls.end(), "IsPathActive " + id);
            auto verify = std::find(calls.begin(), calls.end(), "PathVerify " + id);
            ASSERT_NE(active, calls.end());
            ASSERT_NE(verify, calls.end());
            EXPECT_LT(active, verify) << id;
        }
}

TEST_F(MpioTest, NullDescriptorsMakeTheModuleQueryItself) {
    mpio_->options().passDeviceDescriptor = false;
    mpio_->options().passDeviceIdDescriptor = false;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(fakedsm::CallsNamed("QueryOwnDescriptor").size(), 17u);
    EXPECT_EQ(mpio_->Disks().size(), 4u);
}

TEST_F(MpioTest, NoScsiAddressLeavesTheDeviceUnclaimed) {
    mpio_->FailScsiAddress(STATUS_NOT_SUPPORTED, 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(mpio_->Unclaimed().size(), 2u);
    size_t paths = 0;
    for (const DiskView& d : mpio_->Disks())
        paths += d.paths.size();
    EXPECT_EQ(paths, 15u);
}

TEST_F(MpioTest, TheDiskClassAnswersTheNumberAndForwardsGetLunIdToThePseudoDisk) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<DiskView> disks = mpio_->Disks();
    ASSERT_EQ(fakedsm::S().disks.size(), 4u);
    for (const DiskView& d : disks) {
        auto it = fakedsm::S().disks.find(d.interfaceLink);
        ASSERT_NE(it, fakedsm::S().disks.end()) << d.diskNumber;
        // The module's marker of the disk: its first path record.
        EXPECT_EQ(it->second.first, (ULONG_PTR)d.paths.front().dsmId);
        EXPECT_EQ(it->second.second, d.diskNumber);
    }
    STORAGE_DEVICE_NUMBER number{};
    IO_STATUS_BLOCK iosb =
        Ioctl(disks[2].diskDevice, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof number);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof number);
    EXPECT_EQ(number.DeviceType, (ULONG)FILE_DEVICE_DISK);
    EXPECT_EQ(number.DeviceNumber, 2u);
    iosb = Ioctl(disks[2].diskDevice, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, 11);
    EXPECT_EQ(iosb.Status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(MpioTest, APathSetRequestGoesDownTheChosenPathDevice) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[0];
    uint64_t before = d.paths.back().requests;
    SCSI_ADDRESS address{};
    IO_STATUS_BLOCK iosb = Ioctl(d.diskDevice, IOCTL_SCSI_GET_ADDRESS, &address, sizeof address);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    // The fake chooses the newest path; the port answered with that path's address.
    const auto* chosen = static_cast<fakedsm::Path*>(d.paths.back().dsmId);
    EXPECT_EQ(std::memcmp(&address, &chosen->address, sizeof address), 0);
    EXPECT_EQ(mpio_->Disks()[0].paths.back().requests, before + 1);
    EXPECT_EQ(fakedsm::S().completions, 1u);
}

TEST_F(MpioTest, ContextFromSrbIsNullBeforeSetCompletionAndKeptAcrossARetry) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[0];
    EXPECT_EQ(SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
    ASSERT_EQ(fakedsm::S().contextAtCategorize.size(), 1u);
    EXPECT_FALSE(fakedsm::S().contextAtCategorize[0]);
    ASSERT_EQ(fakedsm::S().contextAtCompletion.size(), 1u);
    EXPECT_TRUE(fakedsm::S().contextAtCompletion[0]);

    // A failed TUR (a unit attention) retried once after 2 virtual seconds: the second
    // categorize finds the context; one context, one completion.
    const auto* chosen = static_cast<fakedsm::Path*>(d.paths.back().dsmId);
    auto path = std::find_if(d.paths.begin(), d.paths.end(), [&](auto& p) { return p.dsmId == chosen; });
    storage_->QueueUnitAttention(path->portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    fakedsm::S().knobs.failFirstRequestOnce = true;
    std::thread sender([&] { EXPECT_EQ(SendTestUnitReady(d.diskDevice), STATUS_SUCCESS); });
    while (mpio_->Disks()[0].retryingRequests == 0)
        std::this_thread::yield();
    simk::AdvanceMs(1999);
    EXPECT_EQ(mpio_->Disks()[0].retryingRequests, 1u);
    simk::AdvanceMs(1);
    sender.join();
    ASSERT_EQ(fakedsm::S().contextAtCategorize.size(), 3u);
    EXPECT_FALSE(fakedsm::S().contextAtCategorize[1]);
    EXPECT_TRUE(fakedsm::S().contextAtCategorize[2]);
    EXPECT_EQ(fakedsm::S().setCompletions, 2u);
    EXPECT_EQ(fakedsm::S().completions, 2u);
}

TEST_F(MpioTest, RequestsCompletedByThePortsDpcFinishTheSameWay) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    port_->SetCompletionMode(simport::CompletionMode::Asynchronous);
    DiskView d = mpio_->Disks()[1];
    SCSI_ADDRESS address{};
    EXPECT_EQ(Ioctl(d.diskDevice, IOCTL_SCSI_GET_ADDRESS, &address, sizeof address).Status, STATUS_SUCCESS);
    EXPECT_EQ(SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
    // A unit attention on the chosen path, retried from the DPC's completion after 2 seconds.
    storage_->QueueUnitAttention(d.paths.back().portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    fakedsm::S().knobs.failFirstRequestOnce = true;
    std::thread sender([&] { EXPECT_EQ(SendTestUnitReady(d.diskDevice), STATUS_SUCCESS); });
    while (mpio_->Disks()[1].retryingRequests == 0)
        std::this_thread::yield();
    simk::AdvanceMs(2000);
    sender.join();
    EXPECT_EQ(fakedsm::S().completions, 3u);
    EXPECT_EQ(fakedsm::S().setCompletions, 3u);
    EXPECT_FALSE(port_->QueueFrozen(d.paths.back().portPath));
}

TEST_F(MpioTest, ThrottleHoldsRequestsAndResumeFromDispatchLevelLetsThemGo) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[1];
    PVOID id = d.paths.front().dsmId;
    PVOID context = fakedsm::S().mpioContext;
    NTSTATUS status = STATUS_PENDING;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DsmNotification(context, DSM_NOTIFY_THROTTLE_IO, id, 0, &status, 0);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(mpio_->Disks()[1].throttled);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    SCSI_ADDRESS address{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_GET_ADDRESS, d.diskDevice, NULL, 0, &address,
                                             sizeof address, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(d.diskDevice, irp), STATUS_PENDING);
    mpio_->WaitIdle();
    EXPECT_EQ(mpio_->Disks()[1].heldRequests, 1u);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DsmNotification(context, DSM_NOTIFY_RESUME_IO, id, 1, &status, 0);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_SUCCESS);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    DiskView after = mpio_->Disks()[1];
    EXPECT_FALSE(after.throttled);
    EXPECT_EQ(after.heldRequests, 0u);
    EXPECT_EQ(after.throttles, 1u);
    EXPECT_EQ(after.resumes, 1u);

    DsmNotification(context, DSM_NOTIFY_THROTTLE_IO, (PVOID)0x1234, 0, &status, 0);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    DsmNotification(context, 5, id, 0, &status, 0);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

TEST_F(MpioTest, AnInjectedNotificationFailureIsAnsweredAndChangesNothing) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PVOID id = mpio_->Disks()[1].paths.front().dsmId;
    mpio_->options().notificationFailure = STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_PENDING;
    DsmNotification(fakedsm::S().mpioContext, DSM_NOTIFY_THROTTLE_IO, id, 0, &status, 0);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(mpio_->Disks()[1].throttled);
    EXPECT_EQ(mpio_->Disks()[1].throttles, 0u);
}

TEST_F(MpioTest, AHandledRequestReleasedFromDispatchLevelIsCarriedOutOnMpiosThread) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[3];
    PVOID context = fakedsm::S().mpioContext;
    NTSTATUS status;
    DsmNotification(context, DSM_NOTIFY_THROTTLE_IO, d.paths.front().dsmId, 0, &status, 0);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(fakedsm::PS_WINDOWS_GET_LUN_ID, d.diskDevice, NULL, 0, NULL, 0,
                                             FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(d.diskDevice, irp), STATUS_PENDING);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DsmNotification(context, DSM_NOTIFY_RESUME_IO, d.paths.front().dsmId, 1, &status, 0);
    KeLowerIrql(old);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, (ULONG_PTR)d.paths.front().dsmId);
}

TEST_F(MpioTest, ReleaseQueueThawsThePathsQueue) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const simmpio::PathView p = mpio_->Disks()[0].paths.front();
    // A failed command sent straight down the path device freezes its queue.
    storage_->QueueUnitAttention(p.portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    EXPECT_NE(SendTestUnitReady(p.pathDevice), STATUS_SUCCESS);
    ASSERT_TRUE(port_->QueueFrozen(p.portPath));
    DsmReleaseQueue(p.pathDevice);
    simk::Settle();
    EXPECT_FALSE(port_->QueueFrozen(p.portPath));
}

// The module judged the path's failed request before MPIO removed the path,
// and the request's completion ran once.
void ExpectErrorRoadBeforeRemoval(const std::string& id) {
    std::vector<std::string> calls = fakedsm::Calls();
    auto interpret = std::find(calls.begin(), calls.end(), "InterpretError " + id);
    auto removed = std::find(calls.begin(), calls.end(), "RemoveDevice " + id);
    ASSERT_NE(interpret, calls.end());
    ASSERT_NE(removed, calls.end());
    EXPECT_LT(interpret, removed);
    EXPECT_EQ(fakedsm::S().completions, 1u);
}

TEST_F(MpioTest, ARequestFrozenOnItsPathHasTheQueueReleasedByMpio) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[0];
    const simmpio::PathView chosen = d.paths.back();
    storage_->QueueUnitAttention(chosen.portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    EXPECT_NE(SendTestUnitReady(d.diskDevice), STATUS_SUCCESS); // the fake does not retry
    simk::Settle();
    EXPECT_FALSE(port_->QueueFrozen(chosen.portPath));
    EXPECT_EQ(SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
}

TEST_F(MpioTest, ARequestHeldInThePortEndsBeforeItsPathIsRemoved) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[0];
    const simmpio::PathView chosen = d.paths.back();
    simstor::FaultRule rule;
    rule.match.path = chosen.portPath;
    rule.match.opcode = 0x00;
    rule.count = simstor::FaultCount::Once();
    rule.action.hold = true;
    storage_->faults().Add(rule);
    std::string id = fakedsm::Id(static_cast<fakedsm::Path*>(chosen.dsmId));
    NTSTATUS ended = STATUS_PENDING;
    std::thread sender([&] { ended = SendTestUnitReady(d.diskDevice); });
    while (port_->HeldRequests() == 0)
        std::this_thread::yield();
    EXPECT_EQ(mpio_->Disks()[0].paths.back().outstanding, 1u);
    ASSERT_TRUE(port_->RemovePath(chosen.portPath));
    sender.join();
    EXPECT_FALSE(NT_SUCCESS(ended));
    ExpectErrorRoadBeforeRemoval(id);
}

// The path device leaves while the port runs a request on it that a fault rule would then hold: the port
// ends it as device gone, so MPIO's error road sees the failure before the path's removal goes on.
TEST_F(MpioTest, ARequestWhosePathLeavesWhileItRunsTakesTheErrorRoad) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[0];
    const simmpio::PathView chosen = d.paths.back();
    std::thread remover;
    simstor::FaultRule rule;
    rule.match.path = chosen.portPath;
    rule.match.opcode = 0x00;
    rule.count = simstor::FaultCount::Once();
    rule.action.hold = true;
    rule.action.hookMoment = simstor::HookMoment::AfterCommand;
    // The removal runs on its own thread (it waits for MPIO's requests on the path); the command goes on
    // once the port has taken the device away.
    rule.action.hook = [&](simstor::Storage&) {
        remover = std::thread([&] { EXPECT_TRUE(port_->RemovePath(chosen.portPath)); });
        while (port_->PathDevice(chosen.portPath) != nullptr)
            std::this_thread::yield();
    };
    storage_->faults().Add(rule);
    std::string id = fakedsm::Id(static_cast<fakedsm::Path*>(chosen.dsmId));
    std::atomic<bool> ended{false};
    NTSTATUS status = STATUS_PENDING;
    std::thread sender([&] {
        status = SendTestUnitReady(d.diskDevice);
        ended = true;
    });
    // A request the port kept for the gone device would stay until released (and then answer success).
    while (!ended && port_->HeldRequests() == 0)
        std::this_thread::yield();
    EXPECT_EQ(port_->ReleaseHeldRequests(), 0u) << "held for a device that is gone";
    sender.join();
    remover.join();
    EXPECT_FALSE(NT_SUCCESS(status));
    ExpectErrorRoadBeforeRemoval(id);
}

// The path the module chose is removed while the module sets up the request's completion: the request was
// counted on the path when it was chosen, so the removal waits for it to come back (failed, its device
// gone) instead of deleting the path under it.
TEST_F(MpioTest, APathRemovedAfterItWasChosenWaitsForTheRequest) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[0];
    const simmpio::PathView chosen = d.paths.back();
    std::thread remover;
    std::atomic<bool> removed{false};
    auto waitsForTheRequest = [&] {
        for (const DiskView& view : mpio_->Disks())
            for (const simmpio::PathView& p : view.paths)
                if (p.dsmId == chosen.dsmId && p.removing && p.outstanding == 1)
                    return true;
        return false;
    };
    fakedsm::S().knobs.atSetCompletion = [&] {
        remover = std::thread([&] {
            EXPECT_TRUE(port_->RemovePath(chosen.portPath));
            removed = true;
        });
        while (!removed && !waitsForTheRequest())
            std::this_thread::yield();
    };
    std::string id = fakedsm::Id(static_cast<fakedsm::Path*>(chosen.dsmId));
    NTSTATUS status = SendTestUnitReady(d.diskDevice);
    remover.join();
    EXPECT_FALSE(NT_SUCCESS(status));
    std::vector<std::string> calls = fakedsm::Calls();
    auto interpret = std::find(calls.begin(), calls.end(), "InterpretError " + id);
    auto removedDevice = std::find(calls.begin(), calls.end(), "RemoveDevice " + id);
    ASSERT_NE(interpret, calls.end());
    ASSERT_NE(removedDevice, calls.end());
    EXPECT_LT(interpret, removedDevice);
    EXPECT_EQ(fakedsm::S().completions, 1u);
}

TEST_F(MpioTest, RemovalRunsPendingDeviceAndPathInOrder) {
    fakedsm::S().knobs.notifyInsideRemovePending = true;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    DiskView d = mpio_->Disks()[0];
    const simmpio::PathView p = d.paths.front();
    std::string id = fakedsm::Id(static_cast<fakedsm::Path*>(p.dsmId));
    size_t mark = fakedsm::Calls().size();
    ASSERT_TRUE(port_->RemovePath(p.portPath));
    std::vector<std::string> calls = fakedsm::Calls();
    std::vector<std::string> after(calls.begin() + mark, calls.end());
    // Three other LUNs still use the group of (port 2, target 0): no RemovePath.
    std::vector<std::string> expected = {"RemovePending " + id, "RemoveDevice " + id};
    EXPECT_EQ(after, expected);
    EXPECT_EQ(mpio_->Disks()[0].paths.size(), 3u);
    // Throttle and resume from inside RemovePending both worked.
    std::vector<NTSTATUS> statuses = {STATUS_SUCCESS, STATUS_SUCCESS};
    EXPECT_EQ(fakedsm::S().notifyStatuses, statuses);

    // The path comes back: a new identifier on the same disk.
    ASSERT_TRUE(port_->ArrivePath(p.portPath));
    mpio_->WaitIdle();
    EXPECT_EQ(mpio_->Disks()[0].paths.size(), 4u);
}

TEST_F(MpioTest, TheLastPathTakesThePseudoDiskItsDeviceAndInterfaceAway) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_EQ(port_->RemoveLun(Lun("kt1")), 4u);
    mpio_->WaitIdle();
    std::vector<DiskView> disks = mpio_->Disks();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(DiskOf(disks, "KV58800A0001"), nullptr);
    EXPECT_EQ(fakedsm::S().interfaceRemovals, 1u);
    EXPECT_EQ(simk::IoLeakReport().find("Harddisk1"), std::string::npos);
    // The lowest free number goes to the LUN when it comes back.
    ASSERT_EQ(port_->ArriveLun(Lun("kt1")), 4u);
    mpio_->WaitIdle();
    disks = mpio_->Disks();
    ASSERT_NE(DiskOf(disks, "KV58800A0001"), nullptr);
    EXPECT_EQ(DiskOf(disks, "KV58800A0001")->diskNumber, 1u);
}

TEST_F(MpioTest, APathIdNoLongerUsedIsRemoved) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Everything behind fc0's first target (A0): four LUNs share its group.
    for (const char* lun : {"kt0", "kt1", "zqm0", "zqm1"})
        ASSERT_TRUE(port_->RemovePath(storage_->FindPath("fc0", "A0", lun).value()));
    EXPECT_EQ(fakedsm::CallsNamed("RemovePath").size(), 1u);
    EXPECT_EQ(fakedsm::CallsNamed("RemovePath")[0], "RemovePath port 2 target 0");
}

TEST_F(MpioTest, AFailedVerificationIsPolledOnTheVirtualClock) {
    fakedsm::S().knobs.failVerify.insert("KVZQM00B0003@3.1");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    auto failed = [&] {
        size_t n = 0;
        for (const DiskView& d : mpio_->Disks())
            for (const auto& p : d.paths)
                n += p.failed ? 1 : 0;
        return n;
    };
    EXPECT_EQ(failed(), 1u);
    size_t verifies = fakedsm::CallsNamed("PathVerify KVZQM00B0003@3.1").size();
    EXPECT_EQ(verifies, 1u);
    simk::AdvanceMs(9999);
    mpio_->WaitIdle();
    EXPECT_EQ(fakedsm::CallsNamed("PathVerify KVZQM00B0003@3.1").size(), 1u);
    simk::AdvanceMs(1);
    mpio_->WaitIdle();
    EXPECT_EQ(fakedsm::CallsNamed("PathVerify KVZQM00B0003@3.1").size(), 2u);
    EXPECT_EQ(failed(), 1u);
    fakedsm::S().knobs.failVerify.clear();
    simk::AdvanceMs(10000);
    mpio_->WaitIdle();
    EXPECT_EQ(failed(), 0u);
    // Only the failed path was verified again.
    EXPECT_EQ(fakedsm::CallsNamed("PathVerify").size(), 16u + 2u);
}

TEST_F(MpioTest, UnloadLeavesNothingBehind) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(mpio_->UnloadDsm(), "");
    EXPECT_FALSE(mpio_->DsmLoaded());
    EXPECT_EQ(fakedsm::CallsNamed("Unload").size(), 1u);
    EXPECT_EQ(fakedsm::CallsNamed("RemoveDevice").size(), 16u);
    EXPECT_EQ(fakedsm::CallsNamed("RemovePath").size(), 4u);
    EXPECT_TRUE(mpio_->Disks().empty());
    std::string io = simk::IoLeakReport();
    EXPECT_EQ(io.find("Harddisk"), std::string::npos) << io;
    EXPECT_EQ(io.find("PhysicalDrive"), std::string::npos) << io;
    EXPECT_EQ(io.find("OstrelDSM"), std::string::npos) << io;
    // And it loads again.
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(mpio_->Disks().size(), 4u);
}

TEST_F(MpioTest, AModuleThatLeaksIsReportedAtUnload) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PVOID leak = ExAllocatePoolWithTag(NonPagedPool, 16, fakedsm::TAG);
    std::string report = mpio_->UnloadDsm();
    EXPECT_NE(report.find("kDsm"), std::string::npos) << report;
    ExFreePoolWithTag(leak, fakedsm::TAG);
}

} // namespace
