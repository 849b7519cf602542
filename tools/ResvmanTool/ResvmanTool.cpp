#include "ResvmanTool.h"

#include "ResvmanToolDlg.h"

namespace resvman {

CResvmanToolApp::CResvmanToolApp() : ui::App("keyclear") {}

bool CResvmanToolApp::InitInstance() {
    // The tool keeps no settings: the key names where they would go.
    SetRegistryKey("Local AppWizard-Generated Applications");
    CResvmanToolDlg dlg;
    dlg.DoModal();
    return false;
}

} // namespace resvman

// The one application object.
resvman::CResvmanToolApp theApp;

int main(int argc, char** argv) {
    return ui::AppMain(argc, argv);
}
