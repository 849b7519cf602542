// Helpers of the port tests: a machine with the default storage behind a started port, SRBs sent in IRPs
// the test owns, buffered IOCTLs, and CDB and pass-through builders.
//
//  local host                              array "korval": controllers A (A0, A1) and B (B0, B1)
//    fc0    (FC,    port 2) -- A0, B0, X0  array "other":  controller X (X0)
//    iscsi0 (iSCSI, port 3) -- A1, B1
#pragma once

#include "scsi_port.h"

#include <ntddstor.h>
#include <simkernel.h>
#include <srb.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace simport::testing {

using Bytes = std::vector<uint8_t>;
using simstor::PathId;

inline Bytes Read10(uint32_t lba, uint16_t blocks) {
    return {SCSIOP_READ,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

inline Bytes Write10(uint32_t lba, uint16_t blocks) {
    Bytes c = Read10(lba, blocks);
    c[0] = SCSIOP_WRITE;
    return c;
}

inline Bytes Inquiry(uint8_t allocation, bool evpd = false, uint8_t page = 0) {
    return {SCSIOP_INQUIRY, static_cast<uint8_t>(evpd ? 1 : 0), page, 0, allocation, 0};
}

inline Bytes TestUnitReady() {
    return Bytes(6, 0);
}

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    }
    return b;
}

// What a request's IRP carries as its information before the port completes it.
constexpr ULONG_PTR kPoisonedInformation = 0xDEADBEEF;

// One SRB in an IRP the test allocated; the completion routine records how it ended and keeps the IRP.
struct ScsiRequest {
    SCSI_REQUEST_BLOCK srb{};
    Bytes data;
    std::array<uint8_t, 32> sense{};
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING; // by IoCallDriver
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING; // IoStatus.Status at completion
    ULONG_PTR information = 0;        // IoStatus.Information at completion
    KIRQL completionIrql = PASSIVE_LEVEL;
    std::thread::id completionThread;
    bool completedInsideCall = false;
    std::atomic<bool> calling{false};

    ~ScsiRequest() {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }

    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* r = static_cast<ScsiRequest*>(context);
        r->status = irp->IoStatus.Status;
        r->information = irp->IoStatus.Information;
        r->completionIrql = KeGetCurrentIrql();
        r->completionThread = std::this_thread::get_id();
        r->completedInsideCall = r->calling.load();
        r->done = true;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    uint8_t SrbStatus() const { return srb.SrbStatus; }
    Bytes Sense() const { return Bytes(sense.begin(), sense.begin() + srb.SenseInfoBufferLength); }
    Bytes Data() const { return Bytes(data.begin(), data.begin() + srb.DataTransferLength); }
};

// The result of a buffered IOCTL sent and waited for.
struct IoctlResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    Bytes out;
};

class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        simk::Start();
        simstor::StorageOptions o = StorageOptions();
        o.clock = KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(Topology(), std::move(o));
        port_ = std::make_unique<ScsiPort>(*storage_, Options());
        ASSERT_EQ(port_->Start(), STATUS_SUCCESS);
    }

    void TearDown() override {
        if (port_) {
            port_->SetPathListener(nullptr, false); // tests' listeners capture their locals
            port_->Stop();
        }
        port_.reset();
        storage_.reset();
        simk::Settle();
        EXPECT_EQ(simk::LeakReport(), "");
        EXPECT_EQ(simk::IoLeakReport(), "");
        simk::Stop();
    }

    virtual simstor::Topology Topology() const { return simstor::Topology::Default(); }
    virtual simstor::StorageOptions StorageOptions() const { return {}; }
    virtual PortOptions Options() const { return {}; }

    simstor::Storage& storage() { return *storage_; }
    ScsiPort& port() { return *port_; }

    uint32_t Lun(std::string_view name) const { return storage_->topology().FindLun(name).value(); }
    uint32_t Hba(std::string_view name) const { return storage_->topology().FindHba(name).value(); }
    PathId P(std::string_view hba, std::string_view targetPort, std::string_view lun) const {
        auto id = storage_->FindPath(hba, targetPort, lun);
        EXPECT_TRUE(id.has_value()) << hba << "/" << targetPort << "/" << lun;
        return id.value_or(0);
    }
    PDEVICE_OBJECT Dev(PathId path) const { return port_->PathDevice(path); }
    PDEVICE_OBJECT Dev(std::string_view hba, std::string_view targetPort, std::string_view lun) const {
        return Dev(P(hba, targetPort, lun));
    }

    // Sends an SRB for `cdb` down `device`. A data-in command gets a buffer of `length` bytes poisoned
    // with 0xEE; a data-out command sends `out`.
    std::unique_ptr<ScsiRequest> Srb(PDEVICE_OBJECT device, const Bytes& cdb, ULONG flags, size_t length = 0,
                                     const Bytes& out = {}, UCHAR senseLength = 18,
                                     UCHAR function = SRB_FUNCTION_EXECUTE_SCSI) {
        auto r = std::make_unique<ScsiRequest>();
        r->data = (flags & SRB_FLAGS_DATA_OUT) ? out : Bytes(length, 0xEE);
        SCSI_REQUEST_BLOCK& srb = r->srb;
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.Function = function;
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb.Cdb);
        srb.SrbFlags = flags;
        srb.DataTransferLength = static_cast<ULONG>(r->data.size());
        srb.DataBuffer = r->data.empty() ? nullptr : r->data.data();
        srb.SenseInfoBuffer = senseLength ? r->sense.data() : nullptr;
        srb.SenseInfoBufferLength = senseLength;
        srb.TimeOutValue = 10;
        r->irp = IoAllocateIrp(device->StackSize, FALSE);
        r->irp->IoStatus.Information = kPoisonedInformation; // the port must write its own
        srb.OriginalRequest = r->irp;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &srb;
        IoSetCompletionRoutine(r->irp, ScsiRequest::OnComplete, r.get(), TRUE, TRUE, TRUE);
        r->calling = true;
        r->returned = IoCallDriver(device, r->irp);
        r->calling = false;
        return r;
    }
    std::unique_ptr<ScsiRequest> ReadSrb(PDEVICE_OBJECT device, uint32_t lba, uint16_t blocks,
                                         ULONG flags = 0) {
        return Srb(device, Read10(lba, blocks), SRB_FLAGS_DATA_IN | flags, blocks * 512u);
    }
    std::unique_ptr<ScsiRequest> WriteSrb(PDEVICE_OBJECT device, uint32_t lba, const Bytes& data,
                                          ULONG flags = 0) {
        return Srb(device, Write10(lba, static_cast<uint16_t>(data.size() / 512)), SRB_FLAGS_DATA_OUT | flags,
                   0, data);
    }
    std::unique_ptr<ScsiRequest> Function(PDEVICE_OBJECT device, UCHAR function) {
        return Srb(device, Bytes{0}, 0, 0, {}, 0, function);
    }

    // Sends a buffered IOCTL and waits for it; `out` is the output buffer's size.
    IoctlResult Ioctl(PDEVICE_OBJECT device, ULONG code, const Bytes& in, size_t out) {
        IoctlResult result;
        result.out.assign(out, 0xEE);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        Bytes input = in;
        PIRP irp = IoBuildDeviceIoControlRequest(
            code, device, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
            result.out.empty() ? nullptr : result.out.data(), static_cast<ULONG>(out), FALSE, &event, &iosb);
        EXPECT_NE(irp, nullptr);
        if (irp == nullptr) {
            return result;
        }
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        EXPECT_EQ(status, iosb.Status);
        result.status = iosb.Status;
        result.information = iosb.Information;
        return result;
    }

    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<ScsiPort> port_;
};

