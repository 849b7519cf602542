// Writes a stored (uncompressed) cabinet: one folder with compression type 0,
// the file entries, and data blocks of at most 32768 bytes with checksum 0.
// Enough for the expander to read; the tests make their archives with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qvxlog_test {

struct CabMember {
    std::string name; // as stored, "\" between folders
    std::string data;
};

inline std::string StoredCabinet(const std::vector<CabMember>& members) {
    auto put16 = [](std::string* out, uint16_t v) {
        out->push_back(static_cast<char>(v & 0xff));
        out->push_back(static_cast<char>(v >> 8));
    };
    auto put32 = [&put16](std::string* out, uint32_t v) {
        put16(out, static_cast<uint16_t>(v & 0xffff));
        put16(out, static_cast<uint16_t>(v >> 16));
    };

    std::string payload;
    std::string files;
    for (const CabMember& m : members) {
        put32(&files, static_cast<uint32_t>(m.data.size()));
        put32(&files, static_cast<uint32_t>(payload.size())); // offset in the folder
        put16(&files, 0);                                     // folder 0
        put16(&files, 0x5a21);                                // 2025-01-01
        put16(&files, 0);                                     // 00:00:00
        put16(&files, 0x20);                                  // archive
        files += m.name;
        files.push_back('\0');
        payload += m.data;
    }
    constexpr size_t kBlock = 32768;
    std::string blocks;
    uint16_t count = 0;
    for (size_t at = 0; at < payload.size() || count == 0; at += kBlock) {
        size_t n = std::min(kBlock, payload.size() - at);
        put32(&blocks, 0); // no checksum
        put16(&blocks, static_cast<uint16_t>(n));
        put16(&blocks, static_cast<uint16_t>(n));
        blocks.append(payload, at, n);
        ++count;
        if (payload.empty())
            break;
    }
    constexpr uint32_t kHeader = 36;
    constexpr uint32_t kFolder = 8;
    const uint32_t filesAt = kHeader + kFolder;
    const uint32_t dataAt = filesAt + static_cast<uint32_t>(files.size());
    std::string cab = "MSCF";
    put32(&cab, 0);
    put32(&cab, dataAt + static_cast<uint32_t>(blocks.size()));
    put32(&cab, 0);
    put32(&cab, filesAt);
    put32(&cab, 0);
    cab.push_back(3); // version 1.3
    cab.push_back(1);
    put16(&cab, 1); // folders
    put16(&cab, static_cast<uint16_t>(members.size()));
    put16(&cab, 0); // flags
    put16(&cab, 0); // set id
    put16(&cab, 0); // cabinet number
    put32(&cab, dataAt);
    put16(&cab, count);
    put16(&cab, 0); // stored
    return cab + files + blocks;
}

} // namespace qvxlog_test
