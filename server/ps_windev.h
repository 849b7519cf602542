// The census of the host's storage: every physical drive the system offers,
// the driver's control device, and every multipath disk of the driver with
// one row per path.  It fills the new device table and publishes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct device_entry;

// The number of physical drives to inspect: one more than the highest drive
// number (0 to 9999) whose "\\.\PhysicalDrive<n>" opens with no access
// rights; 0 when none opens.
int disk_count();
// Whether a driver device name denotes a whole disk.
bool is_drive(const char* nt_name);
// "\\.\PhysicalDrive<n>" of a driver device name "\Device\Harddisk<n>\...";
// `out` holds at least 48 bytes.
void drive_name(const char* nt_name, char* out);
// "\\.\Scsi<port>:" of a driver adapter name "Scsi Port<port> Bus<bus>";
// `out` holds at least 48 bytes.
void scsi_adapter_name(const char* adapter_name, char* out);
// A copy of `text` cut at its first blank, within `size` bytes.
void copy_to_blank(const char* text, char* out, size_t size);
// A 64-bit field as hexadecimal text, most significant byte first, leading
// zeros dropped, at least one digit; `out` holds at least 17 bytes.
void pi_bin_to_hex(uint64_t value, char* out);
// The adapter scan's step for one adapter's reply (`length` bytes returned):
// the first row of each unit no class driver claims (same port, bus, target
// and LUN) gets claimed 0, and a model or product it lacks from the unit's
// inquiry data.
void ps_mark_unclaimed(device_entry* rows, int count, int port, const char* adapter, const uint8_t* reply,
                       uint32_t length);
