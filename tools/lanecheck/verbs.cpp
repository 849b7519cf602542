// The verb table and the verbs (the disk, file and driver requests).
#include "verbs.h"

#include "driver_print.h"
#include "pattern.h"

#include <cerrno>
#include <cstring>

namespace lanecheck {

// Pairs a command word with the function that carries it out. The functions share one signature,
// in which first is the index of the first operand token. They return 1 even when the request
// failed, which shows in result.rc; the one return of 0 is verb_open's for an unknown mode.
const VerbEntry kVerbs[] = {
    {"open", verb_open},
    {"close", verb_close},
    {"read", verb_read},
    {"read_verify", verb_read_verify},
    {"write", verb_write},
    {"random_read", verb_random_read},
    {"random_write", verb_random_write},
    {"display_block", verb_display_block},
    {"device_capacity", verb_device_capacity},
    {"get_inquiry", verb_get_inquiry},
    {"get_number_devices", verb_get_number_devices},
    {"get_adapter_info", verb_get_adapter_info},
    {"get_device_state", verb_get_device_state},
    {"get_dev_stats", verb_get_dev_stats},
    {"get_adapter_stats", verb_get_adapter_stats},
    {"set_path", verb_set_path},
    {"set_adapter", verb_set_adapter},
};
const int kVerbCount = static_cast<int>(sizeof(kVerbs) / sizeof(kVerbs[0]));

namespace {

// Operand words are recognised by their first three characters.
constexpr size_t kOperandWordLength = 3;

// Compares only the first three letters, so rec is enough for records. The copy reads three bytes
// of the keyword regardless, so a keyword passed here must have at least three characters.
bool operand_word(const char* line, const ParsedLine& parsed, int index, const char* word) {
    char prefix[kOperandWordLength + 1] = {};
    std::memcpy(prefix, word, kOperandWordLength);
    return token_begins(line, parsed, index, prefix);
}

// Checks an operand word; a misspelt one writes the verb's message with the
// line from it on. Returns false then.
bool expect_word(const char* line, FILE* out, const ParsedLine& parsed, int index, const char* word,
                 const char* message) {
    if (operand_word(line, parsed, index, word))
        return true;
    // The message is the printf format itself and must hold exactly one %s, which takes the rest
    // of the line.
    std::fprintf(out, message, token_rest(line, parsed, index));
    return false;
}

// Reads "WORD VALUE" pairs from `first`: each word checked, each value a
// number.  A misspelt word writes its message and makes the line a syntax
// error; the others are still read.
void read_named_operands(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                         const char* const* words, int count, const char* message, int32_t* values) {
    bool misspelt = false;
    for (int i = 0; i < count; ++i) {
        // Word i sits at first + 2i and its value right after it, so the second pair of set_path
        // is read from first + 2 and first + 3. A misspelt word leaves its value at 0.
        values[i] = 0;
        if (expect_word(line, out, parsed, first + 2 * i, words[i], message))
            values[i] = parse_number(token_text(line, parsed, first + 2 * i + 1));
        else
            misspelt = true;
    }
    if (misspelt)
        syntax_error(lc);
}

// INVALID_HANDLE_VALUE marks the closed state: verb_open stores a handle only on success, and
// verb_close puts the marker back.
bool handle_open(const Lanecheck& lc) {
    return lc.tv.handle != INVALID_HANDLE_VALUE;
}

// Verbs call this before touching the device and return 1 at once when it fails, so the result
// record stays as the caller passed it.
bool need_device(Lanecheck& lc, FILE* out) {
    if (handle_open(lc))
        return true;
    std::fprintf(out, "lanecheck error execute_command device closed\n");
    return false;
}

bool need_devices(Lanecheck& lc, FILE* out) {
    if (handle_open(lc))
        return true;
    std::fprintf(out, "lanecheck error execute_command devices closed\n");
    return false;
}

// The record size, or 0 when it is out of range: execute_command already
// wrote its message and the syntax error, and the verb moves no data.
int32_t record_size(const Lanecheck& lc) {
    // Multiplied in 64 bits so that a large factor cannot wrap into a plausible size: 8 * 512
    // gives 4096, while a product above kTransferBufferSize gives 0.
    int64_t size = static_cast<int64_t>(lc.tv.blocking_factor) * lc.tv.sector_size;
    return size > 0 && size <= kTransferBufferSize ? static_cast<int32_t>(size) : 0;
}

// One sector of a random transfer, within the transfer buffer.
int32_t sector_bytes(const Lanecheck& lc, int64_t sectors) {
    // Unlike record_size this cuts an oversized length to the buffer instead of refusing it. Ten
    // sectors of 512 bytes give 5120, provided the buffer holds that much.
    int64_t size = static_cast<int64_t>(lc.tv.sector_size) * sectors;
    if (size < 0)
        return 0;
    return size > kTransferBufferSize ? kTransferBufferSize : static_cast<int32_t>(size);
}

void first_bytes(FILE* out, const uint8_t* b) {
    std::fprintf(out, "%2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x ...\n", b[0], b[1], b[2], b[3], b[4],
                 b[5], b[6], b[7]);
}

void set_errno_on_failure(CommandResult& result) {
    if (result.rc < 0)
        result.err = to_runtime_errno(errno);
}

// A count operand: `word` = count with exactly three operands (`exact`), or
// with three or more; absent, 1.
int64_t count_operand(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                      int operand_count, bool exact, const char* word, const char* message) {
    // The write verb passes exact as false because a data operand may follow the count, giving six
    // operands; the read and random verbs accept a count only with exactly three.
    bool present = exact ? operand_count == 3 : operand_count >= 3;
    if (!present)
        return 1;
    if (!expect_word(line, out, parsed, first, word, message)) {
        syntax_error(lc);
        return 1;
    }
    return parse_count(lc, token_text(line, parsed, first + 2));
}

// The integer part of value x sectors on device / 32767, without forming
// the product, which passes 64 bits once a disk has 2^48 sectors.
int64_t random_sector(Lanecheck& lc) {
    constexpr int64_t kRange = 32767;
    const int64_t value = lc.generator.rand();
    const int64_t sectors = lc.tv.sectors_on_device;
    // Splitting the sector count keeps the products small yet gives the same integer: for value
    // 16384 and 100000 sectors, 16384 * 3 + 16384 * 1699 / 32767 = 49152 + 849 = 50001. While
    // sectors_on_device is 0, as verb_open leaves it, the result is 0.
    return value * (sectors / kRange) + value * (sectors % kRange) / kRange;
}

// A sector's byte offset; -1, which every seek refuses, when it does not fit
// 64 bits.
int64_t sector_offset(const Lanecheck& lc, int64_t sector) {
    int64_t offset = 0;
    // With 512-byte sectors, sector 8 gives 4096, and sector 2^54 is the first whose product no
    // longer fits.
    if (__builtin_mul_overflow(sector, static_cast<int64_t>(lc.tv.sector_size), &offset))
        return -1;
    return offset;
}

// The stamp of a record: its sector's low 32 bits.
int32_t sector_stamp(int64_t sector) {
    // Stamps repeat after 2^32 sectors: sector 4294967301 has stamp 5.
    return static_cast<int32_t>(static_cast<uint32_t>(sector));
}

// Common body of read and read_verify. It seeks once and then reads record after record from the
// file position. lc.tv.seek_sector gives the start and moves on with the records, so the next
// sequential command seeks from its new value. The loop ends early at the first failed read or,
// when verifying, at the first mismatch.
int read_records(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                 int operand_count, CommandResult& result, bool verify) {
    int64_t count = count_operand(lc, line, out, parsed, first, operand_count, true, "records",
                                  "read, invalid statement at (%s) ");
    if (!need_device(lc, out))
        return 1;
    int32_t size = record_size(lc);
    if (size == 0)
        return 1;
    ps_lseek(lc, out, lc.tv.handle, sector_offset(lc, lc.tv.seek_sector));
    int64_t expected = lc.tv.seek_sector;
    int64_t done = 0;
    for (int64_t i = 0; i < count; ++i) {
        // Fetched anew for each record because the override address stands in for the buffer once
        // only; the next record goes to lc.buffer again.
        void* buffer = take_buffer(lc, out, lc.buffer);
        // Recorded before the read, so it names the sector tried even when the read fails.
        // seek_sector moves only after success, so a repeated command starts at the failed record.
        lc.tv.last_transfer_sector = lc.tv.seek_sector;
        result.rc = ps_read(lc, out, lc.tv.handle, buffer, size);
        result.data = first_word(lc.buffer, static_cast<uint32_t>(size));
        if (result.rc < 0) {
            std::fprintf(out, "Error reading %d bytes, sector = %lld, data = %d \n", size,
                         static_cast<long long>(lc.tv.seek_sector), result.data);
            break;
        }
        lc.tv.bytes_transferred += static_cast<double>(result.rc);
        ++done;
        if (i == 0) {
            std::fprintf(out, "read %d bytes, sector = %lld, data = %d, ", static_cast<int>(result.rc),
                         static_cast<long long>(lc.tv.seek_sector), result.data);
            first_bytes(out, lc.buffer);
        }
        // Moves on before the check, so a mismatch, unlike a failed read, does not hold
        // seek_sector back.
        ++lc.tv.seek_sector;
        if (verify) {
            const int32_t stamp = sector_stamp(expected);
            // Two checks are made: the first word must be the sector's stamp, then verify_pattern
            // goes over the record with that stamp and reports a negative offset when it finds no
            // mismatch. Either failure sets rc to -1 although the read itself succeeded, so the
            // command counts as failed.
            if (result.data != stamp) {
                result.rc = -1;
                std::fprintf(out, "read_verify failed for %d bytes, expected data = %d, data read = %d \n",
                             size, stamp, result.data);
                break;
            }
            pattern_mismatch m = verify_pattern(lc.buffer, static_cast<uint32_t>(size), stamp, lc.generator);
            if (m.offset >= 0) {
                result.rc = -1;
                std::fprintf(out, "block %d verify failed at byte %d, expected %x, read %x \n", stamp,
                             m.offset, m.expected, m.read);
                break;
            }
            ++expected;
        }
    }
    // The first record has its own line already, so this closing line appears only after two or
    // more successful reads.
    if (done > 1) {
        std::fprintf(out, " ... \nread %d bytes, sector = %lld, data = %d, ", size,
                     static_cast<long long>(lc.tv.last_transfer_sector), result.data);
        first_bytes(out, lc.buffer);
    }
    set_errno_on_failure(result);
    return 1;
}

} // namespace

int verb_open(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first, int,
              CommandResult& result) {
    if (handle_open(lc)) {
        std::fprintf(out, "lanecheck error in execute_command, device already open.\n");
        return 1;
    }
    std::string path = token_text(line, parsed, first);
    // Only the first two characters are tested, so any path that starts with $D is replaced by the
    // special file when one was given.
    if (path.compare(0, 2, "$D") == 0) {
        if (lc.tv.special_file[0] != '\0') {
            path = lc.tv.special_file;
            std::fprintf(out, "device file (%s) will be opened \n", path.c_str());
        } else {
            std::fprintf(out, "error, no special file given on command line.\n");
            syntax_error(lc);
            path = "$D";
        }
    }
    // The NDELAY modes give the same access bits as their plain forms and differ only in the
    // printed line. INVALID passes a value with all bits set down to ps_open.
    DWORD access;
    if (token_is(line, parsed, first + 1, "RO")) {
        access = GENERIC_READ;
        std::fprintf(out, "Open mode: Read only.\n");
    } else if (token_is(line, parsed, first + 1, "RW")) {
        access = GENERIC_READ | GENERIC_WRITE;
        std::fprintf(out, "Open mode: Read and wirte.\n");
    } else if (token_is(line, parsed, first + 1, "RO+NDELAY")) {
        access = GENERIC_READ;
        std::fprintf(out, "Open mode: Read only, no delay.\n");
    } else if (token_is(line, parsed, first + 1, "RW+NDELAY")) {
        access = GENERIC_READ | GENERIC_WRITE;
        std::fprintf(out, "Open mode:Read and write, no delay.\n");
    } else if (token_is(line, parsed, first + 1, "INVALID")) {
        access = 0xFFFFFFFF;
        std::fprintf(out, " open INVALID.\n");
    } else {
        std::fprintf(out, "lanecheck error execute_command invalid open flags\n");
        syntax_error(lc);
        return 0;
    }
    ttrace(lc, out, "TTRACE: open flags = %x \n", static_cast<unsigned>(access));
    HANDLE handle = ps_open(lc, out, path.c_str(), access);
    if (handle == INVALID_HANDLE_VALUE) {
        result.rc = -1;
    } else {
        lc.tv.handle = handle;
        result.rc = static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
        // Starts from 512-byte sectors and a capacity of 0, so values from a device opened earlier
        // do not carry over. The device_capacity verb replaces both, and the random verbs depend
        // on the capacity to spread their sectors.
        lc.tv.sector_size = 512;
        lc.tv.sectors_on_device = 0;
    }
    set_errno_on_failure(result);
    return 1;
}

int verb_close(Lanecheck& lc, const char*, FILE* out, const ParsedLine&, int, int, CommandResult& result) {
    if (!handle_open(lc)) {
        std::fprintf(out, "lanecheck error execute_command already closed\n");
        return 1;
    }
    result.rc = fp_close(lc, out, lc.tv.handle);
    // Cleared even when fp_close reports an error, so the same handle is not closed twice; a later
    // verb finds the device closed until it is opened again.
    lc.tv.handle = INVALID_HANDLE_VALUE;
    lc.tv.device_name[0] = '\0';
    set_errno_on_failure(result);
    return 1;
}

int verb_read(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
              int operand_count, CommandResult& result) {
    return read_records(lc, line, out, parsed, first, operand_count, result, false);
}

int verb_read_verify(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                     int operand_count, CommandResult& result) {
    return read_records(lc, line, out, parsed, first, operand_count, result, true);
}

int verb_write(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
               int operand_count, CommandResult& result) {
    int64_t count = count_operand(lc, line, out, parsed, first, operand_count, false, "records",
                                  "write, invalid statement at (%s) ");
    bool have_data = false;
    int32_t data = 0;
    // Six operands are read as records = N data = V, with the word at first + 3 and the value at
    // first + 5. A misspelt word is a syntax error and leaves the stamp at its default.
    if (operand_count == 6) {
        if (expect_word(line, out, parsed, first + 3, "data", "write, invalid statement at (%s) ")) {
            have_data = true;
            data = parse_number(token_text(line, parsed, first + 5));
        } else {
            syntax_error(lc);
        }
    }
    if (!need_device(lc, out))
        return 1;
    int32_t size = record_size(lc);
    if (size == 0)
        return 1;
    ps_lseek(lc, out, lc.tv.handle, sector_offset(lc, lc.tv.seek_sector));
    int64_t done = 0;
    for (int64_t i = 0; i < count; ++i) {
        // The pattern's seed is the sector's low 32 bits. The stamp is the same number unless a
        // data operand replaces it; read_verify compares the first word of a record with the
        // sector's own stamp.
        const int32_t seed = sector_stamp(lc.tv.seek_sector);
        const int32_t stamp = have_data ? data : seed;
        // Laid again for each record, since the seed changes with the sector, and it must be in
        // the buffer before ps_write takes it.
        lay_pattern(lc.buffer, static_cast<uint32_t>(size), seed, stamp, lc.generator);
        lc.tv.last_transfer_sector = lc.tv.seek_sector;
        void* buffer = take_buffer(lc, out, lc.buffer);
        result.rc = ps_write(lc, out, lc.tv.handle, buffer, size);
        if (result.rc < 0) {
            std::fprintf(out, "Error writing %d bytes, sector = %lld, data = %d \n", size,
                         static_cast<long long>(lc.tv.seek_sector), stamp);
            break;
        }
        lc.tv.bytes_transferred += static_cast<double>(result.rc);
        ++done;
        if (i == 0) {
            std::fprintf(out, "wrote %d bytes, sector = %lld, data = %d, ", static_cast<int>(result.rc),
                         static_cast<long long>(lc.tv.seek_sector), stamp);
            first_bytes(out, lc.buffer);
        }
        // Not reached after a failed write, so the next command starts with the record that
        // failed.
        ++lc.tv.seek_sector;
    }
    if (done > 1) {
        std::fprintf(out, " ... \nwrote %d bytes, sector = %lld, data = %d, ", size,
                     static_cast<long long>(lc.tv.last_transfer_sector),
                     first_word(lc.buffer, static_cast<uint32_t>(size)));
        first_bytes(out, lc.buffer);
    }
    set_errno_on_failure(result);
    return 1;
}

int verb_random_read(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                     int operand_count, CommandResult& result) {
    int64_t count = count_operand(lc, line, out, parsed, first, operand_count, true, "blocks",
                                  "random_read, invalid statement at (%s) ");
    if (!need_device(lc, out))
        return 1;
    if (record_size(lc) == 0)
        return 1;
    for (int64_t i = 0; i < count; ++i) {
        int64_t sector = random_sector(lc);
        // Picks 1 to 10 sectors, or 1 when the run would reach sectors_on_device. With 1000
        // sectors, sector 995 and extra 3 give 999 and a read of 4 sectors; extra 4 gives 1000 and
        // falls back to 1.
        int32_t extra = lc.generator.rand() % 10;
        int64_t sectors = sector + extra + 1 < lc.tv.sectors_on_device ? extra + 1 : 1;
        int32_t length = sector_bytes(lc, sectors);
        // Each pass needs its own seek, as successive sectors are unrelated. The random verbs
        // neither use nor change lc.tv.seek_sector, so sequential commands carry on where they
        // were.
        ps_lseek(lc, out, lc.tv.handle, sector_offset(lc, sector));
        lc.tv.last_transfer_sector = sector;
        void* buffer = take_buffer(lc, out, lc.buffer);
        result.rc = ps_read(lc, out, lc.tv.handle, buffer, length);
        result.data = first_word(lc.buffer, static_cast<uint32_t>(length));
        if (result.rc < 0) {
            std::fprintf(out, "Error reading %d bytes, sector = %lld, data = %d \n", length,
                         static_cast<long long>(sector), result.data);
            break;
        }
        lc.tv.bytes_transferred += static_cast<double>(result.rc);
        // Reports the first and the last transfer; with a count of 1 both tests hold for the same
        // pass and one line is written.
        if (i == 0 || i == count - 1) {
            std::fprintf(out, "read %d bytes, sector = %lld, data = %d, ", length,
                         static_cast<long long>(sector), result.data);
            first_bytes(out, lc.buffer);
        }
    }
    set_errno_on_failure(result);
    return 1;
}

int verb_random_write(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                      int operand_count, CommandResult& result) {
    int64_t count = count_operand(lc, line, out, parsed, first, operand_count, true, "blocks",
                                  "random_write, invalid statement at (%s) ");
    if (!need_device(lc, out))
        return 1;
    if (record_size(lc) == 0)
        return 1;
    // Writes are one sector long, so no write spills into the next sector, which has a stamp of
    // its own.
    int32_t length = sector_bytes(lc, 1);
    for (int64_t i = 0; i < count; ++i) {
        int64_t sector = random_sector(lc);
        int32_t stamp = sector_stamp(sector);
        // The pattern code is given the same generator that picks the sectors. A number drawn
        // beforehand becomes the new seed afterwards, so the next sector does not depend on what
        // lay_pattern did to the generator.
        int32_t keep = lc.generator.rand();
        lay_pattern(lc.buffer, static_cast<uint32_t>(length), stamp, stamp, lc.generator);
        lc.generator.srand(static_cast<uint32_t>(keep));
        ps_lseek(lc, out, lc.tv.handle, sector_offset(lc, sector));
        lc.tv.last_transfer_sector = sector;
        void* buffer = take_buffer(lc, out, lc.buffer);
        result.rc = ps_write(lc, out, lc.tv.handle, buffer, length);
        result.data = stamp;
        if (result.rc < 0) {
            std::fprintf(out, "Error writing %d bytes, sector = %lld, data = %d \n", length,
                         static_cast<long long>(sector), stamp);
            break;
        }
        lc.tv.bytes_transferred += static_cast<double>(result.rc);
        if (i == 0 || i == count - 1) {
            std::fprintf(out, "wrote %d bytes, sector = %lld, data = %d, ", length,
                         static_cast<long long>(sector), stamp);
            first_bytes(out, lc.buffer);
        }
    }
    set_errno_on_failure(result);
    return 1;
}

// Shows lc.buffer as it stands and reads nothing from the device, so it needs no open handle. The
// sector in the heading is the one last tried, as recorded by the read and write verbs.
int verb_display_block(Lanecheck& lc, const char*, FILE* out, const ParsedLine&, int, int,
                       CommandResult& result) {
    result.rc = 0;
    std::fprintf(out, "Contents of sector %lld \n", static_cast<long long>(lc.tv.last_transfer_sector));
    // An out-of-range size is cut to the buffer here instead of refused, so the loop stays inside
    // lc.buffer.
    int64_t size = static_cast<int64_t>(lc.tv.blocking_factor) * lc.tv.sector_size;
    if (size < 0)
        size = 0;
    if (size > kTransferBufferSize)
        size = kTransferBufferSize;
    for (int64_t at = 0; at < size; at += 16) {
        // The last row may be short: a size of 20 gives rows 0-15 and 16-19. The text array has 17
        // bytes to keep a null after 16 characters.
        int64_t end = at + 16 < size ? at + 16 : size;
        std::fprintf(out, " bytes %.4d-%.4d: ", static_cast<int>(at), static_cast<int>(end - 1));
        char text[17] = {};
        for (int64_t i = at; i < end; ++i) {
            uint8_t b = lc.buffer[i];
            std::fprintf(out, "%2.2x ", b);
            text[i - at] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
        }
        std::fprintf(out, "  (%s) \n", text);
    }
    std::fprintf(out, "End contents of sector %lld \n", static_cast<long long>(lc.tv.last_transfer_sector));
    return 1;
}

int verb_device_capacity(Lanecheck& lc, const char*, FILE* out, const ParsedLine&, int, int,
                         CommandResult& result) {
    if (!need_device(lc, out))
        return 1;
    DiskCapacity capacity;
    result.rc = ps_get_capacity(lc, out, lc.tv.handle, &capacity);
    if (result.rc == -1) {
        std::fprintf(out, "lanecheck error calling ps_get_capacity\n");
        return 1;
    }
    // These two values feed record_size, sector_offset and random_sector, so running this verb can
    // change the lengths and positions of the transfers that follow.
    lc.tv.sectors_on_device = capacity.highest_lba;
    lc.tv.sector_size = capacity.block_length;
    std::fprintf(out, "\nsector size = %d, highest LBA = %lld \n\n", capacity.block_length,
                 static_cast<long long>(capacity.highest_lba));
    return 1;
}

// ---- Driver requests -----------------------------------------------------------

namespace {

// Sends one record; `override_allowed` lets the override address stand in
// for the tool's record once.
template <typename Record>
int send_record(Lanecheck& lc, FILE* out, DWORD code, Record* record, bool override_allowed) {
    // The reply comes back in the buffer that was sent. When the override address goes out
    // instead, the caller's record keeps what was put in it, and that is what the caller then
    // prints.
    void* buffer = override_allowed ? take_buffer(lc, out, record) : record;
    return ps_ddioctl(lc, out, lc.tv.handle, code, buffer, sizeof(Record));
}

std::string result_name(int32_t result) {
    return lookup_value_name(kResultNames, result);
}

// "device N" (or "adapter N") as the first two operands.
int32_t numbered_operand(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                         const char* word, const char* message) {
    // The number follows the word directly, without the = that count_operand steps over. A
    // misspelt word is a syntax error and gives 0.
    if (!expect_word(line, out, parsed, first, word, message)) {
        syntax_error(lc);
        return 0;
    }
    return parse_number(token_text(line, parsed, first + 1));
}

} // namespace

int verb_get_inquiry(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first, int,
                     CommandResult& result) {
    // Operands are checked before the handle, so a misspelt line is reported even while the device
    // is closed.
    int32_t device = numbered_operand(lc, line, out, parsed, first, "device",
                                      "get device state, invalid statement at (%s) ");
    if (!need_device(lc, out))
        return 1;
    DD_INQUIRY record;
    std::memset(&record, 0, sizeof(record));
    record.device_number = device;
    // The one driver request here that does not accept the override address: the inquiry bytes are
    // copied out of the local record below, so the reply has to land there.
    result.rc = send_record(lc, out, DD_IOC_GET_INQUIRY, &record, false);
    if (result.rc < 0) {
        std::fprintf(out, "lanecheck error getting logical inquiry\n");
        return 1;
    }
    // Kept in lc.tv so that the data outlives the local record; record.inquiry must hold at least
    // kInquiryCopySize bytes.
    std::memcpy(lc.tv.inquiry, record.inquiry, kInquiryCopySize);
    fprintf_inquiry_data(out, lc.tv.inquiry, lc.tv.trace);
    return 1;
}

int verb_get_number_devices(Lanecheck& lc, const char*, FILE* out, const ParsedLine&, int, int,
                            CommandResult& result) {
    if (!need_devices(lc, out))
        return 1;
    DD_NUMBER_DEVICES record;
    // Zeroed first so that no leftover stack bytes go to the driver and, if it writes nothing
    // back, record.result reads as 0.
    std::memset(&record, 0, sizeof(record));
    result.rc = send_record(lc, out, DD_IOC_GET_NUMBER_DEVICES, &record, true);
    if (result.rc < 0)
        std::fprintf(out, "Error getting number of devices: %s\n", result_name(record.result).c_str());
    else
        print_number_devices(out, record);
    return 1;
}

int verb_get_adapter_info(Lanecheck& lc, const char*, FILE* out, const ParsedLine&, int, int,
                          CommandResult& result) {
    if (!need_devices(lc, out))
        return 1;
    DD_ADAPTER_INFO record;
    std::memset(&record, 0, sizeof(record));
    result.rc = send_record(lc, out, DD_IOC_GET_ADAPTER_INFO, &record, true);
    if (result.rc < 0)
        std::fprintf(out, "Error getting addapter info: %s\n", result_name(record.result).c_str());
    else
        print_adapter_info(out, record);
    return 1;
}

int verb_get_device_state(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                          int, CommandResult& result) {
    int32_t device = numbered_operand(lc, line, out, parsed, first, "device",
                                      "get device state, invalid statement at (%s) ");
    if (!need_devices(lc, out))
        return 1;
    DD_DEVICE_STATE record;
    std::memset(&record, 0, sizeof(record));
    record.device_number = device;
    result.rc = send_record(lc, out, DD_IOC_GET_DEVICE_STATE, &record, true);
    if (result.rc < 0)
        std::fprintf(out, "lanecheck error getting device state: %s\n", result_name(record.result).c_str());
    else
        print_device_state(out, record);
    return 1;
}

int verb_get_dev_stats(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first, int,
                       CommandResult& result) {
    int32_t device = numbered_operand(lc, line, out, parsed, first, "device",
                                      "get device statistics, invalid statement at (%s) ");
    if (!need_devices(lc, out))
        return 1;
    DD_DEVICE_STATS record;
    std::memset(&record, 0, sizeof(record));
    record.device_number = device;
    result.rc = send_record(lc, out, DD_IOC_GET_DEVICE_STATS, &record, true);
    if (result.rc < 0)
        std::fprintf(out, "lanecheck error getting device statistics: %s\n",
                     result_name(record.result).c_str());
    else
        print_device_stats(out, record);
    return 1;
}

int verb_get_adapter_stats(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
                           int, CommandResult& result) {
    int32_t adapter = numbered_operand(lc, line, out, parsed, first, "adapter",
                                       "get adapter statistics, invalid statement at (%s) ");
    if (!need_devices(lc, out))
        return 1;
    DD_ADAPTER_STATS record;
    std::memset(&record, 0, sizeof(record));
    record.adapter_index = adapter;
    result.rc = send_record(lc, out, DD_IOC_GET_ADAPTER_STATS, &record, true);
    if (result.rc < 0)
        std::fprintf(out, "lanecheck error getting adapter statistics: %s\n",
                     result_name(record.result).c_str());
    else
        print_adapter_stats(out, record);
    return 1;
}

int verb_set_path(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first, int,
                  CommandResult& result) {
    const char* message = "set path, invalid statement at (%s) ";
    const char* const words[3] = {"device", "path", "state"};
    int32_t values[3];
    // The word list sets the order of the values: device, path and state become values[0] to
    // values[2], so a change to the list must be matched in the record below.
    read_named_operands(lc, line, out, parsed, first, words, 3, message, values);
    if (!need_devices(lc, out))
        return 1;
    DD_SET_PATH record;
    std::memset(&record, 0, sizeof(record));
    record.device_number = values[0];
    record.path_slot = values[1];
    record.operation = values[2];
    record.caller_id = DD_CALLER_LANECHECK;
    result.rc = send_record(lc, out, DD_IOC_SET_PATH, &record, true);
    if (result.rc < 0)
        std::fprintf(out, "Error setting path state: %s\n", result_name(record.result).c_str());
    else
        print_set_path(out, record, values[0], values[1], values[2]);
    return 1;
}

int verb_set_adapter(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first, int,
                     CommandResult& result) {
    const char* message = "set adapter, invalid statement at (%s) ";
    const char* const words[2] = {"adapter", "state"};
    int32_t values[2];
    // The four operands are adapter N state S, so the state number is read from first + 3.
    read_named_operands(lc, line, out, parsed, first, words, 2, message, values);
    if (!need_devices(lc, out))
        return 1;
    DD_SET_ADAPTER record;
    std::memset(&record, 0, sizeof(record));
    record.adapter_index = values[0];
    record.operation = values[1];
    record.caller_id = DD_CALLER_LANECHECK;
    result.rc = send_record(lc, out, DD_IOC_SET_ADAPTER, &record, true);
    if (result.rc < 0)
        std::fprintf(out, "Error setting adapter state: %s\n", result_name(record.result).c_str());
    else
        print_set_adapter(out, record, values[0], values[1]);
    return 1;
}

} // namespace lanecheck
