// Fault injection: rules that match requests reaching the simulated storage and say what goes wrong.
//
// A rule is a match (which requests), a count (which of the matching requests it fires on) and an action.
// The SCSI-level parts of an action (an injected status and sense, lying parameter data, state hooks) are
// applied by the target engine; the port-level parts (transport faults, SRB/NT overrides, hold, delay,
// synchronous or asynchronous completion) are handed back for the port above to apply.
//
// Thread-safe: one mutex guards the rule set and the generator; it is never held while a hook runs. A count
// of the rules in force, kept beside the set, lets a request that meets no rules pass without the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sense.h"
#include "topology.h"

namespace simstor {

class Storage;

// What is known of a request when it is matched. A SCSI command carries its CDB; an IOCTL its code
// (and the CDB too when it is a pass-through).
struct FaultRequest {
    std::optional<PathId> path;
    std::optional<uint32_t> lun;
    std::optional<uint32_t> hba;
    std::optional<uint32_t> host;
    std::optional<uint32_t> targetPort;
    std::optional<uint32_t> controller;
    std::span<const uint8_t> cdb;
    std::optional<uint32_t> ioctl;
};

// Every field that is set must match. A rule with an opcode matches only requests with a CDB; a rule with
// an IOCTL code only requests of that code.
struct FaultMatch {
    std::optional<uint32_t> lun;
    std::optional<PathId> path;
    std::optional<uint32_t> hba;  // initiator port
    std::optional<uint32_t> host; // initiator
    std::optional<uint32_t> targetPort;
    std::optional<uint32_t> controller;
    std::optional<uint8_t> opcode;
    std::optional<uint8_t> serviceAction; // low five bits of CDB byte 1
    std::optional<uint32_t> ioctl;
    std::optional<int64_t> from; // virtual time window [from, until)
    std::optional<int64_t> until;
};

// Which matching requests a rule fires on: it lets `skip` of them pass, then fires on each following one
// (with `probability`, drawn from the injector's seeded generator) until it has fired `times` times;
// times 0 keeps it firing until it is restored.
struct FaultCount {
    uint64_t skip = 0;
    uint64_t times = 1;
    double probability = 1.0;

    static FaultCount Once() { return {0, 1, 1.0}; }
    static FaultCount Nth(uint64_t n) { return {n > 0 ? n - 1 : 0, 1, 1.0}; }
    static FaultCount Next(uint64_t n) { return {0, n, 1.0}; }
    static FaultCount UntilRestored() { return {0, 0, 1.0}; }
    static FaultCount WithProbability(double p, uint64_t times = 0) { return {0, times, p}; }
};

// A failure below the target: the command does not reach it (or its data transfer fails).
struct TransportFault {
    enum class Kind { DeviceGone, Timeout, BusReset, Aborted, NoHba, DataOverrun, InvalidRequest };
    Kind kind = Kind::DeviceGone;
    uint8_t srbStatus = srb_status::kSelectionTimeout;

    // SELECTION_TIMEOUT (0x0A) or NO_DEVICE (0x08).
    static TransportFault DeviceGone(uint8_t srb = srb_status::kSelectionTimeout) {
        return {Kind::DeviceGone, srb};
    }
    // TIMEOUT (0x09) or COMMAND_TIMEOUT (0x0B).
    static TransportFault Timeout(uint8_t srb = srb_status::kTimeout) { return {Kind::Timeout, srb}; }
    static TransportFault BusReset() { return {Kind::BusReset, srb_status::kBusReset}; }
    static TransportFault Aborted() { return {Kind::Aborted, srb_status::kAborted}; }
    static TransportFault NoHba() { return {Kind::NoHba, srb_status::kNoHba}; }
    static TransportFault DataOverrun() { return {Kind::DataOverrun, srb_status::kDataOverrun}; }
    static TransportFault InvalidRequest() { return {Kind::InvalidRequest, srb_status::kInvalidRequest}; }
    friend bool operator==(const TransportFault&, const TransportFault&) = default;
};

// A status (and sense) the target answers with instead of executing the command.
struct InjectedStatus {
    uint8_t scsiStatus = status::kCheckCondition;
    std::optional<SenseCode> sense; // fixed-format sense is returned only with a sense code
    bool ili = false;
    std::optional<uint8_t> senseLength; // fewer bytes of sense than the 18 a target sends
};

// What the target sends back for an injected status: fixed-format sense when a code is given, cut to the
// injected sense length.
ScsiOutcome InjectedOutcome(const InjectedStatus& injected);

enum class Completion { AsPortChooses, Synchronous, Asynchronous };
enum class HookMoment { BeforeCommand, AfterCommand };

// Parameter data that lies. `rewrite` sees the whole data before the allocation length cuts it;
// `maxBytes` then moves fewer bytes than the data says it has.
struct DataLie {
    std::function<void(std::vector<uint8_t>& data)> rewrite;
    std::optional<uint32_t> maxBytes;

