// simctl's commands on an in-process machine: the default storage behind the
// simulated port, with the MPIO stand-in beside it (no module loaded; the
// commands act on the storage, the port and the second host).
//
//   local: fc0 ---- A0 B0 X0      peer: peer-fc0 ---- A0 B0
//          iscsi0 - A1 B1               peer-sas0 --- A1 B1
//   kt0 (owner A), kt1 (owner B), zqm0, zqm1 on A/B; other0 on X only
#include "simctl_service.h"

#include <gtest/gtest.h>

#include <simkernel.h>
#include <simmpio.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using simstor::PathId;
namespace st = simstor::status;

// SCSI command blocks that the tests send themselves; byte 0 is the opcode. TEST UNIT READY moves
// no data, so it serves as the plain probe of whether a path answers.
constexpr uint8_t kTur[6] = {0x00, 0, 0, 0, 0, 0};
// READ(10) of one block at address 0: bytes 7 and 8 hold the length, here 0x0001.
constexpr uint8_t kRead10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
constexpr uint8_t kReserve6[6] = {0x16, 0, 0, 0, 0, 0};
constexpr uint8_t kRelease6[6] = {0x17, 0, 0, 0, 0, 0};

struct Answer {
    NTSTATUS status;
    std::string text;
};

// Builds a fresh machine inside the test process for each test. Commands go in as text through Run
// or Ok, and their effects are checked on storage_ and port_, the same objects machine_ was built
// from.
class SimctlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be writable and end in
        // XXXXXX.
        char pattern[] = "/tmp/ostrel-simctl-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
        simk::SetMachineRoot(root_);
        simk::Start();
        simstor::StorageOptions options;
        options.clock = simport::KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(simstor::Topology::Default(), std::move(options));
        port_ = std::make_unique<simport::ScsiPort>(*storage_);
        ASSERT_EQ(STATUS_SUCCESS, port_->Start());
        mpio_ = std::make_unique<simmpio::Mpio>(*port_);
        machine_ = std::make_unique<simhost::Machine>(simhost::Machine{*storage_, *port_, *mpio_});
    }

    void TearDown() override {
        machine_.reset();
        mpio_.reset();
        port_->Stop();
        port_.reset();
        storage_.reset();
        simk::Stop();
        // The directory goes last, once the simulated kernel that was given it as machine root has
        // stopped.
        std::filesystem::remove_all(root_);
    }

    Answer Run(const std::string& line) {
        Answer a{};
        a.status = simhost::RunSimctlCommand(*machine_, line, &a.text);
        return a;
    }

    // A fatal assertion returns only from this helper: after a refused command the test counts as
    // failed, but its body still runs on.
    void Ok(const std::string& line) {
        Answer a = Run(line);
        ASSERT_EQ(STATUS_SUCCESS, a.status) << line << ": " << a.text;
    }

    // The three names must form a path of the topology, since the lookup result is dereferenced
    // directly.
    PathId Path(const char* hba, const char* port, const char* lun) {
        return *storage_->FindPath(hba, port, lun);
    }

    // Goes straight to the storage, not through the port. Data-out is empty and data-in lands in a
    // local buffer that is gone on return, so callers look only at the status, the sense and the
    // transport result.
    simstor::CommandResult Send(PathId path, std::span<const uint8_t> cdb) {
        uint8_t data[512];
        return storage_->Execute(path, cdb, {}, std::span<uint8_t>(data, sizeof(data)));
    }

    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    std::string root_;
    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simport::ScsiPort> port_;
    std::unique_ptr<simmpio::Mpio> mpio_;
    std::unique_ptr<simhost::Machine> machine_;
};

