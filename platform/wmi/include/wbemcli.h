// WMI as a client sees it on this machine: the locator, namespaces, class
// and instance objects, enumerators, sinks and the client refresher, with
// their result codes, CIM types and flags.
//
// Differences a program can see
//   - Everything runs in process (no service): CLSID_WbemLocator and
//     CLSID_WbemRefresher are classes built into libostrelcom.
//   - Namespaces are root\wmi and root\cimv2 only; queries are
//     "SELECT * FROM CLASS" only (WQL). A method no program here uses
//     answers WBEM_E_NOT_SUPPORTED, never a silent success.
//   - Interfaces are abstract C++ classes with their methods in WMI's
//     published slot order; strings are UTF-16 (WCHAR is char16_t).
#pragma once

#include <objbase.h>
#include <oleauto.h>

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

typedef enum tag_WBEMSTATUS {
    // Three names share the value 0, so a switch cannot have a separate case for two of them, and
    // a result of 0 does not say which was meant.
    WBEM_NO_ERROR = 0,
    WBEM_S_NO_ERROR = 0,
    WBEM_S_SAME = 0,
    // Positive, so SUCCEEDED accepts it just as it accepts 0. A caller that must tell a short
    // answer from a full one has to compare the value itself.
    WBEM_S_FALSE = 1,
    // The 0x4000x results have the top bit clear and 4 in the upper half (0x40001 >> 16 is 4).
    // They pass SUCCEEDED although something noteworthy happened.
    WBEM_S_ALREADY_EXISTS = 0x40001,
    WBEM_S_RESET_TO_DEFAULT = 0x40002,
    WBEM_S_DIFFERENT = 0x40003,
    WBEM_S_TIMEDOUT = 0x40004,
    WBEM_S_NO_MORE_DATA = 0x40005,
    WBEM_S_OPERATION_CANCELLED = 0x40006,
    WBEM_S_PENDING = 0x40007,
    WBEM_S_DUPLICATE_OBJECTS = 0x40008,
    WBEM_S_ACCESS_DENIED = 0x40009,
    // The value is hexadecimal 0x10, not the one after 0x40009: 0x4000A to 0x4000F have no name
    // here, so the success codes are not a dense range.
    WBEM_S_PARTIAL_RESULTS = 0x40010,
    // The literal 0x80041001 is too large for a 32-bit int and would be unsigned. The cast gives
    // -2147217407, the negative value that FAILED looks for and that a signed HRESULT compares
    // equal to.
    WBEM_E_FAILED = (int)0x80041001,
    // The repository functions use this code and WBEM_E_INVALID_CLASS for the same state:
    // UndefineClass gives this one for an undefined class, LookupClass the other. A caller of both
    // has to check for both.
    WBEM_E_NOT_FOUND = (int)0x80041002,
    WBEM_E_ACCESS_DENIED = (int)0x80041003,
    WBEM_E_PROVIDER_FAILURE = (int)0x80041004,
    WBEM_E_TYPE_MISMATCH = (int)0x80041005,
    WBEM_E_OUT_OF_MEMORY = (int)0x80041006,
    WBEM_E_INVALID_CONTEXT = (int)0x80041007,
    WBEM_E_INVALID_PARAMETER = (int)0x80041008,
    WBEM_E_NOT_AVAILABLE = (int)0x80041009,
    WBEM_E_CRITICAL_ERROR = (int)0x8004100A,
    WBEM_E_INVALID_STREAM = (int)0x8004100B,
    WBEM_E_NOT_SUPPORTED = (int)0x8004100C,
    WBEM_E_INVALID_SUPERCLASS = (int)0x8004100D,
    WBEM_E_INVALID_NAMESPACE = (int)0x8004100E,
    WBEM_E_INVALID_OBJECT = (int)0x8004100F,
    // Follows 0x8004100F directly, since the codes count in hexadecimal.
    WBEM_E_INVALID_CLASS = (int)0x80041010,
    WBEM_E_PROVIDER_NOT_FOUND = (int)0x80041011,
    WBEM_E_INVALID_PROVIDER_REGISTRATION = (int)0x80041012,
    WBEM_E_PROVIDER_LOAD_FAILURE = (int)0x80041013,
    WBEM_E_INITIALIZATION_FAILURE = (int)0x80041014,
    WBEM_E_TRANSPORT_FAILURE = (int)0x80041015,
    WBEM_E_INVALID_OPERATION = (int)0x80041016,
    WBEM_E_INVALID_QUERY = (int)0x80041017,
    WBEM_E_INVALID_QUERY_TYPE = (int)0x80041018,
    WBEM_E_ALREADY_EXISTS = (int)0x80041019,
    WBEM_E_OVERRIDE_NOT_ALLOWED = (int)0x8004101A,
    WBEM_E_PROPAGATED_QUALIFIER = (int)0x8004101B,
    WBEM_E_PROPAGATED_PROPERTY = (int)0x8004101C,
    WBEM_E_UNEXPECTED = (int)0x8004101D,
    WBEM_E_ILLEGAL_OPERATION = (int)0x8004101E,
    WBEM_E_CANNOT_BE_KEY = (int)0x8004101F,
    WBEM_E_INCOMPLETE_CLASS = (int)0x80041020,
    WBEM_E_INVALID_SYNTAX = (int)0x80041021,
    WBEM_E_NONDECORATED_OBJECT = (int)0x80041022,
    WBEM_E_READ_ONLY = (int)0x80041023,
    WBEM_E_PROVIDER_NOT_CAPABLE = (int)0x80041024,
    WBEM_E_CLASS_HAS_CHILDREN = (int)0x80041025,
    WBEM_E_CLASS_HAS_INSTANCES = (int)0x80041026,
    WBEM_E_QUERY_NOT_IMPLEMENTED = (int)0x80041027,
    WBEM_E_ILLEGAL_NULL = (int)0x80041028,
    WBEM_E_INVALID_QUALIFIER_TYPE = (int)0x80041029,
    WBEM_E_INVALID_PROPERTY_TYPE = (int)0x8004102A,
    WBEM_E_VALUE_OUT_OF_RANGE = (int)0x8004102B,
    WBEM_E_CANNOT_BE_SINGLETON = (int)0x8004102C,
    WBEM_E_INVALID_CIM_TYPE = (int)0x8004102D,
    WBEM_E_INVALID_METHOD = (int)0x8004102E,
    WBEM_E_INVALID_METHOD_PARAMETERS = (int)0x8004102F,
    WBEM_E_SYSTEM_PROPERTY = (int)0x80041030,
    WBEM_E_INVALID_PROPERTY = (int)0x80041031,
    WBEM_E_CALL_CANCELLED = (int)0x80041032,
    WBEM_E_SHUTTING_DOWN = (int)0x80041033,
    WBEM_E_PROPAGATED_METHOD = (int)0x80041034,
    WBEM_E_UNSUPPORTED_PARAMETER = (int)0x80041035,
    WBEM_E_MISSING_PARAMETER_ID = (int)0x80041036,
    WBEM_E_INVALID_PARAMETER_ID = (int)0x80041037,
    WBEM_E_NONCONSECUTIVE_PARAMETER_IDS = (int)0x80041038,
    WBEM_E_PARAMETER_ID_ON_RETVAL = (int)0x80041039,
    WBEM_E_INVALID_OBJECT_PATH = (int)0x8004103A,
    WBEM_E_OUT_OF_DISK_SPACE = (int)0x8004103B,
    WBEM_E_BUFFER_TOO_SMALL = (int)0x8004103C,
    // The error codes run without a gap from 0x80041001 to this one, 0x3D or 61 codes in all. The
    // values are WMI's published ones, so none may be renumbered.
    WBEM_E_UNSUPPORTED_PUT_EXTENSION = (int)0x8004103D,
} WBEMSTATUS;

