#include "pi_util.h"
