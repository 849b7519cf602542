#include "pi_serv.h"
