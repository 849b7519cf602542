#include "pi_trace.h"
