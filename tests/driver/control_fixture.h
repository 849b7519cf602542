// The control device as a user-mode program reaches it: a loopback client,
// one user process of the machine, that opens "\??\Ostrel" and sends
// device-control requests through the I/O manager's user-mode entry points
// (access check, system buffer of max(in, out) bytes with the input copied
// in, output copied back for Information bytes unless the status is an
// error; no buffer for the other methods).
#pragma once

#include "mpio_fixture.h"

#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <simuser.h>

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

    NTSTATUS Open(ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_DATA) {
        process_ = simk::CreateUserProcess(4242, 0);
        return simk::UserOpenDevice(process_, u"\\??\\Ostrel", access, &handle_);
    }

    // The process ends: its handle is closed.
    void Close() {
        simk::DestroyUserProcess(process_);
        process_ = nullptr;
        handle_ = nullptr;
    }

    // Sends one request.  The output buffer starts as `out` (or zeros) and
    // comes back as the caller would see it.  `window` and `event` go with
    // the request as the transport sends them.
    ControlReply Send(ULONG code, const void* in, ULONG inLength, ULONG outLength,
                      const std::vector<uint8_t>* out = nullptr, simk::UserWindow* window = nullptr,
                      simk::UserEvent* event = nullptr) {
        ControlReply reply;
        reply.out.assign(outLength, 0);
        if (out != nullptr && outLength != 0)
            std::memcpy(reply.out.data(), out->data(), std::min<size_t>(out->size(), outLength));
        std::span<const uint8_t> input(static_cast<const uint8_t*>(in), in != nullptr ? inLength : 0);
        reply.status = simk::UserDeviceIoControl(process_, handle_, code, input, reply.out, window, event,
                                                 &reply.information);
        return reply;
    }

    // One record in and out, of the record's own size.
    template <class R> ControlReply Call(ULONG code, R& record, simk::UserEvent* event = nullptr) {
        ControlReply reply = Send(code, &record, sizeof(R), sizeof(R), nullptr, nullptr, event);
        if (NT_SUCCESS(reply.status))
            std::memcpy(&record, reply.out.data(), sizeof(R));
        return reply;
    }

    simk::UserProcess* Process() const { return process_; }
    HANDLE Handle() const { return handle_; }

private:
    simk::UserProcess* process_ = nullptr;
    HANDLE handle_ = nullptr;
};

// Events of the client process, as the client library keeps them: an
// auto-reset eventfd under a handle value of the client's own, lent with a
// request that names it.
class ClientEvents {
public:
    ClientEvents() = default;
    ClientEvents(const ClientEvents&) = delete;
    ClientEvents& operator=(const ClientEvents&) = delete;
    ~ClientEvents() {
        for (int fd : fds_)
            close(fd);
    }

    // A new event; its handle value.
    uint64_t New() {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return kFirst + 4 * (fds_.size() - 1);
    }

    // What goes with a request naming `handle`: a copy of its descriptor,
    // or nothing (fd -1) when the value is no event of the client's.
    simk::UserEvent Lend(uint64_t handle, ACCESS_MASK access = EVENT_ALL_ACCESS) const {
        int fd = Fd(handle);
        return simk::UserEvent{handle, fd >= 0 ? dup(fd) : -1, false, access};
    }

    // The client's wait with a zero timeout, which consumes the signal.
    bool Take(uint64_t handle) const {
        pollfd p = {Fd(handle), POLLIN, 0};
        uint64_t count;
        return poll(&p, 1, 0) == 1 && read(p.fd, &count, sizeof count) == (ssize_t)sizeof count;
    }

    bool Signalled(uint64_t handle) const {
        pollfd p = {Fd(handle), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    static constexpr uint64_t kFirst = 0x100;
    int Fd(uint64_t handle) const {
        uint64_t index = (handle - kFirst) / 4;
        return handle >= kFirst && handle % 4 == 0 && index < fds_.size() ? fds_[index] : -1;
    }
    std::vector<int> fds_;
};

// A loaded driver with the default storage's multipath disks and a client
// of its control device.
class ControlTest : public MpioMachineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MpioMachineTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(client_.Open(), STATUS_SUCCESS);
        auto registration = mpio_->RegistrationReceived();
        ASSERT_TRUE(registration);
        context_ = static_cast<PDsmContext>(registration->init.DsmContext);
        ASSERT_NE(context_, nullptr);
    }

    void TearDown() override {
        client_.Close();
        simk::Settle();
        MpioMachineTest::TearDown();
    }

    // Registers the event a handle value names (functions 13, 101, 105),
    // lending it as the client library does.
    NTSTATUS Register(ULONG code, uint64_t handle, ACCESS_MASK access = EVENT_ALL_ACCESS) {
        simk::UserEvent event = events_.Lend(handle, access);
        if (code == DD_IOC_QVXSRV_STARTUP) {
            DD_STARTUP_EVENT startup = {};
            startup.event_handle = handle;
            return client_.Call(code, startup, &event).status;
        }
        DD_EVENT_HANDLE record = {handle};
        return client_.Call(code, record, &event).status;
    }

    // A request that carries one unread byte (functions 102, 104, 106, 107).
    NTSTATUS Clear(ULONG code) {
        uint8_t byte = 0;
        return client_.Send(code, &byte, 1, 1).status;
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
    ClientEvents events_;
    PDsmContext context_ = nullptr;
};

} // namespace driver_test
