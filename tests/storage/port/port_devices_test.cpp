// The port's devices: one port device per HBA of the host with its name and link, one path device per
// nexus at its SCSI address, presence changes heard by the listener, the adapter's inquiry census and the
// SRB functions that are not commands.
#include "port_test_support.h"

namespace simport::testing {
namespace {

using DevicesTest = PortTest;

// The string is not copied: RtlInitUnicodeString only points the result at `text`, so `text` must
// outlive every use of it. The callers pass pointers to string literals, which live for the whole
// program.
UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, text);
    return u;
}

TEST_F(DevicesTest, PortDevicesAreNamedAndLinkedByPortNumber) {
    for (const auto& [link, hba] :
         {std::pair{u"\\??\\Scsi2:", "fc0"}, std::pair{u"\\??\\Scsi3:", "iscsi0"}}) {
        UNICODE_STRING name = Name(link);
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        // The call takes a reference on the file object, not a separate one on the device. That is
        // why the loop dereferences `file`, and why `device` is compared before that happens.
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, port().PortDevice(Hba(hba)));
        ObDereferenceObject(file);
    }
    EXPECT_EQ(port().PortDevice(Hba("peer-fc0")), nullptr) << "another host's HBA";
}

TEST_F(DevicesTest, OnePathDevicePerNexusOfTheHost) {
    std::vector<PathId> ours;
    // Path ids are dense indexes into the storage's paths, across all hosts. Walking them upwards
    // leaves `ours` in ascending order, which the comparison by index further down relies on.
    for (PathId id = 0; id < storage().paths().size(); ++id) {
        if (storage().path(id).host == 0) {
            ours.push_back(id);
        } else {
            EXPECT_EQ(port().PathDevice(id), nullptr);
        }
    }
    const std::vector<PathDeviceInfo> devices = port().PathDevices();
    ASSERT_EQ(devices.size(), ours.size());
    // Fixes the size of the test setup: 2 x 4 + 1 = 9 paths on fc0 and 2 x 4 = 8 on iscsi0. The
    // counts in the presence tests below start from this 17 and must change with it.
    ASSERT_EQ(devices.size(), 17u) << "fc0: 2 x 4 Korval LUNs + 1 other; iscsi0: 2 x 4";
    for (size_t i = 0; i < devices.size(); ++i) {
        const PathDeviceInfo& d = devices[i];
        const simstor::Path& p = storage().path(ours[i]);
        // Also pins the order of PathDevices(): entry i has to be the i-th local path in ascending
        // id order, not merely one of them.
        EXPECT_EQ(d.path, ours[i]);
        EXPECT_EQ(d.device, port().PathDevice(d.path));
        EXPECT_EQ(d.portDevice, port().PortDevice(p.hba));
        EXPECT_EQ(d.address.Length, sizeof(SCSI_ADDRESS));
        EXPECT_EQ(d.address.PortNumber, p.portNumber);
        EXPECT_EQ(d.address.PathId, p.bus);
        EXPECT_EQ(d.address.TargetId, p.targetId);
        EXPECT_EQ(d.address.Lun, p.lunNumber);
        EXPECT_EQ(d.device->SectorSize, 512);
        // The lookup from device object back to path must be the inverse of PathDevice().
        EXPECT_EQ(port().PathDeviceOf(d.device)->path, d.path);
    }
    // A port device is a known device object but has no nexus, so the reverse lookup yields an
    // empty optional instead of some path of that HBA.
    EXPECT_FALSE(port().PathDeviceOf(port().PortDevice(Hba("fc0"))).has_value());
}

