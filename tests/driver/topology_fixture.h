// What the topology tests share: a driver context on a machine of its own,
// the storage inputs MPIO hands the driver (SCSI addresses, device and
// device-id descriptors) built by small helpers, and the steps that claiming
// and MPIO's removal take, written here with the topology routines alone:
//
//   Claim   a device offered: its old record back (a closed path returns)
//           or a new one; the disk of its serial number found, revived or
//           made; a slot given.
//   Remove  MPIO's removal: pending (leave the group, Closing), then device
//           (Closed, slot marked closed, the disk leaves the active list
//           when every slot is Closed).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include <dsm.h>

#include "eventlog.h"
#include "machine_fixture.h"
#include "topology.h"

namespace topology_test {

// Every topology trace on the debugger, so tests read the lines as written.
constexpr ULONG kTopologyTraces =
    DD_TRACE_CONSOLE | DL_CFG_TRC | DL_CFG_DETAIL | DL_CFG_ERR | DL_LOAD_ERR | DL_ERR_TRC | DL_IO_TRC;

inline SCSI_ADDRESS Address(UCHAR port, UCHAR bus, UCHAR target, UCHAR lun) {
    SCSI_ADDRESS address;
    address.Length = sizeof(SCSI_ADDRESS);
    address.PortNumber = port;
    address.PathId = bus;
    address.TargetId = target;
    address.Lun = lun;
    return address;
}

// Device objects are only stored by the topology, never reached: distinct
// addresses are enough.
inline PDEVICE_OBJECT FakeDevice(ULONG n) {
    return reinterpret_cast<PDEVICE_OBJECT>((ULONG_PTR)0x10000 + (ULONG_PTR)n * 0x100);
}

// A storage device descriptor with its texts behind the fixed part, as a
// port driver answers the device property query.
inline std::vector<UCHAR> DeviceDescriptor(const std::string& vendor, const std::string& product,
                                           const std::string& serial, STORAGE_BUS_TYPE bus) {
    std::vector<UCHAR> bytes(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    auto append = [&bytes](const std::string& text) {
        ULONG offset = (ULONG)bytes.size();
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return offset;
    };
    ULONG vendorOffset = append(vendor);
    ULONG productOffset = append(product);
    ULONG revisionOffset = append("0001");
    ULONG serialOffset = append(serial);
    auto* descriptor = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(bytes.data());
    descriptor->Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    descriptor->Size = (ULONG)bytes.size();
    descriptor->DeviceType = 0;
    descriptor->CommandQueueing = TRUE;
    descriptor->VendorIdOffset = vendorOffset;
    descriptor->ProductIdOffset = productOffset;
    descriptor->ProductRevisionOffset = revisionOffset;
    descriptor->SerialNumberOffset = serialOffset;
    descriptor->BusType = bus;
    return bytes;
}

// A device-id descriptor with one ASCII identifier of the device (type 1,
// T10 vendor id) holding the serial number.
inline std::vector<UCHAR> DeviceIdDescriptor(const std::string& serial) {
    ULONG identifierSize = (ULONG)serial.size();
    ULONG next = (ULONG)((offsetof(STORAGE_IDENTIFIER, Identifier) + identifierSize + 3) & ~3u);
    std::vector<UCHAR> bytes(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) + next, 0);
    auto* descriptor = reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(bytes.data());
    descriptor->Version = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR);
    descriptor->Size = (ULONG)bytes.size();
    descriptor->NumberOfIdentifiers = 1;
    auto* identifier = reinterpret_cast<PSTORAGE_IDENTIFIER>(descriptor->Identifiers);
    identifier->CodeSet = StorageIdCodeSetAscii;
    identifier->Type = StorageIdTypeVendorId;
    identifier->IdentifierSize = (USHORT)identifierSize;
    identifier->NextOffset = (USHORT)next;
    identifier->Association = StorageIdAssocDevice;
    std::memcpy(identifier->Identifier, serial.data(), identifierSize);
    return bytes;
}

// MPIO's identifier list: a count, then (8-byte aligned) the identifiers,
// laid out as DSM_IDS.
struct IdList {
    ULONG Count = 0;
    PVOID Ids[GM_MAX_PATHS] = {};

    IdList() = default;
    // Some slots of a disk's paths, in the order given.
    IdList(PPathInfo const* paths, std::initializer_list<ULONG> slots) {
        for (ULONG slot : slots)
            Ids[Count++] = paths[slot];
    }

    PDSM_IDS get() { return reinterpret_cast<PDSM_IDS>(this); }
};
static_assert(offsetof(IdList, Ids) == offsetof(DSM_IDS, IdList));

struct Claimed {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PPathInfo path = NULL; // NULL when the claim failed
    PMPDISK disk = NULL;
};

// The events raised since the fixture started, oldest first.
inline std::vector<GM_EVENT_RECORD> Events() {
    std::vector<GM_EVENT_RECORD> events(GmEventRingCount());
    for (ULONG i = 0; i < events.size(); i++)
        GmEventRingRead(i, &events[i]);
    return events;
}

