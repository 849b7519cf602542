// The trace commands of DD_IOC_TRACE_COMMAND: get and set the flag word,
// report, clear, report-and-clear, and ps_copy_bytes under them.

#include "trace_fixture.h"

using namespace trace_test;

namespace {

// Drives GmTraceCommand and compares the reply block, the caller's buffer and the global gGmTrace
// with what each command should leave behind. Entries are written first and the flag word under
// test is often set after them with SetFlags, because a report on a ring that is being written and
// is not paused is refused. Reply fields start out as 0xA5 bytes and report buffers as 0x5A, so
// whatever a command did not touch can be seen. The state is global, so loops that need a fresh
// ring call ResetTrace at the start of a round. The last test calls ps_copy_bytes directly.
class TraceCommandTest : public TraceFixture {};

constexpr ULONG C = DD_TRACE_COMMON;
constexpr ULONG P = DD_TRACE_PAUSE;
constexpr ULONG Z = DD_TRACE_COMPRESS;
constexpr ULONG D = DD_TRACE_DUMP;
constexpr ULONG I = DL_INFO_TRC;

// Numbers the entries from 0, so a walked report shows both order and loss. Up to a count of 10
// each text has 7 characters and takes 11 bytes, which puts entry n of a fresh ring at offset 11 *
// n; the offset and cut checks below rest on that.
void WriteSome(int count) {
    for (int i = 0; i < count; i++) {
        std::string text = "entry " + std::to_string(i);
        GmTraceWrite(text.c_str());
    }
}

TEST_F(TraceCommandTest, GetFlagsFillsEveryReplyField) {
    WriteSome(3);
    // Planted by hand: three short entries never pass the end of the ring, so the writes alone
    // would leave the lap count at 0 and a reply that missed the field could go unnoticed.
    gGmTrace.LapCount = 7;
    SetFlags(kRingOnly | DD_TRACE_ENTRY);
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_GET_FLAGS);
    ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    EXPECT_EQ(args.flags, kRingOnly | DD_TRACE_ENTRY);
    EXPECT_EQ((uint64_t)args.trace_address, 0u);
    EXPECT_EQ(args.usage, gGmTrace.Usage);
    EXPECT_EQ(args.capacity, GM_TRACE_CAPACITY);
    EXPECT_EQ(args.entry_count, 3u);
    EXPECT_EQ(args.first_offset, 0u);
    EXPECT_EQ(args.last_offset, 2u * 11); // "entry n": 7 bytes of text
    EXPECT_EQ(args.total_entries, 3u);
    EXPECT_EQ(args.lap_count, 7u);
}

// ---------------------------------------------------------------------------
// Set flags.

struct SetFlagsCase {
    // Printed with each failed check, because the loop goes on after a mismatch and the check
    // alone does not tell which row failed.
    const char* name;
    // The flag word in place before the command; some rows hold bits here that a request could not
    // set.
    ULONG current;
    ULONG request;
    NTSTATUS status;
    ULONG word;    // the word afterwards
    bool restarts; // the ring restarts and the dump area is blanked
};