TEST_F(DevicesTest, GetAddress) {
    for (const PathDeviceInfo& d : port().PathDevices()) {
        const IoctlResult r = Ioctl(d.device, IOCTL_SCSI_GET_ADDRESS, {}, sizeof(SCSI_ADDRESS));
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.information, sizeof(SCSI_ADDRESS));
        SCSI_ADDRESS a;
        std::memcpy(&a, r.out.data(), sizeof a);
        // A byte comparison works here because SCSI_ADDRESS is a ULONG followed by four UCHARs, 8
        // bytes without padding. It is also why 7 below is one byte short and 8 is exactly enough.
        EXPECT_EQ(std::memcmp(&a, &d.address, sizeof a), 0) << "path " << d.path;
    }
    const PDEVICE_OBJECT device = Dev("fc0", "A0", "kt0");
    EXPECT_EQ(Ioctl(device, IOCTL_SCSI_GET_ADDRESS, {}, 7).status, STATUS_BUFFER_TOO_SMALL);
    // The rule matches on the control code alone and fires once, so the first query after it fails
    // and the second succeeds. It is added after the short-buffer call, so that call cannot use it
    // up.
    storage().faults().Add({{.ioctl = IOCTL_SCSI_GET_ADDRESS},
                            simstor::FaultCount::Once(),
                            simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone())});
    EXPECT_EQ(Ioctl(device, IOCTL_SCSI_GET_ADDRESS, {}, 8).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Ioctl(device, IOCTL_SCSI_GET_ADDRESS, {}, 8).status, STATUS_SUCCESS);
}

TEST_F(DevicesTest, UnknownRequestsAreRefused) {
    const PDEVICE_OBJECT device = Dev("fc0", "A0", "kt0");
    EXPECT_EQ(Ioctl(device, IOCTL_SCSI_MINIPORT, Bytes(56), 56).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Ioctl(device, IOCTL_SCSI_GET_INQUIRY_DATA, {}, 4096).status, STATUS_INVALID_DEVICE_REQUEST)
        << "the census is the adapter's";
    // The mirror image of the census case: a port device has no single nexus whose address it
    // could report.
    EXPECT_EQ(Ioctl(port().PortDevice(Hba("fc0")), IOCTL_SCSI_GET_ADDRESS, {}, 8).status,
              STATUS_INVALID_DEVICE_REQUEST);
    auto r = Srb(port().PortDevice(Hba("fc0")), TestUnitReady(), 0);
    EXPECT_EQ(r->status, STATUS_INVALID_DEVICE_REQUEST) << "SRBs go to a LUN's device";
}

// --- Presence ------------------------------------------------------------------------------------------

struct Heard {
    // Events are stored by value so they can be checked after the path has gone. The device
    // pointer inside a removal event is only compared, never followed.
    PathEvent event;
    PathDeviceInfo info;
};

TEST_F(DevicesTest, RemovalAndArrivalAreHeard) {
    std::vector<Heard> heard;
    // With false as the last argument the existing devices are not announced, so `heard` starts
    // empty and the sizes below count only the changes this test makes.
    port().SetPathListener([&](PathEvent e, const PathDeviceInfo& i) { heard.push_back({e, i}); }, false);
    const PathId p = P("iscsi0", "B1", "zqm1");
    const PDEVICE_OBJECT before = Dev(p);

    ASSERT_TRUE(port().RemovePath(p));
    EXPECT_FALSE(port().RemovePath(p)) << "already gone";
    // One entry after two RemovePath calls shows two things: the listener has run by the time
    // RemovePath returns, and the refused second call raises no event.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event, PathEvent::Removal);
    EXPECT_EQ(heard[0].info.path, p);
    EXPECT_EQ(heard[0].info.device, before);
    EXPECT_EQ(Dev(p), nullptr);
    EXPECT_EQ(port().PathDevices().size(), 16u);

    ASSERT_TRUE(port().ArrivePath(p));
    EXPECT_FALSE(port().ArrivePath(p)) << "already there";
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].event, PathEvent::Arrival);
    EXPECT_EQ(heard[1].info.device, Dev(p));
    auto r = Srb(Dev(p), TestUnitReady(), 0);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
}

TEST_F(DevicesTest, ExistingDevicesAreOfferedToANewListener) {
    std::vector<Heard> heard;
    // With true the listener is called for the devices already present, and all 17 calls have been
    // made when SetPathListener returns.
    port().SetPathListener([&](PathEvent e, const PathDeviceInfo& i) { heard.push_back({e, i}); }, true);
    ASSERT_EQ(heard.size(), 17u);
    for (const Heard& h : heard) {
        EXPECT_EQ(h.event, PathEvent::Arrival);
    }
}

