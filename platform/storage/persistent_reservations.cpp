// PERSISTENT RESERVE IN and OUT of one logical unit, by the rules of SPC-3.
#include "persistent_reservations.h"

#include <algorithm>

namespace simstor {

namespace {

// Eight bytes are copied from `at`, so in the 24-byte list `at` may be 16 at most; Out reads the
// nexus's own key at 0 and the service action key at 8.
PrKey KeyAt(std::span<const uint8_t, kPrOutParameterListLength> p, size_t at) {
    PrKey k;
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), k.size(), k.begin());
    return k;
}

// Overwrites four bytes in place, most significant first; the vector must already reach to at + 4,
// as nothing here grows it.
void PutBe32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    d[at] = static_cast<uint8_t>(v >> 24);
    d[at + 1] = static_cast<uint8_t>(v >> 16);
    d[at + 2] = static_cast<uint8_t>(v >> 8);
    d[at + 3] = static_cast<uint8_t>(v);
}

// PERSISTENT RESERVE OUT parameter byte 20.
constexpr uint8_t kSpecifyInitiatorPorts = 0x08;
constexpr uint8_t kAllTgPt = 0x04;
constexpr uint8_t kAptpl = 0x01;

} // namespace

// The codes have gaps (0, 2 and 4 are refused), so a range check could not replace the list.
bool PersistentReservations::IsValidType(uint8_t type) {
    switch (type) {
    case pr_type::kWriteExclusive:
    case pr_type::kExclusiveAccess:
    case pr_type::kWriteExclusiveRegistrantsOnly:
    case pr_type::kExclusiveAccessRegistrantsOnly:
    case pr_type::kWriteExclusiveAllRegistrants:
    case pr_type::kExclusiveAccessAllRegistrants:
        return true;
    default:
        return false;
    }
}

bool PersistentReservations::IsAllRegistrants(uint8_t type) {
    return type == pr_type::kWriteExclusiveAllRegistrants || type == pr_type::kExclusiveAccessAllRegistrants;
}

// A nexus has at most one entry, because RegisterKey appends only after this search found none, so
// the first match is the answer.
std::optional<PrKey> PersistentReservations::KeyOf(PathId nexus) const {
    for (const Registration& r : registrations_) {
        if (r.nexus == nexus) {
            return r.key;
        }
    }
    return std::nullopt;
}

// For the all-registrants types the stored holder is not consulted: even the nexus that made the
// reservation stops holding it once it is no longer registered.
bool PersistentReservations::IsHolder(PathId nexus) const {
    if (!reservation_) {
        return false;
    }
    if (IsAllRegistrants(reservation_->type)) {
        return KeyOf(nexus).has_value();
    }
    return reservation_->holder == nexus;
}

// Zero stands both for no reservation and for an all-registrants one, so a caller that must tell
// them apart looks at reservation_ first, as PreemptRegistrations and ReadReservation do.
PrKey PersistentReservations::ReservationKey() const {
    if (!reservation_ || IsAllRegistrants(reservation_->type)) {
        return kZeroKey;
    }
    return KeyOf(reservation_->holder).value_or(kZeroKey);
}

// The holder passes before the type is looked at. With type 5, for example, a registered nexus
// that is not the holder may write, while an unregistered one may read but not write; with type 6
// the unregistered one may do neither.
bool PersistentReservations::Conflicts(PathId nexus, MediaAccess access) const {
    if (!reservation_ || IsHolder(nexus)) {
        return false;
    }
    const bool registered = KeyOf(nexus).has_value();
    switch (reservation_->type) {
    case pr_type::kWriteExclusive:
        return access == MediaAccess::Write;
    case pr_type::kExclusiveAccess:
        return true;
    case pr_type::kWriteExclusiveRegistrantsOnly:
    case pr_type::kWriteExclusiveAllRegistrants:
        return !registered && access == MediaAccess::Write;
    case pr_type::kExclusiveAccessRegistrantsOnly:
    case pr_type::kExclusiveAccessAllRegistrants:
        return !registered;
    default:
        return true;
    }
}

// The sink is called while registrations_ is being walked, so it must not change the
// registrations. `except` is the nexus whose own command caused the change.
void PersistentReservations::NotifyRegistrants(PathId except, const SenseCode& code,
                                               const UnitAttentionSink& ua) const {
    for (const Registration& r : registrations_) {
        if (r.nexus != except) {
            ua(r.nexus, code);
        }
    }
}

