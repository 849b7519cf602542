// Who a device is, from the data it reports: the device support table, the
// texts of the storage device descriptor, the serial number from the
// device-id descriptor, the transport from VPD page 0x83, and MPIO's two
// identity questions (same LUN? serial number copy).  Device data is hostile
// here on purpose: every descriptor lives in a buffer exactly as long as its
// Size says, so a read past it stops the sanitizer build.
#include "topology_fixture.h"

#include "claim.h"
#include "entry.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using driver_test::Printed;
using topology_test::Address;
using topology_test::TopologyTest;

// ---------------------------------------------------------------------------
// Builders

// A device descriptor as a port driver answers: vendor, product, revision
// "0001" and serial number behind its fixed part.
std::vector<UCHAR> DeviceTexts(const std::string& vendor, const std::string& product,
                               ULONG busType = BusTypeFibre) {
    // The bus type travels as a plain ULONG so that a test row can hold it next to its other
    // numbers; it becomes the enum again only here.
    return topology_test::DeviceDescriptor(vendor, product, "SERIAL", (STORAGE_BUS_TYPE)busType);
}

// The result points into the vector's own storage, so it is good only while the vector lives and
// is not reallocated. The tests ask for it afresh at each use instead of keeping it across a
// resize.
PSTORAGE_DEVICE_DESCRIPTOR AsDevice(std::vector<UCHAR>& bytes) {
    return reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(bytes.data());
}

// One identifier before it is laid out. The codes are plain numbers, so a row can also use ones it
// has no enum name for, such as type 6; IdList casts them when it writes the header.
struct Id {
    ULONG codeSet;
    ULONG type;
    ULONG association;
    // May contain NULs: the "AB\0CD" row passes an explicit length of 5, and IdList copies by
    // size(), not up to the first NUL.
    std::string value; // raw bytes
};

// The defaults (vendor id type, on the device) make an identifier that qualifies when a descriptor
// holds several. Rows that want one passed over give another type or association.
Id Ascii(const std::string& text, ULONG type = StorageIdTypeVendorId,
         ULONG association = StorageIdAssocDevice) {
    return {StorageIdCodeSetAscii, type, association, text};
}

// Bytes count up from 0xA0, so Binary(4) is A0 A1 A2 A3 and a shorter value is a prefix of a
// longer one. Every byte used here has its top bit set, which would expose sign extension in a hex
// conversion.
Id Binary(size_t length, ULONG type = StorageIdTypeFCPHName, ULONG association = StorageIdAssocDevice) {
    std::string bytes;
    for (size_t i = 0; i < length; i++)
        bytes.push_back((char)(0xA0 + i));
    return {StorageIdCodeSetBinary, type, association, bytes};
}

// Offsets of each identifier in a built descriptor, for tests that spoil one.
struct IdDescriptor {
    std::vector<UCHAR> bytes;
    // Start of each identifier's header, counted from the start of bytes and filled in by IdList.
    // Cut does not adjust these, so an entry can lie beyond a shortened buffer.
    std::vector<size_t> at;

    // Take this after the last change to bytes: a resize may move the storage and leave an earlier
    // pointer dangling.
    PSTORAGE_DEVICE_ID_DESCRIPTOR get() {
        return reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(bytes.data());
    }
    // memcpy, because in a packed list a header field may sit at an odd address. There is no
    // bounds check, so the field must lie wholly inside bytes.
    void SetU16(size_t offset, USHORT value) { std::memcpy(bytes.data() + offset, &value, sizeof value); }
    void SetU32(size_t offset, ULONG value) { std::memcpy(bytes.data() + offset, &value, sizeof value); }
    void NextOffset(size_t index, USHORT value) {
        SetU16(at[index] + offsetof(STORAGE_IDENTIFIER, NextOffset), value);
    }
    void IdentifierSize(size_t index, USHORT value) {
        SetU16(at[index] + offsetof(STORAGE_IDENTIFIER, IdentifierSize), value);
    }
    // Changes only the announced count and leaves the identifiers alone, so a test can announce
    // more of them than the buffer holds.
    void Count(ULONG value) { SetU32(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, NumberOfIdentifiers), value); }
    // Cuts the buffer to `size` bytes and says so in Size.
    void Cut(size_t size) {
        // Size is written after the resize, so the new length must still cover the Size field,
        // which ends at byte 8. The shortest cut used here leaves 11 bytes.
        bytes.resize(size);
        SetU32(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Size), (ULONG)size);
    }
};