TEST_F(DevicesTest, WholeLunsAndHbasComeAndGo) {
    size_t removals = 0;
    // The comparison yields 0 or 1, so arrivals are ignored and each removal adds one.
    port().SetPathListener([&](PathEvent e, const PathDeviceInfo&) { removals += e == PathEvent::Removal; },
                           false);
    // Of these four, two are on fc0 and two on iscsi0. After both removals 17 - 4 - 7 = 6 paths
    // remain, all on iscsi0, and the listener has heard 4 + 7 = 11 removals.
    EXPECT_EQ(port().RemoveLun(Lun("kt0")), 4u) << "the local host's four paths; the peer's are not ours";
    EXPECT_EQ(port().RemoveHba(Hba("fc0")), 7u) << "nine paths, two of them already gone with kt0";
    EXPECT_EQ(removals, 11u);
    EXPECT_EQ(port().PathDevices().size(), 6u);
    // Bringing the HBA back restores all nine of its paths, including the two that went with kt0.
    // ArriveLun then finds only the two iscsi0 paths missing, giving 6 + 9 + 2 = 17.
    EXPECT_EQ(port().ArriveHba(Hba("fc0")), 9u);
    EXPECT_EQ(port().ArriveLun(Lun("kt0")), 2u);
    EXPECT_EQ(port().PathDevices().size(), 17u);
}

