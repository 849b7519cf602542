// The trace ring against a reference model: thousands of random messages,
// clears, reports and pauses, with counters compared after every step and
// the ring's bytes and the reports compared along the way.  Then the ring's
// own rules one by one: placement, dropping, laps, the full latch and its
// event, the control block and the entry-length reader.

#include "trace_cases.h"
#include "trace_fixture.h"

#include <deque>
#include <random>
#include <string>
#include <thread>

using namespace trace_test;

namespace {

class TraceRingTest : public TraceFixture {};

// ---------------------------------------------------------------------------
// Reference model: entries as a list, placement computed from the previous
// entry, the ring's bytes rendered from the list.

struct ModelEntry {
    std::string bytes; // digits, text, line feed, NUL
    ULONG offset;
};

class RingModel {
public:
    static constexpr ULONG kCap = GM_TRACE_CAPACITY;

    std::deque<ModelEntry> entries;
    ULONG usage = 0;
    ULONG total = 0;
    ULONG laps = 0;
    bool latch = false;
    bool eventRegistered = false;
    ULONG signals = 0;
    bool paused = false;
    // Coverage of the interesting placements.
    ULONG entriesAcrossEnd = 0;
    ULONG markersAcrossEnd = 0;
    ULONG drops = 0;
    ULONG maxLaps = 0;
    ULONG clears = 0;
    ULONG reports = 0;
    // The ring's bytes while it is empty: a clear leaves them as they were.
    std::string frozen = std::string(kCap, ' ');

    static std::string EntryBytes(const std::string& text) {
        std::string t = text.substr(0, GM_TRACE_MAX_TEXT);
        ULONG length = (ULONG)t.size() + 4;
        static const char hex[] = "0123456789abcdef";
        std::string bytes;
        bytes.push_back(hex[length >> 4]);
        bytes.push_back(hex[length & 0xF]);
        bytes += t;
        bytes.push_back('\n');
        bytes.push_back('\0');
        return bytes;
    }

    void Write(const std::string& text) {
        if (paused)
            return;
        std::string bytes = EntryBytes(text);
        ULONG length = (ULONG)bytes.size();
        while (length > kCap - usage) {
            const ModelEntry& oldest = entries.front();
            if (oldest.offset + oldest.bytes.size() >= kCap) {
                laps++;
                maxLaps = std::max(maxLaps, laps);
            }
            usage -= (ULONG)oldest.bytes.size();
            entries.pop_front();
            drops++;
        }
        ULONG offset = 0;
        if (entries.empty()) {
            usage = length + GM_TRACE_MARKER_LENGTH;
        } else {
            const ModelEntry& newest = entries.back();
            offset = (newest.offset + (ULONG)newest.bytes.size()) % kCap;
            usage += length;
        }
        if (offset + length > kCap)
            entriesAcrossEnd++;
        else if (offset + length < kCap && offset + length + GM_TRACE_MARKER_LENGTH > kCap)
            markersAcrossEnd++;
        entries.push_back({bytes, offset});
        total++;
        if (usage > GM_TRACE_FULL_USAGE && !latch) {
            latch = true;
            if (eventRegistered)
                signals++;
        }
    }

    void Clear() {
        clears++;
        frozen = Render();
        entries.clear();
        usage = total = laps = 0;
        latch = false;
    }

    void Register() {
        eventRegistered = true;
        latch = false;
    }

    ULONG First() const { return entries.empty() ? 0 : entries.front().offset; }
    ULONG Last() const { return entries.empty() ? 0 : entries.back().offset; }

    // Entries oldest first, then the marker.
    std::string Live() const {
        std::string live;
        for (const ModelEntry& e : entries)
            live += e.bytes;
        if (!entries.empty())
            live.append(GM_TRACE_MARKER, GM_TRACE_MARKER_LENGTH);
        return live;
    }

    std::string Render() const {
        if (entries.empty())
            return frozen;
        std::string ring(kCap, ' ');
        std::string live = Live();
        for (size_t i = 0; i < live.size(); i++)
            ring[(First() + i) % kCap] = live[i];
        return ring;
    }

