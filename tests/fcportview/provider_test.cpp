// The Fibre Channel classes of the WMI stand-in over sysfs-shaped trees the
// tests write (OSTREL_SYSFS), queried in process as any WMI client queries
// them: instances, keys, every mapped value, NULLs and what bad files give.
#include "fc_tree.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Queries WMI classes through COM and compares the values as text. The fixture points OSTREL_SYSFS
// at a temporary tree, a test writes host files into it, and constructing an FcQuery then runs the
// whole query and copies the results into strings. Files must therefore be written before the
// FcQuery that should see them. Wide and Narrow convert unit by unit, which is right only for
// ASCII.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Takes the length instead of looking for a terminator, so a zero inside a BSTR is kept. A null
// BSTR has length 0 and gives an empty string.
std::string Narrow(const OLECHAR* text, size_t length) {
    return std::string(text, text + length);
}

// A property's value as text: NULL, a number, "text", {a, b}, or "object".
std::string Shown(const VARIANT& v) {
    // Both variant types give the same text, so a test cannot tell an empty value from a null one.
    if (v.vt == VT_NULL || v.vt == VT_EMPTY)
        return "NULL";
    // The quotes keep a string apart from a number: a BSTR holding 5 shows as "5" in quotes, a
    // VT_I4 as a bare 5. Expectations thus check the type as well as the value.
    if (v.vt == VT_BSTR)
        return "\"" + Narrow(v.bstrVal, SysStringLen(v.bstrVal)) + "\"";
    if (v.vt == VT_I4)
        return std::to_string(v.lVal);
    if (v.vt == VT_BOOL)
        return v.boolVal ? "TRUE" : "FALSE";
    if (v.vt == VT_UNKNOWN)
        return "object";
    if (v.vt == (VT_ARRAY | VT_UI1)) {
        // These starting bounds describe an empty range, so if the bounds cannot be read the loop
        // does not run and the text is {}.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(v.parray, 1, &lower);
        SafeArrayGetUBound(v.parray, 1, &upper);
        std::string text = "{";
        for (LONG i = lower; i <= upper; ++i) {
            BYTE b = 0;
            SafeArrayGetElement(v.parray, &i, &b);
            text += (i == lower ? "" : ", ") + std::to_string(b);
        }
        return text + "}";
    }
    // A type not handled above shows its number, so an unexpected variant type fails the
    // comparison and names itself in the message.
    return "vt " + std::to_string(v.vt);
}

// The instances of one class, each as its properties' texts by name; the
// embedded Attributes object's properties under "Attributes.NAME".
class FcQuery {
public:
    // Leaves the first failing HRESULT in result and instances empty, so tests check result before
    // they index. An early return still completes construction, so the destructor runs and
    // balances CoInitialize.
    explicit FcQuery(const std::string& className) {
        // A repeated call on the same thread returns S_FALSE, which SUCCEEDED accepts. Several
        // FcQuery objects can therefore live in one test, each undoing its own call.
        EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        IWbemLocator* locator = nullptr;
        result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator));
        if (FAILED(result))
            return;
        IWbemServices* services = nullptr;
        // The COM methods take BSTR parameters, which carry a length prefix, so a plain literal
        // will not do. The caller keeps ownership and frees them after the call.
        BSTR nameSpace = SysAllocString(u"root\\wmi");
        result = locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
        SysFreeString(nameSpace);
        locator->Release();
        if (FAILED(result))
            return;
        BSTR language = SysAllocString(u"WQL");
        BSTR query = SysAllocString(Wide("SELECT * FROM " + className).c_str());
        IEnumWbemClassObject* found = nullptr;
        result = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                     nullptr, &found);
        SysFreeString(language);
        SysFreeString(query);
        services->Release();
        if (FAILED(result))
            return;
        for (;;) {
            IWbemClassObject* object = nullptr;
            ULONG returned = 0;
            found->Next(WBEM_INFINITE, 1, &object, &returned);
            // The count ends the loop: one object is asked for at a time, and zero returned means
            // there are no more.
            if (returned == 0)
                break;
            // The values are copied to strings here, so nothing in instances depends on the object
            // once it is released.
            instances.push_back(Properties(object, ""));
            object->Release();
        }
        found->Release();
    }
    ~FcQuery() { CoUninitialize(); }

    // An unknown name gives a text that no value from Shown can equal, so the comparison fails and
    // names the property. An instance index past the end throws from at().
    std::string Get(size_t instance, const std::string& name) const {
        const auto& props = instances.at(instance);
        for (const auto& [n, text] : props)
            if (n == name)
                return text;
        return "(no property " + name + ")";
    }

    HRESULT result = S_OK;
    // Kept in the order the enumerator returns them; the tests rely on this when they expect host2
    // at index 0 and host5 at index 1.
    std::vector<std::vector<std::pair<std::string, std::string>>> instances;

