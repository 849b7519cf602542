// What the agent's tests share: a machine root of the test's own (registry
// hive, event log) named by OSTREL_MACHINE, a working directory inside it,
// the agent's clock made virtual, and the process-wide flags back at their
// start values.
#pragma once

#include "pi_conf.h"
#include "pi_log.h"
#include "pi_serv.h"
#include "pi_trace.h"
#include "ps_thred.h"
#include "ps_winutil.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace agenttest {

inline void ResetAgentState() {
    shutdown_flag = 0;
    flush_flag = 0;
    listener_stop = 0;
    trace_semaphore = 0;
    config_semaphore = 0;
    config_running = 0;
    driver_interface = 1;
    service_mode = 0;
    min_thread_count = 0;
    current_settings = server_settings{};
    config_path[0] = '\0';
    config_seen = {};
    config_hooks = {start_http_thread, stop_http_thread, http_listener_running, ps_log_event};
    for (auto& event : driver_events)
        event = INVALID_HANDLE_VALUE;
}

// Messages to the server log in the working directory, none on the console.
inline void OpenServerLogOnly() {
    DD_TRACE_ARGS args{};
    args.command = DD_TRACE_SET_FLAGS;
    args.flags = 0x4C;
    pi_trace_control(&args);
    pi_open_server_log();
}

// Waits on the real clock, at most `seconds` (ten by default), until `done`
// holds.
inline bool Eventually(const std::function<bool()>& done, int seconds = 10) {
    for (int i = 0; i < 200 * seconds; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetAgentState();
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        cwd_ = here;
        ASSERT_EQ(0, ::chdir(root_.path().c_str()));
        agent_clock::use_virtual(true);
    }

    void TearDown() override {
        // Threads the test started end before the next test's state.
        shutdown_flag = 1;
        pi_release_event_threads();
        EXPECT_TRUE(Eventually([] { return ps_thread_count() == 0 || agent_clock::sleepers() > 0; }));
        while (ps_thread_count() > 0) {
            agent_clock::advance_ms(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        agent_clock::use_virtual(false);
        EXPECT_EQ(0, ::chdir(cwd_.c_str()));
        ResetAgentState();
    }

    // Advances the virtual clock one second at a time, each step once
    // `sleepers` threads sleep on it.
    static void AdvanceSeconds(int seconds, int sleepers = 1) {
        for (int i = 0; i < seconds; ++i) {
            ASSERT_TRUE(agent_clock::wait_sleepers(sleepers));
            agent_clock::advance_ms(1000);
        }
    }

    // Advances the virtual clock a second whenever a thread sleeps on it,
    // until `done` holds; the virtual seconds it took.
    static int AdvanceUntil(const std::function<bool()>& done) {
        int seconds = 0;
        while (!done()) {
            if (agent_clock::sleepers() > 0) {
                agent_clock::advance_ms(1000);
                ++seconds;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return seconds;
    }

    hosttest::TempRoot root_;
    std::string cwd_;
};

} // namespace agenttest
