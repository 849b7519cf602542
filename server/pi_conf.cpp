#include "pi_conf.h"
