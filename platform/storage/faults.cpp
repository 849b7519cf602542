// Fault rules: matching, counting and merging what fired.
#include "faults.h"

#include "splitmix64.h"

#include <algorithm>
#include <memory>

namespace simstor {

namespace {

// Big-endian read that yields 0 when the four bytes are not all there, so the length lies below
// also work on data that is too short.
uint32_t GetBe32(const std::vector<uint8_t>& d, size_t at) {
    if (d.size() < at + 4) {
        return 0;
    }
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// Grows the data with zeros when it is too short, so a lie can lengthen the buffer: four bytes put
// at offset 4 of an empty vector leave it 8 long.
void PutBe32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    if (d.size() < at + 4) {
        d.resize(at + 4);
    }
    d[at] = static_cast<uint8_t>(v >> 24);
    d[at + 1] = static_cast<uint8_t>(v >> 16);
    d[at + 2] = static_cast<uint8_t>(v >> 8);
    d[at + 3] = static_cast<uint8_t>(v);
}

} // namespace

ScsiOutcome InjectedOutcome(const InjectedStatus& injected) {
    ScsiOutcome o = StatusOnly(injected.scsiStatus);
    if (injected.sense) {
        o.sense = BuildFixedSense(*injected.sense, injected.ili);
        // The injected length can only shorten the sense; anything above kFixedSenseSize is
        // brought down to it.
        o.senseLength = std::min<uint8_t>(injected.senseLength.value_or(kFixedSenseSize), kFixedSenseSize);
    }
    return o;
}

DataLie DataLie::RtpgLengthPlus(uint32_t extra) {
    return {[extra](std::vector<uint8_t>& d) { PutBe32(d, 0, GetBe32(d, 0) + extra); }, std::nullopt};
}

DataLie DataLie::RtpgLengthGrowing(uint32_t step) {
    // Evaluate copies the lie into each decision, and the copies must share one counter for the
    // growth to carry over. With a true length of 32 and step 8, successive rewrites give 40, 48
    // and 56.
    auto grown = std::make_shared<uint32_t>(0);
    return {[step, grown](std::vector<uint8_t>& d) {
                *grown += step;
                PutBe32(d, 0, GetBe32(d, 0) + *grown);
            },
            std::nullopt};
}

DataLie DataLie::RtpgLength(uint32_t value) {
    return {[value](std::vector<uint8_t>& d) { PutBe32(d, 0, value); }, std::nullopt};
}

DataLie DataLie::RtpgPortCount(uint32_t index, uint8_t count) {
    return {[index, count](std::vector<uint8_t>& d) {
                // Group descriptors start after the 4-byte header and take 8 bytes plus 4 per
                // port, with the port count in byte 7. For index 1 behind a group of two ports, at
                // goes from 4 to 20 and byte 27 is changed. An index past the last descriptor
                // changes nothing.
                size_t at = 4;
                for (uint32_t i = 0; i < index && at + 8 <= d.size(); ++i) {
                    at += 8 + 4 * size_t{d[at + 7]};
                }
                if (at + 8 <= d.size()) {
                    d[at + 7] = count;
                }
            },
            std::nullopt};
}

DataLie DataLie::PrInAdditionalLength(uint32_t value, std::optional<uint32_t> moved) {
    // Only the length at bytes 4 to 7 is rewritten; moved travels separately as maxBytes, so the
    // claimed and the transferred sizes can disagree.
    return {[value](std::vector<uint8_t>& d) { PutBe32(d, 4, value); }, moved};
}

DataLie DataLie::Vpd83ShortDesignator(uint8_t length) {
    return {[length](std::vector<uint8_t>& d) {
                if (d.size() < 4) {
                    return;
                }
                // Binary, association 0, type 0 (vendor specific), shorter than any real identifier.
                d.insert(d.end(), {0x01, 0x00, 0x00, length});
                d.insert(d.end(), length, 0xA5);
                // The page length is brought up to date so the short designator counts as part of
                // the page: 24 bytes plus a designator of length 3 make 31, and the field becomes
                // 27.
                const size_t pageLength = d.size() - 4;
                d[2] = static_cast<uint8_t>(pageLength >> 8);
                d[3] = static_cast<uint8_t>(pageLength);
            },
            std::nullopt};
}

DataLie DataLie::Vpd83DesignatorOverrun(uint8_t extra) {
    return {[extra](std::vector<uint8_t>& d) {
                size_t at = 4;
                // Designators begin at offset 4, so 0 can stand for "none found". The page length
                // is left alone, which is what makes the last designator run past it.
                size_t last = 0;
                while (at + 4 <= d.size()) {
                    last = at;
                    at += 4 + size_t{d[at + 3]};
                }
                if (last != 0) {
                    d[last + 3] = static_cast<uint8_t>(d[last + 3] + extra);
                }
            },
            std::nullopt};
}

FaultInjector::FaultInjector(std::function<int64_t()> clock, uint64_t seed) : clock_(std::move(clock)) {
    Seed(seed);
}

FaultRuleId FaultInjector::Add(FaultRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids only go up and are not reused, so the map's order is the order of addition that
    // Evaluate's merging relies on.
    const FaultRuleId id = nextId_++;
    rules_.emplace(id, Entry{std::move(rule), {}});
    // Stored after the rule is in the map, so a request that sees the new count goes on to take
    // the mutex and finds the rule.
    ruleCount_.store(rules_.size(), std::memory_order_release);
    return id;
}

bool FaultInjector::Restore(FaultRuleId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool erased = rules_.erase(id) != 0;
    ruleCount_.store(rules_.size(), std::memory_order_release);
    return erased;
}

void FaultInjector::RestoreAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    ruleCount_.store(0, std::memory_order_release);
}

