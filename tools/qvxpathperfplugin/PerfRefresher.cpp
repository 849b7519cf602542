// The provider's refresher: see PerfRefresher.h.
#include "PerfRefresher.h"

#include "QVXHiPerfProvider.h"

#include <new>

// Keeps one set of WMI instances, one per path, and rewrites their counters in place, so holders
// of an instance see new values after a Refresh without another query. FillInstances has to run
// first, because AddObject and AddEnum hand out only the instances it made. The values come from
// the cache given at construction. One mutex covers instances, records and enumerators, so adding,
// removing and refreshing exclude one another.
std::atomic<LONG> g_lNextRefreshableId{PERF_FIRST_OBJECT_ID};

CPerfRefresher::CPerfRefresher(CQVXHiPerfProvider* pProvider, std::shared_ptr<CPathCounterCache> pCache)
    : m_pProvider(pProvider), m_pCache(std::move(pCache)) {
    // The provider has two COM bases, each with an AddRef, so the cast names one; the destructor
    // releases through the same base.
    static_cast<IWbemHiPerfProvider*>(m_pProvider)->AddRef();
}

CPerfRefresher::~CPerfRefresher() {
    for (RefreshableRecord*& record : m_apRecords) {
        delete record;
        record = nullptr;
    }
    for (IWbemObjectAccess*& instance : m_apInstances) {
        if (instance != nullptr)
            instance->Release();
        instance = nullptr;
    }
    for (IWbemHiPerfEnum*& perfEnum : m_apEnums) {
        if (perfEnum != nullptr)
            perfEnum->Release();
        perfEnum = nullptr;
    }
    // Comes last because it may destroy the process's last provider. This refresher's own share of
    // the cache, m_pCache, is dropped only after this body ends.
    static_cast<IWbemHiPerfProvider*>(m_pProvider)->Release();
}

STDMETHODIMP CPerfRefresher::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemRefresher)) {
        *ppv = static_cast<IWbemRefresher*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CPerfRefresher::AddRef() {
    return static_cast<ULONG>(++m_lRef);
}

STDMETHODIMP_(ULONG) CPerfRefresher::Release() {
    const LONG count = --m_lRef;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

STDMETHODIMP CPerfRefresher::Refresh(long /*lFlags*/) {
    std::lock_guard<std::mutex> guard(m_lock);
    HRESULT hr = WBEM_S_NO_ERROR;
    if (m_pCache == nullptr)
        return hr;
    for (LONG i = 0; i < m_lInstances; ++i) {
        if (m_apInstances[i] == nullptr)
            continue;
        hr = m_pCache->FillInstance(m_apInstances[i]);
        // Instances before i already hold new counters; i and those after it may keep earlier
        // ones.
        if (FAILED(hr))
            break;
    }
    return hr;
}

void CPerfRefresher::FillInstances(IWbemClassObject* pClass) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (pClass == nullptr || m_pCache == nullptr)
        return;
    // Read once, so the set of instances stays fixed for the refresher's life, whatever the path
    // count becomes later.
    LONG count = g_lPathCount.load();
    if (count > PERF_MAX_PATHS)
        count = PERF_MAX_PATHS;
    for (LONG i = 0; i < count; ++i) {
        IWbemClassObject* spawned = nullptr;
        if (FAILED(pClass->SpawnInstance(0, &spawned)))
            return;
        IWbemObjectAccess* access = nullptr;
        const HRESULT hr = spawned->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&access));
        // QueryInterface took its own reference, so the spawned one is dropped before the result
        // is tested, on either outcome.
        spawned->Release();
        if (FAILED(hr))
            return;
        // The key goes in before the fill, since FillInstance finds the slot by reading Name back.
        WritePathKey(access, i);
        if (FAILED(m_pCache->FillInstance(access))) {
            access->Release();
            return;
        }
        // The reference in access passes to the array. A failure at path 3 leaves instances 0 to 2
        // and a count of 3, so there are no gaps below the count.
        m_apInstances[i] = access;
        m_lInstances = i + 1;
    }
}

HRESULT CPerfRefresher::AddObject(IWbemObjectAccess* pTemplate, IWbemObjectAccess** ppRefreshable,
                                  long* plId) {
    if (pTemplate == nullptr || ppRefreshable == nullptr || plId == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    LONG index = 0;
    const HRESULT read = ReadPathIndex(pTemplate, &index);
    if (FAILED(read))
        return read;
    std::lock_guard<std::mutex> guard(m_lock);
    if (index < 0 || index >= m_lInstances || m_apInstances[index] == nullptr)
        return WBEM_E_NOT_FOUND;
    for (RefreshableRecord*& record : m_apRecords) {
        if (record != nullptr)
            continue;
        record = new (std::nothrow) RefreshableRecord{0, index};
        if (record == nullptr)
            return WBEM_E_OUT_OF_MEMORY;
        // Drawn only after the allocation succeeded, so a failed one uses up no id.
        record->m_lId = g_lNextRefreshableId.fetch_add(1);
        // The caller gets its own reference to the shared instance; two requests for one path
        // return the same pointer under different ids.
        m_apInstances[index]->AddRef();
        *ppRefreshable = m_apInstances[index];
        *plId = record->m_lId;
        return WBEM_S_NO_ERROR;
    }
    return WBEM_E_OUT_OF_MEMORY;
}

// Frees only the record. The instance stays in the array and is still refreshed, because other
// records and enumerators may share it.
HRESULT CPerfRefresher::RemoveObject(long lId) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (RefreshableRecord*& record : m_apRecords) {
        if (record != nullptr && record->m_lId == lId) {
            delete record;
            record = nullptr;
            return WBEM_S_NO_ERROR;
        }
    }
    return WBEM_E_NOT_FOUND;
}

HRESULT CPerfRefresher::AddEnum(IWbemHiPerfEnum* pEnum, long* plId) {
    if (pEnum == nullptr || plId == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(m_lock);
    for (int slot = 0; slot < PERF_MAX_ENUMS; ++slot) {
        if (m_apEnums[slot] != nullptr)
            continue;
        long ids[PERF_MAX_PATHS];
        for (LONG i = 0; i < m_lInstances; ++i)
            ids[i] = i;
        // The slot is taken only after this succeeds, so a failure leaves it free. Each instance's
        // id in the enumerator is its path index.
        const HRESULT hr = pEnum->AddObjects(0, static_cast<ULONG>(m_lInstances), ids, m_apInstances);
        if (FAILED(hr))
            return hr;
        pEnum->AddRef();
        m_apEnums[slot] = pEnum;
        *plId = slot;
        return WBEM_S_NO_ERROR;
    }
    return WBEM_E_FAILED;
}

HRESULT CPerfRefresher::RemoveEnum(long lId) {
    if (lId < 0 || lId >= PERF_MAX_ENUMS)
        return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_apEnums[lId] == nullptr)
        return WBEM_E_FAILED;
    m_apEnums[lId]->Release();
    // The slot can be taken again, so enumerator ids are reused, unlike object ids.
    m_apEnums[lId] = nullptr;
    return WBEM_S_NO_ERROR;
}
