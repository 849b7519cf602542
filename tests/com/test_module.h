// The small in-process server the COM tests build and load: one class in its
// object map, with an interface that tells the tests what the module sees.
#pragma once

#include <objbase.h>

// {6B1F04C2-3D8E-4F7A-9C15-2E8D0A4B7C31}
DEFINE_GUID(CLSID_ComTestThing, 0x6B1F04C2, 0x3D8E, 0x4F7A, 0x9C, 0x15, 0x2E, 0x8D, 0x0A, 0x4B, 0x7C, 0x31);
// {6B1F04C3-3D8E-4F7A-9C15-2E8D0A4B7C31}
DEFINE_GUID(IID_IComTestThing, 0x6B1F04C3, 0x3D8E, 0x4F7A, 0x9C, 0x15, 0x2E, 0x8D, 0x0A, 0x4B, 0x7C, 0x31);
// {6B1F04C4-3D8E-4F7A-9C15-2E8D0A4B7C31}
DEFINE_GUID(LIBID_ComTestLib, 0x6B1F04C4, 0x3D8E, 0x4F7A, 0x9C, 0x15, 0x2E, 0x8D, 0x0A, 0x4B, 0x7C, 0x31);
// A class id the module does not serve.
// {6B1F04C5-3D8E-4F7A-9C15-2E8D0A4B7C31}
DEFINE_GUID(CLSID_ComTestOther, 0x6B1F04C5, 0x3D8E, 0x4F7A, 0x9C, 0x15, 0x2E, 0x8D, 0x0A, 0x4B, 0x7C, 0x31);

#define COM_TEST_CLSID_TEXT "{6B1F04C2-3D8E-4F7A-9C15-2E8D0A4B7C31}"
#define COM_TEST_APPID_TEXT "{6B1F04C6-3D8E-4F7A-9C15-2E8D0A4B7C31}"
#define COM_TEST_LIBID_TEXT "{6B1F04C4-3D8E-4F7A-9C15-2E8D0A4B7C31}"

struct IComTestThing : public IUnknown {
    // How many objects of the class this load of the module has made, and
    // the address of a variable of the module (the same while it stays loaded).
    virtual HRESULT STDMETHODCALLTYPE Created(LONG* count, void** moduleVariable) = 0;
    // The module's lock count as DllCanUnloadNow sees it.
    virtual HRESULT STDMETHODCALLTYPE LockCount(LONG* count) = 0;

protected:
    ~IComTestThing() = default;
};
OSTREL_DECLARE_IID(IComTestThing, IID_IComTestThing);