// The predicate runs once for each registration and notes the nexus as it marks it for removal.
// Telling them is left to the caller, which first puts the reservation in its new state where that
// changes.
std::vector<PathId> PersistentReservations::RemoveRegistrationsWithKey(const PrKey& key, PathId keep) {
    std::vector<PathId> removed;
    std::erase_if(registrations_, [&](const Registration& r) {
        if (r.key == key && r.nexus != keep) {
            removed.push_back(r.nexus);
            return true;
        }
        return false;
    });
    return removed;
}

// The registration goes first, so that the test for an empty list and the notification below see
// only the nexuses that remain.
void PersistentReservations::Unregister(PathId nexus, const UnitAttentionSink& ua) {
    std::erase_if(registrations_, [&](const Registration& r) { return r.nexus == nexus; });
    if (!reservation_) {
        return;
    }
    if (IsAllRegistrants(reservation_->type)) {
        // An all-registrants reservation lasts while anyone is registered.
        if (registrations_.empty()) {
            // Nobody is left to be told, so there is no unit attention here.
            reservation_.reset();
        }
    } else if (reservation_->holder == nexus) {
        // Copied because the reservation is gone before the type is needed again. Types 1 and 3
        // end silently; types 5 and 6 are reported to the remaining registrants.
        const uint8_t type = reservation_->type;
        reservation_.reset();
        if (type == pr_type::kWriteExclusiveRegistrantsOnly ||
            type == pr_type::kExclusiveAccessRegistrantsOnly) {
            NotifyRegistrants(nexus, sense::kReservationsReleased, ua);
        }
    }
}

// The parameter list's flag bits are checked first, then registering is split off, since it alone
// compares keys by its own rules. Every other action needs a registered nexus that presents its
// current key. Changes to other nexuses are reported through `ua` before this returns.
ScsiOutcome PersistentReservations::Out(PathId nexus, uint8_t serviceAction, uint8_t type,
                                        std::span<const uint8_t, kPrOutParameterListLength> p,
                                        const UnitAttentionSink& ua) {
    const PrKey key = KeyAt(p, 0);
    const PrKey saKey = KeyAt(p, 8);
    const uint8_t flags = p[20];
    const bool registering =
        serviceAction == pr_out::kRegister || serviceAction == pr_out::kRegisterAndIgnoreExistingKey;
    if (flags & kSpecifyInitiatorPorts) {
        return InvalidFieldInParameterList(20, 3);
    }
    // This bit and the next are refused only when registering; the other actions ignore them. The
    // second argument is the bit's number within byte 20: 0x04 is bit 2, 0x01 is bit 0.
    if (registering && (flags & kAllTgPt)) {
        return InvalidFieldInParameterList(20, 2);
    }
    if (registering && (flags & kAptpl)) {
        return InvalidFieldInParameterList(20, 0);
    }
    if (registering) {
        return RegisterKey(nexus, key, saKey, serviceAction == pr_out::kRegisterAndIgnoreExistingKey, ua);
    }

    // An unregistered nexus conflicts here whatever key it sends, even for a release.
    const std::optional<PrKey> mine = KeyOf(nexus);
    if (!mine || *mine != key) {
        return ReservationConflict();
    }
    switch (serviceAction) {
    case pr_out::kReserve:
        return ReserveUnit(nexus, type);
    case pr_out::kRelease:
        return ReleaseUnit(nexus, type, ua);
    case pr_out::kClear:
        return ClearUnit(nexus, ua);
    case pr_out::kPreempt:
    case pr_out::kPreemptAndAbort:
        // No task of the preempted nexuses is outstanding inside the target, so both act alike here.
        return PreemptRegistrations(nexus, type, saKey, ua);
    default:
        return InvalidFieldInCdb(1, 4);
    }
}

