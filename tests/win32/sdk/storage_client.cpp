// The C++ counterpart of storage_client.c: a disk tool of the kind written
// in C++ against the Windows SDK, built against the installed SDK with
// nothing but -lostrelwin32. Same usage: storage_client DRIVE STEP...
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <scsi.h>
#include <strsafe.h>
#include <intsafe.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shared by the steps that talk to the device. main opens it before the first step runs and closes
// it after the last, so the helpers use it without checking it.
HANDLE drive = INVALID_HANDLE_VALUE;
// Filled in by Adapter and read by Misaligned. Zero means either that no adapter query has run yet
// or that the adapter asks for no alignment.
DWORD alignmentMask = 0;

// Memory from LocalAlloc, and text that FormatMessage allocates, must go back through LocalFree,
// so the default delete of unique_ptr would be wrong here.
struct LocalDeleter {
    void operator()(void* block) const { LocalFree(block); }
};
template <typename T> using LocalPtr = std::unique_ptr<T, LocalDeleter>;

// Pages from VirtualAlloc: aligned for any adapter.
struct Pages {
    // A fresh page arrives zero-filled, so bytes that a transfer never reached read as zero. No
    // step moves more than 255 bytes, well inside the 4096.
    BYTE* data = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // MEM_RELEASE demands a size of 0 and frees the whole reservation.
    ~Pages() { VirtualFree(data, 0, MEM_RELEASE); }
};

std::string LastErrorText() {
    // Taken before anything else, because the calls below may overwrite the thread's last error.
    const DWORD error = GetLastError();
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                       FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // Owns the buffer FormatMessageA allocated. If the lookup failed, text is still null, the
    // deleter is not run and the line shows only the number.
    LocalPtr<char> owned(text);
    char line[300];
    StringCbPrintfA(line, sizeof line, "error %lu %s", static_cast<unsigned long>(error), text ? text : "");
    // System messages end in CR LF. Cutting at the first of either keeps each report on one line.
    line[std::strcspn(line, "\r\n")] = '\0';
    return line;
}

// Reads a descriptor whose full length only the driver knows: the first call fetches just the
// header, the second asks again with a buffer of the size the header gave. Returns null if either
// call or the allocation fails, and callers must test for that before reading a field.
template <typename Descriptor> LocalPtr<Descriptor> Query(STORAGE_PROPERTY_ID id) {
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DESCRIPTOR_HEADER header = {};
    DWORD returned = 0;
    // A size smaller than the header itself cannot describe a usable descriptor, so it counts as
    // failure.
    if (!DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header,
                         &returned, nullptr) ||
        header.Size < sizeof header)
        return nullptr;
    LocalPtr<Descriptor> whole(static_cast<Descriptor*>(LocalAlloc(LPTR, header.Size)));
    if (!whole || !DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, whole.get(),
                                   header.Size, &returned, nullptr))
        return nullptr;
    return whole;
}

// Two independent choices: the old or the _EX record, and data carried inside the request block or
// reached through a pointer to the caller's memory.
enum class Form { Buffered, Direct, Ex, DirectEx };

struct Outcome {
    bool sent = false;
    // Starts at a value other than good, so an Outcome that was never filled in does not pass for
    // success.
    UCHAR status = 0xFF;
    DWORD moved = 0;
    SENSE_DATA sense = {};
};

