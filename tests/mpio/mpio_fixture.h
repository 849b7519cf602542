// The MPIO stand-in started over the default storage and its port, with the
// fake module loaded by the test (Load); TearDown unloads it and expects
// nothing left behind.
#pragma once

#include "fake_dsm.h"
#include "kernel_support.h"

#include <simkernel.h>
#include <simmpio.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mpio_test {

using simmpio::DiskView;
using simmpio::Mpio;

class MpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakedsm::Reset();
        simk::Start();
        simstor::StorageOptions o;
        o.clock = simport::KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(simstor::Topology::Default(), std::move(o));
        port_ = std::make_unique<simport::ScsiPort>(*storage_);
        ASSERT_EQ(port_->Start(), STATUS_SUCCESS);
        mpio_ = std::make_unique<Mpio>(*port_);
        ASSERT_EQ(mpio_->Start(), STATUS_SUCCESS);
    }

    void TearDown() override {
        if (mpio_->DsmLoaded()) {
            EXPECT_EQ(mpio_->UnloadDsm(), "");
        }
        mpio_->Stop();
        mpio_.reset();
        port_->Stop();
        port_.reset();
        storage_.reset();
        simk::Settle();
        EXPECT_EQ(simk::LeakReport(), "");
        EXPECT_EQ(simk::IoLeakReport(), "");
        simk::Stop();
    }

    NTSTATUS Load() {
        NTSTATUS status = mpio_->LoadDsm(u"OstrelDSM", fakedsm::DriverEntry);
        mpio_->WaitIdle();
        return status;
    }

    uint32_t Lun(std::string_view name) const { return storage_->topology().FindLun(name).value(); }

    const DiskView* DiskOf(const std::vector<DiskView>& disks, const std::string& serial) {
        for (const DiskView& d : disks)
            if (d.serialNumber == serial)
                return &d;
        return nullptr;
    }

    // A buffered request sent to a device and waited for.
    IO_STATUS_BLOCK Ioctl(PDEVICE_OBJECT device, ULONG code, void* out, ULONG outLength) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, NULL, 0, out, outLength, FALSE, &event, &iosb);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        return iosb;
    }

    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simport::ScsiPort> port_;
    std::unique_ptr<Mpio> mpio_;
};

// A TEST UNIT READY sent down a device; the test waits for it when it
// chooses.
struct TestUnitReady : ktest::SrbRequest {
    TestUnitReady() : SrbRequest({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}) {}
};

inline NTSTATUS SendTestUnitReady(PDEVICE_OBJECT device) {
    return TestUnitReady().Send(device);
}

} // namespace mpio_test