TEST_F(SimctlServiceTest, StatusShowsEveryComponentWithWhatWasDoneToIt) {
    Ok("fail link fc0 A0");
    Ok("fail controller B unavailable");
    Ok("fail hba peer-sas0");
    Ok("remove path iscsi0 A1 zqm0");
    // The first rule of a fresh machine gets number 1. No command is sent afterwards, so the
    // status text must still show it with fired 0.
    Ok("inject lun kt1 busy times 2");
    Answer a = Run("status");
    ASSERT_EQ(STATUS_SUCCESS, a.status);
    for (const char* part :
         {"host local (this machine)", "host peer (second host)", "HBA peer-sas0",
          "kt0      korval LUN 0  KORVAL KT58800  serial KV58800A0000",
          "owner A (home A); tpg 1 active-optimized tpg 2 active-non-optimized", "other0"}) {
        EXPECT_TRUE(Has(a.text, part)) << part << "\n" << a.text;
    }
    EXPECT_TRUE(Has(a.text, "fc0        -> A0         failed\n")) << a.text;
    // Controller B is unavailable by now, yet the link to its port reads up: link state and
    // controller state are reported separately.
    EXPECT_TRUE(Has(a.text, "fc0        -> B0         up\n")) << a.text;
    EXPECT_TRUE(Has(a.text, "B          array korval     unavailable (NOT READY)")) << a.text;
    EXPECT_TRUE(Has(a.text, "peer-sas0  sas    Scsi3: bus 0  failed")) << a.text;
    EXPECT_TRUE(Has(a.text, "removed paths\n  iscsi0 -> A1 LUN zqm0\n")) << a.text;
    EXPECT_TRUE(Has(a.text, "fault 1: BUSY on LUN kt1, 2 time(s), fired 0")) << a.text;
}

// Each fabric fault stops (or spoils) exactly the paths through it, and its restore brings them back.
TEST_F(SimctlServiceTest, FabricFaultsReachThePathsThroughThemAndRestoreBringsThemBack) {
    struct Case {
        const char* fail;
        const char* restore;
        // Each trio is HBA, port and LUN, in the order Path takes them.
        const char* hit[3];    // a path through the fault
        const char* spared[3]; // a path around it
        // Set when the fault breaks the transport, so that no SCSI status is looked at. When
        // empty, the command reaches the array and scsiStatus is the answer expected from it; the
        // 0 in the other cases is never compared.
        std::optional<simstor::TransportFault::Kind> transport;
        uint8_t scsiStatus;
    };
    // The spared path differs from the hit one only in the part that failed. For the link it keeps
    // fc0 and moves from A0 to B0; for controller A it keeps iscsi0 and moves from A1 to B1. The
    // port case is hit from the second host's HBA, as a failed array port is down for both hosts.
    const Case cases[] = {
        {"fail link fc0 A0",
         "restore link fc0 A0",
         {"fc0", "A0", "kt0"},
         {"fc0", "B0", "kt0"},
         simstor::TransportFault::Kind::DeviceGone,
         0},
        {"fail hba iscsi0",
         "restore hba iscsi0",
         {"iscsi0", "B1", "kt1"},
         {"fc0", "B0", "kt1"},
         simstor::TransportFault::Kind::NoHba,
         0},
        {"fail port B0",
         "restore port B0",
         {"peer-fc0", "B0", "zqm1"},
         {"fc0", "A0", "zqm1"},
         simstor::TransportFault::Kind::DeviceGone,
         0},
        {"fail controller A unavailable",
         "restore controller A",
         {"iscsi0", "A1", "kt0"},
         {"iscsi0", "B1", "kt0"},
         std::nullopt,
         st::kCheckCondition},
    };
    // Each case restores its own fault before the next begins, so faults never add up across
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        Ok(c.fail);
        simstor::CommandResult hit = Send(Path(c.hit[0], c.hit[1], c.hit[2]), kTur);
        if (c.transport) {
            // Fatal, because the next line dereferences the optional.
            ASSERT_TRUE(hit.port.transport.has_value());
            EXPECT_EQ(*c.transport, hit.port.transport->kind);
        } else {
            EXPECT_FALSE(hit.port.transport.has_value());
            EXPECT_EQ(c.scsiStatus, hit.scsi.status);
            // Sense key 2 is NOT READY, and 04/0C says the target port is in the unavailable
            // state, which matches the word given in the fail command.
            EXPECT_EQ((simstor::SenseCode{2, 0x04, 0x0C}), hit.scsi.Sense());
        }
        // Sent while the fault is still in place; after the restore it would prove nothing.
        EXPECT_TRUE(Send(Path(c.spared[0], c.spared[1], c.spared[2]), kTur).scsi.IsGood());
        Ok(c.restore);
        // The very first command after the restore must succeed, so no leftover condition may be
        // waiting on the path.
        simstor::CommandResult back = Send(Path(c.hit[0], c.hit[1], c.hit[2]), kTur);
        EXPECT_FALSE(back.port.transport.has_value());
        EXPECT_TRUE(back.scsi.IsGood());
    }
}

