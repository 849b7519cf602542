// The target engine: command admission (unit attentions, access states, reservations), transport and
// component states, ownership transfers, resets and the command log. Command handlers are in
// scsi_commands.cpp.
#include "logical_unit.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace simstor {

namespace {

// Unit attentions kept per nexus; a target that has more reports the oldest first and drops repeats.
constexpr size_t kMaxUnitAttentions = 16;

// Times are milliseconds counted from this call, so the default clock starts near zero. The lambda
// copies start, which keeps it valid after the return, and steady_clock never runs backwards,
// which the end time of a timed ownership transfer depends on.
std::function<int64_t()> SteadyClock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
}

} // namespace

// A clock given in the options replaces the steady one everywhere. The fault engine reads time
// through Now() as well, so faults, timed transfers and log records share one time base.
Storage::Storage(Topology topology, StorageOptions options)
    : topology_(std::move(topology)), options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SteadyClock()),
      turConflictsUnderPr_(options_.turConflictsUnderPersistentReservation),
      faults_([this] { return Now(); }, options_.faultSeed) {
    // This must run first: the code below uses controller, port and LUN numbers stored in the
    // topology as vector indexes without checking them.
    ValidateTopology(topology_);
    paths_ = DerivePaths(topology_);
    // Each path has a counter of its components that are not in their starting state. The starting
    // states set below are all up, which matches counters of zero.
    pathFabric_ = std::make_unique<PathFabric[]>(paths_.size());
    controllerState_.assign(topology_.controllers.size(), ComponentState::Up);
    portState_.assign(topology_.targetPorts.size(), ComponentState::Up);
    hbaUp_.assign(topology_.hbas.size(), true);
    // Atomics can be neither copied nor moved, so they live in a plain array, which has no bounds
    // check. Relaxed stores are enough here because no other thread can use the object during
    // construction.
    presence_ = std::make_unique<std::atomic<LunPresence>[]>(topology_.luns.size());
    for (size_t l = 0; l < topology_.luns.size(); ++l) {
        presence_[l].store(LunPresence::Online, std::memory_order_relaxed);
    }

    // Port groups of each array: every group id its target ports name, ports in relative id order.
    std::map<std::string, std::vector<PortGroup>> groupsByArray;
    for (uint32_t tp = 0; tp < topology_.targetPorts.size(); ++tp) {
        const TargetPort& port = topology_.targetPorts[tp];
        auto& groups = groupsByArray[topology_.controllers[port.controller].array];
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const PortGroup& x) { return x.id == port.groupId; });
        if (g == groups.end()) {
            groups.push_back({port.groupId, {}});
            // The push_back may have reallocated the vector and invalidated g, so g is taken again
            // from the end.
            g = groups.end() - 1;
        }
        g->ports.push_back(tp);
    }
    for (auto& [array, groups] : groupsByArray) {
        // The order fixed here gives each group its index, and a LUN's states vector runs parallel
        // to it: states[i] belongs to groups[i]. Reordering one without the other would report
        // states for the wrong groups.
        std::sort(groups.begin(), groups.end(),
                  [](const PortGroup& a, const PortGroup& b) { return a.id < b.id; });
        for (PortGroup& g : groups) {
            std::sort(g.ports.begin(), g.ports.end(), [&](uint32_t a, uint32_t b) {
                return topology_.targetPorts[a].relativeId < topology_.targetPorts[b].relativeId;
            });
        }
    }

    if (options_.backing == Backing::SparseFile) {
        if (options_.dataDirectory.empty()) {
            throw std::invalid_argument("Storage: a sparse-file backing needs a data directory");
        }
        // An existing directory is accepted. It has to be there before the LUN states below are
        // given file paths inside it.
        std::filesystem::create_directories(options_.dataDirectory);
    }
    // LUN states are appended in topology order, so one LUN number indexes topology_.luns, luns_,
    // groupsByLun_ and presence_ alike.
    for (const Lun& lun : topology_.luns) {
        const auto index = static_cast<uint32_t>(luns_.size());
        auto lu =
            options_.backing == Backing::SparseFile
                ? std::make_unique<LunState>(
                      index, lun.blockSize,
                      (std::filesystem::path(options_.dataDirectory) / LunDataFileName(lun.name)).string())
                : std::make_unique<LunState>(index, lun.blockSize, options_.backing);
        lu->owner = lun.owner;
        // The groups must be stored before OwnerStates is called below, because it reads them back
        // through GroupsOf at this LUN's index. Each LUN keeps its own copy of its array's groups.
        groupsByLun_.push_back(groupsByArray[lun.array]);
        luns_.push_back(std::move(lu));
        luns_.back()->states = OwnerStates(lun, lun.owner);
    }
    nexusIndex_.resize(paths_.size());
    // Each path is one nexus of its LUN, and nexusIndex_ holds its position in that LUN's nexuses,
    // unitAttentions and logs, which must grow together. If paths 0, 1 and 2 lead to LUNs 0, 1 and
    // 0, their indexes are 0, 0 and 1.
    for (PathId id = 0; id < paths_.size(); ++id) {
        LunState& lu = *luns_[paths_[id].lun];
        nexusIndex_[id] = static_cast<uint32_t>(lu.nexuses.size());
        lu.nexuses.push_back(id);
        lu.unitAttentions.emplace_back();
        lu.logs.emplace_back();
        // With this option the first command on each path that reports unit attentions ends with
        // POWER ON, RESET instead of being executed.
        if (options_.unitAttentionAtPowerOn) {
            lu.unitAttentions.back().push_back(sense::kPowerOnReset);
        }
    }
}

