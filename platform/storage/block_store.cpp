// Block contents of a LUN: sparse memory chunks, nothing, or a sparse file.
#include "block_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace simstor {

// Leaves fd_ at -1, so SparseFile is refused here: a store of that kind would have no descriptor
// for Read, Write and Flush to work on.
BlockStore::BlockStore(uint32_t blockSize, Backing backing) : blockSize_(blockSize), backing_(backing) {
    if (backing == Backing::SparseFile) {
        throw std::invalid_argument("BlockStore: a sparse-file backing needs a file");
    }
}

BlockStore::BlockStore(uint32_t blockSize, const std::string& file)
    : blockSize_(blockSize), backing_(Backing::SparseFile) {
    // Without O_TRUNC an existing file keeps its blocks, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open LUN data file " + file);
    }
}

BlockStore::~BlockStore() {
    // Memory and Discard stores never open a descriptor and keep -1.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool BlockStore::Read(uint64_t lba, std::span<uint8_t> out) const {
    if (backing_ == Backing::SparseFile) {
        // Holes read as zeros; so does everything past the end of a file that was never written there.
        size_t done = 0;
        // pread may return fewer bytes than asked, so the loop advances both the buffer and the
        // file offset by what has arrived.
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                      static_cast<off_t>(lba * blockSize_ + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            // End of file: with 512-byte blocks and a file of 5632 bytes, reading 1024 bytes at
            // lba 10 gets 512 from the file, then 0, and the last 512 are zeroed here.
            if (n == 0) {
                std::memset(out.data() + done, 0, out.size() - done);
                break;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    const uint64_t blocks = out.size() / blockSize_;
    for (uint64_t done = 0; done < blocks;) {
        const uint64_t block = lba + done;
        const uint64_t inChunk = block % kBlocksPerChunk;
        // A run stops at the chunk's edge, since chunks are separate allocations: 16 blocks from
        // lba 120 become 8 at the end of chunk 0 and 8 at the start of chunk 1.
        const uint64_t run = std::min(blocks - done, kBlocksPerChunk - inChunk);
        uint8_t* dst = out.data() + done * blockSize_;
        // find rather than operator[] keeps a read from adding chunks. Discard takes the end()
        // route, so it always reads as zeros.
        auto it = backing_ == Backing::Memory ? chunks_.find(block / kBlocksPerChunk) : chunks_.end();
        if (it == chunks_.end()) {
            std::memset(dst, 0, run * blockSize_);
        } else {
            std::memcpy(dst, it->second.get() + inChunk * blockSize_, run * blockSize_);
        }
        done += run;
    }
    return true;
}

bool BlockStore::Write(uint64_t lba, std::span<const uint8_t> in) {
    if (backing_ == Backing::Discard) {
        return true;
    }
    if (backing_ == Backing::SparseFile) {
        size_t done = 0;
        while (done < in.size()) {
            const ssize_t n = ::pwrite(fd_, in.data() + done, in.size() - done,
                                       static_cast<off_t>(lba * blockSize_ + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A return of 0 counts as failure too, because retrying without progress could loop
            // forever. Blocks written by earlier passes stay in the file.
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    const uint64_t blocks = in.size() / blockSize_;
    for (uint64_t done = 0; done < blocks;) {
        const uint64_t block = lba + done;
        const uint64_t inChunk = block % kBlocksPerChunk;
        const uint64_t run = std::min(blocks - done, kBlocksPerChunk - inChunk);
        // The first write to a chunk takes all 128 blocks, 65536 bytes at a block size of 512. The
        // zero fill matters because Read copies unwritten neighbours straight out of the chunk.
        auto& chunk = chunks_[block / kBlocksPerChunk];
        if (!chunk) {
            chunk = std::make_unique<uint8_t[]>(kBlocksPerChunk * blockSize_); // value-initialised: zeros
        }
        std::memcpy(chunk.get() + inChunk * blockSize_, in.data() + done * blockSize_, run * blockSize_);
        done += run;
    }
    return true;
}

bool BlockStore::Flush() {
    if (backing_ != Backing::SparseFile) {
        return true;
    }
    int rc = 0;
    do {
        rc = ::fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

std::string LunDataFileName(const std::string& lunName) {
    std::string out = "lun-";
    for (const char ch : lunName) {
        // As a signed char, a byte of 0x80 or above would be sign-extended and print as more than
        // two hex digits, overflowing the four-byte buffer below.
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        // The percent sign is not plain, so it is escaped as well and two different names cannot
        // give the same string: "db/1" becomes "lun-db%2F1.img".
        if (plain) {
            out += ch;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out + ".img";
}

} // namespace simstor
