// OstrelDSM: which devices the driver claims and who they are.  The device
// support table, the serial number of a LUN from its device-id descriptor,
// and the texts of the storage device descriptor, read without trusting the
// device: every offset and size it reports is checked against the bytes
// that came back.  The MPIO entry points built on them (GmInquireDevice,
// GmCompareDevices, GmCopySerialNumber, GmSetDeviceInfo) are declared in
// entry.h.  Everything here runs at passive level.
#pragma once

#include "topology.h"

// ---------------------------------------------------------------------------
// The device support table: the storage models the driver claims.  A device
// matches a row when its vendor id, product id and revision each begin with
// the row's text (an empty revision matches every revision).  The table ends
// with a row whose vendor id is empty.

constexpr ULONG GM_SUPPORT_VENDOR_LENGTH = 9;
constexpr ULONG GM_SUPPORT_PRODUCT_LENGTH = 9;
constexpr ULONG GM_SUPPORT_REVISION_LENGTH = 6;

typedef struct _GM_SUPPORTED_DEVICE {
    CHAR VendorId[GM_SUPPORT_VENDOR_LENGTH];
    CHAR ProductId[GM_SUPPORT_PRODUCT_LENGTH];
    CHAR Revision[GM_SUPPORT_REVISION_LENGTH];
    ULONG ModelCode; // DD_MODEL_CODE: the model's row of the model settings table
} GM_SUPPORTED_DEVICE, *PGM_SUPPORTED_DEVICE;
typedef const GM_SUPPORTED_DEVICE* PCGM_SUPPORTED_DEVICE;

static_assert(sizeof(GM_SUPPORTED_DEVICE) == 28);
static_assert(offsetof(GM_SUPPORTED_DEVICE, ProductId) == 9 &&
              offsetof(GM_SUPPORTED_DEVICE, Revision) == 18 &&
              offsetof(GM_SUPPORTED_DEVICE, ModelCode) == 24);

extern const GM_SUPPORTED_DEVICE gGmDeviceSupportTable[];

// ---------------------------------------------------------------------------
// The storage device descriptor's texts

// Room for one descriptor text and its NUL; a longer text is cut.
constexpr ULONG GM_DESCRIPTOR_TEXT_LENGTH = 64;

typedef struct _GM_DEVICE_TEXTS {
    CHAR VendorId[GM_DESCRIPTOR_TEXT_LENGTH];
    CHAR ProductId[GM_DESCRIPTOR_TEXT_LENGTH];
    CHAR Revision[GM_DESCRIPTOR_TEXT_LENGTH];
} GM_DEVICE_TEXTS, *PGM_DEVICE_TEXTS;

// The vendor id, product id and revision of a device descriptor, each cut at
// GM_DESCRIPTOR_TEXT_LENGTH - 1 characters and at the end of the
// descriptor's Size.  A text is empty when its offset is 0, points into the
// fixed part or at or past Size, or when the descriptor is too short to hold
// the offsets (or absent).
VOID GmGetDeviceTexts(const STORAGE_DEVICE_DESCRIPTOR* Descriptor, PGM_DEVICE_TEXTS Texts);

// The bus type of a device descriptor, or BusTypeUnknown when it is absent
// or too short to hold one.
UCHAR GmDescriptorBusType(const STORAGE_DEVICE_DESCRIPTOR* Descriptor);

// The model code of the device's row in the support table: TRUE and
// *ModelCode set when a row matches, FALSE when none does (an empty vendor
// or product id matches no row).  Traces the answer with the vendor and
// product ids.
BOOLEAN GmDeviceSupported(PCSTR VendorId, PCSTR ProductId, PCSTR Revision, PULONG ModelCode);

// ---------------------------------------------------------------------------
// The serial number of a LUN

// The serial number from the device-id descriptor into a GM_SERIAL_LENGTH
// buffer, zero-filled first.  With one identifier that one is used; with
// several, the first of type 1, 2, 3 or 8 (vendor id, EUI-64, FC name, SCSI
// name string) whose association is the device.  Only identifiers lying
// whole inside the descriptor's Size are looked at, and the walk stops at
// the first that does not.  A binary identifier shorter than 32 bytes
// becomes upper-case hexadecimal; any other shorter than 64 bytes is copied
// as characters (up to a NUL), each run of blanks becoming one '_'.
// STATUS_SUCCESS; STATUS_NOT_SUPPORTED when no identifier fits or the text
// would be empty (an empty serial number would make every such LUN one);
// STATUS_INSUFFICIENT_RESOURCES when the chosen identifier is too long.
NTSTATUS GmGetSerialFromIdDescriptor(const STORAGE_DEVICE_ID_DESCRIPTOR* Descriptor, PCHAR SerialNumber);

// ---------------------------------------------------------------------------
// Transport

// VPD page 0x83 is read with this allocation length; byte 24 holds the
// protocol identifier of the second designator when the first carries a
// 16-byte identifier.
constexpr ULONG GM_TRANSPORT_PAGE_LENGTH = 28;
constexpr ULONG GM_TRANSPORT_PROTOCOL_BYTE = 24;

// A path's transport (DD_TRANSPORT) and storage bus type from the page 0x83
// bytes that came back (Returned of them at Page; Page NULL when the page
// failed) and the device descriptor.  An iSCSI, Fibre Channel or SAS bus
// names its own transport whatever the page said, even when it failed.  On
// any other bus, a page that failed, is not page 0x83 or came back without
// its protocol byte gives DD_TRANSPORT_NONE to both; otherwise the
// transport is the protocol identifier.
VOID GmGetTransport(const UCHAR* Page, ULONG Returned, const STORAGE_DEVICE_DESCRIPTOR* Descriptor,
                    PUCHAR Transport, PUCHAR BusType);