inline std::vector<std::string> Strings(const GM_EVENT_RECORD& event) {
    std::vector<std::string> strings;
    for (ULONG i = 0; i < event.StringCount; i++)
        strings.emplace_back(event.Strings[i]);
    return strings;
}

inline size_t CountEvents(NTSTATUS id) {
    size_t count = 0;
    for (const GM_EVENT_RECORD& event : Events())
        count += event.Id == id ? 1 : 0;
    return count;
}

class TopologyTest : public driver_test::MachineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MachineTest::SetUp());
        SetTraceFlags(kTopologyTraces);
        GmEventRingReset();
        ASSERT_EQ(STATUS_SUCCESS, GmCreateDsmContext(NULL, &context_));
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        GmFreeDsmContext(context_);
        context_ = NULL;
        GmEventRingReset();
        MachineTest::TearDown();
    }

    // Offers a device as MPIO does and claims it as the driver does.
    Claimed Claim(const std::string& serial, SCSI_ADDRESS address, ULONG model = DD_MODEL_ZQM) {
        Claimed claimed;
        std::vector<UCHAR> device = DeviceDescriptor("KORVAL", "ZQM", serial, BusTypeFibre);
        std::vector<UCHAR> id = DeviceIdDescriptor(serial);
        ULONG n = address.PortNumber << 16 | address.TargetId << 8 | address.Lun;

        PPathInfo path = GmCheckPathExistence(context_, serial.c_str(), &address);
        if (path != NULL && ReadNoFence(&path->PathState) == PathClosed) {
            NTSTATUS status = GmReconfigPath(context_, path, FakeDevice(n), FakeDevice(0xFFFF));
            EXPECT_EQ(STATUS_SUCCESS, status);
        } else if (path == NULL) {
            path = GmCreatePath(context_, FakeDevice(n), FakeDevice(0xFFFF), serial.c_str(), &address, model,
                                reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(device.data()),
                                reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(id.data()));
        }
        if (path == NULL) {
            claimed.status = STATUS_INSUFFICIENT_RESOURCES;
            return claimed;
        }
        PMPDISK disk = GmFindMPDisk(context_, path);
        if (disk == NULL)
            disk = GmCreateMPDisk(context_, path);
        if (disk == NULL) {
            EXPECT_EQ(STATUS_SUCCESS, GmRemovePathOnMpdInfoAllocFailure(context_, path));
            claimed.status = STATUS_INSUFFICIENT_RESOURCES;
            return claimed;
        }
        claimed.disk = disk;
        claimed.status = GmAddPathToMPDisk(context_, disk, path);
        if (claimed.status == STATUS_SUCCESS)
            claimed.path = path;
        return claimed;
    }

    // A claim the test needs to succeed; a failure is reported here and
    // leaves path NULL for the test to stop on.
    Claimed ClaimOk(const std::string& serial, SCSI_ADDRESS address) {
        Claimed claimed = Claim(serial, address);
        EXPECT_EQ(STATUS_SUCCESS, claimed.status) << serial;
        return claimed;
    }

    // MPIO's removal of a path; without the pending step the path stays in
    // its group's list, as when MPIO skips it.
    void Remove(PPathInfo path, bool pending = true) {
        PMPDISK disk = path->Disk;
        ASSERT_NE(nullptr, disk);
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        if (pending) {
            GmRemovePathFromFailoverGrp(context_, path->Group, path);
            EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathClosing));
        }
        EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathClosed));
        path->TargetDevice = NULL;
        path->LastDevice = NULL;
        path->SlotAssigned = 0;
        bool allClosed = true;
        for (ULONG slot = 0; slot < disk->NextPathNumber; slot++) {
            PPathInfo other = disk->Paths[slot];
            if (other != NULL && ReadNoFence(&other->PathState) != PathClosed)
                allClosed = false;
        }
        KeReleaseSpinLock(&disk->Lock, irql);
        GmClosePathSlot(context_, path, allClosed ? TRUE : FALSE);
    }

    // Verification's end: the path goes Verifying, then Open.
    void BringOnline(PPathInfo path) {
        KIRQL irql;
        KeAcquireSpinLock(&path->Disk->Lock, &irql);
        EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathVerifying));
        EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathOpen));
        KeReleaseSpinLock(&path->Disk->Lock, irql);
    }

    // Gives device numbers up to (not including) `next` away, as if that
    // many disks had been made before.
    void SkipDeviceNumbers(ULONG next) {
        PDeviceNumberTable table = context_->DeviceNumbers;
        table->NextDeviceNumber = next;
        table->NextFree = &table->Entries[next];
    }

    ULONG ListLength(const LIST_ENTRY* head) {
        ULONG length = 0;
        for (const LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink)
            length++;
        return length;
    }

    PDsmContext context_ = NULL;
};

} // namespace topology_test
