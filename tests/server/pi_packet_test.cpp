// The command packet's pieces in pi_util: the scrambler and its tables, the
// "ScrambleTables" setting, host-name comparison and the big-endian fields.
#include "agent_fixture.h"
#include "trace_log_fixture.h"

#include "pi_cmd.h"
#include "pi_util.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace agenttest {
namespace {

// FNV-1a 64 over the default encode rows, decode rows and row numbers, as
// scripts/gen_scramble_tables.py prints it.
constexpr uint64_t kTablesChecksum = 0x50B2FBA6947A8354ull;

// Takes the running sum as an argument, so several arrays chain into one checksum: the result of
// one call is the start value of the next. The xor has to come before the multiply; the other
// order is plain FNV-1 and gives other sums.
uint64_t Fnv1a(uint64_t value, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        value ^= bytes[i];
        value *= 0x100000001B3ull;
    }
    return value;
}

// Draws one number per byte and keeps its low 8 bits. The generator comes by pointer so that its
// state moves on and a second call gives other bytes; the callers' fixed seeds make a failing run
// repeatable.
std::vector<uint8_t> RandomBytes(std::mt19937* rng, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>((*rng)());
    return bytes;
}

using Packet = AgentTest;

// The scramble tables are state of the whole process, which pi_read_scramble_setting can replace.
// The fixture therefore restores the defaults both before a test, whatever ran earlier, and after
// it, for tests of other fixtures.
class Scrambler : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        pi_reset_scramble_tables();
        agent_trace_test::ResetTrace(PI_TRACE_DEFAULT_WORD);
    }
    void TearDown() override {
        pi_reset_scramble_tables();
        AgentTest::TearDown();
    }

    // ASSERT_EQ needs a function returning void, and a failure leaves this helper but not the test
    // that called it. The length passed for a REG_SZ value includes the closing NUL, hence size()
    // + 1.
    static void SetSetting(const std::string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "ScrambleTables", 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(path.c_str()),
                                                static_cast<DWORD>(path.size() + 1)));
        RegCloseKey(key);
    }

    // A valid key file: 16 shuffled rows, then row numbers 0..15 in turn.
    static std::vector<uint8_t> KeyFile(unsigned seed) {
        // The same seed gives the same file. Its length is 16 * 256 + 1600 = 5696 bytes.
        std::mt19937 rng(seed);
        std::vector<uint8_t> file;
        for (int row = 0; row < PI_SCRAMBLE_ROWS; ++row) {
            std::vector<uint8_t> values(256);
            for (int v = 0; v < 256; ++v)
                values[v] = static_cast<uint8_t>(v);
            // Shuffling 0..255 keeps each value exactly once, so the row stays a permutation and
            // can be inverted for unscrambling.
            std::shuffle(values.begin(), values.end(), rng);
            file.insert(file.end(), values.begin(), values.end());
        }
        // Row numbers are drawn at random and may repeat; the modulo keeps them in 0..15.
        for (int i = 0; i < PI_KEY_LENGTH; ++i)
            file.push_back(static_cast<uint8_t>(rng() % PI_SCRAMBLE_ROWS));
        return file;
    }

    // Writes under the test's own root and uses one fixed name, so a second call in a test
    // replaces the first file. The string is built from a range, which keeps zero bytes that a C
    // string would end at.
    std::string WriteKeyFile(const std::vector<uint8_t>& bytes) {
        std::string path = root_.path() + "/key.bin";
        WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }
};

TEST_F(Scrambler, RandomPacketsComeBackExactly) {
    std::mt19937 rng(20);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> packet = RandomBytes(&rng, PI_PACKET_SIZE);
        std::vector<uint8_t> wire = packet;
        pi_scramble_pkt(wire.data(), PI_PACKET_SIZE);
        // Without this check a scrambler that changed nothing would pass the round trip.
        EXPECT_NE(packet, wire);
        pi_unscramble_pkt(wire.data(), PI_PACKET_SIZE);
        ASSERT_EQ(packet, wire) << "round " << round;
    }
}

// A packet filled with one value makes the output depend on the chosen row alone, so bytes 1600
// apart must agree: position 1600 with 0, 1601 with 1. Running through all 256 values keeps two
// rows that happen to agree on one value from hiding a wrong position.
TEST_F(Scrambler, KeyPositionRestartsEvery1600BytesAndEveryPacket) {
    for (int value = 0; value < 256; ++value) {
        std::vector<uint8_t> packet(PI_PACKET_SIZE, static_cast<uint8_t>(value));
        pi_scramble_pkt(packet.data(), PI_PACKET_SIZE);
        for (int i = PI_KEY_LENGTH; i < PI_PACKET_SIZE; ++i)
            ASSERT_EQ(packet[i % PI_KEY_LENGTH], packet[i]) << "value " << value << " position " << i;
        // A second packet starts again at position 0.
        uint8_t again = static_cast<uint8_t>(value);
        pi_scramble_pkt(&again, 1);
        EXPECT_EQ(packet[0], again);
    }
}