    std::string ReportBytes(ULONG requested) const {
        if (entries.empty())
            return std::string();
        return Live().substr(0, std::min(requested, usage));
    }
};

void ExpectCountersMatch(const RingModel& model, const char* where, int step) {
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_GET_FLAGS);
    ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    ASSERT_EQ(args.usage, model.usage) << where << " step " << step;
    ASSERT_EQ(args.entry_count, (ULONG)model.entries.size()) << where << " step " << step;
    ASSERT_EQ(args.first_offset, model.First()) << where << " step " << step;
    ASSERT_EQ(args.last_offset, model.Last()) << where << " step " << step;
    ASSERT_EQ(args.total_entries, model.total) << where << " step " << step;
    ASSERT_EQ(args.lap_count, model.laps) << where << " step " << step;
    ASSERT_EQ(gGmTrace.FullLatch != 0, model.latch) << where << " step " << step;
}

std::string RandomText(std::mt19937& rng) {
    // Mostly long texts, so the ring wraps many times; some past the 250 cut.
    std::uniform_int_distribution<int> length(1, 300);
    std::uniform_int_distribution<int> ch(0x20, 0x7E);
    int n = length(rng);
    std::string text;
    for (int i = 0; i < n; i++)
        text.push_back((char)ch(rng));
    return text;
}

void RunModel(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 99999);
    RingModel model;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    GmTraceSetEvent(&event);
    model.Register();
    ULONG observedSignals = 0;
    ULONG flags = kRingOnly;
    SetFlags(flags);

    // Emptying the ring is rare enough that it wraps a few times in between;
    // a pause lasts about fifty steps.
    for (int step = 0; step < steps; step++) {
        int p = pick(rng);
        bool togglePause = model.paused ? p < 2000 : p >= 99950 && p < 99975;
        if (togglePause) {
            // Pause or resume the writer; a report is allowed only while paused.
            flags ^= DD_TRACE_PAUSE;
            DD_TRACE_ARGS args = MakeArgs(DD_TRACE_SET_FLAGS, flags);
            ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
            model.paused = (flags & DD_TRACE_PAUSE) != 0;
            ULONG requested = (ULONG)pick(rng) * 4;
            ReportResult r = Report(DD_TRACE_REPORT, requested);
            if (model.paused) {
                model.reports++;
                ASSERT_EQ(r.status, STATUS_SUCCESS);
                ASSERT_EQ(r.bytes, model.ReportBytes(requested)) << "report at step " << step;
            } else {
                ASSERT_EQ(r.status, STATUS_DEVICE_BUSY);
            }
        } else if (p < 99900) {
            std::string text = RandomText(rng);
            GmTrace(GM_TRACE_KIND_MESSAGE, text.c_str());
            model.Write(text);
        } else if (p < 99905) {
            DD_TRACE_ARGS args = MakeArgs(DD_TRACE_CLEAR);
            ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
            model.Clear();
        } else if (p < 99915) {
            ULONG requested = (pick(rng) % 2) ? GM_TRACE_CAPACITY : (ULONG)pick(rng) * 3;
            ReportResult r = Report(DD_TRACE_REPORT_AND_CLEAR, requested);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            ASSERT_EQ(r.bytes, model.ReportBytes(requested)) << "report-and-clear at step " << step;
            // Without a buffer nothing was delivered, so nothing is cleared.
            if (!model.entries.empty() && requested != 0)
                model.Clear();
        } else if (p < 99940) {
            GmTraceSetEvent(&event);
            model.Register();
        } else {
            std::string text = RandomText(rng);
            GmTrace(GM_TRACE_KIND_MESSAGE, text.c_str());
            model.Write(text);
        }

        if (KeReadStateEvent(&event) != 0) {
            observedSignals++;
            KeClearEvent(&event);
        }
        ASSERT_EQ(observedSignals, model.signals) << "step " << step;
        ExpectCountersMatch(model, "after", step);
        if (::testing::Test::HasFatalFailure())
            return;
        if (step % 500 == 0 || step == steps - 1) {
            ASSERT_TRUE(RingBytes() == model.Render()) << "ring bytes differ at step " << step;
        }
    }
    GmTraceSetEvent(NULL);

    // The run reached what it is meant to reach.
    EXPECT_GT(model.drops, 1000u);
    EXPECT_GT(model.entriesAcrossEnd, 0u);
    EXPECT_GT(model.markersAcrossEnd, 0u);
    EXPECT_GT(model.signals, 1u);
    EXPECT_GE(model.maxLaps, 2u);
    EXPECT_GT(model.clears, 2u);
    EXPECT_GT(model.reports, 2u);
    ::testing::Test::RecordProperty("drops", (int)model.drops);
    ::testing::Test::RecordProperty("max_laps", (int)model.maxLaps);
    ::testing::Test::RecordProperty("clears", (int)model.clears);
    ::testing::Test::RecordProperty("paused_reports", (int)model.reports);
    ::testing::Test::RecordProperty("signals", (int)model.signals);
    ::testing::Test::RecordProperty("entries_across_end", (int)model.entriesAcrossEnd);
    ::testing::Test::RecordProperty("markers_across_end", (int)model.markersAcrossEnd);
}

