// Control of the kernel stand-in, for the machine (simhost) and for tests.
// Nothing of the driver includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ntddk.h"

namespace simk {

// ---------------------------------------------------------------------------
// Life cycle.  Start() boots the stand-in: the clock, the DPC thread and the
// verifier.  Stop() requires every system thread to have ended; it stops the
// DPC thread and forgets timers and handles.  A test fixture calls Start() in
// SetUp and Stop() in TearDown.
enum class ClockMode { Virtual, Real };
struct Config {
    ClockMode clock = ClockMode::Virtual;
    // Virtual clock start, as system time (100 ns since 1601).
    LONGLONG virtualStart = 134138954450000000LL; // 2026-01-26 10:04:05 UTC
    // Local time = system time + offset (100 ns).  Real clock: ignored, the
    // machine's time zone is used.
    LONGLONG localOffset = 0;
};
void Start(const Config& config = Config());
void Stop();
bool Running();

// ---------------------------------------------------------------------------
// Virtual clock.  Advance() moves time forward deadline by deadline: at each
// due timer or timed wait it sets the clock, fires it, and settles before it
// goes on, so work a DPC schedules inside the interval also runs.
LONGLONG Now(); // system time
void Advance(LONGLONG hundredNanoseconds);
inline void AdvanceMs(LONGLONG ms) {
    Advance(ms * 10000);
}
// Returns once no DPC is queued or running and every stand-in thread is
// blocked in a kernel wait (or has ended).  Work other components run on
// threads of their own counts when they bracket it with BusyBegin/BusyEnd.
void Settle();
void BusyBegin();
void BusyEnd();

// ---------------------------------------------------------------------------
// Verifier.  A broken rule calls the handler with a message; the default
// handler prints "*** VERIFIER: <message>" on stderr and aborts, as a bug
// check stops a machine.  Tests of the verifier itself use death tests.
using VerifierHandler = std::function<void(const std::string& message)>;
void SetVerifierHandler(VerifierHandler handler); // empty: the default
[[noreturn]] void VerifierFailure(const std::string& message);

// ---------------------------------------------------------------------------
// Pool ledger and fault injection.
struct TagUsage {
    ULONG tag;
    std::string tagText; // the four characters as a debugger shows them
    size_t allocations;
    size_t bytes;
};
std::vector<TagUsage> LivePool();           // live allocations, by tag
size_t LiveAllocations(ULONG tag);          // of one tag
std::string LeakReport();                   // "" when nothing is live
void FailNthAllocation(ULONG tag, ULONG n); // the n-th (1-based) allocation of tag from now fails
void FailNextAllocations(ULONG count);      // the next count allocations of any tag fail
void ClearAllocationFaults();
size_t InjectedFailures(); // allocations failed on purpose since Start()

// ---------------------------------------------------------------------------
// Threads.
size_t LiveSystemThreads();
KPRIORITY ThreadPriority(PKTHREAD thread);

// ---------------------------------------------------------------------------
// Debugger output: every DbgPrint is kept; echoed to stderr when the
// environment variable OSTREL_DBGPRINT is set.
std::string TakeDbgPrint(); // returns and forgets what was printed

// ---------------------------------------------------------------------------
// Registry hive: kept under <machine root>/registry.  The machine root is the
// directory named by OSTREL_MACHINE, "/var/tmp/ostrel" when it is unset.
std::string MachineRoot();
void SetMachineRoot(const std::string& path); // for tests; overrides the environment
// The next `count` registry writes fail with `status`.
void FailRegistryWrites(ULONG count, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);

} // namespace simk