Storage::~Storage() = default;

int64_t Storage::Now() const {
    return clock_();
}

// Looks a path up by the address a host uses. The search is linear in the number of paths, and an
// address nobody answers gives nullopt.
std::optional<PathId> Storage::FindPath(uint32_t hba, uint8_t targetId, uint16_t lunNumber) const {
    for (PathId id = 0; id < paths_.size(); ++id) {
        const Path& p = paths_[id];
        if (p.hba == hba && p.targetId == targetId && p.lunNumber == lunNumber) {
            return id;
        }
    }
    return std::nullopt;
}

std::optional<PathId> Storage::FindPath(std::string_view hba, std::string_view targetPort,
                                        std::string_view lun) const {
    const auto h = topology_.FindHba(hba);
    const auto tp = topology_.FindTargetPort(targetPort);
    const auto l = topology_.FindLun(lun);
    // An unknown name and a combination of known names that no path joins give the same answer,
    // nullopt.
    if (!h || !tp || !l) {
        return std::nullopt;
    }
    for (PathId id = 0; id < paths_.size(); ++id) {
        const Path& p = paths_[id];
        if (p.hba == *h && p.targetPort == *tp && p.lun == *l) {
            return id;
        }
    }
    return std::nullopt;
}

std::vector<PathId> Storage::PathsOfLun(uint32_t lun) const {
    // The ids are in ascending order, as the constructor added them. An unknown LUN number throws
    // std::out_of_range.
    return luns_.at(lun)->nexuses;
}

// Unlike PathsOfLun, this returns an empty list for an unknown number.
std::vector<PathId> Storage::PathsOfHba(uint32_t hba) const {
    std::vector<PathId> ids;
    for (PathId id = 0; id < paths_.size(); ++id) {
        if (paths_[id].hba == hba) {
            ids.push_back(id);
        }
    }
    return ids;
}

const std::vector<Storage::PortGroup>& Storage::GroupsOf(const Lun& lun) const {
    // The index comes from the address of the element, so the argument must be a reference into
    // topology_.luns. A copy of a Lun would produce a meaningless index.
    return groupsByLun_[static_cast<size_t>(&lun - topology_.luns.data())];
}

// Groups with a port on the owner are active/optimized; the rest take the LUN's non-owner state.
std::vector<AccessState> Storage::OwnerStates(const Lun& lun, uint32_t owner) const {
    std::vector<AccessState> states;
    for (const PortGroup& g : GroupsOf(lun)) {
        // One port on the owner is enough for the whole group. With owner 0, a group with ports on
        // controllers 0 and 1 is active/optimized, and a group with ports on controller 1 only
        // takes nonOwnerState.
        const bool owned = std::any_of(g.ports.begin(), g.ports.end(), [&](uint32_t tp) {
            return topology_.targetPorts[tp].controller == owner;
        });
        states.push_back(owned ? AccessState::ActiveOptimized : lun.nonOwnerState);
    }
    return states;
}

LunPresence Storage::PresenceOf(uint32_t lun) const {
    // The acquire load pairs with the release store in SetLunPresence, so the command path reads
    // the presence without taking fabricMutex_.
    return presence_[lun].load(std::memory_order_acquire);
}

// --- Transport --------------------------------------------------------------------------------------------

std::optional<TransportFault> Storage::TransportFaultOf(PathId id) const {
    // Every component of the path as it started: nothing to look at, no lock.
    if (pathFabric_[id].changed.load(std::memory_order_acquire) == 0) {
        return std::nullopt;
    }
    const Path& p = paths_[id];
    std::lock_guard<std::mutex> lock(fabricMutex_);
    // The adapter is tested first, so a path whose adapter and link are both down reports the
    // missing adapter.
    if (!hbaUp_[p.hba]) {
        return TransportFault::NoHba();
    }
    // Only a component that is Gone breaks the transport. One that is Unavailable still carries
    // commands, and PathAccessState turns it into an access state, so a path with a nonzero
    // counter can still end at the nullopt below.
    if (linksDown_.count({p.hba, p.targetPort}) != 0 || portState_[p.targetPort] == ComponentState::Gone ||
        controllerState_[p.controller] == ComponentState::Gone) {
        return TransportFault::DeviceGone();
    }
    return std::nullopt;
}

