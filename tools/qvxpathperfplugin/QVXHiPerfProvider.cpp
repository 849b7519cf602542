// The high-performance provider: see QVXHiPerfProvider.h.
#include "QVXHiPerfProvider.h"

#include <algorithm>
#include <mutex>
#include <new>

// Serves the per-path counters to WMI by three routes: one-off queries, refreshers with their
// objects and enumerators, and filling objects the caller supplies. Initialize comes first: it
// fetches the class object that instances are spawned from, makes the process's shared counter
// cache and takes the Name handle by which an instance is matched to its slot. g_ProcessLock
// guards what all providers share, while each object's Lock() guards its class pointer. Queries
// and refresher creation take references under these locks and do the filling after letting go.
const WCHAR g_wszPerfClassName[] = u"Win32_OstrelPerf";

// The class script: both ProgIDs name themselves as keys and as values, so
// that the keys and what points at them agree.
const char g_szClassScript[] = R"(HKCR
{
    ostrelperfplugin.qvxpathperf.1 = s 'OstrelHiPerfProvider Class'
    {
        CLSID = s ')" QVX_CLSID_TEXT R"('
    }
    ostrelperfplugin.qvxpathperf = s 'OstrelHiPerfProvider Class'
    {
        CLSID = s ')" QVX_CLSID_TEXT R"('
        CurVer = s 'ostrelperfplugin.qvxpathperf.1'
    }
    NoRemove CLSID
    {
        ForceRemove )" QVX_CLSID_TEXT R"( = s 'OstrelHiPerfProvider Class'
        {
            ProgID = s 'ostrelperfplugin.qvxpathperf.1'
            VersionIndependentProgID = s 'ostrelperfplugin.qvxpathperf'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
            TypeLib = s ')" QVX_LIBID_TEXT R"('
        }
    }
}
)";

namespace {

// Guards the making and releasing of the counter cache, the provider count
// and the taking of the Name handle.
std::mutex g_ProcessLock;
std::shared_ptr<CPathCounterCache> g_pCounterCache; // guarded by g_ProcessLock
// Counts constructed providers, whether or not Initialize ran on them.
LONG g_lProviders = 0;                              // guarded by g_ProcessLock

} // namespace

// Returns a share rather than a bare pointer, so the cache stays alive for the caller even if the
// last provider goes meanwhile. Null when no cache exists.
std::shared_ptr<CPathCounterCache> CurrentCounterCache() {
    std::lock_guard<std::mutex> guard(g_ProcessLock);
    return g_pCounterCache;
}

void ReleaseCounterCache() {
    // Declared outside the locked block so that the cache's destructor, which may wait for the
    // collector thread, runs after g_ProcessLock is free. When there is no cache the swap yields
    // null and nothing happens.
    std::shared_ptr<CPathCounterCache> cache;
    {
        std::lock_guard<std::mutex> guard(g_ProcessLock);
        cache.swap(g_pCounterCache);
    }
}

CQVXHiPerfProvider::CQVXHiPerfProvider() {
    std::lock_guard<std::mutex> guard(g_ProcessLock);
    ++g_lProviders;
}

CQVXHiPerfProvider::~CQVXHiPerfProvider() {
    if (m_pClass != nullptr)
        m_pClass->Release();
    std::shared_ptr<CPathCounterCache> last;
    {
        std::lock_guard<std::mutex> guard(g_ProcessLock);
        // With two providers, the first to go leaves a count of 1 and the cache stays; the second
        // reaches 0 and takes the process's share. If a refresher's destruction brought this
        // about, that refresher still holds a share, and the cache lasts until it is dropped.
        if (--g_lProviders == 0)
            last.swap(g_pCounterCache);
    }
    // Stopped here, outside the lock; the next Initialize makes a new cache.
    last.reset();
}

