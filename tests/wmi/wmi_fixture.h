// WMI in the test's own process: COM initialized for the test, a machine
// root of the test's own (its registry keeps the repository), and helpers
// for namespaces, BSTRs and VARIANTs.
#pragma once

#include "simhost_process.h"

#include <objbase.h>
#include <oleauto.h>
#include <ostrelwmi.h>
#include <wbemidl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace wmitest {

// A BSTR for the length of a scope.
struct Bstr {
    explicit Bstr(const char16_t* text) : value(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return value; }
    BSTR value;
};

// A VARIANT cleared at the end of a scope.
struct Variant : VARIANT {
    Variant() { VariantInit(this); }
    ~Variant() { VariantClear(this); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// An interface pointer released at the end of a scope.
template <class T> struct Ptr {
    T* p = nullptr;
    Ptr() = default;
    explicit Ptr(T* q) : p(q) {}
    ~Ptr() { reset(); }
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    void reset() {
        if (p != nullptr)
            p->Release();
        p = nullptr;
    }
    T** operator&() {
        reset();
        return &p;
    }
    void** out() { return reinterpret_cast<void**>(&*this); }
    T* operator->() const { return p; }
    T* get() const { return p; }
};

class WmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<hosttest::TempRoot>();
        ::setenv("OSTREL_MACHINE", root_->path().c_str(), 1);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    void TearDown() override {
        CoUninitialize();
        root_.reset();
    }

    static HRESULT Connect(const char16_t* nameSpace, IWbemServices** services) {
        Ptr<IWbemLocator> locator;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      locator.out());
        if (FAILED(hr))
            return hr;
        Bstr name(nameSpace);
        return locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
    }

    static HRESULT Query(IWbemServices* services, const char16_t* query, IEnumWbemClassObject** results,
                         const char16_t* language = u"WQL") {
        Bstr lang(language);
        Bstr text(query);
        return services->ExecQuery(lang, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   results);
    }

    std::unique_ptr<hosttest::TempRoot> root_;
};

} // namespace wmitest