// ---------------------------------------------------------------------------
// CIM types
// ---------------------------------------------------------------------------

typedef long CIMTYPE;

// A property's type is one of the base numbers, with CIM_FLAG_ARRAY added for an array: uint8[] is
// 0x11 | 0x2000 = 0x2011 (8209). Such a sum is no enumerator, which is why types are passed as the
// long CIMTYPE. Mask the flag out before comparing with a base type.
typedef enum tag_CIMTYPE_ENUMERATION {
    // Means "not a type", and is what CimTypeFromName gives for an unknown name. It differs from
    // CIM_EMPTY, the 0 that a PropertyDef starts with before its type is set.
    CIM_ILLEGAL = 0xfff,
    CIM_EMPTY = 0,
    // From here to CIM_STRING the numbers equal those of the automation VARTYPEs (VT_I1 is 16,
    // VT_BSTR is 8). A VARIANT need not carry the same number, though: by WMI's convention a
    // uint64 travels as a string and a uint32 as VT_I4, so look at the VARIANT's own vt.
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_REAL32 = 4,
    CIM_REAL64 = 5,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    // The values 101 to 103 have no VARTYPE of the same number. They are also missing from the
    // type words of a definition file, so a class defined there cannot have such a property.
    CIM_DATETIME = 101,
    CIM_REFERENCE = 102,
    CIM_CHAR16 = 103,
    // Equals VT_UNKNOWN, as an embedded object is carried as an interface pointer. The number does
    // not say which class the object has; PropertyDef keeps that in objectClass.
    CIM_OBJECT = 13,
    // Equals VT_ARRAY. The bit lies above every base number, the largest being 0xfff, so adding it
    // never changes the element type.
    CIM_FLAG_ARRAY = 0x2000,
} CIMTYPE_ENUMERATION;

