// The control device as a user-mode program reaches it: a loopback client
// that opens "\??\Ostrel" and sends device-control requests as the I/O
// manager builds them for a buffered call from user mode (system buffer of
// max(in, out) bytes with the input copied in, output copied back for
// Information bytes on success; no system buffer for the other methods).
#pragma once

#include "mpio_fixture.h"

#include <cstring>
#include <vector>

#include "control.h"

namespace driver_test {

struct ControlReply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> out; // the caller's output buffer after the call
};

class ControlClient {
public:
    ControlClient() = default;
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    ~ControlClient() { Close(); }

    NTSTATUS Open() {
        NTSTATUS status = simk::OpenDeviceHandle(u"\\??\\Ostrel", FILE_READ_DATA | FILE_WRITE_DATA, &handle_);
        if (!NT_SUCCESS(status))
            return status;
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(handle_, 0, *IoFileObjectType, KernelMode, &object, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        file_ = static_cast<PFILE_OBJECT>(object);
        device_ = IoGetRelatedDeviceObject(file_);
        return STATUS_SUCCESS;
    }

    void Close() {
        if (file_ != nullptr)
            ObDereferenceObject(file_);
        file_ = nullptr;
        if (handle_ != nullptr)
            ZwClose(handle_);
        handle_ = nullptr;
    }

    // Sends one request.  The output buffer starts as `out` (or zeros) and
    // comes back as the caller would see it.
    ControlReply Send(ULONG code, const void* in, ULONG inLength, ULONG outLength,
                      const std::vector<uint8_t>* out = nullptr) {
        ControlReply reply;
        reply.out.assign(outLength, 0);
        if (out != nullptr && outLength != 0)
            std::memcpy(reply.out.data(), out->data(), std::min<size_t>(out->size(), outLength));
        const bool buffered = METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        // Other methods would hand the driver raw caller addresses: from
        // user mode they carry no buffer at all.
        PIRP irp =
            buffered
                ? IoBuildDeviceIoControlRequest(code, device_, inLength ? const_cast<void*>(in) : nullptr,
                                                inLength, outLength ? reply.out.data() : nullptr, outLength,
                                                FALSE, &event, &iosb)
                : IoBuildDeviceIoControlRequest(code, device_, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        if (irp == nullptr) {
            reply.status = STATUS_INSUFFICIENT_RESOURCES;
            return reply;
        }
        irp->RequestorMode = UserMode;
        irp->Tail.Overlay.OriginalFileObject = file_;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->FileObject = file_;
        stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
        NTSTATUS status = IoCallDriver(device_, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        reply.status = status;
        reply.information = iosb.Information;
        return reply;
    }

    // One record in and out, of the record's own size.
    template <class R> ControlReply Call(ULONG code, R& record) {
        ControlReply reply = Send(code, &record, sizeof(R), sizeof(R));
        if (NT_SUCCESS(reply.status))
            std::memcpy(&record, reply.out.data(), sizeof(R));
        return reply;
    }

    PDEVICE_OBJECT Device() const { return device_; }

private:
    HANDLE handle_ = nullptr;
    PFILE_OBJECT file_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// A loaded driver with the default storage's multipath disks and a client
// of its control device.
class ControlTest : public MpioMachineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MpioMachineTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(client_.Open(), STATUS_SUCCESS);
        context_ = static_cast<PGM_CONTROL_EXTENSION>(client_.Device()->DeviceExtension)->Context;
        ASSERT_NE(context_, nullptr);
    }

    void TearDown() override {
        client_.Close();
        simk::Settle();
        MpioMachineTest::TearDown();
    }

    // The active disk with a device number, or null.
    PMPDISK Disk(ULONG number) { return GmFindDeviceByNumber(context_, number); }

    ULONG ActiveDisks() {
        ULONG count = 0;
        for (PLIST_ENTRY e = context_->DiskList.Flink; e != &context_->DiskList; e = e->Flink)
            count++;
        return count;
    }

    // The first slot of a disk that holds a path, and the others after it.
    std::vector<ULONG> Slots(PMPDISK disk) {
        std::vector<ULONG> slots;
        for (ULONG slot = 0; slot < disk->NextPathNumber && slot < GM_MAX_PATHS; slot++)
            if (disk->Paths[slot] != nullptr)
                slots.push_back(slot);
        return slots;
    }

    ControlClient client_;
    PDsmContext context_ = nullptr;
};

} // namespace driver_test