private:
    // Calls itself for an embedded object with a longer prefix, so PortWWN inside Attributes is
    // stored as "Attributes.PortWWN" beside the outer properties.
    static std::vector<std::pair<std::string, std::string>> Properties(IWbemClassObject* object,
                                                                       const std::string& prefix) {
        std::vector<std::pair<std::string, std::string>> props;
        // One list serves the port, adapter and storage management classes. A name the object does
        // not have makes Get fail and is skipped, so a new property must be added here before a
        // test can look it up.
        const char* names[] = {"InstanceName",
                               "Active",
                               "Attributes",
                               "NodeWWN",
                               "PortWWN",
                               "FabricName",
                               "PortFcId",
                               "PortType",
                               "PortSupportedClassofService",
                               "PortSupportedSpeed",
                               "PortSpeed",
                               "PortMaxFrameSize",
                               "NumberofDiscoveredPorts",
                               "UniqueAdapterId",
                               "Manufacturer",
                               "SerialNumber",
                               "Model",
                               "ModelDescription",
                               "FirmwareVersion",
                               "DriverVersion",
                               "DriverName",
                               "NumberOfPorts"};
        for (const char* name : names) {
            VARIANT v;
            VariantInit(&v);
            if (FAILED(object->Get(Wide(name).c_str(), 0, &v, nullptr, nullptr)))
                continue;
            props.emplace_back(prefix + name, Shown(v));
            if (v.vt == VT_UNKNOWN && v.punkVal != nullptr) {
                IWbemClassObject* inner = nullptr;
                if (SUCCEEDED(
                        v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&inner)))) {
                    for (auto& p : Properties(inner, prefix + name + "."))
                        props.push_back(p);
                    // Releases only the reference that QueryInterface added. The variant holds its
                    // own, which VariantClear drops below along with any string or array.
                    inner->Release();
                }
            }
            VariantClear(&v);
        }
        return props;
    }
};

class FcProvider : public ::testing::Test {
protected:
    // Must be declared before sysfs_, whose initialiser reads the root. Destruction runs in
    // reverse, so the variable is restored before the folder is removed. GoogleTest builds a new
    // fixture for each test, so no test sees another's files.
    fctest::FakeTree tree_;
    fctest::ScopedEnv sysfs_{"OSTREL_SYSFS", tree_.root().c_str()};
};