// One command through one form; data (length bytes) in or out.
Outcome Send(Form form, const CDB& cdb, UCHAR cdbLength, bool in, BYTE* data, DWORD length) {
    Outcome outcome;
    DWORD returned = 0;
    const DWORD senseRoom = sizeof(SENSE_DATA);
    if (form == Form::Buffered || form == Form::Direct) {
        // The record, then the sense, then (buffered) the data.
        const DWORD senseAt = sizeof(SCSI_PASS_THROUGH) + 8;
        const DWORD dataAt = senseAt + senseRoom + 6;
        // The vector zeroes the block, so fields not set below go to the driver as 0. The direct
        // form needs no room for data here.
        std::vector<BYTE> block(dataAt + (form == Form::Buffered ? length : 0));
        auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(block.data());
        spt->Length = sizeof(SCSI_PASS_THROUGH);
        spt->CdbLength = cdbLength;
        spt->SenseInfoLength = static_cast<UCHAR>(senseRoom);
        spt->DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
        spt->DataTransferLength = length;
        spt->TimeOutValue = 10;
        spt->SenseInfoOffset = senseAt;
        // The record's Cdb array holds 16 bytes, so cdbLength must not exceed that. The callers
        // pass 6 or 10.
        std::memcpy(spt->Cdb, cdb.AsByte, cdbLength);
        if (form == Form::Buffered) {
            spt->DataBufferOffset = dataAt;
            if (!in)
                std::memcpy(block.data() + dataAt, data, length);
        } else {
            // The direct record matches the buffered one up to this field, which holds a pointer
            // in place of an offset, so the fields already set through spt stay valid.
            reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(spt)->DataBuffer = data;
        }
        const DWORD code = form == Form::Buffered ? IOCTL_SCSI_PASS_THROUGH : IOCTL_SCSI_PASS_THROUGH_DIRECT;
        // The same block is input and output: the driver writes status, transferred length and
        // sense back into it, which is why the results are read from spt afterwards. A true result
        // means only that the request was carried out; the device may still have refused the
        // command.
        outcome.sent = DeviceIoControl(drive, code, block.data(), static_cast<DWORD>(block.size()),
                                       block.data(), static_cast<DWORD>(block.size()), &returned, nullptr);
        outcome.status = spt->ScsiStatus;
        outcome.moved = spt->DataTransferLength;
        std::memcpy(&outcome.sense, block.data() + senseAt, senseRoom);
        // Only buffered input needs copying out, since the direct form has already written to the
        // caller's memory.
        if (outcome.sent && in && form == Form::Buffered)
            std::memcpy(data, block.data() + dataAt, length);
        return outcome;
    }
    // The _EX forms: record, address, sense, then (buffered) the data.
    const DWORD addressAt = sizeof(SCSI_PASS_THROUGH_EX) + 16;
    const DWORD senseAt = addressAt + sizeof(STOR_ADDR_BTL8);
    const DWORD dataAt = senseAt + 32;
    std::vector<BYTE> block(dataAt + (form == Form::Ex ? length : 0));
    auto* spt = reinterpret_cast<SCSI_PASS_THROUGH_EX*>(block.data());
    spt->Length = sizeof(SCSI_PASS_THROUGH_EX);
    spt->CdbLength = cdbLength;
    spt->StorAddressLength = sizeof(STOR_ADDR_BTL8);
    spt->StorAddressOffset = addressAt;
    spt->SenseInfoLength = static_cast<UCHAR>(senseRoom);
    spt->SenseInfoOffset = senseAt;
    // The _EX record has separate lengths and buffers for each direction. Only the pair matching
    // this choice is filled in below, and the other stays zero.
    spt->DataDirection = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    spt->TimeOutValue = 10;
    (in ? spt->DataInTransferLength : spt->DataOutTransferLength) = length;
    // Path, target and LUN keep the zeros from the vector.
    auto* address = reinterpret_cast<STOR_ADDR_BTL8*>(block.data() + addressAt);
    address->Type = STOR_ADDRESS_TYPE_BTL8;
    address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    std::memcpy(spt->Cdb, cdb.AsByte, cdbLength);
    if (form == Form::Ex) {
        (in ? spt->DataInBufferOffset : spt->DataOutBufferOffset) = dataAt;
        if (!in)
            std::memcpy(block.data() + dataAt, data, length);
    } else {
        // As with the older pair, the two _EX records differ in the buffer fields, so only those
        // are set through the direct type.
        auto* direct = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT_EX*>(spt);
        (in ? direct->DataInBuffer : direct->DataOutBuffer) = data;
    }
    const DWORD code = form == Form::Ex ? IOCTL_SCSI_PASS_THROUGH_EX : IOCTL_SCSI_PASS_THROUGH_DIRECT_EX;
    outcome.sent = DeviceIoControl(drive, code, block.data(), static_cast<DWORD>(block.size()), block.data(),
                                   static_cast<DWORD>(block.size()), &returned, nullptr);
    outcome.status = spt->ScsiStatus;
    outcome.moved = in ? spt->DataInTransferLength : spt->DataOutTransferLength;
    std::memcpy(&outcome.sense, block.data() + senseAt, senseRoom);
    if (outcome.sent && in && form == Form::Ex)
        std::memcpy(data, block.data() + dataAt, length);
    return outcome;
}

// Hands its verdict back so that a step can print its line and return in one expression.
bool Report(const std::string& step, bool good, const std::string& detail) {
    std::printf("%s: %s %s\n", step.c_str(), good ? "ok" : "FAILED", detail.c_str());
    return good;
}

