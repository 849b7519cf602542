// What the parts of libostrelcom share and nothing else sees.
#pragma once

#include <windows.h>

namespace ostrelcom {

// Every registry write of the registrar goes through this first: an error
// (ERROR_SUCCESS when the write may proceed) from the test fault of
// OstrelComFailRegistrarWrites.
LONG RegistrarWriteFault();

} // namespace ostrelcom