    // REPORT TARGET PORT GROUPS: return data length larger than the data by `extra`.
    static DataLie RtpgLengthPlus(uint32_t extra);
    // REPORT TARGET PORT GROUPS: return data length growing by `step` on every read the rule fires on.
    static DataLie RtpgLengthGrowing(uint32_t step);
    // REPORT TARGET PORT GROUPS: return data length replaced (e.g. near 0xFFFFFFFF).
    static DataLie RtpgLength(uint32_t value);
    // REPORT TARGET PORT GROUPS: port count of descriptor `index` replaced, overrunning the data.
    static DataLie RtpgPortCount(uint32_t index, uint8_t count);
    // PERSISTENT RESERVE IN: additional length replaced, and at most `moved` bytes transferred.
    static DataLie PrInAdditionalLength(uint32_t value, std::optional<uint32_t> moved = std::nullopt);
    // VPD 0x83: a designator of `length` bytes (below 4) appended.
    static DataLie Vpd83ShortDesignator(uint8_t length);
    // VPD 0x83: the last designator's length made to reach `extra` bytes past the page.
    static DataLie Vpd83DesignatorOverrun(uint8_t extra);
};

struct FaultAction {
    std::optional<InjectedStatus> answer;
    std::optional<TransportFault> transport;
    std::optional<uint8_t> srbStatus; // port completes with this SRB status (flag bits included)
    std::optional<uint32_t> ntStatus; // and/or this NTSTATUS, each independently
    bool hold = false;                // never complete until the port releases it
    int64_t delay = 0;                // virtual milliseconds before completion
    Completion completion = Completion::AsPortChooses;
    std::optional<DataLie> lie;
    std::function<void(Storage&)> hook; // a state change made at hookMoment
    HookMoment hookMoment = HookMoment::BeforeCommand;

    static FaultAction Status(uint8_t scsiStatus) {
        FaultAction a;
        a.answer = InjectedStatus{scsiStatus, std::nullopt, false, std::nullopt};
        return a;
    }
    static FaultAction Sense(const SenseCode& code, bool ili = false) {
        FaultAction a;
        a.answer = InjectedStatus{status::kCheckCondition, code, ili, std::nullopt};
        return a;
    }
    static FaultAction Transport(const TransportFault& fault) {
        FaultAction a;
        a.transport = fault;
        return a;
    }
    static FaultAction Lie(DataLie lie) {
        FaultAction a;
        a.lie = std::move(lie);
        return a;
    }
    static FaultAction Hook(std::function<void(Storage&)> fn, HookMoment moment) {
        FaultAction a;
        a.hook = std::move(fn);
        a.hookMoment = moment;
        return a;
    }
};

struct FaultRule {
    FaultMatch match;
    FaultCount count;
    FaultAction action;
    std::string note; // what the rule stands for, as the machine's console lists it
};

using FaultRuleId = uint64_t;

// The port-level part of what fired, merged over every rule that fired on one request.
struct PortDirectives {
    std::optional<TransportFault> transport;
    std::optional<uint8_t> srbStatus;
    std::optional<uint32_t> ntStatus;
    bool hold = false;
    int64_t delay = 0;
    Completion completion = Completion::AsPortChooses;
};

// Everything that fired on one request. Rules are taken in the order they were added: the first rule with
// an answer or a transport fault decides the outcome, the first override of each port value wins, delays
// add up, lies and hooks all apply in order.
struct FaultDecision {
    std::vector<FaultRuleId> fired;
    std::optional<InjectedStatus> answer;
    PortDirectives port;
    std::vector<DataLie> lies;
    std::vector<std::function<void(Storage&)>> before;
    std::vector<std::function<void(Storage&)>> after;

    bool Fired() const { return !fired.empty(); }
};

class FaultInjector {
public:
    // `clock` gives virtual time for rule windows; the generator starts from `seed`.
    explicit FaultInjector(std::function<int64_t()> clock = {}, uint64_t seed = 1);

    FaultRuleId Add(FaultRule rule);
    // Takes the rule out ("restored"); false when there is no such rule.
    bool Restore(FaultRuleId id);
    void RestoreAll();
    // Restarts the generator, so a run of probability rules is reproduced.
    void Seed(uint64_t seed);

    struct Stats {
        uint64_t matched = 0; // requests that matched, counted or not
        uint64_t fired = 0;
        bool spent = false; // fired its `times` and no longer matches
    };
    std::optional<Stats> RuleStats(FaultRuleId id) const;
    size_t RuleCount() const;

    // The rules in force, in the order they were added, with their notes.
    struct RuleView {
        FaultRuleId id = 0;
        std::string note;
        FaultCount count;
        Stats stats;
    };
    std::vector<RuleView> Rules() const;

    // Counts the request against every rule it matches and returns what fired.
    FaultDecision Evaluate(const FaultRequest& request);

private:
    struct Entry {
        FaultRule rule;
        Stats stats;
    };
    bool Matches(const FaultMatch& m, const FaultRequest& r, int64_t now) const;
    double NextUniform();

    std::function<int64_t()> clock_;
    mutable std::mutex mutex_;
    std::map<FaultRuleId, Entry> rules_; // guarded by mutex_; ordered by id, the order of addition
    // rules_.size(), written under mutex_ and read without it by Evaluate's no-rules pass.
    std::atomic<size_t> ruleCount_{0};
    FaultRuleId nextId_ = 1;
    uint64_t rngState_ = 0;
};

} // namespace simstor