STDMETHODIMP CQVXHiPerfProvider::Initialize(LPWSTR /*wszUser*/, LONG /*lFlags*/, LPWSTR wszNamespace,
                                            LPWSTR /*wszLocale*/, IWbemServices* pNamespace,
                                            IWbemContext* pCtx, IWbemProviderInitSink* pInitSink) {
    if (wszNamespace == nullptr || pNamespace == nullptr || pInitSink == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    BSTR className = SysAllocString(g_wszPerfClassName);
    if (className == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
    IWbemClassObject* pClass = nullptr;
    HRESULT hr = pNamespace->GetObject(className, 0, pCtx, &pClass, nullptr);
    // Freed before the result is tested, so both outcomes release the string.
    SysFreeString(className);
    if (FAILED(hr))
        return hr;
    // QueryInstances and CreateRefresher take their reference under this same lock, so they can't
    // pick up a pointer that is being released here. The reference from GetObject passes to
    // m_pClass, and a repeated Initialize replaces the earlier class object.
    Lock();
    if (m_pClass != nullptr)
        m_pClass->Release();
    m_pClass = pClass;
    Unlock();

    {
        // Held across both the test and the making, so two providers initializing at once end up
        // with one cache. Callers of CurrentCounterCache wait until the collector's start has
        // finished.
        std::lock_guard<std::mutex> guard(g_ProcessLock);
        if (g_pCounterCache == nullptr) {
            CPathCounterCache* cache = new (std::nothrow) CPathCounterCache(g_pControlDevice);
            if (cache == nullptr)
                return WBEM_E_OUT_OF_MEMORY;
            g_pCounterCache.reset(cache);
            // A class without the six counters leaves the path count at 0:
            // the provider then serves no instances.
            cache->StartCollector(pClass);
        }
        // Zero means not taken yet. A failure below leaves it at zero, so the next Initialize
        // tries again.
        if (g_lNameHandle.load() == 0) {
            IWbemObjectAccess* access = nullptr;
            hr = pClass->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&access));
            if (FAILED(hr))
                return hr;
            long handle = 0;
            hr = access->GetPropertyHandle(u"Name", nullptr, &handle);
            access->Release();
            if (FAILED(hr))
                return hr;
            g_lNameHandle.store(static_cast<LONG>(handle));
        }
    }
    // Reached only on success and after g_ProcessLock is released; the failures above are reported
    // by the return value alone.
    pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
}

STDMETHODIMP CQVXHiPerfProvider::QueryInstances(IWbemServices* pNamespace, WCHAR* wszClass, long /*lFlags*/,
                                                IWbemContext* /*pCtx*/, IWbemObjectSink* pSink) {
    if (pNamespace == nullptr || wszClass == nullptr || pSink == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    const std::shared_ptr<CPathCounterCache> cache = CurrentCounterCache();
    Lock();
    IWbemClassObject* pClass = m_pClass;
    // The extra reference keeps the class object usable after Unlock, even if another Initialize
    // replaces m_pClass during the loop.
    if (pClass != nullptr)
        pClass->AddRef();
    Unlock();
    // A query before Initialize gets a count of 0 and completes normally without instances.
    const LONG count =
        cache == nullptr || pClass == nullptr ? 0 : std::min<LONG>(g_lPathCount.load(), PERF_MAX_PATHS);
    for (LONG i = 0; i < count; ++i) {
        IWbemClassObject* instance = nullptr;
        if (FAILED(pClass->SpawnInstance(0, &instance)))
            break;
        IWbemObjectAccess* access = nullptr;
        if (FAILED(instance->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&access)))) {
            instance->Release();
            break;
        }
        // FillInstance picks the slot from Name, so the key must be in place first.
        WritePathKey(access, i);
        const HRESULT filled = cache->FillInstance(access);
        // access and instance are two interfaces of one object, which the instance reference still
        // keeps alive.
        access->Release();
        if (SUCCEEDED(filled))
            pSink->Indicate(1, &instance);
        // Drops this method's own reference, whether or not the instance went to the sink.
        instance->Release();
        if (FAILED(filled))
            break;
    }
    if (pClass != nullptr)
        pClass->Release();
    // Also reached after a break, so the sink is told of the end once, after whatever instances it
    // received.
    pSink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
}