// Two rules run through the rows. Compress may differ from the current word only when the request
// switches common from off to on, and that same switch is what restarts the ring. A refused
// request changes nothing, even if it would have switched common on. Example of the kept bits:
// word C | I | D | 0x400 with request 0 ends as D | 0x400.
const SetFlagsCase kSetFlagsCases[] = {
    {"bit 0x800 refused", C | I, C | I | 0x800, STATUS_INVALID_PARAMETER, C | I, false},
    {"bit 0x2000 refused", C | I, C | I | 0x2000, STATUS_INVALID_PARAMETER, C | I, false},
    {"bit 0x4000 refused", C | I, C | I | 0x4000, STATUS_INVALID_PARAMETER, C | I, false},
    {"bit 0x8000 refused", C | I, C | I | 0x8000, STATUS_INVALID_PARAMETER, C | I, false},
    {"refused even while switching on", I, C | I | 0x800, STATUS_INVALID_PARAMETER, I, false},
    {"compress on, common stays on", C | I, C | I | Z, STATUS_INVALID_PARAMETER, C | I, false},
    {"compress off, common stays on", C | I | Z, C | I, STATUS_INVALID_PARAMETER, C | I | Z, false},
    {"compress on, common stays off", I, I | Z, STATUS_INVALID_PARAMETER, I, false},
    {"compress on, common switched off", C | I, I | Z, STATUS_INVALID_PARAMETER, C | I, false},
    {"switch on taking compress", I, C | I | Z, STATUS_SUCCESS, C | I | Z, true},
    {"switch on dropping compress", I | Z, C | I, STATUS_SUCCESS, C | I, true},
    {"switch on keeping compress", Z, C | Z, STATUS_SUCCESS, C | Z, true},
    {"same compress, common stays on", C | I | Z, C | I | Z | P, STATUS_SUCCESS, C | I | Z | P, false},
    {"dump cannot be set", C | I, C | I | D, STATUS_SUCCESS, C | I, false},
    {"dump cannot be cleared", C | I | D, C | I, STATUS_SUCCESS, C | I | D, false},
    {"dump kept while switching on", I | D, C | I, STATUS_SUCCESS, C | I | D, true},
    {"control bit 0x400 kept from the word", C | 0x400, C, STATUS_SUCCESS, C | 0x400, false},
    {"control bit 0x400 not taken from a request", C, C | 0x400, STATUS_SUCCESS, C, false},
    {"outputs, kinds, pause and categories from the request", C | DD_TRACE_ENTRY | DL_ERR_TRC,
     C | DD_TRACE_CONSOLE | DD_TRACE_PLATFORM | DD_TRACE_LOCK | DD_TRACE_EXIT | DD_TRACE_DEBUG | 0x80 | P |
         0xFFFF0000,
     STATUS_SUCCESS,
     C | DD_TRACE_CONSOLE | DD_TRACE_PLATFORM | DD_TRACE_LOCK | DD_TRACE_EXIT | DD_TRACE_DEBUG | 0x80 | P |
         0xFFFF0000,
     false},
    {"switching common off keeps the ring", C | I, I, STATUS_SUCCESS, I, false},
    {"a request of 0", C | I | D | 0x400, 0, STATUS_SUCCESS, D | 0x400, false},
};

// Runs each row against a ring of two entries and a marked dump area, so a restart shows in the
// counters as well as in the bytes.
TEST_F(TraceCommandTest, SetFlagsRules) {
    for (const SetFlagsCase& c : kSetFlagsCases) {
        ResetTrace(c.current);
        // Rows whose word lacks the common bit expect two entries as well, so GmTraceWrite stores
        // its text without regard to that bit.
        WriteSome(2);
        gGmTrace.DumpWritten = 1;
        // Marks start at byte 4 because the first four bytes of the area hold its used length; 4 +
        // 100 gives the 104 stored next.
        std::memset(gGmTrace.Dump + 4, 'D', 100);
        StoreDumpUsed(104);
        // Taken before the command, since a restart zeroes Usage while the reply must still show
        // the old value.
        ULONG usageBefore = gGmTrace.Usage;

        DD_TRACE_ARGS args = MakeArgs(DD_TRACE_SET_FLAGS, c.request);
        EXPECT_EQ(GmTraceCommand(&args, NULL), c.status) << c.name;
        EXPECT_EQ(Flags(), c.word) << c.name;
        // The reply holds the new word, or the current one when refused, and
        // the counters as they were before a restart.
        EXPECT_EQ(args.flags, c.word) << c.name;
        EXPECT_EQ((uint64_t)args.trace_address, 0u) << c.name;
        EXPECT_EQ(args.capacity, GM_TRACE_CAPACITY) << c.name;
        EXPECT_EQ(args.usage, usageBefore) << c.name;
        EXPECT_EQ(args.entry_count, 2u) << c.name;
        if (c.restarts) {
            EXPECT_EQ(gGmTrace.EntryCount, 0u) << c.name;
            EXPECT_EQ(gGmTrace.Usage, 0u) << c.name;
            EXPECT_EQ(gGmTrace.DumpWritten, 0) << c.name;
            EXPECT_EQ(std::string((char*)gGmTrace.Dump + 4, 100), std::string(100, ' ')) << c.name;
        } else {
            EXPECT_EQ(gGmTrace.EntryCount, 2u) << c.name;
            EXPECT_EQ(gGmTrace.DumpWritten, 1) << c.name;
            EXPECT_EQ(std::string((char*)gGmTrace.Dump + 4, 100), std::string(100, 'D')) << c.name;
        }
        EXPECT_EQ(gGmTrace.DumpUsed, 104u) << c.name; // never reset
    }
}

