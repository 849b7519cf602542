// What the device-layer tests share: a suite's machine with the agent's
// messages in a server log of the test's own, simctl commands, the driver's
// view of a multipath disk, and the device-table rows the census would build.
#pragma once

#include "agent_fixture.h"

#include "pi_log.h"
#include "pi_trace.h"
#include "pi_util.h"

#include <ddioctl.h>
#include <ntddscsi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace agenttest {

// Rows as the census builds them.
inline device_entry DriveRow(int drive) {
    device_entry row{};
    std::snprintf(row.dev_name, sizeof row.dev_name, "\\\\.\\PhysicalDrive%d", drive);
    row.model = 3;
    row.conn_type = 1;
    row.claimed = 1;
    return row;
}

inline device_entry PathRow(int device, int slot) {
    device_entry row{};
    std::snprintf(row.dev_name, sizeof row.dev_name, "\\\\.\\PhysicalDrive%dPath%d", device, slot);
    row.model = 3;
    row.conn_type = 1;
    row.claimed = 1;
    row.mpath_flag = 1;
    row.mpath_index = device;
    row.mpath_path = slot;
    return row;
}

// The driver's record of multipath disk k.
inline bool DeviceState(int k, DD_DEVICE_STATE* state) {
    HANDLE control = CreateFileA(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE)
        return false;
    std::memset(state, 0, sizeof *state);
    state->device_number = k;
    state->caller_id = DD_CALLER_OSTRELSRV;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(control, DD_IOC_GET_DEVICE_STATE, state, sizeof *state, state, sizeof *state,
                              &returned, nullptr);
    CloseHandle(control);
    return ok && state->result == DD_RC_SUCCESS;
}

// The agent's messages, detailed ones and entry lines included, in a server
// log in the test's own working directory.
class LoggedAgentTest : public AgentTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_SET_FLAGS;
        args.flags = 0xDC; // entry lines, messages and detail, to the server log only
        pi_trace_control(&args);
        pi_open_server_log();
    }

    void TearDown() override {
        AgentTest::TearDown();
        pi_close_server_log();
    }

    static std::string ServerLog() { return ReadFile(PI_SERVER_LOG); }

    static bool Logged(const std::string& text) { return ServerLog().find(text) != std::string::npos; }
};

// A suite's machine (the built-in default, in memory).
class DeviceMachine : public hosttest::SuiteSimhost<LoggedAgentTest> {
protected:
    void TearDown() override {
        Simctl("clear all");
        SuiteSimhost::TearDown();
    }

    static int Simctl(const std::string& words) {
        std::string command = std::string("OSTREL_MACHINE=") + machine_->path() + " " + SIMCTL_PATH + " " +
                              words + " >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    // simctl's names of the default machine's HBA and target port that a
    // path's address leads to: port 2 is fc0 (targets A0, B0, X0), port 3
    // iscsi0 (A1, B1).
    static std::string PathNames(const DD_SCSI_ADDRESS& address) {
        static const char* const fc0[] = {"A0", "B0", "X0"};
        static const char* const iscsi0[] = {"A1", "B1"};
        if (address.PortNumber == 2 && address.TargetId < 3)
            return std::string("fc0 ") + fc0[address.TargetId];
        if (address.PortNumber == 3 && address.TargetId < 2)
            return std::string("iscsi0 ") + iscsi0[address.TargetId];
        return "?";
    }

    // The drive row with the adapter address the census reads for it.
    static device_entry AddressedDriveRow(int drive) {
        device_entry row = DriveRow(drive);
        HANDLE h = CreateFileA(row.dev_name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        SCSI_ADDRESS address{};
        DWORD returned = 0;
        if (h != INVALID_HANDLE_VALUE) {
            DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned,
                            nullptr);
            CloseHandle(h);
        }
        row.scsi_port = address.PortNumber;
        row.scsi_path_id = address.PathId;
        row.target_id = address.TargetId;
        row.lun = address.Lun;
        std::snprintf(row.parent_name, sizeof row.parent_name, "\\\\.\\Scsi%d:", address.PortNumber);
        return row;
    }
};

} // namespace agenttest
