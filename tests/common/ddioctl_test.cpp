// Tests of the control interface catalogue: codes, records, marshal rows, words.

#include "ddioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Pins the control codes, record layouts, marshal rows and texts to values written out by hand.
// The table of expected codes drives the catalogue tests in both directions: its rows must be
// found, and function numbers outside it must not be. The byte tests fill a record, copy it out
// with BytesOf and read it back with ReadLe at literal offsets, so a moved field fails even though
// the code still compiles. The tests share only constant data and helpers in this file, and none
// relies on another having run first.
struct ExpectedCode {
    int32_t function;
    uint32_t code;
    uint32_t constant;
    const char* name;
};

// Codes as published to the user-mode programs, written out by hand.
const ExpectedCode kCodes[] = {
    {0, 0x84C9C000, DD_IOC_TRACE_COMMAND, "DD_IOC_TRACE_COMMAND"},
    {1, 0x84C9C004, DD_IOC_GET_NUMBER_DEVICES, "DD_IOC_GET_NUMBER_DEVICES"},
    {2, 0x84C9C008, DD_IOC_GET_ADAPTER_INFO, "DD_IOC_GET_ADAPTER_INFO"},
    {3, 0x84C9C00C, DD_IOC_GET_DEVICE_STATE, "DD_IOC_GET_DEVICE_STATE"},
    {4, 0x84C9C010, DD_IOC_SET_PATH, "DD_IOC_SET_PATH"},
    {5, 0x84C9C014, DD_IOC_SET_ADAPTER, "DD_IOC_SET_ADAPTER"},
    {6, 0x84C9C018, DD_IOC_GET_INQUIRY, "DD_IOC_GET_INQUIRY"},
    {7, 0x84C9C01C, DD_IOC_GET_DEVICE_STATS, "DD_IOC_GET_DEVICE_STATS"},
    {8, 0x84C9C020, DD_IOC_GET_ADAPTER_STATS, "DD_IOC_GET_ADAPTER_STATS"},
    {11, 0x84C9C02C, DD_IOC_SET_POLICY, "DD_IOC_SET_POLICY"},
    {12, 0x84C9C030, DD_IOC_LOG_TIME, "DD_IOC_LOG_TIME"},
    {13, 0x84C9C034, DD_IOC_QVXSRV_STARTUP, "DD_IOC_QVXSRV_STARTUP"},
    {14, 0x84C9C038, DD_IOC_CLEAR_COUNTERS, "DD_IOC_CLEAR_COUNTERS"},
    {15, 0x84C9C03C, DD_IOC_GET_RETRY_DELAY, "DD_IOC_GET_RETRY_DELAY"},
    {16, 0x84C9C040, DD_IOC_SET_RETRY_DELAY, "DD_IOC_SET_RETRY_DELAY"},
    {17, 0x84C9C044, DD_IOC_GET_REPEAT_ERROR, "DD_IOC_GET_REPEAT_ERROR"},
    {18, 0x84C9C048, DD_IOC_SET_REPEAT_ERROR, "DD_IOC_SET_REPEAT_ERROR"},
    {19, 0x84C9C04C, DD_IOC_GET_NUMBER_ISCSI_DEVICES, "DD_IOC_GET_NUMBER_ISCSI_DEVICES"},
    {20, 0x84C9C050, DD_IOC_GET_NUMBER_FC_DEVICES, "DD_IOC_GET_NUMBER_FC_DEVICES"},
    {21, 0x84C9C054, DD_IOC_GET_NUMBER_SAS_DEVICES, "DD_IOC_GET_NUMBER_SAS_DEVICES"},
    {22, 0x84C9C058, DD_IOC_GET_PERF_COUNTERS, "DD_IOC_GET_PERF_COUNTERS"},
    {23, 0x84C9C05C, DD_IOC_SET_PERF_DEVICE, "DD_IOC_SET_PERF_DEVICE"},
    {24, 0x84C9C060, DD_IOC_SET_PERF_COLLECTION, "DD_IOC_SET_PERF_COLLECTION"},
    {25, 0x84C9C064, DD_IOC_SET_TRACE_LEVEL, "DD_IOC_SET_TRACE_LEVEL"},
    {26, 0x84C9C068, DD_IOC_NOOP, "DD_IOC_NOOP"},
    {27, 0x84C9C06C, DD_IOC_GET_ADAPTER_REF_INFO, "DD_IOC_GET_ADAPTER_REF_INFO"},
    {28, 0x84C9C070, DD_IOC_EXECUTE_RTPG, "DD_IOC_EXECUTE_RTPG"},
    {29, 0x84C9C074, DD_IOC_SET_FIXED_PATH, "DD_IOC_SET_FIXED_PATH"},
    {30, 0x84C9C078, DD_IOC_GET_FIXED_PATH, "DD_IOC_GET_FIXED_PATH"},
    {100, 0x84C9C190, PS_WINDOWS_PASSTHRU, "PS_WINDOWS_PASSTHRU"},
    {101, 0x84C9C194, PS_WINDOWS_REGEVENT, "PS_WINDOWS_REGEVENT"},
    {102, 0x84C9C198, PS_WINDOWS_CLEAREVENT, "PS_WINDOWS_CLEAREVENT"},
    {104, 0x84C9C1A0, PS_WINDOWS_TRACE_CLEAREVENT, "PS_WINDOWS_TRACE_CLEAREVENT"},
    {105, 0x84C9C1A4, PS_NDVM_SETEVENT, "PS_NDVM_SETEVENT"},
    {106, 0x84C9C1A8, PS_NDVM_CLEAREVENT, "PS_NDVM_CLEAREVENT"},
    {107, 0x84C9C1AC, PS_WINDOWS_NDVM_RESETEVENT, "PS_WINDOWS_NDVM_RESETEVENT"},
    {200, 0x84C9C320, DD_IOC_ENABLE_EVENTLOG, "DD_IOC_ENABLE_EVENTLOG"},
    {201, 0x84C9C324, DD_IOC_DISABLE_EVENTLOG, "DD_IOC_DISABLE_EVENTLOG"},
    {300, 0x84C9C4B0, PS_WINDOWS_GET_LUN_ID, "PS_WINDOWS_GET_LUN_ID"},
};