// Checks the whole rule for the new word at once, where the table above checks picked
// combinations. Single bits are enough because the masks treat each bit on its own.
TEST_F(TraceCommandTest, SetFlagsFormulaOverEveryBit) {
    // Each bit alone in the word and in the request, common on in both so
    // nothing restarts and compress agrees.
    for (int w = 0; w < 32; w++) {
        for (int r = 0; r < 32; r++) {
            ULONG current = C | (1u << w);
            ULONG request = C | (1u << r);
            // A pair that disagrees on compress would be refused while common stays on, which the
            // formula below does not describe.
            if ((current ^ request) & Z)
                continue;
            ResetTrace(current);
            DD_TRACE_ARGS args = MakeArgs(DD_TRACE_SET_FLAGS, request);
            NTSTATUS status = GmTraceCommand(&args, NULL);
            // 0xE800 is the four refused bits 0x8000, 0x4000, 0x2000 and 0x800 together. Only the
            // request is tested for them: a word that already holds one is accepted and keeps it.
            if (request & 0xE800) {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(Flags(), current);
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS) << w << " " << r;
                // The two masks share no bit and together cover all 32, so each bit has exactly
                // one source. With 0x400 in the word and 0x10000 in the request the result is C |
                // 0x400 | 0x10000; with the two swapped it is C alone.
                EXPECT_EQ(Flags(), (current & 0xFE00) | (request & 0xFFFF01FF)) << w << " " << r;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Report.

struct ReportGateCase {
    const char* name;
    ULONG flags;
    NTSTATUS status;
};

// A plain report needs the ring to stand still: either common is off or pause is on. Rows differ
// only in the flag word, set after the same four entries were written.
TEST_F(TraceCommandTest, ReportIsBusyWhileWritingAndNotPaused) {
    const ReportGateCase cases[] = {
        {"writing", C | I, STATUS_DEVICE_BUSY},
        {"writing, initial word", DD_TRACE_FLAGS, STATUS_DEVICE_BUSY},
        {"writing, paused", C | I | P, STATUS_SUCCESS},
        {"not writing", I, STATUS_SUCCESS},
        {"not writing, paused", P, STATUS_SUCCESS},
        {"nothing", 0, STATUS_SUCCESS},
    };
    for (const ReportGateCase& c : cases) {
        ResetTrace(C | I);
        WriteSome(4);
        SetFlags(c.flags);
        ReportResult r = Report(DD_TRACE_REPORT, 1000);
        EXPECT_EQ(r.status, c.status) << c.name;
        // A refusal must come before anything is filled, so both the reply fields and the buffer
        // still hold their start patterns.
        if (c.status == STATUS_DEVICE_BUSY) {
            EXPECT_EQ(r.status, (NTSTATUS)0x80000011) << c.name;
            EXPECT_EQ(r.args.usage, 0xA5A5A5A5u) << c.name; // nothing filled
            EXPECT_EQ(r.args.bytes_reported, 0xA5A5A5A5u) << c.name;
            EXPECT_EQ(r.buffer, std::vector<char>(1000, '\x5A')) << c.name;
        } else {
            EXPECT_EQ(r.args.bytes_reported, gGmTrace.Usage) << c.name;
            EXPECT_EQ(WalkReport(r.bytes, r.args.entry_count),
                      (std::vector<std::string>{"entry 0", "entry 1", "entry 2", "entry 3"}))
                << c.name;
            EXPECT_EQ(gGmTrace.EntryCount, 4u) << c.name; // a report does not clear
        }
    }
}

// 30 bytes hold two entries of 11 bytes and the first 8 bytes of a third. The copy is cut by
// bytes, not at an entry boundary, so a reader has to drop the broken tail, as WalkReport does
// here.
TEST_F(TraceCommandTest, ReportIsCutToTheBytesRequested) {
    WriteSome(10);
    SetFlags(C | I | P);
    ReportResult r = Report(DD_TRACE_REPORT, 30);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.args.bytes_reported, 30u);
    EXPECT_EQ(r.bytes, RingAt(0, 30));
    EXPECT_EQ(r.buffer.size(), 30u);
    EXPECT_EQ(WalkReport(r.bytes, r.args.entry_count), (std::vector<std::string>{"entry 0", "entry 1"}));
}

// An empty ring is a success with 0 bytes, not an error, and the counters are still filled in.
TEST_F(TraceCommandTest, ReportOfEmptyRingFillsFieldsAndReportsNothing) {
    SetFlags(P);
    ReportResult r = Report(DD_TRACE_REPORT, 500);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.args.bytes_reported, 0u);
    EXPECT_EQ(r.args.usage, 0u);
    EXPECT_EQ(r.args.entry_count, 0u);
    EXPECT_EQ(r.args.capacity, GM_TRACE_CAPACITY);
    EXPECT_EQ((uint64_t)r.args.trace_address, 0u);
    EXPECT_EQ(r.buffer, std::vector<char>(500, '\x5A'));
}

// The size asked for is 4096 but the buffer is NULL, so the result depends on the pointer and not
// on the size. The counters are still reported.
TEST_F(TraceCommandTest, ReportWithoutBufferCopiesNothing) {
    WriteSome(3);
    SetFlags(P);
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_REPORT, 0, 4096);
    ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    EXPECT_EQ(args.bytes_reported, 0u);
    EXPECT_EQ(args.entry_count, 3u);
    EXPECT_EQ(simk::TakeDbgPrint(), ""); // no copy was even tried

    // Report-and-clear without a buffer delivers nothing, so it keeps the ring.
    args = MakeArgs(DD_TRACE_REPORT_AND_CLEAR, 0, 4096);
    ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    EXPECT_EQ(args.bytes_reported, 0u);
    EXPECT_EQ(gGmTrace.EntryCount, 3u);
}

