// Local, global and virtual memory of libostrelwin32, and the memory macros.

#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

namespace {

// Exercises the memory calls through their results, last-error codes and the contents of the
// blocks. The local and global calls share one set of tests, run once for each row of function
// pointers and flags. The virtual calls are tested through reserve, commit, decommit and release,
// with a second table for arguments that must be refused. Last-error codes are cleared before the
// first call expected to fail, so that an earlier error cannot pass for the new one.
struct HeapForm {
    const char* name;
    HLOCAL (*alloc)(UINT, SIZE_T);
    HLOCAL (*free)(HLOCAL);
    UINT zeroed;
    UINT moveable;
};

const HeapForm kHeapForms[] = {
    {"Local", LocalAlloc, LocalFree, LPTR, LMEM_MOVEABLE},
    {"Global", GlobalAlloc, GlobalFree, GPTR, GMEM_MOVEABLE},
};

class HeapMemory : public ::testing::TestWithParam<HeapForm> {};

TEST_P(HeapMemory, ZeroInitIsZeroedAndFreeingAnswersNull) {
    const HeapForm& form = GetParam();
    auto* block = static_cast<BYTE*>(form.alloc(form.zeroed, 4096));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(block[i], 0) << i;
    FillMemory(block, 4096, 0x5A); // the whole block is the caller's
    EXPECT_EQ(form.free(block), nullptr);
    EXPECT_EQ(form.free(nullptr), nullptr);
}

TEST_P(HeapMemory, AZeroByteBlockIsABlockOfItsOwn) {
    const HeapForm& form = GetParam();
    void* first = form.alloc(0, 0);
    // Allocated while the first is still held; if that were freed earlier, the same address could
    // properly come back and the comparison would prove nothing.
    void* second = form.alloc(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    form.free(first);
    form.free(second);
}

TEST_P(HeapMemory, MoveableBlocksAreRefused) {
    const HeapForm& form = GetParam();
    SetLastError(0);
    EXPECT_EQ(form.alloc(form.moveable, 16), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

INSTANTIATE_TEST_SUITE_P(Forms, HeapMemory, ::testing::ValuesIn(kHeapForms),
                         [](const ::testing::TestParamInfo<HeapForm>& row) {
                             return std::string(row.param.name);
                         });

// The rows of kVirtualRefusals use this value, and it is computed at start-up in order of
// definition, so it has to stay above them.
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

TEST(VirtualMemory, CommittedPagesAreAlignedZeroedAndWritable) {
    auto* pages =
        static_cast<BYTE*>(VirtualAlloc(nullptr, 3 * kPage + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages) % kPage, 0u);
    for (size_t i = 0; i < 4 * kPage; ++i) // rounded up to whole pages
        ASSERT_EQ(pages[i], 0) << i;
    // The last byte of the rounded region: with 4096-byte pages, 12289 bytes were asked for and
    // 16384 are usable.
    pages[4 * kPage - 1] = 1;
    EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
}

TEST(VirtualMemory, ReservedPagesCommitLaterAndDecommitToZero) {
    auto* region = static_cast<BYTE*>(VirtualAlloc(nullptr, 4 * kPage, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    BYTE* second = region + kPage;
    // Committing inside a reserved region answers the address passed in, not a new one.
    EXPECT_EQ(VirtualAlloc(second, kPage, MEM_COMMIT, PAGE_READWRITE), second);
    second[0] = 7;
    EXPECT_TRUE(VirtualFree(second, kPage, MEM_DECOMMIT));
    EXPECT_EQ(VirtualAlloc(second, kPage, MEM_COMMIT, PAGE_READWRITE), second);
    // The 7 written before the decommit must be gone once the page is committed again.
    EXPECT_EQ(second[0], 0);
    EXPECT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
}

// A call to be refused. The rows differ from an acceptable one-page commit in a single argument,
// so a refusal points at that argument.
struct VirtualRefusal {
    const char* name;
    SIZE_T size;
    DWORD type;
    DWORD protect;
};

const VirtualRefusal kVirtualRefusals[] = {
    {"ZeroSize", 0, MEM_COMMIT, PAGE_READWRITE},
    {"NoAllocationType", kPage, 0, PAGE_READWRITE},
    {"UnknownAllocationType", kPage, MEM_COMMIT | 0x80000000u, PAGE_READWRITE},
    {"ExecutableProtection", kPage, MEM_COMMIT, PAGE_EXECUTE_READWRITE},
    {"NoProtection", kPage, MEM_COMMIT, 0},
};

class VirtualRefused : public ::testing::TestWithParam<VirtualRefusal> {};

TEST_P(VirtualRefused, WithInvalidParameter) {
    const VirtualRefusal& row = GetParam();
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(nullptr, row.size, row.type, row.protect), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

INSTANTIATE_TEST_SUITE_P(Rows, VirtualRefused, ::testing::ValuesIn(kVirtualRefusals),
                         [](const ::testing::TestParamInfo<VirtualRefusal>& row) {
                             return std::string(row.param.name);
                         });

TEST(VirtualMemory, FreeingOtherThanARegionsBaseIsRefused) {
    // MEM_COMMIT without MEM_RESERVE is enough when no address is given: the region is reserved as
    // well.
    auto* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    SetLastError(0);
    EXPECT_FALSE(VirtualFree(pages + kPage, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_FALSE(VirtualFree(pages, kPage, MEM_RELEASE)); // a release takes size 0
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    int local = 0;
    // A stack variable's address lies in no region that VirtualAlloc handed out, so there is
    // nothing to commit.
    EXPECT_FALSE(VirtualAlloc(&local, kPage, MEM_COMMIT, PAGE_READWRITE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
    // The first release forgot the region, so its old base is refused now.
    EXPECT_FALSE(VirtualFree(pages, 0, MEM_RELEASE));
}

TEST(MemoryMacros, CopyFillZeroAndCompare) {
    BYTE a[8], b[8];
    FillMemory(a, sizeof a, 0xEE);
    CopyMemory(b, a, sizeof b);
    EXPECT_TRUE(RtlEqualMemory(a, b, sizeof a));
    RtlZeroMemory(b, 4);
    ZeroMemory(b + 4, 4);
    EXPECT_FALSE(EqualMemory(a, b, sizeof a));
    // Source and destination overlap by six bytes, which MoveMemory allows and CopyMemory does
    // not.
    MoveMemory(a + 1, a, 7);
    EXPECT_EQ(b[7], 0);
    EXPECT_EQ(a[7], 0xEE);
}

} // namespace
