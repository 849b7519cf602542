// The contents of one LUN: sparse in memory (blocks never written read as zeros), or discarded.
// Not thread-safe on its own: the LUN's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

namespace simstor {

enum class Backing { Memory, Discard };

class BlockStore {
public:
    BlockStore(uint32_t blockSize, Backing backing) : blockSize_(blockSize), backing_(backing) {}

    // `out` holds a whole number of blocks starting at lba; the caller has checked the range.
    void Read(uint64_t lba, std::span<uint8_t> out) const;
    void Write(uint64_t lba, std::span<const uint8_t> in);
    size_t ChunksInUse() const { return chunks_.size(); }

private:
    // Memory is taken in chunks of blocks so a scattered workload does not cost a map node per block.
    static constexpr uint64_t kBlocksPerChunk = 128;

    uint32_t blockSize_;
    Backing backing_;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
};

} // namespace simstor
