// WMI as a provider sees it: initialization, its sink, and the
// high-performance provider's interface. WMI (platform/wmi) calls them in
// process: a provider module is an in-process COM server named by the
// class's definition in the repository.
#pragma once

#include <wbemcli.h>

// What a provider's initialization answers through its sink.
typedef enum tag_WBEM_EXTRA_RETURN_CODES {
    // Codes with the top bit clear count as success under SUCCEEDED and FAILED, so the three
    // WBEM_S_ values below pass as success although they are not 0. A caller that has to tell them
    // apart must compare the value itself.
    WBEM_S_INITIALIZED = 0,
    WBEM_S_LIMITED_SERVICE = 0x43001,
    WBEM_S_INDIRECTLY_UPDATED = 0x43002,
    WBEM_S_SUBJECT_TO_SDS = 0x43003,
    // As an unsigned literal, 0x80043001 does not fit in an int. The cast makes it negative, which
    // is what FAILED tests for.
    WBEM_E_RETRY_LATER = (int)0x80043001,
    WBEM_E_RESOURCE_CONTENTION = (int)0x80043002,
} WBEM_EXTRA_RETURN_CODES;

typedef enum tag_WBEM_PROVIDER_FLAGS {
    WBEM_FLAG_OWNER_UPDATE = 0x10000,
} WBEM_PROVIDER_FLAGS;

// This id and the sink's differ in one digit of the first number, 0x1be41572 here and 0x1be41571
// there. Mixing them up makes QueryInterface answer for the wrong interface.
DEFINE_GUID(IID_IWbemProviderInit, 0x1be41572, 0x91dd, 0x11d1, 0xae, 0xb2, 0x00, 0xc0, 0x4f, 0xb6, 0x88,
            0x20);
DEFINE_GUID(IID_IWbemProviderInitSink, 0x1be41571, 0x91dd, 0x11d1, 0xae, 0xb2, 0x00, 0xc0, 0x4f, 0xb6, 0x88,
            0x20);
DEFINE_GUID(IID_IWbemHiPerfProvider, 0x49353c93, 0x516b, 0x11d1, 0xae, 0xa6, 0x00, 0xc0, 0x4f, 0xb6, 0x88,
            0x20);

// The provider's answer to Initialize: SetStatus(WBEM_S_INITIALIZED, 0)
// once it is ready.
struct IWbemProviderInitSink : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetStatus(LONG lStatus, LONG lFlags) = 0;

protected:
    // Protected and not virtual: deleting through an interface pointer does not compile, so
    // lifetime goes through Release, and the destructor adds no entry to the vtable.
    ~IWbemProviderInitSink() = default;
};
OSTREL_DECLARE_IID(IWbemProviderInitSink, IID_IWbemProviderInitSink);

struct IWbemProviderInit : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace,
                                                 LPWSTR wszLocale, IWbemServices* pNamespace,
                                                 IWbemContext* pCtx, IWbemProviderInitSink* pInitSink) = 0;

protected:
    ~IWbemProviderInit() = default;
};
OSTREL_DECLARE_IID(IWbemProviderInit, IID_IWbemProviderInit);

// The order of declaration is the binary contract. After IUnknown's three entries, QueryInstances
// is entry 3 and GetObjects entry 8, counted from 0, so a method moved or inserted here breaks
// modules built against the old order.
struct IWbemHiPerfProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInstances(IWbemServices* pNamespace, WCHAR* wszClass, long lFlags,
                                                     IWbemContext* pCtx, IWbemObjectSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateRefresher(IWbemServices* pNamespace, long lFlags,
                                                      IWbemRefresher** ppRefresher) = 0;
    // The id written to *plId is the one StopRefreshing later takes, together with the same
    // refresher.
    virtual HRESULT STDMETHODCALLTYPE CreateRefreshableObject(
        IWbemServices* pNamespace, IWbemObjectAccess* pTemplate, IWbemRefresher* pRefresher, long lFlags,
        IWbemContext* pContext, IWbemObjectAccess** ppRefreshable, long* plId) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopRefreshing(IWbemRefresher* pRefresher, long lId, long lFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateRefreshableEnum(IWbemServices* pNamespace, LPCWSTR wszClass,
                                                            IWbemRefresher* pRefresher, long lFlags,
                                                            IWbemContext* pContext,
                                                            IWbemHiPerfEnum* pHiPerfEnum, long* plId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjects(IWbemServices* pNamespace, long lNumObjects,
                                                 IWbemObjectAccess** apObj, long lFlags,
                                                 IWbemContext* pContext) = 0;

protected:
    ~IWbemHiPerfProvider() = default;
};
OSTREL_DECLARE_IID(IWbemHiPerfProvider, IID_IWbemHiPerfProvider);