TEST_F(DevicesTest, RemovedDeviceAnswersDeviceGone) {
    const PathId p = P("fc0", "B0", "kt1");
    const PDEVICE_OBJECT device = Dev(p);
    // The reference keeps the object's memory valid after RemovePath, so requests can still be
    // sent to it. It also means the device created on arrival cannot reuse the same address.
    ObReferenceObject(device); // an upper driver still holds it
    ASSERT_TRUE(port().RemovePath(p));

    auto r = ReadSrb(device, 0, 1);
    EXPECT_TRUE(r->done);
    EXPECT_EQ(r->status, STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(Ioctl(device, IOCTL_SCSI_GET_ADDRESS, {}, 8).status, STATUS_DEVICE_DOES_NOT_EXIST);

    ASSERT_TRUE(port().ArrivePath(p));
    EXPECT_NE(Dev(p), nullptr);
    r = ReadSrb(device, 0, 1);
    EXPECT_EQ(r->status, STATUS_DEVICE_DOES_NOT_EXIST) << "the old device object stays gone";
    r = ReadSrb(Dev(p), 0, 1);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    ObDereferenceObject(device);
}

TEST_F(DevicesTest, RemovalCompletesWhatWaitsAsDeviceGone) {
    const PathId p = P("fc0", "A0", "zqm0");
    storage().faults().Add({{.path = p, .opcode = SCSIOP_READ},
                            simstor::FaultCount::Once(),
                            simstor::FaultAction{.hold = true}});
    storage().faults().Add({{.path = p, .opcode = SCSIOP_WRITE},
                            simstor::FaultCount::Once(),
                            simstor::FaultAction{.delay = 1000}});
    // The order matters. These two must reach the device before the failing command freezes the
    // queue, or they would wait in the queue instead of in the hold and the delay. The held read
    // also uses up the one-shot READ rule, so the later read is stopped by the frozen queue alone.
    auto held = ReadSrb(Dev(p), 0, 1);
    auto delayed = WriteSrb(Dev(p), 0, Pattern(512, 1));
    // A failed command freezes the queue; the next one waits behind it.
    auto failed = Srb(Dev(p), Bytes{0xC0, 0, 0, 0, 0, 0}, 0);
    auto waiting = ReadSrb(Dev(p), 1, 1);
    // SRB_STATUS_QUEUE_FROZEN is a flag bit combined with the status code, hence the mask.
    EXPECT_EQ(failed->SrbStatus() & SRB_STATUS_QUEUE_FROZEN, SRB_STATUS_QUEUE_FROZEN);
    // Held, delayed and queued requests all count as outstanding. The failed one has already
    // completed and does not.
    EXPECT_EQ(port().Outstanding(), 3u);

    ASSERT_TRUE(port().RemovePath(p));
    for (ScsiRequest* r : {held.get(), delayed.get(), waiting.get()}) {
        EXPECT_TRUE(r->done);
        EXPECT_EQ(r->status, STATUS_DEVICE_DOES_NOT_EXIST);
        // Compared without a mask, so the status must come without the frozen flag, even for the
        // request taken from the frozen queue.
        EXPECT_EQ(r->SrbStatus(), SRB_STATUS_NO_DEVICE);
    }
    EXPECT_EQ(port().Outstanding(), 0u);
    EXPECT_EQ(port().HeldRequests(), 0u);
}

// The device leaves while a command runs on it (after the port looked at its presence) and a fault rule
// would then hold or delay the completion: the removal cannot see the request, so the port ends it as
// device gone instead of keeping it for a device that no longer exists.
TEST_F(DevicesTest, ARequestThatWouldWaitWhenItsDeviceLeftMeanwhileEndsAsDeviceGone) {
    struct Case {
        const char* name;
        simstor::FaultAction action;
    };
    const Case cases[] = {{"hold", simstor::FaultAction{.hold = true}},
                          {"delay", simstor::FaultAction{.delay = 1000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PathId p = P("fc0", "A0", "zqm0");
        const PDEVICE_OBJECT device = Dev(p);
        ASSERT_NE(device, nullptr);
        ObReferenceObject(device); // the upper driver's reference outlives the removal
        // The cases are const, so the hook is added to a copy that keeps the hold or delay.
        simstor::FaultAction action = c.action;
        action.hook = [this, p](simstor::Storage&) { EXPECT_TRUE(port().RemovePath(p)); };
        // Running the hook after the command puts the removal past the port's presence check but
        // before the hold or delay takes effect.
        action.hookMoment = simstor::HookMoment::AfterCommand;
        storage().faults().Add({{.path = p, .opcode = SCSIOP_READ}, simstor::FaultCount::Once(), action});

        auto r = ReadSrb(device, 0, 1);
        // The dispatch call still reports pending although the request is already complete; the
        // final result is in `status`.
        EXPECT_EQ(r->returned, STATUS_PENDING);
        EXPECT_TRUE(r->done) << "the request is lost";
        EXPECT_EQ(r->status, STATUS_DEVICE_DOES_NOT_EXIST);
        EXPECT_EQ(r->SrbStatus(), SRB_STATUS_NO_DEVICE);
        EXPECT_EQ(port().HeldRequests(), 0u);
        EXPECT_EQ(port().Outstanding(), 0u);
        ObDereferenceObject(device);
        // Both rounds use the same path, so it has to be back before the next one looks up its
        // device.
        ASSERT_TRUE(port().ArrivePath(p));
    }
}

TEST_F(DevicesTest, StopCompletesWhatWaits) {
    storage().faults().Add(
        {{.opcode = SCSIOP_READ}, simstor::FaultCount::Once(), simstor::FaultAction{.hold = true}});
    auto held = ReadSrb(Dev("iscsi0", "A1", "kt0"), 0, 1);
    EXPECT_FALSE(held->done);
    port().Stop();
    EXPECT_TRUE(held->done);
    EXPECT_EQ(held->status, STATUS_DEVICE_DOES_NOT_EXIST);
}

// --- The adapter's census ------------------------------------------------------------------------------

TEST_F(DevicesTest, InquiryDataCensus) {
    const PDEVICE_OBJECT fc0 = port().PortDevice(Hba("fc0"));
    // One claimed unit and one removed path make the census differ from the plain setup: the claim
    // shows up as the `true` at target 1, LUN 1, and the removal as the missing LUN 3 at target 0.
    auto claim = Function(Dev("fc0", "B0", "kt1"), SRB_FUNCTION_CLAIM_DEVICE);
    ASSERT_EQ(claim->status, STATUS_SUCCESS);
    ASSERT_TRUE(port().RemovePath(P("fc0", "A0", "zqm1")));

    const IoctlResult r = Ioctl(fc0, IOCTL_SCSI_GET_INQUIRY_DATA, {}, 4096);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(r.out.data());
    ASSERT_EQ(info->NumberOfBuses, 1);
    EXPECT_EQ(info->BusData[0].NumberOfLogicalUnits, 8) << "nine nexuses, one removed";
    ULONG at = info->BusData[0].InquiryDataOffset;
    std::vector<std::tuple<int, int, bool, std::string>> units;
    // The units form a list linked by offsets from the start of the buffer. Offset 0 ends it,
    // which is unambiguous because the adapter header sits there.
    while (at != 0) {
        // Checked before the entry is read, so a bad offset ends the test instead of reading past
        // the returned data.
        ASSERT_LT(at + sizeof(SCSI_INQUIRY_DATA), r.information);
        const auto* unit = reinterpret_cast<const SCSI_INQUIRY_DATA*>(r.out.data() + at);
        EXPECT_EQ(unit->PathId, 0);
        // Standard inquiry data holds the vendor name in bytes 8 to 15, padded with blanks, so
        // this length must hold before those eight characters are taken below.
        ASSERT_EQ(unit->InquiryDataLength, 36u);
        units.emplace_back(unit->TargetId, unit->Lun, unit->DeviceClaimed,
                           std::string(reinterpret_cast<const char*>(unit->InquiryData) + 8, 8));
        at = unit->NextInquiryDataOffset;
    }
    const std::vector<std::tuple<int, int, bool, std::string>> want = {
        {0, 0, false, "KORVAL  "}, {0, 1, false, "KORVAL  "}, {0, 2, false, "KORVAL  "},
        {1, 0, false, "KORVAL  "}, {1, 1, true, "KORVAL  "},  {1, 2, false, "KORVAL  "},
        {1, 3, false, "KORVAL  "}, {2, 0, false, "QUELL   "}};
    // Comparing whole vectors fixes the order too: by target, then by LUN.
    EXPECT_EQ(units, want);
    // The inquiry bytes alone need 8 x 36 = 288, so 64 cannot hold the census, and the request
    // fails rather than returning part of it.
    EXPECT_EQ(Ioctl(fc0, IOCTL_SCSI_GET_INQUIRY_DATA, {}, 64).status, STATUS_BUFFER_TOO_SMALL);
}

// --- SRB functions that are not commands ---------------------------------------------------------------

TEST_F(DevicesTest, ClaimAndReleaseDevice) {
    const PDEVICE_OBJECT device = Dev("iscsi0", "B1", "kt1");
    auto first = Function(device, SRB_FUNCTION_CLAIM_DEVICE);
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    // A successful claim hands back the claimed device object in DataBuffer.
    EXPECT_EQ(first->srb.DataBuffer, device);
    auto second = Function(device, SRB_FUNCTION_CLAIM_DEVICE);
    EXPECT_EQ(second->status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(second->SrbStatus(), SRB_STATUS_BUSY);
    EXPECT_EQ(Function(device, SRB_FUNCTION_RELEASE_DEVICE)->status, STATUS_SUCCESS);
    EXPECT_EQ(Function(device, SRB_FUNCTION_CLAIM_DEVICE)->status, STATUS_SUCCESS);
}

TEST_F(DevicesTest, ResetFunctionsReachTheTarget) {
    const PathId a = P("fc0", "A0", "kt0");
    const PathId b = P("iscsi0", "A1", "kt0");
    auto r = Function(Dev(a), SRB_FUNCTION_RESET_LOGICAL_UNIT);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    // The reset was sent over fc0, yet the unit attention is pending on an iscsi0 path: it is kept
    // per path and raised for the logical unit's other paths as well.
    EXPECT_EQ(storage().PendingUnitAttentions(b),
              std::vector<simstor::SenseCode>{simstor::sense::kPowerOnReset});

    r = Function(Dev("iscsi0", "B1", "zqm0"), SRB_FUNCTION_RESET_BUS);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    // The bus reset went through another target port and another LUN, so it reaches everything
    // checked behind iscsi0. The earlier reset hit only kt0, which leaves exactly one entry here.
    EXPECT_EQ(storage().PendingUnitAttentions(P("iscsi0", "A1", "zqm1")).size(), 1u);
    EXPECT_TRUE(storage().PendingUnitAttentions(P("fc0", "X0", "other0")).empty()) << "not behind iscsi0";
}

TEST_F(DevicesTest, UnknownSrbFunctionIsInvalid) {
    auto r = Function(Dev("fc0", "A0", "kt0"), SRB_FUNCTION_ABORT_COMMAND);
    EXPECT_EQ(r->status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_INVALID_REQUEST);
    // Flush is accepted on the same device, so the refusal above depends on the function code and
    // not on the request being something other than a command.
    EXPECT_EQ(Function(Dev("fc0", "A0", "kt0"), SRB_FUNCTION_FLUSH)->status, STATUS_SUCCESS);
}

} // namespace
} // namespace simport::testing
