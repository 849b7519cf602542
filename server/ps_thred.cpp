#include "ps_thred.h"