// The reference model's run, once per seed.
class TraceRingModelTest : public TraceFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TraceRingModelTest, MatchesReferenceModel) {
    RunModel(GetParam(), 40000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TraceRingModelTest, ::testing::Values(1u, 0x5eedu, 20260126u),
                         [](const ::testing::TestParamInfo<uint32_t>& seed) {
                             return "Seed" + std::to_string(seed.param);
                         });

// ---------------------------------------------------------------------------
// Placement.

TEST_F(TraceRingTest, FirstEntryAfterClearIsAtZero) {
    GmTrace(GM_TRACE_KIND_MESSAGE, "one");
    GmTrace(GM_TRACE_KIND_MESSAGE, "two");
    DD_TRACE_ARGS clear = MakeArgs(DD_TRACE_CLEAR);
    ASSERT_EQ(GmTraceCommand(&clear, NULL), STATUS_SUCCESS);
    // A clear leaves the bytes; the next entry blanks the ring.
    EXPECT_EQ(RingAt(0, 5), "07one");
    GmTrace(GM_TRACE_KIND_MESSAGE, "three!");
    EXPECT_EQ(gGmTrace.FirstOffset, 0u);
    EXPECT_EQ(gGmTrace.LastOffset, 0u);
    EXPECT_EQ(gGmTrace.Usage, 10u + 24u);
    EXPECT_EQ(gGmTrace.EntryCount, 1u);
    EXPECT_EQ(gGmTrace.TotalEntries, 1u);
    std::string expected = std::string("0athree!\n\0", 10) + std::string(GM_TRACE_MARKER, 24);
    EXPECT_EQ(RingAt(0, 34), expected);
    EXPECT_EQ(RingAt(34, 100), std::string(100, ' '));
}

TEST_F(TraceRingTest, NewEntryReplacesTheMarker) {
    GmTrace(GM_TRACE_KIND_MESSAGE, "a");
    GmTrace(GM_TRACE_KIND_MESSAGE, "bb");
    EXPECT_EQ(gGmTrace.LastOffset, 5u);
    EXPECT_EQ(gGmTrace.Usage, 5u + 6u + 24u);
    std::string expected = std::string("05a\n\0"
                                       "06bb\n\0",
                                       11) +
                           std::string(GM_TRACE_MARKER, 24) + std::string(10, ' ');
    EXPECT_EQ(RingAt(0, 45), expected);
}

// Fills the ring with entries of one length until the next would not fit.
ULONG FillWith(ULONG textLength, char ch) {
    std::string text(textLength, ch);
    ULONG written = 0;
    while (gGmTrace.Usage + textLength + 4 <= GM_TRACE_CAPACITY) {
        GmTrace(GM_TRACE_KIND_MESSAGE, text.c_str());
        written++;
    }
    return written;
}

TEST_F(TraceRingTest, DropsExactlyAsManyOldestAsNeeded) {
    // 250-byte texts: entries of 254; 1031 of them and the marker fill
    // 261898 bytes, so the next one needs one entry dropped.
    ULONG written = FillWith(250, 'a');
    EXPECT_EQ(written, 1031u);
    EXPECT_EQ(gGmTrace.Usage, 1031u * 254 + 24);
    GmTrace(GM_TRACE_KIND_MESSAGE, std::string(250, 'b').c_str());
    EXPECT_EQ(gGmTrace.EntryCount, 1031u);
    EXPECT_EQ(gGmTrace.FirstOffset, 254u);
    EXPECT_EQ(gGmTrace.TotalEntries, 1032u);
    EXPECT_EQ(gGmTrace.LapCount, 0u);
    // The new entry went where the marker was; the marker crosses the end.
    EXPECT_EQ(gGmTrace.LastOffset, 1031u * 254);
    EXPECT_EQ(EntryTextAt(gGmTrace.LastOffset), std::string(250, 'b'));
    // The dropped entry's bytes were blanked up to where the marker now ends.
    ULONG markerEnd = (1032u * 254 + 24) % GM_TRACE_CAPACITY;
    EXPECT_EQ(RingAt(markerEnd, 254 - markerEnd), std::string(254 - markerEnd, ' '));
    EXPECT_EQ(RingAt((markerEnd + GM_TRACE_CAPACITY - 24) % GM_TRACE_CAPACITY, 24),
              std::string(GM_TRACE_MARKER, 24));

    // A short entry that fits takes nothing more.
    ULONG usage = gGmTrace.Usage;
    GmTrace(GM_TRACE_KIND_MESSAGE, "x");
    EXPECT_EQ(gGmTrace.Usage, usage + 5);
    EXPECT_EQ(gGmTrace.EntryCount, 1032u);
    // A long one now needs the next oldest dropped as well.
    GmTrace(GM_TRACE_KIND_MESSAGE, std::string(250, 'c').c_str());
    EXPECT_EQ(gGmTrace.EntryCount, 1032u);
    EXPECT_EQ(gGmTrace.FirstOffset, 2u * 254);
}

TEST_F(TraceRingTest, DroppingAnEntryAcrossTheEndCountsALap) {
    FillWith(250, 'a');
    // Keep writing until the entry across the end is the oldest and dropped.
    ULONG laps = 0;
    for (int i = 0; i < 2000 && laps == 0; i++) {
        GmTrace(GM_TRACE_KIND_MESSAGE, std::string(250, 'b').c_str());
        laps = gGmTrace.LapCount;
    }
    EXPECT_EQ(laps, 1u);
    // Entry 1032 (from 0) was the one across the end; the oldest is now the
    // one after it.
    EXPECT_EQ(gGmTrace.FirstOffset, (1033u * 254) % GM_TRACE_CAPACITY);
    EXPECT_EQ(EntryTextAt(gGmTrace.FirstOffset), std::string(250, 'b'));
}

TEST_F(TraceRingTest, DroppingAnEntryEndingAtTheEndCountsALap) {
    FillWith(250, 'a');
    GmTrace(GM_TRACE_KIND_MESSAGE, std::string(250, 'b').c_str()); // at 261874, ends at 262128
    GmTrace(GM_TRACE_KIND_MESSAGE, std::string(12, 'e').c_str());  // at 262128, ends at 262144
    ASSERT_EQ(gGmTrace.LastOffset, GM_TRACE_CAPACITY - 16);
    EXPECT_EQ(RingAt(0, 24), std::string(GM_TRACE_MARKER, 24)); // the marker starts over at 0
    // Entries of 16 bytes from now on, so dropping that one entry makes room.
    while (gGmTrace.LapCount == 0)
        GmTrace(GM_TRACE_KIND_MESSAGE, std::string(12, 'c').c_str());
    EXPECT_EQ(gGmTrace.LapCount, 1u);
    EXPECT_EQ(gGmTrace.FirstOffset, 0u);
    EXPECT_EQ(EntryTextAt(0), std::string(12, 'c'));
}

TEST_F(TraceRingTest, ReportStartsAtOldestAndContinuesAtZero) {
    FillWith(200, 'a');
    std::vector<std::string> texts;
    for (int i = 0; i < 300; i++) {
        std::string text = "entry " + std::to_string(i) + std::string(i % 170, '.');
        GmTrace(GM_TRACE_KIND_MESSAGE, text.c_str());
        texts.push_back(text);
    }
    ASSERT_GT(gGmTrace.FirstOffset, gGmTrace.LastOffset); // the live range wraps
    SetFlags(kRingOnly | DD_TRACE_PAUSE);
    ReportResult r = Report(DD_TRACE_REPORT, GM_TRACE_CAPACITY);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.args.bytes_reported, gGmTrace.Usage);
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 24), std::string(GM_TRACE_MARKER, 24));
    std::vector<std::string> walked = WalkReport(r.bytes, r.args.entry_count);
    ASSERT_EQ(walked.size(), r.args.entry_count);
    // The newest 300 are the texts just written, in order.
    std::vector<std::string> newest(walked.end() - 300, walked.end());
    EXPECT_EQ(newest, texts);
    EXPECT_EQ(r.bytes, RingAt(gGmTrace.FirstOffset, gGmTrace.Usage));
}

