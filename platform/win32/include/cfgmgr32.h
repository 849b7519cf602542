// Plug and Play configuration: the little of it a program needs to ask for
// a rescan of the machine's buses.
//
// CM_Locate_DevNodeA(&node, NULL, 0) gives the root device node; any other
// device id is CR_NO_SUCH_DEVNODE. CM_Reenumerate_DevNode(root, 0) asks the
// machine to rescan every HBA's bus as the PnP manager would: a path device
// present in the storage and not yet arrived arrives, nothing else changes.
// The call returns once the rescan is done. Without a running machine it
// returns CR_FAILURE. Results are CONFIGRET values; the last error is not set.
#pragma once

#include "windows.h"

typedef DWORD DEVINST;
typedef DEVINST* PDEVINST;
typedef DWORD DEVNODE;
typedef DEVNODE* PDEVNODE;
typedef DWORD CONFIGRET;
typedef CHAR* DEVINSTID_A;
typedef WCHAR* DEVINSTID_W;

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_FAILURE 0x00000013
#define CR_ACCESS_DENIED 0x00000033

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_REENUMERATE_NORMAL 0x00000000

OSTREL_EXTERN_C_BEGIN

CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags);
CONFIGRET CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags) OSTREL_NO_WIDE_FORM;
CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG ulFlags);

OSTREL_EXTERN_C_END

#ifdef UNICODE
typedef DEVINSTID_W DEVINSTID;
#define CM_Locate_DevNode CM_Locate_DevNodeW
#else
typedef DEVINSTID_A DEVINSTID;
#define CM_Locate_DevNode CM_Locate_DevNodeA
#endif
