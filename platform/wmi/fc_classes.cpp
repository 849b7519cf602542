// The Fibre Channel classes (root\wmi), answered from a sysfs-shaped tree
// (fc_sysfs.h): the tree named by OSTREL_SYSFS, else the running machine's
// export of its HBAs, else the host's own /sys.  Linux gives every FC port a
// SCSI host of its own, so each class/fc_host/host<H> is one port instance
// and one adapter instance, both in increasing H, and the i-th port pairs
// with the i-th adapter.  The storage-management adapters are the iSCSI
// hosts.  A tree without those classes has no instances and is no error.
#include "fc_sysfs.h"
#include "wmi_internal.h"

#include <string>

namespace ostrelwmi {

namespace {

using fcsysfs::FcHost;
using fcsysfs::IscsiHost;

// Takes the array by reference, so the size is known at compile time and passing a plain pointer
// does not compile.
template <size_t N> constexpr size_t Count(const BuiltinProperty (&)[N]) {
    return N;
}

// The last entry has no trailing comma, so each use supplies its own. InstanceName is the entry
// whose third field is true; NewInstance fills both properties.
#define OSTREL_INSTANCE_PROPERTIES                                                                           \
    {u"InstanceName", CIM_STRING, true, nullptr}, {                                                          \
        u"Active", CIM_BOOLEAN, false, nullptr                                                               \
    }
// Shared by the two adapter tables. The names and types must agree with what PutAdapter puts,
// since it looks them up by text.
#define OSTREL_ADAPTER_TEXTS                                                                                 \
    {u"Manufacturer", CIM_STRING, false, nullptr}, {u"SerialNumber", CIM_STRING, false, nullptr},            \
        {u"Model", CIM_STRING, false, nullptr}, {u"ModelDescription", CIM_STRING, false, nullptr},           \
        {u"FirmwareVersion", CIM_STRING, false, nullptr}, {u"DriverVersion", CIM_STRING, false, nullptr},    \
        {u"DriverName", CIM_STRING, false, nullptr}, {                                                       \
        u"NumberOfPorts", CIM_UINT32, false, nullptr                                                         \
    }

// Property names here must match the strings used in PutPortAttributes, which fills an object of
// this class.
constexpr BuiltinProperty kPortResultsProperties[] = {
    {u"NodeWWN", CIM_UINT8 | CIM_FLAG_ARRAY, false, nullptr},
    {u"PortWWN", CIM_UINT8 | CIM_FLAG_ARRAY, false, nullptr},
    {u"PortFcId", CIM_UINT32, false, nullptr},
    {u"PortType", CIM_UINT32, false, nullptr},
    {u"PortSupportedClassofService", CIM_UINT32, false, nullptr},
    {u"PortSupportedSpeed", CIM_UINT32, false, nullptr},
    {u"PortSpeed", CIM_UINT32, false, nullptr},
    {u"PortMaxFrameSize", CIM_UINT32, false, nullptr},
    {u"FabricName", CIM_UINT8 | CIM_FLAG_ARRAY, false, nullptr},
    {u"NumberofDiscoveredPorts", CIM_UINT32, false, nullptr},
};
constexpr BuiltinProperty kPortProperties[] = {
    OSTREL_INSTANCE_PROPERTIES,
    {u"Attributes", CIM_OBJECT, false, u"MSFC_HBAPortAttributesResults"},
};
constexpr BuiltinProperty kFcAdapterProperties[] = {
    OSTREL_INSTANCE_PROPERTIES,
    {u"NodeWWN", CIM_UINT8 | CIM_FLAG_ARRAY, false, nullptr},
    OSTREL_ADAPTER_TEXTS,
};
constexpr BuiltinProperty kSmAdapterProperties[] = {
    OSTREL_INSTANCE_PROPERTIES,
    {u"UniqueAdapterId", CIM_UINT64, false, nullptr},
    OSTREL_ADAPTER_TEXTS,
};
#undef OSTREL_INSTANCE_PROPERTIES
#undef OSTREL_ADAPTER_TEXTS

// A world wide name as uint8[8]; a name the tree did not give stays NULL.
HRESULT PutWwn(IWbemClassObject* object, const char16_t* name, const std::optional<fcsysfs::Wwn>& wwn) {
    // Success is returned without a Put, so a missing name does not stop the caller from filling
    // the remaining properties.
    if (!wwn)
        return WBEM_S_NO_ERROR;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(wwn->size()));
    if (array == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
    HRESULT hr = S_OK;
    // The loop ends at the first element that fails, and hr then skips the Put below while the
    // array is still destroyed.
    for (LONG i = 0; i < static_cast<LONG>(wwn->size()) && SUCCEEDED(hr); ++i) {
        BYTE value = (*wwn)[static_cast<size_t>(i)];
        hr = SafeArrayPutElement(array, &i, &value);
    }
    if (SUCCEEDED(hr)) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY | VT_UI1;
        // The VARIANT only borrows the array. It is not cleared afterwards, because
        // SafeArrayDestroy below frees the array once on both the success and the failure path.
        v.parray = array;
        hr = object->Put(name, 0, &v, 0);
    }
    SafeArrayDestroy(array);
    return hr;
}

// A new instance of cls appended to *instances, with its key "host<H>" and Active set.
HRESULT NewInstance(IWbemClassObject* classObject, uint32_t host, std::vector<IWbemClassObject*>* instances,
                    IWbemClassObject** instance) {
    HRESULT hr = classObject->SpawnInstance(0, instance);
    if (FAILED(hr))
        return hr;
    // The instance joins the list before its properties are set, so the list holds it even if a
    // later put fails. The pointer handed back through instance is the same one, and the functions
    // here do not release it.
    instances->push_back(*instance);
    hr = PutString(*instance, u"InstanceName", ToUtf16("host" + std::to_string(host)));
    if (SUCCEEDED(hr))
        hr = PutBool(*instance, u"Active", true);
    return hr;
}

// Puts the texts in table order and stops putting at the first failure, whose code is returned. A
// text that the tree did not give arrives as an empty string and is still put, unlike a missing
// world wide name.
HRESULT PutAdapter(IWbemClassObject* instance, const fcsysfs::AdapterText& a) {
    struct Text {
        const char16_t* name;
        // A reference, not a copy: the table is valid only while a lives, which covers this call.
        const std::string& value;
    };
    const Text texts[] = {
        {u"Manufacturer", a.manufacturer},
        {u"SerialNumber", a.serialNumber},
        {u"Model", a.model},
        {u"ModelDescription", a.modelDescription},
        {u"FirmwareVersion", a.firmwareVersion},
        {u"DriverVersion", a.driverVersion},
        {u"DriverName", a.driverName},
    };
    HRESULT hr = WBEM_S_NO_ERROR;
    for (const Text& text : texts)
        if (SUCCEEDED(hr))
            hr = PutString(instance, text.name, ToUtf16(text.value));
    // A constant, because each host stands for a single port.
    if (SUCCEEDED(hr))
        hr = PutUnsigned(instance, u"NumberOfPorts", CIM_UINT32, 1);
    return hr;
}

// The port's attributes as an embedded MSFC_HBAPortAttributesResults.
HRESULT PutPortAttributes(IWbemClassObject* instance, const FcHost& h) {
    IWbemClassObject* resultsClass = nullptr;
    HRESULT hr = GetBuiltinClassObject(u"root\\wmi", u"MSFC_HBAPortAttributesResults", &resultsClass);
    if (FAILED(hr))
        return hr;
    IWbemClassObject* results = nullptr;
    hr = resultsClass->SpawnInstance(0, &results);
    // The class object is needed only for spawning, so it is released before hr is tested and
    // neither outcome leaks it.
    resultsClass->Release();
    if (FAILED(hr))
        return hr;
    struct Number {
        const char16_t* name;
        uint32_t value;
    };
    // Each number is put even when its file was missing. The parsers then give 0, or 1 for the
    // port type, so a client sees a value and not NULL.
    const Number numbers[] = {
        {u"PortFcId", h.portFcId},
        {u"PortType", h.portType},
        {u"PortSupportedClassofService", h.portSupportedClassofService},
        {u"PortSupportedSpeed", h.portSupportedSpeed},
        {u"PortSpeed", h.portSpeed},
        {u"PortMaxFrameSize", h.portMaxFrameSize},
        {u"NumberofDiscoveredPorts", h.numberofDiscoveredPorts},
    };
    // From here on there is no early return: each step runs only while hr is a success, so that
    // control reaches the Release of results at the end.
    hr = PutWwn(results, u"NodeWWN", h.nodeWwn);
    if (SUCCEEDED(hr))
        hr = PutWwn(results, u"PortWWN", h.portWwn);
    if (SUCCEEDED(hr))
        hr = PutWwn(results, u"FabricName", h.fabricName);
    for (const Number& number : numbers)
        if (SUCCEEDED(hr))
            hr = PutUnsigned(results, number.name, CIM_UINT32, number.value);
    if (SUCCEEDED(hr)) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UNKNOWN;
        // The VARIANT borrows this function's reference to results and is not cleared. The Release
        // below drops that reference whether or not the Put worked.
        v.punkVal = results;
        hr = instance->Put(u"Attributes", 0, &v, 0);
    }
    results->Release();
    return hr;
}

