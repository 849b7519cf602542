// Storage IOCTLs of path and port devices: property queries, SCSI-2 and persistent reservations, bus
// reset and break reservation, each reaching the target engine, validated, and fault-injectable.
#include "port_test_support.h"

#include <string_view>

namespace simport::testing {
namespace {

using simstor::FaultAction;
using simstor::FaultCount;

// Value-initialised, so the bytes behind the two fields go out as zeros. The whole structure is
// sent, which meets the input length that QueriesAreValidated probes with 7 bytes.
Bytes PropertyQuery(STORAGE_PROPERTY_ID id, STORAGE_QUERY_TYPE type = PropertyStandardQuery) {
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = id;
    q.QueryType = type;
    Bytes b(sizeof q);
    std::memcpy(b.data(), &q, sizeof q);
    return b;
}

std::string TextAt(const Bytes& b, ULONG offset) {
    return offset == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data() + offset));
}

// A flat copy of one STORAGE_IDENTIFIER without its offsets. The defaulted comparison lets whole
// lists be checked with a single EXPECT_EQ, order included.
struct Identifier {
    ULONG codeSet;
    ULONG type;
    ULONG association;
    Bytes value;
    friend bool operator==(const Identifier&, const Identifier&) = default;
};

// Follows the NextOffset chain and copies out what it finds. An identifier that starts too near
// the end is left out, so the result may be shorter than NumberOfIdentifiers; callers that need
// the exact number must check the size of the list.
std::vector<Identifier> Identifiers(const Bytes& d) {
    std::vector<Identifier> out;
    const ULONG count = U32(d, offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, NumberOfIdentifiers));
    size_t at = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    // Both limits are needed: the count ends a good chain, and the size check ends one whose
    // NextOffset leaves the buffer. A NextOffset of 0 would repeat the same identifier until the
    // count is used up.
    for (ULONG i = 0; i < count && at + sizeof(STORAGE_IDENTIFIER) <= d.size(); ++i) {
        const auto* id = reinterpret_cast<const STORAGE_IDENTIFIER*>(d.data() + at);
        // A stated size that runs past the buffer is cut to the bytes left, so the copy below
        // stays inside d.
        const size_t n =
            std::min<size_t>(id->IdentifierSize, d.size() - at - offsetof(STORAGE_IDENTIFIER, Identifier));
        out.push_back({static_cast<ULONG>(id->CodeSet), static_cast<ULONG>(id->Type),
                       static_cast<ULONG>(id->Association), Bytes(id->Identifier, id->Identifier + n)});
        at += id->NextOffset;
    }
    return out;
}

Bytes Ascii(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// --- Property queries -----------------------------------------------------------------------------------

using PropertyTest = PortTest;

TEST_F(PropertyTest, HeaderOnlyTellsVersionAndSize) {
    const PDEVICE_OBJECT device = Dev("fc0", "A0", "kt0");
    for (const STORAGE_PROPERTY_ID id : {StorageDeviceProperty, StorageDeviceIdProperty}) {
        // Eight bytes hold just Version and Size. A caller asks this way first to learn how large
        // a buffer the full descriptor needs.
        const IoctlResult header = Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(id), 8);
        ASSERT_EQ(header.status, STATUS_SUCCESS);
        EXPECT_EQ(header.information, 8u);
        const IoctlResult full = Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(id), 4096);
        ASSERT_EQ(full.status, STATUS_SUCCESS);
        EXPECT_EQ(U32(header.out, 0), id == StorageDeviceProperty ? sizeof(STORAGE_DEVICE_DESCRIPTOR)
                                                                  : sizeof(STORAGE_DEVICE_ID_DESCRIPTOR));
        // Size names the full length even when only 8 bytes were returned; if it were cut to the
        // output, the two-step query could not work.
        EXPECT_EQ(U32(header.out, 4), full.information);
        EXPECT_EQ(U32(full.out, 4), full.information);

        // 20 bytes end inside the descriptor. The query still succeeds, and what comes back is the
        // plain beginning of the full answer.
        const IoctlResult part = Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(id), 20);
        EXPECT_EQ(part.status, STATUS_SUCCESS);
        EXPECT_EQ(part.information, 20u);
        EXPECT_EQ(Bytes(part.out.begin(), part.out.begin() + 20),
                  Bytes(full.out.begin(), full.out.begin() + 20));
    }
}