TEST_F(TraceRingTest, PauseDiscardsMessages) {
    GmTrace(GM_TRACE_KIND_MESSAGE, "kept");
    SetFlags(kRingOnly | DD_TRACE_PAUSE);
    GmTrace(GM_TRACE_KIND_MESSAGE, "dropped");
    GM_TRACE(DL_INFO_TRC, "GmFoo(%d) dropped", 1);
    EXPECT_EQ(gGmTrace.EntryCount, 1u);
    EXPECT_EQ(gGmTrace.TotalEntries, 1u);
    EXPECT_EQ(NewestText(), "kept");
}

TEST_F(TraceRingTest, FirstWriteInitialisesRingAndDumpArea) {
    gGmTrace.Initialized = 'N';
    gGmTrace.DumpWritten = 1;
    std::memset(gGmTrace.Dump + 4, 'D', sizeof(gGmTrace.Dump) - 4);
    StoreDumpUsed(700);
    gGmTrace.EntryCount = 5; // stale counters: the restart clears them
    gGmTrace.Usage = 999;
    GmTrace(GM_TRACE_KIND_MESSAGE, "first");
    EXPECT_EQ(gGmTrace.Initialized, 'Y');
    EXPECT_EQ(gGmTrace.DumpWritten, 0);
    EXPECT_EQ(std::string((char*)gGmTrace.Dump + 4, sizeof(gGmTrace.Dump) - 4),
              std::string(sizeof(gGmTrace.Dump) - 4, ' '));
    EXPECT_EQ(gGmTrace.DumpUsed, 700u); // the used length is never reset
    EXPECT_EQ(gGmTrace.EntryCount, 1u);
    EXPECT_EQ(gGmTrace.Usage, 9u + 24u);
}

