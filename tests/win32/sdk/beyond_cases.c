/* Calls that reach past what the SDK covers in the overlapped family: its
 * completion ports, completion routines and alertable waits, and
 * CancelSynchronousIo. Without BEYOND_CASE the program compiles and does
 * nothing; with BEYOND_CASE=N it makes call N, which must stop the compiler
 * with the SDK's message; sdk_storage_test.sh checks the message. */
#include <windows.h>

#ifndef BEYOND_CASE
#define BEYOND_CASE 0
#endif

static VOID CALLBACK Done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    (void)error;
    (void)bytes;
    (void)overlapped;
}

static void BeyondCase(HANDLE device) {
    OVERLAPPED overlapped;
    LPOVERLAPPED finished = NULL;
    ULONG_PTR key = 0;
    DWORD bytes = 0;
    char data[512];
    ZeroMemory(&overlapped, sizeof(overlapped));
    (void)finished;
    (void)key;
    (void)bytes;
    (void)data;
    (void)Done;
#if BEYOND_CASE == 1
    CreateIoCompletionPort(device, NULL, 0, 0);
#elif BEYOND_CASE == 2
    GetQueuedCompletionStatus(device, &bytes, &key, &finished, INFINITE);
#elif BEYOND_CASE == 3
    PostQueuedCompletionStatus(device, 0, key, &overlapped);
#elif BEYOND_CASE == 4
    ReadFileEx(device, data, sizeof(data), &overlapped, Done);
#elif BEYOND_CASE == 5
    WriteFileEx(device, data, sizeof(data), &overlapped, Done);
#elif BEYOND_CASE == 6
    GetOverlappedResultEx(device, &overlapped, &bytes, 100, FALSE);
#elif BEYOND_CASE == 7
    SleepEx(10, TRUE);
#elif BEYOND_CASE == 8
    WaitForSingleObjectEx(device, 10, TRUE);
#elif BEYOND_CASE == 9
    WaitForMultipleObjectsEx(1, &device, FALSE, 10, TRUE);
#elif BEYOND_CASE == 10
    CancelSynchronousIo(device);
#endif
    (void)device;
}

int main(void) {
    BeyondCase(INVALID_HANDLE_VALUE);
    return 0;
}