// `key` is what the nexus claims to have, `saKey` what it wants. An unregistered nexus sending key
// 0 and saKey K becomes registered with K; sending key K and saKey 0 later unregisters it. With
// ignoreExisting `key` is not looked at. A conflict leaves everything as it was, the generation
// included.
ScsiOutcome PersistentReservations::RegisterKey(PathId nexus, const PrKey& key, const PrKey& saKey,
                                                bool ignoreExisting, const UnitAttentionSink& ua) {
    const std::optional<PrKey> mine = KeyOf(nexus);
    if (!mine) {
        if (!ignoreExisting && key != kZeroKey) {
            return ReservationConflict();
        }
        if (saKey == kZeroKey) {
            return {}; // nothing to register, nothing changes
        }
        registrations_.push_back({nexus, saKey});
        ++generation_;
        return {};
    }
    if (!ignoreExisting && *mine != key) {
        return ReservationConflict();
    }
    if (saKey == kZeroKey) {
        Unregister(nexus, ua);
    } else {
        // The key is replaced in place, so the entry keeps its position in READ KEYS. A
        // reservation names its holder by nexus, not by key, so it survives and reports the new
        // key from now on.
        for (Registration& r : registrations_) {
            if (r.nexus == nexus) {
                r.key = saKey;
            }
        }
    }
    ++generation_;
    return {};
}

ScsiOutcome PersistentReservations::ReserveUnit(PathId nexus, uint8_t type) {
    if (reservation_) {
        // The holder may repeat its reservation; anything else conflicts.
        return IsHolder(nexus) && reservation_->type == type ? ScsiOutcome{} : ReservationConflict();
    }
    // Reserving, like releasing, leaves the generation alone; only changes through registering,
    // clearing and preempting count.
    reservation_ = Reservation{nexus, type};
    return {};
}

// Releasing what one does not hold succeeds and changes nothing. Under an all-registrants type any
// registrant is a holder, so one of them can release it for all.
ScsiOutcome PersistentReservations::ReleaseUnit(PathId nexus, uint8_t type, const UnitAttentionSink& ua) {
    if (!reservation_ || !IsHolder(nexus)) {
        return {};
    }
    if (reservation_->type != type) {
        return CheckCondition(sense::kInvalidReleaseOfPersistentReservation);
    }
    const uint8_t released = reservation_->type;
    reservation_.reset();
    // That leaves types 5 to 8, whose other registrants lose access rights they shared and are
    // told.
    if (released != pr_type::kWriteExclusive && released != pr_type::kExclusiveAccess) {
        NotifyRegistrants(nexus, sense::kReservationsReleased, ua);
    }
    return {};
}

// The notification walks registrations_, so it has to come before the list is emptied. The calling
// nexus loses its registration too, but gets no unit attention.
ScsiOutcome PersistentReservations::ClearUnit(PathId nexus, const UnitAttentionSink& ua) {
    NotifyRegistrants(nexus, sense::kReservationsPreempted, ua);
    registrations_.clear();
    reservation_.reset();
    ++generation_;
    return {};
}

// There are three cases: a zero key against an all-registrants reservation, a key that only
// removes registrations, and the holder's key, which also takes the reservation over. The
// preempting nexus keeps its own registration in each, even if it carries the preempted key.
ScsiOutcome PersistentReservations::PreemptRegistrations(PathId nexus, uint8_t type, const PrKey& saKey,
                                                         const UnitAttentionSink& ua) {
    auto hasKey = [&](const PrKey& k) {
        return std::any_of(registrations_.begin(), registrations_.end(),
                           [&](const Registration& r) { return r.key == k; });
    };

    if (reservation_ && IsAllRegistrants(reservation_->type) && saKey == kZeroKey) {
        // Everyone else loses registration and reservation; the preempting nexus reserves anew.
        std::vector<PathId> removed;
        for (const Registration& r : registrations_) {
            if (r.nexus != nexus) {
                removed.push_back(r.nexus);
            }
        }
        std::erase_if(registrations_, [&](const Registration& r) { return r.nexus != nexus; });
        reservation_ = Reservation{nexus, type};
        for (PathId p : removed) {
            ua(p, sense::kRegistrationsPreempted);
        }
        ++generation_;
        return {};
    }

    // A stored key is never zero and a single holder stays registered as long as its reservation
    // lasts, so a zero saKey cannot match here and is refused below.
    const bool preemptsHolder =
        reservation_ && !IsAllRegistrants(reservation_->type) && ReservationKey() == saKey;
    if (!preemptsHolder) {
        // Only registrations are removed; the reservation, if any, stays.
        if (saKey == kZeroKey) {
            return InvalidFieldInParameterList(8);
        }
        // The nexus's own registration counts as a match: preempting its own key when nobody
        // shares it removes nothing, yet succeeds and raises the generation.
        if (!hasKey(saKey)) {
            return ReservationConflict();
        }
        for (PathId p : RemoveRegistrationsWithKey(saKey, nexus)) {
            ua(p, sense::kRegistrationsPreempted);
        }
        ++generation_;
        return {};
    }

    // Read before the reservation is replaced, for the comparison below.
    const uint8_t oldType = reservation_->type;
    const std::vector<PathId> removed = RemoveRegistrationsWithKey(saKey, nexus);
    reservation_ = Reservation{nexus, type};
    for (PathId p : removed) {
        ua(p, sense::kRegistrationsPreempted);
    }
    // Going from type 5 to type 6, for example, tells the registrants that remain; with an
    // unchanged type they hear nothing. The removed nexuses are off the list by now and so get
    // only the one code above.
    if (oldType != type) {
        NotifyRegistrants(nexus, sense::kReservationsReleased, ua);
    }
    ++generation_;
    return {};
}

