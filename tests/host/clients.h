// What the tests do as user-mode programs of the machine, through the client
// library as any program would.
#pragma once

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include "ddioctl.h"
#include "simctl_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

inline HANDLE OpenDevice(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

inline std::string DriveName(unsigned number) {
    return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

// The device count of the control device: -1 when the request fails.
inline int DeviceCount(HANDLE control) {
    DD_NUMBER_DEVICES number = {};
    DWORD returned = 0;
    if (!DeviceIoControl(control, DD_IOC_GET_NUMBER_DEVICES, &number, sizeof(number), &number, sizeof(number),
                         &returned, nullptr) ||
        number.result != 0)
        return -1;
    return number.count;
}

// Opens the control device, asks for the count and closes it again.
inline int DeviceCountOnce() {
    HANDLE h = OpenDevice("\\\\.\\Ostrel");
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    int count = DeviceCount(h);
    CloseHandle(h);
    return count;
}

// One console command through \\.\SimCtl: true when it was carried out.
inline bool Simctl(const std::string& line, std::string* answer) {
    HANDLE h = OpenDevice(simhost::kSimctlWin32Name);
    if (h == INVALID_HANDLE_VALUE) {
        *answer = "cannot open the console device, error " + std::to_string(GetLastError());
        return false;
    }
    std::vector<char> buffer(simhost::kSimctlMaxAnswer);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, simhost::kSimctlCommand, const_cast<char*>(line.data()),
                              static_cast<DWORD>(line.size()), buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr);
    CloseHandle(h);
    answer->assign(buffer.data(), returned);
    return ok;
}

// A pass-through request with its sense and data areas behind the header.
struct PassThrough {
    SCSI_PASS_THROUGH spt;
    UCHAR sense[32];
    UCHAR data[512];
};

inline PassThrough InquiryRequest(UCHAR pathId = 0, UCHAR targetId = 0, UCHAR lun = 0) {
    PassThrough p = {};
    p.spt.Length = sizeof(SCSI_PASS_THROUGH);
    p.spt.PathId = pathId;
    p.spt.TargetId = targetId;
    p.spt.Lun = lun;
    p.spt.CdbLength = 6;
    p.spt.SenseInfoLength = sizeof(p.sense);
    p.spt.DataIn = SCSI_IOCTL_DATA_IN;
    p.spt.DataTransferLength = 36;
    p.spt.TimeOutValue = 10;
    p.spt.DataBufferOffset = offsetof(PassThrough, data);
    p.spt.SenseInfoOffset = offsetof(PassThrough, sense);
    p.spt.Cdb[0] = 0x12; // INQUIRY
    p.spt.Cdb[4] = 36;
    return p;
}

} // namespace hosttest