TEST_F(TraceRingTest, InitRestartsEverythingButTheDump) {
    GmTrace(GM_TRACE_KIND_MESSAGE, "x");
    gGmTrace.DumpWritten = 1;
    gGmTrace.FullLatch = 1;
    gGmTrace.LapCount = 3;
    GmTraceInit();
    EXPECT_EQ(gGmTrace.Initialized, 'Y');
    EXPECT_EQ(gGmTrace.Usage, 0u);
    EXPECT_EQ(gGmTrace.EntryCount, 0u);
    EXPECT_EQ(gGmTrace.FirstOffset, 0u);
    EXPECT_EQ(gGmTrace.LastOffset, 0u);
    EXPECT_EQ(gGmTrace.TotalEntries, 0u);
    EXPECT_EQ(gGmTrace.LapCount, 0u);
    EXPECT_EQ(gGmTrace.FullLatch, 0);
    EXPECT_EQ(gGmTrace.DumpWritten, 1);
    EXPECT_TRUE(RingBytes() == std::string(GM_TRACE_CAPACITY, ' ')); // no marker either
}

// ---------------------------------------------------------------------------
// Full latch and the trace event.

// Writes 250-byte entries until usage passes the full mark.
void FillPastFullMark() {
    std::string text(250, 'f');
    while (gGmTrace.Usage <= GM_TRACE_FULL_USAGE)
        GmTrace(GM_TRACE_KIND_MESSAGE, text.c_str());
}

struct RearmCase {
    const char* name;
    void (*rearm)(PKEVENT event);
};