// Bytes of a record as they go over the control device.
template <typename T> std::vector<uint8_t> BytesOf(const T& record) {
    std::vector<uint8_t> bytes(sizeof(T));
    // A raw copy takes the padding along with the fields, which the fill-pattern check depends on.
    // T has to be trivially copyable for this to be valid.
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

// Little-endian value of `width` bytes at `offset`, read byte by byte.
uint64_t ReadLe(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    // Building the value with shifts makes the result independent of the host's byte order: bytes
    // 0x10, 0x20 with width 2 give 0x10 | 0x20 << 8 = 0x2010. Width must not exceed 8, since a
    // larger shift would leave the 64-bit value. An offset past the end makes at() throw, which
    // fails the test.
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(bytes.at(offset + i)) << (8 * i);
    return value;
}

// Offsets covered by [offset, offset + width) for each field set by a test.
struct Span {
    size_t offset;
    size_t width;
};

// Every byte outside the spans must still hold the fill pattern.
void ExpectUntouchedOutside(const std::vector<uint8_t>& bytes, const std::vector<Span>& spans, uint8_t fill) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        bool covered = false;
        // The ranges are half-open, so {0, 12} covers bytes 0 to 11 and byte 12 must still hold
        // the fill. Spans may touch, overlap or come in any order, because one match is enough to
        // cover a byte.
        for (const Span& span : spans)
            covered = covered || (i >= span.offset && i < span.offset + span.width);
        if (!covered) {
            EXPECT_EQ(bytes[i], fill) << "stray byte at offset " << i;
        }
    }
}

// --- Codes ------------------------------------------------------------------

TEST(DdIoctlCodes, EveryCodeMatchesItsFunctionNumber) {
    for (const ExpectedCode& e : kCodes) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.constant, e.code);
        EXPECT_EQ(DD_CTL_CODE(static_cast<uint32_t>(e.function)), e.code);
        // The function number starts at bit 2, hence the factor 4: function 100 adds 400, or
        // 0x190, and gives 0x84C9C190.
        EXPECT_EQ(e.code, 0x84C9C000u + 4u * static_cast<uint32_t>(e.function));
        // The arguments are device type, function, method and access. Access 3 shifted to bit 14
        // supplies the 0xC000 in the codes, and method 0 leaves the two lowest bits clear.
        EXPECT_EQ(DdMakeCtlCode(0x84C9, static_cast<uint32_t>(e.function), 0, 3), e.code);
    }
}

TEST(DdIoctlCodes, CatalogueHoldsExactlyThePublishedCodes) {
    // The equal count is what makes the match exact: the loop below shows that the published codes
    // are present, and the count leaves no room for further entries.
    ASSERT_EQ(DD_IOCTL_COUNT, std::size(kCodes));
    for (const ExpectedCode& e : kCodes) {
        SCOPED_TRACE(e.name);
        const DD_IOCTL_ENTRY* entry = DdIoctlLookup(e.code);
        // An assertion, not an expectation, because the next lines dereference the entry.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->function, e.function);
        EXPECT_EQ(entry->code, e.code);
        EXPECT_STREQ(entry->name, e.name);
        EXPECT_STREQ(DdIoctlName(e.code), e.name);
    }
}

// Several sizes follow from the layouts tested further down: adapter info is 8 + 32 * 84 = 2696,
// the performance counters are 8 + 32 * 40 = 1288, and the pass-through request is 16 + 96 + 512 =
// 624. A change to a record therefore has to be made in the catalogue too.
TEST(DdIoctlCodes, CatalogueRecordSizesMatchTheRecords) {
    EXPECT_EQ(DdIoctlLookup(DD_IOC_TRACE_COMMAND)->record_size, 60u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_GET_ADAPTER_INFO)->record_size, 2696u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_GET_ADAPTER_REF_INFO)->record_size, 2696u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_GET_DEVICE_STATE)->record_size, 4344u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_GET_INQUIRY)->record_size, 107u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_GET_PERF_COUNTERS)->record_size, 1288u);
    EXPECT_EQ(DdIoctlLookup(PS_WINDOWS_PASSTHRU)->record_size, 624u);
    EXPECT_EQ(DdIoctlLookup(PS_WINDOWS_REGEVENT)->record_size, 8u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_QVXSRV_STARTUP)->record_size, 40u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_SET_TRACE_LEVEL)->record_size, 4u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_NOOP)->record_size, 8u);
    EXPECT_EQ(DdIoctlLookup(DD_IOC_EXECUTE_RTPG)->record_size, 0u);
}

