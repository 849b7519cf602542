// FormatMessageA: the system's sentence for each error code, and the
// refusal of a code without one.

#include <intsafe.h>
#include <strsafe.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Fetches system messages with FormatMessageA and checks their form, some exact texts, and the
// failures for unknown codes and short buffers. Most tests go through this helper, which lets the
// call allocate the text, copies it into a string and frees the block with LocalFree. When the
// call fails the pointer stays null, and the caller gets an empty string with the length the call
// returned. The last test passes its own buffer instead, to check the exact room needed.
std::string Allocated(DWORD error, DWORD* length) {
    char* text = nullptr;
    *length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = text != nullptr ? std::string(text) : std::string();
    // Runs for a null pointer too. The unknown-code test reads GetLastError after this helper
    // returns, so nothing between the call and the return may change the last error.
    LocalFree(text);
    return result;
}

TEST(FormatMessage, EveryDefinedCodeHasOneSentenceEndingInCrLf) {
    // Kept by hand: a code newly given a sentence is covered only once it is added here.
    const DWORD codes[] = {
        ERROR_SUCCESS,
        ERROR_INVALID_FUNCTION,
        ERROR_FILE_NOT_FOUND,
        ERROR_PATH_NOT_FOUND,
        ERROR_TOO_MANY_OPEN_FILES,
        ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE,
        ERROR_NOT_ENOUGH_MEMORY,
        ERROR_INVALID_DATA,
        ERROR_OUTOFMEMORY,
        ERROR_NOT_READY,
        ERROR_CRC,
        ERROR_BAD_LENGTH,
        ERROR_SEEK,
        ERROR_WRITE_FAULT,
        ERROR_READ_FAULT,
        ERROR_GEN_FAILURE,
        ERROR_SHARING_VIOLATION,
        ERROR_HANDLE_EOF,
        ERROR_NOT_SUPPORTED,
        ERROR_FILE_EXISTS,
        ERROR_INVALID_PARAMETER,
        ERROR_BROKEN_PIPE,
        ERROR_DISK_FULL,
        ERROR_INSUFFICIENT_BUFFER,
        ERROR_INVALID_NAME,
        ERROR_MOD_NOT_FOUND,
        ERROR_NEGATIVE_SEEK,
        ERROR_BUSY,
        ERROR_ALREADY_EXISTS,
        ERROR_FILENAME_EXCED_RANGE,
        ERROR_MORE_DATA,
        ERROR_NO_MORE_ITEMS,
        ERROR_MR_MID_NOT_FOUND,
        ERROR_OPERATION_ABORTED,
        ERROR_IO_INCOMPLETE,
        ERROR_IO_PENDING,
        ERROR_NOACCESS,
        ERROR_BADKEY,
        ERROR_CANTOPEN,
        ERROR_CANTREAD,
        ERROR_CANTWRITE,
        ERROR_REGISTRY_IO_FAILED,
        ERROR_IO_DEVICE,
        ERROR_DEVICE_NOT_CONNECTED,
        ERROR_NOT_FOUND,
        ERROR_NO_SYSTEM_RESOURCES,
        ERROR_TIMEOUT,
        ERROR_DEVICE_REMOVED,
        ERROR_INVALID_SERVICE_CONTROL,
        ERROR_SERVICE_NOT_ACTIVE,
        ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
        ERROR_SERVICE_DOES_NOT_EXIST,
        ERROR_SERVICE_ALREADY_RUNNING,
        ERROR_SERVICE_NOT_IN_EXE,
        RPC_S_SERVER_UNAVAILABLE,
        ERROR_INVALID_ADDRESS,
        ERROR_ARITHMETIC_OVERFLOW,
        // The results strsafe.h, intsafe.h and windows.h define.
        static_cast<DWORD>(E_NOTIMPL),
        static_cast<DWORD>(E_FAIL),
        static_cast<DWORD>(E_UNEXPECTED),
        static_cast<DWORD>(E_OUTOFMEMORY),
        static_cast<DWORD>(E_INVALIDARG),
        static_cast<DWORD>(STRSAFE_E_INSUFFICIENT_BUFFER),
        static_cast<DWORD>(STRSAFE_E_INVALID_PARAMETER),
        static_cast<DWORD>(STRSAFE_E_END_OF_FILE),
        static_cast<DWORD>(INTSAFE_E_ARITHMETIC_OVERFLOW),
    };
    for (DWORD code : codes) {
        DWORD length = 0;
        std::string text = Allocated(code, &length);
        // The ending takes three characters, so four means at least one character of actual text.
        // The assertion also keeps the substr below from starting before the string.
        ASSERT_GE(text.size(), 4u) << code;
        EXPECT_EQ(length, text.size()) << code;
        EXPECT_EQ(text.substr(text.size() - 3), ".\r\n") << code;
        // The first line feed is also the last character, so the message has no line break inside
        // it.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << code;
    }
}

TEST(FormatMessage, KnownTexts) {
    DWORD length = 0;
    EXPECT_EQ(Allocated(ERROR_FILE_NOT_FOUND, &length), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(Allocated(ERROR_NOACCESS, &length), "Invalid access to memory location.\r\n");
    // 34 characters of sentence plus CR and LF; the terminating NUL is not counted.
    EXPECT_EQ(length, 36u);
}

TEST(FormatMessage, AWin32ResultReadsAsItsErrorCode) {
    DWORD length = 0;
    // The macro wraps code 5 as 0x80070005. The low 16 bits still hold the Win32 code, and its
    // sentence is the one expected.
    EXPECT_EQ(Allocated(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), &length),
              "Access is denied.\r\n");
    EXPECT_EQ(Allocated(static_cast<DWORD>(INTSAFE_E_ARITHMETIC_OVERFLOW), &length),
              "Arithmetic result exceeded 32 bits.\r\n");
}

TEST(FormatMessage, UnknownCodeAnswersZeroWithMessageNotFound) {
    SetLastError(0);
    // Starts at a value other than zero, so the zero checked below must come from the call.
    DWORD length = 7;
    EXPECT_EQ(Allocated(9999, &length), "");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

TEST(FormatMessage, CallersBufferNeedsRoomForTheTextAndItsNul) {
    char buffer[64];
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // 17 characters and CR LF make 19, and the NUL needs a twentieth.
    EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, sizeof buffer, nullptr), 19u);
    EXPECT_STREQ(buffer, "Access is denied.\r\n");
    SetLastError(0);
    // 19 would hold the text but not its NUL, so the call fails instead of cutting the message
    // short.
    EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 19, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

} // namespace
