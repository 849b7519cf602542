// Device information of the census: each row's serial number and capacity,
// on worker threads of 100 rows each once the table holds 100 rows or more.
#pragma once

#include <atomic>
#include <vector>

inline constexpr int PI_DEV_INFO_SLICE = 100;
inline constexpr int PI_DEV_INFO_SECONDS_PER_ROW = 15;

struct pi_dev_info_slice {
    int start;
    int count;
};

// How rows 0 to rows-1 are split: from 100 rows on, slices of 100 rows (the
// last shorter), one worker each; below, one slice done in the calling
// thread.  No slice for no rows.
std::vector<pi_dev_info_slice> pi_dev_info_slices(int rows);
// Whether the slices of `rows` rows run on workers.
inline bool pi_dev_info_threaded(int rows) {
    return rows >= PI_DEV_INFO_SLICE;
}

// Completes rows 0 to rows-1 of the new table; returns once every worker is
// done (or shutdown ended the wait).
void pi_get_dev_info(int rows);
// Completes rows start to start+count-1 of the new table.
void pi_get_dev_info_range(int start, int count);
// A worker's entry (ps_thread_create); `work` is its record.
void* dev_info_thread(void* work);

// Tests only: called by each worker after its slice and before it reports
// completion, so a test can hold a worker past the census's time-out.
extern void (*pi_dev_info_worker_hook)(int start, int count);