CommandResult Storage::Execute(PathId id, std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut,
                               std::span<uint8_t> dataIn, std::optional<uint32_t> ioctl) {
    CommandResult r;
    // A bad path id has no LUN and therefore no log to be written to, so this result is returned
    // unlogged.
    if (id >= paths_.size()) {
        r.port.transport = TransportFault{TransportFault::Kind::InvalidRequest, srb_status::kInvalidPathId};
        return r;
    }
    const Path& p = paths_[id];
    LunState& lu = *luns_[p.lun];

    // A path that is down ends the command before the fault engine is asked, so no fault rule is
    // evaluated for it. The command is still logged, with executed left unset.
    if (auto t = TransportFaultOf(id)) {
        r.port.transport = t;
        std::lock_guard<std::mutex> lock(lu.mutex);
        AppendLog(lu, id, cdb, r);
        return r;
    }

    FaultRequest request;
    request.path = id;
    request.lun = p.lun;
    request.hba = p.hba;
    request.host = p.host;
    request.targetPort = p.targetPort;
    request.controller = p.controller;
    request.cdb = cdb;
    request.ioctl = ioctl;
    FaultDecision d = faults_.Evaluate(request);
    // The hooks receive the whole Storage and may call methods that lock a LUN, so they run before
    // lu.mutex is taken; std::mutex is not recursive. Changes they make to the LUN are already
    // visible to this command.
    for (auto& hook : d.before) {
        hook(*this);
    }
    r.port = d.port;
    r.fired = std::move(d.fired);
    // ExecuteOnLun reads cdb[0] without a check, so an empty command block has to be stopped here,
    // as is one above 16 bytes. A transport fault that was injected keeps precedence over this
    // one.
    if (!r.port.transport && (cdb.empty() || cdb.size() > 16)) {
        r.port.transport = TransportFault::InvalidRequest();
    }
    {
        std::lock_guard<std::mutex> lock(lu.mutex);
        if (r.port.transport) {
            // Lost below the target: nothing executed.
        } else if (d.answer) {
            // An injected answer replaces the execution entirely: no handler runs, no pending unit
            // attention is consumed, and executed stays unset.
            r.scsi = InjectedOutcome(*d.answer);
        } else {
            r.scsi = ExecuteOnLun(lu, id, cdb, dataOut, dataIn, d.lies);
            r.executed = true;
        }
        // Logging happens under the same lock as the execution, so the records of a path stand in
        // the order in which its commands ran.
        AppendLog(lu, id, cdb, r);
    }
    // These hooks run after the lock is released, for the same reason as the earlier ones. Another
    // thread's command may therefore reach the LUN between this command and its hooks.
    for (auto& hook : d.after) {
        hook(*this);
    }
    return r;
}

// Evaluates faults for a control request that carries no command block. Both sets of hooks run
// here, one after the other, and the decision is returned for the caller to apply. Without a path,
// the request names only the adapter and its host.
FaultDecision Storage::InjectIoctlFaults(uint32_t ioctl, uint32_t hba, std::optional<PathId> path) {
    FaultRequest request;
    request.ioctl = ioctl;
    request.hba = hba;
    request.host = topology_.hbas.at(hba).host;
    if (path) {
        const Path& p = paths_.at(*path);
        request.path = *path;
        request.lun = p.lun;
        request.targetPort = p.targetPort;
        request.controller = p.controller;
    }
    FaultDecision d = faults_.Evaluate(request);
    for (auto& hook : d.before) {
        hook(*this);
    }
    for (auto& hook : d.after) {
        hook(*this);
    }
    return d;
}

// --- Admission
// ----------------------------------------------------------------------------------------------

AccessState Storage::PathAccessState(const LunState& lu, PathId id) const {
    const Path& p = paths_[id];
    // Neither the controller nor the target port can be unavailable while the path counts no change.
    if (pathFabric_[id].changed.load(std::memory_order_acquire) != 0) {
        // The caller already holds the LUN's mutex, so the lock order is LUN first, fabric second.
        // The setters that take fabricMutex_ take no LUN mutex while holding it; doing so could
        // deadlock with a running command.
        std::lock_guard<std::mutex> lock(fabricMutex_);
        if (controllerState_[p.controller] == ComponentState::Unavailable ||
            portState_[p.targetPort] == ComponentState::Unavailable) {
            return AccessState::Unavailable;
        }
    }
    const Lun& lun = topology_.luns[p.lun];
    // A LUN without asymmetric access is active on every path, unless the component check above
    // has already made the path unavailable.
    if (lun.alua == AluaSupport::None) {
        return AccessState::ActiveOptimized;
    }
    const auto& groups = GroupsOf(lun);
    const uint16_t group = topology_.targetPorts[p.targetPort].groupId;
    // Translates the port's group id into an index for states. With group ids 1 and 2, a port in
    // group 2 reads states[1].
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].id == group) {
            return lu.states[i];
        }
    }
    return AccessState::Unavailable;
}

