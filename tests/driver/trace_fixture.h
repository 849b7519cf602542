// What the trace tests share: a fixture that boots the kernel stand-in on a
// virtual clock with a fixed local offset (so every stamp reads the same) and
// restarts the ring, and helpers that speak the trace commands.
#pragma once

#include "trace.h"

#include <simkernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace trace_test {

// Local time is one hour ahead of the virtual clock's 10:04:05 UTC start.
constexpr LONGLONG kLocalOffset = 3600LL * 10000000;
constexpr char kStamp[] = "01/26 11:04:05 ";

// Writing into the ring, one message category on, nothing on the debugger.
constexpr ULONG kRingOnly = DD_TRACE_COMMON | DL_INFO_TRC;

inline void SetFlags(ULONG flags) {
    InterlockedExchange(&gGmTraceFlags, (LONG)flags);
}
inline ULONG Flags() {
    return (ULONG)ReadNoFence(&gGmTraceFlags);
}

inline void StoreDumpUsed(ULONG used) {
    gGmTrace.DumpUsed = used;
    std::memcpy(gGmTrace.Dump, &used, sizeof(used));
}

inline ULONG DumpHeader() {
    ULONG used;
    std::memcpy(&used, gGmTrace.Dump, sizeof(used));
    return used;
}

// The ring as it stands after load: restarted, no dump, no event.
inline void ResetTrace(ULONG flags) {
    SetFlags(flags);
    GmTraceSetEvent(NULL);
    GmTraceInit();
    gGmTrace.DumpWritten = 0;
    std::memset(gGmTrace.Dump, ' ', sizeof(gGmTrace.Dump));
    StoreDumpUsed(4);
    gGmTrace.StampValid = FALSE;
}

class TraceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        simk::Config config;
        config.localOffset = kLocalOffset;
        simk::Start(config);
        ResetTrace(kRingOnly);
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        ResetTrace(DD_TRACE_FLAGS);
        simk::TakeDbgPrint();
        simk::Stop();
        EXPECT_EQ(simk::LeakReport(), "");
    }
};

inline std::string RingBytes() {
    return std::string(gGmTrace.Ring, GM_TRACE_CAPACITY);
}

// Bytes of the ring from an offset on, continuing at 0.
inline std::string RingAt(ULONG offset, ULONG length) {
    std::string bytes;
    for (ULONG i = 0; i < length; i++)
        bytes.push_back(gGmTrace.Ring[(offset + i) % GM_TRACE_CAPACITY]);
    return bytes;
}

// The text of the entry at an offset, as a reader takes it.
inline std::string EntryTextAt(ULONG offset) {
    ULONG length = GmTraceEntryLength(offset);
    return length < 4 ? std::string() : RingAt(offset + 2, length - 4);
}

inline std::string NewestText() {
    return EntryTextAt(gGmTrace.LastOffset);
}

inline DD_TRACE_ARGS MakeArgs(int32_t command, ULONG flags = 0, ULONG requested = 0) {
    DD_TRACE_ARGS args;
    std::memset(&args, 0xA5, sizeof(args)); // poisoned: shows what a command left alone
    args.command = command;
    args.flags = flags;
    args.bytes_requested = requested;
    return args;
}

struct ReportResult {
    NTSTATUS status;
    DD_TRACE_ARGS args;
    std::string bytes; // the bytes reported
    std::vector<char> buffer;
};

inline ReportResult Report(int32_t command, ULONG requested, char poison = '\x5A') {
    ReportResult r;
    r.buffer.assign(requested, poison);
    r.args = MakeArgs(command, 0, requested);
    r.status = GmTraceCommand(&r.args, requested != 0 ? r.buffer.data() : NULL);
    if (NT_SUCCESS(r.status))
        r.bytes.assign(r.buffer.data(), r.args.bytes_reported);
    return r;
}

// Walks a report as a reader does: two digits, the text, advance by L; stops
// after `count` entries or at the end of the bytes.
inline std::vector<std::string> WalkReport(const std::string& report, ULONG count) {
    std::vector<std::string> texts;
    size_t at = 0;
    while (texts.size() < count && at + 2 <= report.size()) {
        ULONG length = std::stoul(report.substr(at, 2), nullptr, 16);
        if (length < 4 || at + length > report.size())
            break;
        texts.push_back(report.substr(at + 2, length - 4));
        at += length;
    }
    return texts;
}

// Formats without the stamp (checking that the stamp is there).
inline std::string FormatBody(const char* format, std::vector<ULONG64> args) {
    std::string text = GmTraceFormat(format, (ULONG)args.size(), args.data());
    EXPECT_EQ(text.substr(0, 15), kStamp) << "format " << format;
    return text.size() >= 15 ? text.substr(15) : text;
}

inline ULONG64 Ptr(const void* p) {
    return (ULONG64)(ULONG_PTR)p;
}

} // namespace trace_test