TEST_F(PropertyTest, DeviceDescriptor) {
    const struct {
        const char* hba;
        const char* port;
        const char* lun;
        ULONG busType;
        const char* vendor;
        const char* product;
        const char* serial;
    } rows[] = {
        {"fc0", "A0", "kt0", BusTypeFibre, "KORVAL  ", "KT58800         ", nullptr},
        {"iscsi0", "B1", "zqm1", BusTypeiScsi, "KORVAL  ", "ZQM             ", nullptr},
        {"fc0", "X0", "other0", BusTypeFibre, "QUELL   ", "QD-200          ", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lun);
        const IoctlResult r = Ioctl(Dev(row.hba, row.port, row.lun), IOCTL_STORAGE_QUERY_PROPERTY,
                                    PropertyQuery(StorageDeviceProperty), 1024);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        const auto* d = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(r.out.data());
        // Revision and serial are compared with the topology rather than with literals, so a
        // change to the default LUNs does not break these rows.
        const simstor::Lun& lun = storage().topology().luns[Lun(row.lun)];
        EXPECT_EQ(d->Version, sizeof(STORAGE_DEVICE_DESCRIPTOR));
        EXPECT_EQ(d->DeviceType, 0);
        EXPECT_FALSE(d->RemovableMedia);
        EXPECT_TRUE(d->CommandQueueing);
        EXPECT_EQ(d->BusType, row.busType);
        EXPECT_EQ(TextAt(r.out, d->VendorIdOffset), row.vendor);
        EXPECT_EQ(TextAt(r.out, d->ProductIdOffset), row.product);
        // Only as many characters as the LUN's revision has are compared, so trailing padding in
        // the descriptor does not matter.
        EXPECT_EQ(TextAt(r.out, d->ProductRevisionOffset).substr(0, lun.revision.size()), lun.revision);
        EXPECT_EQ(TextAt(r.out, d->SerialNumberOffset), lun.serial);
        ASSERT_EQ(d->RawPropertiesLength, 100u) << "the standard INQUIRY data";
        // The vendor field sits at byte 8 of the raw INQUIRY data, 8 characters wide and not
        // terminated, hence the explicit length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->RawDeviceProperties) + 8, 8), row.vendor);
    }
}

TEST_F(PropertyTest, DefaultDeviceIds) {
    const PathId p = P("iscsi0", "B1", "kt0");
    const IoctlResult r =
        Ioctl(Dev(p), IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceIdProperty), 1024);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(U32(r.out, 0), sizeof(STORAGE_DEVICE_ID_DESCRIPTOR));
    const simstor::Lun& lun = storage().topology().luns[Lun("kt0")];
    const simstor::TargetPort& tp = storage().topology().targetPorts[storage().path(p).targetPort];
    // The expected vendor-id designator is the vendor padded to 8 characters with the serial right
    // behind it.
    Bytes t10 = Ascii("KORVAL  ");
    for (char c : lun.serial) {
        t10.push_back(static_cast<uint8_t>(c));
    }
    // The order counts, because the vectors are compared element by element. The port and group
    // ids are big-endian in the last two of four bytes: an id of 0x0102 would be {0, 0, 1, 2}.
    const std::vector<Identifier> want = {
        {StorageIdCodeSetBinary, StorageIdTypeFCPHName, StorageIdAssocDevice,
         simstor::DefaultNaaIdentifier(lun)},
        {StorageIdCodeSetBinary,
         StorageIdTypePortRelative,
         StorageIdAssocPort,
         {0, 0, static_cast<uint8_t>(tp.relativeId >> 8), static_cast<uint8_t>(tp.relativeId)}},
        {StorageIdCodeSetBinary,
         StorageIdTypeTargetPortGroup,
         StorageIdAssocPort,
         {0, 0, static_cast<uint8_t>(tp.groupId >> 8), static_cast<uint8_t>(tp.groupId)}},
        {StorageIdCodeSetAscii, StorageIdTypeVendorId, StorageIdAssocDevice, t10},
    };
    EXPECT_EQ(Identifiers(r.out), want);
}