// ---------------------------------------------------------------------------
// Flags
// ---------------------------------------------------------------------------

typedef enum tag_WBEM_GENERIC_FLAG_TYPE {
    // Flags reach the methods as a plain long, so the compiler cannot tell this enum from the
    // others. The same 0x10 means WBEM_FLAG_LOCAL_ONLY to GetNames.
    WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
    // The names with value 0 state a default and have no bit to test: flags & 0 is 0 for every
    // input. Check that the opposite flag is absent instead, here WBEM_FLAG_RETURN_IMMEDIATELY.
    WBEM_FLAG_RETURN_WBEM_COMPLETE = 0,
    WBEM_FLAG_BIDIRECTIONAL = 0,
    // Usually joined with WBEM_FLAG_RETURN_IMMEDIATELY for a query: 0x20 | 0x10 = 0x30. In WMI
    // such an enumerator can be read once and not rewound.
    WBEM_FLAG_FORWARD_ONLY = 0x20,
    WBEM_FLAG_NO_ERROR_OBJECT = 0x40,
    WBEM_FLAG_RETURN_ERROR_OBJECT = 0,
    WBEM_FLAG_SEND_STATUS = 0x80,
    WBEM_FLAG_DONT_SEND_STATUS = 0,
    WBEM_FLAG_ENSURE_LOCATABLE = 0x100,
    WBEM_FLAG_DIRECT_READ = 0x200,
    WBEM_FLAG_SEND_ONLY_SELECTED = 0,
    WBEM_RETURN_WHEN_COMPLETE = 0,
    WBEM_RETURN_IMMEDIATELY = 0x10,
    // Covers bits 12 to 16. The next flag, 0x20000, is bit 17, the first one above the mask.
    WBEM_MASK_RESERVED_FLAGS = 0x1f000,
    WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000,
    WBEM_FLAG_STRONG_VALIDATION = 0x100000,
} WBEM_GENERIC_FLAG_TYPE;

// Bits for the lSecurityFlags of ConnectServer. They reuse numbers of the generic flags (0x40 is
// also WBEM_FLAG_NO_ERROR_OBJECT), so they make sense in that call only.
typedef enum tag_WBEM_CONNECT_OPTIONS {
    WBEM_FLAG_CONNECT_REPOSITORY_ONLY = 0x40,
    WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80,
    WBEM_FLAG_CONNECT_PROVIDERS = 0x100,
} WBEM_CONNECT_OPTIONS;

// Get, Put, GetNames, BeginEnumeration.
typedef enum tag_WBEM_CONDITION_FLAG_TYPE {
    WBEM_FLAG_ALWAYS = 0,
    WBEM_FLAG_ONLY_IF_TRUE = 0x1,
    WBEM_FLAG_ONLY_IF_FALSE = 0x2,
    // Both low bits together, not a bit of its own. Testing flags & WBEM_FLAG_ONLY_IF_TRUE would
    // therefore also accept this value; mask with WBEM_MASK_PRIMARY_CONDITION and compare.
    WBEM_FLAG_ONLY_IF_IDENTICAL = 0x3,
    WBEM_MASK_PRIMARY_CONDITION = 0x3,
    // This flag and WBEM_FLAG_REFS_ONLY lie outside all three masks, so they are true single bits
    // that can be tested with & and added to an origin.
    WBEM_FLAG_KEYS_ONLY = 0x4,
    WBEM_FLAG_REFS_ONLY = 0x8,
    // The origins up to WBEM_FLAG_NONSYSTEM_ONLY are numbers in a three-bit field, not separate
    // flags. Joining LOCAL_ONLY and PROPAGATED_ONLY gives 0x10 | 0x20 = 0x30, which is SYSTEM_ONLY
    // and not "both".
    WBEM_FLAG_LOCAL_ONLY = 0x10,
    WBEM_FLAG_PROPAGATED_ONLY = 0x20,
    WBEM_FLAG_SYSTEM_ONLY = 0x30,
    WBEM_FLAG_NONSYSTEM_ONLY = 0x40,
    // Cuts the origin out of the flags. For WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_NONSYSTEM_ONLY, 0x44 &
    // 0x70 is 0x40, to be compared with the origins above.
    WBEM_MASK_CONDITION_ORIGIN = 0x70,
    WBEM_FLAG_CLASS_OVERRIDES_ONLY = 0x100,
    WBEM_FLAG_CLASS_LOCAL_AND_OVERRIDES = 0x200,
    // Covers the two class conditions, 0x100 and 0x200, apart from the origin and the primary
    // condition.
    WBEM_MASK_CLASS_CONDITION = 0x300,
} WBEM_CONDITION_FLAG_TYPE;