TEST_F(SimctlServiceTest, InjectedStatusFiresAsCountedOnlyWhereAimedAndClears) {
    // Aimed at the LUN, the rule covers all its paths with one shared count of 2. The READ through
    // A0 uses the first, the READ through B1 the second, and the third READ, again through A0, is
    // good.
    Answer lun = Run("inject lun kt0 check-condition 3/11/00 times 2 opcode 0x28");
    ASSERT_EQ(STATUS_SUCCESS, lun.status) << lun.text;
    EXPECT_EQ("fault 1: CHECK CONDITION 3/11/00 to opcode 0x28 on LUN kt0\n", lun.text);
    const PathId a0 = Path("fc0", "A0", "kt0");
    const PathId b1 = Path("iscsi0", "B1", "kt0");
    // A command with another opcode neither gets the fault nor uses up the count, or the two READs
    // below could not both fail.
    EXPECT_TRUE(Send(a0, kTur).scsi.IsGood()); // another opcode
    EXPECT_EQ((simstor::SenseCode{3, 0x11, 0x00}), Send(a0, kRead10).scsi.Sense());
    EXPECT_EQ((simstor::SenseCode{3, 0x11, 0x00}), Send(b1, kRead10).scsi.Sense());
    EXPECT_TRUE(Send(a0, kRead10).scsi.IsGood()); // spent after two

    // Numbers are not reused: this rule is 2 although rule 1 is already spent.
    Answer path = Run("inject path fc0 B0 kt0 reservation-conflict until-cleared");
    ASSERT_EQ(STATUS_SUCCESS, path.status) << path.text;
    EXPECT_EQ("fault 2: RESERVATION CONFLICT on path fc0 -> B0 LUN kt0\n", path.text);
    // Three in a row show that the rule is not counted down.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(st::kReservationConflict, Send(Path("fc0", "B0", "kt0"), kTur).scsi.status);
    // Same LUN through another port: a rule aimed at a path leaves the LUN's other paths alone.
    EXPECT_TRUE(Send(a0, kTur).scsi.IsGood());
    Ok("clear 2");
    EXPECT_TRUE(Send(Path("fc0", "B0", "kt0"), kTur).scsi.IsGood());
    // The number is gone with its rule, so clearing it twice is an error and not a silent success.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Run("clear 2").status);
}

TEST_F(SimctlServiceTest, RemovedPathLeavesThePortAndReturnsAsANewDevice) {
    const PathId id = Path("fc0", "B0", "kt1");
    // Makes sure the device exists first; otherwise the null found after the removal would mean
    // nothing.
    ASSERT_NE(nullptr, port_->PathDevice(id));
    Ok("remove path fc0 B0 kt1");
    // The same path id is used throughout: it stays valid while the port has no device for it.
    EXPECT_EQ(nullptr, port_->PathDevice(id));
    Answer again = Run("remove path fc0 B0 kt1");
    EXPECT_EQ(STATUS_INVALID_PARAMETER, again.status);
    EXPECT_EQ("simctl: path fc0 -> B0 LUN kt1 is already removed", again.text);
    Ok("return path fc0 B0 kt1");
    EXPECT_NE(nullptr, port_->PathDevice(id));
    // The path exists in the topology but starts at the second host's HBA, so this machine's port
    // has no device to remove.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Run("remove path peer-fc0 A0 kt0").status); // not this machine's
}

// "last" marks a link whose failure would leave some LUN of this machine with no working path.
TEST_F(SimctlServiceTest, LinksMarkTheLastWorkingWayToALun) {
    Answer before = Run("links");
    ASSERT_EQ(STATUS_SUCCESS, before.status);
    // Only fc0 to X0 is last at the start, as other0 has no other way in. The second host's links
    // are not listed.
    EXPECT_EQ("fc0 A0 up\nfc0 B0 up\nfc0 X0 up last\niscsi0 A1 up\niscsi0 B1 up\n", before.text);
    Ok("fail link iscsi0 A1");
    Ok("fail link iscsi0 B1");
    // With both iscsi0 links down, the korval LUNs are left with A0 and B0 on fc0. Taking kt0 off
    // B0 leaves it A0 alone, so A0 turns last. B0 does not, since kt1, zqm0 and zqm1 can still be
    // reached through A0.
    Ok("remove path fc0 B0 kt0");
    EXPECT_EQ("fc0 A0 up last\nfc0 B0 up\nfc0 X0 up last\niscsi0 A1 failed\niscsi0 B1 failed\n",
              Run("links").text);
}

