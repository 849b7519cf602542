#include "ps_winutil.h"
