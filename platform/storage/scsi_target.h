// The simulated storage: every LUN of a topology answering SCSI through every path that reaches it.
//
// A Storage owns the whole simulated storage of one machine (or one test): LUN contents, SCSI-2 and
// persistent reservations, unit attentions per nexus, asymmetric access states, the up/down state of
// HBAs, links, target ports and controllers, the fault rules and a command log per path. Nothing is
// global, so a test may build several.
//
// The port layer above calls Execute() for every CDB a path device receives, InjectIoctlFaults() for the
// storage requests it answers itself, and ResetBus()/ResetLogicalUnit() for resets; it applies the
// PortDirectives it gets back (transport faults, SRB/NT overrides, hold, delay, completion mode).
//
// Thread-safe. Each LUN has its own lock, guarding its data, reservations, access states, unit attentions
// and the command logs of its paths; the fabric lock guards component states and is taken inside a LUN
// lock, never around one. Fault hooks run with no lock held, so they may call back into the Storage.
//
// The I/O road (a command on a path whose HBA, link, target port and controller are as they started, with
// no fault rule in force) takes its LUN's lock and no other, and writes nothing that a command of another
// LUN touches: the fabric lock is taken only for a path that one of its components has changed for (a
// count per path, kept under that lock, says so), and a LUN's presence is read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_store.h"
#include "faults.h"
#include "persistent_reservations.h"
#include "sense.h"
#include "topology.h"

namespace simstor {

// State of a controller or target port: answering, answering NOT READY (04/0C), or gone from the fabric.
enum class ComponentState { Up, Unavailable, Gone };
// Whether a LUN is there: INQUIRY answers peripheral qualifier 0, 1 (offline) or 3 (not connected).
enum class LunPresence { Online, Offline, NotConnected };

struct StorageOptions {
    // Virtual time in milliseconds for rule windows and transition windows; a steady clock when empty.
    std::function<int64_t()> clock;
    // TEST UNIT READY answers RESERVATION CONFLICT to a nexus the persistent reservation bars from
    // reading (SPC-3 lets it through; some arrays do not).
    bool turConflictsUnderPersistentReservation = false;
    // Every nexus starts with POWER ON, RESET (29/00) pending, as after a real power-on.
    bool unitAttentionAtPowerOn = false;
    Backing backing = Backing::Memory;
    // SparseFile: the directory of the LUN data files (created when missing), one file per LUN named by
    // LunDataFileName(); a new Storage on the same directory reads what an earlier one wrote. The machine
    // keeps it under its machine root.
    std::string dataDirectory;
    uint64_t faultSeed = 1;
    size_t commandLogLimit = 4096; // records kept per path, oldest dropped first
};

struct CommandResult {
    ScsiOutcome scsi;
    PortDirectives port;
    bool executed = false; // the target ran the command (not answered by a rule, not lost in transport)
    std::vector<FaultRuleId> fired;
};

struct CommandRecord {
    std::vector<uint8_t> cdb;
    ScsiOutcome scsi;
    PortDirectives port;
    bool executed = false;
    int64_t time = 0;
};

struct OwnershipTransfer {
    // How long the affected port groups answer TRANSITIONING before the new states hold; 0 switches at
    // once, a negative value waits for CompleteOwnershipTransfer().
    int64_t transitioningFor = 0;
    // The implicit transition fails: the old states come back and 2A/07 is reported instead of 2A/06.
    bool fail = false;
};

struct PersistentReservationView {
    uint32_t generation = 0;
    std::vector<PersistentReservations::Registration> registrations;
    std::optional<PersistentReservations::Reservation> reservation;
    PrKey reservationKey{};
};

// On cache lines of its own: what the road reads here (paths, LUN table, rule count) shares no line with
// memory that something else writes.
class alignas(64) Storage {
public:
    explicit Storage(Topology topology, StorageOptions options = {});
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const Topology& topology() const { return topology_; }
    const std::vector<Path>& paths() const { return paths_; }
    const Path& path(PathId id) const { return paths_.at(id); }
    std::optional<PathId> FindPath(uint32_t hba, uint8_t targetId, uint16_t lunNumber) const;
    std::optional<PathId> FindPath(std::string_view hba, std::string_view targetPort,
                                   std::string_view lun) const;
    std::vector<PathId> PathsOfLun(uint32_t lun) const;
    std::vector<PathId> PathsOfHba(uint32_t hba) const;
    int64_t Now() const;