TEST_F(PropertyTest, QueriesAreValidated) {
    const PDEVICE_OBJECT device = Dev("fc0", "B0", "kt1");
    // 7 is one byte less than the Version and Size header, the smallest output accepted for a
    // standard query.
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceProperty), 7).status,
              STATUS_INFO_LENGTH_MISMATCH);
    // Here the input is too short to hold the query, which gives a different status from a short
    // output.
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY, Bytes(7), 64).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceWriteCacheProperty), 64)
                  .status,
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(
        Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceUniqueIdProperty), 64).status,
        STATUS_NOT_SUPPORTED);
    // An existence query returns no data, so an output length of 0 is right here although a
    // standard query refuses it.
    const IoctlResult exists = Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY,
                                     PropertyQuery(StorageDeviceIdProperty, PropertyExistsQuery), 0);
    EXPECT_EQ(exists.status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_QUERY_PROPERTY,
                    PropertyQuery(StorageDeviceProperty, PropertyMaskQuery), 64)
                  .status,
              STATUS_NOT_SUPPORTED);
}

TEST_F(PropertyTest, FailuresOfTheQuery) {
    const PathId p = P("fc0", "A0", "zqm0");
    // The fault names only the IOCTL and no path, so it would hit the next property query on any
    // device. Once() uses it up, which lets the following step start clean.
    storage().faults().Add({{.ioctl = IOCTL_STORAGE_QUERY_PROPERTY},
                            FaultCount::Once(),
                            FaultAction::Transport(simstor::TransportFault::DeviceGone())});
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceProperty), 512).status,
              STATUS_DEVICE_NOT_CONNECTED);
    // 0xC0000001 is the value of STATUS_UNSUCCESSFUL: an injected NT status comes back to the
    // caller unchanged.
    storage().faults().Add(
        {{.ioctl = IOCTL_STORAGE_QUERY_PROPERTY}, FaultCount::Once(), FaultAction{.ntStatus = 0xC0000001}});
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceProperty), 512).status,
              STATUS_UNSUCCESSFUL);
    const simstor::Path& path = storage().path(p);
    // The link is taken down with no fault queued. A descriptor kept from an earlier query would
    // still succeed here, so the failure proves that the answer is fetched anew.
    storage().SetLinkUp(path.hba, path.targetPort, false);
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceIdProperty), 512).status,
              STATUS_DEVICE_NOT_CONNECTED)
        << "the LUN is asked at every query";
    storage().SetLinkUp(path.hba, path.targetPort, true);
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceIdProperty), 512).status,
              STATUS_SUCCESS);
}

