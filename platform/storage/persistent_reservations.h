// Persistent reservations of one logical unit: registrations per I_T nexus, the reservation, the
// generation, and the service actions of PERSISTENT RESERVE IN and OUT. Keys are opaque 8-byte strings;
// any number of nexuses, of any host, may register the same key.
// Not thread-safe on its own: the LUN's lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sense.h"
#include "topology.h"

namespace simstor {

using PrKey = std::array<uint8_t, 8>;
inline constexpr PrKey kZeroKey{};

namespace pr_type {
inline constexpr uint8_t kWriteExclusive = 1;
inline constexpr uint8_t kExclusiveAccess = 3;
inline constexpr uint8_t kWriteExclusiveRegistrantsOnly = 5;
inline constexpr uint8_t kExclusiveAccessRegistrantsOnly = 6;
inline constexpr uint8_t kWriteExclusiveAllRegistrants = 7;
inline constexpr uint8_t kExclusiveAccessAllRegistrants = 8;
} // namespace pr_type

namespace pr_out {
inline constexpr uint8_t kRegister = 0;
inline constexpr uint8_t kReserve = 1;
inline constexpr uint8_t kRelease = 2;
inline constexpr uint8_t kClear = 3;
inline constexpr uint8_t kPreempt = 4;
inline constexpr uint8_t kPreemptAndAbort = 5;
inline constexpr uint8_t kRegisterAndIgnoreExistingKey = 6;
} // namespace pr_out

namespace pr_in {
inline constexpr uint8_t kReadKeys = 0;
inline constexpr uint8_t kReadReservation = 1;
inline constexpr uint8_t kReportCapabilities = 2;
inline constexpr uint8_t kReadFullStatus = 3;
} // namespace pr_in

inline constexpr uint32_t kPrOutParameterListLength = 24;

enum class MediaAccess { Read, Write };

// What READ FULL STATUS tells of a registered nexus.
struct NexusIdentity {
    uint16_t relativeTargetPort = 0;
    std::vector<uint8_t> transportId;
};

class PersistentReservations {
public:
    using UnitAttentionSink = std::function<void(PathId, const SenseCode&)>;

    struct Registration {
        PathId nexus;
        PrKey key;
    };
    struct Reservation {
        PathId holder; // for all-registrants types every registrant holds it
        uint8_t type;
    };

    static bool IsValidType(uint8_t type);
    static bool IsAllRegistrants(uint8_t type);

    // PERSISTENT RESERVE OUT, CDB already checked (service action 0-6, scope 0, valid type where it counts).
    ScsiOutcome Out(PathId nexus, uint8_t serviceAction, uint8_t type,
                    std::span<const uint8_t, kPrOutParameterListLength> parameters,
                    const UnitAttentionSink& ua);

    std::vector<uint8_t> ReadKeys() const;
    std::vector<uint8_t> ReadReservation() const;
    static std::vector<uint8_t> ReportCapabilities();
    std::vector<uint8_t> ReadFullStatus(const std::function<NexusIdentity(PathId)>& identify) const;

    bool HasRegistrations() const { return !registrations_.empty(); }
    std::optional<PrKey> KeyOf(PathId nexus) const;
    bool IsHolder(PathId nexus) const;
    // True when the reservation denies this nexus the access.
    bool Conflicts(PathId nexus, MediaAccess access) const;

    uint32_t generation() const { return generation_; }
    const std::vector<Registration>& registrations() const { return registrations_; }
    const std::optional<Reservation>& reservation() const { return reservation_; }
    // The key READ RESERVATION reports: the holder's, or zero for an all-registrants reservation.
    PrKey ReservationKey() const;

private:
    ScsiOutcome RegisterKey(PathId nexus, const PrKey& key, const PrKey& saKey, bool ignoreExisting,
                            const UnitAttentionSink& ua);
    ScsiOutcome ReserveUnit(PathId nexus, uint8_t type);
    ScsiOutcome ReleaseUnit(PathId nexus, uint8_t type, const UnitAttentionSink& ua);
    ScsiOutcome ClearUnit(PathId nexus, const UnitAttentionSink& ua);
    ScsiOutcome PreemptRegistrations(PathId nexus, uint8_t type, const PrKey& saKey,
                                     const UnitAttentionSink& ua);
    void Unregister(PathId nexus, const UnitAttentionSink& ua);
    // Removes every registration with `key` except the nexus's own; returns the nexuses removed.
    std::vector<PathId> RemoveRegistrationsWithKey(const PrKey& key, PathId keep);
    void NotifyRegistrants(PathId except, const SenseCode& code, const UnitAttentionSink& ua) const;

    uint32_t generation_ = 0;
    std::vector<Registration> registrations_; // in order of registration
    std::optional<Reservation> reservation_;
};

} // namespace simstor
