// Device and device-id descriptors built from INQUIRY data, byte by byte.
#include "port_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace simport {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies with memcpy, so the offset needs no alignment, and reads in host byte order, unlike the
// big-endian SCSI pages built below. There is no bounds check: at + 4 must not exceed d.size().
uint32_t U32(const Bytes& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, sizeof v);
    return v;
}

uint16_t U16(const Bytes& d, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, d.data() + at, sizeof v);
    return v;
}

// Offset 0 stands for an absent string and gives empty text. Any other offset is read up to the
// first NUL, so the text must be terminated inside the buffer.
std::string Text(const Bytes& d, uint32_t offset) {
    return offset == 0 ? "" : std::string(reinterpret_cast<const char*>(d.data() + offset));
}

// The buffer starts as 36 blanks, so short texts come out padded: "KORVAL" fills bytes 8 to 13 and
// leaves two blanks. The fields hold 8, 16 and 4 characters; a longer text would run into the next
// field or past the end.
Bytes Inquiry(const std::string& vendor, const std::string& product, const std::string& revision) {
    Bytes d(36, ' ');
    d[0] = 0x00;
    d[1] = 0x00;
    d[2] = 0x05;
    d[3] = 0x12;
    // The additional length counts the bytes after this one: 36 - 5 = 31.
    d[4] = 31;
    d[5] = 0x10;
    d[6] = 0x10;
    // Bit 1 of byte 7 is the command queueing flag that DeviceDescriptor expects back as 1.
    d[7] = 0x02;
    std::copy(vendor.begin(), vendor.end(), d.begin() + 8);
    std::copy(product.begin(), product.end(), d.begin() + 16);
    std::copy(revision.begin(), revision.end(), d.begin() + 32);
    return d;
}

Bytes SerialPage(const std::string& serial) {
    Bytes d{0x00, 0x80, 0x00, static_cast<uint8_t>(serial.size())};
    for (const char c : serial) {
        d.push_back(static_cast<uint8_t>(c));
    }
    return d;
}

// Designators: {code set, association/type byte, value}.
Bytes IdPage(std::initializer_list<std::tuple<uint8_t, uint8_t, Bytes>> designators) {
    // The two length bytes stay zero until all designators are appended, because the total is
    // known only then.
    Bytes d{0x00, 0x83, 0x00, 0x00};
    for (const auto& [codeSet, assocType, value] : designators) {
        d.push_back(codeSet);
        d.push_back(assocType);
        d.push_back(0);
        // The length is a single byte, so a value may have at most 255 bytes.
        d.push_back(static_cast<uint8_t>(value.size()));
        for (const uint8_t b : value) {
            d.push_back(b);
        }
    }
    // The page length is big-endian and leaves out the 4-byte header: one 16-byte designator makes
    // a page of 24 bytes and a length of 20.
    d[2] = static_cast<uint8_t>((d.size() - 4) >> 8);
    d[3] = static_cast<uint8_t>(d.size() - 4);
    return d;
}

TEST(PortIdentityTest, DeviceDescriptor) {
    const Bytes inquiry = Inquiry("KORVAL", "KT58800", "0815");
    const Bytes d = BuildDeviceDescriptor(inquiry, SerialPage("KV0001"), kBusTypeIscsi);
    namespace dd = device_descriptor;
    EXPECT_EQ(U32(d, dd::kVersion), 40u);
    EXPECT_EQ(U32(d, dd::kSize), d.size());
    EXPECT_EQ(d[dd::kDeviceType], 0);
    EXPECT_EQ(d[dd::kRemovableMedia], 0);
    EXPECT_EQ(d[dd::kCommandQueueing], 1);
    EXPECT_EQ(U32(d, dd::kBusType), 9u);
    EXPECT_EQ(U32(d, dd::kRawPropertiesLength), 36u);
    EXPECT_EQ(Bytes(d.begin() + dd::kRawDeviceProperties, d.begin() + dd::kRawDeviceProperties + 36),
              inquiry);
    EXPECT_EQ(Text(d, U32(d, dd::kVendorIdOffset)), "KORVAL  ");
    EXPECT_EQ(Text(d, U32(d, dd::kProductIdOffset)), "KT58800         ");
    EXPECT_EQ(Text(d, U32(d, dd::kProductRevisionOffset)), "0815");
    EXPECT_EQ(Text(d, U32(d, dd::kSerialNumberOffset)), "KV0001");
    EXPECT_GE(U32(d, dd::kVendorIdOffset), dd::kRawDeviceProperties + 36) << "text follows the raw data";
}

