// Plug and Play configuration: see cfgmgr32.h.
#include "win32_internal.h"
#include "cfgmgr32.h"

extern "C" {

CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags) {
    (void)pdnDevInst, (void)pDeviceID, (void)ulFlags;
    return CR_FAILURE;
}

CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG ulFlags) {
    (void)dnDevInst, (void)ulFlags;
    return CR_FAILURE;
}

} // extern "C"
