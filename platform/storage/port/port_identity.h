// Storage property descriptors as the port builds them from what the LUN answers: the device descriptor
// from standard INQUIRY and the unit serial number page, the device-id descriptor from the device
// identification page (VPD 0x83). Plain bytes at the offsets of the storage records, so that the
// conversion is tested without the kernel; the port's IOCTL code checks those offsets against its headers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "topology.h"

namespace simport {

// STORAGE_BUS_TYPE of an HBA's transport.
inline constexpr uint32_t kBusTypeFibre = 6;
inline constexpr uint32_t kBusTypeIscsi = 9;
inline constexpr uint32_t kBusTypeSas = 10;
uint32_t BusTypeOf(simstor::Transport transport);

// Offsets of STORAGE_DEVICE_DESCRIPTOR.
namespace device_descriptor {
inline constexpr size_t kVersion = 0;
inline constexpr size_t kSize = 4;
inline constexpr size_t kDeviceType = 8;
inline constexpr size_t kDeviceTypeModifier = 9;
inline constexpr size_t kRemovableMedia = 10;
inline constexpr size_t kCommandQueueing = 11;
inline constexpr size_t kVendorIdOffset = 12;
inline constexpr size_t kProductIdOffset = 16;
inline constexpr size_t kProductRevisionOffset = 20;
inline constexpr size_t kSerialNumberOffset = 24;
inline constexpr size_t kBusType = 28;
inline constexpr size_t kRawPropertiesLength = 32;
inline constexpr size_t kRawDeviceProperties = 36;
inline constexpr uint32_t kStructSize = 40; // sizeof, reported as Version
} // namespace device_descriptor

// Offsets of STORAGE_DEVICE_ID_DESCRIPTOR and of each STORAGE_IDENTIFIER in it.
namespace device_id_descriptor {
inline constexpr size_t kVersion = 0;
inline constexpr size_t kSize = 4;
inline constexpr size_t kNumberOfIdentifiers = 8;
inline constexpr size_t kIdentifiers = 12;
inline constexpr uint32_t kStructSize = 16;
inline constexpr size_t kIdCodeSet = 0;
inline constexpr size_t kIdType = 4;
inline constexpr size_t kIdIdentifierSize = 8;
inline constexpr size_t kIdNextOffset = 10;
inline constexpr size_t kIdAssociation = 12;
inline constexpr size_t kIdIdentifier = 16;
} // namespace device_id_descriptor

// The whole STORAGE_DEVICE_DESCRIPTOR: the fixed fields, the raw INQUIRY data in RawDeviceProperties, then
// vendor, product, revision and serial number as NUL-terminated text (the INQUIRY fields as the device
// padded them). `serialPage` is VPD 0x80 as read; without one (or an empty serial) SerialNumberOffset is 0.
std::vector<uint8_t> BuildDeviceDescriptor(std::span<const uint8_t> inquiry,
                                           std::span<const uint8_t> serialPage, uint32_t busType);

// The whole STORAGE_DEVICE_ID_DESCRIPTOR: one identifier per designator of the page, code set, type and
// association as the page gives them. Each identifier is as long as its designator says, and the next one
// follows at the next 4-byte boundary; a designator that runs past the page keeps its stated size (and so
// a NextOffset past the descriptor) but only the bytes the page has are copied.
std::vector<uint8_t> BuildDeviceIdDescriptor(std::span<const uint8_t> identificationPage);

} // namespace simport