TEST_F(FcProvider, TwoFcHostsGiveTwoPortsAndTwoAdaptersWithEveryValue) {
    tree_.AddFcHost(2, fctest::FcHostFiles{});
    fctest::FcHostFiles other;
    other.portName = "0x100000c0dd010203";
    other.portId = "0x010500";
    other.speed = "4 Gbit";
    other.supportedClasses = "Class 2, Class 3";
    other.portType = "LPort (private loop)";
    other.maxFrame = "2112 bytes";
    other.remotePorts = 1;
    tree_.AddFcHost(5, other);

    FcQuery ports("MSFC_FibrePortHBAAttributes");
    ASSERT_EQ(S_OK, ports.result);
    ASSERT_EQ(2u, ports.instances.size());
    EXPECT_EQ("\"host2\"", ports.Get(0, "InstanceName"));
    EXPECT_EQ("TRUE", ports.Get(0, "Active"));
    EXPECT_EQ("object", ports.Get(0, "Attributes"));
    // The name's hexadecimal digits are read in pairs: 21 is 33, 24 is 36, ff is 255 and 5a is 90.
    EXPECT_EQ("{33, 0, 0, 36, 255, 90, 1, 0}", ports.Get(0, "Attributes.PortWWN"));
    EXPECT_EQ("{32, 0, 0, 36, 255, 90, 1, 0}", ports.Get(0, "Attributes.NodeWWN"));
    EXPECT_EQ("{16, 0, 0, 5, 30, 15, 0, 1}", ports.Get(0, "Attributes.FabricName"));
    // The file's 0x010200 is 65536 + 512 = 66048.
    EXPECT_EQ("66048", ports.Get(0, "Attributes.PortFcId"));
    EXPECT_EQ("5", ports.Get(0, "Attributes.PortType"));
    EXPECT_EQ("16", ports.Get(0, "Attributes.PortSpeed"));
    // Supported speeds add up as bits. The single speeds checked here give 16 for 8 Gbit and 8 for
    // 4 Gbit, which leaves 2 for 2 Gbit: 16 + 8 + 2 = 26.
    EXPECT_EQ("26", ports.Get(0, "Attributes.PortSupportedSpeed"));
    EXPECT_EQ("8", ports.Get(0, "Attributes.PortSupportedClassofService"));
    EXPECT_EQ("2048", ports.Get(0, "Attributes.PortMaxFrameSize"));
    EXPECT_EQ("3", ports.Get(0, "Attributes.NumberofDiscoveredPorts"));
    EXPECT_EQ("\"host5\"", ports.Get(1, "InstanceName"));
    EXPECT_EQ("{16, 0, 0, 192, 221, 1, 2, 3}", ports.Get(1, "Attributes.PortWWN"));
    EXPECT_EQ("66816", ports.Get(1, "Attributes.PortFcId"));
    EXPECT_EQ("20", ports.Get(1, "Attributes.PortType"));
    EXPECT_EQ("8", ports.Get(1, "Attributes.PortSpeed"));
    // Class 3 alone gives 8 on the first host, and Class 2 adds 4.
    EXPECT_EQ("12", ports.Get(1, "Attributes.PortSupportedClassofService"));
    EXPECT_EQ("2112", ports.Get(1, "Attributes.PortMaxFrameSize"));
    // The remote ports of both hosts lie in one folder, so 3 and 1 come out right only if they are
    // counted by the host number in their names.
    EXPECT_EQ("1", ports.Get(1, "Attributes.NumberofDiscoveredPorts"));

    FcQuery adapters("MSFC_FCAdapterHBAAttributes");
    ASSERT_EQ(S_OK, adapters.result);
    ASSERT_EQ(2u, adapters.instances.size());
    EXPECT_EQ("\"host2\"", adapters.Get(0, "InstanceName"));
    EXPECT_EQ("{32, 0, 0, 36, 255, 90, 1, 0}", adapters.Get(0, "NodeWWN"));
    EXPECT_EQ("\"Ostrel Simulation\"", adapters.Get(0, "Manufacturer"));
    EXPECT_EQ("\"OSF-8\"", adapters.Get(0, "Model"));
    EXPECT_EQ("\"SIM0024FF5A0100\"", adapters.Get(0, "SerialNumber"));
    EXPECT_EQ("\"ostrel_fc\"", adapters.Get(0, "DriverName"));
    EXPECT_EQ("\"2.1.0\"", adapters.Get(0, "FirmwareVersion"));
    EXPECT_EQ("1", adapters.Get(0, "NumberOfPorts"));
    EXPECT_EQ("\"host5\"", adapters.Get(1, "InstanceName"));

    // With no iSCSI host in the tree the query still succeeds and just finds nothing.
    FcQuery sm("MS_SM_AdapterInformationQuery");
    ASSERT_EQ(S_OK, sm.result);
    EXPECT_TRUE(sm.instances.empty());
}

