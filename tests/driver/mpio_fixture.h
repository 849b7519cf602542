// The driver's machine with MPIO: the default storage behind a simulated
// port, the MPIO stand-in started over it, and the driver loaded by the test
// (Load).  TearDown unloads a loaded driver and expects nothing left behind:
// no allocation, device, name, thread or I/O manager object.
#pragma once

#include "machine_fixture.h"

#include <simmpio.h>

#include <memory>
#include <string>

#include "entry.h"
#include "eventlog.h"
#include "trace.h"

namespace driver_test {

class MpioMachineTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        GmTraceInit();
        GmEventRingReset();
        simstor::StorageOptions o;
        o.clock = simport::KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(MachineTopology(), std::move(o));
        port_ = std::make_unique<simport::ScsiPort>(*storage_);
        ASSERT_EQ(port_->Start(), STATUS_SUCCESS);
        mpio_ = std::make_unique<simmpio::Mpio>(*port_, MpioOptions());
        ASSERT_EQ(mpio_->Start(), STATUS_SUCCESS);
        simk::Settle();
        baseDevices_ = simk::LiveDevices();
        baseThreads_ = simk::LiveSystemThreads();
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
        simk::ClearIoFaults();
        simk::Settle();
        EXPECT_EQ(simk::IoLeakReport(), "");
        MachineTest::TearDown();
    }

    // The storage of the machine; the default one unless a test says.
    virtual simstor::Topology MachineTopology() const { return simstor::Topology::Default(); }
    // MPIO's settings; its defaults unless a test says.
    virtual simmpio::Options MpioOptions() const { return {}; }

    // Loads the driver and waits until MPIO has offered it every device.
    // A block read or write through a disk device, as a file system sends it.
    static IO_STATUS_BLOCK BlockIo(PDEVICE_OBJECT device, ULONG major, LONGLONG offset, void* buffer,
                                   ULONG length) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        LARGE_INTEGER at;
        at.QuadPart = offset;
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        return iosb;
    }

    NTSTATUS Load() {
        NTSTATUS status = mpio_->LoadDsm(u"OstrelDSM", DriverEntry);
        mpio_->WaitIdle();
        return status;
    }

    static bool Traced(const std::string& text) {
        return std::string(gGmTrace.Ring, GM_TRACE_CAPACITY).find(text) != std::string::npos;
    }

    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simport::ScsiPort> port_;
    std::unique_ptr<simmpio::Mpio> mpio_;
    size_t baseDevices_ = 0;
    size_t baseThreads_ = 0;
};

} // namespace driver_test
