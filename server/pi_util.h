// Small routines the agent's threads share: counters and waits on the
// agent's clock, the device access layer (ps_open, ps_close, ps_ddioctl and
// the open-file list), and the device table's records.
#pragma once

#include <atomic>
