// Local, global and virtual memory. Local and global blocks are fixed
// blocks of the C heap (FormatMessageA's buffers among them, which
// LocalFree releases); virtual regions are anonymous mappings, whose sizes
// are kept here so that MEM_RELEASE with size 0 frees the whole region.
#include <windows.h>

#include "win32_internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

using namespace win32sim;

namespace {

HLOCAL HeapBlock(UINT flags, SIZE_T bytes) {
    if ((flags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0) // moveable blocks are not modelled
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HLOCAL>(nullptr));
    // A zero-byte block is still a block of its own, as on Windows.
    void* block =
        (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (block == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HLOCAL>(nullptr));
    return block;
}

struct Regions {
    std::mutex lock;
    std::map<uintptr_t, size_t> sizes; // base -> length of each region
};

Regions& TheRegions() {
    static Regions regions;
    return regions;
}

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

bool Protection(DWORD protect, int* prot) {
    switch (protect) {
    case PAGE_NOACCESS:
        *prot = PROT_NONE;
        return true;
    case PAGE_READONLY:
        *prot = PROT_READ;
        return true;
    case PAGE_READWRITE:
        *prot = PROT_READ | PROT_WRITE;
        return true;
    default:
        return false;
    }
}

// The region holding [address, address + size), under the lock.
bool WithinRegion(Regions& regions, uintptr_t address, size_t size) {
    auto it = regions.sizes.upper_bound(address);
    if (it == regions.sizes.begin())
        return false;
    --it;
    return address + size >= address && address + size <= it->first + it->second;
}

} // namespace

extern "C" {

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    return HeapBlock(uFlags, uBytes);
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    return HeapBlock(uFlags, dwBytes);
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
    std::free(hMem);
    return nullptr;
}

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
    int prot = 0;
    const DWORD kinds = MEM_COMMIT | MEM_RESERVE;
    if (dwSize == 0 || (flAllocationType & kinds) == 0 || (flAllocationType & ~kinds) != 0 ||
        !Protection(flProtect, &prot))
        return Fail(ERROR_INVALID_PARAMETER, static_cast<LPVOID>(nullptr));
    const size_t page = PageSize();
    Regions& regions = TheRegions();
    if (lpAddress != nullptr) {
        // Committing pages of a region reserved before: they become usable.
        if (flAllocationType != MEM_COMMIT)
            return Fail(ERROR_INVALID_PARAMETER, static_cast<LPVOID>(nullptr));
        const uintptr_t first = reinterpret_cast<uintptr_t>(lpAddress) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(lpAddress) + dwSize + page - 1) & ~(page - 1);
        std::lock_guard<std::mutex> guard(regions.lock);
        if (!WithinRegion(regions, first, end - first))
            return Fail(ERROR_INVALID_ADDRESS, static_cast<LPVOID>(nullptr));
        if (mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0)
            return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
        return reinterpret_cast<LPVOID>(first);
    }
    if (dwSize > SIZE_MAX - page)
        return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
    const size_t length = (dwSize + page - 1) & ~(page - 1);
    // Reserved pages are inaccessible until committed.
    void* base = mmap(nullptr, length, (flAllocationType & MEM_COMMIT) ? prot : PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
    std::lock_guard<std::mutex> guard(regions.lock);
    regions.sizes[reinterpret_cast<uintptr_t>(base)] = length;
    return base;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    Regions& regions = TheRegions();
    const uintptr_t address = reinterpret_cast<uintptr_t>(lpAddress);
    std::lock_guard<std::mutex> guard(regions.lock);
    if (dwFreeType == MEM_RELEASE) {
        auto it = regions.sizes.find(address);
        if (dwSize != 0)
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        if (it == regions.sizes.end())
            return Fail(ERROR_INVALID_ADDRESS, FALSE);
        munmap(lpAddress, it->second);
        regions.sizes.erase(it);
        return TRUE;
    }
    if (dwFreeType == MEM_DECOMMIT) {
        // The pages go back to the system and read as zero when committed again.
        const size_t page = PageSize();
        const uintptr_t first = address & ~(page - 1);
        if (dwSize == 0) {
            auto it = regions.sizes.find(first);
            if (it == regions.sizes.end())
                return Fail(ERROR_INVALID_ADDRESS, FALSE);
            dwSize = it->second;
        }
        const uintptr_t end = (address + dwSize + page - 1) & ~(page - 1);
        if (!WithinRegion(regions, first, end - first))
            return Fail(ERROR_INVALID_ADDRESS, FALSE);
        void* pages = reinterpret_cast<void*>(first);
        if (mmap(pages, end - first, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
}

} // extern "C"
