/*
 * Shows the host's HBA attributes as a tree, reading them over WMI while the dialog opens. Three
 * queries go through RunQuery, which hands each returned object to a callback that fills one slot
 * of m_hba: port attributes first, then Fibre Channel adapter data in the same slots, then SM
 * adapters in the slots behind them. FillTree draws from these stored records alone, so the check
 * box redraws without a new query. SetError keeps a single message, the latest, which FillTree
 * puts above the adapters.
 */
#include "fcportviewDlg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fcportview {

namespace {

constexpr const char* kAboutMenu = "&About fcportview...";
// A tree line holds 119 characters.
constexpr size_t kLineRoom = 120;

// ---------------------------------------------------------------------------
// The dialog resource.  Terminal cells: 100 columns, 40 rows; row 0 is the
// front end's caption bar.  The check box on top, the tree below it.

using ui::ControlKind;
using ui::ControlSpec;

ControlSpec Spec(int id, ControlKind kind, const std::string& text, int row, int column, int height,
                 int width) {
    return ControlSpec{id, kind, text, 0, ui::Layout{row, column, height, width}};
}

ui::DialogTemplate MainTemplate() {
    ui::DialogTemplate t;
    t.resourceId = IDD_FCPORTVIEW_DIALOG;
    t.caption = "KORVAL OstrelDSM fcportview";
    t.height = 40;
    t.width = 100;
    t.controls.push_back(Spec(IDC_SHOW_DETAILED, ControlKind::CheckBox, "Show Detailed", 1, 2, 1, 20));
    // Rows 3 to 38 and columns 2 to 97, which leaves a margin inside the 40 by 100 dialog.
    t.controls.push_back(Spec(IDC_TREE1, ControlKind::TreeView, "", 3, 2, 36, 96));
    return t;
}

ui::DialogTemplate AboutTemplate() {
    ui::DialogTemplate t;
    t.resourceId = IDD_ABOUTBOX;
    t.caption = "About fcportview";
    t.height = 8;
    t.width = 48;
    t.controls.push_back(
        Spec(ui::IDC_STATIC, ControlKind::Static, "KORVAL OstrelDSM fcportview Version 1.0", 1, 3, 1, 42));
    t.controls.push_back(
        Spec(ui::IDC_STATIC, ControlKind::Static, "Fibre Channel HBA attributes viewer", 3, 3, 1, 42));
    t.controls.push_back(Spec(ui::IDOK, ControlKind::Button, "OK", 5, 19, 1, 8));
    return t;
}

// A text as a BSTR for one call, freed after it.
class Bstr {
public:
    explicit Bstr(const std::string& text) {
        // Widens character by character, which is right for ASCII text such as class names and
        // query words.
        std::u16string wide(text.begin(), text.end());
        value_ = SysAllocString(reinterpret_cast<const OLECHAR*>(wide.c_str()));
    }
    // A temporary Bstr lives until the end of the full expression, so the string outlasts the COM
    // call it is passed to. Copying is deleted because two owners would free it twice.
    ~Bstr() { SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return value_; }

private:
    BSTR value_;
};

} // namespace

// ---------------------------------------------------------------------------

CAboutDlg::CAboutDlg() : ui::AboutBox(AboutTemplate()) {}

const ui::MessageMapEntry CfcportviewDlg::kMessageMap[] = {
    ui::OnControl(ui::BN_CLICKED, IDC_SHOW_DETAILED, &CfcportviewDlg::OnBnClickedShowDetailed),
};

std::span<const ui::MessageMapEntry> CfcportviewDlg::GetMessageMap() const {
    return kMessageMap;
}

CfcportviewDlg::CfcportviewDlg(WmiSource source) : ui::Dialog(MainTemplate()), m_source(std::move(source)) {}

ui::TreeView& CfcportviewDlg::Tree() const {
    // The cast relies on MainTemplate creating IDC_TREE1 as a TreeView; the two must change
    // together.
    return *static_cast<ui::TreeView*>(GetDlgItem(IDC_TREE1));
}

bool CfcportviewDlg::OnInitDialog() {
    ui::Dialog::OnInitDialog();
    ui::PopupMenu& menu = GetSystemMenu();
    menu.AppendMenu(ui::MF_SEPARATOR);
    menu.AppendMenu(ui::MF_STRING, ui::IDM_ABOUTBOX, kAboutMenu);
    // The dialog layer draws no icons: IDR_MAINFRAME has nothing to set.

    // Each query answers its last result; what failed is in the error text.
    QueryPortAttributes();
    // The order matters. The port query has already set up COM security, this one clears the SM
    // flags and sets m_hbaCount, and QuerySmAdapters appends from that count.
    QueryFcAdapters();
    QuerySmAdapters();
    FillTree(static_cast<ui::CheckBox*>(GetDlgItem(IDC_SHOW_DETAILED))->GetCheck());
    return true;
}

