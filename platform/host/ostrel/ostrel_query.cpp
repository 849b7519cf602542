// ostrel: see ostrel_query.h.  Every table is built from one pass of
// requests on one handle of the control device; nothing is kept between runs.
#include "ostrel_query.h"

#include "machine_root.h"

#include <ddioctl.h>
#include <windows.h>

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrel {

namespace {

constexpr char kUsage[] = "usage: ostrel query adapter|device|adaptstats|devstats\n";

// A request the driver could not answer; what() is the one line printed.
class Failure : public std::runtime_error {
public:
    // Run adds the program name in front and the line feed behind, so the reason carries neither.
    explicit Failure(const std::string& reason) : std::runtime_error(reason) {}
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Output beyond 1023 characters is cut off, so the tables are joined row by row as strings and
    // do not pass through here whole.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// A fixed-size text field: up to its length, or its first NUL.
template <size_t N> std::string Text(const char (&field)[N]) {
    // A field that fills all N characters has no NUL, so it must not be read as an ordinary C
    // string.
    return std::string(field, strnlen(field, N));
}

const char* PathStateName(int32_t state) {
    switch (state) {
    case PathClosed:
        return "Closed";
    case PathOpen:
        return "Open";
    case PathDead:
        return "Dead";
    default:
        return "unknown";
    }
}

const char* AdapterStateName(int32_t state) {
    switch (state) {
    case DD_ADAPTER_STATE_NORMAL:
        return "Normal";
    case DD_ADAPTER_STATE_DEGRADED:
        return "Degraded";
    case DD_ADAPTER_STATE_FAILED:
        return "Failed";
    default:
        return "unknown";
    }
}

const char* TransportName(uint8_t transport) {
    switch (transport) {
    case DD_TRANSPORT_FC:
        return "FC";
    case DD_TRANSPORT_ISCSI:
        return "iSCSI";
    case DD_TRANSPORT_SAS:
        return "SAS";
    default:
        return "-";
    }
}

// The system's storage bus type of an adapter.
std::string BusTypeName(uint8_t busType) {
    switch (busType) {
    case 0x01:
        return "SCSI";
    case 0x06:
        return "FC";
    case 0x09:
        return "iSCSI";
    case 0x0A:
        return "SAS";
    default:
        // A code without a name above still shows its number: 8 prints as "type 8".
        return Format("type %u", busType);
    }
}

std::string ReservationText(const DD_DEVICE_STATE& s) {
    // The key and the count of registered paths are printed for SCSI-3 only; a state not known
    // here shows as its number.
    switch (s.reserve_state) {
    case DD_RESERVE_NONE:
        return "none";
    case DD_RESERVE_SCSI2:
        return "SCSI-2 (held through the primary path)";
    case DD_RESERVE_SCSI3:
        return Format("SCSI-3 persistent, key 0x%016" PRIx64 ", %d path(s) registered", s.reservation_key,
                      s.registered_paths);
    default:
        return Format("state %d", s.reserve_state);
    }
}

// One open handle of the control device.
class Control {
public:
    // Either leaves an open handle or throws. The destructor does not run for an object whose
    // constructor threw, so it never sees an invalid handle.
    Control() {
        handle_ = CreateFileA(DD_WIN32_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle_ != INVALID_HANDLE_VALUE)
            return;
        // Read at once, because the calls that follow may change the last error.
        const DWORD error = GetLastError();
        const std::string root = simmachine::DefaultMachineRoot();
        if (error == ERROR_ACCESS_DENIED)
            throw Failure(
                "cannot open \\\\.\\Ostrel: access denied (the machine admits root and its administrators "
                "group)");
        // "File not found" has two causes, a machine that is not running and a driver that is not
        // loaded. Asking whether the machine answers tells them apart, so the next test is reached
        // with this error only if it does.
        if (error == ERROR_FILE_NOT_FOUND && !simmachine::MachineAnswers(root))
            throw Failure("no machine is running at " + root + " (start simhost, or set OSTREL_MACHINE)");
        if (error == ERROR_FILE_NOT_FOUND)
            throw Failure("the machine at " + root + " has no \\\\.\\Ostrel: the driver is not loaded");
        throw Failure(Format("cannot open \\\\.\\Ostrel: error %u", error));
    }
    ~Control() { CloseHandle(handle_); }
    // A copy would close the same handle twice.
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Sends one record and takes the driver's answer in place.  False with *error set when the driver
    // refused it; the connection breaking is a Failure.
    template <typename Record> bool Ask(DWORD code, Record* record, DWORD* error) {
        // The record is both input and output buffer: fields such as device_number go in with it
        // and the answer lands on top. The byte count is not used, but the call needs a place for
        // it when no OVERLAPPED is given.
        DWORD returned = 0;
        if (DeviceIoControl(handle_, code, record, sizeof(Record), record, sizeof(Record), &returned,
                            nullptr))
            return true;
        *error = GetLastError();
        // No later request could succeed either, so this ends the query instead of being left to
        // the caller like a refusal.
        if (*error == ERROR_DEVICE_NOT_CONNECTED)
            throw Failure("the machine stopped answering (error 1167)");
        return false;
    }

    // For requests where any refusal ends the query. The words in what complete the sentence "the
    // driver refused ...".
    template <typename Record> void AskOrFail(DWORD code, Record* record, const char* what) {
        DWORD error = 0;
        if (!Ask(code, record, &error))
            throw Failure(Format("the driver refused %s (error %u)", what, error));
    }

private:
    HANDLE handle_;
};

// Every multipath disk the driver reports now.  Numbers it gave to disks since removed are skipped.
std::vector<std::unique_ptr<DD_DEVICE_STATE>> Devices(Control& control) {
    DD_NUMBER_DEVICES number{};
    control.AskOrFail(DD_IOC_GET_NUMBER_DEVICES, &number, "the device count");
    std::vector<std::unique_ptr<DD_DEVICE_STATE>> devices;
    // The count serves as the bound of the device numbers, not as the number of disks present:
    // with a count of 3 and disk 1 removed, the result holds disks 0 and 2.
    for (int32_t n = 0; n < number.count; ++n) {
        // Each record has its own allocation, so growing the vector moves pointers and not whole
        // records.
        auto state = std::make_unique<DD_DEVICE_STATE>();
        std::memset(state.get(), 0, sizeof(*state));
        // Must follow the clearing, which would wipe the number and the caller id the driver is
        // asked with.
        state->device_number = n;
        state->caller_id = DD_CALLER_OSTREL;
        DWORD error = 0;
        if (control.Ask(DD_IOC_GET_DEVICE_STATE, state.get(), &error)) {
            devices.push_back(std::move(state));
            continue;
        }
        // No such device (removed, or leaving now).
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_DEVICE_REMOVED)
            throw Failure(Format("the driver refused the state of device %d (error %u)", n, error));
    }
    return devices;
}

// The adapters; none when the driver knows none.
std::unique_ptr<DD_ADAPTER_INFO> Adapters(Control& control) {
    auto info = std::make_unique<DD_ADAPTER_INFO>();
    std::memset(info.get(), 0, sizeof(*info));
    DWORD error = 0;
    if (!control.Ask(DD_IOC_GET_ADAPTER_INFO, info.get(), &error)) {
        // This error is taken to mean that there are no adapters, which gives an empty list; every
        // other one is a Failure.
        if (error != ERROR_INVALID_PARAMETER)
            throw Failure(Format("the driver refused the adapter list (error %u)", error));
        info->count = 0; // the driver answers "not found" while it has no adapter
    }
    // Callers index adapter[] up to count without a check of their own, so a count out of range is
    // turned into an empty list here.
    if (info->count < 0 || info->count > static_cast<int32_t>(DD_MAX_ADAPTERS))
        info->count = 0;
    return info;
}

// The name is both padded and cut to 16 characters, so that a long one does not push the later
// columns out of line under the heading in QueryDevice.
std::string PathRow(const DD_PATH_ENTRY& p, int32_t slot, bool last) {
    return Format("  %c%-4d %-16.16s %3d   %3u/%u/%u/%u    %-6s %-14s %10d %7d  %s\n", last ? '*' : ' ', slot,
                  Text(p.adapter_name).c_str(), p.adapter_index, p.address.PortNumber, p.address.PathId,
                  p.address.TargetId, p.address.Lun, PathStateName(p.state),
                  p.mode == DD_PATH_MODE_MANUAL_OFFLINE ? "Manual Offline" : "Normal", p.select_count,
                  p.error_total, p.non_preferred ? "non-preferred" : "preferred");
}

std::string QueryDevice(Control& control) {
    auto devices = Devices(control);
    std::string out = Format("%zu multipath disk(s)\n", devices.size());
    for (const auto& d : devices) {
        out += Format("\nDisk %d  %s  %.8s  serial %s  transport %s\n", d->device_number,
                      Text(d->nt_name).c_str(), Text(d->product_id).c_str(), Text(d->lun_id).c_str(),
                      TransportName(d->transport));
        out += Format("  policy %s, %d path(s), %d active; reservation %s\n", DdPolicyText(d->policy),
                      d->path_count, d->active_path_count, ReservationText(*d).c_str());
        out += "   Path Adapter          Index  Port/Bus/Tgt/Lun  State  Mode               Select  Errors  "
               "Controller\n";
        // The bound by DD_MAX_PATHS keeps the index within the limit whatever path_count says; the
        // line above prints path_count as reported. If last_path matches no slot, no row gets the
        // star.
        for (int32_t slot = 0; slot < d->path_count && slot < static_cast<int32_t>(DD_MAX_PATHS); ++slot)
            out += PathRow(d->path[slot], slot, slot == d->last_path);
    }
    // The star is explained only when there is a disk whose rows could carry it.
    if (!devices.empty())
        out += "\n* the path the policy chose last\n";
    return out;
}

std::string QueryAdapter(Control& control) {
    // Adapters and disks are asked for one after the other, so the adapter's own counts and the
    // paths listed below it may differ if something changes in between.
    auto info = Adapters(control);
    auto devices = Devices(control);
    std::string out = Format("%d adapter(s)\n", info->count);
    for (int32_t i = 0; i < info->count; ++i) {
        const DD_ADAPTER_ENTRY& a = info->adapter[i];
        out += Format("\nAdapter %d  %s  bus %s  state %s  mode %s\n", i, Text(a.name).c_str(),
                      BusTypeName(a.bus_type).c_str(), AdapterStateName(a.state),
                      a.mode == DD_ADAPTER_MODE_MANUAL_OFFLINE ? "Manual Offline" : "Active");
        out += Format("  %d path(s), %d active, %d selected, %d error(s)\n", a.path_count,
                      a.active_path_count, a.select_count, a.error_count);
        for (const auto& d : devices)
            for (int32_t slot = 0; slot < d->path_count && slot < static_cast<int32_t>(DD_MAX_PATHS);
                 ++slot) {
                const DD_PATH_ENTRY& p = d->path[slot];
                // A path belongs to the adapter whose position in the list equals its
                // adapter_index; a path that matches no listed adapter is not shown.
                if (p.adapter_index != i)
                    continue;
                out += Format("    Disk %-3d path %-3d %3u/%u/%u/%u  %s%s\n", d->device_number, slot,
                              p.address.PortNumber, p.address.PathId, p.address.TargetId, p.address.Lun,
                              PathStateName(p.state),
                              p.mode == DD_PATH_MODE_MANUAL_OFFLINE ? "  Manual Offline" : "");
            }
    }
    return out;
}

// The widths must stay equal to those in StatsHead. The two halves of an active pair take 6 + 1 +
// 6 = 13 characters, the width of the "Active R/W" heading.
std::string StatsRow(const std::string& name, const DD_IO_STATS& s) {
    return Format("%-14s %10u %10u %6u/%-6u %7u %12u %12u %6u/%-6u %8u\n", name.c_str(), s.total_read_io,
                  s.total_write_io, s.active_read_io, s.active_write_io, s.max_active_io, s.total_read_sector,
                  s.total_write_sector, s.active_read_sector, s.active_write_sector, s.max_active_sector);
}

std::string StatsHead(const char* first) {
    return Format("%-14s %10s %10s %13s %7s %12s %12s %13s %8s\n", first, "Reads", "Writes", "Active R/W",
                  "Max act", "Read sect", "Write sect", "Active R/W", "Max sect");
}

std::string QueryAdaptStats(Control& control) {
    auto info = Adapters(control);
    std::string out = Format("%d adapter(s); sectors are 512 bytes\n", info->count);
    if (info->count > 0)
        out += StatsHead("Adapter");
    for (int32_t i = 0; i < info->count; ++i) {
        DD_ADAPTER_STATS stats{};
        stats.adapter_index = i;
        // A refusal here gives up the whole table, unlike in QueryDevStats, which passes over a
        // disk that has left.
        control.AskOrFail(DD_IOC_GET_ADAPTER_STATS, &stats, "the statistics of an adapter");
        out += StatsRow(Format("%d %s", i, Text(info->adapter[i].name).c_str()), stats.stats);
    }
    return out;
}

std::string QueryDevStats(Control& control) {
    auto devices = Devices(control);
    std::string out = Format("%zu multipath disk(s); sectors are 512 bytes\n", devices.size());
    // Collects the rows of the second table while the first is being built, so one request per
    // disk serves both.
    std::string sizes;
    for (const auto& d : devices) {
        DD_DEVICE_STATS stats{};
        stats.device_number = d->device_number;
        DWORD error = 0;
        if (!control.Ask(DD_IOC_GET_DEVICE_STATS, &stats, &error)) {
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_DEVICE_REMOVED)
                continue; // left since it was listed
            throw Failure(
                Format("the driver refused the statistics of device %d (error %u)", d->device_number, error));
        }
        // sizes is still empty only before the first row, so the heading comes once, and not at
        // all if every listed disk has left.
        if (sizes.empty())
            out += StatsHead("Disk");
        // The product id is cut to 8 characters so that the label fits its 14-character column:
        // disk 12 takes at most 2 + 1 + 8 = 11.
        out += StatsRow(Format("%d %.8s", d->device_number, Text(stats.product_id).c_str()), stats.stats);
        // These widths match the spacing of the heading text below; change both together.
        sizes += Format("%-14d %10u %10u %10u %10u %10u\n", d->device_number, stats.size_histogram[0],
                        stats.size_histogram[1], stats.size_histogram[2], stats.size_histogram[3],
                        stats.size_histogram[4]);
    }
    // Joined directly and not through Format, whose buffer many disks could overrun and so lose
    // rows.
    if (!sizes.empty())
        out +=
            "\nRequests by size\nDisk                <=512B     <=4KiB    <=16KiB    <=64KiB     >64KiB\n" +
            sizes;
    return out;
}

} // namespace

// Returns 0 for a table or the help text, 1 for a Failure and 2 for wrong arguments. The usage
// goes to out when asked for and to err when the arguments are wrong.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, out);
        return 0;
    }
    if (args.size() != 2 || args[0] != "query") {
        std::fputs(kUsage, err);
        return 2;
    }
    using Query = std::string (*)(Control&);
    // The word is resolved before the device is opened, so a wrong one gets the usage text even
    // when no machine is running.
    Query query = args[1] == "adapter"      ? QueryAdapter
                  : args[1] == "device"     ? QueryDevice
                  : args[1] == "adaptstats" ? QueryAdaptStats
                  : args[1] == "devstats"   ? QueryDevStats
                                            : nullptr;
    if (query == nullptr) {
        std::fputs(kUsage, err);
        return 2;
    }
    try {
        // Inside the try because opening can throw as well; when a query throws, the handle is
        // closed before the message is printed.
        Control control;
        // The query returns its whole text first, so a failure halfway prints no partial table to
        // out.
        std::fputs(query(control).c_str(), out);
        return 0;
    } catch (const Failure& failure) {
        std::fprintf(err, "ostrel: %s\n", failure.what());
        return 1;
    }
}

} // namespace ostrel