const RearmCase kRearmCases[] = {
    {"clear",
     [](PKEVENT) {
         DD_TRACE_ARGS args = MakeArgs(DD_TRACE_CLEAR);
         ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
     }},
    {"report-and-clear",
     [](PKEVENT) {
         ReportResult r = Report(DD_TRACE_REPORT_AND_CLEAR, 1000);
         ASSERT_EQ(r.status, STATUS_SUCCESS);
     }},
    {"initialisation", [](PKEVENT) { GmTraceInit(); }},
    {"set-flags switching the ring on",
     [](PKEVENT) {
         SetFlags(DL_INFO_TRC);
         DD_TRACE_ARGS args = MakeArgs(DD_TRACE_SET_FLAGS, kRingOnly);
         ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
     }},
    {"new registration", [](PKEVENT event) { GmTraceSetEvent(event); }},
};

TEST_F(TraceRingTest, EventIsSetOncePerArming) {
    for (const RearmCase& c : kRearmCases) {
        ResetTrace(kRingOnly);
        simk::TakeDbgPrint();
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        GmTraceSetEvent(&event);
        FillPastFullMark();
        EXPECT_NE(KeReadStateEvent(&event), 0) << c.name;
        EXPECT_EQ(gGmTrace.FullLatch, 1) << c.name;
        EXPECT_EQ(simk::TakeDbgPrint(), "****TRACE_FULL_SIGNAL INVOKED **\n") << c.name;
        KeClearEvent(&event);
        // Not again while the latch holds.
        for (int i = 0; i < 500; i++)
            GmTrace(GM_TRACE_KIND_MESSAGE, "more");
        EXPECT_EQ(KeReadStateEvent(&event), 0) << c.name;
        c.rearm(&event);
        EXPECT_EQ(gGmTrace.FullLatch, 0) << c.name;
        FillPastFullMark();
        if (gGmTrace.FullLatch == 0) // a re-registration with the ring still full waits for the next entry
            GmTrace(GM_TRACE_KIND_MESSAGE, "next");
        EXPECT_NE(KeReadStateEvent(&event), 0) << c.name;
        GmTraceSetEvent(NULL);
    }
}

TEST_F(TraceRingTest, LatchIsSetWithoutAnEventAndNothingPrinted) {
    FillPastFullMark();
    EXPECT_EQ(gGmTrace.FullLatch, 1);
    EXPECT_EQ(simk::TakeDbgPrint(), "");
    // A registration after the fact re-arms: the next entry sets the event.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    GmTraceSetEvent(&event);
    EXPECT_EQ(gGmTrace.FullLatch, 0);
    GmTrace(GM_TRACE_KIND_MESSAGE, "next");
    EXPECT_NE(KeReadStateEvent(&event), 0);
    // Clearing the registration leaves the event alone from then on.
    GmTraceSetEvent(NULL);
    KeClearEvent(&event);
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_CLEAR);
    ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    FillPastFullMark();
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(gGmTrace.FullLatch, 1);
}

TEST_F(TraceRingTest, UsageExactlyAtFullMarkDoesNotSignal) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    GmTraceSetEvent(&event);
    // 65536 = 24 marker + 257 entries of 254 + one of 234 (230-byte text).
    for (int i = 0; i < 257; i++)
        GmTrace(GM_TRACE_KIND_MESSAGE, std::string(250, 'x').c_str());
    GmTrace(GM_TRACE_KIND_MESSAGE, std::string(230, 'y').c_str());
    EXPECT_EQ(gGmTrace.Usage, 65536u);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    GmTrace(GM_TRACE_KIND_MESSAGE, "z");
    EXPECT_NE(KeReadStateEvent(&event), 0);
    GmTraceSetEvent(NULL);
}

// ---------------------------------------------------------------------------
// Control block.

std::string Field(const CHAR* field, size_t size) {
    return std::string(field, strnlen(field, size));
}
#define FIELD(f) Field((f), sizeof(f))