void CfcportviewDlg::OnSysCommand(unsigned id) {
    if (id == ui::IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    ui::Dialog::OnSysCommand(id);
}

void CfcportviewDlg::OnBnClickedShowDetailed() {
    const bool detailed = static_cast<ui::CheckBox*>(GetDlgItem(IDC_SHOW_DETAILED))->GetCheck();
    // The old items must go first, since FillTree only inserts.
    Tree().DeleteAllItems();
    FillTree(detailed);
}

// ---------------------------------------------------------------------------
// The tree

void CfcportviewDlg::AddLine(const char* format, ...) {
    char line[kLineRoom];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // m_hbaItem is the parent, so FillTree has to set it to the current adapter's item before it
    // adds lines.
    Tree().InsertItem(line, m_hbaItem);
}

// The detailed flag matters only for Fibre Channel records: without it they end after the three
// names, while an SM record shows its adapter lines either way.
void CfcportviewDlg::FillTree(bool detailed) {
    ui::TreeView& tree = Tree();
    // A query that failed says so first, so that a broken WMI does not pass
    // for a host without HBAs.
    if (m_errorText[0] != '\0') {
        // strnlen bounds the read to the array. The messages end in a newline meant for plain
        // output, which is stripped for the tree.
        std::string text(m_errorText, strnlen(m_errorText, sizeof(m_errorText)));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        tree.InsertItem(text.substr(0, kLineRoom - 1));
    }
    for (int i = 0; i < m_hbaCount && i < kMaxHbas; ++i) {
        const HbaRecord& r = m_hba[i];
        char title[kLineRoom];
        std::snprintf(title, sizeof(title), "HBA %d", i);
        m_hbaItem = tree.InsertItem(title);
        if (!m_isSmAdapter[i]) {
            AddLine("Fabric Name: %s", r.FabricName);
            AddLine("Port WWPN: %s", r.PortWWN);
            AddLine("Node WWN: %s", r.NodeWWN);
            if (!detailed)
                continue;
            AddLine("Number of Discovered Ports: %d", static_cast<int>(r.NumberofDiscoveredPorts));
            AddLine("Port FC ID: %d", static_cast<int>(r.PortFcId));
            AddLine("Port Max Frame Size: %d", static_cast<int>(r.PortMaxFrameSize));
            AddLine("Port Speed: %d", static_cast<int>(r.PortSpeed));
            AddLine("Port Supported COS: %d", static_cast<int>(r.PortSupportedClassofService));
            AddLine("Port Supported Speed: %d", static_cast<int>(r.PortSupportedSpeed));
            AddLine("Port Type: %d", static_cast<int>(r.PortType));
        }
        AddLine("Driver Name: %s", r.DriverName);
        AddLine("Driver Version: %s", r.DriverVersion);
        AddLine("Firmware Version: %s", r.FirmwareVersion);
        AddLine("Instance Name: %s", r.InstanceName);
        AddLine("Manufacturer: %s", r.Manufacturer);
        AddLine("HBA Model: %s", r.Model);
        AddLine("Model Description: %s", r.ModelDescription);
        AddLine("Number of Ports: %d", static_cast<int>(r.NumberOfPorts));
        // For SM adapters this field was filled from UniqueAdapterId, hence the other label.
        if (m_isSmAdapter[i])
            AddLine("Port WWPN: %s", r.SerialNumber);
        else
            AddLine("Serial Number: %s", r.SerialNumber);
    }
    // Back to no parent, so the item of a tree that is later emptied is not used again.
    m_hbaItem = 0;
}

// ---------------------------------------------------------------------------
// The queries

void CfcportviewDlg::SetError(const char* format, HRESULT hr) {
    // The format must take exactly one unsigned argument, the result code. A later error
    // overwrites an earlier one.
    std::snprintf(m_errorText, sizeof(m_errorText), format, static_cast<unsigned>(hr));
}

HRESULT CfcportviewDlg::Get(IWbemClassObject* object, const char* name, VARIANT* value) {
    // Initialised before the call, so callers may pass the value to VariantClear even when Get
    // fails.
    VariantInit(value);
    const std::u16string wide(name, name + std::strlen(name));
    const HRESULT hr = object->Get(wide.c_str(), 0, value, nullptr, nullptr);
    if (FAILED(hr))
        SetError("Error 0x%0x calling pIWbemClassObject->Get()\n", hr);
    return hr;
}

// On success the caller owns the enumerator in *pEnum and must release it. The locator and the
// services pointer are released here as soon as they have served.
HRESULT CfcportviewDlg::OpenQuery(const std::string& className, bool firstQuery,
                                  IEnumWbemClassObject** pEnum) {
    HRESULT hr;
    // Security is set once per process, so only the first query asks for it. A failure is recorded
    // but does not stop the query, as hr is overwritten by the next step.
    if (firstQuery) {
        hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        // Security set up once already by this process is what was asked for.
        if (FAILED(hr) && hr != RPC_E_TOO_LATE)
            SetError("Error 0x%0x calling CoInitializeSecurity()\n", hr);
    }
    IWbemLocator* pIWbemLocator = nullptr;
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                          IID_IWbemLocator, reinterpret_cast<void**>(&pIWbemLocator));
    if (FAILED(hr)) {
        SetError("Error 0x%0x calling CoCreateInstance()\n", hr);
        return hr;
    }
    IWbemServices* pIWbemServices = nullptr;
    hr = pIWbemLocator->ConnectServer(Bstr(m_source.nameSpace), nullptr, nullptr, nullptr, 0, nullptr,
                                      nullptr, &pIWbemServices);
    // Released before hr is tested, so both outcomes drop the reference.
    pIWbemLocator->Release();
    if (FAILED(hr)) {
        SetError("Error 0x%0x calling pIWbemLocator->ConnectServer()\n", hr);
        return hr;
    }
    // A security blanket belongs to one proxy, so the enumerator below needs its own call. These
    // settings encrypt the traffic and let the WMI service impersonate the caller.
    CoSetProxyBlanket(pIWbemServices, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                      RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    // Returns before the results are ready; the waiting happens in Next. A forward-only enumerator
    // can be walked just once, which is all RunQuery does.
    hr = pIWbemServices->ExecQuery(Bstr("WQL"), Bstr("SELECT * FROM " + className),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, pEnum);
    pIWbemServices->Release();
    if (FAILED(hr)) {
        SetError("Error 0x%0x calling pIWbemServices->ExecQuery()\n", hr);
        return hr;
    }
    CoSetProxyBlanket(*pEnum, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                      RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    return hr;
}

// Each query brackets its own use of COM with CoInitialize and CoUninitialize. The callback
// receives an object and its position n, counted from 0, and must not release the object. A
// failing result from the callback ends the loop, so the objects after it are not read.
HRESULT CfcportviewDlg::RunQuery(const std::string& className, bool firstQuery, int limit,
                                 const FillRecord& fill) {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        SetError("Error 0x%0x calling CoInitialize()\n", hr);
        return hr;
    }
    IEnumWbemClassObject* pEnum = nullptr;
    hr = OpenQuery(className, firstQuery, &pEnum);
    // The limit keeps n inside the record table. With a limit of 0 the query is opened but no
    // object is fetched.
    for (int n = 0; SUCCEEDED(hr) && n < limit; ++n) {
        IWbemClassObject* pObject = nullptr;
        ULONG returned = 0;
        hr = pEnum->Next(WBEM_INFINITE, 1, &pObject, &returned);
        // At the end of the results Next still reports success, with WBEM_S_FALSE, so the count
        // and the pointer have to tell that nothing came.
        if (returned == 0 || pObject == nullptr)
            break;
        hr = fill(pObject, n);
        pObject->Release();
    }
    // Still null when OpenQuery failed before the query ran. Interfaces must be released before
    // CoUninitialize.
    if (pEnum != nullptr)
        pEnum->Release();
    CoUninitialize();
    return hr;
}

HRESULT CfcportviewDlg::ReadAdapter(IWbemClassObject* pObject, HbaRecord& r) {
    struct Text {
        const char* name;
        char* field;
        size_t size;
    };
    // Pairs each WMI property name with its field and that field's size, so a new text property
    // needs only a new row.
    const Text texts[] = {
        {"DriverName", r.DriverName, sizeof(r.DriverName)},
        {"DriverVersion", r.DriverVersion, sizeof(r.DriverVersion)},
        {"FirmwareVersion", r.FirmwareVersion, sizeof(r.FirmwareVersion)},
        {"InstanceName", r.InstanceName, sizeof(r.InstanceName)},
        {"Manufacturer", r.Manufacturer, sizeof(r.Manufacturer)},
        {"Model", r.Model, sizeof(r.Model)},
        {"ModelDescription", r.ModelDescription, sizeof(r.ModelDescription)},
    };
    VARIANT value;
    HRESULT hr = S_OK;
    for (const Text& text : texts) {
        // The first property that cannot be read ends the adapter; fields filled before it keep
        // their new values.
        if (FAILED(hr = Get(pObject, text.name, &value)))
            return hr;
        TextPropertyToField(value, text.field, text.size);
        VariantClear(&value);
    }
    if (FAILED(hr = Get(pObject, "NumberOfPorts", &value)))
        return hr;
    r.NumberOfPorts = NumberProperty(value);
    VariantClear(&value);
    return hr;
}

HRESULT CfcportviewDlg::QueryPortAttributes() {
    // True marks this as the first query, the one that sets up COM security.
    return RunQuery(m_source.portClass, true, kMaxHbas, [this](IWbemClassObject* pObject, int n) {
        HbaRecord& r = m_hba[n];
        VARIANT value;
        HRESULT hr = Get(pObject, "Attributes", &value);
        if (FAILED(hr))
            return hr;
        IWbemClassObject* pPort = nullptr;
        // The port's numbers and names sit in an embedded object. QueryInterface takes a reference
        // of its own, so pPort stays valid after the VARIANT is cleared.
        if (value.vt == VT_UNKNOWN && value.punkVal != nullptr)
            value.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&pPort));
        VariantClear(&value);
        // Here hr is still a success, so an object without embedded attributes leaves its record
        // as it was and the loop goes on.
        if (pPort == nullptr)
            return hr;
        struct Number {
            const char* name;
            ULONG* field;
        };
        const Number numbers[] = {
            {"NumberofDiscoveredPorts", &r.NumberofDiscoveredPorts},
            {"PortFcId", &r.PortFcId},
            {"PortMaxFrameSize", &r.PortMaxFrameSize},
            {"PortSpeed", &r.PortSpeed},
            {"PortSupportedClassofService", &r.PortSupportedClassofService},
            {"PortSupportedSpeed", &r.PortSupportedSpeed},
            {"PortType", &r.PortType},
        };
        if (SUCCEEDED(hr = Get(pPort, "FabricName", &value)))
            WwnPropertyToField(value, r.FabricName);
        VariantClear(&value);
        for (const Number& number : numbers) {
            // Testing hr first carries a failure from FabricName through: no number is read, and
            // PortWWN below is skipped as well.
            if (FAILED(hr) || FAILED(hr = Get(pPort, number.name, &value)))
                break;
            *number.field = NumberProperty(value);
            VariantClear(&value);
        }
        if (SUCCEEDED(hr) && SUCCEEDED(hr = Get(pPort, "PortWWN", &value)))
            WwnPropertyToField(value, r.PortWWN);
        VariantClear(&value);
        // Reached after failures too, since the reads above break or fall through instead of
        // returning.
        pPort->Release();
        return hr;
    });
}