TEST(DdIoctlCodes, UnassignedFunctionNumbersAreNotInTheCatalogue) {
    std::set<int32_t> assigned;
    for (const ExpectedCode& e : kCodes)
        assigned.insert(e.function);
    // The function field is 12 bits wide, so this sweep covers each value it can hold, from 0 to
    // 0xFFF. A larger number would spill into the access bits.
    for (uint32_t fn = 0; fn < 0x1000; ++fn) {
        const DD_IOCTL_ENTRY* entry = DdIoctlLookup(DD_CTL_CODE(fn));
        if (assigned.count(static_cast<int32_t>(fn)) != 0) {
            EXPECT_NE(entry, nullptr) << fn;
        } else {
            EXPECT_EQ(entry, nullptr) << fn;
        }
    }
    // 9 and 103 are gaps between assigned numbers, so a lookup that tested only for a range would
    // wrongly accept them.
    EXPECT_EQ(DdIoctlLookup(DD_CTL_CODE(9)), nullptr);
    EXPECT_EQ(DdIoctlLookup(DD_CTL_CODE(103)), nullptr);
    // The name lookup answers an unknown code with a printable text, while the entry lookup
    // answers with null.
    EXPECT_STREQ(DdIoctlName(DD_CTL_CODE(10)), "Unknown");
}

TEST(DdIoctlCodes, DeviceNames) {
    EXPECT_EQ(std::u16string(DD_DEVICE_NAME), u"\\Device\\Ostrel");
    EXPECT_EQ(std::u16string(DD_DOS_DEVICE_NAME), u"\\??\\Ostrel");
    EXPECT_EQ(std::string(DD_WIN32_DEVICE_NAME), std::string(R"(\\.\Ostrel)"));
    // Counts the characters after escaping: two backslashes, a dot, one backslash and six letters
    // make 10.
    EXPECT_EQ(std::string(DD_WIN32_DEVICE_NAME).size(), 10u);
}

// --- DdIoctlFunction --------------------------------------------------------

TEST(DdIoctlFunction, AcceptsEveryCatalogueCode) {
    for (const ExpectedCode& e : kCodes)
        EXPECT_EQ(DdIoctlFunction(e.code), e.function) << e.name;
}

// Decoding is separate from membership: a number without a catalogue entry is still returned if
// the device type, method and access bits are right. For example, 0x84C9C328 has 0x328 = 808 below
// the access bits, and 808 / 4 = 202.
TEST(DdIoctlFunction, ReturnsUnassignedFunctionNumbersOfOurDeviceType) {
    EXPECT_EQ(DdIoctlFunction(0x84C9C024), 9);
    EXPECT_EQ(DdIoctlFunction(0x84C9C028), 10);
    EXPECT_EQ(DdIoctlFunction(0x84C9C19C), 103);
    EXPECT_EQ(DdIoctlFunction(0x84C9C328), 202);
    EXPECT_EQ(DdIoctlFunction(0x84C9FFFC), 0xFFF);
}

TEST(DdIoctlFunction, RejectsOtherMethodOrAccessBits) {
    for (const ExpectedCode& e : kCodes) {
        SCOPED_TRACE(e.name);
        // Method and access are two bits each, so the two loops try all 16 combinations for each
        // code. Only method 0 with access 3 rebuilds the published code; the other 15 must be
        // refused by the decoder and by the lookup. The refusal value -1 cannot be mistaken for a
        // function number, as those run from 0 to 0xFFF.
        for (uint32_t method = 0; method < 4; ++method) {
            for (uint32_t access = 0; access < 4; ++access) {
                uint32_t code = DdMakeCtlCode(0x84C9, static_cast<uint32_t>(e.function), method, access);
                if (method == 0 && access == 3) {
                    EXPECT_EQ(code, e.code);
                    continue;
                }
                EXPECT_NE(code, e.code);
                EXPECT_EQ(DdIoctlFunction(code), -1) << std::hex << code;
                EXPECT_EQ(DdIoctlLookup(code), nullptr) << std::hex << code;
            }
        }
    }
}

TEST(DdIoctlFunction, RejectsOtherDeviceTypes) {
    // 0x84C8 and 0x84CA are the direct neighbours of 0x84C9, while 0x04C9 and 0xC4C9 each differ
    // from it in a single high bit. A decoder that compared only part of the device type would let
    // some of these through.
    for (uint32_t deviceType : {0x0000u, 0x0004u, 0x002Du, 0x84C8u, 0x84CAu, 0x04C9u, 0xC4C9u, 0xFFFFu}) {
        for (const ExpectedCode& e : kCodes) {
            uint32_t code = DdMakeCtlCode(deviceType, static_cast<uint32_t>(e.function), 0, 3);
            EXPECT_EQ(DdIoctlFunction(code), -1) << std::hex << code;
            EXPECT_EQ(DdIoctlLookup(code), nullptr) << std::hex << code;
        }
    }
    EXPECT_EQ(DdIoctlFunction(0), -1);
    EXPECT_EQ(DdIoctlFunction(0xFFFFFFFF), -1);
}

