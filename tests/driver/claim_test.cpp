// Claiming devices and setting their device information, against the
// simulated storage and port: the LUN devices answer the property queries,
// INQUIRY and the SCSI address for real, and faults are injected where they
// would happen.  The MPIO stand-in runs (for DsmGetScsiAddress) with no
// module loaded: the tests call the entry points as MPIO would.
#include "topology_fixture.h"

#include <scsi.h>
#include <simmpio.h>

#include "claim.h"
#include "entry.h"
#include "scsicmd.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using driver_test::kServiceKey;
using driver_test::Printed;
using topology_test::TopologyTest;

// Three transports onto one controller port, and LUNs whose identifiers
// test the edges: a page 0x83 too short for the protocol byte, a serial
// number with blanks, a binary identifier too long to be one.
constexpr char kTransportTopology[] = R"(
host local
hba fc0    host=local transport=fc    port=2
hba iscsi0 host=local transport=iscsi port=3
hba sas0   host=local transport=sas   port=4
controller A array=korval
target-port A0 controller=A rtp=1 tpg=1
lun kt0   array=korval number=0 vendor=KORVAL product=KT58800 serial=KV0001 blocks=2048 owner=A
lun short array=korval number=1 vendor=KORVAL product=ZQM serial=ZQ0001 blocks=2048 owner=A alua=none
designator short codeset=binary type=3 value=600a0b80001122334455667788990011
lun words array=korval number=2 vendor=KORVAL product=ZQM serial="VD 0002" blocks=2048 owner=A
designator words codeset=ascii type=1 value="KORVAL  VD  0002 "
lun long  array=korval number=3 vendor=KORVAL product=ZQM serial=LONG blocks=2048 owner=A
designator long codeset=binary type=3 value=600a0b80001122334455667788990011600a0b80001122334455667788990011
link fc0 A0
link iscsi0 A0
link sas0 A0
)";

// What one claim gave.
struct Inquired {
    // Starts as a failure, so a result that no claim filled in fails the status checks instead of
    // passing for a success.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PPathInfo path = NULL;
};

// Fixture for the claim tests. It stacks three simulated layers, storage, SCSI port and MPIO, each
// built on a reference to the one below. Tests look up a path device by HBA, target port and LUN
// name, hand it to the driver's entry points with the inherited `context_`, and then inspect the
// records, the debug output, the pool allocations and the commands the LUN saw.
class ClaimTest : public TopologyTest {
protected:
    void SetUp() override {
        // A failing ASSERT in a called function returns from that function alone. The wrapper
        // makes SetUp stop as well, so storage is not started on a base fixture that failed.
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(StartStorage(simstor::Topology::Default()));
    }

    void TearDown() override {
        // Reverse order of SetUp: the simulated devices go before the base fixture they were
        // started on.
        StopStorage();
        TopologyTest::TearDown();
    }

    // Replaces whatever storage is running, so a test can call it again for its own topology.
    // Device objects and path ids taken from the earlier storage must not be used afterwards; the
    // tests that switch topology do so before their first claim.
    void StartStorage(simstor::Topology topology) {
        StopStorage();
        simstor::StorageOptions o;
        // Storage gets its time from the simulated kernel, so both sides run on one clock.
        o.clock = simport::KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(std::move(topology), std::move(o));
        port_ = std::make_unique<simport::ScsiPort>(*storage_);
        ASSERT_EQ(STATUS_SUCCESS, port_->Start());
        mpio_ = std::make_unique<simmpio::Mpio>(*port_);
        ASSERT_EQ(STATUS_SUCCESS, mpio_->Start());
        simk::Settle();
    }

    // Works in any stage of set-up: each layer is checked for null first, so the first
    // StartStorage may call it with nothing built, and TearDown may call it after a Start that
    // failed half way. The upper layer stops and goes first because it still refers to the one
    // below.
    void StopStorage() {
        if (mpio_)
            mpio_->Stop();
        mpio_.reset();
        if (port_)
            port_->Stop();
        port_.reset();
        storage_.reset();
        simk::Settle();
    }

    // A fresh driver context, as after a reload.
    void NewContext() {
        // The old context is freed before the new one is made, so record pointers from before this
        // call must not be used again. The member is cleared in between, so a failed creation does
        // not leave the freed pointer in it.
        GmFreeDsmContext(context_);
        context_ = NULL;
        ASSERT_EQ(STATUS_SUCCESS, GmCreateDsmContext(NULL, &context_));
    }

    // A name that the topology does not know fails the test with the three names in the message,
    // and 0 is returned so that the helper itself does not throw on the empty optional.
    simstor::PathId PathId(const char* hba, const char* targetPort, const char* lun) {
        auto id = storage_->FindPath(hba, targetPort, lun);
        EXPECT_TRUE(id.has_value()) << hba << " " << targetPort << " " << lun;
        return id.value_or(0);
    }

    // Looks the device up at the time of the call. After a path was taken away and brought back, a
    // test has to call this again, because the earlier result still holds the old device object.
    simport::PathDeviceInfo Device(const char* hba, const char* targetPort, const char* lun) {
        PDEVICE_OBJECT device = port_->PathDevice(PathId(hba, targetPort, lun));
        auto info = device != nullptr ? port_->PathDeviceOf(device) : std::nullopt;
        EXPECT_TRUE(info.has_value()) << hba << " " << targetPort << " " << lun;
        return info.value_or(simport::PathDeviceInfo{});
    }

    // A descriptor as MPIO queries it (a pool block the test frees).
    std::vector<UCHAR> Query(PDEVICE_OBJECT device, STORAGE_PROPERTY_ID property) {
        PSTORAGE_DESCRIPTOR_HEADER header = NULL;
        EXPECT_EQ(STATUS_SUCCESS, GmGetStorageDescriptor(device, property, &header));
        if (header == NULL)
            return {};
        // `Size` in the header is the length of the whole descriptor, so this copies the header
        // and all that follows it. With the bytes in a vector, the pool block can go at once and
        // does not disturb the allocation counts the tests compare.
        std::vector<UCHAR> bytes((UCHAR*)header, (UCHAR*)header + header->Size);
        ExFreePoolWithTag(header, GM_POOL_TAG);
        return bytes;
    }

    // DsmInquireDriver as MPIO calls it: with the descriptors it queried
    // (`hand`), or without them.
    Inquired Inquire(const simport::PathDeviceInfo& info, bool hand = true) {
        // Both vectors stay empty when `hand` is false. InquireWith turns an empty vector into a
        // NULL pointer, and the driver then has to query the descriptor itself.
        std::vector<UCHAR> device;
        std::vector<UCHAR> id;
        if (hand) {
            device = Query(info.device, StorageDeviceProperty);
            id = Query(info.device, StorageDeviceIdProperty);
        }
        return InquireWith(info, device, id);
    }