// A pass-through block as the driver sends it: the header, padding, 32 bytes of sense at 64, data at 96.
struct PassThroughBlock {
    static constexpr size_t kSenseAt = 64;
    static constexpr size_t kDataAt = 96;
    Bytes bytes;

    PassThroughBlock(const Bytes& cdb, UCHAR dataIn, ULONG length, UCHAR senseLength = 32)
        : bytes(kDataAt + length, 0) {
        SCSI_PASS_THROUGH& h = header();
        h.Length = sizeof(SCSI_PASS_THROUGH);
        h.CdbLength = static_cast<UCHAR>(cdb.size());
        h.SenseInfoLength = senseLength;
        h.DataIn = dataIn;
        h.DataTransferLength = length;
        h.TimeOutValue = 20;
        h.DataBufferOffset = kDataAt;
        h.SenseInfoOffset = kSenseAt;
        std::copy(cdb.begin(), cdb.end(), h.Cdb);
    }
    SCSI_PASS_THROUGH& header() { return *reinterpret_cast<SCSI_PASS_THROUGH*>(bytes.data()); }
    const SCSI_PASS_THROUGH& header() const {
        return *reinterpret_cast<const SCSI_PASS_THROUGH*>(bytes.data());
    }
    uint8_t* data() { return bytes.data() + kDataAt; }
};

inline ULONG U32(const Bytes& b, size_t at) {
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

inline USHORT U16(const Bytes& b, size_t at) {
    USHORT v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Sends one SRB in an IRP of its own and waits for it; `atOnce`, when given,
// tells whether it completed inside IoCallDriver.
inline NTSTATUS SendAndWait(PDEVICE_OBJECT device, SCSI_REQUEST_BLOCK* srb, bool* atOnce) {
    struct Waiter {
        KEVENT event;
        static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
            KeSetEvent(&static_cast<Waiter*>(context)->event, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    } w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    IoSetCompletionRoutine(irp, Waiter::OnComplete, &w, TRUE, TRUE, TRUE);
    const bool pending = IoCallDriver(device, irp) == STATUS_PENDING;
    if (atOnce != nullptr)
        *atOnce = !pending;
    if (pending)
        KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Writes one block of `out` at `lba` through `device` and reads it back; the
// failures: a request that failed, or that ended outside IoCallDriver when
// `atOnce` asks it to end inside, and a read that differs from what was written.
inline int WriteAndReadBack(PDEVICE_OBJECT device, uint32_t lba, const Bytes& out, bool atOnce) {
    int failures = 0;
    Bytes written = out;
    Bytes in(out.size(), 0);
    for (const Bytes& cdb : {Write10(lba, 1), Read10(lba, 1)}) {
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb.Cdb);
        const bool write = cdb[0] == SCSIOP_WRITE;
        srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataBuffer = write ? written.data() : in.data();
        srb.DataTransferLength = static_cast<ULONG>(in.size());
        bool endedInside = false;
        if (SendAndWait(device, &srb, &endedInside) != STATUS_SUCCESS || (atOnce && !endedInside))
            ++failures;
    }
    if (in != out)
        ++failures;
    return failures;
}

// Waits for each system thread to end and closes its handle.
inline void JoinSystemThreads(const std::vector<HANDLE>& threads) {
    for (HANDLE h : threads) {
        PVOID thread = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        ZwClose(h);
    }
}

} // namespace simport::testing