// Identifiers laid out as a port driver lays them out (4-byte aligned), or
// packed with no padding (`packed`), so the next header sits unaligned.
IdDescriptor IdList(const std::vector<Id>& ids, bool packed = false) {
    // Builds the whole descriptor with consistent sizes and offsets; tests then spoil single
    // fields of it.
    IdDescriptor d;
    // Only the fixed part before the first identifier, 12 bytes, is reserved. An empty list
    // therefore ends right there, with no identifier header behind it.
    d.bytes.assign(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers), 0);
    for (const Id& id : ids) {
        const size_t head = offsetof(STORAGE_IDENTIFIER, Identifier);
        // Distance from this header to the next. For "A" it is 16 + 1 = 17, rounded up to 20 when
        // aligned; packed, it stays 17, which puts the second header at 12 + 17 = 29.
        size_t next = head + id.value.size();
        if (!packed)
            next = (next + 3) & ~size_t{3};
        size_t at = d.bytes.size();
        d.at.push_back(at);
        // Growing with zeros also clears the padding. The position was saved before this, because
        // size() now names the start of the next identifier.
        d.bytes.resize(at + next, 0);
        STORAGE_IDENTIFIER header = {};
        header.CodeSet = (STORAGE_IDENTIFIER_CODE_SET)id.codeSet;
        header.Type = (STORAGE_IDENTIFIER_TYPE)id.type;
        header.IdentifierSize = (USHORT)id.value.size();
        // The last identifier gets a distance too, leading exactly to the end of the buffer and
        // not 0. A reader has to stop there by the count or by Size.
        header.NextOffset = (USHORT)next;
        header.Association = (STORAGE_ASSOCIATION_TYPE)id.association;
        // Only the part before Identifier is copied. The structure itself is larger, so copying
        // sizeof header would run past the end of the buffer for an empty last identifier, which
        // takes just these 16 bytes.
        std::memcpy(d.bytes.data() + at, &header, head);
        std::memcpy(d.bytes.data() + at + head, id.value.data(), id.value.size());
    }
    d.SetU32(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Version), sizeof(STORAGE_DEVICE_ID_DESCRIPTOR));
    // Set after the loop, once the buffer has its final length.
    d.SetU32(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Size), (ULONG)d.bytes.size());
    d.Count((ULONG)ids.size());
    return d;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // unsigned char matters: with a signed char, 0xA0 would shift to a negative number and index
    // before the digits. As written it gives 'A' and '0'.
    for (unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// The serial number and what the routine answered; the bytes after the text
// must be zeros however the buffer was filled before.
struct SerialResult {
    NTSTATUS status;
    std::string serial;
    // True only if a NUL was found inside the buffer and each byte from there to its end is zero.
    bool zeroFilled;
};

SerialResult SerialOf(PSTORAGE_DEVICE_ID_DESCRIPTOR descriptor) {
    CHAR buffer[GM_SERIAL_LENGTH];
    // Filled with a non-zero pattern first, so bytes the routine leaves alone show up as not zero.
    std::memset(buffer, 0xCC, sizeof buffer);
    SerialResult result;
    result.status = GmGetSerialFromIdDescriptor(descriptor, buffer);
    // Bounded, since a faulty result might hold no NUL at all. The length then equals the buffer
    // size and zeroFilled starts out false.
    size_t length = strnlen(buffer, sizeof buffer);
    result.serial.assign(buffer, length);
    result.zeroFilled = length < sizeof buffer;
    for (size_t i = length; i < sizeof buffer; i++)
        result.zeroFilled = result.zeroFilled && buffer[i] == 0;
    return result;
}

// A refusal is checked as strictly as a success: with serial "" the whole buffer must have been
// zeroed, not just its first byte.
void ExpectSerial(PSTORAGE_DEVICE_ID_DESCRIPTOR descriptor, NTSTATUS status, const std::string& serial) {
    SerialResult result = SerialOf(descriptor);
    EXPECT_EQ(status, result.status);
    EXPECT_EQ(serial, result.serial);
    EXPECT_TRUE(result.zeroFilled);
}

// Adds nothing of its own; context_ and ClaimOk come from the fixture it derives from.
class ClaimIdentityTest : public TopologyTest {};

// ---------------------------------------------------------------------------
// The device support table

TEST_F(ClaimIdentityTest, SupportTableRowsAndPrefixMatching) {
    // Pins the size of a table row, so a change to its layout stops the build instead of passing
    // unnoticed.
    static_assert(sizeof(gGmDeviceSupportTable[0]) == 28);
    EXPECT_STREQ("KORVAL", gGmDeviceSupportTable[0].VendorId);
    EXPECT_STREQ("ZQM", gGmDeviceSupportTable[0].ProductId);
    EXPECT_EQ(2u, gGmDeviceSupportTable[0].ModelCode);
    EXPECT_STREQ("KT58800", gGmDeviceSupportTable[1].ProductId);
    EXPECT_EQ(19u, gGmDeviceSupportTable[1].ModelCode);
    // The loop below stops at the first row whose vendor id starts with a NUL, so this row is what
    // keeps it inside the table.
    EXPECT_STREQ("", gGmDeviceSupportTable[2].VendorId) << "the table ends after two rows";
    // Every model the table claims has its settings row.
    for (PCGM_SUPPORTED_DEVICE row = gGmDeviceSupportTable; row->VendorId[0] != '\0'; row++)
        EXPECT_NE(GM_MODEL_ROW_NONE, GmFindModelRow(row->ModelCode)) << row->ProductId;

    // A device matches when the table's ids are prefixes of what it reports: "KT58800-X2" begins
    // with "KT58800" and is taken, while "KT5880" is shorter than the table's id and is not. Both
    // ids must match. The supported rows vary the revision, empty included, without changing the
    // answer.
    struct Row {
        const char* vendor;
        const char* product;
        const char* revision;
        bool supported;
        // Not used for unsupported rows, which expect the caller's starting value instead.
        ULONG model;
    } rows[] = {
        {"KORVAL  ", "KT58800         ", "0001", true, 19}, // as INQUIRY pads them
        {"KORVAL", "KT58800", "", true, 19},
        {"KORVAL", "KT58800-X2", "9", true, 19}, // more characters after the product id
        {"KORVAL", "KT5880", "0001", false, 0},  // only its first six characters
        {"KORVAL", "KT58900", "0001", false, 0},
        {"KORVAL", "ZQM", "A", true, 2},
        {"KORVAL", "ZQMX", "", true, 2},
        {"KORVAL", "ZQ", "", false, 0},
        {"KORVA", "ZQM", "", false, 0},
        {"korval", "ZQM", "", false, 0}, // ids are compared as they stand
        {"QUELL", "QD-200", "0001", false, 0},
        {"", "KT58800", "", false, 0},
        {"KORVAL", "", "", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.vendor) + "/" + row.product + "/" + row.revision);
        // A starting value that is no model in the table, so the check below can tell that a
        // refused device leaves the output untouched.
        ULONG model = 0xDEAD;
        EXPECT_EQ(row.supported ? TRUE : FALSE,
                  GmDeviceSupported(row.vendor, row.product, row.revision, &model));
        EXPECT_EQ(row.supported ? row.model : 0xDEADu, model);
    }
}