    // Takes the descriptors by reference and not const, since the entry point gets plain pointers
    // into them. Tests that need an altered descriptor query it, change the bytes and come in here
    // instead of through Inquire.
    Inquired InquireWith(const simport::PathDeviceInfo& info, std::vector<UCHAR>& device,
                         std::vector<UCHAR>& id) {
        Inquired result;
        // A value that is neither NULL nor a record, so the check below can tell whether the
        // driver really wrote NULL on a refusal or just left the output alone.
        PVOID dsmId = (PVOID)0x1;
        result.status = GmInquireDevice(
            context_, info.device, info.portDevice,
            device.empty() ? NULL : reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(device.data()),
            id.empty() ? NULL : reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(id.data()), &dsmId);
        result.path = static_cast<PPathInfo>(dsmId);
        if (!NT_SUCCESS(result.status)) {
            EXPECT_EQ(nullptr, dsmId) << "no identifier for a refused device";
        }
        return result;
    }

    // For tests in which the claim is a precondition. A failure is reported here but does not end
    // the test, so callers check the returned pointer before they use it.
    PPathInfo Claimed(const char* hba, const char* targetPort, const char* lun) {
        Inquired result = Inquire(Device(hba, targetPort, lun));
        EXPECT_EQ(STATUS_SUCCESS, result.status) << hba << " " << targetPort << " " << lun;
        return result.path;
    }

    // The serial number the LUN's device-id descriptor gives.
    std::string SerialOf(const simport::PathDeviceInfo& info) {
        // The expected serial number comes from the driver's own conversion, so comparing with it
        // shows that a record matches its descriptor. The text of the conversion itself is tested
        // against literals in SerialNumbersOfRealIdentifiers.
        std::vector<UCHAR> id = Query(info.device, StorageDeviceIdProperty);
        CHAR serial[GM_SERIAL_LENGTH];
        EXPECT_EQ(STATUS_SUCCESS, GmGetSerialFromIdDescriptor(
                                      reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(id.data()), serial));
        return serial;
    }

    // What a refused claim must not leave: no path record anywhere.
    void ExpectNoPath() {
        // Checks the three places that would show a leftover path: the context's counter, its
        // list, and the path count of each failover group. The groups themselves may remain, so
        // their number is left to the caller.
        EXPECT_EQ(0u, context_->NumberOfPaths);
        EXPECT_TRUE(IsListEmpty(&context_->PathList));
        for (PLIST_ENTRY entry = context_->GroupList.Flink; entry != &context_->GroupList;
             entry = entry->Flink)
            EXPECT_EQ(0u, CONTAINING_RECORD(entry, FOG, Link)->PathCount);
    }

    // Standard INQUIRYs (EVPD clear) the LUN saw on a path.
    size_t StandardInquiries(simstor::PathId path) {
        size_t count = 0;
        // Bit 0 of CDB byte 1 is EVPD. Requests for vital product data pages, such as page 0x83,
        // have it set and are left out. The size check comes first so that a short CDB is never
        // indexed out of range.
        for (const simstor::CommandRecord& record : storage_->CommandLog(path))
            count += record.cdb.size() >= 2 && record.cdb[0] == SCSIOP_INQUIRY && (record.cdb[1] & 1) == 0;
        return count;
    }

    // DsmSetDeviceInfo as MPIO calls it.
    NTSTATUS SetDeviceInfo(PPathInfo path, PDEVICE_OBJECT target, PVOID* pathId) {
        *pathId = (PVOID)0x1;
        return GmSetDeviceInfo(context_, target, path, pathId);
    }

    // Answers the next `times` INQUIRYs on this path with busy status. The match is on the opcode
    // alone, so page requests use up the count just as standard INQUIRYs do. The driver tries an
    // INQUIRY twice, so 2 makes one of its calls fail. The caller restores the rule by the
    // returned id.
    simstor::FaultRuleId FailInquiries(simstor::PathId path, uint64_t times) {
        simstor::FaultRule rule;
        rule.match.path = path;
        rule.match.opcode = SCSIOP_INQUIRY;
        rule.count = simstor::FaultCount::Next(times);
        rule.action = simstor::FaultAction::Status(simstor::status::kBusy);
        return storage_->faults().Add(rule);
    }

    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simport::ScsiPort> port_;
    std::unique_ptr<simmpio::Mpio> mpio_;
};

// ---------------------------------------------------------------------------
// Claiming

TEST_F(ClaimTest, ClaimsASupportedLunAndBuildsItsRecords) {
    simport::PathDeviceInfo info = Device("fc0", "A0", "kt0");
    const std::string serial = SerialOf(info);
    // Two hexadecimal digits for each of the 16 bytes give 32 characters.
    ASSERT_EQ(32u, serial.size()) << "the LUN's 16-byte NAA identifier in hexadecimal: " << serial;
    EXPECT_EQ(std::string::npos, serial.find_first_not_of("0123456789ABCDEF")) << serial;
    // Drops what was printed so far, so the text taken after the claim comes from the claim alone.
    simk::TakeDbgPrint();

    Inquired claimed = Inquire(info);
    ASSERT_EQ(STATUS_SUCCESS, claimed.status);
    PPathInfo path = claimed.path;
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(GM_PATH_HEAD_MAGIC, path->HeadMagic);
    EXPECT_EQ(serial, path->SerialNumber);
    EXPECT_EQ(0, std::memcmp(&info.address, &path->ScsiAddress, sizeof(SCSI_ADDRESS)));
    EXPECT_EQ(info.device, path->TargetDevice);
    EXPECT_EQ(info.portDevice, path->PortDevice);
    EXPECT_EQ((ULONG)DD_MODEL_KT58800, path->ModelCode);
    // A claim leaves the path in this state; it moves on to PathVerifying only when its device
    // information is set.
    EXPECT_EQ(PathInitializing, ReadNoFence(&path->PathState));
    EXPECT_EQ(DD_TRANSPORT_FC, path->Transport);
    EXPECT_EQ((UCHAR)BusTypeFibre, path->BusType);
    ASSERT_NE(nullptr, path->DeviceDescriptor) << "the record keeps its descriptor copies";
    ASSERT_NE(nullptr, path->DeviceIdDescriptor);

    PMPDISK disk = path->Disk;
    ASSERT_NE(nullptr, disk);
    EXPECT_EQ(serial, disk->SerialNumber);
    // The first path of a disk takes slot 0, and its number is its index in the disk's `Paths`
    // array.
    EXPECT_EQ(0u, path->PathNumber);
    EXPECT_EQ(path, disk->Paths[0]);
    EXPECT_EQ(1u, disk->PathCount);
    EXPECT_EQ((ULONG)DD_MODEL_KT58800, disk->ModelCode);
    // No tunables in the registry: the defaults.
    EXPECT_EQ(0u, disk->RetryDelay);
    EXPECT_EQ((ULONG)GM_REPEAT_ERROR_DEFAULT, disk->RepeatError);
    EXPECT_EQ((ULONG)GM_REPEAT_INTERVAL_DEFAULT, disk->RepeatInterval);

    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, "GmDeviceSupported(")) << printed;
    // The texts are printed at full INQUIRY width. The vendor is padded to 8 characters and
    // followed by one separating blank, the product to 16 and followed by one more: "KT58800" has
    // 7 characters, so 9 blanks of padding and the separator make 10.
    EXPECT_TRUE(Printed(printed, "Device KORVAL   KT58800" + std::string(10, ' ') + "supported.")) << printed;
    EXPECT_TRUE(Printed(printed, "GmConfig(")) << printed;
    // The address is printed as port, bus, target and LUN, two hexadecimal digits each, so
    // 02000000 is port 2 with bus, target and LUN 0.
    EXPECT_TRUE(Printed(printed, ") Build path " + serial + "-02000000.")) << printed;
    EXPECT_TRUE(Printed(printed, ") Build MPDisk " + serial + ".")) << printed;
    EXPECT_TRUE(Printed(printed, std::string(disk->MpdName) + " model=KT58800")) << printed;
    EXPECT_TRUE(Printed(printed, "Retry_Delay=0, Repeat_Error=5, Repeat_Interval=5")) << printed;
}