void FaultInjector::Seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    rngState_ = seed;
}

std::optional<FaultInjector::Stats> FaultInjector::RuleStats(FaultRuleId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rules_.find(id);
    if (it == rules_.end()) {
        return std::nullopt;
    }
    // A spent rule stays in the map, so its counts can be read until it is restored.
    return it->second.stats;
}

size_t FaultInjector::RuleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_.size();
}

std::vector<FaultInjector::RuleView> FaultInjector::Rules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RuleView> views;
    for (const auto& [id, entry] : rules_) {
        views.push_back({id, entry.rule.note, entry.rule.count, entry.stats});
    }
    return views;
}

// The same sequence on every platform and library, so a seed replays its faults.
double FaultInjector::NextUniform() {
    // Dropping 11 bits leaves 53, which a double holds exactly, so the result lies in [0, 1) and
    // never reaches 1.
    return static_cast<double>(simmachine::SplitMix64Next(&rngState_) >> 11) * 0x1.0p-53;
}

bool FaultInjector::Matches(const FaultMatch& m, const FaultRequest& r, int64_t now) const {
    // An unset field in the rule accepts anything, but a set one rejects a request that does not
    // carry that value.
    auto same = [](const auto& want, const auto& have) { return !want || (have && *want == *have); };
    if (!same(m.lun, r.lun) || !same(m.path, r.path) || !same(m.hba, r.hba) || !same(m.host, r.host) ||
        !same(m.targetPort, r.targetPort) || !same(m.controller, r.controller) || !same(m.ioctl, r.ioctl)) {
        return false;
    }
    if (m.opcode && (r.cdb.empty() || r.cdb[0] != *m.opcode)) {
        return false;
    }
    if (m.serviceAction && (r.cdb.size() < 2 || (r.cdb[1] & 0x1F) != *m.serviceAction)) {
        return false;
    }
    // The window is half open: from 100 until 200 accepts 100 and refuses 200.
    if ((m.from && now < *m.from) || (m.until && now >= *m.until)) {
        return false;
    }
    return true;
}

FaultDecision FaultInjector::Evaluate(const FaultRequest& request) {
    // The common case on the I/O path: nothing injected, nothing to count, no lock taken. A rule added by
    // another thread with no ordering against this request may or may not see it, as with the mutex.
    if (ruleCount_.load(std::memory_order_acquire) == 0) {
        return {};
    }
    // The clock is called before the mutex is taken, so it does not run under the lock. Without a
    // clock, time stays at 0.
    const int64_t now = clock_ ? clock_() : 0;
    FaultDecision d;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, entry] : rules_) {
        Stats& st = entry.stats;
        // A spent rule is passed over before matching, so its matched count stops growing as well.
        if (st.spent || !Matches(entry.rule.match, request, now)) {
            continue;
        }
        const FaultCount& c = entry.rule.count;
        ++st.matched;
        // matched already includes this request: Nth(3) sets skip to 2, so requests 1 and 2 pass
        // and the third fires.
        if (st.matched <= c.skip) {
            continue;
        }
        // Only rules with a probability below 1 draw a number, and only once past their skip, so
        // certain rules do not shift the seeded sequence.
        if (c.probability < 1.0 && NextUniform() >= c.probability) {
            continue;
        }
        ++st.fired;
        if (c.times != 0 && st.fired >= c.times) {
            st.spent = true;
        }
        d.fired.push_back(id);

        const FaultAction& a = entry.rule.action;
        // Answer and transport are taken together from one rule. Once either is set, later rules
        // cannot add the other, though their overrides, delays, lies and hooks still count.
        if (!d.answer && !d.port.transport) {
            d.answer = a.answer;
            d.port.transport = a.transport;
        }
        if (!d.port.srbStatus) {
            d.port.srbStatus = a.srbStatus;
        }
        if (!d.port.ntStatus) {
            d.port.ntStatus = a.ntStatus;
        }
        d.port.hold = d.port.hold || a.hold;
        d.port.delay += a.delay;
        if (d.port.completion == Completion::AsPortChooses) {
            d.port.completion = a.completion;
        }
        if (a.lie) {
            d.lies.push_back(*a.lie);
        }
        // Hooks are only collected here; running them is left to the caller, after the mutex is
        // released on return.
        if (a.hook) {
            (a.hookMoment == HookMoment::BeforeCommand ? d.before : d.after).push_back(a.hook);
        }
    }
    return d;
}

} // namespace simstor