TEST_F(TraceRingTest, ControlBlockLabelsAndValues) {
    const GM_TRACE_CONTROL& c = gGmTrace.Control;
    EXPECT_EQ(FIELD(c.ControlBegin), "MLANE TRACE BUFFER CONTROL BEGIN");
    EXPECT_EQ(FIELD(c.InitializedLabel), "Initialized: ");
    EXPECT_EQ(FIELD(c.AddressLabel), "Trace Memory Address: ");
    EXPECT_EQ(FIELD(c.CapacityLabel), "Capacity: ");
    EXPECT_EQ(FIELD(c.UsageLabel), "Usage: ");
    EXPECT_EQ(FIELD(c.EntryCountLabel), "Entry Count: ");
    EXPECT_EQ(FIELD(c.LastOffsetLabel), "Last Entry Offset: ");
    EXPECT_EQ(FIELD(c.FirstOffsetLabel), "First Entry Offset: ");
    EXPECT_EQ(FIELD(c.ContentBegin), "MLANE TRACE BUFFER CONTENT BEGIN");
    EXPECT_EQ(FIELD(c.ContentEnd), "MLANE TRACE BUFFER CONTENT END");
    EXPECT_EQ(FIELD(c.Capacity), "00040000");
    char address[16];
    std::snprintf(address, sizeof(address), "0%07x", (unsigned)((ULONG_PTR)gGmTrace.Ring & 0x0FFFFFFF));
    EXPECT_EQ(FIELD(c.Address), address);
    EXPECT_EQ(FIELD(c.Usage), "00000000");
    EXPECT_EQ(FIELD(c.EntryCount), "00000000");

    GmTrace(GM_TRACE_KIND_MESSAGE, "abc");
    GmTrace(GM_TRACE_KIND_MESSAGE, "defg");
    EXPECT_EQ(FIELD(c.Usage), "00000027"); // 7 + 8 + 24
    EXPECT_EQ(FIELD(c.EntryCount), "00000002");
    EXPECT_EQ(FIELD(c.LastOffset), "00000007");
    EXPECT_EQ(FIELD(c.FirstOffset), "00000000");
}

TEST_F(TraceRingTest, ControlValuesShowModulo0x10000000) {
    GmTraceUpdateControl(0x12345678, 0xFFFFFFFF, 0x0ABCDEF0, 0x10000001);
    const GM_TRACE_CONTROL& c = gGmTrace.Control;
    EXPECT_EQ(FIELD(c.Usage), "02345678");
    EXPECT_EQ(FIELD(c.EntryCount), "0fffffff");
    EXPECT_EQ(FIELD(c.FirstOffset), "0abcdef0");
    EXPECT_EQ(FIELD(c.LastOffset), "00000001");
}

// ---------------------------------------------------------------------------
// Entry-length reader.

TEST_F(TraceRingTest, EntryLengthReadsTwoDigits) {
    for (const trace_cases::LengthCase& c : trace_cases::kLengthCases) {
        ULONG offset = c.offset < 0 ? GM_TRACE_CAPACITY - 1 : (ULONG)c.offset;
        gGmTrace.Ring[offset] = c.first;
        gGmTrace.Ring[(offset + 1) % GM_TRACE_CAPACITY] = c.second;
        EXPECT_EQ(GmTraceEntryLength(offset), c.expected)
            << "offset " << offset << " digits " << c.first << c.second;
    }
}

// ---------------------------------------------------------------------------
// Many threads at once: the lock keeps the bookkeeping whole.

TEST_F(TraceRingTest, ConcurrentWritersKeepTheRingConsistent) {
    constexpr int kThreads = 8;
    constexpr int kEach = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++)
                GM_TRACE(DL_INFO_TRC, "GmWriter(%d) thread %d message %d", __LINE__, t, i);
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(gGmTrace.TotalEntries, (ULONG)(kThreads * kEach));
    SetFlags(kRingOnly | DD_TRACE_PAUSE);
    ReportResult r = Report(DD_TRACE_REPORT, GM_TRACE_CAPACITY);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::vector<std::string> walked = WalkReport(r.bytes, r.args.entry_count);
    EXPECT_EQ(walked.size(), r.args.entry_count);
    // Each thread's messages stay in its own order, and the oldest of all are
    // dropped first: what is left of a thread is its last messages, all of them.
    std::vector<int> lastSeen(kThreads, -1);
    for (const std::string& text : walked) {
        int line, t, i;
        ASSERT_EQ(std::sscanf(text.c_str() + 15, "GmWriter(%d) thread %d message %d", &line, &t, &i), 3)
            << text;
        if (lastSeen[t] >= 0) {
            ASSERT_EQ(i, lastSeen[t] + 1);
        }
        lastSeen[t] = i;
    }
    for (int t = 0; t < kThreads; t++) {
        if (lastSeen[t] >= 0) {
            EXPECT_EQ(lastSeen[t], kEach - 1);
        }
    }
}

} // namespace
