// Plug and Play configuration: see cfgmgr32.h. The rescan is simhost's name
// \??\PlugPlay, one request (host_names.h).
#include "win32_internal.h"
#include "cfgmgr32.h"

#include "host_names.h"

namespace {

// The root of the device tree, the one node a program can name here.
constexpr DEVINST kRootNode = 1;

} // namespace

extern "C" {

CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags) {
    if (pdnDevInst == nullptr)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags != CM_LOCATE_DEVNODE_NORMAL)
        return CR_INVALID_FLAG;
    if (pDeviceID != nullptr && pDeviceID[0] != '\0')
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = kRootNode;
    return CR_SUCCESS;
}

CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG ulFlags) {
    if (dnDevInst != kRootNode)
        return CR_INVALID_DEVNODE;
    if (ulFlags != CM_REENUMERATE_NORMAL)
        return CR_INVALID_FLAG;
    HANDLE pnp =
        CreateFileA(hostservices::kPlugPlayWin32Name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pnp == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? CR_ACCESS_DENIED : CR_FAILURE;
    DWORD returned = 0;
    const BOOL done =
        DeviceIoControl(pnp, hostservices::kPlugPlayReenumerate, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(pnp);
    return done ? CR_SUCCESS : CR_FAILURE;
}

} // extern "C"