TEST_F(ClaimTest, DescriptorsMpioDidNotHandOverAreQueriedAndFreed) {
    // The baseline is taken with the context already in place, so the difference counts what the
    // claim added. The blocks Query gets for the test are freed before it returns and do not show
    // up.
    const size_t base = simk::LiveAllocations(GM_POOL_TAG);
    Inquired handed = Inquire(Device("fc0", "A0", "kt0"), true);
    ASSERT_EQ(STATUS_SUCCESS, handed.status);
    const size_t records = simk::LiveAllocations(GM_POOL_TAG) - base;
    EXPECT_EQ(4u, records) << "path, failover group, adapter and disk";

    // A second offer to the same context would find the existing path record and build nothing, so
    // the two counts could not be compared. The baseline has to be measured again for the new
    // context.
    NewContext();
    const size_t base2 = simk::LiveAllocations(GM_POOL_TAG);
    Inquired queried = Inquire(Device("fc0", "A0", "kt0"), false);
    ASSERT_EQ(STATUS_SUCCESS, queried.status);
    EXPECT_EQ(records, simk::LiveAllocations(GM_POOL_TAG) - base2) << "the queried descriptors are freed";
    // The record keeps copies of what was queried.
    ASSERT_NE(nullptr, queried.path->DeviceIdDescriptor);
    EXPECT_EQ(SerialOf(Device("fc0", "A0", "kt0")), queried.path->SerialNumber);
    // Reads the vendor out of the record's own copy after the queried block was freed. The text
    // keeps its padding to 8 characters.
    GM_DEVICE_TEXTS texts;
    GmGetDeviceTexts(queried.path->DeviceDescriptor, &texts);
    EXPECT_STREQ("KORVAL  ", texts.VendorId);
}

TEST_F(ClaimTest, DescriptorQueryFailuresRefuseTheDevice) {
    // Requests 1 and 2 fetch the device descriptor, 3 and 4 the device id descriptor. In the last
    // two rows the first descriptor is already allocated when the failure comes, which is where a
    // leak would show.
    struct Row {
        uint64_t nth; // which property-query request fails (two per descriptor)
        const char* line;
    } rows[] = {
        {1, "invalid device descriptor."},
        {2, "invalid device descriptor."},
        {3, "invalid device id descriptor."},
        {4, "invalid device id descriptor."},
    };
    const size_t base = simk::LiveAllocations(GM_POOL_TAG);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nth);
        simstor::FaultRule rule;
        rule.match.ioctl = IOCTL_STORAGE_QUERY_PROPERTY;
        rule.count = simstor::FaultCount::Nth(row.nth);
        rule.action = simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone());
        simstor::FaultRuleId id = storage_->faults().Add(rule);
        simk::TakeDbgPrint();
        // The driver must do the querying here. Descriptors queried by the test would send the
        // same requests and use up the count before the claim began.
        Inquired result = Inquire(Device("fc0", "A0", "kt0"), false);
        // Taken out before the checks, so the next row runs with its own rule only.
        storage_->faults().Restore(id);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, result.status);
        std::string printed = simk::TakeDbgPrint();
        EXPECT_TRUE(Printed(printed, "GmInquireDevice(")) << printed;
        EXPECT_TRUE(Printed(printed, row.line)) << printed;
        ExpectNoPath();
        // The baseline was taken once before the loop, so a block lost in one row also shows in
        // the rows after it.
        EXPECT_EQ(base, simk::LiveAllocations(GM_POOL_TAG)) << "the device descriptor queried first is freed";
    }
}

TEST_F(ClaimTest, UnsupportedModelIsNotClaimed) {
    simk::TakeDbgPrint();
    const size_t base = simk::LiveAllocations(GM_POOL_TAG);
    Inquired result = Inquire(Device("fc0", "X0", "other0"), false);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, result.status);
    std::string printed = simk::TakeDbgPrint();
    // Same padding as for a supported model: "QD-200" has 6 characters, so 10 blanks of padding
    // and one separator make 11.
    EXPECT_TRUE(Printed(printed, "Device QUELL    QD-200" + std::string(11, ' ') + "not supported."))
        << printed;
    EXPECT_TRUE(Printed(printed, "KORVALDSM(")) << printed;
    EXPECT_TRUE(Printed(printed, " not supported.")) << printed;
    ExpectNoPath();
    // The model is checked before anything is built, so not even a failover group stays, unlike a
    // claim that fails for lack of memory.
    EXPECT_EQ(0u, context_->NumberOfGroups);
    EXPECT_EQ(base, simk::LiveAllocations(GM_POOL_TAG));
}