// What Get and Next report through plFlavor. The numbers are not those of the condition flags:
// 0x40 here marks a system property, while 0x40 as a condition asks for the properties that are
// not system ones.
typedef enum tag_WBEM_FLAVOR_TYPE {
    // Being 0, it can be recognised only by masking: (flavor & WBEM_FLAVOR_MASK_ORIGIN) ==
    // WBEM_FLAVOR_ORIGIN_LOCAL.
    WBEM_FLAVOR_ORIGIN_LOCAL = 0,
    WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20,
    WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40,
    WBEM_FLAVOR_MASK_ORIGIN = 0x60,
} WBEM_FLAVOR_TYPE;

// IWbemObjectSink::SetStatus.
typedef enum tag_WBEM_STATUS_TYPE {
    // The end of a call is the value 0, so a sink has to compare lFlags for equality. An & test
    // would never see the end.
    WBEM_STATUS_COMPLETE = 0,
    WBEM_STATUS_REQUIREMENTS = 1,
    WBEM_STATUS_PROGRESS = 2,
} WBEM_STATUS_TYPE;

// IEnumWbemClassObject::Next time-outs, in milliseconds.
typedef enum tag_WBEM_TIMEOUT_TYPE {
    WBEM_NO_WAIT = 0,
    // The cast makes this -1, which stays -1 when widened to the long time-out of Next. Without
    // it, a 64-bit long would hold 4294967295, a finite wait of about 49.7 days.
    WBEM_INFINITE = (int)0xFFFFFFFF,
} WBEM_TIMEOUT_TYPE;

// For PutClass and PutInstance. The default 0 lets the call do either, while the two bits each
// rule one case out.
typedef enum tag_WBEM_CHANGE_FLAG_TYPE {
    WBEM_FLAG_CREATE_OR_UPDATE = 0,
    WBEM_FLAG_UPDATE_ONLY = 0x1,
    WBEM_FLAG_CREATE_ONLY = 0x2,
} WBEM_CHANGE_FLAG_TYPE;

// How far an enumeration follows derived classes. The full depth is the 0, so a caller who wants
// one level has to ask for it with WBEM_FLAG_SHALLOW.
typedef enum tag_WBEM_QUERY_FLAG_TYPE {
    WBEM_FLAG_DEEP = 0,
    WBEM_FLAG_SHALLOW = 1,
    WBEM_FLAG_PROTOTYPE = 2,
} WBEM_QUERY_FLAG_TYPE;

// For the lFlags of IWbemRefresher::Refresh. Reconnecting is the default, and the 1 switches it
// off.
typedef enum tag_WBEM_REFRESHER_FLAGS {
    WBEM_FLAG_REFRESH_AUTO_RECONNECT = 0,
    WBEM_FLAG_REFRESH_NO_AUTO_RECONNECT = 1,
} WBEM_REFRESHER_FLAGS;

// IWbemObjectAccess::Lock and Unlock take 0.
typedef enum tag_WBEM_LOCK_FLAG_TYPE {
    WBEM_FLAG_ALLOW_READ = 0x1,
} WBEM_LOCK_FLAG_TYPE;

// ---------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------