TEST_F(TraceCommandTest, ReportAndClearIsAlwaysAllowedAndClears) {
    // The first two words are ones a plain report refuses as busy; here they succeed, because
    // copying and clearing are one command.
    for (ULONG flags : {C | I, DD_TRACE_FLAGS, C | I | P, I, 0u}) {
        ResetTrace(C | I);
        WriteSome(5);
        // Latch and lap count are planted because five short entries would leave both at 0, and
        // the checks for their reset would then prove nothing.
        gGmTrace.FullLatch = 1;
        gGmTrace.LapCount = 2;
        std::string before = RingBytes();
        SetFlags(flags);
        ReportResult r = Report(DD_TRACE_REPORT_AND_CLEAR, 4096);
        ASSERT_EQ(r.status, STATUS_SUCCESS) << flags;
        // The reply shows the ring as it was.
        EXPECT_EQ(r.args.entry_count, 5u);
        EXPECT_EQ(r.args.lap_count, 2u);
        EXPECT_EQ((uint64_t)r.args.trace_address, 0u);
        EXPECT_EQ(WalkReport(r.bytes, r.args.entry_count).size(), 5u);
        EXPECT_EQ(gGmTrace.EntryCount, 0u);
        EXPECT_EQ(gGmTrace.Usage, 0u);
        EXPECT_EQ(gGmTrace.FirstOffset, 0u);
        EXPECT_EQ(gGmTrace.LastOffset, 0u);
        EXPECT_EQ(gGmTrace.TotalEntries, 0u);
        EXPECT_EQ(gGmTrace.LapCount, 0u);
        EXPECT_EQ(gGmTrace.FullLatch, 0);
        EXPECT_TRUE(RingBytes() == before); // bytes stay until the next entry
    }
}

// After the clear the counters are 0 but the old entries' bytes are still in the ring, so a copy
// that ignored the counters would hand out stale text.
TEST_F(TraceCommandTest, ReportAndClearOfEmptyRingLeavesItUnchanged) {
    WriteSome(5);
    DD_TRACE_ARGS clear = MakeArgs(DD_TRACE_CLEAR);
    ASSERT_EQ(GmTraceCommand(&clear, NULL), STATUS_SUCCESS);
    std::string before = RingBytes();
    GM_TRACE_STATE* s = &gGmTrace;
    ReportResult r = Report(DD_TRACE_REPORT_AND_CLEAR, 4096);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.args.bytes_reported, 0u);
    // The start pattern over the full 4096 bytes shows that none of the stale entries were copied.
    EXPECT_EQ(r.buffer, std::vector<char>(4096, '\x5A'));
    EXPECT_EQ(s->EntryCount, 0u);
    EXPECT_EQ(s->Usage, 0u);
    EXPECT_TRUE(RingBytes() == before);
}

