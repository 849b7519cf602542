/*
 * Turns a command into a filled pass-through record and reply bytes into printable lines. ShapeOf
 * is the one place that maps a command to its opcode and service action; the direction, the reply
 * length and the request are all derived from it, so they cannot disagree.
 */
#include "PrCommands.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace resvman {
namespace {

struct CommandShape {
    uint8_t opcode;
    uint8_t serviceAction;
};

CommandShape ShapeOf(PrCommand command) {
    switch (command) {
    case PrCommand::ReadKeys:
        return {kPrIn, 0x00};
    case PrCommand::ReadReservation:
        return {kPrIn, 0x01};
    case PrCommand::Register:
        return {kPrOut, 0x06}; // REGISTER AND IGNORE EXISTING KEY
    case PrCommand::Reserve:
        return {kPrOut, 0x01};
    case PrCommand::Clear:
        return {kPrOut, 0x03};
    }
    // Reached only by a value outside the enum; it falls back to READ KEYS, which changes nothing
    // on the device.
    return {kPrIn, 0x00};
}

} // namespace

bool IsPrOut(PrCommand command) {
    return ShapeOf(command).opcode == kPrOut;
}

uint32_t PrReplyLength(PrCommand command) {
    return IsPrOut(command) ? kPrOutReplyLength : kPrInReplyLength;
}

void BuildPrRequest(PrCommand command, int32_t device, int32_t path, const uint8_t key[8],
                    PS_PASSTHRU_REQUEST* request) {
    // Later steps rely on this: CDB and parameter list bytes not set below have to be zero.
    std::memset(request, 0, sizeof(*request));
    request->device_number = device;
    request->path_slot = path;
    const CommandShape shape = ShapeOf(command);
    const bool out = shape.opcode == kPrOut;
    DD_SCSI_PASS_THROUGH& spt = request->block.spt;
    spt.Length = sizeof(DD_SCSI_PASS_THROUGH);
    spt.CdbLength = 10;
    spt.SenseInfoLength = DD_PASSTHRU_SENSE_LENGTH;
    spt.DataIn = out ? 0 : 1;
    spt.DataTransferLength = out ? kPrOutLength : kPrInLength;
    spt.TimeOutValue = kPrTimeOutSeconds;
    spt.DataBufferOffset = DD_PASSTHRU_DATA_OFFSET;
    spt.SenseInfoOffset = DD_PASSTHRU_SENSE_OFFSET;
    spt.Cdb[0] = shape.opcode;
    spt.Cdb[1] = shape.serviceAction;
    if (!out) {
        // The CDB's length field is big-endian: 256 is 0x0100, so byte 7 gets 1 and byte 8 gets 0.
        spt.Cdb[7] = static_cast<uint8_t>(kPrInLength >> 8);
        spt.Cdb[8] = static_cast<uint8_t>(kPrInLength);
        return;
    }
    // REGISTER carries no type; RESERVE and CLEAR carry the same one, since a
    // device releases only the type it was reserved with.
    spt.Cdb[2] = command == PrCommand::Register ? 0 : kPrScopeAndType;
    spt.Cdb[8] = static_cast<uint8_t>(kPrOutLength);
    uint8_t* list = request->block.data;
    std::memcpy(command == PrCommand::Register ? list + 8 : list, key, 8);
}

std::vector<std::string> DumpLines(const uint8_t* data, size_t length) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < length; ++i) {
        line += Format(i == 0 ? " %02X" : "  %02X", data[i]);
        // A line is stored only once its sixteenth byte is in: 352 bytes give 22 lines, 120 bytes
        // give 7 and drop the last 8 bytes.
        if (i % 16 == 15) {
            lines.push_back(line);
            line.clear();
        }
    }
    return lines;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[512];
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it wrote, so the count is capped at the 511
    // characters the buffer can hold.
    return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(n, sizeof(buffer) - 1));
}

} // namespace resvman
