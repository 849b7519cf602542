// Sparse block contents of a LUN.
#include "block_store.h"

#include <algorithm>
#include <cstring>

namespace simstor {

void BlockStore::Read(uint64_t lba, std::span<uint8_t> out) const {
    const uint64_t blocks = out.size() / blockSize_;
    for (uint64_t done = 0; done < blocks;) {
        const uint64_t block = lba + done;
        const uint64_t inChunk = block % kBlocksPerChunk;
        const uint64_t run = std::min(blocks - done, kBlocksPerChunk - inChunk);
        uint8_t* dst = out.data() + done * blockSize_;
        auto it = backing_ == Backing::Memory ? chunks_.find(block / kBlocksPerChunk) : chunks_.end();
        if (it == chunks_.end()) {
            std::memset(dst, 0, run * blockSize_);
        } else {
            std::memcpy(dst, it->second.get() + inChunk * blockSize_, run * blockSize_);
        }
        done += run;
    }
}

void BlockStore::Write(uint64_t lba, std::span<const uint8_t> in) {
    if (backing_ == Backing::Discard) {
        return;
    }
    const uint64_t blocks = in.size() / blockSize_;
    for (uint64_t done = 0; done < blocks;) {
        const uint64_t block = lba + done;
        const uint64_t inChunk = block % kBlocksPerChunk;
        const uint64_t run = std::min(blocks - done, kBlocksPerChunk - inChunk);
        auto& chunk = chunks_[block / kBlocksPerChunk];
        if (!chunk) {
            chunk = std::make_unique<uint8_t[]>(kBlocksPerChunk * blockSize_); // value-initialised: zeros
        }
        std::memcpy(chunk.get() + inChunk * blockSize_, in.data() + done * blockSize_, run * blockSize_);
        done += run;
    }
}

} // namespace simstor