DEFINE_GUID(CLSID_WbemLocator, 0x4590f811, 0x1d3a, 0x11d0, 0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24);
// A CLSID names a class to create, an IID an interface to ask an object for. A client creates this
// class once and gets both IWbemRefresher and IWbemConfigureRefresher from the same object through
// QueryInterface, so that what it adds through one is refreshed through the other.
DEFINE_GUID(CLSID_WbemRefresher, 0xc71566f2, 0x561e, 0x11d1, 0xad, 0x87, 0x00, 0xc0, 0x4f, 0xd8, 0xfd, 0xff);
DEFINE_GUID(IID_IWbemLocator, 0xdc12a687, 0x737f, 0x11cf, 0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24);
DEFINE_GUID(IID_IWbemServices, 0x9556dc99, 0x828c, 0x11cf, 0xa3, 0x7e, 0x00, 0xaa, 0x00, 0x32, 0x40, 0xc7);
DEFINE_GUID(IID_IEnumWbemClassObject, 0x027947e1, 0xd731, 0x11ce, 0xa3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x01);
// Differs from IID_IWbemLocator in a single digit of the first field (0xdc12a681 against
// 0xdc12a687).
DEFINE_GUID(IID_IWbemClassObject, 0xdc12a681, 0x737f, 0x11cf, 0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24);
// Shares everything but the first field with IID_IWbemRefresher (0x49353c99) and
// IID_IWbemConfigureRefresher (0x49353c92). A mix-up compiles and shows only when QueryInterface
// is called.
DEFINE_GUID(IID_IWbemObjectAccess, 0x49353c9a, 0x516b, 0x11d1, 0xae, 0xa6, 0x00, 0xc0, 0x4f, 0xb6, 0x88,
            0x20);
DEFINE_GUID(IID_IWbemObjectSink, 0x7c857801, 0x7381, 0x11cf, 0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24);
DEFINE_GUID(IID_IWbemRefresher, 0x49353c99, 0x516b, 0x11d1, 0xae, 0xa6, 0x00, 0xc0, 0x4f, 0xb6, 0x88, 0x20);
DEFINE_GUID(IID_IWbemHiPerfEnum, 0x2705c288, 0x79ae, 0x11d2, 0xb3, 0x48, 0x00, 0x10, 0x5a, 0x1f, 0x81, 0x77);
DEFINE_GUID(IID_IWbemConfigureRefresher, 0x49353c92, 0x516b, 0x11d1, 0xae, 0xa6, 0x00, 0xc0, 0x4f, 0xb6, 0x88,
            0x20);
DEFINE_GUID(IID_IWbemContext, 0x44aca674, 0xe8fc, 0x11d0, 0xa0, 0x7c, 0x00, 0xc0, 0x4f, 0xb6, 0x88, 0x20);

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

struct IWbemQualifierSet; // never handed out here
// Declared but never defined, like IWbemQualifierSet: enough for the pointer parameters below,
// while a call through such a pointer does not compile.
struct IWbemCallResult;   // never handed out here
struct IWbemServices;
struct IWbemObjectSink;
struct IWbemHiPerfEnum;

