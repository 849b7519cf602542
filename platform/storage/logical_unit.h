// Inside of the target engine: the state of one logical unit and the table of commands.
// Included only by the engine's own sources.
#pragma once

#include "scsi_target.h"

#include <array>
#include <map>

namespace simstor {

// The command log of one nexus: a ring of the newest records, at most the storage's limit. Its room grows
// with the records until the limit and then stays, so a command on a full log takes the oldest record's
// place and allocates nothing.
class CommandLogRing {
public:
    void Append(size_t limit, std::span<const uint8_t> cdb, const CommandResult& r, int64_t time);
    std::vector<CommandRecord> Records() const; // oldest first
    void Clear() {
        first_ = 0;
        count_ = 0;
    }

private:
    static constexpr size_t kInlineCdb = 16;
    struct Entry {
        std::array<uint8_t, kInlineCdb> cdb{};
        size_t cdbLength = 0;
        std::vector<uint8_t> longCdb; // a longer CDB (refused as an invalid request) is kept whole here
        ScsiOutcome scsi;
        PortDirectives port;
        bool executed = false;
        int64_t time = 0;
    };
    std::vector<Entry> entries_;
    size_t first_ = 0; // the oldest record
    size_t count_ = 0;
};

// Everything of one LUN that commands change. Guarded by `mutex`. On cache lines of its own, so that the
// lock a command on this LUN takes shares no line with what a command on another LUN reads.
struct alignas(64) Storage::LunState {
    LunState(uint32_t lunIndex, uint32_t blockSize, Backing backing)
        : index(lunIndex), data(blockSize, backing) {}
    LunState(uint32_t lunIndex, uint32_t blockSize, const std::string& file)
        : index(lunIndex), data(blockSize, file) {}

    const uint32_t index; // into Topology::luns
    mutable std::mutex mutex;
    BlockStore data;
    std::vector<PathId> nexuses;                       // paths to this LU, in path order
    std::vector<std::deque<SenseCode>> unitAttentions; // by place among nexuses
    std::vector<CommandLogRing> logs;                  // by place among nexuses
    std::optional<PathId> scsi2Holder;
    PersistentReservations pr;
    std::vector<AccessState> states; // by place among the array's port groups
    uint32_t owner = 0;
    uint8_t groupStatusCode = 0; // RTPG status code: 2 once an implicit transition changed the states
    // The data buffer of READ/WRITE BUFFER: empty until the first write (reads see zeros), then
    // kDataBufferCapacity bytes.
    std::vector<uint8_t> dataBuffer;

    struct PendingTransfer {
        uint32_t controller;
        bool fail;
        std::optional<int64_t> endsAt;
        std::vector<AccessState> before;
    };
    std::optional<PendingTransfer> transfer;
};

// How a command is treated before its handler runs.
enum CommandFlag : uint32_t {
    kReportsNoUnitAttention = 1u << 0, // answered without reporting (or clearing) a pending unit attention
    kAnyAccessState = 1u << 1,         // served in every asymmetric access state
    kServedInStandby = 1u << 2,        // served in standby as well as the active states
    kAllowedUnderScsi2 = 1u << 3,      // not in conflict with another nexus's RESERVE(6)
    kServedOffline = 1u << 4,          // served while the LUN is offline
};

struct Storage::CommandEntry {
    uint8_t opcode;
    uint8_t cdbLength;
    uint32_t flags;
    std::optional<MediaAccess> media; // what a persistent reservation may deny it
    ScsiOutcome (Storage::*handler)(CommandContext&);
};

struct Storage::CommandContext {
    LunState& lu;
    const Lun& lun;
    const Path& path;
    PathId id;
    std::span<const uint8_t> cdb;
    std::span<const uint8_t> out;
    std::span<uint8_t> in;
    const std::vector<DataLie>& lies;
    LunPresence presence;
};

} // namespace simstor