// A group whose every port is on an unavailable controller or is itself unavailable reports unavailable.
AccessState Storage::GroupAccessState(const LunState& lu, size_t index) const {
    const PortGroup& g = groupsByLun_[lu.index][index];
    std::lock_guard<std::mutex> lock(fabricMutex_);
    // all_of is true for an empty list, but a group is only created together with its first port,
    // so that case does not arise.
    const bool allUnavailable = std::all_of(g.ports.begin(), g.ports.end(), [&](uint32_t tp) {
        return portState_[tp] == ComponentState::Unavailable ||
               controllerState_[topology_.targetPorts[tp].controller] == ComponentState::Unavailable;
    });
    // A running transition is reported in preference to the unavailable components.
    if (allUnavailable && lu.states[index] != AccessState::Transitioning) {
        return AccessState::Unavailable;
    }
    return lu.states[index];
}

bool Storage::ConflictsWithReservation(const LunState& lu, PathId id, const CommandEntry& entry) const {
    // A SCSI-2 reservation of another nexus decides alone: flagged commands pass, the rest
    // conflict, and the persistent reservation is not consulted. If this nexus is the holder, the
    // checks below still apply.
    if (lu.scsi2Holder && *lu.scsi2Holder != id) {
        return (entry.flags & kAllowedUnderScsi2) == 0;
    }
    // While anyone is registered, RESERVE(6) and RELEASE(6) conflict for every nexus.
    if ((entry.opcode == op::kReserve6 || entry.opcode == op::kRelease6) && lu.pr.HasRegistrations()) {
        return true;
    }
    // Only commands with a media access kind are weighed against the persistent reservation here;
    // the others have no entry->media and pass.
    if (entry.media && lu.pr.Conflicts(id, *entry.media)) {
        return true;
    }
    // With this option TEST UNIT READY is judged as if it read the medium, so a nexus that may not
    // read gets a conflict for it too.
    if (entry.opcode == op::kTestUnitReady && turConflictsUnderPr_ &&
        lu.pr.Conflicts(id, MediaAccess::Read)) {
        return true;
    }
    return false;
}

ScsiOutcome Storage::ExecuteOnLun(LunState& lu, PathId id, std::span<const uint8_t> cdb,
                                  std::span<const uint8_t> out, std::span<uint8_t> in,
                                  const std::vector<DataLie>& lies) {
    // Settling comes first so that the command meets the final access states of a transfer whose
    // time is up. The unit attention that this queues can then be reported by this same command.
    // The caller must hold lu.mutex.
    SettleTransition(lu);
    const Path& p = paths_[id];
    const Lun& lun = topology_.luns[p.lun];
    const LunPresence presence = PresenceOf(p.lun);
    const CommandEntry* entry = FindCommand(cdb[0]);
    // An unknown operation code counts as reporting unit attentions, so a pending condition is
    // delivered before the opcode is refused.
    const bool reportsUa = entry == nullptr || (entry->flags & kReportsNoUnitAttention) == 0;

    // Commands that report no unit attention get past this test even when the LUN is not
    // connected; their handlers see the presence in the context.
    if (presence == LunPresence::NotConnected && reportsUa) {
        return CheckCondition(sense::kLunNotSupported);
    }
    auto& pending = lu.unitAttentions[nexusIndex_[id]];
    // One condition is delivered and removed per command, and that command is not executed. With
    // two conditions queued, the first two such commands fail and the third goes on to the checks
    // below.
    if (reportsUa && !pending.empty()) {
        const SenseCode ua = pending.front();
        pending.pop_front();
        return CheckCondition(ua);
    }
    if (entry == nullptr) {
        return CheckCondition(sense::kInvalidOpcode, FieldPointer{true, 0, 7});
    }
    // The field pointer names the last byte that did arrive: 6 bytes sent for a 10-byte command
    // point at byte 5.
    if (cdb.size() < entry->cdbLength) {
        return InvalidFieldInCdb(static_cast<uint16_t>(cdb.size() - 1));
    }
    // NACA and the obsolete link bits of the control byte are not supported.
    const uint16_t control = static_cast<uint16_t>(entry->cdbLength - 1);
    // The mask covers NACA in bit 2 and the two bits below it. The control byte is the last one of
    // the command's own length, byte 9 of a 10-byte command, even if the caller passed more bytes.
    if ((cdb[control] & 0x07) != 0) {
        return InvalidFieldInCdb(control, 2);
    }
    // This follows the opcode and field checks, so a malformed command to an offline LUN is
    // reported as malformed and not as not ready.
    if (presence == LunPresence::Offline && (entry->flags & kServedOffline) == 0) {
        return CheckCondition(sense::kNotReadyManualIntervention);
    }
    // The access state is judged before reservations, so a standby path answers with its state
    // even if another nexus holds a reservation. Flagged commands skip the test and work in any
    // state.
    if ((entry->flags & kAnyAccessState) == 0) {
        switch (PathAccessState(lu, id)) {
        case AccessState::ActiveOptimized:
        case AccessState::ActiveNonOptimized:
            break;
        case AccessState::Standby:
            if ((entry->flags & kServedInStandby) == 0) {
                return CheckCondition(sense::kNotReadyStandby);
            }
            break;
        case AccessState::Unavailable:
            return CheckCondition(sense::kNotReadyUnavailable);
        case AccessState::Transitioning:
            return CheckCondition(sense::kNotReadyTransitioning);
        }
    }
    if (ConflictsWithReservation(lu, id, *entry)) {
        return ReservationConflict();
    }
    // The command block is cut to its defined length, so a handler may index up to cdbLength - 1
    // and does not see surplus bytes.
    CommandContext c{lu, lun, p, id, cdb.first(entry->cdbLength), out, in, lies, presence};
    return (this->*entry->handler)(c);
}