TEST_F(Scrambler, CommittedTablesArePermutationsWithExactInversesAndMatchTheirChecksum) {
    for (int row = 0; row < PI_SCRAMBLE_ROWS; ++row) {
        // 256 results without a duplicate fill all 256 slots, which proves the row a permutation.
        bool seen[256] = {};
        for (int v = 0; v < 256; ++v) {
            uint8_t scrambled = pkt_encode_table[row][v];
            EXPECT_FALSE(seen[scrambled]) << "row " << row << " value " << v;
            seen[scrambled] = true;
            EXPECT_EQ(v, pkt_decode_table[row][scrambled]) << "row " << row << " value " << v;
        }
    }
    for (int i = 0; i < PI_KEY_LENGTH; ++i)
        ASSERT_LT(pkt_key_sequence[i], PI_SCRAMBLE_ROWS) << i;
    // FNV's 64-bit start value. The three arrays must be summed in this order, and a deliberate
    // change to the tables needs a new kTablesChecksum.
    uint64_t sum = 0xCBF29CE484222325ull;
    sum = Fnv1a(sum, &pkt_encode_table[0][0], sizeof pkt_encode_table);
    sum = Fnv1a(sum, &pkt_decode_table[0][0], sizeof pkt_decode_table);
    sum = Fnv1a(sum, pkt_key_sequence, sizeof pkt_key_sequence);
    EXPECT_EQ(kTablesChecksum, sum);
}

// A one-byte call scrambles at key position 0, where a packet's command byte goes through. The
// loop covers each number between the two commands, including any that names no command. The
// result depends on the default tables that SetUp restores.
TEST_F(Scrambler, NoCommandScramblesToTheFirstLetterOfAPageRequest) {
    for (int command = COMMAND_PING; command <= COMMAND_DEV_LOCATE_LUNID; ++command) {
        uint8_t byte = static_cast<uint8_t>(command);
        pi_scramble_pkt(&byte, 1);
        EXPECT_NE('G', byte) << "command " << command;
    }
}

// Each row is a permutation, so a foreign byte always unscrambles to some number and could hit a
// command. This pins that none of these ten first bytes becomes one of the five listed commands; a
// new command that changes something belongs in the list too.
TEST_F(Scrambler, AStrayForeignRequestNeverReadsAsACommandThatChangesSomething) {
    const uint8_t first_bytes[] = {'G', 'H', 'P', 'O', 'D', 'C', 'S', 'T', 0x16, 0x00};
    const uint8_t changing[] = {COMMAND_SHUTDOWN, DEVICE_TEST, COMMAND_ESTABLISH, COMMAND_WITHDRAW,
                                COMMAND_SCAN};
    for (uint8_t first : first_bytes) {
        uint8_t byte = first;
        pi_unscramble_pkt(&byte, 1);
        for (uint8_t command : changing)
            EXPECT_NE(command, byte) << "first byte 0x" << std::hex << int(first);
    }
}

TEST_F(Scrambler, SettingNamesAFileItsKeyIsTaken) {
    std::vector<uint8_t> file = KeyFile(7);
    SetSetting(WriteKeyFile(file));
    EXPECT_EQ(1, pi_read_scramble_setting());
    // Stops here if the defaults are still in use, since the comparison with the file's rows below
    // would then mean nothing.
    ASSERT_FALSE(pi_scramble_tables_are_default());
    EXPECT_NE(std::string::npos, agent_trace_test::NewestText().find("taken"));

    // Byte i goes through the file's row named at i mod 1600.
    std::mt19937 rng(3);
    std::vector<uint8_t> packet = RandomBytes(&rng, PI_PACKET_SIZE);
    std::vector<uint8_t> wire = packet;
    pi_scramble_pkt(wire.data(), PI_PACKET_SIZE);
    // The row numbers start behind the 4096 bytes of rows. If the number at position 1 is 3, a
    // packet byte 10 at position 1601 must become file[3 * 256 + 10], which is file[778].
    const uint8_t* sequence = file.data() + PI_SCRAMBLE_ROWS * 256;
    for (int i = 0; i < PI_PACKET_SIZE; ++i)
        ASSERT_EQ(file[sequence[i % PI_KEY_LENGTH] * 256 + packet[i]], wire[i]) << i;
    // The file holds encode rows alone, so coming back exactly shows that matching decode rows
    // were derived from them.
    pi_unscramble_pkt(wire.data(), PI_PACKET_SIZE);
    EXPECT_EQ(packet, wire);
}

// An absent setting returns 0 and is no error, unlike 1 for a key taken and -1 for one refused.
TEST_F(Scrambler, NoSettingKeepsTheDefaults) {
    EXPECT_EQ(0, pi_read_scramble_setting());
    EXPECT_TRUE(pi_scramble_tables_are_default());
}

struct RefusedFile {
    const char* name;
    // Damages a valid key file in one way; null means that no file is written at all.
    void (*spoil)(std::vector<uint8_t>* file);
    const char* trace; // what the refusal's trace line says
};

