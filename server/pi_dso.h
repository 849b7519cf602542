// The copy-services command: establish or withdraw a copy relation.
#pragma once

#include "ps_io.h"

#include <cstdint>

struct device_entry;

inline constexpr int PI_DSO_ESTABLISH = 0x48;
inline constexpr int PI_DSO_WITHDRAW = 0x49;

// The copy-services write of a suborder: 4 gives 63 parameter bytes, 0x48
// and 0x49 give 18, any other 0.
void pi_cdb_dso_write(ps_passthru_request* request, int suborder);
// Establish (establish != 0) or withdraw on one device; parameters bytes 2
// to 5 are the source and target subsystem and volume.  1 done, 255 the
// device refused, 0 no pass-through handle.
int pi_establish(device_entry* row, const uint8_t* parameters, int establish);