TEST_F(PropertyTest, LyingIdentificationPage) {
    const PathId p = P("fc0", "B0", "kt0");
    // For INQUIRY the low bits of CDB byte 1 carry the EVPD flag, so service action 1 matches a
    // vital product data request and leaves a standard INQUIRY alone.
    storage().faults().Add({{.path = p, .opcode = SCSIOP_INQUIRY, .serviceAction = 1},
                            FaultCount::Once(),
                            FaultAction::Lie(simstor::DataLie::Vpd83DesignatorOverrun(30))});
    const IoctlResult r =
        Ioctl(Dev(p), IOCTL_STORAGE_QUERY_PROPERTY, PropertyQuery(StorageDeviceIdProperty), 1024);
    // The port does not judge the page: the bad designator still gives a successful query, and
    // noticing the overrun is left to the caller.
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const ULONG count = U32(r.out, offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, NumberOfIdentifiers));
    size_t at = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    // Starting at 1 makes one step fewer than there are identifiers, so the walk stops on the last
    // one: with four identifiers it takes three steps. Stepping once more would leave the buffer.
    for (ULONG i = 1; i < count; ++i) {
        at += U16(r.out, at + offsetof(STORAGE_IDENTIFIER, NextOffset));
    }
    EXPECT_GT(at + U16(r.out, at + offsetof(STORAGE_IDENTIFIER, NextOffset)), r.information)
        << "the last identifier's NextOffset points past the descriptor";
}

// Each LUN of this storage carries one of the identifier shapes the driver's identifier walk must meet.
class DeviceIdVariantsTest : public PortTest {
protected:
    // Starts from the default storage and replaces only the designators, so HBAs, ports and paths
    // keep the names used in the tests below.
    simstor::Topology Topology() const override {
        simstor::Topology t = simstor::Topology::Default();
        // The lookup result is dereferenced unchecked, so the name must exist in the default
        // topology. The list given replaces the LUN's designators rather than adding to them.
        auto set = [&](const char* lun, std::vector<simstor::LuDesignator> d) {
            t.luns[*t.FindLun(lun)].designators = std::move(d);
        };
        set("kt0", {{2, 1, Ascii("KORVAL  VD  0001 ")}});               // ASCII with runs of blanks
        set("kt1", {{1, 3, Bytes(16, 0x61)}});                          // 16-byte binary
        set("zqm0", {{1, 3, Bytes(32, 0x62)}, {2, 8, Ascii("iqn.x")}}); // 32-byte binary, then a name
        set("zqm1", {{3, 8, Bytes(80, 'n')}});                          // 64 bytes or more
        set("other0", {{1, 0, Bytes{1, 2, 3, 4, 5, 6}}});               // none of the types looked for
        return t;
    }
};

