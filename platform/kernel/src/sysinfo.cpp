// The system version the stand-in reports, and the one exported routine that
// MmGetSystemRoutineAddress finds by name.
#include <simkernel.h>

#include <mutex>

#include <sched.h>

namespace {

// Guards systemVersion, so that a reader cannot see a half-written version.
std::mutex versionLock;
simk::SystemVersion systemVersion;

} // namespace

namespace simk {

void SetSystemVersion(const SystemVersion& version) {
    std::lock_guard<std::mutex> guard(versionLock);
    systemVersion = version;
}

} // namespace simk

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
    if (VersionInformation == NULL)
        return STATUS_INVALID_PARAMETER;
    // The caller must set the size beforehand: it tells which of the two structures was passed.
    // Any other size is refused before anything is written.
    const ULONG size = VersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;
    simk::SystemVersion version;
    {
        // A copy is taken so that all fields come from the same version, and the caller's memory
        // is written after the lock is released.
        std::lock_guard<std::mutex> guard(versionLock);
        version = systemVersion;
    }
    VersionInformation->dwMajorVersion = version.major;
    VersionInformation->dwMinorVersion = version.minor;
    VersionInformation->dwBuildNumber = version.build;
    VersionInformation->dwPlatformId = 2; // the NT family
    RtlZeroMemory(VersionInformation->szCSDVersion, sizeof(VersionInformation->szCSDVersion));
    // The larger structure starts with the same fields as the smaller one, so the cast is valid
    // once the size has confirmed it.
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* extended = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(VersionInformation);
        extended->wServicePackMajor = version.servicePackMajor;
        extended->wServicePackMinor = version.servicePackMinor;
        extended->wSuiteMask = 0;
        extended->wProductType = 3; // server
        extended->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    if (SystemRoutineName == NULL)
        return NULL;
    UNICODE_STRING rtlGetVersion = RTL_CONSTANT_STRING(u"RtlGetVersion");
    // FALSE makes the comparison case-sensitive.
    if (!RtlEqualUnicodeString(SystemRoutineName, &rtlGetVersion, FALSE))
        return NULL;
    std::lock_guard<std::mutex> guard(versionLock);
    // The flag can hide the routine from lookup by name; a direct call to RtlGetVersion still
    // works.
    return systemVersion.hasRtlGetVersion ? reinterpret_cast<PVOID>(&RtlGetVersion) : NULL;
}

ULONG KeGetCurrentProcessorNumber(VOID) {
    // A failed call returns -1 and is reported as processor 0. The thread may move to another
    // processor right after, so the answer is only a snapshot.
    const int processor = sched_getcpu();
    return processor < 0 ? 0 : (ULONG)processor;
}
