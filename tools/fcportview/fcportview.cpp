#include "fcportview.h"

#include "fcportviewDlg.h"

namespace fcportview {

CfcportviewApp::CfcportviewApp() : ui::App("fcportview") {}

bool CfcportviewApp::InitInstance() {
    // The dialog layer has its tree view built in: no control classes to
    // register.  The tool keeps no settings: the key names where they would go.
    SetRegistryKey("Local AppWizard-Generated Applications");
    CfcportviewDlg dlg;
    dlg.DoModal();
    return false;
}

} // namespace fcportview