// Named values passed along with a call; the calls here take NULL.
struct IWbemContext : public IUnknown {
    // The order of the virtual methods is the binary contract. The three of IUnknown come first,
    // so this is the fourth slot. Moving or inserting a method still compiles, but a caller built
    // before would then reach the wrong one.
    virtual HRESULT STDMETHODCALLTYPE Clone(IWbemContext** ppNewCopy) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNames(long lFlags, SAFEARRAY** pNames) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(long lFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Next(long lFlags, BSTR* pstrName, VARIANT* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR wszName, long lFlags, VARIANT* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR wszName, long lFlags, VARIANT* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteValue(LPCWSTR wszName, long lFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteAll() = 0;

protected:
    // Protected, so deleting through the interface pointer does not compile and Release remains
    // the way to let go. It is not virtual on purpose of layout: a virtual destructor would take
    // up slots in the method table and break the published order.
    ~IWbemContext() = default;
};
// Ties the type to its IID. All IIDs have one type, so the compiler does not notice a wrong pair;
// keep the two names in step.
OSTREL_DECLARE_IID(IWbemContext, IID_IWbemContext);

// A class or an instance.
struct IWbemClassObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
    // The VARIANT filled here belongs to the caller, who has to VariantClear it, as it may own a
    // string, an array or a reference. The flavor is read with the WBEM_FLAVOR_ values.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                                          long* plFlavor) = 0;
    // By WMI's convention Type counts when a property is created on a class. For an instance,
    // whose class already fixes the type, callers pass 0.
    virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
    // The caller owns the array and frees it with SafeArrayDestroy. WBEM_FLAG_ALWAYS |
    // WBEM_FLAG_NONSYSTEM_ONLY, which is 0x40, leaves out the system names that start with two
    // underscores.
    virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, long lFlags, VARIANT* pQualifierVal,
                                               SAFEARRAY** pNames) = 0;
    // The position is kept in the object, not handed to the caller, so two loops over the same
    // object disturb each other. Begin, Next until the end, then EndEnumeration.
    virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(long lEnumFlags) = 0;
    // WMI ends the loop with WBEM_S_NO_MORE_DATA, 0x40005, which is a success code. A loop that
    // runs while SUCCEEDED holds would not stop; compare with WBEM_S_NO_ERROR. Each name is a BSTR
    // for the caller to free.
    virtual HRESULT STDMETHODCALLTYPE Next(long lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                           long* plFlavor) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty,
                                                              IWbemQualifierSet** ppQualSet) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjectText(long lFlags, BSTR* pstrObjectText) = 0;
    virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(long lFlags, IWbemClassObject** ppNewClass) = 0;
    // The way from a class to data: a provider takes the class object, spawns an instance from it,
    // fills that with Put and passes it to a sink. The new object comes with a reference that the
    // caller releases.
    virtual HRESULT STDMETHODCALLTYPE SpawnInstance(long lFlags, IWbemClassObject** ppNewInstance) = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareTo(long lFlags, IWbemClassObject* pCompareTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
    virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) = 0;
    // The signatures are objects whose properties are the method's parameters. A caller spawns an
    // instance of the input one, fills it and hands it to ExecMethod as pInParams.
    virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, long lFlags,
                                                IWbemClassObject** ppInSignature,
                                                IWbemClassObject** ppOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, long lFlags, IWbemClassObject* pInSignature,
                                                IWbemClassObject* pOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(long lEnumFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE NextMethod(long lFlags, BSTR* pstrName,
                                                 IWbemClassObject** ppInSignature,
                                                 IWbemClassObject** ppOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod,
                                                            IWbemQualifierSet** ppQualSet) = 0;
    // The last of 24 methods, which with IUnknown's three make 27 slots. IWbemObjectAccess goes on
    // from there, so a method added here would shift all of its own.
    virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) = 0;

protected:
    ~IWbemClassObject() = default;
};
OSTREL_DECLARE_IID(IWbemClassObject, IID_IWbemClassObject);