// --- Unit attentions
// ----------------------------------------------------------------------------------------

void Storage::QueueUnitAttentionLocked(LunState& lu, PathId path, const SenseCode& code) {
    auto& q = lu.unitAttentions[nexusIndex_[path]];
    // A repeated condition keeps its earlier place in the queue. The caller must hold lu.mutex.
    if (std::find(q.begin(), q.end(), code) != q.end()) {
        return;
    }
    // A full queue gives up its oldest condition: with 16 waiting, a new one removes the first and
    // is placed last.
    if (q.size() >= kMaxUnitAttentions) {
        q.pop_front();
    }
    q.push_back(code);
}

void Storage::QueueUnitAttentionOnAllLocked(LunState& lu, const SenseCode& code) {
    // The nexus whose command caused the change, if there was one, is informed as well.
    for (PathId id : lu.nexuses) {
        QueueUnitAttentionLocked(lu, id, code);
    }
}

// Takes the LUN's mutex itself, so code already holding it has to call the Locked variant instead.
void Storage::QueueUnitAttention(PathId path, const SenseCode& code) {
    LunState& lu = *luns_.at(paths_.at(path).lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    QueueUnitAttentionLocked(lu, path, code);
}

void Storage::QueueUnitAttentionOnLun(uint32_t lun, const SenseCode& code) {
    LunState& lu = *luns_.at(lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    QueueUnitAttentionOnAllLocked(lu, code);
}

std::vector<SenseCode> Storage::PendingUnitAttentions(PathId path) const {
    const LunState& lu = *luns_.at(paths_.at(path).lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    const auto& q = lu.unitAttentions[nexusIndex_[path]];
    // Returns a copy; looking at the conditions does not consume them.
    return {q.begin(), q.end()};
}

// --- Resets
// -------------------------------------------------------------------------------------------------

// A reset drops the SCSI-2 reservation and leaves POWER ON, RESET as the one condition of every nexus;
// persistent reservations survive it.
void Storage::ResetLocked(LunState& lu) {
    lu.scsi2Holder.reset();
    for (auto& q : lu.unitAttentions) {
        q.clear();
        q.push_back(sense::kPowerOnReset);
    }
}

// Returns how many LUNs were reset, which is 0 if the adapter is unknown or is not on this bus
// number.
size_t Storage::ResetBus(uint32_t hba, uint8_t bus) {
    if (hba >= topology_.hbas.size() || topology_.hbas[hba].bus != bus) {
        return 0;
    }
    // A set, because an adapter can reach the same LUN through several target ports and each LUN
    // should be reset and counted once. The reset affects all nexuses of these LUNs, including
    // those of other adapters.
    std::set<uint32_t> lunsBehind;
    for (const Path& p : paths_) {
        if (p.hba == hba) {
            lunsBehind.insert(p.lun);
        }
    }
    for (uint32_t lun : lunsBehind) {
        LunState& lu = *luns_[lun];
        std::lock_guard<std::mutex> lock(lu.mutex);
        ResetLocked(lu);
    }
    return lunsBehind.size();
}

void Storage::ResetLogicalUnit(uint32_t lun) {
    LunState& lu = *luns_.at(lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    ResetLocked(lu);
}

// --- Asymmetric access
// --------------------------------------------------------------------------------------

void Storage::TransferOwnership(uint32_t lun, uint32_t controller, const OwnershipTransfer& how) {
    // The bounds test must come first, as the second operand indexes with the controller number.
    // An unknown LUN throws std::out_of_range from at(), so the unchecked luns_[lun] below is in
    // range.
    if (controller >= topology_.controllers.size() ||
        topology_.controllers[controller].array != topology_.luns.at(lun).array) {
        throw std::invalid_argument("TransferOwnership: controller is not of the LUN's array");
    }
    LunState& lu = *luns_[lun];
    std::lock_guard<std::mutex> lock(lu.mutex);
    SettleTransition(lu);
    // A transfer still running is finished now with its own outcome. The states copied as the new
    // transfer's fallback are thus settled ones, and a failure does not restore the middle of an
    // older transition.
    if (lu.transfer) {
        FinishTransition(lu);
    }
    LunState::PendingTransfer t{controller, how.fail, std::nullopt, lu.states};
    // Three cases: a positive time sets an end, so 200 at clock 5000 ends at 5200; zero finishes
    // within this call; a negative one leaves endsAt empty, so the clock does not end the transfer
    // and CompleteOwnershipTransfer can.
    if (how.transitioningFor > 0) {
        t.endsAt = Now() + how.transitioningFor;
    }
    const std::vector<AccessState> target = OwnerStates(topology_.luns[lun], controller);
    lu.transfer = std::move(t);
    if (how.transitioningFor == 0) {
        FinishTransition(lu);
        return;
    }
    // Only the groups whose state changes are in transition.
    for (size_t i = 0; i < lu.states.size(); ++i) {
        // A group with the same state before and after keeps serving commands during the transfer.
        if (lu.states[i] != target[i]) {
            lu.states[i] = AccessState::Transitioning;
        }
    }
}

void Storage::CompleteOwnershipTransfer(uint32_t lun) {
    LunState& lu = *luns_.at(lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    // Ends a transfer before its time, or one without an end time. Without a transfer in progress
    // nothing happens.
    if (lu.transfer) {
        FinishTransition(lu);
    }
}

void Storage::SettleTransition(LunState& lu) {
    // No timer runs: a transfer that is due takes effect when the next caller gets here. Code that
    // reads states or owner should settle first, or it may see a transition that is already over.
    // The end time itself counts as due.
    if (lu.transfer && lu.transfer->endsAt && Now() >= *lu.transfer->endsAt) {
        FinishTransition(lu);
    }
}

void Storage::FinishTransition(LunState& lu) {
    // Requires lu.transfer to hold a value, and the caller to hold lu.mutex. The transfer is moved
    // out and cleared first, so the LUN no longer counts as in transfer whichever branch follows.
    LunState::PendingTransfer t = std::move(*lu.transfer);
    lu.transfer.reset();
    // A failed transfer restores the earlier states and leaves the owner alone, but every nexus is
    // still told of the failure.
    if (t.fail) {
        lu.states = t.before;
        QueueUnitAttentionOnAllLocked(lu, sense::kImplicitTransitionFailed);
        return;
    }
    lu.owner = t.controller;
    // States are derived afresh from the new owner, so values put in by SetAccessState before this
    // point are replaced.
    lu.states = OwnerStates(topology_.luns[lu.index], t.controller);
    lu.groupStatusCode = 0x02; // altered by implicit asymmetric access behaviour
    QueueUnitAttentionOnAllLocked(lu, sense::kAsymmetricAccessStateChanged);
}

// Sets one group's state directly, without moving ownership, and announces it to every nexus of
// the LUN even if the state was the same before.
void Storage::SetAccessState(uint32_t lun, uint16_t group, AccessState state) {
    const auto& groups = GroupsOf(topology_.luns.at(lun));
    LunState& lu = *luns_[lun];
    std::lock_guard<std::mutex> lock(lu.mutex);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].id == group) {
            lu.states[i] = state;
            lu.groupStatusCode = 0x02;
            QueueUnitAttentionOnAllLocked(lu, sense::kAsymmetricAccessStateChanged);
            return;
        }
    }
    throw std::invalid_argument("SetAccessState: no such target port group for the LUN");
}

// Reports the state held for the LUN. Unavailable controllers or ports are not taken into account,
// unlike in PathAccessState and GroupAccessState.
AccessState Storage::GetAccessState(uint32_t lun, uint16_t group) {
    const auto& groups = GroupsOf(topology_.luns.at(lun));
    LunState& lu = *luns_[lun];
    std::lock_guard<std::mutex> lock(lu.mutex);
    SettleTransition(lu);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].id == group) {
            return lu.states[i];
        }
    }
    throw std::invalid_argument("GetAccessState: no such target port group for the LUN");
}