HRESULT CfcportviewDlg::QueryFcAdapters() {
    // Clears the marks of all slots; QuerySmAdapters sets them again for its own.
    std::memset(m_isSmAdapter, 0, sizeof(m_isSmAdapter));
    int read = 0;
    const HRESULT result =
        RunQuery(m_source.fcAdapterClass, false, kMaxHbas, [&](IWbemClassObject* pObject, int n) {
            // Record n also holds the data of port object n: the two classes are matched by their
            // position in the results alone.
            HbaRecord& r = m_hba[n];
            r.index = static_cast<ULONG>(n);
            VARIANT value;
            HRESULT hr = ReadAdapter(pObject, r);
            if (SUCCEEDED(hr) && SUCCEEDED(hr = Get(pObject, "SerialNumber", &value)))
                TextPropertyToField(value, r.SerialNumber);
            VariantClear(&value);
            if (SUCCEEDED(hr) && SUCCEEDED(hr = Get(pObject, "NodeWWN", &value)))
                WwnPropertyToField(value, r.NodeWWN);
            VariantClear(&value);
            // Counts only records read in full. If the third adapter fails, read stays 2 and the
            // loop ends, so the tree shows two.
            if (SUCCEEDED(hr))
                read = n + 1;
            return hr;
        });
    m_hbaCount = read;
    return result;
}

HRESULT CfcportviewDlg::QuerySmAdapters() {
    // Numbering goes on after the Fibre Channel adapters.
    const int first = m_hbaCount;
    // With three Fibre Channel adapters the limit is 5 and the slots run from 3 to 7. The start is
    // copied to first because the callback raises m_hbaCount as it goes.
    return RunQuery(m_source.smAdapterClass, false, kMaxHbas - first, [&](IWbemClassObject* pObject, int n) {
        const int slot = first + n;
        HbaRecord& r = m_hba[slot];
        r.index = static_cast<ULONG>(slot);
        VARIANT value;
        HRESULT hr = ReadAdapter(pObject, r);
        if (SUCCEEDED(hr) && SUCCEEDED(hr = Get(pObject, "UniqueAdapterId", &value)))
            TextPropertyToField(value, r.SerialNumber);
        VariantClear(&value);
        // Mark and count change only after a full read, so a record that failed halfway stays
        // outside the range FillTree shows.
        if (SUCCEEDED(hr)) {
            m_isSmAdapter[slot] = 1;
            m_hbaCount = slot + 1;
        }
        return hr;
    });
}

} // namespace fcportview
