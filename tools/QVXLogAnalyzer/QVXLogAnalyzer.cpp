#include "QVXLogAnalyzer.h"

#include "QVXLogAnalyzerDlg.h"

namespace qvxlog {

CQVXLogAnalyzerApp::CQVXLogAnalyzerApp() : ui::App("OstrelLogAnalyzer") {}

bool CQVXLogAnalyzerApp::InitInstance() {
    // The tool keeps no settings: the key names where they would go.
    SetRegistryKey("Local AppWizard-Generated Applications");
    CQVXLogAnalyzerDlg dlg;
    dlg.DoModal();
    return false;
}

} // namespace qvxlog