uint32_t Storage::CurrentOwner(uint32_t lun) {
    LunState& lu = *luns_.at(lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    // Until a transfer finishes the previous owner is reported, and after a failed one it remains
    // the owner.
    SettleTransition(lu);
    return lu.owner;
}

// --- Components
// ---------------------------------------------------------------------------------------------

void Storage::CountComponentChange(int delta, const std::function<bool(const Path&)>& crosses) {
    for (PathId id = 0; id < paths_.size(); ++id) {
        if (crosses(paths_[id])) {
            auto& changed = pathFabric_[id].changed;
            // The caller holds fabricMutex_, so there is one writer at a time and a separate load
            // and store suffice. The release store serves readers that check the counter without
            // the lock. A delta of -1 works through unsigned wraparound: 2 plus 0xFFFFFFFF gives
            // 1.
            changed.store(changed.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta),
                          std::memory_order_release);
        }
    }
}

void Storage::SetControllerState(uint32_t controller, ComponentState state) {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    ComponentState& now = controllerState_.at(controller);
    const bool was = now != ComponentState::Up;
    now = state;
    // Only a move between up and not up is counted; going from Unavailable to Gone changes the
    // state but not the counter. Counting it twice would keep the counter above zero after
    // recovery. If a path's controller and port are both down it holds 2, and it returns to 0 only
    // when both are up.
    if (was != (state != ComponentState::Up)) {
        CountComponentChange(was ? -1 : 1, [&](const Path& p) { return p.controller == controller; });
    }
}

