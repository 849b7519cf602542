// What the request-road tests share: the check that every counter a request
// raises on its way (path accounting, failover-group, disk and adapter
// statistics, completion contexts) is back at zero.
#pragma once

#include <gtest/gtest.h>

#include <simkernel.h>

#include "topology.h"

namespace road_test {

inline void ExpectBalanced(const MPDISK* disk) {
    for (ULONG slot = 0; slot < disk->NextPathNumber; slot++) {
        const PathInfo* path = disk->Paths[slot];
        if (path == NULL)
            continue;
        SCOPED_TRACE(slot);
        EXPECT_EQ(0, path->OutstandingCount);
        EXPECT_EQ(0, path->StartTimeSum);
        EXPECT_EQ(0, path->OutstandingBytes);
        EXPECT_EQ(0, path->Group->OutstandingCount);
        const DD_IO_STATS& adapter = path->Adapter->Stats;
        EXPECT_EQ(0u, adapter.active_read_io + adapter.active_write_io);
        EXPECT_EQ(0u, adapter.active_read_sector + adapter.active_write_sector);
    }
    EXPECT_EQ(0u, disk->Stats.active_read_io + disk->Stats.active_write_io);
    EXPECT_EQ(0u, disk->Stats.active_read_sector + disk->Stats.active_write_sector);
    EXPECT_EQ(0u, simk::LiveAllocations(GM_COMPLETION_POOL_TAG));
}

} // namespace road_test