TEST_F(ClaimIdentityTest, SupportAnswersAreTracedWithVendorAndProduct) {
    ULONG model = 0;
    simk::TakeDbgPrint();
    GmDeviceSupported("KORVAL", "KT58800", "0001", &model);
    GmDeviceSupported("QUELL", "QD-200", "0001", &model);
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, "Device KORVAL KT58800 supported.")) << printed;
    EXPECT_TRUE(Printed(printed, "Device QUELL QD-200 not supported.")) << printed;
    // Only the routine's name and opening parenthesis are looked for, so the trace of either call
    // satisfies this.
    EXPECT_TRUE(Printed(printed, "GmDeviceSupported(")) << printed;
}

// ---------------------------------------------------------------------------
// Device descriptor texts

TEST_F(ClaimIdentityTest, DescriptorTextsStayInsideTheDescriptor) {
    GM_DEVICE_TEXTS texts;
    // The padded ids come back with their blanks: the texts are copied, not trimmed. The support
    // lookup copes with that because it compares prefixes.
    std::vector<UCHAR> good = DeviceTexts("KORVAL  ", "KT58800         ");
    GmGetDeviceTexts(AsDevice(good), &texts);
    EXPECT_STREQ("KORVAL  ", texts.VendorId);
    EXPECT_STREQ("KT58800         ", texts.ProductId);
    EXPECT_STREQ("0001", texts.Revision);

    struct Row {
        const char* what;
        // Changes the freshly built descriptor before the buffer is shortened to the Size it then
        // states.
        std::function<void(std::vector<UCHAR>&)> spoil;
        const char* vendor;
        const char* product;
        const char* revision;
    };
    auto device = [](std::vector<UCHAR>& b) { return AsDevice(b); };
    // Each text is judged on its own, so spoiling one offset leaves the other two readable. The
    // offset 0xFFFFFFFE is there for the arithmetic: adding even 2 to it in 32 bits wraps to 0,
    // which would look like a place inside the descriptor. The revision cut after two characters
    // must come back as "00", ended by the routine because no NUL lies before Size.
    std::vector<Row> rows = {
        {"vendor offset past Size", [&](auto& b) { device(b)->VendorIdOffset = 5000; }, "", "KT58800",
         "0001"},
        {"product offset at Size", [&](auto& b) { device(b)->ProductIdOffset = device(b)->Size; }, "KORVAL",
         "", "0001"},
        {"revision offset 0 (none)", [&](auto& b) { device(b)->ProductRevisionOffset = 0; }, "KORVAL",
         "KT58800", ""},
        {"offset into the fixed part", [&](auto& b) { device(b)->VendorIdOffset = 12; }, "", "KT58800",
         "0001"},
        {"offset near 4 GiB", [&](auto& b) { device(b)->ProductIdOffset = 0xFFFFFFFE; }, "KORVAL", "",
         "0001"},
        {"revision cut by Size before its NUL",
         [&](auto& b) { device(b)->Size = device(b)->ProductRevisionOffset + 2; }, "KORVAL", "KT58800", "00"},
        {"Size too short for the offsets", [&](auto& b) { device(b)->Size = 20; }, "", "", ""},
        {"Size holds only vendor's offset",
         [&](auto& b) {
             // 16 is below the Size of 20, so a comparison with Size alone would accept it. It
             // must be refused for pointing into the fixed fields, where no text can be.
             device(b)->VendorIdOffset = 16; // inside the fixed part: none
             device(b)->Size = 20;
         },
         "", "", ""},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, so one row's damage does not reach the next.
        std::vector<UCHAR> bytes = DeviceTexts("KORVAL", "KT58800");
        row.spoil(bytes);
        // The buffer is exactly Size long (or shorter: the offsets a short
        // Size keeps out are never reached).
        bytes.resize(std::min<size_t>(bytes.size(), std::max<ULONG>(AsDevice(bytes)->Size, 24)));
        // Fills the result with 'x', so a text that should be empty passes only if the routine
        // really wrote its NUL.
        std::memset(&texts, 'x', sizeof texts);
        GmGetDeviceTexts(AsDevice(bytes), &texts);
        EXPECT_STREQ(row.vendor, texts.VendorId);
        EXPECT_STREQ(row.product, texts.ProductId);
        EXPECT_STREQ(row.revision, texts.Revision);
    }

    // A text longer than the room is cut, NUL included.
    std::vector<UCHAR> longText = DeviceTexts(std::string(200, 'V'), "P");
    // The room includes the NUL, so one character fewer than GM_DESCRIPTOR_TEXT_LENGTH survives.
    // The product after the long vendor text must still be found through its own offset.
    GmGetDeviceTexts(AsDevice(longText), &texts);
    EXPECT_EQ(std::string(GM_DESCRIPTOR_TEXT_LENGTH - 1, 'V'), texts.VendorId);
    EXPECT_STREQ("P", texts.ProductId);

    // texts still holds the previous answer, so these checks show that a missing descriptor clears
    // all three texts and does not just return.
    GmGetDeviceTexts(NULL, &texts);
    EXPECT_STREQ("", texts.VendorId);
    EXPECT_STREQ("", texts.ProductId);
    EXPECT_STREQ("", texts.Revision);
}

