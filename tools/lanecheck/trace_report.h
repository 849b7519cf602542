// The driver trace as the tool reads it: the argument listing of a trace
// command, the raw report with its dump section, and the cook report that keeps
// the entries of the chosen kinds. Pure functions over caller buffers, so they
// are tested on hand-built reports.
#pragma once

#include "verbs.h"

#include <ddioctl.h>

#include <cstdint>
#include <cstdio>

namespace lanecheck {

// The raw report: the trace ring's image followed by the driver's dump area.
inline constexpr uint32_t kTraceDumpOffset = DD_TRACE_CAPACITY;
inline constexpr uint32_t kTraceDumpBytes = 10000;
inline constexpr uint32_t kTraceReportBytes = kTraceDumpOffset + kTraceDumpBytes; // 272144

// Bits of the report filter mask.
inline constexpr uint32_t kMaskEntry = DD_TRACE_ENTRY;
inline constexpr uint32_t kMaskExit = DD_TRACE_EXIT;
inline constexpr uint32_t kMaskDebug = DD_TRACE_DEBUG;
inline constexpr uint32_t kDefaultReportMask = kMaskEntry | kMaskExit | kMaskDebug;

// dd_trace_format_report and print_trace_args (verbs.h) read the trace
// command area as a DD_TRACE_ARGS. The cook report takes the driver's counts
// as untrusted: entries are walked only within the bytes reported, cut to the
// bytes requested, to 272144 and to the raw length, and an entry that would
// leave that range, or whose length is below 4, ends the report.

// The trace command area as its record.
DD_TRACE_ARGS trace_args_of(const uint8_t* area);

// The raw report of item 9: control info, the bytes reported, and when
// `tool_flags` has DUMP the dump area's text. `raw` holds `raw_length` bytes;
// the dump section is written only when it holds the whole dump area.
void write_raw_report(FILE* out, const uint8_t* area, uint32_t tool_flags, const uint8_t* raw,
                      uint32_t raw_length);

} // namespace lanecheck
