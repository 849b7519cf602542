#include "pi_scsi.h"