    // --- SCSI -------------------------------------------------------------------------------------------
    // Executes one CDB on a path. dataOut is what the initiator sends; dataIn is its buffer (its size is the
    // transfer length). Sense is fixed format; bytesMoved says how much of dataIn was filled. `ioctl` is the
    // control code a CDB came in with (a pass-through), so rules may tell it from an SRB's.
    CommandResult Execute(PathId path, std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut = {},
                          std::span<uint8_t> dataIn = {}, std::optional<uint32_t> ioctl = std::nullopt);

    // A storage request the port answers without a CDB (reset, break reservation, property query...):
    // counts it against the rules, runs the hooks that fired, and returns what the port must do.
    FaultDecision InjectIoctlFaults(uint32_t ioctl, uint32_t hba, std::optional<PathId> path = std::nullopt);

    // --- Target-side resets ---------------------------------------------------------------------------
    // Bus reset seen by every LU behind (hba, bus): SCSI-2 reservations dropped, POWER ON, RESET (29/00)
    // on every nexus of those LUs, persistent reservations untouched. Returns the number of LUs reset.
    size_t ResetBus(uint32_t hba, uint8_t bus);
    // Logical unit reset (break reservation): the same for one LU.
    void ResetLogicalUnit(uint32_t lun);

    // --- Asymmetric access ----------------------------------------------------------------------------
    void TransferOwnership(uint32_t lun, uint32_t controller, const OwnershipTransfer& how = {});
    // Ends a transition window now (whatever its length).
    void CompleteOwnershipTransfer(uint32_t lun);
    // Sets one group's state for a LUN and reports ASYMMETRIC ACCESS STATE CHANGED on all its nexuses.
    void SetAccessState(uint32_t lun, uint16_t group, AccessState state);
    AccessState GetAccessState(uint32_t lun, uint16_t group);
    uint32_t CurrentOwner(uint32_t lun);

    // --- Components ------------------------------------------------------------------------------------
    void SetControllerState(uint32_t controller, ComponentState state);
    void SetTargetPortState(uint32_t targetPort, ComponentState state);
    void SetHbaUp(uint32_t hba, bool up);
    void SetLinkUp(uint32_t hba, uint32_t targetPort, bool up);
    void SetLunPresence(uint32_t lun, LunPresence presence);
    void SetTurConflictsUnderPersistentReservation(bool on) { turConflictsUnderPr_ = on; }
    ComponentState ControllerState(uint32_t controller) const;
    ComponentState TargetPortState(uint32_t targetPort) const;
    bool HbaUp(uint32_t hba) const;
    bool LinkUp(uint32_t hba, uint32_t targetPort) const;
    LunPresence PresenceOf(uint32_t lun) const;

    // --- Unit attentions -------------------------------------------------------------------------------
    void QueueUnitAttention(PathId path, const SenseCode& code);
    void QueueUnitAttentionOnLun(uint32_t lun, const SenseCode& code);
    std::vector<SenseCode> PendingUnitAttentions(PathId path) const;

    // --- Queries ------------------------------------------------------------------------------------
    std::optional<PathId> Scsi2ReservationHolder(uint32_t lun) const;
    PersistentReservationView PersistentReservationState(uint32_t lun) const;

    FaultInjector& faults() { return faults_; }
    std::vector<CommandRecord> CommandLog(PathId path) const;
    void ClearCommandLogs();

    // A target port group of an array and its ports, in relative port order.
    struct PortGroup {
        uint16_t id = 0;
        std::vector<uint32_t> ports;
    };

private:
    struct LunState;
    struct CommandEntry;
    struct CommandContext;