// The length cases surround 5696 from both sides. Copying byte 1280 over 1281 puts one value twice
// into row 5, and row number 1599 is the file's last byte, so a check that stops one early would
// miss it.
const RefusedFile kRefused[] = {
    {"OneByteShort", [](std::vector<uint8_t>* f) { f->pop_back(); }, "bytes, not 5696"},
    {"OneByteLong", [](std::vector<uint8_t>* f) { f->push_back(0); }, "bytes, not 5696"},
    {"Empty", [](std::vector<uint8_t>* f) { f->clear(); }, "bytes, not 5696"},
    {"RowNotAPermutation", [](std::vector<uint8_t>* f) { (*f)[5 * 256 + 1] = (*f)[5 * 256]; },
     "row 5 is not a permutation"},
    {"RowNumberAbove15", [](std::vector<uint8_t>* f) { (*f)[PI_SCRAMBLE_ROWS * 256 + 1599] = 16; },
     "row number 16 at 1599"},
    {"Missing", nullptr, "could not be opened"},
};

class ScrambleFileRefused : public Scrambler, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(ScrambleFileRefused, DefaultsStayAndATraceLineSaysWhy) {
    std::vector<uint8_t> file = KeyFile(11);
    std::string path = root_.path() + "/no-such-file";
    // With a null spoil the path keeps naming a file that does not exist.
    if (GetParam().spoil != nullptr) {
        GetParam().spoil(&file);
        path = WriteKeyFile(file);
    }
    SetSetting(path);
    EXPECT_EQ(-1, pi_read_scramble_setting());
    EXPECT_TRUE(pi_scramble_tables_are_default());
    // The reason and the statement that the defaults stay must both stand in this one line.
    std::string line = agent_trace_test::NewestText();
    EXPECT_NE(std::string::npos, line.find(GetParam().trace)) << line;
    EXPECT_NE(std::string::npos, line.find("default tables kept")) << line;
}

INSTANTIATE_TEST_SUITE_P(Files, ScrambleFileRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedFile>& row) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique within the suite.
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------
// Host names
// ---------------------------------------------------------------------------

struct HostPair {
    const char* name;
    const char* a;
    const char* b;
    bool match;
};

// The rule compares as many characters as the shorter name has, with case counting. "alpha" and
// "alpx" compare four and differ at the fourth; an empty name compares none and so matches. A null
// pointer matches nothing, not even another null.
const HostPair kHostPairs[] = {
    {"Equal", "alpha", "alpha", true},
    {"ShortMatchesLonger", "alpha", "alpha.example.net", true},
    {"LongerMatchesShort", "alpha.example.net", "alpha", true},
    {"PrefixOfAnotherWord", "alpha", "alphabet", true},
    {"Different", "alpha", "beta", false},
    {"CaseCounts", "alpha", "Alpha", false},
    {"DiffersInside", "alpha", "alpx", false},
    {"EmptyComparesNoCharacters", "", "alpha", true},
    {"FirstMissing", nullptr, "alpha", false},
    {"SecondMissing", "alpha", nullptr, false},
    {"BothMissing", nullptr, nullptr, false},
};

class HostNames : public AgentTest, public ::testing::WithParamInterface<HostPair> {};

TEST_P(HostNames, PrefixRule) {
    EXPECT_EQ(GetParam().match, pi_compare_hostnames(GetParam().a, GetParam().b));
}

INSTANTIATE_TEST_SUITE_P(Pairs, HostNames, ::testing::ValuesIn(kHostPairs),
                         [](const ::testing::TestParamInfo<HostPair>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(Packet, HostNameFieldsWithoutTheirNulAreReadWithin256Bytes) {
    // Two full fields side by side, neither terminated inside its 256 bytes.
    char fields[2][256];
    std::memset(fields[0], 'h', sizeof fields[0]);
    // The x's make an overrun visible: a comparison going past the first field would meet 'x'
    // where the 257-character name still has 'h'.
    std::memset(fields[1], 'x', sizeof fields[1]);
    std::string name(256, 'h');
    EXPECT_TRUE(pi_compare_hostnames(fields[0], name.c_str()));
    name += "h";
    EXPECT_TRUE(pi_compare_hostnames(fields[0], name.c_str()));
}

// ---------------------------------------------------------------------------
// Big-endian fields
// ---------------------------------------------------------------------------

TEST_F(Packet, BigEndianFields) {
    uint8_t field[8] = {};
    pi_put_be32(field, 0x01020304u);
    EXPECT_EQ(0, std::memcmp(field, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0x01020304u, pi_get_be32(field));
    // The 64-bit field puts its low 32-bit word first, each word big-endian: 0x1122334455667788 is
    // stored as 55 66 77 88 11 22 33 44. It is not a plain eight-byte big-endian number, so the
    // two functions must change together.
    pi_put_be64(field, 0x1122334455667788ull);
    EXPECT_EQ(0, std::memcmp(field, "\x55\x66\x77\x88\x11\x22\x33\x44", 8));
    EXPECT_EQ(0x1122334455667788ull, pi_get_be64(field));
}

} // namespace
} // namespace agenttest