TEST_F(ClaimTest, DeviceWithoutScsiAddressIsNotClaimed) {
    const size_t base = simk::LiveAllocations(GM_POOL_TAG);
    simk::TakeDbgPrint();
    // Affects one address request: the second claim at the end of this test succeeds without
    // anything being reset.
    mpio_->FailScsiAddress(STATUS_IO_DEVICE_ERROR);
    Inquired result = Inquire(Device("fc0", "A0", "kt0"), false);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, result.status);
    std::string printed = simk::TakeDbgPrint();
    // The text carries the injected STATUS_IO_DEVICE_ERROR, c0000185, while the caller gets
    // STATUS_NOT_SUPPORTED, so the cause can be seen only in the debug output.
    EXPECT_TRUE(Printed(printed, "has no scsi address, status c0000185.")) << printed;
    ExpectNoPath();
    EXPECT_EQ(0u, context_->NumberOfDisks);
    EXPECT_EQ(0u, context_->NumberOfGroups);
    EXPECT_EQ(0u, context_->NumberOfAdapters);
    EXPECT_EQ(base, simk::LiveAllocations(GM_POOL_TAG)) << "nothing left, queried descriptors included";

    // The next offer of the same device is claimed.
    EXPECT_EQ(STATUS_SUCCESS, Inquire(Device("fc0", "A0", "kt0"), false).status);
}

TEST_F(ClaimTest, SameLunThroughTwoPortsIsOneDiskWithTwoPaths) {
    // Three claims: one LUN through two ports, and a second LUN behind the first target. Disks are
    // told apart by LUN and groups by target, so `fc` shares its disk with `iscsi` and its group
    // with `other`.
    PPathInfo fc = Claimed("fc0", "A0", "kt0");
    PPathInfo iscsi = Claimed("iscsi0", "A1", "kt0");
    PPathInfo other = Claimed("fc0", "A0", "kt1");
    ASSERT_TRUE(fc && iscsi && other);

    EXPECT_EQ(fc->Disk, iscsi->Disk);
    EXPECT_NE(fc->Disk, other->Disk);
    EXPECT_EQ(2u, fc->Disk->PathCount);
    EXPECT_EQ(0u, fc->PathNumber);
    EXPECT_EQ(1u, iscsi->PathNumber);
    EXPECT_NE(fc->Group, iscsi->Group) << "one failover group per port, bus and target";
    EXPECT_NE(fc->Adapter, iscsi->Adapter);
    EXPECT_EQ(fc->Group, other->Group) << "two LUNs behind one target";
    EXPECT_TRUE(GmCompareDevices(context_, fc, iscsi));
    EXPECT_FALSE(GmCompareDevices(context_, fc, other));
    EXPECT_EQ(DD_TRANSPORT_FC, fc->Transport);
    EXPECT_EQ(DD_TRANSPORT_ISCSI, iscsi->Transport);
    EXPECT_EQ((UCHAR)BusTypeiScsi, iscsi->BusType);
    EXPECT_EQ(2u, context_->NumberOfDisks);
    // Two paths of kt0 and one of kt1 make three paths on two disks.
    EXPECT_EQ(3u, context_->NumberOfPaths);
}

TEST_F(ClaimTest, ConcurrentClaimsOfOneLunGiveOneDisk) {
    // The storage has 4 LUNs with 4 paths each plus the single path of the other array, 4 * 4 + 1
    // = 17. One thread is started for each device, so all paths of a LUN are claimed at the same
    // time.
    std::vector<simport::PathDeviceInfo> devices = port_->PathDevices();
    ASSERT_EQ(17u, devices.size()) << "four paths to each of four LUNs, one to the other array";
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        // Round 0 uses the context from SetUp. Later rounds need an empty one, or every claim
        // would find its record from the round before and no two threads would compete to create a
        // disk.
        if (round != 0) {
            ASSERT_NO_FATAL_FAILURE(NewContext());
        }
        // Start gate: each thread adds itself and spins until all have arrived, so the claims
        // begin close together instead of in the order the threads were created.
        std::atomic<size_t> ready{0};
        // Sized before the threads start and never resized while they run. Each thread writes its
        // own element, so no lock is needed. The index is captured by value because the loop
        // variable moves on.
        std::vector<Inquired> results(devices.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < devices.size(); i++) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < devices.size())
                    std::this_thread::yield();
                // Even rounds hand the descriptors over. Odd rounds make the driver query them,
                // which adds I/O inside the claim and changes how the threads interleave.
                results[i] = Inquire(devices[i], round % 2 == 0);
            });
        }
        // All threads are joined before the first ASSERT. Returning from the test with a joinable
        // thread would terminate the process.
        for (std::thread& thread : threads)
            thread.join();

        std::set<PMPDISK> disks;
        // The other array's LUN is refused in each round. It has no record, so it is counted and
        // skipped before `path` is used.
        size_t refused = 0;
        for (const Inquired& result : results) {
            if (result.status == STATUS_NOT_SUPPORTED) {
                refused++;
                continue;
            }
            ASSERT_EQ(STATUS_SUCCESS, result.status);
            disks.insert(result.path->Disk);
        }
        EXPECT_EQ(1u, refused) << "the other array's LUN";
        EXPECT_EQ(4u, disks.size());
        EXPECT_EQ(4u, context_->NumberOfDisks);
        EXPECT_EQ(16u, context_->NumberOfPaths);
        for (PMPDISK disk : disks) {
            EXPECT_EQ(4u, disk->PathCount) << disk->MpdName;
            // Collects the used slots as bits, slot 0 as 1 up to slot 3 as 8. All four together
            // give 0xF, so four concurrent paths took four different slots without a gap.
            ULONG slots = 0;
            for (ULONG slot = 0; slot < 4; slot++)
                slots |= disk->Paths[slot] != NULL ? 1u << slot : 0;
            EXPECT_EQ(0xFu, slots);
        }
        // Four disks must have used exactly four numbers. A thread that took a number for a disk
        // another thread had already created would push this beyond 4.
        EXPECT_EQ(4u, context_->DeviceNumbers->NextDeviceNumber) << "no device number given twice";
    }
}