// Prints only on failure, leaving a successful step to print its own line. The order matters: when
// the call failed, status may be the zero the block began with, which equals SCSISTAT_GOOD. A
// refused command might show as "status 0x02, sense 5/20", the sense key followed by the
// additional code.
bool Check(const std::string& step, const Outcome& outcome) {
    if (!outcome.sent)
        return Report(step, false, LastErrorText());
    if (outcome.status != SCSISTAT_GOOD) {
        char detail[64];
        StringCbPrintfA(detail, sizeof detail, "status 0x%02x, sense %x/%02x", outcome.status,
                        outcome.sense.SenseKey, outcome.sense.AdditionalSenseCode);
        return Report(step, false, detail);
    }
    return true;
}

bool Adapter(const std::string& step) {
    auto adapter = Query<STORAGE_ADAPTER_DESCRIPTOR>(StorageAdapterProperty);
    if (!adapter)
        return Report(step, false, LastErrorText());
    // Kept for Misaligned, which needs to know whether the adapter restricts buffer addresses.
    alignmentMask = adapter->AlignmentMask;
    return Report(step, adapter->MaximumTransferLength > 0,
                  "mask " + std::to_string(adapter->AlignmentMask) + ", srb type " +
                      std::to_string(adapter->SrbType));
}

bool Alignment(const std::string& step) {
    auto alignment = Query<STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR>(StorageAccessAlignmentProperty);
    if (!alignment)
        return Report(step, false, LastErrorText());
    return Report(step, alignment->BytesPerLogicalSector >= 512,
                  "logical " + std::to_string(alignment->BytesPerLogicalSector));
}

bool Device(const std::string& step) {
    auto device = Query<STORAGE_DEVICE_DESCRIPTOR>(StorageDeviceProperty);
    if (!device)
        return Report(step, false, LastErrorText());
    return Report(step, device->DeviceType == DIRECT_ACCESS_DEVICE, "bus " + std::to_string(device->BusType));
}

bool Inquiry(const std::string& step, Form form) {
    Pages pages;
    CDB cdb = {};
    cdb.CDB6INQUIRY3.OperationCode = SCSIOP_INQUIRY;
    cdb.CDB6INQUIRY3.AllocationLength = INQUIRYDATABUFFERSIZE;
    Outcome outcome = Send(form, cdb, CDB6GENERIC_LENGTH, true, pages.data, INQUIRYDATABUFFERSIZE);
    if (!Check(step, outcome))
        return false;
    const auto* inquiry = reinterpret_cast<const INQUIRYDATA*>(pages.data);
    // VendorId is a fixed field of 8 characters with no terminator, so the length is given
    // explicitly.
    return Report(step, inquiry->DeviceType == DIRECT_ACCESS_DEVICE && outcome.moved >= 8,
                  std::string(reinterpret_cast<const char*>(inquiry->VendorId), 8));
}

bool ModeSense(const std::string& step, Form form) {
    Pages pages;
    CDB cdb = {};
    cdb.MODE_SENSE10.OperationCode = SCSIOP_MODE_SENSE10;
    cdb.MODE_SENSE10.PageCode = MODE_PAGE_CACHING;
    // The allocation length is two bytes, high byte first, so 255 goes in the second and matches
    // the length passed to Send.
    cdb.MODE_SENSE10.AllocationLength[1] = 255;
    Outcome outcome = Send(form, cdb, CDB10GENERIC_LENGTH, true, pages.data, 255);
    if (!Check(step, outcome))
        return false;
    const auto* header = reinterpret_cast<const MODE_PARAMETER_HEADER10*>(pages.data);
    // The page follows the header and any block descriptors, whose length is also stored high byte
    // first. Bytes 0 and 8 give a length of 8, so with the 8-byte header the page starts at offset
    // 16.
    const BYTE* page = pages.data + sizeof *header +
                       (header->BlockDescriptorLength[0] << 8 | header->BlockDescriptorLength[1]);
    // The top two bits of the first byte are flags, not part of the page code: 0x88 & 0x3F gives
    // 0x08, the caching page.
    return Report(step, (page[0] & 0x3F) == MODE_PAGE_CACHING, "caching page");
}

// Passes when the request is refused: a direct transfer to an address that breaks the adapter's
// mask must fail with ERROR_INVALID_PARAMETER. With a mask of 0 there is nothing to violate, and
// the step reports failure.
bool Misaligned(const std::string& step, Form form) {
    // Fetches the mask if no earlier step did, which also prints an "adapter" line.
    if (alignmentMask == 0 && !Adapter("adapter"))
        return false;
    Pages pages;
    CDB cdb = {};
    cdb.CDB6INQUIRY3.OperationCode = SCSIOP_INQUIRY;
    cdb.CDB6INQUIRY3.AllocationLength = INQUIRYDATABUFFERSIZE;
    // The page start has all its low bits clear, so adding 1 sets bit 0. Against a mask of 3, for
    // example, the address leaves 1 and is misaligned.
    Outcome outcome = Send(form, cdb, CDB6GENERIC_LENGTH, true, pages.data + 1, INQUIRYDATABUFFERSIZE);
    return Report(step, alignmentMask != 0 && !outcome.sent && GetLastError() == ERROR_INVALID_PARAMETER,
                  outcome.sent ? "accepted" : LastErrorText());
}

