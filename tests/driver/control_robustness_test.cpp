// Many random requests on the control device, as a careless or hostile
// program might send them: codes in and out of the catalogue, any lengths,
// any bytes, any caller.  Nothing may crash or leak, and every refusal is a
// clean status with nothing handed back.
#include "control_fixture.h"

#include "iostats.h"

#include <algorithm>
#include <random>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace {

using driver_test::ControlReply;
using driver_test::ControlTest;

// Requests per run; ROBUSTNESS_REQUESTS in the environment asks for another
// count (a long soak).
constexpr ULONG kDefaultRequests = 1000000;
// The generators start from this fixed value, so a failure reported at request i comes back at the
// same i on the next run with the same standard library. Another seed or one more draw anywhere
// gives a different series.
constexpr uint32_t kRobustnessSeed = 20261217;
// Exclusive bound: Draw(kMaxLength) gives 0 to 4999 bytes.
constexpr ULONG kMaxLength = 5000;

// Text without leading digits parses as 0 and is raised to 100, so "abc" runs 100 requests and not
// the default million. The upper clamp keeps the value within a ULONG before the cast.
ULONG RequestCount() {
    const char* text = std::getenv("ROBUSTNESS_REQUESTS");
    if (text == nullptr)
        return kDefaultRequests;
    return (ULONG)std::clamp<unsigned long long>(std::strtoull(text, nullptr, 10), 100, 100000000);
}

class ControlRobustnessTest : public ControlTest {
protected:
    // Gives 0 to below - 1. The bound must be at least 1, since 0 would wrap below - 1 to the
    // largest uint32_t and open the whole range. Each call advances the shared generator, so the
    // order of calls is part of what a seed reproduces.
    uint32_t Draw(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(random_); }