TEST_F(SimctlServiceTest, AccessStateAndOwnershipChangeWhatTheArrayReports) {
    const uint32_t kt0 = *storage_->topology().FindLun("kt0");
    Ok("access kt0 2 standby");
    EXPECT_EQ(simstor::AccessState::Standby, storage_->GetAccessState(kt0, 2));
    Ok("transfer kt0 B");
    // Owners are controller indexes, counted from 0: A is 0 and B is 1.
    EXPECT_EQ(1u, storage_->CurrentOwner(kt0));
    // The kt0 lines each break one thing: the LUN has target port groups 1 and 2 but no 9, asleep
    // is no access state, and X is not a controller of its array.
    for (const char* refused : {"access other0 1 standby", "access kt0 9 standby", "access kt0 1 asleep",
                                "transfer kt0 X", "transfer other0 X"}) {
        Answer a = Run(refused);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, a.status) << refused;
    }
}

// The second host against this machine's SCSI-2 reservation, and the reservation moving to it.
TEST_F(SimctlServiceTest, SecondHostMeetsThisMachinesReservationAndTakesItWhenReleased) {
    const PathId local = Path("fc0", "A0", "kt0");
    ASSERT_TRUE(Send(local, kReserve6).scsi.IsGood());
    // The conflict is a SCSI status given to the second host. The command reports it as a refusal
    // and names the path it used.
    Answer refused = Run("peer reserve kt0");
    EXPECT_EQ(STATUS_INVALID_PARAMETER, refused.status);
    EXPECT_EQ("simctl: second host: RESERVE(6) of kt0 through peer-fc0 -> A0: RESERVATION CONFLICT",
              refused.text);
    // The refused attempt must leave the holder as it was.
    EXPECT_TRUE(Has(Run("reservations kt0").text, "SCSI-2 reservation: held by local through fc0 -> A0"));

    // Released through the same path that reserved it.
    ASSERT_TRUE(Send(local, kRelease6).scsi.IsGood());
    Ok("peer reserve kt0");
    EXPECT_TRUE(Has(Run("reservations kt0").text, "SCSI-2 reservation: held by peer through peer-fc0 -> A0"));
    // The roles are now swapped: this machine's READ meets the second host's reservation.
    EXPECT_EQ(st::kReservationConflict, Send(local, kRead10).scsi.status);
    Ok("peer release kt0");
    EXPECT_FALSE(storage_->Scsi2ReservationHolder(*storage_->topology().FindLun("kt0")).has_value());
}