// Writes a pattern to the device's buffer and reads it back through the same form. Separate pages
// for the two directions keep the comparison from matching the pattern against itself.
bool Buffer(const std::string& step, Form form) {
    Pages out, in;
    const DWORD length = 128;
    for (DWORD i = 0; i < length; ++i)
        out.data[i] = static_cast<BYTE>(0xFF - i);
    CDB cdb = {};
    cdb.WRITE_BUFFER_10.OperationCode = SCSIOP_WRITE_BUFFER;
    cdb.WRITE_BUFFER_10.Mode = WRITE_BUFFER_MODE_DATA;
    // The last of three length bytes, high byte first; 128 fits in it alone.
    cdb.WRITE_BUFFER_10.ParameterListLength[2] = length;
    if (!Check(step, Send(form, cdb, CDB10GENERIC_LENGTH, false, out.data, length)))
        return false;
    // Clears the write command's fields before the union is reused for the read.
    cdb = CDB{};
    cdb.READ_BUFFER_10.OperationCode = SCSIOP_READ_BUFFER;
    cdb.READ_BUFFER_10.Mode = READ_BUFFER_MODE_DATA;
    cdb.READ_BUFFER_10.AllocationLength[2] = length;
    Outcome outcome = Send(form, cdb, CDB10GENERIC_LENGTH, true, in.data, length);
    if (!Check(step, outcome))
        return false;
    return Report(step, outcome.moved == length && std::memcmp(in.data, out.data, length) == 0, "read back");
}

bool Arithmetic(const std::string& step) {
    ULONG narrow = 1;
    DWORD sum = 0;
    // 0x100000000 is one more than 32 bits can hold, so the conversion has to report overflow,
    // while 1 + 2 must add normally. The drive is not used.
    bool good = ULongLongToULong(0x100000000ull, &narrow) == INTSAFE_E_ARITHMETIC_OVERFLOW && narrow == 0 &&
                DWordAdd(1, 2, &sum) == S_OK && sum == 3;
    return Report(step, good, "");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DRIVE STEP...\n", argv[0]);
        return 2;
    }
    // Pass-through requests need both read and write access. Without FILE_FLAG_OVERLAPPED the
    // handle is synchronous, which lets every DeviceIoControl call pass a null OVERLAPPED.
    drive = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (drive == INVALID_HANDLE_VALUE) {
        Report("open", false, LastErrorText());
        return 1;
    }
    struct Named {
        const char* name;
        Form form;
        bool (*run)(const std::string&, Form);
    };
    // Each row ties a step name to a function and the form it runs with, so supporting another
    // form of a step takes only a new row.
    const Named formed[] = {
        {"inquiry", Form::Buffered, Inquiry},     {"inquiry-direct", Form::Direct, Inquiry},
        {"inquiry-ex", Form::Ex, Inquiry},        {"inquiry-direct-ex", Form::DirectEx, Inquiry},
        {"modesense", Form::Buffered, ModeSense}, {"modesense-direct", Form::Direct, ModeSense},
        {"modesense-ex", Form::Ex, ModeSense},    {"modesense-direct-ex", Form::DirectEx, ModeSense},
        {"misaligned", Form::Direct, Misaligned}, {"misaligned-ex", Form::DirectEx, Misaligned},
        {"buffer", Form::Buffered, Buffer},       {"buffer-direct", Form::Direct, Buffer},
    };
    bool good = true;
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        bool found = false, result = false;
        for (const Named& named : formed) {
            if (step == named.name) {
                found = true;
                result = named.run(step, named.form);
            }
        }
        // These steps take no Form, so they are dispatched outside the table.
        if (step == "adapter" || step == "alignment" || step == "device" || step == "arithmetic") {
            found = true;
            result = step == "adapter"     ? Adapter(step)
                     : step == "alignment" ? Alignment(step)
                     : step == "device"    ? Device(step)
                                           : Arithmetic(step);
        }
        if (!found)
            result = Report(step, false, "no such step");
        // The step has already run by this point, so one failure does not stop later steps; it
        // only makes the exit code 1. Usage errors return 2.
        good = result && good;
    }
    CloseHandle(drive);
    return good ? 0 : 1;
}
