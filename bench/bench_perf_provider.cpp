// The path performance provider, in process, and the one control request its
// collector makes.
//
//   BM_Refresh/instances:N  IWbemRefresher::Refresh of a refresher holding N
//       path instances (1, 8, 32): each path's six counters copied from its
//       slot under the slot's lock through property handles; items are paths
//   BM_QueryInstances/paths:4  QueryInstances of four paths into a sink that
//       drops what it is given: spawn, key, fill and indicate per path
//   BM_PerfCountersRoundTrip  one DD_IOC_GET_PERF_COUNTERS on \\.\Ostrel of a
//       simhost the benchmark starts (--memory, a temporary machine root),
//       the request the collector sends every 100 ms
//
// The refresh and query rows run over a control device of the benchmark's
// own that answers N paths and counters at once, so that they measure the
// provider, not the wire.

#include "PathCounterCache.h"
#include "PerfRefresher.h"
#include "QVXHiPerfProvider.h"

#include "bench_simhost.h"

#include <atlbase.h>
#include <atlcom.h>
#include <ddioctl.h>
#include <objbase.h>
#include <ostrelwmi.h>
#include <wbemprov.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

BEGIN_OBJECT_MAP(BenchObjectMap)
OBJECT_ENTRY(CLSID_QvxdsmHiPerfProvider, CQVXHiPerfProvider)
END_OBJECT_MAP()
CAtlDllModule gModule({BenchObjectMap, nullptr, nullptr, nullptr, 0, 0, nullptr});

BenchSimhost gSimhost;
IWbemServices* gNamespace = nullptr;
int32_t gPaths = 4; // what the benchmark's control device answers

HANDLE FakeOpen() {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4000));
}

BOOL FakeControl(HANDLE, DWORD code, LPVOID buffer, DWORD, LPDWORD returned) {
    if (code == DD_IOC_GET_DEVICE_STATE) {
        static_cast<DD_DEVICE_STATE*>(buffer)->path_count = gPaths;
    } else {
        auto* counters = static_cast<DD_PERF_COUNTERS*>(buffer);
        for (uint32_t i = 0; i < DD_MAX_PATHS; ++i)
            counters->path[i].reads = i + 1;
    }
    *returned = 0;
    return TRUE;
}

BOOL FakeClose(HANDLE) {
    return TRUE;
}

const ControlDeviceCalls kFakeDevice = {FakeOpen, FakeControl, FakeClose};

class NullSink : public IWbemObjectSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject**) override {
        indicated += count;
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE SetStatus(long, HRESULT, BSTR, IWbemClassObject*) override {
        return WBEM_S_NO_ERROR;
    }
    long indicated = 0;
};

class InitSink : public IWbemProviderInitSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG, LONG) override { return WBEM_S_NO_ERROR; }
};

// A provider initialized as WMI does, over a new cache of `paths` paths.
IWbemHiPerfProvider* NewProvider(int32_t paths) {
    gPaths = paths;
    g_pControlDevice = &kFakeDevice;
    CComObject<CQVXHiPerfProvider>* object = nullptr;
    if (CComObject<CQVXHiPerfProvider>::CreateInstance(&object) != S_OK)
        return nullptr;
    object->AddRef();
    InitSink sink;
    char16_t nameSpace[] = u"root\\cimv2";
    IWbemHiPerfProvider* provider = nullptr;
    if (object->Initialize(nullptr, 0, nameSpace, nullptr, gNamespace, nullptr, &sink) == WBEM_S_NO_ERROR)
        object->QueryInterface(IID_IWbemHiPerfProvider, reinterpret_cast<void**>(&provider));
    object->Release();
    return provider;
}

void BM_Refresh(benchmark::State& state) {
    const auto paths = static_cast<int32_t>(state.range(0));
    IWbemHiPerfProvider* provider = NewProvider(paths);
    IWbemRefresher* refresher = nullptr;
    if (provider == nullptr || provider->CreateRefresher(gNamespace, 0, &refresher) != WBEM_S_NO_ERROR) {
        state.SkipWithError("no provider");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(refresher->Refresh(0));
    state.SetItemsProcessed(state.iterations() * paths);
    refresher->Release();
    provider->Release(); // the last one: the cache and its collector go
}
BENCHMARK(BM_Refresh)->ArgName("instances")->Arg(1)->Arg(8)->Arg(32);

void BM_QueryInstances(benchmark::State& state) {
    const auto paths = static_cast<int32_t>(state.range(0));
    IWbemHiPerfProvider* provider = NewProvider(paths);
    if (provider == nullptr) {
        state.SkipWithError("no provider");
        return;
    }
    char16_t cls[] = u"Win32_OstrelPerf";
    NullSink sink;
    for (auto _ : state)
        benchmark::DoNotOptimize(provider->QueryInstances(gNamespace, cls, 0, nullptr, &sink));
    if (sink.indicated != static_cast<long>(state.iterations()) * paths)
        state.SkipWithError("instances went missing");
    state.SetItemsProcessed(state.iterations() * paths);
    provider->Release();
}
BENCHMARK(BM_QueryInstances)->ArgName("paths")->Arg(4);

void BM_PerfCountersRoundTrip(benchmark::State& state) {
    HANDLE control = OpenControlDevice();
    if (control == INVALID_HANDLE_VALUE) {
        state.SkipWithError("no \\\\.\\Ostrel");
        return;
    }
    DD_PERF_COUNTERS counters;
    for (auto _ : state) {
        std::memset(&counters, 0, sizeof(counters));
        DWORD returned = 0;
        if (!DeviceIoControl(control, DD_IOC_GET_PERF_COUNTERS, &counters, sizeof(counters), &counters,
                             sizeof(counters), &returned, nullptr)) {
            state.SkipWithError("the request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    CloseHandle(control);
}
BENCHMARK(BM_PerfCountersRoundTrip);

// The class, defined from the module's file in the machine's repository.
bool DefineClass() {
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tools/qvxpathperfplugin/Win32_OstrelPerf.wmi");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ostrelwmi::ClassDef> classes;
    std::string error;
    if (ostrelwmi::ParseDefinitions(text.str(), &classes, &error) != WBEM_S_NO_ERROR || classes.size() != 1 ||
        ostrelwmi::DefineClass(classes[0]) != WBEM_S_NO_ERROR) {
        std::fprintf(stderr, "cannot define the class: %s\n", error.c_str());
        return false;
    }
    IWbemLocator* locator = nullptr;
    if (CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                         reinterpret_cast<void**>(&locator)) != S_OK)
        return false;
    BSTR name = SysAllocString(u"root\\cimv2");
    const HRESULT hr =
        locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &gNamespace);
    SysFreeString(name);
    locator->Release();
    return hr == WBEM_S_NO_ERROR;
}

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/ostrel-bench-perf-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string root = pattern;
    int status = 1;
    if (gSimhost.Start(root, {"--memory"}) && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        if (DefineClass()) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            status = 0;
        }
        if (gNamespace != nullptr)
            gNamespace->Release();
        CoUninitialize();
    }
    gSimhost.Stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