void Storage::SetTargetPortState(uint32_t targetPort, ComponentState state) {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    ComponentState& now = portState_.at(targetPort);
    const bool was = now != ComponentState::Up;
    now = state;
    if (was != (state != ComponentState::Up)) {
        CountComponentChange(was ? -1 : 1, [&](const Path& p) { return p.targetPort == targetPort; });
    }
}

void Storage::SetHbaUp(uint32_t hba, bool up) {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    const bool was = hbaUp_.at(hba);
    hbaUp_[hba] = up;
    // Setting the state the adapter already has must not touch the counters, or they would no
    // longer match the number of changed components.
    if (was != up) {
        CountComponentChange(up ? -1 : 1, [&](const Path& p) { return p.hba == hba; });
    }
}

void Storage::SetLinkUp(uint32_t hba, uint32_t targetPort, bool up) {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    // The set holds only links that are down, and the result of erase or insert tells whether
    // anything changed. Raising a link that is already up erases nothing and so counts nothing.
    const bool changed =
        up ? linksDown_.erase({hba, targetPort}) != 0 : linksDown_.insert({hba, targetPort}).second;
    if (changed) {
        CountComponentChange(up ? -1 : 1,
                             [&](const Path& p) { return p.hba == hba && p.targetPort == targetPort; });
    }
}

void Storage::SetLunPresence(uint32_t lun, LunPresence presence) {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    // Checked by hand because presence_ is a bare array with no at().
    if (lun >= topology_.luns.size()) {
        throw std::out_of_range("SetLunPresence: no such LUN");
    }
    presence_[lun].store(presence, std::memory_order_release);
}

ComponentState Storage::ControllerState(uint32_t controller) const {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    return controllerState_.at(controller);
}

ComponentState Storage::TargetPortState(uint32_t targetPort) const {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    return portState_.at(targetPort);
}

bool Storage::HbaUp(uint32_t hba) const {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    return hbaUp_.at(hba);
}

bool Storage::LinkUp(uint32_t hba, uint32_t targetPort) const {
    std::lock_guard<std::mutex> lock(fabricMutex_);
    // Speaks of the link alone; the adapter or the target port at its ends may still be down.
    return linksDown_.count({hba, targetPort}) == 0;
}

// --- Queries and logs
// ------------------------------------------------------------------------------------

