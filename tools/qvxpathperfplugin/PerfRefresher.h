// The provider's refresher: the instances of every path, made once and
// re-filled in place by Refresh, shared by the enumerators and refreshable
// objects handed out through it.  Ids 0 to 9 are enumerator slots, ids from
// 10 up refreshable objects (a process-wide counter), so StopRefreshing tells
// them apart by value.
#pragma once

#include "PathCounterCache.h"

#include <wbemprov.h>

#include <atomic>
#include <memory>
#include <mutex>

class CQVXHiPerfProvider;

constexpr int PERF_MAX_ENUMS = 10;
constexpr int PERF_MAX_OBJECTS = 128;
// The first refreshable-object id; enumerator ids lie below it.
constexpr LONG PERF_FIRST_OBJECT_ID = 10;

// The next refreshable-object id of the process, never reused.
extern std::atomic<LONG> g_lNextRefreshableId;

// One refreshable object of a refresher.
struct RefreshableRecord {
    LONG m_lId;        // from g_lNextRefreshableId
    LONG m_lPathIndex; // the refresher instance handed out
};

class CPerfRefresher : public IWbemRefresher {
public:
    // Holds the provider with a reference until destroyed; the cache is the
    // process's at this moment.
    CPerfRefresher(CQVXHiPerfProvider* pProvider, std::shared_ptr<CPathCounterCache> pCache);
    virtual ~CPerfRefresher();
    CPerfRefresher(const CPerfRefresher&) = delete;
    CPerfRefresher& operator=(const CPerfRefresher&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    // Fills every path's instance; the last result, stopping at the first
    // failure.
    STDMETHOD(Refresh)(long lFlags) override;

    // Makes instance i of every path i below the path count from the class;
    // the first failure ends the filling and leaves what was made.
    void FillInstances(IWbemClassObject* pClass);
    // Hands out the instance of the template's path as a new refreshable
    // object.  WBEM_E_NOT_FOUND when the refresher has no instance for it,
    // WBEM_E_OUT_OF_MEMORY when all 128 records are taken.
    HRESULT AddObject(IWbemObjectAccess* pTemplate, IWbemObjectAccess** ppRefreshable, long* plId);
    // WBEM_E_NOT_FOUND for an id of no record.
    HRESULT RemoveObject(long lId);
    // Puts the instances into the enumerator and keeps it in the first free
    // of the 10 slots, whose index is its id; WBEM_E_FAILED when none is free.
    HRESULT AddEnum(IWbemHiPerfEnum* pEnum, long* plId);
    // Releases the enumerator of slot lId; WBEM_E_FAILED for an empty slot.
    HRESULT RemoveEnum(long lId);

private:
    std::atomic<LONG> m_lRef{0};
    CQVXHiPerfProvider* const m_pProvider;
    const std::shared_ptr<CPathCounterCache> m_pCache;

    std::mutex m_lock;                                     // guards the slots; held by Refresh
    IWbemHiPerfEnum* m_apEnums[PERF_MAX_ENUMS] = {};       // guarded by m_lock
    RefreshableRecord* m_apRecords[PERF_MAX_OBJECTS] = {}; // guarded by m_lock
    IWbemObjectAccess* m_apInstances[PERF_MAX_PATHS] = {}; // guarded by m_lock; key i
    LONG m_lInstances = 0;                                 // instances made, from 0; guarded by m_lock
};
