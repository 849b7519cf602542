// The error log: packets a driver allocates, fills and writes.  A written
// packet is read once, checked, kept as a record for the machine (its event
// log, and tests) and freed.  Runs at up to DISPATCH_LEVEL.
#include "io_internal.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

// Tracks each error log packet from allocation to its write or free, and turns written ones into
// records. IoAllocateErrorLogEntry enters the packet in the outstanding map with its size and a
// reference on its driver or device object. IoWriteErrorLogEntry and IoFreeErrorLogEntry both take
// it out through TakeOutstanding, so a packet can end only once. A write then copies everything it
// needs, frees the packet, drops the reference, stores the record and calls the sink. One mutex
// guards the map, the records and the sink.
struct Outstanding {
    UCHAR size;
    PVOID ioObject; // referenced until the packet is written or freed
};

struct ErrorLog {
    std::mutex mu;
    std::unordered_map<PVOID, Outstanding> outstanding;
    std::vector<simk::ErrorLogRecord> records;
    simk::ErrorLogSink sink;
};
ErrorLog& E() {
    // Never deleted, so the log stays usable while other static objects are destroyed at exit.
    static ErrorLog* log = new ErrorLog;
    return *log;
}

Outstanding TakeOutstanding(PVOID entry, const char* routine) {
    Lock lock(E().mu);
    auto it = E().outstanding.find(entry);
    if (it == E().outstanding.end()) {
        // Released first, so that a failure handler may call back into the log without blocking on
        // this mutex.
        lock.unlock();
        VerifierFailure(std::string(routine) + " of " + Hex(entry) +
                        ", which is not an error log entry (written or freed already?)");
    }
    Outstanding packet = it->second;
    // Lookup and removal share one lock hold, so of two threads ending the same packet only one
    // gets it.
    E().outstanding.erase(it);
    return packet;
}

// Reads the packet into a record; a packet whose counts point outside it
// stops the machine, as it would corrupt a real log.
simk::ErrorLogRecord ReadPacket(const IO_ERROR_LOG_PACKET* packet, size_t size) {
    simk::ErrorLogRecord record;
    const size_t dumpStart = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    if (dumpStart + packet->DumpDataSize > size)
        VerifierFailure("IoWriteErrorLogEntry: DumpDataSize " + std::to_string(packet->DumpDataSize) +
                        " runs past the end of the " + std::to_string(size) + "-byte packet");
    // The offset matters only when there are strings. It may equal the end of the dump data but
    // must lie before the end of the packet.
    if (packet->NumberOfStrings != 0 &&
        (packet->StringOffset < dumpStart + packet->DumpDataSize || packet->StringOffset >= size))
        VerifierFailure("IoWriteErrorLogEntry: StringOffset " + std::to_string(packet->StringOffset) +
                        " is not between the dump data and the end of the " + std::to_string(size) +
                        "-byte packet");
    record.majorFunctionCode = packet->MajorFunctionCode;
    record.retryCount = packet->RetryCount;
    record.eventCategory = packet->EventCategory;
    record.errorCode = packet->ErrorCode;
    record.uniqueErrorValue = packet->UniqueErrorValue;
    record.finalStatus = packet->FinalStatus;
    record.sequenceNumber = packet->SequenceNumber;
    record.ioControlCode = packet->IoControlCode;
    record.deviceOffset = packet->DeviceOffset.QuadPart;
    const auto* bytes = (const UCHAR*)packet;
    record.dumpData.assign(bytes + dumpStart, bytes + dumpStart + packet->DumpDataSize);
    size_t at = packet->StringOffset;
    // Strings lie back to back: `at` carries on after each NUL. If the last four bytes hold two
    // characters and no NUL, the third read fails the bounds check.
    for (USHORT i = 0; i < packet->NumberOfStrings; ++i) {
        std::u16string text;
        for (;;) {
            if (at + sizeof(WCHAR) > size)
                VerifierFailure("IoWriteErrorLogEntry: string " + std::to_string(i + 1) + " of " +
                                std::to_string(packet->NumberOfStrings) + " runs past the end of the packet");
            WCHAR c;
            // Copied bytewise because StringOffset may be odd, which would misalign a direct WCHAR
            // read.
            std::memcpy(&c, bytes + at, sizeof c);
            at += sizeof c;
            if (c == 0)
                break;
            text += c;
        }
        record.strings.push_back(text);
    }
    return record;
}

} // namespace