TEST_F(ClaimIdentityTest, BusTypeOnlyFromADescriptorThatHoldsIt) {
    std::vector<UCHAR> bytes = DeviceTexts("KORVAL", "ZQM", BusTypeiScsi);
    EXPECT_EQ((UCHAR)BusTypeiScsi, GmDescriptorBusType(AsDevice(bytes)));
    // Leaves the last byte of the four-byte field outside Size. The buffer still holds the iSCSI
    // value, so a read that ignored Size would return it and fail here.
    AsDevice(bytes)->Size = offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + 3;
    EXPECT_EQ((UCHAR)BusTypeUnknown, GmDescriptorBusType(AsDevice(bytes)));
    EXPECT_EQ((UCHAR)BusTypeUnknown, GmDescriptorBusType(NULL));
}

// ---------------------------------------------------------------------------
// The serial number

TEST_F(ClaimIdentityTest, SerialNumberFromTheDeviceIdDescriptor) {
    const std::string naa16 = Binary(16).value;
    // A single identifier is used whatever it is; among several, the first on the device itself
    // with type 1, 2, 3 or 8 is chosen. In the five-identifier row, type 0 and two port
    // identifiers are skipped, the 8-byte EUI-64 is taken as A0A1A2A3A4A5A6A7, and "LATER" is not
    // looked at. The choice is final: if the chosen one does not fit, a usable one behind it does
    // not help.
    struct Row {
        const char* what;
        std::vector<Id> ids;
        NTSTATUS status;
        // At most 63 characters, since a NUL must follow. Binary takes two digits a byte, so 31
        // bytes give 62 and fit, while 32 give 64 and are refused, not cut. In text, each run of
        // blanks becomes one underscore: "KV  0001 " turns into "KV_0001_".
        std::string serial;
    } rows[] = {
        {"one ASCII identifier", {Ascii("KV58800-0001")}, STATUS_SUCCESS, "KV58800-0001"},
        {"one identifier is used whatever its type and association",
         {Ascii("PORTID", StorageIdTypePortRelative, StorageIdAssocPort)},
         STATUS_SUCCESS,
         "PORTID"},
        {"two words, two blanks between, one at the end", {Ascii("KV  0001 ")}, STATUS_SUCCESS, "KV_0001_"},
        {"leading and inner runs of blanks", {Ascii("   A B    C")}, STATUS_SUCCESS, "_A_B_C"},
        {"copied up to a NUL", {Ascii(std::string("AB\0CD", 5))}, STATUS_SUCCESS, "AB"},
        {"binary of 16 bytes: 32 upper-case digits", {Binary(16)}, STATUS_SUCCESS, Hex(naa16)},
        {"binary of 31 bytes", {Binary(31)}, STATUS_SUCCESS, Hex(Binary(31).value)},
        {"binary of 32 bytes is refused", {Binary(32)}, STATUS_INSUFFICIENT_RESOURCES, ""},
        {"text of 63 bytes", {Ascii(std::string(63, 'S'))}, STATUS_SUCCESS, std::string(63, 'S')},
        {"text of 64 bytes is refused", {Ascii(std::string(64, 'S'))}, STATUS_INSUFFICIENT_RESOURCES, ""},
        {"UTF-8 is copied as characters",
         {{StorageIdCodeSetUtf8, 8, 0, "iqn.x:lun"}},
         STATUS_SUCCESS,
         "iqn.x:lun"},
        {"several: first of type 1/2/3/8 on the device",
         {Ascii("VENDORSPEC", StorageIdTypeVendorSpecific),
          Ascii("PORT", StorageIdTypeVendorId, StorageIdAssocPort),
          Binary(4, StorageIdTypePortRelative, StorageIdAssocPort), Binary(8, StorageIdTypeEUI64),
          Ascii("LATER")},
         STATUS_SUCCESS,
         Hex(Binary(8).value)},
        {"several: type 1",
         {Binary(4, StorageIdTypeTargetPortGroup, StorageIdAssocPort), Ascii("T10 ID")},
         STATUS_SUCCESS,
         "T10_ID"},
        {"several: type 3",
         {Binary(4, StorageIdTypeMD5LogicalUnitIdentifier), Binary(16)},
         STATUS_SUCCESS,
         Hex(naa16)},
        {"several: type 8",
         {Ascii("X", 6), Ascii("naa.name", StorageIdTypeScsiNameString)},
         STATUS_SUCCESS,
         "naa.name"},
        {"several: a target's name does not count",
         {Ascii("TGT", StorageIdTypeScsiNameString, StorageIdAssocTarget), Ascii("DEV")},
         STATUS_SUCCESS,
         "DEV"},
        {"several, none suitable",
         {Ascii("A", StorageIdTypeVendorSpecific), Ascii("B", StorageIdTypeVendorId, StorageIdAssocPort)},
         STATUS_NOT_SUPPORTED,
         ""},
        {"the chosen one too long refuses, even with a good one after",
         {Binary(40), Ascii("GOOD")},
         STATUS_INSUFFICIENT_RESOURCES,
         ""},
        {"none at all", {}, STATUS_NOT_SUPPORTED, ""},
        {"an empty identifier gives no serial number", {Ascii("")}, STATUS_NOT_SUPPORTED, ""},
        {"an identifier of NULs gives no serial number",
         {Ascii(std::string(8, '\0'))},
         STATUS_NOT_SUPPORTED,
         ""},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Named, not a temporary, because the pointer passed on the next line leads into its
        // buffer.
        IdDescriptor d = IdList(row.ids);
        ExpectSerial(d.get(), row.status, row.serial);
    }
    ExpectSerial(NULL, STATUS_NOT_SUPPORTED, "");
}

