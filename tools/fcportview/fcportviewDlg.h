// CfcportviewDlg: fcportview's one dialog.  When it opens it reads the Fibre
// Channel HBAs of the host through WMI (namespace root\wmi: the port
// attributes, the Fibre Channel adapters, the storage-management adapters)
// into a table of eight records, and shows each record as a branch of the
// tree; "Show Detailed" switches between the short and the detailed view.
#pragma once

#include "HbaQueries.h"
#include "HbaRecord.h"
#include "resource.h"

#include <wbemidl.h>

#include <ui/dialog.h>

#include <functional>
#include <string>

namespace fcportview {

// The about box: caption, two lines of text and OK.
class CAboutDlg : public ui::AboutBox {
public:
    CAboutDlg();
};

class CfcportviewDlg : public ui::Dialog {
public:
    // The queries ask the classes of source (the product's own by default;
    // tests name others to make a query fail).
    explicit CfcportviewDlg(WmiSource source = WmiSource());

    bool OnInitDialog() override;
    void OnSysCommand(unsigned id) override;

    // The three queries: each fills records and answers the last COM result.
    HRESULT QueryPortAttributes();
    HRESULT QueryFcAdapters();
    HRESULT QuerySmAdapters();
    // Redraws the tree from the records, short or detailed.
    void FillTree(bool detailed);
    void OnBnClickedShowDetailed();

    // What the dialog holds, for tests.
    const HbaRecord& Record(int i) const { return m_hba[i]; }
    bool IsSmAdapter(int i) const { return m_isSmAdapter[i] != 0; }
    int HbaCount() const { return m_hbaCount; }
    const char* ErrorText() const { return m_errorText; }

protected:
    std::span<const ui::MessageMapEntry> GetMessageMap() const override;

private:
    static const ui::MessageMapEntry kMessageMap[];

    ui::TreeView& Tree() const;
    // Adds one line under the current branch, cut to the tree's 119 characters.
    void AddLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Fills one record from the n-th instance of a query; a failure ends the query.
    using FillRecord = std::function<HRESULT(IWbemClassObject* pObject, int n)>;
    // One query: COM for its time, its enumerator, at most limit instances
    // handed to fill.  Answers the last result; a failure is in the error text.
    HRESULT RunQuery(const std::string& className, bool firstQuery, int limit, const FillRecord& fill);
    // The road from the WMI locator to a query's enumerator.
    HRESULT OpenQuery(const std::string& className, bool firstQuery, IEnumWbemClassObject** pEnum);
    // One property; a failure is written into the error text.
    HRESULT Get(IWbemClassObject* object, const char* name, VARIANT* value);
    // The adapter properties both adapter queries read, DriverName to NumberOfPorts.
    HRESULT ReadAdapter(IWbemClassObject* pObject, HbaRecord& r);
    void SetError(const char* format, HRESULT hr);

    WmiSource m_source;
    HbaRecord m_hba[kMaxHbas] = {};
    BYTE m_isSmAdapter[kMaxHbas] = {};
    int m_hbaCount = 0;
    // What the queries failed with; the tree's first item when not empty.
    char m_errorText[256] = {};
    // The branch being filled.
    ui::TreeItem m_hbaItem = 0;
};

} // namespace fcportview