TEST_F(ClaimTest, ModelTunablesAreReadForTheFirstPathOfADisk) {
    // Stored before the first claim, since the tunables are read when the disk is created. 999 is
    // just above the largest delay accepted; 998, stored further down, is the largest and is kept.
    StoreDword(kServiceKey, u"SVCDelay", 999);
    StoreDword(kServiceKey, u"RepeatError", 7);
    StoreDword(kServiceKey, u"RepeatInterval", 12);
    simk::TakeDbgPrint();
    PPathInfo first = Claimed("fc0", "A0", "zqm0");
    ASSERT_NE(nullptr, first);
    PMPDISK disk = first->Disk;
    EXPECT_EQ(0u, disk->RetryDelay) << "above 998 counts as no delay";
    EXPECT_EQ(7u, disk->RepeatError);
    EXPECT_EQ(12u, disk->RepeatInterval);
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, std::string(disk->MpdName) + " model=ZQM")) << printed;
    EXPECT_TRUE(Printed(printed, "Retry_Delay=0, Repeat_Error=7, Repeat_Interval=12")) << printed;

    // The second path of the disk does not read them again; a new disk does.
    StoreDword(kServiceKey, u"SVCDelay", 998);
    StoreDword(kServiceKey, u"RepeatError", 2);
    // This path joins the existing disk, so the disk keeps the delay of 0 and the count of 7
    // although the registry now says 998 and 2.
    PPathInfo second = Claimed("iscsi0", "A1", "zqm0");
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1u, second->PathNumber);
    EXPECT_EQ(0u, disk->RetryDelay);
    EXPECT_EQ(7u, disk->RepeatError);
    PPathInfo other = Claimed("fc0", "A0", "kt1");
    ASSERT_NE(nullptr, other);
    // The new disk shows that the changed values were there to be read. Its refused count of 2
    // falls back to the default and not to the 7 stored earlier.
    EXPECT_EQ(998u, other->Disk->RetryDelay);
    EXPECT_EQ((ULONG)GM_REPEAT_ERROR_DEFAULT, other->Disk->RepeatError) << "2 is out of range";
    EXPECT_EQ(12u, other->Disk->RepeatInterval);
}

TEST_F(ClaimTest, RefusedClaimLeavesNoRecordWhicheverAllocationFails) {
    simport::PathDeviceInfo info = Device("fc0", "A0", "kt0");
    // Queried once, before the loop. The claims are then given both descriptors, so the numbered
    // allocations are those of the claim itself and not of a query.
    std::vector<UCHAR> device = Query(info.device, StorageDeviceProperty);
    std::vector<UCHAR> id = Query(info.device, StorageDeviceIdProperty);
    bool noPath = false;
    bool noDisk = false;
    // The bound only keeps the loop finite. The normal way out is the break below, when `n` lies
    // past the last allocation that a claim makes.
    for (ULONG n = 1; n < 40; n++) {
        SCOPED_TRACE(n);
        // Every round starts from an empty context, because the round before may have left a
        // group, an adapter or a whole path, and the claim would then make fewer allocations.
        ASSERT_NO_FATAL_FAILURE(NewContext());
        const size_t base = simk::LiveAllocations(GM_POOL_TAG);
        // The counter keeps running over all rounds, so a round has to compare with its own
        // starting value to see whether a failure was really injected.
        const size_t injected = simk::InjectedFailures();
        simk::TakeDbgPrint();
        // Both tries of one allocation fail.
        simk::FailNthAllocation(GM_POOL_TAG, n);
        // The driver tries an allocation a second time. When allocation n fails, its retry is
        // allocation n + 1, so failing just one of them would be absorbed and the refusal never
        // reached.
        simk::FailNthAllocation(GM_POOL_TAG, n + 1);
        Inquired result = InquireWith(info, device, id);
        // Cleared right after the claim, so a failure that was not used up cannot hit the next
        // context or the test's own queries.
        simk::ClearAllocationFaults();
        std::string printed = simk::TakeDbgPrint();
        if (simk::InjectedFailures() == injected) {
            ASSERT_EQ(STATUS_SUCCESS, result.status);
            break; // past the last allocation of a claim
        }
        if (NT_SUCCESS(result.status))
            continue; // an allocation a claim does without (the transport, say)
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, result.status);
        ExpectNoPath();
        EXPECT_EQ(0u, context_->NumberOfDisks);
        // Failover groups and adapters live until unload; nothing else stays.
        EXPECT_EQ(base + context_->NumberOfGroups + context_->NumberOfAdapters,
                  simk::LiveAllocations(GM_POOL_TAG));
        // Collected over the rounds, since one round fails one allocation and prints at most the
        // message that belongs to it. Both must have been seen by the end, or the loop never
        // reached those allocations.
        noPath = noPath || Printed(printed, "No path created for device ");
        noDisk = noDisk || Printed(printed, "Fail to create MPDisk for device ");
    }
    EXPECT_TRUE(noPath) << "the path record's allocation was among those failed";
    EXPECT_TRUE(noDisk) << "the disk's allocation was among those failed";
}

// ---------------------------------------------------------------------------
// Identity and transport from real devices