// Clearing only resets the bookkeeping. That differs from switching common on, which also blanks
// the dump area, and from the restart after a ring fault, which blanks the ring's bytes.
TEST_F(TraceCommandTest, ClearZeroesCountersAndLatchButKeepsBytes) {
    WriteSome(5);
    gGmTrace.FullLatch = 1;
    gGmTrace.LapCount = 4;
    std::string before = RingBytes();
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_CLEAR);
    ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    EXPECT_EQ(gGmTrace.EntryCount, 0u);
    EXPECT_EQ(gGmTrace.Usage, 0u);
    EXPECT_EQ(gGmTrace.FirstOffset, 0u);
    EXPECT_EQ(gGmTrace.LastOffset, 0u);
    EXPECT_EQ(gGmTrace.TotalEntries, 0u);
    EXPECT_EQ(gGmTrace.LapCount, 0u);
    EXPECT_EQ(gGmTrace.FullLatch, 0);
    EXPECT_TRUE(RingBytes() == before);
    EXPECT_EQ(Flags(), kRingOnly); // the word is not touched
}

struct DumpCopyCase {
    const char* name;
    bool dumpWritten;
    ULONG requested;
    // Whether the dump area is expected in the caller's buffer; it takes both a written dump and a
    // request of at least GM_TRACE_REPORT_WITH_DUMP.
    bool copied;
};

// The dump area travels at a fixed offset behind the ring part, and bytes_reported counts the ring
// part only. A caller therefore cannot tell from that count whether a dump came along.
TEST_F(TraceCommandTest, LargeReportCarriesTheDumpArea) {
    const DumpCopyCase cases[] = {
        {"dump, exactly 272144", true, GM_TRACE_REPORT_WITH_DUMP, true},
        {"dump, more", true, GM_TRACE_REPORT_WITH_DUMP + 5000, true},
        {"dump, one byte short", true, GM_TRACE_REPORT_WITH_DUMP - 1, false},
        {"dump, ring-sized buffer", true, GM_TRACE_CAPACITY, false},
        {"no dump", false, GM_TRACE_REPORT_WITH_DUMP, false},
    };
    for (int command : {DD_TRACE_REPORT, DD_TRACE_REPORT_AND_CLEAR}) {
        for (const DumpCopyCase& c : cases) {
            ResetTrace(C | I);
            WriteSome(3);
            SetFlags(C | I | P);
            // DumpWritten alone decides here: DD_TRACE_DUMP is not in the word set above, and the
            // area is copied all the same.
            gGmTrace.DumpWritten = c.dumpWritten ? 1 : 0;
            // Bytes 0 to 3 are left alone as the area's used length. The repeating alphabet makes
            // a copy that is shifted or cut differ from the source.
            for (ULONG i = 4; i < GM_TRACE_DUMP_SIZE; i++)
                gGmTrace.Dump[i] = (UCHAR)('a' + i % 26);
            ReportResult r = Report(command, c.requested);
            ASSERT_EQ(r.status, STATUS_SUCCESS) << c.name;
            EXPECT_EQ(r.args.bytes_reported, r.args.usage) << c.name;
            EXPECT_EQ(WalkReport(r.bytes, r.args.entry_count).size(), 3u) << c.name;
            // Only buffers of the full size can be compared over the whole area; on a shorter one
            // this read would run past its end.
            if (r.buffer.size() >= GM_TRACE_REPORT_WITH_DUMP) {
                std::string area(r.buffer.data() + GM_TRACE_DUMP_OFFSET, GM_TRACE_DUMP_SIZE);
                if (c.copied) {
                    EXPECT_TRUE(area == std::string((char*)gGmTrace.Dump, GM_TRACE_DUMP_SIZE)) << c.name;
                } else {
                    EXPECT_EQ(area, std::string(GM_TRACE_DUMP_SIZE, '\x5A')) << c.name;
                }
            }
            // Covers the request that is one byte short: the area must be left out entirely, not
            // copied in part, so its first byte still holds the pattern.
            if (r.buffer.size() > GM_TRACE_DUMP_OFFSET && !c.copied) {
                EXPECT_EQ(r.buffer[GM_TRACE_DUMP_OFFSET], '\x5A') << c.name;
            }
        }
    }
}