// Fast access to an object's properties by handle (hi-perf providers and
// refreshers). A handle is the same for every object of a class. Strings
// are UTF-16 with their zero, sizes in bytes.
struct IWbemObjectAccess : public IWbemClassObject {
    // Looks a name up once; the loops then use the handle alone. The type that comes back decides
    // which of the calls below fits the property.
    virtual HRESULT STDMETHODCALLTYPE GetPropertyHandle(LPCWSTR wszPropertyName, CIMTYPE* pType,
                                                        long* plHandle) = 0;
    // The length is in bytes and counts a string's zero: "ab" is three UTF-16 units, so lNumBytes
    // is 6. Passing the number of characters would cut the text.
    virtual HRESULT STDMETHODCALLTYPE WritePropertyValue(long lHandle, long lNumBytes, const BYTE* aData) = 0;
    // When the buffer is too short, WMI answers WBEM_E_BUFFER_TOO_SMALL and puts the needed size
    // in plNumBytes, so a caller can enlarge it and read again.
    virtual HRESULT STDMETHODCALLTYPE ReadPropertyValue(long lHandle, long lBufferSize, long* plNumBytes,
                                                        BYTE* aData) = 0;
    // The DWORD and QWORD calls skip the size and buffer arguments, so the handle has to belong to
    // a property of that width. Other widths go through ReadPropertyValue.
    virtual HRESULT STDMETHODCALLTYPE ReadDWORD(long lHandle, DWORD* pdw) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteDWORD(long lHandle, DWORD dw) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReadQWORD(long lHandle, unsigned long long* pqw) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteQWORD(long lHandle, unsigned long long pw) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyInfoByHandle(long lHandle, BSTR* pstrName,
                                                              CIMTYPE* pType) = 0;
    // Every successful Lock needs its Unlock, on error paths too.
    virtual HRESULT STDMETHODCALLTYPE Lock(long lFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock(long lFlags) = 0;

protected:
    ~IWbemObjectAccess() = default;
};
OSTREL_DECLARE_IID(IWbemObjectAccess, IID_IWbemObjectAccess);

// Receives objects, then the call's end (SetStatus with WBEM_STATUS_COMPLETE).
struct IWbemObjectSink : public IUnknown {
    // Can arrive several times for one call, each time with lObjectCount pointers. Array and
    // objects are the sender's; a sink that keeps an object beyond this call has to AddRef it.
    virtual HRESULT STDMETHODCALLTYPE Indicate(long lObjectCount, IWbemClassObject** apObjArray) = 0;
    // hResult carries the outcome of the whole operation, since an asynchronous call's own return
    // value tells only whether it was started. strParam and pObjParam stay the sender's.
    virtual HRESULT STDMETHODCALLTYPE SetStatus(long lFlags, HRESULT hResult, BSTR strParam,
                                                IWbemClassObject* pObjParam) = 0;

protected:
    ~IWbemObjectSink() = default;
};
OSTREL_DECLARE_IID(IWbemObjectSink, IID_IWbemObjectSink);

// The objects of a query, forward only.
struct IEnumWbemClassObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    // apObjects needs room for uCount pointers, and the caller releases each one returned. With
    // uCount 10 and 3 objects left, WMI gives 3 and WBEM_S_FALSE; a time-out gives
    // WBEM_S_TIMEDOUT. Both are successes, so go by puReturned.
    virtual HRESULT STDMETHODCALLTYPE Next(long lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                           ULONG* puReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(long lTimeout, ULONG nCount) = 0;

protected:
    ~IEnumWbemClassObject() = default;
};
OSTREL_DECLARE_IID(IEnumWbemClassObject, IID_IEnumWbemClassObject);

// A namespace.
struct IWbemServices : public IUnknown {
    // const BSTR makes the pointer constant, not the text. A BSTR has its length stored in front,
    // so a plain string literal is no valid argument; allocate one with SysAllocString and free it
    // after the call.
    virtual HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, long lFlags, IWbemContext* pCtx,
                                                    IWbemServices** ppWorkingNamespace,
                                                    IWbemCallResult** ppResult) = 0;
    // The sink pointer identifies the call to cancel, so it has to be the one that was given to
    // the Async method.
    virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(long lFlags, IWbemObjectSink** ppResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, long lFlags, IWbemContext* pCtx,
                                                IWbemClassObject** ppObject,
                                                IWbemCallResult** ppCallResult) = 0;
    // The Async methods repeat the one before them with a sink in place of the out parameters:
    // results come through Indicate, the end through SetStatus.
    virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, long lFlags,
                                                     IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* pObject, long lFlags, IWbemContext* pCtx,
                                               IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* pObject, long lFlags,
                                                    IWbemContext* pCtx,
                                                    IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, long lFlags, IWbemContext* pCtx,
                                                  IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, long lFlags, IWbemContext* pCtx,
                                                       IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, long lFlags,
                                                      IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, long lFlags,
                                                           IWbemContext* pCtx,
                                                           IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, long lFlags, IWbemContext* pCtx,
                                                  IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* pInst, long lFlags,
                                                       IWbemContext* pCtx,
                                                       IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, long lFlags,
                                                     IWbemContext* pCtx, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, long lFlags,
                                                          IWbemContext* pCtx,
                                                          IWbemObjectSink* pResponseHandler) = 0;
    // strFilter is the name of the class whose instances are wanted, not a condition.
    // WBEM_FLAG_SHALLOW and WBEM_FLAG_DEEP apply here.
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, long lFlags,
                                                         IWbemContext* pCtx,
                                                         IEnumWbemClassObject** ppEnum) = 0;
    // WMI calls this on a provider, too, which implements the same interface. The provider then
    // sends its instances with Indicate and closes with SetStatus and WBEM_STATUS_COMPLETE;
    // without that the receiver cannot know that it has everything.
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, long lFlags,
                                                              IWbemContext* pCtx,
                                                              IWbemObjectSink* pResponseHandler) = 0;
    // The language comes first, "WQL", then the query. Both are BSTRs, so swapped arguments
    // compile.
    virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, long lFlags,
                                                IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                     long lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                                            long lFlags, IWbemContext* pCtx,
                                                            IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage,
                                                                 const BSTR strQuery, long lFlags,
                                                                 IWbemContext* pCtx,
                                                                 IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName,
                                                 long lFlags, IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                 IWbemClassObject** ppOutParams,
                                                 IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName,
                                                      long lFlags, IWbemContext* pCtx,
                                                      IWbemClassObject* pInParams,
                                                      IWbemObjectSink* pResponseHandler) = 0;

