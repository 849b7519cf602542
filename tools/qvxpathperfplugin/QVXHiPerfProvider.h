// The high-performance provider of "Win32_OstrelPerf": one instance per path
// of the disk the counter cache watches, keyed by Name (the path slot index
// as decimal text), with the six counters.  WMI may call it from any thread
// ("Both"); every value comes from the counter cache.
#pragma once

#include "PathCounterCache.h"
#include "PerfRefresher.h"

#include <atlbase.h>
#include <atlcom.h>
#include <wbemprov.h>

#include <memory>

// The provider's class id, AppID and type library, and their registry text.
#define QVX_CLSID_TEXT "{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}"
#define QVX_APPID_TEXT "{D00E4774-B7D7-4CA7-A186-34F35A685217}"
#define QVX_LIBID_TEXT "{4170B1D7-73DA-48B6-9774-514A8E208149}"
DEFINE_GUID(CLSID_QvxdsmHiPerfProvider, 0xBD750ECB, 0x8BE3, 0x4F23, 0x8D, 0x40, 0x3A, 0x40, 0x3C, 0xF8, 0xD7,
            0xA6);
DEFINE_GUID(LIBID_qvxpathperfpluginLib, 0x4170B1D7, 0x73DA, 0x48B6, 0x97, 0x74, 0x51, 0x4A, 0x8E, 0x20, 0x81,
            0x49);

// The class the provider serves.
extern const WCHAR g_wszPerfClassName[];

// The class script, run with the module's replacements (MODULE the library).
extern const char g_szClassScript[];

// The process's counter cache while any provider object lives; made by the
// first Initialize, released with the last provider.
std::shared_ptr<CPathCounterCache> CurrentCounterCache();
// Lets go of the process's counter cache (the module's unload), stopping its
// collector once nothing else holds it.
void ReleaseCounterCache();

class CQVXHiPerfProvider : public IWbemProviderInit,
                           public IWbemHiPerfProvider,
                           public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CQVXHiPerfProvider, &CLSID_QvxdsmHiPerfProvider> {
public:
    CQVXHiPerfProvider();
    // Releases the class object; the last provider of the process releases
    // the counter cache too, which stops its collector.
    virtual ~CQVXHiPerfProvider();

    DECLARE_REGISTRY_SCRIPT(g_szClassScript)

    BEGIN_COM_MAP(CQVXHiPerfProvider)
    COM_INTERFACE_ENTRY(IWbemProviderInit)
    COM_INTERFACE_ENTRY(IWbemHiPerfProvider)
    END_COM_MAP()

    // IWbemProviderInit
    STDMETHOD(Initialize)
    (LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale, IWbemServices* pNamespace,
     IWbemContext* pCtx, IWbemProviderInitSink* pInitSink) override;

    // IWbemHiPerfProvider
    STDMETHOD(QueryInstances)
    (IWbemServices* pNamespace, WCHAR* wszClass, long lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pSink) override;
    STDMETHOD(CreateRefresher)(IWbemServices* pNamespace, long lFlags, IWbemRefresher** ppRefresher) override;
    STDMETHOD(CreateRefreshableObject)
    (IWbemServices* pNamespace, IWbemObjectAccess* pTemplate, IWbemRefresher* pRefresher, long lFlags,
     IWbemContext* pContext, IWbemObjectAccess** ppRefreshable, long* plId) override;
    STDMETHOD(StopRefreshing)(IWbemRefresher* pRefresher, long lId, long lFlags) override;
    STDMETHOD(CreateRefreshableEnum)
    (IWbemServices* pNamespace, LPCWSTR wszClass, IWbemRefresher* pRefresher, long lFlags,
     IWbemContext* pContext, IWbemHiPerfEnum* pHiPerfEnum, long* plId) override;
    STDMETHOD(GetObjects)
    (IWbemServices* pNamespace, long lNumObjects, IWbemObjectAccess** apObj, long lFlags,
     IWbemContext* pContext) override;

private:
    // The refresher a caller hands back, when it is one of this module's.
    static CPerfRefresher* OwnRefresher(IWbemRefresher* pRefresher);

    IWbemClassObject* m_pClass = nullptr; // "Win32_OstrelPerf"; set by Initialize, guarded by Lock()
};
