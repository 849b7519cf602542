// FormatMessageA for system error codes: one sentence for every code the
// stand-in's windows.h defines, ending in "\r\n" as the system's texts do.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

// Pairs a code with its bare sentence. The text holds no line ending, because FormatMessageA
// appends "\r\n" itself; a row that carried its own would end up with two.
struct MessageRow {
    DWORD error;
    const char* text;
};

// MessageFor scans these rows from the top and takes the first match, so a second row for the same
// code would never be reached. The E_ codes are signed HRESULTs and are cast to DWORD to match the
// type of the field.
constexpr MessageRow kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number in the message file."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an "
                              "application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_BADKEY, "Configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_SERVICE_NOT_IN_EXE, "The executable program that this service is configured to run in does not "
                               "implement the service."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_DEVICE_REMOVED, "The device has been removed."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {static_cast<DWORD>(E_NOTIMPL), "Not implemented."},
    {static_cast<DWORD>(E_FAIL), "Unspecified error."},
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure."},
};

// Looks a code up in kMessages and returns a pointer to its static text, which the caller must not
// free, or null when no row matches. With FACILITY_WIN32 being 7, the test looks for 0x8007 in the
// upper half: 0x80070005 becomes 5 and yields "Access is denied.". E_FAIL, 0x80004005, has another
// facility, so it keeps its full value and finds its own row.
const char* MessageFor(DWORD error) {
    // A result of the Win32 facility carries the error code's text.
    if ((error & 0xFFFF0000u) == (0x80000000u | (FACILITY_WIN32 << 16)))
        error &= 0xFFFF;
    for (const MessageRow& row : kMessages) {
        if (row.error == error)
            return row.text;
    }
    // Null is the one sign of an unknown code; FormatMessageA turns it into
    // ERROR_MR_MID_NOT_FOUND.
    return nullptr;
}

} // namespace

// Returns the number of characters written without the terminator, or 0 with the reason left in
// the last error. A successful call does not touch the last error.
extern "C" DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPSTR lpBuffer, DWORD nSize, void* Arguments) {
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    // Only the system's own texts are modelled; they carry no inserts.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Code 0 is not a failure here: ERROR_SUCCESS has a row of its own and gets its sentence like
    // the others.
    const char* sentence = MessageFor(dwMessageId);
    if (sentence == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Counts the line ending but not the terminator, so the space needed is length + 1. "Access is
    // denied." has 17 characters, which gives a length of 19 and a need of 20 bytes.
    size_t length = std::strlen(sentence) + 2; // with "\r\n"
    char* target = nullptr;
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // lpBuffer is where the allocated buffer's address goes; nSize is a minimum.
        size_t room = length + 1 > nSize ? length + 1 : nSize;
        // The block comes from malloc and passes to the caller, so whatever releases it must match
        // malloc. For a text that needs 20 bytes, an nSize of 0 allocates 20 and an nSize of 64
        // allocates 64.
        target = static_cast<char*>(std::malloc(room));
        // The address is stored through lpBuffer only after this check, so a failed allocation
        // leaves the caller's pointer as it was.
        if (target == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<char**>(lpBuffer) = target;
    } else {
        // nSize must cover the terminator too: for a length of 19, a buffer of 20 is accepted and
        // one of 19 is refused. Nothing is written on refusal, so the caller never sees a cut
        // text.
        if (length + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        target = lpBuffer;
    }
    // length - 2 is the sentence alone; its terminator is left out because the line ending goes in
    // that place.
    std::memcpy(target, sentence, length - 2);
    // Three bytes are copied for a two-character literal: the third is its terminating zero, which
    // ends the whole text.
    std::memcpy(target + length - 2, "\r\n", 3);
    return static_cast<DWORD>(length);
}