    // The checks of a command in the order a target makes them, then its handler.
    ScsiOutcome ExecuteOnLun(LunState& lu, PathId id, std::span<const uint8_t> cdb,
                             std::span<const uint8_t> out, std::span<uint8_t> in,
                             const std::vector<DataLie>& lies);
    std::optional<TransportFault> TransportFaultOf(PathId id) const;
    AccessState PathAccessState(const LunState& lu, PathId id) const;
    AccessState GroupAccessState(const LunState& lu, size_t group) const;
    bool ConflictsWithReservation(const LunState& lu, PathId id, const CommandEntry& entry) const;
    void SettleTransition(LunState& lu);
    void FinishTransition(LunState& lu);
    void ResetLocked(LunState& lu);
    void QueueUnitAttentionLocked(LunState& lu, PathId path, const SenseCode& code);
    void QueueUnitAttentionOnAllLocked(LunState& lu, const SenseCode& code);
    void AppendLog(LunState& lu, PathId id, std::span<const uint8_t> cdb, const CommandResult& r);
    NexusIdentity IdentifyNexus(PathId id) const;
    // Under the fabric lock: a component went from its starting state to another (+1) or back (-1); every
    // path that crosses it (`crosses`) counts the change.
    void CountComponentChange(int delta, const std::function<bool(const Path&)>& crosses);
    const std::vector<PortGroup>& GroupsOf(const Lun& lun) const;
    std::vector<AccessState> OwnerStates(const Lun& lun, uint32_t owner) const;

    // Command handlers, one per SCSI action.
    ScsiOutcome TestUnitReady(CommandContext& c);
    ScsiOutcome RequestSense(CommandContext& c);
    ScsiOutcome Inquiry(CommandContext& c);
    ScsiOutcome ReadBlocks(CommandContext& c);
    ScsiOutcome WriteBlocks(CommandContext& c);
    ScsiOutcome Verify10(CommandContext& c);
    ScsiOutcome ReadCapacity10(CommandContext& c);
    ScsiOutcome ServiceActionIn16(CommandContext& c);
    ScsiOutcome SynchronizeCache(CommandContext& c);
    ScsiOutcome Reserve6(CommandContext& c);
    ScsiOutcome Release6(CommandContext& c);
    ScsiOutcome PersistentReserveIn(CommandContext& c);
    ScsiOutcome PersistentReserveOut(CommandContext& c);
    ScsiOutcome ReportLuns(CommandContext& c);
    ScsiOutcome MaintenanceIn(CommandContext& c);
    ScsiOutcome ReportTargetPortGroups(CommandContext& c);
    ScsiOutcome ModeSense(CommandContext& c);
    ScsiOutcome ReadBuffer(CommandContext& c);
    ScsiOutcome WriteBuffer(CommandContext& c);
    std::vector<uint8_t> StandardInquiryData(const CommandContext& c) const;
    std::vector<uint8_t> DeviceIdentificationPage(const CommandContext& c) const;
    static const CommandEntry* FindCommand(uint8_t opcode);

    Topology topology_;
    StorageOptions options_;
    std::vector<Path> paths_;
    std::vector<std::unique_ptr<LunState>> luns_;
    std::vector<uint32_t> nexusIndex_; // a path's place among the nexuses of its LUN
    std::vector<std::vector<PortGroup>> groupsByLun_;
    std::function<int64_t()> clock_;
    std::atomic<bool> turConflictsUnderPr_;
    FaultInjector faults_;

    mutable std::mutex fabricMutex_; // guards the component states below and orders every change of them
    std::vector<ComponentState> controllerState_;
    std::vector<ComponentState> portState_;
    std::vector<bool> hbaUp_;
    std::set<std::pair<uint32_t, uint32_t>> linksDown_;
    // By LUN: written under the fabric lock, read without it (one value, so nothing to keep together).
    std::unique_ptr<std::atomic<LunPresence>[]> presence_;
    // By path, each on a cache line of its own: how many of the components the path crosses (its HBA, its
    // link, its target port, its controller) are not in their starting state (up). Changed under the fabric
    // lock together with the state; read without it. A command that reads 0 knows its path is clear and
    // takes no lock for it; one that reads more looks at the states under the lock, which waits for a change
    // in progress, so no command sees a change that a command finished before it did not.
    struct alignas(64) PathFabric {
        std::atomic<uint32_t> changed{0};
    };
    std::unique_ptr<PathFabric[]> pathFabric_;
};

} // namespace simstor