// One instance of the class per host, each filled by put.
template <class Host, class Put>
HRESULT MakeEach(const std::vector<Host>& hosts, IWbemClassObject* classObject,
                 std::vector<IWbemClassObject*>* instances, Put put) {
    // This is the result for an empty host list, so a tree without hosts succeeds with no
    // instances.
    HRESULT hr = WBEM_S_NO_ERROR;
    for (const Host& h : hosts) {
        IWbemClassObject* instance = nullptr;
        hr = NewInstance(classObject, h.hostNumber, instances, &instance);
        if (SUCCEEDED(hr))
            hr = put(instance, h);
        // The first failure ends the run. Instances appended so far, the failing one included,
        // stay in the list for the caller to deal with.
        if (FAILED(hr))
            break;
    }
    return hr;
}

HRESULT MakePorts(const BuiltinClass&, IWbemClassObject* classObject,
                  std::vector<IWbemClassObject*>* instances) {
    // The temporary Hosts lives until the whole expression ends, so the reference to its fc member
    // holds throughout MakeEach. Each maker reads the tree anew, so ports and adapters pair by
    // position only if the set of hosts did not change between the two queries.
    return MakeEach(fcsysfs::ReadHosts(fcsysfs::SysfsRoot()).fc, classObject, instances, PutPortAttributes);
}

