// A hi-perf provider of the tests, a built-in COM class of the test process:
// class Test_Perf (root\cimv2; key string Name, uint64 Count) with four
// instances "0" to "3" whose Count is the number of refreshes so far. It
// counts every call WMI makes, and knobs make its creation or its
// initialization fail.
#pragma once

#include <objbase.h>
#include <ostrelwmi.h>
#include <wbemidl.h>

#include <mutex>
#include <string>
#include <vector>

namespace fakeprovider {

DEFINE_GUID(CLSID_FakeProvider, 0x3c5f8a21, 0x94d7, 0x4b06, 0x8e, 0x2a, 0x71, 0xd4, 0x0b, 0x93, 0x5e, 0x18);

struct Knobs {
    bool failCreate = false;              // the factory answers E_FAIL
    bool answerInit = true;               // Initialize calls its sink's SetStatus
    LONG initStatus = WBEM_S_INITIALIZED; // with this status
    HRESULT initResult = WBEM_S_NO_ERROR; // and returns this
    bool hiPerf = true;                   // answers IWbemHiPerfProvider
};

struct Calls {
    int created = 0; // provider objects made
    int destroyed = 0;
    int initialized = 0;
    int queries = 0;
    int refreshersMade = 0;
    int enums = 0;
    std::vector<std::u16string> templateNames; // Name of each CreateRefreshableObject template
    std::vector<long> stopped;                 // ids given to StopRefreshing
    int refreshes = 0;
};

std::mutex& Mu();
Knobs& K(); // under Mu()
Calls& C(); // under Mu()
void Reset();
// The class factory, as a module's DllGetClassObject hands it out.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
// Provider objects alive now.
int LiveObjects();
// Test_Perf's definition.
ostrelwmi::ClassDef Definition();
// Registers the class with COM once per process, and defines Test_Perf in
// the repository of the current machine.
void Install();

} // namespace fakeprovider