std::optional<PathId> Storage::Scsi2ReservationHolder(uint32_t lun) const {
    LunState& lu = *luns_.at(lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    return lu.scsi2Holder;
}

PersistentReservationView Storage::PersistentReservationState(uint32_t lun) const {
    LunState& lu = *luns_.at(lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    // All four values are read under one lock, so they describe the same moment.
    return {lu.pr.generation(), lu.pr.registrations(), lu.pr.reservation(), lu.pr.ReservationKey()};
}

void Storage::AppendLog(LunState& lu, PathId id, std::span<const uint8_t> cdb, const CommandResult& r) {
    // A limit of 0 turns logging off. The test is also needed because CommandLogRing::Append would
    // index an empty ring with that limit. The caller holds the LUN's mutex.
    if (options_.commandLogLimit == 0) {
        return;
    }
    lu.logs[nexusIndex_[id]].Append(options_.commandLogLimit, cdb, r, Now());
}

std::vector<CommandRecord> Storage::CommandLog(PathId path) const {
    LunState& lu = *luns_.at(paths_.at(path).lun);
    std::lock_guard<std::mutex> lock(lu.mutex);
    return lu.logs[nexusIndex_[path]].Records();
}

void Storage::ClearCommandLogs() {
    // LUNs are locked one after another, so commands on other LUNs may add records while this
    // runs.
    for (auto& lu : luns_) {
        std::lock_guard<std::mutex> lock(lu->mutex);
        for (auto& log : lu->logs) {
            log.Clear();
        }
    }
}

void CommandLogRing::Append(size_t limit, std::span<const uint8_t> cdb, const CommandResult& r,
                            int64_t time) {
    Entry* e;
    // The ring is at its limit when its storage is full and may not grow. The oldest entry is
    // reused and first_ moves on, wrapping at the end: with 4 entries, first_ goes from 3 to 0.
    if (count_ == entries_.size() && count_ >= limit) {
        // Full: the oldest gives its place.
        e = &entries_[first_];
        first_ = (first_ + 1) % entries_.size();
    } else {
        // Storage starts at 16 entries, or fewer if the limit is smaller, and doubles up to the
        // limit. A limit of 20 gives 16 and then 20.
        if (count_ == entries_.size()) {
            // Room for more, in order from the oldest; it grows only until the limit.
            std::vector<Entry> grown(std::min(limit, std::max<size_t>(16, entries_.size() * 2)));
            // Entries are moved out starting with the oldest, which lands at 0. That is why first_
            // is reset below; with the old value the order would be lost.
            for (size_t i = 0; i < count_; ++i) {
                grown[i] = std::move(entries_[(first_ + i) % entries_.size()]);
            }
            entries_.swap(grown);
            first_ = 0;
        }
        e = &entries_[(first_ + count_) % entries_.size()];
        ++count_;
    }
    e->cdbLength = cdb.size();
    // Short command blocks are stored inside the entry and need no allocation. Entries are reused,
    // so longCdb is cleared to drop what an earlier long command left.
    if (cdb.size() <= kInlineCdb) {
        std::copy(cdb.begin(), cdb.end(), e->cdb.begin());
        e->longCdb.clear();
    } else {
        e->longCdb.assign(cdb.begin(), cdb.end());
    }
    e->scsi = r.scsi;
    e->port = r.port;
    e->executed = r.executed;
    e->time = time;
}

std::vector<CommandRecord> CommandLogRing::Records() const {
    std::vector<CommandRecord> records;
    records.reserve(count_);
    for (size_t i = 0; i < count_; ++i) {
        const Entry& e = entries_[(first_ + i) % entries_.size()];
        CommandRecord record;
        // The stored length tells which of the two places holds the bytes, by the same test as in
        // Append.
        if (e.cdbLength <= kInlineCdb) {
            record.cdb.assign(e.cdb.begin(), e.cdb.begin() + static_cast<ptrdiff_t>(e.cdbLength));
        } else {
            record.cdb = e.longCdb;
        }
        record.scsi = e.scsi;
        record.port = e.port;
        record.executed = e.executed;
        record.time = e.time;
        records.push_back(std::move(record));
    }
    return records;
}

NexusIdentity Storage::IdentifyNexus(PathId id) const {
    const Path& p = paths_[id];
    const Hba& h = topology_.hbas[p.hba];
    NexusIdentity n;
    n.relativeTargetPort = topology_.targetPorts[p.targetPort].relativeId;
    auto putWwn = [](std::vector<uint8_t>& d, size_t at, uint64_t wwn) {
        // Writes the name most significant byte first: i = 0 shifts by 56 and i = 7 by 0. The
        // vector must already reach 8 bytes past at.
        for (int i = 0; i < 8; ++i) {
            d[at + static_cast<size_t>(i)] = static_cast<uint8_t>(wwn >> (56 - 8 * i));
        }
    };
    switch (h.transport) {
    case Transport::FibreChannel:
        // Both fixed formats are 24 zeroed bytes and differ in where the port name goes: bytes 8
        // to 15 for Fibre Channel, 4 to 11 for SAS.
        n.transportId.assign(24, 0);
        n.transportId[0] = ProtocolIdentifier(h.transport);
        putWwn(n.transportId, 8, h.portWwn);
        break;
    case Transport::Sas:
        n.transportId.assign(24, 0);
        n.transportId[0] = ProtocolIdentifier(h.transport);
        putWwn(n.transportId, 4, h.portWwn);
        break;
    case Transport::Iscsi: {
        // Format 0: the iSCSI name, NUL-terminated, padded to a multiple of four, at least 20 bytes.
        size_t length = h.iscsiName.size() + 1;
        // Rounds up to a multiple of four with a floor of 20. A 25-character name needs 26 bytes
        // with its NUL and gets 28; a 10-character name gets 20.
        length = std::max<size_t>(20, (length + 3) / 4 * 4);
        n.transportId.assign(4 + length, 0);
        n.transportId[0] = ProtocolIdentifier(h.transport);
        // The length goes in big-endian and leaves out the 4-byte header, so 28 is stored as 0x00
        // 0x1C in a 32-byte id.
        n.transportId[2] = static_cast<uint8_t>(length >> 8);
        n.transportId[3] = static_cast<uint8_t>(length);
        // Only the characters are copied; the zeros from assign serve as terminator and padding.
        std::copy(h.iscsiName.begin(), h.iscsiName.end(), n.transportId.begin() + 4);
        break;
    }
    }
    return n;
}

} // namespace simstor
