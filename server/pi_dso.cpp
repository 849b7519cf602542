#include "pi_dso.h"