// --- Marshal rows -------------------------------------------------------------

TEST(DdMarshal, EventHandleRows) {
    struct Row {
        uint32_t code;
        int32_t offset;
    };
    // The offset is where the handle starts in the record. The startup record has it at 8, as the
    // StartupEventHandleAtEight test confirms from the record's side.
    for (Row row : {Row{PS_NDVM_SETEVENT, 0}, Row{PS_WINDOWS_REGEVENT, 0}, Row{DD_IOC_QVXSRV_STARTUP, 8}}) {
        const DD_IOCTL_MARSHAL* m = DdMarshalLookup(row.code);
        ASSERT_NE(m, nullptr) << DdIoctlName(row.code);
        EXPECT_EQ(m->code, row.code);
        EXPECT_EQ(m->kind, DD_MARSHAL_EVENT_HANDLE);
        EXPECT_EQ(m->value_offset, row.offset);
        // Zero is a valid offset, so -1 marks a field that the row does not have. A handle needs
        // neither a length nor a command to select it.
        EXPECT_EQ(m->length_offset, -1);
        EXPECT_EQ(m->command_offset, -1);
    }
}

TEST(DdMarshal, TraceCommandCarriesTheReportBufferForReportCommandsOnly) {
    const DD_IOCTL_MARSHAL* m = DdMarshalLookup(DD_IOC_TRACE_COMMAND);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, DD_MARSHAL_CALLER_BUFFER);
    // These offsets have to agree with DD_TRACE_ARGS: report_address at 16, bytes_requested at 24
    // and command at 0.
    EXPECT_EQ(m->value_offset, 16);
    EXPECT_EQ(m->length_offset, 24);
    EXPECT_EQ(m->command_offset, 0);

    DD_TRACE_ARGS args{};
    args.report_address = 0x00007FF612345678ull;
    args.bytes_requested = 272144;
    // Runs past both ends of the small command numbers, so the commands next to the two report
    // commands are shown to carry no buffer.
    for (int32_t command = -1; command <= 6; ++command) {
        args.command = command;
        std::vector<uint8_t> bytes = BytesOf(args);
        bool expected = command == DD_TRACE_REPORT || command == DD_TRACE_REPORT_AND_CLEAR;
        EXPECT_EQ(DdMarshalApplies(*m, bytes.data(), bytes.size()), expected) << command;
        // The row's offsets lead to the caller's address and length.
        EXPECT_EQ(DdLoadU64(bytes.data(), static_cast<size_t>(m->value_offset)), args.report_address);
        // Checked for the other commands too: the offsets belong to the row, and the command
        // decides only whether the row applies.
        EXPECT_EQ(DdLoadU32(bytes.data(), static_cast<size_t>(m->length_offset)), args.bytes_requested);
    }
    // Commands beyond the mask's width never match.
    for (uint32_t command : {32u, 34u, 0x80000002u, 0xFFFFFFFFu}) {
        args.command = static_cast<int32_t>(command);
        std::vector<uint8_t> bytes = BytesOf(args);
        EXPECT_FALSE(DdMarshalApplies(*m, bytes.data(), bytes.size())) << command;
    }
}

TEST(DdMarshal, ShortRecordsCarryNothing) {
    DD_TRACE_ARGS args{};
    args.command = DD_TRACE_REPORT;
    std::vector<uint8_t> trace = BytesOf(args);
    const DD_IOCTL_MARSHAL* m = DdMarshalLookup(DD_IOC_TRACE_COMMAND);
    // The row reaches furthest with its length field, 4 bytes at offset 24, so 28 bytes are the
    // least that will do. At 27 the last byte of the length is cut off, and at 24 the length is
    // absent altogether.
    EXPECT_TRUE(DdMarshalApplies(*m, trace.data(), 28));
    EXPECT_FALSE(DdMarshalApplies(*m, trace.data(), 27));
    EXPECT_FALSE(DdMarshalApplies(*m, trace.data(), 24));
    // A null record is refused even when the stated size would be enough.
    EXPECT_FALSE(DdMarshalApplies(*m, nullptr, 60));

    std::vector<uint8_t> startup(40, 0);
    const DD_IOCTL_MARSHAL* s = DdMarshalLookup(DD_IOC_QVXSRV_STARTUP);
    // The handle takes 8 bytes at offset 8, so the limit is 16, well short of the full 40-byte
    // record.
    EXPECT_TRUE(DdMarshalApplies(*s, startup.data(), 16));
    EXPECT_FALSE(DdMarshalApplies(*s, startup.data(), 15));

    std::vector<uint8_t> handle(8, 0);
    const DD_IOCTL_MARSHAL* h = DdMarshalLookup(PS_WINDOWS_REGEVENT);
    // With the handle at offset 0 the limit is the 8 bytes of the handle itself.
    EXPECT_TRUE(DdMarshalApplies(*h, handle.data(), 8));
    EXPECT_FALSE(DdMarshalApplies(*h, handle.data(), 7));
    EXPECT_FALSE(DdMarshalApplies(*h, handle.data(), 0));
}