    // Half the codes come from the catalogue. Two in ten have the right type, access and method
    // with a random function, one in ten also varies access and method, one varies the device type
    // too, and one is 32 raw bits. The fields sit at bit 16 (type), 14 (access), 2 (function) and
    // 0 (method): function 5 with access 3 gives 0xC014 below the type.
    ULONG RandomCode() {
        switch (Draw(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            return DD_IOCTL_TABLE[Draw((uint32_t)DD_IOCTL_COUNT)].code;
        case 5:
        case 6:
            return (DD_DEVICE_TYPE << 16) | (3u << 14) | (Draw(0x1000) << 2);
        case 7:
            return (DD_DEVICE_TYPE << 16) | (Draw(4) << 14) | (Draw(0x1000) << 2) | Draw(4);
        case 8:
            return (Draw(0x10000) << 16) | Draw(0x10000);
        default:
            return (uint32_t)random_();
        }
    }

    // A field that does not fit whole is left out, so short records need no check by the caller:
    // offset 4 in a 6-byte record would end at 8 and is skipped. memcpy keeps the write free of
    // alignment demands.
    void Put(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
        if (offset + 4 <= bytes.size())
            std::memcpy(bytes.data() + offset, &value, 4);
    }

    // Random bytes, with the fields that name disks, slots, adapters,
    // operations and callers drawn near their valid ranges half the time.
    std::vector<uint8_t> RandomRecord(ULONG code, ULONG length) {
        std::vector<uint8_t> bytes(length);
        for (auto& b : bytes)
            b = (uint8_t)random_();
        // The ranges reach past both ends on purpose: -1 to 5 at offset 4, -2 to 33 at offset 8, 0
        // to 5 at offset 12 and 98 to 104 at offset 16. Purely random 32-bit values would hardly
        // ever name an existing disk or slot.
        if (Draw(2) == 0) {
            Put(bytes, 4, (int32_t)Draw(7) - 1);
            Put(bytes, 8, (int32_t)Draw(36) - 2);
            Put(bytes, 12, (int32_t)Draw(6));
            Put(bytes, 16, 98 + (int32_t)Draw(7));
            // The adapter record has no slot field, so its operation and caller lie four bytes
            // earlier than in the path record and are drawn again here.
            if (code == DD_IOC_SET_ADAPTER) {
                Put(bytes, 4, (int32_t)Draw(4) - 1);
                Put(bytes, 8, (int32_t)Draw(5));
                Put(bytes, 12, 98 + (int32_t)Draw(7));
            }
            // These records begin with the device number, where the others have their result
            // field, so -1 to 4 goes to offset 0.
            if (code == DD_IOC_SET_FIXED_PATH || code == DD_IOC_GET_PERF_COUNTERS ||
                code == PS_WINDOWS_PASSTHRU)
                Put(bytes, 0, (int32_t)Draw(6) - 1);
        }
        if (code == DD_IOC_TRACE_COMMAND && length >= 8) {
            // The flag word is the test's to keep: a request may ask for it,
            // not change it.
            int32_t command = (int32_t)Draw(7);
            if (command == DD_TRACE_SET_FLAGS)
                command = DD_TRACE_GET_FLAGS;
            Put(bytes, 0, command);
        }
        return bytes;
    }

    // Three in five requests have the exact record size, one is 0 to size + 16 bytes, and one is 0
    // to 4999. Unknown codes and codes without a record count as 8 bytes, so their near misses run
    // from 0 to 24.
    ULONG RandomLength(ULONG code) {
        const DD_IOCTL_ENTRY* entry = DdIoctlLookup(code);
        const ULONG size = entry != nullptr && entry->record_size != 0 ? entry->record_size : 8;
        switch (Draw(5)) {
        case 0:
        case 1:
        case 2:
            return size;
        case 3:
            return Draw(size + 17);
        default:
            return Draw(kMaxLength);
        }
    }

    // GoogleTest builds a new fixture object for each test, so this generator starts again from
    // the seed and does not depend on which tests ran before.
    std::mt19937 random_{kRobustnessSeed};
};

TEST_F(ControlRobustnessTest, RandomRequestsGetCleanAnswersAndLeaveNothingBehind) {
    const LONG flags = ReadNoFence(&gGmTraceFlags);
    // Taken before the first request, because the end of the test compares every tag with this
    // state.
    const std::vector<simk::TagUsage> poolBefore = simk::LivePool();
    const std::set<NTSTATUS> clean = {
        STATUS_SUCCESS,
        STATUS_DEVICE_NOT_CONNECTED,
        STATUS_INVALID_PARAMETER,
        STATUS_BUFFER_TOO_SMALL,
        STATUS_NOT_SUPPORTED,
        STATUS_NO_SUCH_DEVICE,
        STATUS_DEVICE_REMOVED,
        STATUS_NOT_IMPLEMENTED,
        STATUS_INVALID_HANDLE,
        STATUS_OBJECT_TYPE_MISMATCH,
        STATUS_INSUFFICIENT_RESOURCES,
        STATUS_ACCESS_VIOLATION, // a report buffer that is not the caller's
    };
    const ULONG requests = RequestCount();
    std::map<NTSTATUS, ULONG> seen;
    for (ULONG i = 0; i < requests; i++) {
        const ULONG code = RandomCode();
        const ULONG in = Draw(4) == 0 ? Draw(kMaxLength) : RandomLength(code);
        // The output length equals the input length about half the time (3/4 of 2/3), is 0 about a
        // quarter of the time, and is unrelated otherwise.
        const ULONG out = Draw(4) == 0 ? Draw(kMaxLength) : (Draw(3) == 0 ? 0 : in);
        std::vector<uint8_t> record = RandomRecord(code, in);
        // Random contents rather than zeros: a refusal that wrote zeros into the reply would go
        // unnoticed in a zeroed buffer.
        std::vector<uint8_t> before(out);
        for (auto& b : before)
            b = (uint8_t)random_();
        ControlReply reply = client_.Send(code, record.data(), in, out, &before);
        seen[reply.status]++;
        // The loop stops at the first failure, since the state it leaves would colour later
        // answers and a million requests could flood the log.
        if (clean.count(reply.status) == 0) {
            ADD_FAILURE() << "request " << i << " code " << std::hex << code << " in " << std::dec << in
                          << " out " << out << ": status " << std::hex << reply.status;
            break;
        }
        if (!NT_SUCCESS(reply.status) && (reply.information != 0 || reply.out != before)) {
            ADD_FAILURE() << "request " << i << " code " << std::hex << code
                          << ": a refusal handed something back";
            break;
        }
        // A success reports exactly the output length it was given, so one sent with no output
        // buffer has to report 0.
        if (NT_SUCCESS(reply.status) && reply.information != out) {
            ADD_FAILURE() << "request " << i << " code " << std::hex << code << ": information "
                          << reply.information << " for " << out << " bytes";
            break;
        }
    }
    // Guards the mix itself: with a million requests each of these answers must come more than
    // 50000 times. Without this the loop could pass while nearly everything was refused at one
    // early check.
    EXPECT_GT(seen[STATUS_SUCCESS], requests / 20);
    EXPECT_GT(seen[STATUS_BUFFER_TOO_SMALL], requests / 20);
    EXPECT_GT(seen[STATUS_INVALID_PARAMETER], requests / 20);

    // What the requests registered is let go; then the pool is as before.
    uint8_t byte = 0;
    // The answers are ignored, because a clear is refused when no event is registered, and whether
    // one is depends on the random requests.
    for (ULONG code : {PS_WINDOWS_CLEAREVENT, PS_WINDOWS_TRACE_CLEAREVENT, PS_NDVM_CLEAREVENT})
        client_.Send(code, &byte, 1, 1);
    simk::Settle();
    const std::vector<simk::TagUsage> poolAfter = simk::LivePool();
    // Must hold before the loop, which indexes both snapshots by the same position. The tag
    // comparison inside then shows that the positions still match.
    ASSERT_EQ(poolAfter.size(), poolBefore.size());
    for (size_t i = 0; i < poolAfter.size(); i++) {
        SCOPED_TRACE(poolAfter[i].tagText);
        EXPECT_EQ(poolAfter[i].tag, poolBefore[i].tag);
        EXPECT_EQ(poolAfter[i].allocations, poolBefore[i].allocations);
        EXPECT_EQ(poolAfter[i].bytes, poolBefore[i].bytes);
    }
    // Both words are globals that outlive the test, and random requests may have turned collection
    // on.
    InterlockedExchange(&gGmTraceFlags, flags);
    InterlockedExchange(&gGmPerfCollection, 0);
}

// Several programs at once: path and adapter operations, state reports and
// counter clears on the same disks and adapters from four threads.  Each
// request answers cleanly, and afterwards the active counts of disks and
// adapters agree with the paths' states.
TEST_F(ControlRobustnessTest, ConcurrentRequestsKeepTheCountsInStep) {
    constexpr ULONG kThreads = 4;
    constexpr ULONG kRounds = 400;
    std::atomic<ULONG> unclean{0};
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t, &unclean] {
            // Each thread has its own generator, because std::mt19937 may not be shared without a
            // lock. The seeds differ by thread number, so the four request series differ too.
            std::mt19937 random(kRobustnessSeed + t);
            auto state = std::make_unique<DD_DEVICE_STATE>();
            for (ULONG round = 0; round < kRounds; round++) {
                // Disks and slots 0 to 3 all exist, as do the adapters, operations and callers
                // drawn below. No request has an excuse to fail, which is why anything but
                // STATUS_SUCCESS counts as unclean.
                const int32_t disk = (int32_t)(random() % 4);
                const int32_t slot = (int32_t)(random() % 4);
                NTSTATUS status;
                switch (random() % 5) {
                case 0: {
                    DD_SET_PATH request = {0, disk, slot, (int32_t)(1 + random() % 3), DD_CALLER_LANECHECK};
                    status = client_.Call(DD_IOC_SET_PATH, request).status;
                    break;
                }
                case 1: {
                    DD_SET_ADAPTER request = {0, (int32_t)(random() % 2), (int32_t)(1 + random() % 3),
                                              DD_CALLER_OSTRELSRV};
                    status = client_.Call(DD_IOC_SET_ADAPTER, request).status;
                    break;
                }
                case 2: {
                    *state = {};
                    state->device_number = disk;
                    status = client_.Call(DD_IOC_GET_DEVICE_STATE, *state).status;
                    break;
                }
                case 3: {
                    DD_CLEAR_COUNTERS request = {0, 0, 3, DD_CLEAR_SELECT_COUNTS};
                    status = client_.Call(DD_IOC_CLEAR_COUNTERS, request).status;
                    break;
                }
                default: {
                    auto info = std::make_unique<DD_ADAPTER_INFO>();
                    status = client_.Call(DD_IOC_GET_ADAPTER_INFO, *info).status;
                    break;
                }
                }
                if (status != STATUS_SUCCESS)
                    unclean++;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(unclean.load(), 0u);

    // The threads are joined, so the states stand still while they are counted. Open paths are
    // counted afresh from PathState, per disk and, through AdapterIndex, per adapter across all
    // disks. A lost or doubled update under contention shows as a difference from the kept counts.
    LONG adapterOpen[2] = {};
    for (ULONG n = 0; n < 4; n++) {
        PMPDISK disk = Disk(n);
        LONG open = 0;
        for (ULONG slot : Slots(disk))
            if (ReadNoFence(&disk->Paths[slot]->PathState) == PathOpen) {
                open++;
                adapterOpen[disk->Paths[slot]->AdapterIndex]++;
            }
        EXPECT_EQ(ReadNoFence(&disk->ActivePathCount), open) << "disk " << n;
    }
    for (ULONG a = 0; a < 2; a++)
        EXPECT_EQ(ReadNoFence(&context_->AdapterTable[a]->ActivePathCount), adapterOpen[a])
            << "adapter " << a;
}

} // namespace
