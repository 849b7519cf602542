// The C++ counterpart of direct_overlapped.c, of the kind written in C++
// against the Windows SDK: every adapter's limits from
// IOCTL_SCSI_GET_CAPABILITIES, then on every disk, opened overlapped, its
// capacity from READ CAPACITY(16) and a WRITE(16) and READ(16) of its last
// blocks through IOCTL_SCSI_PASS_THROUGH_DIRECT, sized by those limits; and
// a long read that another thread cancels. Built against the installed SDK
// with nothing but -lostrelwin32.
//
// Usage: direct_overlapped (no arguments). Prints a line a finding; the exit
// status is 1 when something failed.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <scsi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// The 64-bit types are the compiler's own, as on Windows.
static_assert(std::is_same_v<ULONGLONG, unsigned __int64> && std::is_same_v<LONGLONG, __int64>);
static_assert(std::is_same_v<decltype(LARGE_INTEGER{}.QuadPart), __int64>);

namespace {

bool good = true;

void Say(bool ok, const std::string& line) {
    std::printf("%s%s\n", ok ? "" : "FAILED ", line.c_str());
    good = good && ok;
}

std::string ErrorText(const char* what) {
    return std::string(what) + ": error " + std::to_string(GetLastError());
}

struct Pages {
    explicit Pages(SIZE_T size)
        : data(static_cast<UCHAR*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
    ~Pages() { VirtualFree(data, 0, MEM_RELEASE); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    UCHAR* data;
};

// One DIRECT request in flight: its record, its sense, and its OVERLAPPED,
// from which the completion finds the request again.
struct Request {
    SCSI_PASS_THROUGH_DIRECT sptd = {};
    ULONG filler = 0;
    UCHAR sense[32] = {};
    OVERLAPPED overlapped = {};
};

// Completions are collected by OVERLAPPED, as a completion routine gets them.
Request* RequestOf(LPOVERLAPPED overlapped) {
    return CONTAINING_RECORD(overlapped, Request, overlapped);
}

bool Send(HANDLE disk, Request& r, const CDB& cdb, UCHAR cdbLength, UCHAR direction, void* data,
          ULONG length) {
    r.sptd.Length = sizeof r.sptd;
    r.sptd.CdbLength = cdbLength;
    r.sptd.SenseInfoLength = static_cast<UCHAR>(RTL_FIELD_SIZE(Request, sense));
    r.sptd.SenseInfoOffset = FIELD_OFFSET(Request, sense);
    r.sptd.DataIn = direction;
    r.sptd.DataTransferLength = length;
    r.sptd.TimeOutValue = 10;
    r.sptd.DataBuffer = data;
    std::memcpy(r.sptd.Cdb, cdb.AsByte, cdbLength);
    const DWORD size = FIELD_OFFSET(Request, overlapped);
    if (!DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r.sptd, size, &r.sptd, size, nullptr,
                         &r.overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    DWORD returned = 0;
    if (!GetOverlappedResult(disk, &r.overlapped, &returned, TRUE) ||
        !HasOverlappedIoCompleted(&r.overlapped))
        return false;
    return RequestOf(&r.overlapped)->sptd.ScsiStatus == SCSISTAT_GOOD;
}

bool LastBlock(HANDLE disk, ULONGLONG* last, ULONG* blockLength) {
    Pages page(4096);
    CDB cdb = {};
    cdb.READ_CAPACITY16.OperationCode = SCSIOP_READ_CAPACITY16;
    cdb.READ_CAPACITY16.ServiceAction = SERVICE_ACTION_READ_CAPACITY16;
    cdb.READ_CAPACITY16.BlockCount[3] = sizeof(READ_CAPACITY_DATA_EX);
    Request r;
    if (!Send(disk, r, cdb, CDB16GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, page.data,
              sizeof(READ_CAPACITY_DATA_EX)))
        return false;
    const auto* capacity = reinterpret_cast<const READ_CAPACITY_DATA_EX*>(page.data);
    *last = _byteswap_uint64(static_cast<ULONGLONG>(capacity->LogicalBlockAddress.QuadPart));
    *blockLength = _byteswap_ulong(capacity->BytesPerBlock);
    return true;
}

// READ(16) or WRITE(16) of blocks from lba.
bool Transfer(HANDLE disk, bool write, ULONGLONG lba, ULONG blocks, UCHAR* data, ULONG length) {
    CDB cdb = {};
    cdb.CDB16.OperationCode = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    const ULONGLONG wireLba = _byteswap_uint64(lba);
    const ULONG wireBlocks = _byteswap_ulong(blocks);
    std::memcpy(cdb.CDB16.LogicalBlock, &wireLba, sizeof wireLba);
    std::memcpy(cdb.CDB16.TransferLength, &wireBlocks, sizeof wireBlocks);
    Request r;
    return Send(disk, r, cdb, CDB16GENERIC_LENGTH, write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN, data,
                length);
}

// Every adapter's limits; the smallest transfer of them all is what the
// disks get.
ULONG Adapters() {
    ULONG transfer = 64 * 1024;
    int found = 0;
    for (int n = 0; n < 16; ++n) {
        char name[32];
        std::snprintf(name, _countof(name), "\\\\.\\Scsi%d:", n);
        HANDLE adapter = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        if (adapter == INVALID_HANDLE_VALUE)
            continue;
        IO_SCSI_CAPABILITIES caps = {};
        DWORD returned = 0;
        const bool answered = DeviceIoControl(adapter, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps,
                                              sizeof caps, &returned, nullptr);
        CloseHandle(adapter);
        ++found;
        if (!answered) {
            Say(false, std::string(name) + " " + ErrorText("IOCTL_SCSI_GET_CAPABILITIES"));
            continue;
        }
        Say(returned == sizeof caps && caps.MaximumTransferLength > 0,
            std::string(name) + " transfers up to " + std::to_string(caps.MaximumTransferLength) +
                " bytes, alignment mask " + std::to_string(caps.AlignmentMask));
        transfer = std::min<ULONG>(transfer, caps.MaximumTransferLength);
    }
    Say(found > 0, std::to_string(found) + " adapter(s)");
    return transfer;
}

// False when there is no such disk.
bool Disk(int number, ULONG transfer) {
    const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(number);
    HANDLE disk = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (disk == INVALID_HANDLE_VALUE)
        return false;
    unsigned __int64 last = 0;
    ULONG blockLength = 0;
    if (!LastBlock(disk, &last, &blockLength) || blockLength == 0) {
        Say(false, name + " " + ErrorText("READ CAPACITY(16)"));
        CloseHandle(disk);
        return true;
    }
    // The disk's last blocks, one transfer's worth, written and read back.
    const ULONG blocks = transfer / blockLength;
    const ULONGLONG first = last + 1 - blocks;
    Pages out(transfer), in(transfer);
    for (ULONG i = 0; i < transfer; ++i)
        out.data[i] = static_cast<UCHAR>(number * 7 + i * 13 + (i >> 9));
    const bool moved = Transfer(disk, true, first, blocks, out.data, transfer) &&
                       Transfer(disk, false, first, blocks, in.data, transfer) &&
                       std::memcmp(in.data, out.data, transfer) == 0;
    char line[160];
    std::snprintf(line, sizeof line,
                  "%s: %llu blocks of %lu bytes, blocks %llu to %llu written and read back", name.c_str(),
                  last + 1, static_cast<unsigned long>(blockLength), first, last);
    Say(moved, line);
    CloseHandle(disk);
    return true;
}

// A long read on an overlapped handle, cancelled by another thread: it ends
// aborted (or, had it been quicker, whole), and the handle goes on.
void CancelFromAnotherThread() {
    HANDLE disk =
        CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        Say(false, ErrorText("open for the cancel"));
        return;
    }
    constexpr DWORD kBytes = 8 * 1024 * 1024;
    std::vector<UCHAR> data(kBytes);
    int aborted = 0, whole = 0, other = 0;
    for (int tries = 0; tries < 50 && aborted == 0 && other == 0; ++tries) {
        HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED overlapped = {};
        std::thread reader([&] {
            if (!ReadFile(disk, data.data(), kBytes, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING)
                ++other;
            SetEvent(started);
        });
        WaitForSingleObject(started, INFINITE);
        CancelIoEx(disk, nullptr);
        reader.join();
        CloseHandle(started);
        DWORD done = 0;
        if (other == 0 && GetOverlappedResult(disk, &overlapped, &done, TRUE))
            whole += done == kBytes ? 1 : 0;
        else if (other == 0 && GetLastError() == ERROR_OPERATION_ABORTED)
            ++aborted;
        else
            ++other;
    }
    Say(aborted > 0 && other == 0, "a read cancelled by another thread ended aborted (" +
                                       std::to_string(whole) + " done before their cancel)");
    ULONGLONG last = 0;
    ULONG blockLength = 0;
    Say(LastBlock(disk, &last, &blockLength), "the disk answers after the cancel");
    SetLastError(0);
    Say(!CancelIoEx(disk, nullptr) && GetLastError() == ERROR_NOT_FOUND, "nothing is left to cancel");
    CloseHandle(disk);
}

} // namespace

int main() {
    const ULONG transfer = Adapters();
    int disks = 0;
    for (int n = 0; n < 64; ++n)
        disks += Disk(n, transfer) ? 1 : 0;
    Say(disks > 0, std::to_string(disks) + " disk(s)");
    CancelFromAnotherThread();
    return good ? 0 : 1;
}