TEST(PortIdentityTest, DeviceDescriptorWithoutSerialOrFullInquiry) {
    // Three bytes end before the vendor field at byte 8, so there is no text to point to and the
    // offsets must be 0.
    const Bytes d = BuildDeviceDescriptor(Bytes{0x7F, 0x00, 0x05}, {}, kBusTypeSas);
    namespace dd = device_descriptor;
    // Only the low five bits are the device type: 0x7F & 0x1F = 0x1F, with the qualifier in the
    // top three bits dropped.
    EXPECT_EQ(d[dd::kDeviceType], 0x1F);
    EXPECT_EQ(U32(d, dd::kVendorIdOffset), 0u);
    EXPECT_EQ(U32(d, dd::kSerialNumberOffset), 0u);
    EXPECT_EQ(U32(d, dd::kBusType), 10u);
    EXPECT_EQ(U32(d, dd::kSize), d.size());
}

TEST(PortIdentityTest, BusTypes) {
    EXPECT_EQ(BusTypeOf(simstor::Transport::FibreChannel), 6u);
    EXPECT_EQ(BusTypeOf(simstor::Transport::Iscsi), 9u);
    EXPECT_EQ(BusTypeOf(simstor::Transport::Sas), 10u);
}

TEST(PortIdentityTest, DeviceIdDescriptorKeepsEveryDesignator) {
    const Bytes naa(16, 0x60);
    const Bytes page = IdPage({{0x01, 0x03, naa},                       // NAA, LU
                               {0x02, 0x01, Bytes{'K', 'V', ' ', ' '}}, // T10 vendor id, ASCII
                               {0x61, 0x94, Bytes{0, 0, 0, 3}},         // relative port, port, FC
                               {0x01, 0x15, Bytes{0, 0, 0, 2}}});       // port group, port
    const Bytes d = BuildDeviceIdDescriptor(page);
    namespace di = device_id_descriptor;
    EXPECT_EQ(U32(d, di::kVersion), 16u);
    EXPECT_EQ(U32(d, di::kSize), d.size());
    ASSERT_EQ(U32(d, di::kNumberOfIdentifiers), 4u);
    // The packed bytes come apart here: 0x94 gives type 4 (low four bits) and association 1 (bits
    // 4 and 5), its top bit dropped, and 0x61 gives code set 1 without the protocol in its high
    // half.
    const struct {
        uint32_t codeSet, type, association;
        Bytes value;
    } want[] = {
        {1, 3, 0, naa}, {2, 1, 0, {'K', 'V', ' ', ' '}}, {1, 4, 1, {0, 0, 0, 3}}, {1, 5, 1, {0, 0, 0, 2}}};
    size_t at = di::kIdentifiers;
    for (const auto& w : want) {
        // Asserted rather than expected, since the reads below would leave the buffer if a wrong
        // NextOffset had led the walk astray.
        ASSERT_LE(at + di::kIdIdentifier, d.size());
        EXPECT_EQ(U32(d, at + di::kIdCodeSet), w.codeSet);
        EXPECT_EQ(U32(d, at + di::kIdType), w.type);
        EXPECT_EQ(U32(d, at + di::kIdAssociation), w.association);
        ASSERT_EQ(U16(d, at + di::kIdIdentifierSize), w.value.size());
        EXPECT_EQ(
            Bytes(d.begin() + at + di::kIdIdentifier, d.begin() + at + di::kIdIdentifier + w.value.size()),
            w.value);
        // NextOffset counts from the start of its own identifier. It must clear the value and keep
        // the next identifier aligned to 4 bytes.
        const uint16_t next = U16(d, at + di::kIdNextOffset);
        EXPECT_EQ(next % 4, 0);
        EXPECT_GE(next, di::kIdIdentifier + w.value.size());
        at += next;
    }
    // The last identifier has a NextOffset too, not 0, so the walk ends exactly at the end of the
    // descriptor.
    EXPECT_EQ(at, d.size());
}