// The word is paused so that the plain report is not refused, and the same word is the request of
// the set command, which then succeeds without a restart.
TEST_F(TraceCommandTest, NoKernelAddressReachesTheCaller) {
    WriteSome(2);
    SetFlags(C | I | P);
    for (int command : {DD_TRACE_GET_FLAGS, DD_TRACE_SET_FLAGS, DD_TRACE_REPORT, DD_TRACE_REPORT_AND_CLEAR}) {
        std::vector<char> buffer(4096);
        DD_TRACE_ARGS args = MakeArgs(command, C | I | P, 4096);
        ASSERT_EQ(GmTraceCommand(&args, buffer.data()), STATUS_SUCCESS) << command;
        EXPECT_EQ((uint64_t)args.trace_address, 0u) << command;
        // Reads the reply's raw bytes as well, so the check on offset 8 holds whichever field the
        // structure places there.
        uint64_t atOffset8;
        std::memcpy(&atOffset8, (char*)&args + 8, sizeof(atOffset8));
        EXPECT_EQ(atOffset8, 0u) << command;
    }
}

// Negative values and both ends of the 32-bit range are included, so a range check that looks at
// one side only would fail. An unknown command leaves the reply untouched.
TEST_F(TraceCommandTest, InvalidCommandIsRefused) {
    for (int32_t command : {5, 6, -1, 100, 0x7FFFFFFF, (int32_t)0x80000000}) {
        DD_TRACE_ARGS args = MakeArgs(command);
        EXPECT_EQ(GmTraceCommand(&args, NULL), STATUS_INVALID_PARAMETER) << command;
        EXPECT_EQ(args.usage, 0xA5A5A5A5u) << command;
    }
    EXPECT_EQ(GmTraceCommand(NULL, NULL), STATUS_INVALID_PARAMETER);
}

// At DISPATCH_LEVEL a thread may not wait or take a page fault, so the commands have to do without
// both.
TEST_F(TraceCommandTest, CommandsRunAtDispatchLevel) {
    WriteSome(2);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_GET_FLAGS);
    // EXPECT and not ASSERT until the level is lowered again: a failed ASSERT returns at once and
    // would leave the raised level to the tests that follow.
    EXPECT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    std::vector<char> buffer(1000);
    args = MakeArgs(DD_TRACE_REPORT_AND_CLEAR, 0, 1000);
    EXPECT_EQ(GmTraceCommand(&args, buffer.data()), STATUS_SUCCESS);
    // Checked before lowering, since a command that changes the level while it works must give
    // back the one it was called at.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(args.entry_count, 2u);
    EXPECT_EQ(gGmTrace.EntryCount, 0u);
}

// ---------------------------------------------------------------------------
// ps_copy_bytes.

struct CopyCase {
    const char* name;
    bool destination;
    bool source;
    ULONG length;
    NTSTATUS status;
    // The exact debug output; empty when the copy succeeds. The length is printed in decimal and
    // the missing pointer as 0x00000000.
    std::string printed;
};

// The source is tested first, so with both pointers missing only the source is named and one
// message is printed.
TEST_F(TraceCommandTest, CopyBytesRefusesMissingRanges) {
    const CopyCase cases[] = {
        {"both", true, true, 16, STATUS_SUCCESS, ""},
        {"no source", true, false, 16, STATUS_INVALID_PARAMETER,
         "ps_copy_bytes: source range 0x00000000 16 is invalid! \n"},
        {"no destination", false, true, 32, STATUS_INVALID_PARAMETER,
         "ps_copy_bytes: destination range 0x00000000 32 is invalid! \n"},
        {"neither: the source is named", false, false, 8, STATUS_INVALID_PARAMETER,
         "ps_copy_bytes: source range 0x00000000 8 is invalid! \n"},
    };
    for (const CopyCase& c : cases) {
        char source[32];
        char destination[32];
        std::memset(source, 's', sizeof(source));
        std::memset(destination, 'd', sizeof(destination));
        NTSTATUS status =
            ps_copy_bytes(c.destination ? destination : NULL, c.source ? source : NULL, c.length);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(simk::TakeDbgPrint(), c.printed) << c.name;
        // With length 16 the first 16 bytes become 's' and the other 16 stay 'd', which also shows
        // that the copy stops at its length.
        EXPECT_EQ(std::string(destination, 32),
                  NT_SUCCESS(c.status) ? std::string(c.length, 's') + std::string(32 - c.length, 'd')
                                       : std::string(32, 'd'))
            << c.name;
    }
}

} // namespace
