#include "pi_log.h"