protected:
    ~IWbemServices() = default;
};
OSTREL_DECLARE_IID(IWbemServices, IID_IWbemServices);

// CLSID_WbemLocator's interface: connects to a namespace.
struct IWbemLocator : public IUnknown {
    // A client's first step: strNetworkResource names the namespace, and the IWbemServices that
    // comes back is used for everything after it and released at the end. In a C++ literal the
    // separator has to be doubled, as in u"root\\cimv2".
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                    const BSTR strPassword, const BSTR strLocale,
                                                    long lSecurityFlags, const BSTR strAuthority,
                                                    IWbemContext* pCtx, IWbemServices** ppNamespace) = 0;

protected:
    ~IWbemLocator() = default;
};
OSTREL_DECLARE_IID(IWbemLocator, IID_IWbemLocator);

// Brings up to date every object and enumerator added to it.
struct IWbemRefresher : public IUnknown {
    // Updates in place: the client keeps the objects it got when adding them, calls this and reads
    // new values from the same pointers and handles.
    virtual HRESULT STDMETHODCALLTYPE Refresh(long lFlags) = 0;

protected:
    ~IWbemRefresher() = default;
};
OSTREL_DECLARE_IID(IWbemRefresher, IID_IWbemRefresher);

// The instances of a refreshed enumeration: the provider fills it, the
// client reads it.
struct IWbemHiPerfEnum : public IUnknown {
    // apIds and apObj run in parallel, uNumObjects entries each. The provider picks the ids and
    // has to keep them distinct, because RemoveObjects finds an instance by its id alone.
    virtual HRESULT STDMETHODCALLTYPE AddObjects(long lFlags, ULONG uNumObjects, long* apIds,
                                                 IWbemObjectAccess** apObj) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveObjects(long lFlags, ULONG uNumObjects, long* apIds) = 0;
    // The number of instances can change with each refresh. The usual way is to ask with 0 first,
    // take the needed count from puReturned on WBEM_E_BUFFER_TOO_SMALL, then call again with an
    // array of that size. The caller releases each object.
    virtual HRESULT STDMETHODCALLTYPE GetObjects(long lFlags, ULONG uNumObjects, IWbemObjectAccess** apObj,
                                                 ULONG* puReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAll(long lFlags) = 0;

protected:
    ~IWbemHiPerfEnum() = default;
};
OSTREL_DECLARE_IID(IWbemHiPerfEnum, IID_IWbemHiPerfEnum);

// CLSID_WbemRefresher's second interface: what the refresher refreshes.
struct IWbemConfigureRefresher : public IUnknown {
    // The object to read after a refresh is the one returned in ppRefreshable. The id in plId is
    // needed for Remove.
    virtual HRESULT STDMETHODCALLTYPE AddObjectByPath(IWbemServices* pNamespace, LPCWSTR wszPath, long lFlags,
                                                      IWbemContext* pContext,
                                                      IWbemClassObject** ppRefreshable, long* plId) = 0;
    // The template only says which instance is meant. It is ppRefreshable that follows the
    // refreshes, not pTemplate.
    virtual HRESULT STDMETHODCALLTYPE AddObjectByTemplate(IWbemServices* pNamespace,
                                                          IWbemClassObject* pTemplate, long lFlags,
                                                          IWbemContext* pContext,
                                                          IWbemClassObject** ppRefreshable, long* plId) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddRefresher(IWbemRefresher* pRefresher, long lFlags, long* plId) = 0;
    // The id comes before the flags, the reverse of IWbemHiPerfEnum::RemoveObjects. Both are long,
    // so the compiler accepts them swapped.
    virtual HRESULT STDMETHODCALLTYPE Remove(long lId, long lFlags) = 0;
    // For a changing set of instances: the enumerator is obtained once, refilled by each Refresh
    // and then read with GetObjects, so Refresh has to come before the first read.
    virtual HRESULT STDMETHODCALLTYPE AddEnum(IWbemServices* pNamespace, LPCWSTR wszClassName, long lFlags,
                                              IWbemContext* pContext, IWbemHiPerfEnum** ppEnum,
                                              long* plId) = 0;

protected:
    ~IWbemConfigureRefresher() = default;
};
OSTREL_DECLARE_IID(IWbemConfigureRefresher, IID_IWbemConfigureRefresher);