TEST_F(ClaimTest, TransportAndBusTypeOfEachPath) {
    ASSERT_NO_FATAL_FAILURE(StartStorage(simstor::ParseTopology(kTransportTopology)));
    // PageFails makes the INQUIRY fail altogether. PageCut lets it succeed with too few bytes, so
    // the driver has to notice the length and not just the status.
    enum class Fault { None, PageFails, PageCut };
    struct Row {
        const char* hba;
        const char* lun;
        int busType; // -1: as the port reports it
        Fault fault;
        // Expected transport. In the rows where the bus names none, it is the SCSI protocol
        // identifier as the page gives it, written as a number: 0 for Fibre Channel, 5 for iSCSI,
        // 6 for SAS.
        UCHAR transport;
        // Expected `BusType` in the record: the bus that the descriptor names, except when neither
        // bus nor page settles the transport. Then this field is DD_TRANSPORT_NONE too, even
        // though the descriptor named a bus.
        UCHAR bus;
    } rows[] = {
        {"fc0", "kt0", -1, Fault::None, DD_TRANSPORT_FC, BusTypeFibre},
        {"iscsi0", "kt0", -1, Fault::None, DD_TRANSPORT_ISCSI, BusTypeiScsi},
        {"sas0", "kt0", -1, Fault::None, DD_TRANSPORT_SAS, BusTypeSas},
        // A bus that names no transport: the page's protocol identifier.
        {"fc0", "kt0", BusTypeScsi, Fault::None, 0, BusTypeScsi},
        {"iscsi0", "kt0", BusTypeScsi, Fault::None, 5, BusTypeScsi},
        {"sas0", "kt0", BusTypeRAID, Fault::None, 6, BusTypeRAID},
        // The bus wins over the page.
        {"iscsi0", "kt0", BusTypeFibre, Fault::None, DD_TRANSPORT_FC, BusTypeFibre},
        {"fc0", "kt0", BusTypeSas, Fault::None, DD_TRANSPORT_SAS, BusTypeSas},
        // No page, or none long enough: the bus still names its transport.
        {"iscsi0", "kt0", -1, Fault::PageFails, DD_TRANSPORT_ISCSI, BusTypeiScsi},
        {"fc0", "kt0", -1, Fault::PageCut, DD_TRANSPORT_FC, BusTypeFibre},
        {"sas0", "short", -1, Fault::None, DD_TRANSPORT_SAS, BusTypeSas},
        // On a bus that names none, nothing is determined.
        {"iscsi0", "kt0", BusTypeScsi, Fault::PageFails, DD_TRANSPORT_NONE, DD_TRANSPORT_NONE},
        {"fc0", "kt0", BusTypeScsi, Fault::PageCut, DD_TRANSPORT_NONE, DD_TRANSPORT_NONE},
        {"sas0", "short", BusTypeRAID, Fault::None, DD_TRANSPORT_NONE, DD_TRANSPORT_NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.hba) + " " + row.lun + " bus " + std::to_string(row.busType));
        // Rows repeat the same device. In the old context a repeated offer would return the
        // earlier record, with the transport found for another row.
        ASSERT_NO_FATAL_FAILURE(NewContext());
        simport::PathDeviceInfo info = Device(row.hba, "A0", row.lun);
        std::vector<UCHAR> device = Query(info.device, StorageDeviceProperty);
        std::vector<UCHAR> id = Query(info.device, StorageDeviceIdProperty);
        // Changes the bus in the test's copy of the descriptor, which is then handed over. The
        // simulated device still reports its real bus, so the driver must not query again.
        if (row.busType >= 0)
            reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(device.data())->BusType =
                (STORAGE_BUS_TYPE)row.busType;
        // 0 stands for no rule added, and the restore after the claim is skipped.
        simstor::FaultRuleId rule = 0;
        if (row.fault == Fault::PageFails) {
            rule = FailInquiries(info.path, 2); // the page and its one retry
        } else if (row.fault == Fault::PageCut) {
            simstor::FaultRule cut;
            cut.match.path = info.path;
            cut.match.opcode = SCSIOP_INQUIRY;
            // Stays active until restored, so a second try gets the short answer as well. A
            // counted rule could let the retry through with the full page.
            cut.count = simstor::FaultCount::UntilRestored();
            // No change to the bytes themselves, just a limit of 24 on the length, which ends the
            // page before the protocol byte.
            cut.action = simstor::FaultAction::Lie(simstor::DataLie{{}, 24});
            rule = storage_->faults().Add(cut);
        }
        Inquired result = InquireWith(info, device, id);
        if (rule != 0)
            storage_->faults().Restore(rule);
        ASSERT_EQ(STATUS_SUCCESS, result.status) << "a transport not determined does not refuse the device";
        EXPECT_EQ(row.transport, result.path->Transport);
        EXPECT_EQ(row.bus, result.path->BusType);
    }
}

TEST_F(ClaimTest, SerialNumbersOfRealIdentifiers) {
    ASSERT_NO_FATAL_FAILURE(StartStorage(simstor::ParseTopology(kTransportTopology)));
    // Two words with two blanks between them and a blank at the end.
    PPathInfo words = Claimed("fc0", "A0", "words");
    ASSERT_NE(nullptr, words);
    // A run of blanks becomes a single underscore, at the end as well: "KORVAL  VD  0002 " turns
    // into KORVAL_VD_0002_, with both double blanks and the last blank replaced by one each.
    EXPECT_STREQ("KORVAL_VD_0002_", words->SerialNumber);
    PPathInfo naa = Claimed("fc0", "A0", "short");
    ASSERT_NE(nullptr, naa);
    // Binary identifiers are written in upper-case hexadecimal, so 16 bytes give 32 digits
    // although the topology spells them in lower case.
    EXPECT_STREQ("600A0B80001122334455667788990011", naa->SerialNumber);

    // A 32-byte binary identifier cannot be a serial number.
    simk::TakeDbgPrint();
    // 32 bytes would need 64 digits, twice what the 16-byte identifier above takes. The claim is
    // refused rather than given a shortened serial number, which could make two LUNs look like one
    // disk.
    Inquired refused = Inquire(Device("fc0", "A0", "long"));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, refused.status);
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, "Fail to get serial number for device ")) << printed;
    EXPECT_TRUE(Printed(printed, ", status c000009a.")) << printed;
    // The two successful claims above; the refused one added nothing.
    EXPECT_EQ(2u, context_->NumberOfPaths);
}

// ---------------------------------------------------------------------------
// A device offered again

TEST_F(ClaimTest, PathNotRemovedOfferedAgainIsTheSameRecord) {
    simport::PathDeviceInfo info = Device("fc0", "A0", "kt0");
    PPathInfo path = Claimed("fc0", "A0", "kt0");
    ASSERT_NE(nullptr, path);
    simk::TakeDbgPrint();
    // The second offer arrives without a removal in between. It must find the first record and
    // leave all counts as they were, or the disk would list one path twice.
    Inquired again = Inquire(info);
    ASSERT_EQ(STATUS_SUCCESS, again.status);
    EXPECT_EQ(path, again.path);
    EXPECT_EQ(1u, context_->NumberOfPaths);
    EXPECT_EQ(1u, path->Disk->PathCount);
    std::string printed = simk::TakeDbgPrint();
    // State 6 is PathInitializing printed as a number, the state in which the first claim left the
    // path.
    EXPECT_TRUE(Printed(printed, "-" + std::string(path->PathAddressText) + " not removed, state 6."))
        << printed;
    EXPECT_TRUE(Printed(printed, "already added to " + std::string(path->Disk->MpdName) + " as Path-0."))
        << printed;

    // A record that lost its target device takes the one offered.
    path->TargetDevice = NULL;
    again = Inquire(info);
    ASSERT_EQ(STATUS_SUCCESS, again.status);
    EXPECT_EQ(path, again.path);
    EXPECT_EQ(info.device, path->TargetDevice);
    printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, std::string(path->Disk->MpdName) + " Path-0.state 6 restore TargetPdo "))
        << printed;
}

