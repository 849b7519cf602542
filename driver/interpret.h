// OstrelDSM: what a failed request means, and whether a path can carry one.
#pragma once

#include "topology.h"

// TRUE when the path can carry a request: its failover group is in service
// and the path is Open, or Dead while its disk holds no SCSI-2 reservation
// (a dead path is still tried before a request fails).  FALSE for no path.
// Any IRQL up to dispatch; reads only.
BOOLEAN GmIsPathUsable(PPathInfo Path);