// One key per registration, so a key shared by two nexuses appears twice. Three registrations make
// 32 bytes, with 24 in the length field.
std::vector<uint8_t> PersistentReservations::ReadKeys() const {
    std::vector<uint8_t> d(8 + 8 * registrations_.size());
    PutBe32(d, 0, generation_);
    PutBe32(d, 4, static_cast<uint32_t>(8 * registrations_.size()));
    size_t at = 8;
    for (const Registration& r : registrations_) {
        std::copy(r.key.begin(), r.key.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
        at += 8;
    }
    return d;
}

// Without a reservation only the 8-byte header is returned, its length field left at zero.
std::vector<uint8_t> PersistentReservations::ReadReservation() const {
    std::vector<uint8_t> d(reservation_ ? 24 : 8);
    PutBe32(d, 0, generation_);
    if (reservation_) {
        PutBe32(d, 4, 16);
        const PrKey k = ReservationKey();
        std::copy(k.begin(), k.end(), d.begin() + 8);
        d[21] = reservation_->type; // scope 0: logical unit
    }
    return d;
}

std::vector<uint8_t> PersistentReservations::ReportCapabilities() {
    std::vector<uint8_t> d(8);
    d[1] = 8;
    // CRH 0: while anyone is registered, RESERVE(6) and RELEASE(6) conflict for every nexus. No
    // specified initiator ports, no all-target-ports registration, no persistence through power loss.
    d[3] = 0x80;                             // TMV: the type mask is valid
    d[4] = 0x80 | 0x40 | 0x20 | 0x08 | 0x02; // WR_EX_AR, EX_AC_RO, WR_EX_RO, EX_AC, WR_EX
    d[5] = 0x01;                             // EX_AC_AR
    return d;
}

// Each descriptor is 24 bytes plus the transport ID. Growing `d` may move its bytes, so the start
// is kept as an index, not an iterator.
std::vector<uint8_t>
PersistentReservations::ReadFullStatus(const std::function<NexusIdentity(PathId)>& identify) const {
    std::vector<uint8_t> d(8);
    PutBe32(d, 0, generation_);
    for (const Registration& r : registrations_) {
        const NexusIdentity id = identify(r.nexus);
        const size_t at = d.size();
        d.resize(at + 24 + id.transportId.size());
        std::copy(r.key.begin(), r.key.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
        // IsHolder is true only while a reservation exists, so its type can be read here. Under an
        // all-registrants type every descriptor gets the mark.
        if (IsHolder(r.nexus)) {
            d[at + 12] = 0x01; // R_HOLDER
            d[at + 13] = reservation_->type;
        }
        d[at + 18] = static_cast<uint8_t>(id.relativeTargetPort >> 8);
        d[at + 19] = static_cast<uint8_t>(id.relativeTargetPort);
        PutBe32(d, at + 20, static_cast<uint32_t>(id.transportId.size()));
        std::copy(id.transportId.begin(), id.transportId.end(),
                  d.begin() + static_cast<std::ptrdiff_t>(at + 24));
    }
    // Known only now, as transport IDs may differ in length; the 8-byte header is not counted.
    PutBe32(d, 4, static_cast<uint32_t>(d.size() - 8));
    return d;
}

} // namespace simstor