TEST_F(ClaimTest, RemovedPathReturnsToItsOldRecordAndSlot) {
    // The claims take slots 0, 1 and 2 in this order. The middle path is the one removed later, so
    // returning to slot 1 differs from simply being added at the end.
    PPathInfo a = Claimed("fc0", "A0", "kt0");
    PPathInfo b = Claimed("fc0", "B0", "kt0");
    PPathInfo c = Claimed("iscsi0", "A1", "kt0");
    ASSERT_TRUE(a && b && c);
    PMPDISK disk = a->Disk;
    PVOID pathId;
    for (PPathInfo path : {a, b, c})
        ASSERT_EQ(STATUS_SUCCESS, SetDeviceInfo(path, path->TargetDevice, &pathId));
    // The path is brought all the way online first, so the removal acts on a path in use and not
    // on one still being set up.
    BringOnline(b);

    // MPIO removes the path, the port takes the device away and brings a
    // new device object for the same nexus.
    Remove(b);
    EXPECT_EQ(PathClosed, ReadNoFence(&b->PathState));
    const simstor::PathId id = PathId("fc0", "B0", "kt0");
    ASSERT_TRUE(port_->RemovePath(id));
    ASSERT_TRUE(port_->ArrivePath(id));
    simk::Settle();
    // Looked up again because the nexus has the same path id but a new device object. The old
    // `TargetDevice` pointer must not be used any more.
    simport::PathDeviceInfo back = Device("fc0", "B0", "kt0");

    simk::TakeDbgPrint();
    Inquired returned = Inquire(back);
    ASSERT_EQ(STATUS_SUCCESS, returned.status);
    EXPECT_EQ(b, returned.path) << "its old record";
    EXPECT_EQ(1u, b->PathNumber) << "and its old slot";
    EXPECT_EQ(b, disk->Paths[1]);
    // Still three paths on the disk and in the context. A fresh record for the returning device
    // would have made it four.
    EXPECT_EQ(3u, disk->PathCount);
    EXPECT_EQ(3u, context_->NumberOfPaths);
    EXPECT_EQ(PathInitializing, ReadNoFence(&b->PathState));
    EXPECT_EQ(back.device, b->TargetDevice);
    // The entry for this device number counts closed paths. Taking the record back into use has to
    // bring the count down to 0 again.
    EXPECT_EQ(0u, context_->DeviceNumbers->Entries[disk->DeviceNumber].ClosedCount);
    std::string printed = simk::TakeDbgPrint();
    // Eight hexadecimal digits and the terminator fit well within 16 characters.
    char address[16];
    snprintf(address, sizeof address, "%02x%02x%02x%02x", back.address.PortNumber, back.address.PathId,
             back.address.TargetId, back.address.Lun);
    EXPECT_TRUE(Printed(printed, ") Reconfigure path " + std::string(b->SerialNumber) + "-" + address + "."))
        << printed;

    // A returning path goes through the same step as a new one: it is verified again, and its
    // failover group is still the identifier given to MPIO.
    ASSERT_EQ(STATUS_SUCCESS, SetDeviceInfo(b, back.device, &pathId));
    EXPECT_EQ(PathVerifying, ReadNoFence(&b->PathState));
    EXPECT_EQ(b->Group, pathId);
}

TEST_F(ClaimTest, LunWhosePathsAllWentComesBackAsTheSameDisk) {
    PPathInfo only = Claimed("fc0", "A0", "zqm1");
    ASSERT_NE(nullptr, only);
    PMPDISK disk = only->Disk;
    // Kept before the removal so that it can be compared with the number the disk has after it
    // comes back.
    const ULONG number = disk->DeviceNumber;
    Remove(only);
    // With its last path gone the disk is no longer counted, yet the next claim must yield the
    // same path and disk pointers and the same device number. A LUN that disappears for a while
    // thus does not turn into a new disk.
    EXPECT_EQ(0u, context_->NumberOfDisks);

    PPathInfo back = Claimed("fc0", "A0", "zqm1");
    EXPECT_EQ(only, back);
    EXPECT_EQ(disk, back->Disk);
    EXPECT_EQ(number, disk->DeviceNumber);
    EXPECT_EQ(1u, context_->NumberOfDisks);
    EXPECT_EQ(0u, back->PathNumber);
}

// ---------------------------------------------------------------------------
// Device information

TEST_F(ClaimTest, SetDeviceInfoPreparesThePathForVerification) {
    PPathInfo path = Claimed("fc0", "A0", "kt0");
    ASSERT_NE(nullptr, path);
    PMPDISK disk = path->Disk;
    // Values a returning path could carry; all are written again.
    path->PortGroupMarker = 254;
    path->AluaMode = 3;
    path->ControllerNumber = 9;
    path->RelativeTargetPort = 9;
    // Passed as the target and compared with `LastDevice` below, where the path remembers the
    // device its information was set for.
    PDEVICE_OBJECT target = path->TargetDevice;
    simk::TakeDbgPrint();

    PVOID pathId;
    ASSERT_EQ(STATUS_SUCCESS, SetDeviceInfo(path, target, &pathId));
    EXPECT_EQ(path->Group, pathId) << "the failover group is MPIO's path identifier";
    EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState));
    EXPECT_EQ(1u, path->VerifyStage);
    EXPECT_EQ(target, path->LastDevice);
    EXPECT_EQ(0u, path->PortGroupMarker);
    // kt0 through A0: implicit asymmetric access, target port group 1,
    // relative target port 1.
    EXPECT_EQ(1u, path->AluaMode);
    EXPECT_EQ(1u, path->ControllerNumber);
    EXPECT_EQ(1u, path->RelativeTargetPort);
    EXPECT_STREQ(path->SerialNumber, path->PathIdText) << "both models identify a path by its serial number";
    EXPECT_STREQ(path->SerialNumber, disk->PathIdText);
    // An ASSERT, because `InquiryData` means something only once the flag says that data was
    // saved.
    ASSERT_EQ(1, disk->InquirySaved);
    // Standard INQUIRY data holds the vendor in bytes 8 to 15 and the product in bytes 16 to 31,
    // both padded with blanks: 8 + 16 = 24 bytes to compare.
    EXPECT_EQ(0, std::memcmp("KORVAL  KT58800         ", disk->InquiryData + 8, 24));
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, ") Path ")) << printed;
    EXPECT_TRUE(Printed(printed, "-" + std::string(path->SerialNumber) + "-" + path->PathAddressText +
                                     " initialized, verification needed."))
        << printed;

    // Not a path record: refused, no identifier.
    ULONG notAPath[64] = {};
    // Set to a non-NULL value again, so the last check shows that the refusal itself cleared the
    // output.
    pathId = (PVOID)0x1;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmSetDeviceInfo(context_, target, notAPath, &pathId));
    EXPECT_EQ(nullptr, pathId);
}