TEST_F(ClaimIdentityTest, HostileDeviceIdDescriptorsAreReadOnlyInsideTheirSize) {
    struct Row {
        const char* what;
        std::vector<Id> ids;
        // Runs on a well-formed list, so each row differs from a good descriptor in the one thing
        // it names.
        std::function<void(IdDescriptor&)> spoil;
        NTSTATUS status;
        std::string serial;
        // Defaults to false so that only the row about unaligned identifiers has to mention it.
        bool packed = false;
    };
    // The edges are exact. "SERIAL" starts at byte 12 + 16 = 28 and ends at 34: a Size of 33
    // refuses it and 34 accepts it. For the cut header, the second identifier starts at 32 and
    // needs 16 bytes, but Size is 42. In the packed row the headers start at 12, 29 and 47. An
    // inflated count does no harm in itself: the walk ends at Size, and a suitable identifier
    // before that is still found.
    std::vector<Row> rows = {
        {"count far above the identifiers present",
         {Ascii("A", 0), Ascii("B", 0)},
         [](IdDescriptor& d) { d.Count(0xFFFFFFFF); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"count above, a suitable one inside still found",
         {Ascii("A", 0), Ascii("GOOD")},
         [](IdDescriptor& d) { d.Count(1000); },
         STATUS_SUCCESS,
         "GOOD"},
        {"single identifier larger than the descriptor",
         {Ascii("SERIAL")},
         [](IdDescriptor& d) { d.IdentifierSize(0, 0xFFFF); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"single identifier one byte past Size",
         {Ascii("SERIAL")},
         [](IdDescriptor& d) { d.Cut(d.at[0] + offsetof(STORAGE_IDENTIFIER, Identifier) + 5); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"single identifier ending exactly at Size",
         {Ascii("SERIAL")},
         [](IdDescriptor& d) { d.Cut(d.at[0] + offsetof(STORAGE_IDENTIFIER, Identifier) + 6); },
         STATUS_SUCCESS,
         "SERIAL"},
        {"header cut by Size",
         {Ascii("A", 0), Ascii("GOOD")},
         [](IdDescriptor& d) { d.Cut(d.at[1] + 10); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"next offset past Size",
         {Ascii("A", 0), Ascii("GOOD")},
         [](IdDescriptor& d) { d.NextOffset(0, 0xFFF0); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"next offset 0 ends the walk",
         {Ascii("A", 0), Ascii("GOOD")},
         [](IdDescriptor& d) { d.NextOffset(0, 0); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"second identifier's size reaches past Size",
         {Ascii("A", 0), Ascii("GOOD")},
         [](IdDescriptor& d) { d.IdentifierSize(1, 200); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"Size shorter than the descriptor's header",
         {Ascii("SERIAL")},
         [](IdDescriptor& d) { d.Cut(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) - 1); },
         STATUS_NOT_SUPPORTED,
         ""},
        {"unaligned identifiers",
         {Ascii("A", 0), Ascii("BC", 0), Ascii("GOOD")},
         [](IdDescriptor&) {},
         STATUS_SUCCESS,
         "GOOD",
         true},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        IdDescriptor d = IdList(row.ids, row.packed);
        // Must come before get(), because Cut resizes the buffer.
        row.spoil(d);
        ExpectSerial(d.get(), row.status, row.serial);
    }
}

// ---------------------------------------------------------------------------
// Transport

TEST_F(ClaimIdentityTest, TransportFromPage83AndBusType) {
    // A page whose second designator (after a 16-byte one) carries protocol
    // identifier `protocol`.
    auto page = [](UCHAR protocol) {
        std::vector<UCHAR> p(GM_TRANSPORT_PAGE_LENGTH, 0);
        p[1] = 0x83;
        p[3] = 40;
        p[4] = 0x01;
        p[5] = 0x03;
        p[7] = 16;
        // Byte 24 follows from the layout: 4 bytes of page header, 4 of designator header and the
        // 16-byte designator. The protocol sits in the high half of the byte, so page(5) stores
        // 0x51.
        p[24] = (UCHAR)(protocol << 4 | 0x01);
        p[25] = 0x94;
        return p;
    };
    // The same bytes under another page code.
    auto otherPage = [&page](UCHAR protocol) {
        // Only the page code differs, so a refusal can have no other cause than that byte.
        std::vector<UCHAR> p = page(protocol);
        p[1] = 0x80;
        return p;
    };
    struct Row {
        const char* what;
        std::vector<UCHAR> page; // empty: the page failed
        // How many bytes the caller says came back. The buffer keeps the whole page even when this
        // is smaller, so the 24-byte row proves that the count is obeyed: the protocol byte has
        // index 24 and needs 25.
        ULONG returned;
        ULONG busType;
        // iSCSI, Fibre Channel and SAS buses decide this alone. For the other buses tried here it
        // is the page's protocol number, or DD_TRANSPORT_NONE when the page cannot be used.
        UCHAR transport;
        // Normally the descriptor's bus type. When neither page nor bus names a transport this is
        // DD_TRANSPORT_NONE as well, even though the descriptor said BusTypeScsi.
        UCHAR bus;
    } rows[] = {
        {"page nibble, plain SCSI bus", page(5), 28, BusTypeScsi, 5, BusTypeScsi},
        {"page nibble 6", page(6), 28, BusTypeSata, 6, BusTypeSata},
        {"page nibble 0", page(0), 28, BusTypeScsi, 0, BusTypeScsi},
        {"iSCSI bus wins over the page", page(0), 28, BusTypeiScsi, DD_TRANSPORT_ISCSI, BusTypeiScsi},
        {"Fibre Channel bus wins over the page", page(5), 28, BusTypeFibre, DD_TRANSPORT_FC, BusTypeFibre},
        {"SAS bus wins over the page", page(0), 28, BusTypeSas, DD_TRANSPORT_SAS, BusTypeSas},
        {"exactly 25 bytes hold the protocol byte", page(5), 25, BusTypeScsi, 5, BusTypeScsi},
        {"24 bytes do not", page(5), 24, BusTypeScsi, DD_TRANSPORT_NONE, DD_TRANSPORT_NONE},
        {"nothing came back", page(5), 0, BusTypeScsi, DD_TRANSPORT_NONE, DD_TRANSPORT_NONE},
        {"page failed", {}, 0, BusTypeScsi, DD_TRANSPORT_NONE, DD_TRANSPORT_NONE},
        {"another page", otherPage(5), 28, BusTypeScsi, DD_TRANSPORT_NONE, DD_TRANSPORT_NONE},
        // The bus names its transport whatever the page said, even nothing.
        {"24 bytes, Fibre Channel bus", page(5), 24, BusTypeFibre, DD_TRANSPORT_FC, BusTypeFibre},
        {"nothing came back, Fibre Channel bus", page(5), 0, BusTypeFibre, DD_TRANSPORT_FC, BusTypeFibre},
        {"page failed, iSCSI bus", {}, 0, BusTypeiScsi, DD_TRANSPORT_ISCSI, BusTypeiScsi},
        {"page failed, Fibre Channel bus", {}, 0, BusTypeFibre, DD_TRANSPORT_FC, BusTypeFibre},
        {"page failed, SAS bus", {}, 0, BusTypeSas, DD_TRANSPORT_SAS, BusTypeSas},
        {"another page, SAS bus", otherPage(5), 28, BusTypeSas, DD_TRANSPORT_SAS, BusTypeSas},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<UCHAR> descriptor = DeviceTexts("KORVAL", "ZQM", row.busType);
        // Not 0, because one row expects transport 0 and would pass even if the routine had
        // written nothing.
        UCHAR transport = 0x77;
        UCHAR bus = 0x77;
        GmGetTransport(row.page.empty() ? NULL : row.page.data(), row.returned, AsDevice(descriptor),
                       &transport, &bus);
        EXPECT_EQ(row.transport, transport);
        EXPECT_EQ(row.bus, bus);
    }
    // No descriptor: the page alone, bus type unknown.
    std::vector<UCHAR> p = page(5);
    UCHAR transport = 0;
    UCHAR bus = 0;
    GmGetTransport(p.data(), 28, NULL, &transport, &bus);
    EXPECT_EQ(5, transport);
    EXPECT_EQ((UCHAR)BusTypeUnknown, bus);
}

// ---------------------------------------------------------------------------
// MPIO's identity questions

TEST_F(ClaimIdentityTest, CompareDevicesBySerialNumberAlone) {
    // Serial numbers that differ only past the 63rd character are one LUN.
    std::string long1 = std::string(63, 'L') + "1";
    // Both are 64 characters long and differ only in the last, the one that is not kept.
    std::string long2 = std::string(63, 'L') + "2";
    auto a = ClaimOk("KVCMP-A", Address(2, 0, 0, 0));
    auto b = ClaimOk("KVCMP-A", Address(3, 0, 1, 7)); // another port, target and LUN number
    // Same port as the first path but another serial number, so a shared port must not make two
    // paths equal.
    auto c = ClaimOk("KVCMP-B", Address(2, 0, 0, 1));
    auto d = ClaimOk(long1, Address(2, 0, 0, 2));
    auto e = ClaimOk(long2, Address(3, 0, 0, 2));
    ASSERT_TRUE(a.path && b.path && c.path && d.path && e.path);

    EXPECT_TRUE(GmCompareDevices(context_, a.path, a.path));
    EXPECT_TRUE(GmCompareDevices(context_, a.path, b.path));
    // Asked in both orders, since the answer must not depend on which path comes first.
    EXPECT_TRUE(GmCompareDevices(context_, b.path, a.path));
    EXPECT_FALSE(GmCompareDevices(context_, a.path, c.path));
    EXPECT_TRUE(GmCompareDevices(context_, d.path, e.path));
    // The claim itself also put both paths under one disk, so grouping and comparing agree on the
    // shortened serial number.
    EXPECT_EQ(d.disk, e.disk);
    EXPECT_FALSE(GmCompareDevices(context_, a.path, NULL));
    EXPECT_FALSE(GmCompareDevices(context_, NULL, a.path));
    EXPECT_TRUE(GmCompareDevices(context_, NULL, NULL)) << "the same (absent) record";
    // Something that is not a path record is no LUN.
    ULONG notAPath[64] = {};
    // The zeroed block is valid memory and not NULL, so it has to be turned down for what it
    // contains.
    EXPECT_FALSE(GmCompareDevices(context_, a.path, notAPath));
}

TEST_F(ClaimIdentityTest, SerialNumberCopyIsAZeroFilledBlockTheCallerFrees) {
    auto longer = ClaimOk(std::string(70, 'Z'), Address(2, 0, 0, 0)); // kept to 63 characters
    auto shorter = ClaimOk("KV1", Address(2, 0, 0, 1));
    ASSERT_TRUE(longer.path && shorter.path);
    // Taken after the claims, so that what they allocated is part of the baseline and later
    // differences come from the copies alone.
    const size_t records = simk::LiveAllocations(GM_POOL_TAG);

    PCHAR copy = GmCopySerialNumber(context_, longer.path);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(records + 1, simk::LiveAllocations(GM_POOL_TAG)) << "the caller's block";
    EXPECT_EQ(std::string(63, 'Z'), std::string(copy));
    EXPECT_EQ(0, copy[63]);
    ExFreePoolWithTag(copy, GM_POOL_TAG);

    copy = GmCopySerialNumber(context_, shorter.path);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("KV1", copy);
    // Starts behind the three characters of "KV1" and runs to the end of the block, so stale pool
    // contents anywhere in the rest would show.
    for (int i = 3; i < DSM_SERIAL_NUMBER_LENGTH; i++)
        EXPECT_EQ(0, copy[i]) << i;
    ExFreePoolWithTag(copy, GM_POOL_TAG);

    // The allocation is tried twice.
    simk::FailNthAllocation(GM_POOL_TAG, 1);
    copy = GmCopySerialNumber(context_, shorter.path);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("KV1", copy);
    ExFreePoolWithTag(copy, GM_POOL_TAG);
    // With both attempts failing the caller gets NULL, and so must be ready for it.
    simk::FailNthAllocation(GM_POOL_TAG, 1);
    simk::FailNthAllocation(GM_POOL_TAG, 2);
    EXPECT_EQ(nullptr, GmCopySerialNumber(context_, shorter.path));
    EXPECT_EQ(nullptr, GmCopySerialNumber(context_, NULL));
    // Back at the baseline: the copies were freed above, and the failed calls left nothing
    // allocated.
    EXPECT_EQ(records, simk::LiveAllocations(GM_POOL_TAG));
}

// MPIO hands back only what the driver gave it; anything else is refused,
// with no identifier and nothing touched.
TEST_F(ClaimIdentityTest, EntryPointsRefuseWhatIsNotTheirs) {
    // Starts as some non-NULL address, so finding NULL afterwards proves that the refusal cleared
    // the output. It is set again before the next calls for the same reason.
    PVOID id = &id;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmInquireDevice(nullptr, nullptr, nullptr, nullptr, nullptr, &id));
    EXPECT_EQ(nullptr, id);
    id = &id;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmInquireDevice(context_, nullptr, nullptr, nullptr, nullptr, &id));
    EXPECT_EQ(nullptr, id);
    ULONG notAContext[64] = {};
    id = &id;
    // Here the device object is given, so the zeroed context is what must be noticed.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              GmInquireDevice(notAContext, topology_test::FakeDevice(1), nullptr, nullptr, nullptr, &id));
    EXPECT_EQ(nullptr, id);
    // With nowhere to store the identifier, the call has to be refused without writing through the
    // NULL pointer.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              GmInquireDevice(context_, topology_test::FakeDevice(1), nullptr, nullptr, nullptr, nullptr));

    ULONG notAPath[64] = {};
    EXPECT_EQ(nullptr, GmCopySerialNumber(context_, notAPath));
    EXPECT_EQ(nullptr, GmCopySerialNumber(nullptr, &id));
    // Same device as with id above: GmSetDeviceInfo too must set its output to NULL when it
    // refuses.
    PVOID path = &path;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmSetDeviceInfo(nullptr, nullptr, &id, &path));
    EXPECT_EQ(nullptr, path);
    path = &path;
    // Context and device object are supplied this time; what must be caught is the identifier,
    // which is not a path record.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              GmSetDeviceInfo(context_, topology_test::FakeDevice(1), notAPath, &path));
    EXPECT_EQ(nullptr, path);
    // Checked last, so it covers every call above: none of the refusals left a path registered in
    // the context.
    EXPECT_EQ(0u, context_->NumberOfPaths);
}

} // namespace
