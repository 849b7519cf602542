// The built agent as a service under svcrun beside a simhost of the suite's
// own, its command port opened on loopback by its configuration file: what
// the tests over the whole road (pages, commands) share.
#pragma once

#include "command_port_fixture.h"
#include "simhost_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace agentroad {

inline std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a command printed on its standard output.
inline std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return text;
    char piece[4096];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, pipe)) > 0)
        text.append(piece, n);
    ::pclose(pipe);
    return text;
}

inline bool Accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

class AgentService : public hosttest::SuiteSimhost<::testing::Test> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SuiteSimhost::SetUp());
        // A product folder of the test's own: the agent, the command it runs
        // and the configuration file that opens the port on loopback.
        product_ = dir_ / "product";
        ASSERT_EQ(0, ::mkdir(product_.c_str(), 0755));
        ASSERT_EQ(0, ::symlink(OSTREL_TOOL_PATH, (product_ + "/ostrel").c_str()));
        std::string image = product_ + "/ostrelsrv";
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Ostrel_Service",
                                  0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Imagepath", 0, REG_EXPAND_SZ,
                                                reinterpret_cast<const BYTE*>(image.c_str()),
                                                static_cast<DWORD>(image.size() + 1)));
        RegCloseKey(key);
        port_ = agenttest::FreePort();
        std::ofstream(product_ + "/ostrelsrv.conf")
            << "ENABLEPORT = TRUE\nLOOPBACKBIND = TRUE\nPORTNUMBER = " << port_ << "\n";
        std::string command = "cd " + dir_.path() + " && exec " + SVCRUN_PATH + " " + OSTRELSRV_PATH;
        agent_ = std::make_unique<hosttest::ProgramProcess>(
            hosttest::Program{{"/bin/sh", "-c", command}, {"OSTREL_MACHINE=" + machine_->path()}});
        ASSERT_TRUE(agent_->WaitForOutput("READY=1")) << agent_->Output();
        bool open = false;
        for (int i = 0; i < 1000 && !open; ++i) {
            open = Accepts(port_);
            if (!open)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(open) << ServerLog();
    }

    void TearDown() override {
        if (agent_ != nullptr) {
            EXPECT_EQ(0, agent_->Stop()) << agent_->Output();
        }
    }

    std::string ServerLog() const { return Read(dir_ / "ostrelsrv.log"); }

    hosttest::TempRoot dir_;
    std::string product_;
    int port_ = 0;
    std::unique_ptr<hosttest::ProgramProcess> agent_;
};

} // namespace agentroad