TEST_F(ClaimTest, SetDeviceInfoSendsTheInquiryOnceMore) {
    PPathInfo path = Claimed("fc0", "A0", "kt0");
    PPathInfo second = Claimed("iscsi0", "A1", "kt0");
    ASSERT_TRUE(path && second);
    PMPDISK disk = path->Disk;
    const simstor::PathId id = PathId("fc0", "A0", "kt0");
    PVOID pathId;

    // Every INQUIRY fails: two helper calls of two tries each, no data, and
    // the path still goes on to verification.
    storage_->ClearCommandLogs();
    simstor::FaultRuleId rule = FailInquiries(id, 4);
    ASSERT_EQ(STATUS_SUCCESS, SetDeviceInfo(path, path->TargetDevice, &pathId));
    storage_->faults().Restore(rule);
    EXPECT_EQ(4u, StandardInquiries(id));
    EXPECT_EQ(0, disk->InquirySaved);
    // Failed INQUIRYs do not stop the path. It has its identifier and goes on to verification; the
    // disk simply has no saved data yet.
    EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState));
    EXPECT_EQ(path->Group, pathId);
    EXPECT_STREQ("", disk->PathIdText) << "copied to the disk only with INQUIRY data";

    // The first call fails, the one more succeeds.
    path = Claimed("fc0", "B0", "kt0");
    const simstor::PathId idB = PathId("fc0", "B0", "kt0");
    ASSERT_NE(nullptr, path);
    storage_->ClearCommandLogs();
    // The rule counts INQUIRYs of both kinds, so this relies on SetDeviceInfo sending the standard
    // ones first. Two failures use up the first helper call, and the second call succeeds on its
    // first try: 2 + 1 = 3 commands in the log.
    rule = FailInquiries(idB, 2);
    ASSERT_EQ(STATUS_SUCCESS, SetDeviceInfo(path, path->TargetDevice, &pathId));
    storage_->faults().Restore(rule);
    EXPECT_EQ(3u, StandardInquiries(idB));
    EXPECT_EQ(1, disk->InquirySaved);
    EXPECT_STREQ(path->SerialNumber, disk->PathIdText);
}

TEST_F(ClaimTest, TheDiskKeepsTheFirstInquiryDataAndTheLatestPathText) {
    PPathInfo first = Claimed("fc0", "A0", "kt0");
    PPathInfo second = Claimed("iscsi0", "A1", "kt0");
    ASSERT_TRUE(first && second);
    PMPDISK disk = first->Disk;

    // The first path's INQUIRY data carries a mark in a vendor-specific byte.
    simstor::FaultRule mark;
    mark.match.path = PathId("fc0", "A0", "kt0");
    mark.match.opcode = SCSIOP_INQUIRY;
    // Active until restored, so the mark is in the data whichever INQUIRY of this path the disk
    // saves.
    mark.count = simstor::FaultCount::UntilRestored();
    mark.action = simstor::FaultAction::Lie(simstor::DataLie{[](std::vector<uint8_t>& data) {
                                                                 // The rule hits every INQUIRY on the path, and an
                                                                 // answer may be too short to have a byte 40; such an
                                                                 // answer is passed on unchanged.
                                                                 if (data.size() > 40)
                                                                     data[40] = 0x5A;
                                                             },
                                                             std::nullopt});
    simstor::FaultRuleId rule = storage_->faults().Add(mark);
    PVOID pathId;
    ASSERT_EQ(STATUS_SUCCESS, SetDeviceInfo(first, first->TargetDevice, &pathId));
    // Gone before the second path's turn, so the data that path reads carries no mark. If 0x5A is
    // still on the disk afterwards, the second answer did not overwrite the first.
    storage_->faults().Restore(rule);
    EXPECT_EQ(0x5A, disk->InquiryData[40]);

    // Both paths have the same serial number, so without this change the test could not tell a
    // fresh copy of the text from the old one.
    RtlStringCbCopyA(disk->PathIdText, sizeof(disk->PathIdText), "stale");
    ASSERT_EQ(STATUS_SUCCESS, SetDeviceInfo(second, second->TargetDevice, &pathId));
    EXPECT_EQ(0x5A, disk->InquiryData[40]) << "the first successful INQUIRY stays";
    EXPECT_STREQ(second->SerialNumber, disk->PathIdText) << "each successful one brings the path's text";
    EXPECT_EQ(second->Group, pathId);
    EXPECT_NE(first->Group, second->Group);
}

// ---------------------------------------------------------------------------
// The whole arrival sequence: MPIO loads the driver and offers it every path
// device of the default storage.
TEST_F(ClaimTest, MpioBuildsOneDiskPerClaimedLun) {
    // Runs the full sequence twice, once with both descriptors handed over and once with neither,
    // and expects the same disks. The driver is loaded through DriverEntry here instead of being
    // called with the fixture's `context_`.
    for (bool hand : {true, false}) {
        SCOPED_TRACE(hand ? "descriptors handed over" : "descriptors queried by the driver");
        // Set before the driver is loaded, because loading is what makes MPIO offer the devices.
        mpio_->options().passDeviceDescriptor = hand;
        mpio_->options().passDeviceIdDescriptor = hand;
        ASSERT_EQ(STATUS_SUCCESS, mpio_->LoadDsm(u"OstrelDSM", DriverEntry));
        mpio_->WaitIdle();
        std::vector<simmpio::DiskView> disks = mpio_->Disks();
        ASSERT_EQ(4u, disks.size());
        for (const simmpio::DiskView& disk : disks) {
            SCOPED_TRACE(disk.serialNumber);
            ASSERT_EQ(4u, disk.paths.size());
            // Any path of the disk would do, as they all lead to the same LUN; the first is used
            // to work out the expected serial number.
            auto info = port_->PathDeviceOf(disk.paths[0].lunDevice);
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(SerialOf(*info), disk.serialNumber);
            std::set<PVOID> groups;
            for (const simmpio::PathView& path : disk.paths) {
                auto* record = static_cast<PPathInfo>(path.dsmId);
                // Ties MPIO's view to the driver's records: the identifier from the claim is the
                // path record, and the path identifier from SetDeviceInfo is its failover group.
                EXPECT_EQ(record->Group, path.pathId);
                EXPECT_EQ(path.pathDevice, record->LastDevice);
                groups.insert(path.pathId);
            }
            // Collected in a set, so two paths that shared a group would leave fewer than four
            // entries.
            EXPECT_EQ(4u, groups.size()) << "one failover group per target";
        }
        std::vector<simstor::PathId> unclaimed = mpio_->Unclaimed();
        ASSERT_EQ(1u, unclaimed.size());
        // The single device left over must be the other array's LUN, which shows that no path of a
        // supported LUN was refused on the way.
        EXPECT_EQ(PathId("fc0", "X0", "other0"), unclaimed[0]);
        // An empty text means that unloading had nothing to report. Unloading inside the loop also
        // gives the second round a newly loaded driver.
        EXPECT_EQ("", mpio_->UnloadDsm());
    }
}

} // namespace