TEST_F(DeviceIdVariantsTest, IdentifiersPassThroughAsTheLunGivesThem) {
    const struct {
        const char* hba;
        const char* port;
        const char* lun;
        std::vector<Identifier> luIds; // before the port designators of ALUA LUNs
    } rows[] = {
        {"fc0", "A0", "kt0", {{2, 1, 0, Ascii("KORVAL  VD  0001 ")}}},
        {"fc0", "A0", "kt1", {{1, 3, 0, Bytes(16, 0x61)}}},
        {"iscsi0", "A1", "zqm0", {{1, 3, 0, Bytes(32, 0x62)}, {2, 8, 0, Ascii("iqn.x")}}},
        {"iscsi0", "B1", "zqm1", {{3, 8, 0, Bytes(80, 'n')}}},
        {"fc0", "X0", "other0", {{1, 0, 0, Bytes{1, 2, 3, 4, 5, 6}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lun);
        const IoctlResult r = Ioctl(Dev(row.hba, row.port, row.lun), IOCTL_STORAGE_QUERY_PROPERTY,
                                    PropertyQuery(StorageDeviceIdProperty), 1024);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        std::vector<Identifier> ids = Identifiers(r.out);
        // A LUN with ALUA support reports two more designators, relative port and port group,
        // after its own. The size check counts them, and the resize then cuts them off so that
        // only the LUN's own are compared.
        const bool alua = storage().topology().luns[Lun(row.lun)].alua != simstor::AluaSupport::None;
        ASSERT_EQ(ids.size(), row.luIds.size() + (alua ? 2 : 0));
        ids.resize(row.luIds.size());
        EXPECT_EQ(ids, row.luIds);
    }
}

// The peer host's port: its SAS HBA reports bus type SAS.
class PeerHostTest : public PortTest {
protected:
    // Host 1 selects the other machine of the same topology; the fixture builds the port from
    // these options.
    PortOptions Options() const override {
        PortOptions o;
        o.host = 1;
        o.serviceName = u"PeerScsiPort";
        return o;
    }
};

TEST_F(PeerHostTest, SasBusType) {
    // fc0 exists in the storage but belongs to the other host, so this port must not have a device
    // for it.
    EXPECT_EQ(port().PortDevice(Hba("fc0")), nullptr);
    EXPECT_EQ(port().PathDevices().size(), 16u);
    const IoctlResult r = Ioctl(Dev("peer-sas0", "A1", "kt0"), IOCTL_STORAGE_QUERY_PROPERTY,
                                PropertyQuery(StorageDeviceProperty), 1024);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(r.out.data())->BusType, BusTypeSas);
}

// --- Reservations ---------------------------------------------------------------------------------------

using ReservationTest = PortTest;

TEST_F(ReservationTest, ReserveAndReleaseOnTheNexus) {
    // The two paths lead to the same LUN through different HBAs. A SCSI-2 reservation belongs to
    // the path it was made on, so b counts as a stranger.
    const PathId a = P("fc0", "A0", "kt1");
    const PathId b = P("iscsi0", "B1", "kt1");
    EXPECT_EQ(Ioctl(Dev(a), IOCTL_STORAGE_RESERVE, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(storage().Scsi2ReservationHolder(Lun("kt1")), a);
    // The IOCTL returns no SCSI status, so a reservation conflict can be seen only as a general
    // device error.
    EXPECT_EQ(Ioctl(Dev(b), IOCTL_STORAGE_RESERVE, {}, 0).status, STATUS_IO_DEVICE_ERROR) << "conflict";
    EXPECT_EQ(Ioctl(Dev(b), IOCTL_STORAGE_RELEASE, {}, 0).status, STATUS_SUCCESS)
        << "not the holder: no change";
    EXPECT_EQ(storage().Scsi2ReservationHolder(Lun("kt1")), a);
    EXPECT_EQ(Ioctl(Dev(a), IOCTL_STORAGE_RELEASE, {}, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("kt1")).has_value());
    // The log is kept per path: it has a's reserve and release, and none of b's commands.
    const auto log = storage().CommandLog(a);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].cdb, (Bytes{SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log[1].cdb, (Bytes{SCSIOP_RELEASE_UNIT, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(port().QueueFrozen(b)) << "the port's own command never freezes";
}

// Builds the header and the 24-byte parameter list behind it: the reservation key in list bytes 0
// to 7, the service action key in 8 to 15, the rest zero. A nonzero size overrides the Size field
// without changing the buffer, which lets a test state a wrong length.
Bytes PrOutCommand(UCHAR action, UCHAR type, uint64_t key, uint64_t serviceKey, ULONG size = 0) {
    constexpr size_t at = offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList);
    Bytes b(at + 24, 0);
    PERSISTENT_RESERVE_COMMAND c{};
    c.Version = sizeof(PERSISTENT_RESERVE_COMMAND);
    c.Size = size ? size : static_cast<ULONG>(b.size());
    c.PR_OUT.ServiceAction = action & 0x1F;
    c.PR_OUT.Type = type & 0x0F;
    // Copies only up to the parameter list, not sizeof c, because the structure's size includes
    // padding beyond the point where the list begins.
    std::memcpy(b.data(), &c, at);
    for (int i = 0; i < 8; ++i) {
        // Keys travel big-endian: i = 0 shifts by 56 and stores the top byte, i = 7 shifts by 0
        // and stores the lowest.
        b[at + i] = static_cast<uint8_t>(key >> (56 - 8 * i));
        b[at + 8 + i] = static_cast<uint8_t>(serviceKey >> (56 - 8 * i));
    }
    return b;
}

// Needs no parameter list, so the structure alone is the input. The allocation length is set in
// host byte order and must not exceed the output length given to the IOCTL.
Bytes PrInCommand(UCHAR action, USHORT allocation) {
    PERSISTENT_RESERVE_COMMAND c{};
    c.Version = sizeof(PERSISTENT_RESERVE_COMMAND);
    c.Size = sizeof(PERSISTENT_RESERVE_COMMAND);
    c.PR_IN.ServiceAction = action & 0x1F;
    c.PR_IN.AllocationLength = allocation;
    Bytes b(sizeof c);
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

TEST_F(ReservationTest, PersistentReservationsReachTheLun) {
    const PathId a = P("fc0", "A0", "zqm0");
    const PathId b = P("iscsi0", "A1", "zqm0");
    const uint64_t key = 0x1122334455667788ULL;
    // Action 6 registers the service action key whatever was registered before, so the first key
    // may be 0. It has to come before the reserve below, which only a registered nexus may do.
    EXPECT_EQ(Ioctl(Dev(a), IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrOutCommand(6, 0, 0, key), 0).status,
              STATUS_SUCCESS);
    // Action 1 reserves with type 6, exclusive access for registrants only. The key now goes in
    // the first field, to prove the registration.
    EXPECT_EQ(Ioctl(Dev(a), IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrOutCommand(1, 6, key, 0), 0).status,
              STATUS_SUCCESS);
    const simstor::PersistentReservationView view = storage().PersistentReservationState(Lun("zqm0"));
    ASSERT_EQ(view.registrations.size(), 1u);
    ASSERT_TRUE(view.reservation.has_value());

    // Reading the keys is allowed from a nexus that never registered, even while another one holds
    // the reservation.
    IoctlResult keys = Ioctl(Dev(b), IOCTL_STORAGE_PERSISTENT_RESERVE_IN, PrInCommand(0, 64), 64);
    ASSERT_EQ(keys.status, STATUS_SUCCESS);
    // An 8-byte header and one 8-byte key make 16, less than the 64 asked for: Information tells
    // what came, not what was allowed.
    EXPECT_EQ(keys.information, 16u) << "header and one key";
    EXPECT_EQ(keys.out[7], 8) << "additional length";
    EXPECT_EQ(keys.out[8], 0x11);
    EXPECT_EQ(keys.out[15], 0x88);

    // Exclusive access, registrants only: the unregistered nexus conflicts on media access.
    auto r = ReadSrb(Dev(b), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(r->srb.ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(Ioctl(Dev(b), IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrOutCommand(1, 6, key, 0), 0).status,
              STATUS_IO_DEVICE_ERROR)
        << "not registered: conflict";
}

TEST_F(ReservationTest, PersistentReserveCommandsAreValidated) {
    const PDEVICE_OBJECT device = Dev("fc0", "B0", "zqm1");
    // 8 bytes hold Version and Size but not the action behind them.
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, Bytes(8), 64).status,
              STATUS_INFO_LENGTH_MISMATCH);
    Bytes badVersion = PrInCommand(0, 64);
    // Changes the low byte of Version, which must equal the structure's size of 12.
    badVersion[0] = 11;
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, badVersion, 64).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, PrInCommand(0, 64), 32).status,
              STATUS_INVALID_PARAMETER)
        << "output shorter than the allocation length";
    // Unlike the cases before it, this block is well formed, so the port sends it and the LUN is
    // the one to refuse. It accounts for the single logged command at the end.
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, PrInCommand(5, 64), 64).status,
              STATUS_IO_DEVICE_ERROR)
        << "the LUN refuses service action 5";
    // The complete block has 34 bytes, 10 of header and 24 of list, so a Size of 33 leaves out the
    // last list byte.
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrOutCommand(6, 0, 0, 1, 33), 0).status,
              STATUS_INVALID_PARAMETER)
        << "Size without the whole parameter list";
    Bytes cut = PrOutCommand(6, 0, 0, 1);
    // Now Size says 34 but only 33 bytes are passed in: the opposite mismatch to the one above.
    cut.pop_back();
    EXPECT_EQ(Ioctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, cut, 0).status, STATUS_INVALID_PARAMETER)
        << "Size past the input";
    EXPECT_TRUE(storage().CommandLog(P("fc0", "B0", "zqm1")).size() == 1) << "only the valid PR IN was sent";
}