// Walks the same fc list, in the same order, as MakePorts, and that is what lines up the i-th
// adapter with the i-th port.
HRESULT MakeFcAdapters(const BuiltinClass&, IWbemClassObject* classObject,
                       std::vector<IWbemClassObject*>* instances) {
    return MakeEach(fcsysfs::ReadHosts(fcsysfs::SysfsRoot()).fc, classObject, instances,
                    [](IWbemClassObject* instance, const FcHost& h) {
                        HRESULT hr = PutWwn(instance, u"NodeWWN", h.nodeWwn);
                        return SUCCEEDED(hr) ? PutAdapter(instance, h.adapter) : hr;
                    });
}

// Works from the iscsi list, so these instances are independent of the Fibre Channel ones. The
// adapter id goes first, and the texts are put only if that succeeded.
HRESULT MakeSmAdapters(const BuiltinClass&, IWbemClassObject* classObject,
                       std::vector<IWbemClassObject*>* instances) {
    return MakeEach(fcsysfs::ReadHosts(fcsysfs::SysfsRoot()).iscsi, classObject, instances,
                    [](IWbemClassObject* instance, const IscsiHost& h) {
                        HRESULT hr = PutUnsigned(instance, u"UniqueAdapterId", CIM_UINT64, h.uniqueAdapterId);
                        return SUCCEEDED(hr) ? PutAdapter(instance, h.adapter) : hr;
                    });
}

// Each row ties a class to its property table and the function that makes its instances.
// MSFC_HBAPortAttributesResults has no such function, because its objects exist only embedded in a
// port's Attributes.
constexpr BuiltinClass kFcClasses[] = {
    {u"root\\wmi", u"MSFC_FibrePortHBAAttributes", kPortProperties, Count(kPortProperties), MakePorts,
     nullptr},
    {u"root\\wmi", u"MSFC_FCAdapterHBAAttributes", kFcAdapterProperties, Count(kFcAdapterProperties),
     MakeFcAdapters, nullptr},
    {u"root\\wmi", u"MS_SM_AdapterInformationQuery", kSmAdapterProperties, Count(kSmAdapterProperties),
     MakeSmAdapters, nullptr},
    {u"root\\wmi", u"MSFC_HBAPortAttributesResults", kPortResultsProperties, Count(kPortResultsProperties),
     nullptr, nullptr},
};

} // namespace

// The count is taken from the array itself, so a row added to kFcClasses is included without
// further change.
const BuiltinProvider kFibreChannelProvider = {"fibre channel", kFcClasses,
                                               sizeof kFcClasses / sizeof kFcClasses[0]};

} // namespace ostrelwmi