TEST(PortIdentityTest, LongAndEmptyPages) {
    // 200 does not fit a signed byte, so a length read with sign extension would fail here.
    const Bytes big(200, 0x41);
    Bytes d = BuildDeviceIdDescriptor(IdPage({{0x02, 0x00, big}}));
    ASSERT_EQ(U32(d, device_id_descriptor::kNumberOfIdentifiers), 1u);
    EXPECT_EQ(U16(d, device_id_descriptor::kIdentifiers + device_id_descriptor::kIdIdentifierSize), 200);
    d = BuildDeviceIdDescriptor(IdPage({}));
    EXPECT_EQ(U32(d, device_id_descriptor::kNumberOfIdentifiers), 0u);
    // 12 is where the identifiers start, after three 4-byte fields. It is less than the version
    // value of 16, which includes the structure's padding.
    EXPECT_EQ(U32(d, device_id_descriptor::kSize), 12u);
    d = BuildDeviceIdDescriptor(Bytes{});
    EXPECT_EQ(U32(d, device_id_descriptor::kNumberOfIdentifiers), 0u);
}

TEST(PortIdentityTest, LyingPagesPassThrough) {
    // A designator shorter than 4 bytes is kept as it is.
    Bytes page = IdPage({{0x01, 0x03, Bytes(16, 0x60)}, {0x01, 0x00, Bytes{0xA5, 0xA5}}});
    Bytes d = BuildDeviceIdDescriptor(page);
    ASSERT_EQ(U32(d, device_id_descriptor::kNumberOfIdentifiers), 2u);
    size_t second = device_id_descriptor::kIdentifiers +
                    U16(d, device_id_descriptor::kIdentifiers + device_id_descriptor::kIdNextOffset);
    EXPECT_EQ(U16(d, second + device_id_descriptor::kIdIdentifierSize), 2);

    // A designator that says it runs past the page keeps its stated size: its NextOffset points past the
    // descriptor, and only the bytes the page had are there.
    page = IdPage({{0x01, 0x03, Bytes(16, 0x60)}, {0x01, 0x00, Bytes{1, 2, 3, 4}}});
    // Index 27 is the length byte of the second designator: 4 for the page header, 20 for the
    // first designator (4 + 16), then 3. It now claims 40 bytes where 4 follow, while the page
    // length stays right.
    page[4 + 20 + 3] = 40;
    d = BuildDeviceIdDescriptor(page);
    ASSERT_EQ(U32(d, device_id_descriptor::kNumberOfIdentifiers), 2u);
    second = device_id_descriptor::kIdentifiers +
             U16(d, device_id_descriptor::kIdentifiers + device_id_descriptor::kIdNextOffset);
    EXPECT_EQ(U16(d, second + device_id_descriptor::kIdIdentifierSize), 40);
    EXPECT_GT(second + U16(d, second + device_id_descriptor::kIdNextOffset), d.size());
    // Size still tells the bytes really present, so a reader can notice the overrun by comparing
    // NextOffset with it.
    EXPECT_EQ(U32(d, device_id_descriptor::kSize), d.size());
}

} // namespace
} // namespace simport
