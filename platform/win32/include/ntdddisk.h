// Disk requests: geometry and length, with their Windows values.
#pragma once

#include "devioctl.h"

// ---------------------------------------------------------------------------
// Disk requests
// ---------------------------------------------------------------------------

#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Read access puts 1 << 14 (0x4000) in the code and function 0x17 shifts to 0x5C, giving
// 0x0007405C. The geometry codes ask for no access, so a handle opened without read rights can
// still send them.
#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX CTL_CODE(IOCTL_DISK_BASE, 0x0028, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef enum _MEDIA_TYPE {
    Unknown = 0,
    RemovableMedia = 11,
    FixedMedia = 12,
} MEDIA_TYPE,
    *PMEDIA_TYPE;

// The capacity in bytes is the product of the four counts, so it has to be computed in 64 bits:
// the three DWORD factors alone can pass 32 bits.
typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

// Data holds the partition and detection information; a disk may answer
// with the geometry and size alone (offsetof(DISK_GEOMETRY_EX, Data) bytes).
typedef struct _DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    BYTE Data[1];
} DISK_GEOMETRY_EX, *PDISK_GEOMETRY_EX;

typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;

C_ASSERT(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x00070000);
C_ASSERT(IOCTL_DISK_GET_LENGTH_INFO == 0x0007405C);
// Eight bytes of Cylinders and four 4-byte fields make 24, with no padding.
C_ASSERT(sizeof(DISK_GEOMETRY) == 24 && offsetof(DISK_GEOMETRY, BytesPerSector) == 20);
C_ASSERT(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX == 0x000700A0);
C_ASSERT(offsetof(DISK_GEOMETRY_EX, DiskSize) == 24 && offsetof(DISK_GEOMETRY_EX, Data) == 32);
C_ASSERT(sizeof(GET_LENGTH_INFORMATION) == 8);