TEST_F(SimctlServiceTest, SecondHostRegistersOnEveryPathReservesPreemptsAndClears) {
    const uint32_t kt1 = *storage_->topology().FindLun("kt1");
    Answer reg = Run("peer register kt1 0xBEEF");
    ASSERT_EQ(STATUS_SUCCESS, reg.status) << reg.text;
    // One registration per path: two HBAs with two ports each make four.
    EXPECT_EQ(4u, storage_->PersistentReservationState(kt1).registrations.size());
    Ok("peer pr-reserve kt1");
    simstor::PersistentReservationView pr = storage_->PersistentReservationState(kt1);
    ASSERT_TRUE(pr.reservation.has_value());
    // The command named no type, so this is the default it falls back to.
    EXPECT_EQ(simstor::pr_type::kWriteExclusiveRegistrantsOnly, pr.reservation->type);
    Answer shown = Run("reservations kt1");
    // The generation goes up with each of the four registrations, while the reserve after them
    // does not change it, so it stays at 4.
    EXPECT_TRUE(Has(shown.text, "generation 4, 4 registration(s)")) << shown.text;
    EXPECT_TRUE(Has(shown.text, "key 0x000000000000beef  peer through peer-sas0 -> B1")) << shown.text;
    // All four paths are registered, but a reservation of this type has a single holder, the path
    // that made it.
    EXPECT_TRUE(
        Has(shown.text, "reservation: type 5, key 0x000000000000beef, held by peer through peer-fc0 -> A0"))
        << shown.text;

    // This machine, registered under its own key, is preempted by the second host.
    const PathId local = Path("fc0", "B0", "kt1");
    // PERSISTENT RESERVE OUT with service action 6, register and ignore existing key, which needs
    // no earlier key. Byte 8 is the parameter length, 24.
    uint8_t regCdb[10] = {0x5F, 6, 0, 0, 0, 0, 0, 0, 24, 0};
    uint8_t regData[24] = {};
    // Bytes 8 to 15 carry the new key, highest byte first, so setting byte 15 alone gives key
    // 0x11.
    regData[15] = 0x11;
    ASSERT_TRUE(storage_->Execute(local, regCdb, regData).scsi.IsGood());
    // The key is read as hexadecimal even without 0x: 11 means 0x11, the key just registered by
    // this machine.
    Ok("peer preempt kt1 11");
    // Host 1 is the second host, so none of this machine's registrations may remain.
    for (const auto& r : storage_->PersistentReservationState(kt1).registrations)
        EXPECT_EQ(1u, storage_->path(r.nexus).host);
    Ok("peer clear kt1");
    pr = storage_->PersistentReservationState(kt1);
    EXPECT_TRUE(pr.registrations.empty());
    EXPECT_FALSE(pr.reservation.has_value());
    // Clearing also removed the second host's own registrations, so it can no longer reserve
    // without registering again.
    Answer unregistered = Run("peer pr-reserve kt1");
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unregistered.status);
    EXPECT_TRUE(Has(unregistered.text, "not registered with LUN kt1")) << unregistered.text;
}

TEST_F(SimctlServiceTest, SecondHostGoesAroundItsFailedPaths) {
    Ok("fail link peer-fc0 A0");
    Answer a = Run("peer reserve zqm0");
    ASSERT_EQ(STATUS_SUCCESS, a.status) << a.text;
    // The answer names B0, the next path after the failed link, and the one GOOD line does not
    // mention the path that was skipped.
    EXPECT_EQ("second host: RESERVE(6) of zqm0 through peer-fc0 -> B0: GOOD\n", a.text);
    // With both its HBAs down the second host has no path left to go around to.
    Ok("fail hba peer-fc0");
    Ok("fail hba peer-sas0");
    Answer none = Run("peer release zqm0");
    EXPECT_EQ(STATUS_INVALID_PARAMETER, none.status);
    EXPECT_TRUE(Has(none.text, "transport failure")) << none.text;
}

// A command that cannot be carried out changes nothing and says why in one line.
TEST_F(SimctlServiceTest, RefusalsSayWhyInOneLineAndChangeNothing) {
    // Some lines use only valid words in a wrong combination: fc0 and A1 both exist but no link
    // joins them, and BUSY takes no sense code. Others are malformed: 6/29 lacks its third part,
    // and a key of 17 hex digits does not fit in 64 bits.
    const char* refused[] = {"",
                             "frobnicate",
                             "status now",
                             "fail link fc0 Z9",
                             "fail link fc0 A1",
                             "fail port A0 sideways",
                             "restore port A0 unavailable",
                             "inject lun kt0",
                             "inject lun kt0 busy 6/29/00",
                             "inject lun kt0 check-condition 6/29",
                             "inject lun kt0 busy times 0",
                             "inject lun nolun busy",
                             "inject lun kt0 good",
                             "clear 77",
                             "peer register kt0 0xXYZ",
                             "peer register kt0 12345678901234567",
                             "peer pr-reserve kt0 4",
                             "peer nothing kt0"};
    for (const char* line : refused) {
        Answer a = Run(line);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, a.status) << line;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(0u, a.text.rfind("simctl: ", 0)) << line << ": " << a.text;
        // Not even a closing newline is allowed, unlike the answers of commands that succeed.
        EXPECT_EQ(std::string::npos, a.text.find('\n')) << line << ": " << a.text;
    }
    // The refused inject lines must not leave a rule behind, nor the refused fail lines a failed
    // link.
    EXPECT_EQ(0u, storage_->faults().RuleCount());
    EXPECT_TRUE(Run("links").text.find("failed") == std::string::npos);
}

} // namespace
