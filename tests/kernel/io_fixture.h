// What the I/O manager's tests share: a loaded test driver whose devices
// each answer through a function the test gives, counted strings, and
// helpers to complete requests.
#pragma once

#include "kernel_fixture.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wdmsec.h>

namespace iotest {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;

// A counted string over its own storage; pass it where a PUNICODE_STRING
// goes.  Not copyable: the string points into itself.
class Name {
public:
    explicit Name(std::u16string text) : text_(std::move(text)) {
        string_.Buffer = text_.data();
        string_.Length = string_.MaximumLength = (USHORT)(text_.size() * sizeof(WCHAR));
    }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    operator PUNICODE_STRING() { return &string_; }
    PUNICODE_STRING get() { return &string_; }

private:
    std::u16string text_;
    UNICODE_STRING string_;
};

inline std::u16string Text(PCUNICODE_STRING string) {
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

inline std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The device extension of the test driver's devices; `extra` bytes of the
// test's own follow it.
struct TestExtension {
    Dispatch* dispatch; // NULL: the default answers below
};

// CREATE, CLEANUP and CLOSE succeed; anything else is not handled.
inline NTSTATUS DefaultAnswer(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

inline NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<TestExtension*>(device->DeviceExtension);
    if (extension->dispatch == nullptr)
        return DefaultAnswer(irp);
    return (*extension->dispatch)(device, irp);
}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = TestDispatch;
    return STATUS_SUCCESS;
}

// Loads the test driver for each test; devices made with MakeDevice are
// detached and deleted at teardown unless the test did it.
class IoTest : public ktest::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(simk::LoadDriver(u"IoTest", TestDriverEntry, &driver_), STATUS_SUCCESS);
    }

    void TearDown() override {
        // After a failure the stand-in is left as it is (the next Start
        // forgets it), so one broken test does not stop the whole run.
        if (simk::Running() && driver_ != nullptr && !HasFailure()) {
            simk::Settle();
            for (auto it = attached_.rbegin(); it != attached_.rend(); ++it)
                IoDetachDevice(it->second);
            for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
                IoDeleteDevice(*it);
            simk::UnloadDriver(driver_);
        }
        KernelTest::TearDown();
    }

    // A named (or, with u"", unnamed) device of the test driver, ready to
    // be opened.
    PDEVICE_OBJECT MakeDevice(const std::u16string& name, Dispatch dispatch = nullptr, ULONG extra = 0) {
        Name deviceName(name);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status =
            IoCreateDevice(driver_, sizeof(TestExtension) + extra, name.empty() ? nullptr : deviceName.get(),
                           FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        EXPECT_EQ(status, STATUS_SUCCESS) << Narrow(name);
        if (status != STATUS_SUCCESS)
            return nullptr;
        auto* extension = static_cast<TestExtension*>(device->DeviceExtension);
        if (dispatch) {
            dispatches_.push_back(std::make_unique<Dispatch>(std::move(dispatch)));
            extension->dispatch = dispatches_.back().get();
        }
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices_.push_back(device);
        return device;
    }

    // Attaches `upper` on `lower`'s stack; returns the device attached to.
    PDEVICE_OBJECT Attach(PDEVICE_OBJECT upper, PDEVICE_OBJECT lower) {
        PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(upper, lower);
        EXPECT_NE(below, nullptr);
        attached_.emplace_back(upper, below);
        return below;
    }

    void Detach(PDEVICE_OBJECT upper) {
        for (auto it = attached_.begin(); it != attached_.end(); ++it)
            if (it->first == upper) {
                IoDetachDevice(it->second);
                attached_.erase(it);
                return;
            }
        ADD_FAILURE() << "not attached";
    }

    // Deletes a device before teardown would.
    void Delete(PDEVICE_OBJECT device) {
        devices_.erase(std::find(devices_.begin(), devices_.end(), device));
        IoDeleteDevice(device);
    }

    PDRIVER_OBJECT driver_ = nullptr;

private:
    std::vector<std::unique_ptr<Dispatch>> dispatches_;
    std::vector<PDEVICE_OBJECT> devices_;
    std::vector<std::pair<PDEVICE_OBJECT, PDEVICE_OBJECT>> attached_; // upper, the device below it
};

} // namespace iotest