TEST_F(FcProvider, IscsiHostIsOneStorageManagementInstance) {
    tree_.AddIscsiHost(3, "2377900603251687936");
    FcQuery sm("MS_SM_AdapterInformationQuery");
    ASSERT_EQ(S_OK, sm.result);
    ASSERT_EQ(1u, sm.instances.size());
    EXPECT_EQ("\"host3\"", sm.Get(0, "InstanceName"));
    // A 64-bit integer comes as its decimal text, as WMI gives it.
    EXPECT_EQ("\"2377900603251687936\"", sm.Get(0, "UniqueAdapterId"));
    EXPECT_EQ("\"ostrel_iscsi\"", sm.Get(0, "DriverName"));
    EXPECT_EQ("\"OSI-10\"", sm.Get(0, "Model"));
    // The iSCSI host has a scsi_host folder too, but that alone must not make it a Fibre Channel
    // port.
    FcQuery ports("MSFC_FibrePortHBAAttributes");
    EXPECT_TRUE(ports.instances.empty());
}

TEST_F(FcProvider, MissingAndMalformedValuesGiveNullOrZero) {
    fctest::FcHostFiles files;
    files.fabricName.reset();
    files.portId = "zz";
    // Eight bytes need 16 digits; one more makes the whole name NULL instead of a shortened one.
    files.nodeName = "0x121000024ff5a0100"; // 17 digits
    tree_.AddFcHost(2, files);
    // Must come after AddFcHost, which writes the valid default to this same file.
    tree_.Write("class/fc_host/host2/maxframe_size", std::string(5000, '1')); // past a page
    FcQuery ports("MSFC_FibrePortHBAAttributes");
    ASSERT_EQ(1u, ports.instances.size());
    EXPECT_EQ("NULL", ports.Get(0, "Attributes.FabricName"));
    EXPECT_EQ("NULL", ports.Get(0, "Attributes.NodeWWN"));
    EXPECT_EQ("0", ports.Get(0, "Attributes.PortFcId"));
    EXPECT_EQ("0", ports.Get(0, "Attributes.PortMaxFrameSize"));
    // The bad files around it leave this value intact, since each property is judged by itself.
    EXPECT_EQ("{33, 0, 0, 36, 255, 90, 1, 0}", ports.Get(0, "Attributes.PortWWN"));
    FcQuery adapters("MSFC_FCAdapterHBAAttributes");
    ASSERT_EQ(1u, adapters.instances.size());
    EXPECT_EQ("NULL", adapters.Get(0, "NodeWWN"));
}

TEST_F(FcProvider, NoFcHostFolderIsNoInstanceAndNoError) {
    tree_.Write("class/scsi_host/host0/proc_name", "ahci");
    for (const char* cls :
         {"MSFC_FibrePortHBAAttributes", "MSFC_FCAdapterHBAAttributes", "MS_SM_AdapterInformationQuery"}) {
        FcQuery query(cls);
        EXPECT_EQ(S_OK, query.result) << cls;
        EXPECT_TRUE(query.instances.empty()) << cls;
    }
    // Hides the fixture's setting until the end of the test, then puts it back. A root that does
    // not exist must give the same as one without hosts: success and no instances.
    fctest::ScopedEnv missing("OSTREL_SYSFS", (tree_.root() + "/nowhere").c_str());
    FcQuery query("MSFC_FibrePortHBAAttributes");
    EXPECT_EQ(S_OK, query.result);
    EXPECT_TRUE(query.instances.empty());
}

} // namespace
