// A cluster's persistent reservations from a user-mode program: the
// storage requests IOCTL_STORAGE_PERSISTENT_RESERVE_IN and _OUT on
// \\.\PhysicalDrive0, against the second host of the machine's storage (the
// console's "peer" commands), with the storage's own view ("reservations")
// as the truth.
//
//   local: fc0 ---- A0 B0        peer: peer-fc0 ---- A0 B0
//          iscsi0 - A1 B1              peer-sas0 --- A1 B1
//   kt0 is PhysicalDrive0, four paths from each host.
#include "live_machine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace hosttest {
namespace {

using Key = std::array<BYTE, 8>;

// Keys as the console shows them: the eight bytes read as one big-endian number.
constexpr Key kOurKey = {0, 0, 0, 0, 0, 0, 0xC1, 0x05};
constexpr Key kPeerKey = {0, 0, 0, 0, 0, 0, 0xBE, 0xEF};

constexpr BYTE kRegister = 0, kReserve = 1, kClear = 3;
constexpr BYTE kReadKeys = 0, kReadReservation = 1;
constexpr BYTE kWriteExclusiveRegistrantsOnly = 5;

// The command with the 24-byte parameter list behind it, as a program lays it out.
std::vector<BYTE> ProutRequest(BYTE action, BYTE type, const Key& key, const Key& serviceActionKey) {
    constexpr size_t kListAt = offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList);
    std::vector<BYTE> request(sizeof(PERSISTENT_RESERVE_COMMAND) + 24);
    PERSISTENT_RESERVE_COMMAND command = {};
    command.Version = sizeof(PERSISTENT_RESERVE_COMMAND);
    command.Size = static_cast<DWORD>(request.size());
    command.PR_OUT.ServiceAction = action;
    command.PR_OUT.Scope = 0;
    command.PR_OUT.Type = type;
    std::memcpy(request.data(), &command, sizeof command);
    std::memcpy(request.data() + kListAt, key.data(), key.size());
    std::memcpy(request.data() + kListAt + 8, serviceActionKey.data(), serviceActionKey.size());
    return request;
}

BOOL Prout(HANDLE h, BYTE action, BYTE type, const Key& key, const Key& serviceActionKey) {
    std::vector<BYTE> request = ProutRequest(action, type, key, serviceActionKey);
    DWORD returned = 0xEEEE;
    BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, request.data(),
                              static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr);
    EXPECT_EQ(0u, returned);
    return ok;
}

// PERSISTENT RESERVE IN into `data`; its size is the output buffer's.
BOOL Prin(HANDLE h, BYTE action, WORD allocation, std::vector<BYTE>* data, DWORD* returned) {
    PERSISTENT_RESERVE_COMMAND command = {};
    command.Version = sizeof(PERSISTENT_RESERVE_COMMAND);
    command.Size = sizeof(PERSISTENT_RESERVE_COMMAND);
    command.PR_IN.ServiceAction = action;
    command.PR_IN.AllocationLength = allocation;
    *returned = 0xEEEE;
    return DeviceIoControl(h, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, &command, sizeof command, data->data(),
                           static_cast<DWORD>(data->size()), returned, nullptr);
}

Key KeyAt(const std::vector<BYTE>& data, size_t at) {
    Key key;
    std::memcpy(key.data(), data.data() + at, key.size());
    return key;
}

