// The contents of one LUN: sparse in memory (blocks never written read as zeros), discarded, or in a
// sparse file that outlives the Storage (a LUN's data survives a restart of the machine).
// Not thread-safe on its own: the LUN's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

namespace simstor {

enum class Backing { Memory, Discard, SparseFile };

class BlockStore {
public:
    // Memory or Discard.
    BlockStore(uint32_t blockSize, Backing backing);
    // A sparse file of raw blocks, block n at byte n × blockSize; created when missing, kept as it is
    // when present. Throws std::system_error when the file cannot be opened or created.
    BlockStore(uint32_t blockSize, const std::string& file);
    ~BlockStore();
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    // `out` holds a whole number of blocks starting at lba; the caller has checked the range.
    // False when the backing file failed (the target reports a medium error).
    [[nodiscard]] bool Read(uint64_t lba, std::span<uint8_t> out) const;
    // A sparse file's write is in the file (the page cache) when it returns: it outlives the process,
    // not a crash of the machine under it.
    [[nodiscard]] bool Write(uint64_t lba, std::span<const uint8_t> in);
    // Puts every write done so far on stable storage (fdatasync of the file); nothing to do for memory.
    // False when the file failed.
    [[nodiscard]] bool Flush();
    size_t ChunksInUse() const { return chunks_.size(); }
    Backing backing() const { return backing_; }

private:
    // Memory is taken in chunks of blocks so a scattered workload does not cost a map node per block.
    static constexpr uint64_t kBlocksPerChunk = 128;

    uint32_t blockSize_;
    Backing backing_;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
    int fd_ = -1; // the sparse file
};

// The file of a LUN's data in a data directory: "lun-NAME.img", with every character of the name outside
// [A-Za-z0-9._-] written as %XX so that any topology name gives one plain file name.
std::string LunDataFileName(const std::string& lunName);

} // namespace simstor
