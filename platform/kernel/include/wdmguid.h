// Event GUIDs of Plug and Play notifications.  The values are the public
// ones, so traces and logs read as they would on Windows.
#pragma once

#include "ntdef.h"

inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
