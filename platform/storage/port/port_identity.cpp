// Device and device-id descriptors from INQUIRY data.
#include "port_identity.h"

#include <algorithm>
#include <cstring>

namespace simport {

namespace {

void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    std::memcpy(d.data() + at, &v, sizeof v); // the records are little-endian, as on the machine
}

void Put16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
    std::memcpy(d.data() + at, &v, sizeof v);
}

// Appends bytes [from, from + width) of `data` (what there is of them) and a NUL; returns where they start.
uint32_t AppendText(std::vector<uint8_t>& d, std::span<const uint8_t> data, size_t from, size_t width) {
    // Callers start with the fixed fields in `d`, so a real offset is never 0 and 0 can mean that
    // the text is absent.
    const auto at = static_cast<uint32_t>(d.size());
    for (size_t i = from; i < from + width && i < data.size(); ++i) {
        d.push_back(data[i]);
    }
    d.push_back(0);
    return at;
}

} // namespace

uint32_t BusTypeOf(simstor::Transport transport) {
    switch (transport) {
    case simstor::Transport::FibreChannel:
        return kBusTypeFibre;
    case simstor::Transport::Iscsi:
        return kBusTypeIscsi;
    case simstor::Transport::Sas:
        return kBusTypeSas;
    }
    // Reached only by a value outside the enumerators above.
    return 0;
}

std::vector<uint8_t> BuildDeviceDescriptor(std::span<const uint8_t> inquiry,
                                           std::span<const uint8_t> serialPage, uint32_t busType) {
    namespace dd = device_descriptor;
    // The vector starts at the 36 fixed bytes, not at the 40 reported as Version, because the raw
    // INQUIRY data begins at offset 36.
    std::vector<uint8_t> d(dd::kRawDeviceProperties, 0);
    for (const uint8_t b : inquiry) {
        d.push_back(b);
    }
    Put32(d, dd::kVersion, dd::kStructSize);
    d[dd::kDeviceType] = inquiry.empty() ? 0x1F : (inquiry[0] & 0x1F);
    d[dd::kDeviceTypeModifier] = inquiry.size() > 1 ? (inquiry[1] & 0x7F) : 0;
    d[dd::kRemovableMedia] = inquiry.size() > 1 && (inquiry[1] & 0x80) != 0;
    d[dd::kCommandQueueing] = inquiry.size() > 7 && (inquiry[7] & 0x02) != 0;
    Put32(d, dd::kBusType, busType);
    Put32(d, dd::kRawPropertiesLength, static_cast<uint32_t>(inquiry.size()));
    // AppendText finishes before Put32 takes the address of the data, so growing the vector here
    // does no harm. With 36 bytes of INQUIRY data the vendor starts at 72, the product at 81, the
    // revision at 98 and the serial number at 103. A field cut short by the data is kept as far as
    // it goes.
    Put32(d, dd::kVendorIdOffset, inquiry.size() > 8 ? AppendText(d, inquiry, 8, 8) : 0);
    Put32(d, dd::kProductIdOffset, inquiry.size() > 16 ? AppendText(d, inquiry, 16, 16) : 0);
    Put32(d, dd::kProductRevisionOffset, inquiry.size() > 32 ? AppendText(d, inquiry, 32, 4) : 0);
    // VPD 0x80: the serial number is page bytes 4 .. 4 + page length.
    uint32_t serial = 0;
    if (serialPage.size() > 4 && serialPage[3] > 0) {
        serial = AppendText(d, serialPage, 4, serialPage[3]);
    }
    Put32(d, dd::kSerialNumberOffset, serial);
    // Set last, once all the text is appended.
    Put32(d, dd::kSize, static_cast<uint32_t>(d.size()));
    return d;
}

std::vector<uint8_t> BuildDeviceIdDescriptor(std::span<const uint8_t> page) {
    namespace di = device_id_descriptor;
    std::vector<uint8_t> d(di::kIdentifiers, 0);
    uint32_t count = 0;
    if (page.size() >= 4) {
        // The walk ends at the page's stated length or at the bytes actually read, whichever comes
        // first. A designator needs its whole 4-byte header before that end to be counted.
        const size_t end = std::min<size_t>(page.size(), 4 + ((size_t{page[2]} << 8) | page[3]));
        for (size_t at = 4; at + 4 <= end; at += 4 + size_t{page[at + 3]}) {
            const uint8_t stated = page[at + 3];
            const size_t have = std::min<size_t>(stated, end - (at + 4));
            // Rounded up to a multiple of 4: a stated size of 10 gives 16 + 10 = 26, so 28.
            const size_t next = (di::kIdIdentifier + stated + 3) & ~size_t{3};
            const size_t id = d.size();
            // Only the last designator can be cut short, since its stated size carries the loop
            // past the end. With 16 bytes stated and 10 present, the size field says 16 and the
            // next offset 32, but just 28 bytes are added.
            const size_t room = have == stated ? next : (di::kIdIdentifier + have + 3) & ~size_t{3};
            // The zero fill also supplies the padding after the identifier.
            d.resize(id + room, 0);
            Put32(d, id + di::kIdCodeSet, page[at] & 0x0F);
            Put32(d, id + di::kIdType, page[at + 1] & 0x0F);
            Put16(d, id + di::kIdIdentifierSize, stated);
            Put16(d, id + di::kIdNextOffset, static_cast<uint16_t>(next));
            Put32(d, id + di::kIdAssociation, (page[at + 1] >> 4) & 0x03);
            std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(at + 4), have,
                        d.begin() + static_cast<std::ptrdiff_t>(id + di::kIdIdentifier));
            ++count;
        }
    }
    // A page shorter than its header or without designators still yields these 12 bytes, with a
    // count of 0.
    Put32(d, di::kVersion, di::kStructSize);
    Put32(d, di::kSize, static_cast<uint32_t>(d.size()));
    Put32(d, di::kNumberOfIdentifiers, count);
    return d;
}

} // namespace simport