STDMETHODIMP CQVXHiPerfProvider::CreateRefresher(IWbemServices* pNamespace, long /*lFlags*/,
                                                 IWbemRefresher** ppRefresher) {
    if (pNamespace == nullptr || ppRefresher == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    // The refresher keeps this cache for its whole life. Created while there is none, it holds
    // null and its Refresh succeeds without writing.
    CPerfRefresher* refresher = new (std::nothrow) CPerfRefresher(this, CurrentCounterCache());
    if (refresher == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
    Lock();
    IWbemClassObject* pClass = m_pClass;
    if (pClass != nullptr)
        pClass->AddRef();
    Unlock();
    // Runs before the refresher is handed out, and makes no instances when the class is null.
    refresher->FillInstances(pClass);
    if (pClass != nullptr)
        pClass->Release();
    // The count starts at 0, so this is the caller's reference, and its final Release deletes the
    // refresher.
    refresher->AddRef();
    *ppRefresher = refresher;
    return WBEM_S_NO_ERROR;
}

// The cast yields null for a null pointer or an object of another class, which the callers turn
// into WBEM_E_INVALID_PARAMETER.
CPerfRefresher* CQVXHiPerfProvider::OwnRefresher(IWbemRefresher* pRefresher) {
    return dynamic_cast<CPerfRefresher*>(pRefresher);
}

STDMETHODIMP CQVXHiPerfProvider::CreateRefreshableObject(IWbemServices* pNamespace,
                                                         IWbemObjectAccess* pTemplate,
                                                         IWbemRefresher* pRefresher, long /*lFlags*/,
                                                         IWbemContext* /*pContext*/,
                                                         IWbemObjectAccess** ppRefreshable, long* plId) {
    if (pNamespace == nullptr || pTemplate == nullptr || pRefresher == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    CPerfRefresher* refresher = OwnRefresher(pRefresher);
    if (refresher == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    // AddObject checks the two output pointers itself.
    const HRESULT hr = refresher->AddObject(pTemplate, ppRefreshable, plId);
    return FAILED(hr) ? hr : WBEM_S_NO_ERROR;
}

STDMETHODIMP CQVXHiPerfProvider::StopRefreshing(IWbemRefresher* pRefresher, long lId, long /*lFlags*/) {
    CPerfRefresher* refresher = OwnRefresher(pRefresher);
    if (refresher == nullptr || lId < 0)
        return WBEM_E_INVALID_PARAMETER;
    // The id alone picks the kind: 3 releases the enumerator in slot 3, while 10 or more looks for
    // an object record.
    return lId >= PERF_FIRST_OBJECT_ID ? refresher->RemoveObject(lId) : refresher->RemoveEnum(lId);
}

STDMETHODIMP CQVXHiPerfProvider::CreateRefreshableEnum(IWbemServices* /*pNamespace*/, LPCWSTR /*wszClass*/,
                                                       IWbemRefresher* pRefresher, long /*lFlags*/,
                                                       IWbemContext* /*pContext*/,
                                                       IWbemHiPerfEnum* pHiPerfEnum, long* plId) {
    if (pHiPerfEnum == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    CPerfRefresher* refresher = OwnRefresher(pRefresher);
    if (refresher == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    return refresher->AddEnum(pHiPerfEnum, plId);
}

STDMETHODIMP CQVXHiPerfProvider::GetObjects(IWbemServices* /*pNamespace*/, long lNumObjects,
                                            IWbemObjectAccess** apObj, long /*lFlags*/,
                                            IWbemContext* /*pContext*/) {
    // A count of zero or less skips the loop and succeeds, even with a null array or no cache.
    if (lNumObjects > 0 && apObj == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    const std::shared_ptr<CPathCounterCache> cache = CurrentCounterCache();
    HRESULT hr = WBEM_S_NO_ERROR;
    for (long i = 0; i < lNumObjects; ++i) {
        // Each object must already carry its Name, which selects the slot. The first failure ends
        // the loop, and objects before it keep their new counters.
        hr = cache != nullptr ? cache->FillInstance(apObj[i]) : WBEM_E_FAILED;
        if (FAILED(hr))
            break;
    }
    return hr;
}