TEST(DdMarshal, OtherRequestsCarryNothing) {
    // Has to list the same codes as the marshal table. A new row there needs an entry here, and
    // the table size checked at the end of this test has to follow.
    std::set<uint32_t> marshalled = {PS_NDVM_SETEVENT, PS_WINDOWS_REGEVENT, DD_IOC_QVXSRV_STARTUP,
                                     DD_IOC_TRACE_COMMAND};
    for (const ExpectedCode& e : kCodes) {
        if (marshalled.count(e.code) == 0) {
            EXPECT_EQ(DdMarshalLookup(e.code), nullptr) << e.name;
        }
    }
    EXPECT_EQ(DdMarshalLookup(0), nullptr);
    EXPECT_EQ(DdMarshalLookup(DD_CTL_CODE(103)), nullptr);
    // The loop sees only published codes; the fixed size also rules out rows for codes outside the
    // catalogue.
    EXPECT_EQ(std::size(DD_MARSHAL_TABLE), 4u);
}

TEST(DdMarshal, LoadsAreLittleEndianAndUnaligned) {
    // The leading 0xAA pushes the values to offset 1, so a load that needed alignment or started
    // at the wrong byte would show. The final 0x88 becomes the top byte of the 64-bit result, with
    // its high bit set.
    const uint8_t bytes[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(DdLoadU32(bytes, 1), 0x04030201u);
    EXPECT_EQ(DdLoadU64(bytes, 1), 0x8807060504030201ull);
}

// --- Words --------------------------------------------------------------------

TEST(DdWords, ResultTexts) {
    EXPECT_STREQ(DdRcText(DD_RC_SUCCESS), "Success");
    EXPECT_STREQ(DdRcText(1), "Illegal Request");
    EXPECT_STREQ(DdRcText(2), "Invalid Adapter");
    EXPECT_STREQ(DdRcText(3), "Device Not Found");
    EXPECT_STREQ(DdRcText(4), "Invalid Parameter");
    EXPECT_STREQ(DdRcText(DD_RC_LAST_PATH), "Last Path");
    // Values on both sides of the known results, plus the integer extremes, must get the fallback
    // text instead of being used as an index into a table.
    for (int32_t rc : {-1, 6, 7, 100, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(DdRcText(rc), "Unknown") << rc;
}

TEST(DdWords, PolicyTexts) {
    // The null at index 0 is a placeholder that lets the policy number serve as the index; the
    // loop starts at 1 and does not touch it.
    const char* expected[] = {nullptr,
                              "Round Robin",
                              "Failover Only",
                              "Least I/O and Weight",
                              "Single Path",
                              "Reserve",
                              "Shortest Queue Service Time",
                              "Least Queue Depth",
                              "Least Bytes",
                              "Round Robin Sub Set"};
    for (int32_t policy = 1; policy <= 9; ++policy)
        EXPECT_STREQ(DdPolicyText(policy), expected[policy]) << policy;
    EXPECT_STREQ(DdPolicyText(DD_LB_FIXED_PATH), "Fixed Path");
    // 10 and 12 are the neighbours of DD_LB_FIXED_PATH, which is 11 and stands apart from the run
    // 1 to 9. The explicit int32_t gives the braced list a single element type.
    for (int32_t policy : {int32_t{DD_LB_DEFAULT}, -1, 10, 12, 99, INT32_MIN})
        EXPECT_STREQ(DdPolicyText(policy), "Unknown") << policy;
}

TEST(DdWords, EnumerationValues) {
    EXPECT_EQ(PathClosed, 0);
    EXPECT_EQ(PathDead, 2);
    EXPECT_EQ(PathClosing, 8);
    EXPECT_EQ(DD_CALLER_DRIVER, 100);
    EXPECT_EQ(DD_CALLER_LANECHECK, 103);
    EXPECT_EQ(DD_LB_ROUND_ROBIN_SUB_SET, 9);
    EXPECT_EQ(DD_LB_FIXED_PATH, 11);
    EXPECT_EQ(DD_MODEL_ZQM, 2);
    EXPECT_EQ(DD_MODEL_KT58800, 19);
    EXPECT_EQ(DD_TRANSPORT_NONE, 255);
    EXPECT_EQ(DD_TRACE_FLAGS, 0x0DDB004Eu);
    // The combined flags must leave these three trace bits clear.
    EXPECT_EQ(DD_TRACE_FLAGS & (DL_CFG_TRC | DL_IO_TRC | DL_IOCTL_TRC), 0u);
}

// --- Byte layouts ---------------------------------------------------------------

TEST(DdRecordBytes, TraceArgsPutsAddressesAtEightAndSixteen) {
    DD_TRACE_ARGS args;
    // Filling first gives any byte not assigned below a known value, including padding.
    std::memset(&args, 0xEE, sizeof(args));
    args.command = DD_TRACE_REPORT_AND_CLEAR;
    args.flags = 0x0DDB004E;
    args.trace_address = 0xFFFFF80012345678ull;
    args.report_address = 0x0000001122334455ull;
    args.bytes_requested = 0x00042710;
    args.bytes_reported = 0x00001234;
    args.usage = 0x00010020;
    args.capacity = DD_TRACE_CAPACITY;
    args.entry_count = 0x101;
    args.first_offset = 0x3FFF0;
    args.last_offset = 0x20;
    args.total_entries = 0x7FFFFFFF;
    args.lap_count = 0x0A0B0C0D;

    std::vector<uint8_t> bytes = BytesOf(args);
    // 60 is not a multiple of 8, so the record cannot have 8-byte alignment even though it holds
    // 64-bit addresses. Default alignment on a 64-bit build would round the size up to 64.
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(ReadLe(bytes, 0, 4), 4u);
    EXPECT_EQ(ReadLe(bytes, 4, 4), 0x0DDB004Eu);
    EXPECT_EQ(ReadLe(bytes, 8, 8), 0xFFFFF80012345678ull);
    EXPECT_EQ(ReadLe(bytes, 16, 8), 0x0000001122334455ull);
    EXPECT_EQ(ReadLe(bytes, 24, 4), 0x00042710u);
    EXPECT_EQ(ReadLe(bytes, 28, 4), 0x00001234u);
    EXPECT_EQ(ReadLe(bytes, 32, 4), 0x00010020u);
    EXPECT_EQ(ReadLe(bytes, 36, 4), 262144u);
    EXPECT_EQ(ReadLe(bytes, 40, 4), 0x101u);
    EXPECT_EQ(ReadLe(bytes, 44, 4), 0x3FFF0u);
    EXPECT_EQ(ReadLe(bytes, 48, 4), 0x20u);
    EXPECT_EQ(ReadLe(bytes, 52, 4), 0x7FFFFFFFu);
    EXPECT_EQ(ReadLe(bytes, 56, 4), 0x0A0B0C0Du);
    // Explicit byte order of one 64-bit field.
    EXPECT_EQ(bytes[8], 0x78);
    // The most significant byte of trace_address comes last, at 8 + 7 = 15.
    EXPECT_EQ(bytes[15], 0xFF);
    EXPECT_EQ(bytes[16], 0x55);
    EXPECT_EQ(bytes[23], 0x00);
}

TEST(DdRecordBytes, TraceArgsInsideALargerCallerBuffer) {
    // Callers may send more than 60 bytes; a record taken from such a buffer
    // still reads its fields at the same offsets.
    std::vector<uint8_t> buffer(256, 0);
    buffer[0] = DD_TRACE_REPORT;
    // Bytes 0x10, 0x20 at 16 read as 0x2010, and 0x00, 0x10 at 24 read as 0x1000; the remaining
    // bytes of both fields are already zero.
    buffer[16] = 0x10;
    buffer[17] = 0x20;
    buffer[24] = 0x00;
    buffer[25] = 0x10;
    DD_TRACE_ARGS args;
    // Copies the size of the record, not of the buffer, so only the first 60 of the 256 bytes are
    // taken.
    std::memcpy(&args, buffer.data(), sizeof(args));
    EXPECT_EQ(args.command, DD_TRACE_REPORT);
    EXPECT_EQ(args.report_address, 0x2010u);
    EXPECT_EQ(args.bytes_requested, 0x1000u);
}

TEST(DdRecordBytes, DeviceStateFieldsLandAtTheirOffsets) {
    DD_DEVICE_STATE state;
    // 0xCC stays in each byte that no assignment reaches, which is what the check at the end of
    // the test looks for.
    std::memset(&state, 0xCC, sizeof(state));
    state.result = DD_RC_DEVICE_NOT_FOUND;
    state.device_number = -1;
    state.model_code = DD_MODEL_KT58800;
    // Copies the 8 characters without a terminator, so the check below has to give the length
    // explicitly.
    std::memcpy(state.product_id, "KT58800X", 8);
    state.policy = DD_LB_LEAST_QUEUE_DEPTH;
    state.last_path = 31;
    state.path[1].adapter_index = 7;
    state.path[1].state = PathDead;
    state.path[1].address.Length = 8;
    state.path[1].address.PortNumber = 0x11;
    state.path[1].address.PathId = 0x22;
    state.path[1].address.TargetId = 0x33;
    state.path[1].address.Lun = 0x44;
    state.path[1].non_preferred = 1;
    state.path[31].error_total = 0x01020304;
    state.disk_counter = 0x55667788;
    state.lun_id[0] = 'S';
    state.caller_id = DD_CALLER_OSTRELSRV;
    state.registered_paths = 3;
    state.reservation_key = 0x0123456789ABCDEFull;
    state.transport = DD_TRANSPORT_ISCSI;

    std::vector<uint8_t> bytes = BytesOf(state);
    ASSERT_EQ(bytes.size(), 4344u);
    // Path entries start at 148 and are 128 bytes apart, so entry 1 is at 276 and entry 31 at
    // 4116. The last one ends at 4116 + 128 = 4244, exactly where disk_counter is expected.
    const size_t path1 = 148 + 128;
    const size_t path31 = 148 + 31 * 128;
    EXPECT_EQ(ReadLe(bytes, 0, 4), 3u);
    EXPECT_EQ(ReadLe(bytes, 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(ReadLe(bytes, 8, 4), 19u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[123]), 8), "KT58800X");
    EXPECT_EQ(ReadLe(bytes, 132, 4), 7u);
    EXPECT_EQ(ReadLe(bytes, 144, 4), 31u);
    EXPECT_EQ(ReadLe(bytes, path1 + 0, 4), 7u);
    EXPECT_EQ(ReadLe(bytes, path1 + 100, 4), 2u);
    EXPECT_EQ(ReadLe(bytes, path1 + 116, 4), 8u);
    // Port, path, target and LUN are one byte each in that order, so 0x11, 0x22, 0x33, 0x44 read
    // together as 0x44332211. Swapping two of them would change the number.
    EXPECT_EQ(ReadLe(bytes, path1 + 120, 4), 0x44332211u);
    EXPECT_EQ(ReadLe(bytes, path1 + 124, 4), 1u);
    EXPECT_EQ(ReadLe(bytes, path31 + 112, 4), 0x01020304u);
    EXPECT_EQ(ReadLe(bytes, 4244, 4), 0x55667788u);
    EXPECT_EQ(bytes[4248], 'S');
    EXPECT_EQ(ReadLe(bytes, 4312, 4), 101u);
    EXPECT_EQ(ReadLe(bytes, 4324, 4), 3u);
    EXPECT_EQ(ReadLe(bytes, 4328, 8), 0x0123456789ABCDEFull);
    EXPECT_EQ(bytes[4328], 0xEF);
    EXPECT_EQ(bytes[4336], 5);

    // Neighbouring fields share a span: 12 bytes at 0 hold result, device number and model; 12 at
    // path1 + 116 hold the address and non_preferred; 13 at 4324 hold the path count (4), the key
    // (8) and the transport (1). A field newly set above needs a span here.
    ExpectUntouchedOutside(bytes,
                           {{0, 12},
                            {123, 8},
                            {132, 4},
                            {144, 4},
                            {path1, 4},
                            {path1 + 100, 4},
                            {path1 + 116, 12},
                            {path31 + 112, 4},
                            {4244, 4},
                            {4248, 1},
                            {4312, 4},
                            {4324, 13}},
                           0xCC);
}

TEST(DdRecordBytes, PassThroughBlockSitsAtSixteen) {
    PS_PASSTHRU_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    request.device_number = 2;
    request.path_slot = 5;
    DD_SCSI_PASS_THROUGH& spt = request.block.spt;
    spt.Length = sizeof(DD_SCSI_PASS_THROUGH);
    spt.ScsiStatus = 0x02;
    spt.CdbLength = 6;
    spt.SenseInfoLength = DD_PASSTHRU_SENSE_LENGTH;
    spt.DataIn = 1;
    spt.DataTransferLength = 96;
    spt.TimeOutValue = 30;
    // Both offsets count from the start of the block, not of the record, so the data at 96 is
    // found at 16 + 96 = 112 in the request.
    spt.DataBufferOffset = DD_PASSTHRU_DATA_OFFSET;
    spt.SenseInfoOffset = DD_PASSTHRU_SENSE_OFFSET;
    spt.Cdb[0] = 0x12;
    spt.Cdb[15] = 0xFE;
    request.block.sense[0] = 0x70;
    request.block.data[511] = 0xDA;

    std::vector<uint8_t> bytes = BytesOf(request);
    ASSERT_EQ(bytes.size(), 624u);
    EXPECT_EQ(ReadLe(bytes, 0, 4), 2u);
    EXPECT_EQ(ReadLe(bytes, 4, 4), 5u);
    EXPECT_EQ(ReadLe(bytes, 16, 2), 56u);
    EXPECT_EQ(bytes[16 + 2], 0x02);
    EXPECT_EQ(bytes[16 + 6], 6);
    EXPECT_EQ(bytes[16 + 7], 32);
    EXPECT_EQ(bytes[16 + 8], 1);
    // This 96 is the transfer length; the 96 read two lines below is the data offset. The values
    // coincide, so the two positions tell the fields apart.
    EXPECT_EQ(ReadLe(bytes, 16 + 12, 4), 96u);
    EXPECT_EQ(ReadLe(bytes, 16 + 16, 4), 30u);
    EXPECT_EQ(ReadLe(bytes, 16 + 24, 8), 96u);
    // The header is 56 bytes long but the sense area starts at 64. Its 32 bytes then end at 96,
    // where the data begins.
    EXPECT_EQ(ReadLe(bytes, 16 + 32, 4), 64u);
    EXPECT_EQ(bytes[16 + 36], 0x12);
    EXPECT_EQ(bytes[16 + 51], 0xFE);
    EXPECT_EQ(bytes[16 + 64], 0x70);
    EXPECT_EQ(bytes[16 + 96 + 511], 0xDA);
    // The same byte as on the line before, 16 + 96 + 511 = 623, written as the last index of the
    // 624-byte record to show that nothing follows the data.
    EXPECT_EQ(bytes[623], 0xDA);
}

TEST(DdRecordBytes, PassThroughReplyIsReadFromOffsetZero) {
    // The driver writes the completed block at the start of the record.
    PS_PASSTHRU_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    DD_PASSTHRU_BLOCK reply{};
    reply.spt.ScsiStatus = 0x02;
    reply.sense[2] = 0x05;
    reply.data[0] = 0x1F;
    // Overwrites the device number and path slot, as the reply does not keep the 16 bytes that
    // precede the block in a request. The status is therefore at byte 2 here, but at 16 + 2 = 18
    // on the way in.
    std::memcpy(&request, &reply, sizeof(reply));
    const uint8_t* record = reinterpret_cast<const uint8_t*>(&request);
    EXPECT_EQ(record[2], 0x02);
    EXPECT_EQ(record[DD_PASSTHRU_SENSE_OFFSET + 2], 0x05);
    EXPECT_EQ(record[DD_PASSTHRU_DATA_OFFSET], 0x1F);
}

TEST(DdRecordBytes, PerfCountersPathsAreFortyBytesApart) {
    DD_PERF_COUNTERS perf;
    std::memset(&perf, 0, sizeof(perf));
    perf.device_number = 4;
    perf.path[3].reads = 0x11;
    perf.path[3].read_bytes_per_sec = 0x1122334455667788ull;
    perf.path[3].write_bytes_per_sec = 0x99;
    perf.path[3].outstanding = 0x22;
    perf.path[3].start_time_sum = 0xA0B0C0D0E0F00102ull;
    perf.path[31].start_time_sum = 1;

    std::vector<uint8_t> bytes = BytesOf(perf);
    // Entry 3 starts at 8 + 120 = 128. The 64-bit fields lie at 8, 16 and 32 within an entry, so
    // the 4-byte reads and outstanding are each followed by a 4-byte gap.
    const size_t p3 = 8 + 3 * 40;
    EXPECT_EQ(ReadLe(bytes, 0, 4), 4u);
    EXPECT_EQ(ReadLe(bytes, p3 + 0, 4), 0x11u);
    EXPECT_EQ(ReadLe(bytes, p3 + 8, 8), 0x1122334455667788ull);
    EXPECT_EQ(ReadLe(bytes, p3 + 16, 8), 0x99u);
    EXPECT_EQ(ReadLe(bytes, p3 + 24, 4), 0x22u);
    EXPECT_EQ(ReadLe(bytes, p3 + 32, 8), 0xA0B0C0D0E0F00102ull);
    // The last field of the last entry: 8 + 31 * 40 + 32 = 1280, which ends at the record size of
    // 1288.
    EXPECT_EQ(ReadLe(bytes, 1280, 8), 1u);
}

TEST(DdRecordBytes, InquiryRecordsPackWithoutPadding) {
    // Two records in a row make the distance between them visible: any padding at the end would
    // move the second one away from byte 107.
    DD_INQUIRY pair[2];
    std::memset(pair, 0, sizeof(pair));
    pair[0].inquiry[98] = 0xAB;
    pair[1].result = DD_RC_INVALID_PARAMETER;
    pair[1].device_number = 9;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pair);
    EXPECT_EQ(sizeof(pair), 214u);
    // The inquiry data begins at 8, so its index 98 is byte 106, the last of the first record.
    EXPECT_EQ(bytes[106], 0xAB);
    EXPECT_EQ(bytes[107], 4);
    // The second record's device number is at 107 + 4 = 111, an odd offset, so code that walks
    // such an array must cope with unaligned fields.
    EXPECT_EQ(bytes[111], 9);
}

TEST(DdRecordBytes, AdapterEntriesAreEightyFourBytesApart) {
    DD_ADAPTER_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.count = 32;
    info.adapter[31].state = DD_ADAPTER_STATE_FAILED;
    info.adapter[31].bus_type = 0x0A;
    // Ten bytes are the nine characters and the terminator; the string built below from a bare
    // pointer needs that terminator to stop.
    std::memcpy(info.adapter[31].name, "Port4Bus0", 10);
    std::vector<uint8_t> bytes = BytesOf(info);
    const size_t a31 = 8 + 31 * 84;
    EXPECT_EQ(ReadLe(bytes, a31, 4), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[a31 + 32])), "Port4Bus0");
    EXPECT_EQ(bytes[a31 + 80], 0x0A);
    // Entry 31 starts at 2612, and 84 more bytes reach the full record size, so nothing lies
    // behind the 32 entries.
    EXPECT_EQ(a31 + 84, 2696u);
}

TEST(DdRecordBytes, StartupEventHandleAtEight) {
    DD_STARTUP_EVENT startup;
    std::memset(&startup, 0, sizeof(startup));
    startup.event_handle = 0x00000000000001F4ull;
    std::vector<uint8_t> bytes = BytesOf(startup);
    EXPECT_EQ(ReadLe(bytes, 8, 8), 0x1F4u);
    EXPECT_EQ(ReadLe(bytes, 0, 8), 0u);
    const DD_IOCTL_MARSHAL* m = DdMarshalLookup(DD_IOC_QVXSRV_STARTUP);
    // Ties the row to the record: following the row's own offset must lead to the handle stored
    // above, so moving the field without changing the row fails here.
    EXPECT_EQ(DdLoadU64(bytes.data(), static_cast<size_t>(m->value_offset)), 0x1F4u);
}

} // namespace