// --- Resets ---------------------------------------------------------------------------------------------

using ResetTest = PortTest;

TEST_F(ResetTest, BusResetOfAPort) {
    const uint32_t iscsi0 = Hba("iscsi0");
    const PathId holder = P("iscsi0", "A1", "kt0");
    // The reservation is made through the HBA about to be reset, so the reset has something to
    // clear.
    ASSERT_EQ(Ioctl(Dev(holder), IOCTL_STORAGE_RESERVE, {}, 0).status, STATUS_SUCCESS);

    const PDEVICE_OBJECT portDevice = port().PortDevice(iscsi0);
    // The input is one byte naming the bus. Without it the request is refused; bus 1 is refused
    // below because it does not exist on this adapter.
    EXPECT_EQ(Ioctl(portDevice, IOCTL_STORAGE_RESET_BUS, {}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(portDevice, IOCTL_STORAGE_RESET_BUS, Bytes{1}, 0).status, STATUS_INVALID_PARAMETER)
        << "no such bus";
    ASSERT_EQ(Ioctl(portDevice, IOCTL_STORAGE_RESET_BUS, Bytes{0}, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("kt0")).has_value());
    // Each path of the HBA has exactly one unit attention pending, not only the path that held the
    // reservation.
    for (PathId p : storage().PathsOfHba(iscsi0)) {
        EXPECT_EQ(storage().PendingUnitAttentions(p),
                  std::vector<simstor::SenseCode>{simstor::sense::kPowerOnReset});
    }
    EXPECT_TRUE(storage().PendingUnitAttentions(P("fc0", "X0", "other0")).empty());
}

TEST_F(ResetTest, BusResetLeavesPersistentReservations) {
    const PathId p = P("fc0", "A0", "zqm1");
    ASSERT_EQ(Ioctl(Dev(p), IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrOutCommand(6, 0, 0, 7), 0).status,
              STATUS_SUCCESS);
    // The request also works on a path's own device. Unlike a SCSI-2 reservation, a persistent
    // registration outlives the reset, while the unit attention still appears.
    ASSERT_EQ(Ioctl(Dev(p), IOCTL_STORAGE_RESET_BUS, Bytes{0}, 0).status, STATUS_SUCCESS) << "sent to a LUN";
    EXPECT_EQ(storage().PersistentReservationState(Lun("zqm1")).registrations.size(), 1u);
    EXPECT_FALSE(storage().PendingUnitAttentions(p).empty());
}

TEST_F(ResetTest, BreakReservation) {
    const PathId holder = P("fc0", "B0", "kt1");
    // The break is sent through another HBA than the holder's, so it cannot succeed merely as a
    // release by the holder.
    const PathId other = P("iscsi0", "A1", "kt1");
    ASSERT_EQ(Ioctl(Dev(holder), IOCTL_STORAGE_RESERVE, {}, 0).status, STATUS_SUCCESS);
    const simstor::Path& path = storage().path(other);
    // Lays out the request by hand: a 4-byte length, one unused byte, then bus, target and LUN.
    // The length is a parameter so that a wrong one can be sent in a full-sized buffer.
    auto request = [&](ULONG length, UCHAR bus, UCHAR target, UCHAR lun) {
        Bytes b(8, 0);
        std::memcpy(b.data(), &length, 4);
        b[5] = bus;
        b[6] = target;
        b[7] = lun;
        return b;
    };
    const PDEVICE_OBJECT iscsi0 = port().PortDevice(path.hba);
    const UCHAR lun = static_cast<UCHAR>(path.lunNumber);
    // The stated length is 7 although 8 bytes are passed; the next call passes only 7 bytes. Both
    // must be refused.
    EXPECT_EQ(Ioctl(iscsi0, IOCTL_STORAGE_BREAK_RESERVATION, request(7, 0, path.targetId, lun), 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(iscsi0, IOCTL_STORAGE_BREAK_RESERVATION, Bytes(7, 0), 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(iscsi0, IOCTL_STORAGE_BREAK_RESERVATION, request(8, 3, path.targetId, lun), 0).status,
              STATUS_INVALID_PARAMETER)
        << "no such bus";
    // The bus is valid but has no target 9, which gives a different status from a bus that does
    // not exist.
    EXPECT_EQ(Ioctl(iscsi0, IOCTL_STORAGE_BREAK_RESERVATION, request(8, 0, 9, lun), 0).status,
              STATUS_NO_SUCH_DEVICE);
    // None of the refused requests may have touched the reservation, or the success below would
    // prove nothing.
    EXPECT_EQ(storage().Scsi2ReservationHolder(Lun("kt1")), holder);

    ASSERT_EQ(Ioctl(iscsi0, IOCTL_STORAGE_BREAK_RESERVATION, request(8, 0, path.targetId, lun), 0).status,
              STATUS_SUCCESS);
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("kt1")).has_value());
    // The reset is felt on all paths to the LUN, the holder's included, with one unit attention on
    // each.
    for (PathId p : storage().PathsOfLun(Lun("kt1"))) {
        EXPECT_EQ(storage().PendingUnitAttentions(p).size(), 1u);
    }
    EXPECT_TRUE(storage().PendingUnitAttentions(P("iscsi0", "A1", "kt0")).empty()) << "one LU only";
}

TEST_F(ResetTest, ResetsAreFaultInjectable) {
    const uint32_t fc0 = Hba("fc0");
    const PathId holder = P("fc0", "A0", "kt0");
    ASSERT_EQ(Ioctl(Dev(holder), IOCTL_STORAGE_RESERVE, {}, 0).status, STATUS_SUCCESS);
    // Both faults are queued at once and tell the requests apart by IOCTL code, so each waits for
    // its own.
    storage().faults().Add({{.ioctl = IOCTL_STORAGE_RESET_BUS},
                            FaultCount::Once(),
                            FaultAction::Transport(simstor::TransportFault::DeviceGone())});
    storage().faults().Add({{.ioctl = IOCTL_STORAGE_BREAK_RESERVATION},
                            FaultCount::Once(),
                            FaultAction{.ntStatus = 0xC0000001}});
    EXPECT_EQ(Ioctl(port().PortDevice(fc0), IOCTL_STORAGE_RESET_BUS, Bytes{0}, 0).status,
              STATUS_DEVICE_NOT_CONNECTED);
    Bytes br(8, 0);
    // Low byte of the length. The address bytes stay zero: bus 0, target 0, LUN 0.
    br[0] = 8;
    EXPECT_EQ(Ioctl(port().PortDevice(fc0), IOCTL_STORAGE_BREAK_RESERVATION, br, 0).status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(storage().Scsi2ReservationHolder(Lun("kt0")), holder) << "neither reset happened";

    // A fault with only a delay does not change the outcome: the reset succeeds, 40 ms later on
    // the simulated clock.
    storage().faults().Add(
        {{.ioctl = IOCTL_STORAGE_RESET_BUS}, FaultCount::Once(), FaultAction{.delay = 40}});
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR bus = 0;
    // The request is built by hand so that the test can look at it while it is pending. The event,
    // the status block and the bus byte are locals, so the request must complete before the test
    // returns.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_STORAGE_RESET_BUS, port().PortDevice(fc0), &bus, 1,
                                             nullptr, 0, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(port().PortDevice(fc0), irp), STATUS_PENDING);
    // Checks both sides of the limit: still open at 39 ms, complete at 40.
    simk::AdvanceMs(39);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    simk::AdvanceMs(1);
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

} // namespace
} // namespace simport::testing
