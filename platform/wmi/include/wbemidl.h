// All of WMI's interfaces: the client's and the provider's.
#pragma once

#include <wbemcli.h>
#include <wbemprov.h>
