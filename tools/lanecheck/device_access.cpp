// The device-access layer: the only place the tool calls the system for a
// device or file.
#include "pattern.h"
#include "verbs.h"

#include <ntddscsi.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lanecheck {

namespace {

// Fills the last-error record from the system's last error and errno.
void fill_last_error(Lanecheck& lc, DWORD system_error, int32_t residual) {
    // The system error arrives as an argument because callers save it right after the failing
    // call. errno is not passed in: whatever it holds at this point is recorded, once
    // to_runtime_errno has translated it.
    lc.last_error.system_error = static_cast<int32_t>(system_error);
    lc.last_error.errno_value = to_runtime_errno(errno);
    lc.last_error.residual = residual;
}

void error_text_line(Lanecheck& lc, FILE* out, DWORD error) {
    ttrace(lc, out, "       Error is %s.\n", format_error_text(error).c_str());
}

// Copies `length` bytes of this process at `address`, false when any of them
// is unreadable (an override address): the trace never faults on it.
bool checked_copy(const void* address, DWORD length, std::string* bytes) {
    bytes->assign(length, '\0');
    if (length == 0)
        return true;
    iovec local{bytes->data(), length};
    // The process reads its own memory through the kernel, so a bad address comes back as an error
    // or a short count where a plain memcpy would fault. The cast only satisfies iovec, which has
    // no const form. A range that is readable only in part gives fewer bytes than length and so
    // counts as unreadable.
    iovec remote{const_cast<void*>(address), length};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

void trace_record(Lanecheck& lc, FILE* out, const void* buffer, DWORD length) {
    std::string bytes;
    if (!lc.tv.trace || !checked_copy(buffer, length, &bytes))
        return;
    for (DWORD i = 0; i < length; ++i) {
        std::fprintf(out, "%2x ", static_cast<unsigned char>(bytes[i]));
        // The break follows index 32, 64 and so on, so the first row shows 33 bytes and the full
        // rows after it 32 each.
        if (i != 0 && i % 32 == 0)
            std::fprintf(out, "\n\t");
    }
    std::fprintf(out, "\n");
    std::fflush(out);
}

// The file position, or -1 when the handle has none.
int64_t current_position(HANDLE handle) {
    LONG high = 0;
    // 0xFFFFFFFF is both the failure value and a valid low half of a position, so only the last
    // error tells them apart. Without this reset an older error could make a valid position look
    // like a failure.
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(handle, 0, &high, FILE_CURRENT);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return -1;
    return (static_cast<int64_t>(high) << 32) | low;
}

// Splits the position the way current_position joins it: 0x100000200 goes out as high 1 and low
// 0x200. The outcome of the move is not reported.
void set_position(HANDLE handle, int64_t position) {
    LONG high = static_cast<LONG>(position >> 32);
    SetFilePointer(handle, static_cast<LONG>(position & 0xFFFFFFFF), &high, FILE_BEGIN);
}

// Tells a bare drive number from a path: "3" passes, "3a" and "-1" do not. The loop finds nothing
// to refuse in an empty name, so that passes as well.
bool all_digits(const char* name) {
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

} // namespace

// Answers the handle, which the caller must close with fp_close, or INVALID_HANDLE_VALUE once the
// failure has been recorded and traced.
HANDLE ps_open(Lanecheck& lc, FILE* out, const char* name, DWORD access) {
    ttrace(lc, out, "TTRACE: ps_open entered. \n");
    std::string path = name;
    if (all_digits(name)) {
        // The name "3" becomes \\.\PHYSICALDRIVE3. Only such a drive number sets device_name; any
        // other name goes on unchanged and leaves the field as it was.
        path = std::string("\\\\.\\PHYSICALDRIVE") + name;
        std::snprintf(lc.tv.device_name, sizeof(lc.tv.device_name), "%s", path.c_str());
        ttrace(lc, out, "ps_open will open file <%s> \n", path.c_str());
    }
    ttrace(lc, out, "ps_open file <%s> \n", path.c_str());
    std::string resolved = resolve_path(lc.io, path.c_str());
    // Share mode 0 asks for sole use: on Windows a second open of the same file fails while this
    // handle lives. With OPEN_EXISTING a mistyped name fails instead of creating a file.
    HANDLE handle = CreateFileA(resolved.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        fill_last_error(lc, error, 0);
        ttrace(lc, out, "Error! WINNT CreateFile failed. Last status=0x%x \n", static_cast<unsigned>(error));
        ttrace(lc, out, "Error! WINNT CreateFile failed. LastError=%ld \n", static_cast<long>(error));
        error_text_line(lc, out, error);
    }
    ttrace(lc, out, "TTRACE: ps_open exit. \n");
    return handle;
}

int fp_close(Lanecheck& lc, FILE* out, HANDLE handle) {
    ttrace(lc, out, "TTRACE: fp_close entered. \n");
    int rc = 0;
    if (!CloseHandle(handle)) {
        DWORD error = GetLastError();
        fill_last_error(lc, error, 0);
        ttrace(lc, out, "Error! WINNT CloseHandle failed. Last status=0x%x \n", static_cast<unsigned>(error));
        ttrace(lc, out, "Error! WINNT CloseHandle failed. Last errno=%ld \n",
               static_cast<long>(lc.last_error.errno_value));
        error_text_line(lc, out, error);
        rc = -1;
    }
    ttrace(lc, out, "TTRACE: fp_close exit. \n");
    return rc;
}

// Reads exactly length bytes or fails: the answer is the byte count or -1, never a partial count.
// last_error always describes this transfer afterwards, filled on failure and reset on success.
int32_t ps_read(Lanecheck& lc, FILE* out, HANDLE handle, void* buffer, int32_t length) {
    ttrace(lc, out, "TTRACE: ps_read entered. \n");
    int64_t before = current_position(handle);
    DWORD moved = 0;
    BOOL ok = ReadFile(handle, buffer, static_cast<DWORD>(length), &moved, nullptr);
    DWORD error = ok ? NO_ERROR : GetLastError();
    ttrace(lc, out, "ReadFile read %d bytes. \n", static_cast<int>(moved));
    int32_t rc = static_cast<int32_t>(moved);
    // A short read is a failure even when ReadFile itself succeeded. With length 512 and 200 bytes
    // moved, error is NO_ERROR, the residual is 312 and the result is -1.
    if (!ok || moved != static_cast<DWORD>(length)) {
        fill_last_error(lc, error, length - static_cast<int32_t>(moved));
        ttrace(lc, out, "Error! WINNT ReadFile failed. bytes read=%ld \n", static_cast<long>(moved));
        ttrace(lc, out, "Error! WINNT ReadFile failed. Last status=0x%x \n", static_cast<unsigned>(error));
        ttrace(lc, out, "Error! WINNT ReadFile failed. Last errno=%ld \n",
               static_cast<long>(lc.last_error.errno_value));
        error_text_line(lc, out, error);
        rc = -1;
    } else {
        lc.last_error = LastError{};
        // A device that does not move the position itself is moved here, so
        // records follow each other as on a file.
        if (before >= 0 && current_position(handle) == before) {
            set_position(handle, before + moved);
            ttrace(lc, out, "SetFilePointer = %d \n", static_cast<int>(before + moved));
        }
    }
    ttrace(lc, out, "TTRACE: ps_read exit. \n");
    return rc;
}

// Follows the rules of ps_read: all bytes or -1, the residual in last_error, and the position
// moved by hand where the device leaves it in place. After 512 bytes from position 1024 that is
// 1536. A handle without a position has before = -1 and is not moved.
int32_t ps_write(Lanecheck& lc, FILE* out, HANDLE handle, const void* buffer, int32_t length) {
    ttrace(lc, out, "TTRACE: ps_write entered. \n");
    int64_t before = current_position(handle);
    DWORD moved = 0;
    BOOL ok = WriteFile(handle, buffer, static_cast<DWORD>(length), &moved, nullptr);
    DWORD error = ok ? NO_ERROR : GetLastError();
    ttrace(lc, out, "WriteFile wrote %d bytes. \n", static_cast<int>(moved));
    int32_t rc = static_cast<int32_t>(moved);
    if (!ok || moved != static_cast<DWORD>(length)) {
        fill_last_error(lc, error, length - static_cast<int32_t>(moved));
        ttrace(lc, out, "Error! WINNT WriteFile failed. bytes written= %ld \n", static_cast<long>(moved));
        ttrace(lc, out, "Error! WINNT WriteFile failed. Last status  = 0x%x \n",
               static_cast<unsigned>(error));
        ttrace(lc, out, "Error! WINNT WriteFile failed. Last errno   = %ld \n",
               static_cast<long>(lc.last_error.errno_value));
        error_text_line(lc, out, error);
        rc = -1;
    } else {
        lc.last_error = LastError{};
        if (before >= 0 && current_position(handle) == before)
            set_position(handle, before + moved);
    }
    ttrace(lc, out, "TTRACE: ps_write exit. \n");
    return rc;
}

int32_t ps_lseek(Lanecheck& lc, FILE* out, HANDLE handle, int64_t offset) {
    ttrace(lc, out, "TTRACE: ps_lseek entered. \n");
    ttrace(lc, out, "ps_lseek to %ld \n", static_cast<long>(offset));
    // The offset travels in two halves: 0x180000000 gives high 1 and low 0x80000000. That low half
    // shows as negative in the trace, but SetFilePointer takes it as plain bits because high is
    // passed too.
    LONG low = static_cast<LONG>(offset & 0xFFFFFFFF);
    LONG high = static_cast<LONG>(offset >> 32);
    ttrace(lc, out, "        low %d  \n", static_cast<int>(low));
    ttrace(lc, out, "       high %d  \n", static_cast<int>(high));
    SetLastError(NO_ERROR);
    DWORD result = SetFilePointer(handle, low, &high, FILE_BEGIN);
    DWORD error = GetLastError();
    if (result == INVALID_SET_FILE_POINTER && error != NO_ERROR) {
        fill_last_error(lc, error, 0);
        ttrace(lc, out, "Error! WINNT SetFilePointer failed. Last status=0x%x \n",
               static_cast<unsigned>(error));
        ttrace(lc, out, "Error! WINNT SetFilePointer failed. Last errno=%ld \n",
               static_cast<long>(lc.last_error.errno_value));
        error_text_line(lc, out, error);
    }
    ttrace(lc, out, "TTRACE: ps_lseek exit. \n");
    return static_cast<int32_t>(result);
}

// The same buffer is input and output, so the reply overwrites the request and a repeat needs a
// newly built one. Answers 0 or -1. A success leaves last_error as it was, unlike in ps_read and
// ps_write.
int ps_ddioctl(Lanecheck& lc, FILE* out, HANDLE handle, DWORD code, void* buffer, DWORD length) {
    ttrace(lc, out, "TTRACE: ps_ddioctl entered. \n");
    ttrace(lc, out, "TTRACE: WINNT ioctl, opcode   =%08X \n", static_cast<unsigned>(code));
    ttrace(lc, out, "TTRACE: WINNT ioctl, opcode   =%s \n",
           value_to_symbol(static_cast<int32_t>(code)).c_str());
    ttrace(lc, out, "TTRACE: WINNT ioctl, address  =%p \n", buffer);
    ttrace(lc, out, "TTRACE: WINNT ioctl, length   =%d \n", static_cast<int>(length));
    ttrace(lc, out, "TTRACE: ioctl struct=\n\t");
    trace_record(lc, out, buffer, length);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, code, buffer, length, buffer, length, &returned, nullptr);
    DWORD error = ok ? NO_ERROR : GetLastError();
    ttrace(lc, out, "TTRACE: DeviceIoControl returned rc=0x%08X\n", static_cast<unsigned>(ok));
    ttrace(lc, out, "TTRACE: DeviceIoControl returned %d bytes \n", static_cast<int>(returned));
    ttrace(lc, out, "TTRACE: ioctl struct=");
    trace_record(lc, out, buffer, length);
    int rc = 0;
    // The driver has to return exactly length bytes. A call that succeeds with another count is
    // reported as failed too, with system error NO_ERROR and residual 0.
    if (!ok || returned != length) {
        fill_last_error(lc, error, 0);
        ttrace(lc, out, "Error! WINNT DeviceIoControl 0x%08X failed. \n", static_cast<unsigned>(code));
        ttrace(lc, out, "Error! WINNT DeviceIoControl Last errno=%ld \n",
               static_cast<long>(lc.last_error.errno_value));
        ttrace(lc, out, "Error! WINNT DeviceIoControl Last NTSTATUS=%ld \n", static_cast<long>(error));
        error_text_line(lc, out, error);
        rc = -1;
    }
    ttrace(lc, out, "TTRACE: ps_ddioctl exit. \n");
    return rc;
}

namespace {

void trace_capacity_bytes(Lanecheck& lc, FILE* out, const uint8_t* data, uint32_t length) {
    if (!lc.tv.trace)
        return;
    std::fprintf(out, "Data returned by hardware: \n");
    for (uint32_t i = 0; i < length; ++i)
        std::fprintf(out, " 0x%02X", data[i]);
    std::fprintf(out, "\n");
}

// READ CAPACITY(16), for a disk whose READ CAPACITY(10) could not tell its
// highest address. The reply counts only when the target completed it and
// its address is one a disk can have; a failure writes its line.
bool read_capacity16(Lanecheck& lc, FILE* out, HANDLE handle, const DD_SCSI_ADDRESS& address,
                     DiskCapacity* capacity) {
    uint8_t request[kCapacity16RequestBytes];
    build_capacity16_request(request, address);
    bool completed =
        ps_ddioctl(lc, out, handle, IOCTL_SCSI_PASS_THROUGH, request, kCapacity16RequestBytes) == 0;
    if (completed) {
        // The control call can succeed although the disk refused the command, so the SCSI status
        // is checked as well; 0 means GOOD. The header is copied out because a byte array need not
        // be aligned for the struct.
        DD_SCSI_PASS_THROUGH reply;
        std::memcpy(&reply, request, sizeof(reply));
        completed = reply.ScsiStatus == 0;
    }
    if (!completed) {
        std::fprintf(out, "ps_get_capacity: IOCTL_SCSI_PASS_THROUGH failed. \n");
        return false;
    }
    const uint8_t* data = request + kCapacityDataOffset;
    trace_capacity_bytes(lc, out, data, kCapacity16UsedBytes);
    if (!parse_capacity16(data, capacity)) {
        // The address arrives highest byte first, so each step shifts the value up 8 bits and puts
        // the next byte below: 00 00 00 01 00 00 00 00 becomes 4294967296. It is rebuilt here only
        // for the message.
        unsigned long long highest = 0;
        for (int i = 0; i < 8; ++i)
            highest = highest << 8 | data[i];
        std::fprintf(out,
                     "ps_get_capacity: READ CAPACITY(16) answered highest LBA %llu, which no disk has. \n",
                     highest);
        return false;
    }
    return true;
}

} // namespace

// Asks for the disk's SCSI address, then for its capacity in one or two steps. After -1 capacity
// may already hold the first step's overflow reply, so callers must test the result before they
// use it.
int ps_get_capacity(Lanecheck& lc, FILE* out, HANDLE handle, DiskCapacity* capacity) {
    ttrace(lc, out, "TTRACE: ps_get_capacity entered.\n");
    int rc = -1;
    DD_SCSI_ADDRESS address;
    std::memset(&address, 0, sizeof(address));
    // Both capacity requests are built from this address, so a handle that cannot give one ends
    // the work here, before any SCSI command is sent.
    if (ps_ddioctl(lc, out, handle, IOCTL_SCSI_GET_ADDRESS, &address, sizeof(address)) != 0) {
        std::fprintf(out, "device is probably not an SCSI disk resource. \n");
    } else {
        std::fprintf(out, "\ndevice path=%d, target id=%d, lun=%d \n", address.PathId, address.TargetId,
                     address.Lun);
        uint8_t request[kCapacityRequestBytes];
        build_capacity_request(request, address);
        void* buffer = take_buffer(lc, out, request);
        if (ps_ddioctl(lc, out, handle, IOCTL_SCSI_PASS_THROUGH, buffer, kCapacityRequestBytes) != 0) {
            std::fprintf(out, "ps_get_capacity: IOCTL_SCSI_PASS_THROUGH failed. \n");
        } else {
            trace_capacity_bytes(lc, out, request + kCapacityDataOffset, kCapacityDataBytes);
            *capacity = parse_capacity(request + kCapacityDataOffset);
            rc = 0;
            // A disk of 2 TiB and more (in 512-byte blocks) answers the
            // overflow value: its 64-bit address comes from READ CAPACITY(16).
            if (capacity->highest_lba == kCapacity10Overflow &&
                !read_capacity16(lc, out, handle, address, capacity))
                rc = -1;
        }
    }
    ttrace(lc, out, "TTRACE: ps_get_capacity exit %d.\n", rc);
    return rc;
}

} // namespace lanecheck