std::string Console(const std::string& line) {
    std::string answer;
    EXPECT_TRUE(Simctl(line, &answer)) << line << ": " << answer;
    return answer;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PersistentReserveMachine : public LiveMachine {};

TEST_F(PersistentReserveMachine, AProgramRegistersReservesAndHoldsOffTheSecondHost) {
    Handle drive(OpenDevice(DriveName(0)));
    ASSERT_NE(INVALID_HANDLE_VALUE, drive.value) << GetLastError();

    // Registered on every path of this host, reserved on one.
    ASSERT_TRUE(Prout(drive.value, kRegister, 0, Key{}, kOurKey)) << GetLastError();
    ASSERT_TRUE(Prout(drive.value, kReserve, kWriteExclusiveRegistrantsOnly, kOurKey, Key{}))
        << GetLastError();
    std::string shown = Console("reservations kt0");
    for (const char* path : {"fc0 -> A0", "fc0 -> B0", "iscsi0 -> A1", "iscsi0 -> B1"})
        EXPECT_TRUE(Has(shown, std::string("key 0x000000000000c105  local through ") + path)) << shown;
    EXPECT_TRUE(Has(shown, "reservation: type 5, key 0x000000000000c105, held by local")) << shown;

    // The second host may register, not reserve.
    Console("peer register kt0 0xBEEF");
    std::string refused;
    EXPECT_FALSE(Simctl("peer pr-reserve kt0", &refused));
    EXPECT_TRUE(Has(refused, "RESERVATION CONFLICT")) << refused;

    // READ KEYS: this host's four registrations and the second host's four.
    std::vector<BYTE> data(256, 0xEE);
    DWORD returned = 0;
    ASSERT_TRUE(Prin(drive.value, kReadKeys, 256, &data, &returned)) << GetLastError();
    ASSERT_EQ(8u + 8 * 8, returned);
    EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 64}), std::vector<BYTE>(data.begin() + 4, data.begin() + 8));
    size_t ours = 0, peers = 0;
    for (size_t at = 8; at < returned; at += 8) {
        ours += KeyAt(data, at) == kOurKey;
        peers += KeyAt(data, at) == kPeerKey;
    }
    EXPECT_EQ(4u, ours);
    EXPECT_EQ(4u, peers);
    EXPECT_EQ(0xEE, data[returned]) << "nothing past what the LUN returned";

    // READ RESERVATION: held under this host's key, type 5.
    data.assign(24, 0xEE);
    ASSERT_TRUE(Prin(drive.value, kReadReservation, 24, &data, &returned)) << GetLastError();
    ASSERT_EQ(24u, returned);
    EXPECT_EQ(kOurKey, KeyAt(data, 8));
    EXPECT_EQ(kWriteExclusiveRegistrantsOnly, data[21]);

    // The second host preempts this one: this host's next reservation conflicts.
    Console("peer preempt kt0 0xC105");
    EXPECT_FALSE(Prout(drive.value, kReserve, kWriteExclusiveRegistrantsOnly, kOurKey, Key{}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), GetLastError());
    shown = Console("reservations kt0");
    EXPECT_FALSE(Has(shown, "c105")) << shown;
    EXPECT_TRUE(Has(shown, "held by peer")) << shown;

    Console("peer clear kt0");
}

// A request the disk cannot read fails with the error a program expects, and nothing reaches the LUN.
TEST_F(PersistentReserveMachine, MalformedRequestsFailWithTheirWin32Errors) {
    Handle drive(OpenDevice(DriveName(0)));
    ASSERT_NE(INVALID_HANDLE_VALUE, drive.value) << GetLastError();

    // An output buffer smaller than the allocation asked for.
    std::vector<BYTE> data(100, 0xEE);
    DWORD returned = 0;
    EXPECT_FALSE(Prin(drive.value, kReadKeys, 256, &data, &returned));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0u, returned);

    // A command cut short.
    PERSISTENT_RESERVE_COMMAND command = {};
    command.Version = sizeof command;
    command.PR_IN.AllocationLength = 8;
    EXPECT_FALSE(DeviceIoControl(drive.value, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, &command,
                                 sizeof command - 1, data.data(), 8, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LENGTH), GetLastError());

    // A PR OUT whose size leaves out part of the parameter list.
    std::vector<BYTE> request = ProutRequest(kClear, 0, kOurKey, Key{});
    request.resize(request.size() - 3);
    EXPECT_FALSE(DeviceIoControl(drive.value, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, request.data(),
                                 static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    std::string shown = Console("reservations kt0");
    EXPECT_FALSE(Has(shown, "key 0x")) << shown;
}

} // namespace
} // namespace hosttest
