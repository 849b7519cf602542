// simctl perf: how an administrator of this machine chooses the disk whose
// per-path counters the performance provider publishes, and switches the
// driver's collection.  The provider reads the disk number from its device
// file; the driver counts only while collection is on and reports only the
// disk it was told.
#include "simctl_client.h"

#include <ddioctl.h>
#include <drivepath.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace simctl {

namespace {

// Where the provider looks for the disk number, as the provider names it.
constexpr char kDeviceFile[] = "C:/Program Files/Korval/OstrelDSM/device.txt";

// The device file on this machine, made with its folders, holding "DISK\n".
bool WriteDeviceFile(int32_t disk, std::string* path, std::string* error) {
    char mapped[4096];
    const DWORD length = MapDrivePathA(kDeviceFile, sizeof(mapped), mapped);
    if (length == 0 || length >= sizeof(mapped)) {
        *error = std::string("cannot place ") + kDeviceFile + " on the machine";
        return false;
    }
    *path = mapped;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    if (ec) {
        *error = "cannot make the folder of " + *path + ": " + ec.message();
        return false;
    }
    // A link planted in place of the file is not followed.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write " + *path + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = std::to_string(disk) + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int savedErrno = errno;
    ::close(fd);
    if (!written) {
        *error = "cannot write " + *path + ": " + std::strerror(savedErrno);
        return false;
    }
    return true;
}

// Sends one 32-bit value with a control request of the driver.
bool SendValue(HANDLE device, uint32_t code, const char* name, int32_t value, std::string* error) {
    DWORD returned = 0;
    if (DeviceIoControl(device, code, &value, sizeof(value), &value, sizeof(value), &returned, nullptr))
        return true;
    *error = std::string(name) + " failed: error " + std::to_string(GetLastError());
    return false;
}

// Whether the driver has a multipath disk of that number now.  False with
// *error saying why when it has none or cannot say.
bool DiskExists(HANDLE device, int32_t disk, std::string* error) {
    auto state = std::make_unique<DD_DEVICE_STATE>();
    std::memset(state.get(), 0, sizeof(*state));
    state->device_number = disk;
    DWORD returned = 0;
    if (DeviceIoControl(device, DD_IOC_GET_DEVICE_STATE, state.get(), sizeof(*state), state.get(),
                        sizeof(*state), &returned, nullptr))
        return true;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND)
        *error =
            "the machine has no multipath disk " + std::to_string(disk) + " (ostrel query device lists them)";
    else
        *error = "DD_IOC_GET_DEVICE_STATE of disk " + std::to_string(disk) + " failed: error " +
                 std::to_string(code);
    return false;
}

// Reads DISK: a decimal device number from 0 up.
bool ParseDisk(const std::string& text, int32_t* disk) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    if (value > 0x7FFFFFFFull)
        return false;
    *disk = static_cast<int32_t>(value);
    return true;
}

} // namespace

int Perf(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    const bool on = args.size() == 3 && args[1] == "on";
    const bool off = args.size() == 2 && args[1] == "off";
    int32_t disk = 0;
    if ((!on && !off) || (on && !ParseDisk(args[2], &disk))) {
        std::fputs("simctl: perf takes 'on DISK' (a device number) or 'off'\n", err);
        return 2;
    }
    HANDLE device = CreateFileA(DD_WIN32_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::fprintf(err, "simctl: perf: %s\n", OpenFailure(DD_WIN32_DEVICE_NAME, GetLastError()).c_str());
        return 1;
    }
    // The driver takes any number: a disk it does not have is refused here,
    // before the device file names it.
    std::string error;
    std::string path;
    if (on && (!DiskExists(device, disk, &error) || !WriteDeviceFile(disk, &path, &error))) {
        CloseHandle(device);
        std::fprintf(err, "simctl: perf: %s\n", error.c_str());
        return 1;
    }
    const bool sent =
        on ? SendValue(device, DD_IOC_SET_PERF_DEVICE, "DD_IOC_SET_PERF_DEVICE", disk, &error) &&
                 SendValue(device, DD_IOC_SET_PERF_COLLECTION, "DD_IOC_SET_PERF_COLLECTION", 1, &error)
           : SendValue(device, DD_IOC_SET_PERF_COLLECTION, "DD_IOC_SET_PERF_COLLECTION", 0, &error);
    CloseHandle(device);
    if (!sent) {
        std::fprintf(err, "simctl: perf: %s\n", error.c_str());
        return 1;
    }
    if (on)
        std::fprintf(out, "perf: collection on for disk %d (device file %s)\n", disk, path.c_str());
    else
        std::fputs("perf: collection off\n", out);
    return 0;
}

} // namespace simctl