namespace simk::detail {

std::string ErrorLogLeakReport() {
    std::lock_guard<std::mutex> guard(E().mu);
    std::string report;
    for (auto& [entry, packet] : E().outstanding)
        report += "error log entry " + Hex(entry) + " neither written nor freed\n";
    return report;
}

void ResetErrorLog() {
    std::lock_guard<std::mutex> guard(E().mu);
    // Only the bookkeeping is dropped here; no packet is freed and no object dereferenced.
    E().outstanding.clear();
    E().records.clear();
    E().sink = nullptr;
}

} // namespace simk::detail

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    VerifyAtMostDispatch("IoAllocateErrorLogEntry");
    if (IoObject == NULL)
        VerifierFailure("IoAllocateErrorLogEntry for a NULL object; it takes a driver or device object");
    POBJECT_TYPE type = ObTypeOf(IoObject);
    if (type != *IoDriverObjectType && type != *IoDeviceObjectType)
        VerifierFailure("IoAllocateErrorLogEntry for " + Hex(IoObject) + ", a " + type->Name +
                        " object; it takes a driver or device object");
    // Too large a size is an ordinary failure the driver must handle, while one too small for the
    // packet stops the machine.
    if (EntrySize > ERROR_LOG_MAXIMUM_SIZE)
        return NULL;
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET))
        VerifierFailure("IoAllocateErrorLogEntry of " + std::to_string(EntrySize) +
                        " bytes, less than the packet itself (" +
                        std::to_string(sizeof(IO_ERROR_LOG_PACKET)) + ")");
    PVOID entry = ExAllocatePoolWithTag(NonPagedPool, EntrySize, simk::ERROR_LOG_TAG);
    if (entry == NULL)
        return NULL;
    // Zeroed counts mean that a driver which sets no dump data or strings passes the checks in
    // ReadPacket.
    std::memset(entry, 0, EntrySize);
    ObReferenceObject(IoObject);
    std::lock_guard<std::mutex> guard(E().mu);
    E().outstanding[entry] = Outstanding{EntrySize, IoObject};
    return entry;
}

VOID IoWriteErrorLogEntry(PVOID ElEntry) {
    VerifyAtMostDispatch("IoWriteErrorLogEntry");
    Outstanding packet = TakeOutstanding(ElEntry, "IoWriteErrorLogEntry");
    // The size comes from the allocation's entry, not from the packet, which the driver may have
    // filled wrongly.
    simk::ErrorLogRecord record = ReadPacket((const IO_ERROR_LOG_PACKET*)ElEntry, packet.size);
    PDRIVER_OBJECT driver;
    if (ObTypeOf(packet.ioObject) == *IoDeviceObjectType) {
        auto device = (PDEVICE_OBJECT)packet.ioObject;
        record.device = ((DevicePrivate*)device->DeviceObjectExtension)->name;
        driver = device->DriverObject;
    } else {
        driver = (PDRIVER_OBJECT)packet.ioObject;
    }
    record.source = ((DriverPrivate*)driver->DriverSection)->service;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    record.time = now.QuadPart;
    // Packet and object are let go only now: the record holds copies of the contents and names,
    // and this reference may be the object's last.
    ExFreePoolWithTag(ElEntry, simk::ERROR_LOG_TAG);
    ObDereferenceObject(packet.ioObject);
    simk::ErrorLogSink sink;
    {
        std::lock_guard<std::mutex> guard(E().mu);
        E().records.push_back(record);
        // Copied under the lock but called after it, so a sink may itself call TakeErrorLog or
        // SetErrorLogSink.
        sink = E().sink;
    }
    if (sink)
        sink(record);
}

VOID IoFreeErrorLogEntry(PVOID ElEntry) {
    VerifyAtMostDispatch("IoFreeErrorLogEntry");
    // The contents are not examined, so a half-filled packet can be freed.
    Outstanding packet = TakeOutstanding(ElEntry, "IoFreeErrorLogEntry");
    ExFreePoolWithTag(ElEntry, simk::ERROR_LOG_TAG);
    ObDereferenceObject(packet.ioObject);
}

namespace simk {

std::vector<ErrorLogRecord> TakeErrorLog() {
    std::lock_guard<std::mutex> guard(E().mu);
    std::vector<ErrorLogRecord> records;
    // The swap empties the log in the same step, so each record is handed out once.
    records.swap(E().records);
    return records;
}

void SetErrorLogSink(ErrorLogSink sink) {
    std::lock_guard<std::mutex> guard(E().mu);
    E().sink = std::move(sink);
}

} // namespace simk
