// CQVXLogAnalyzerApp: the log analyzer's application object.  It shows the
// one dialog and ends the program when the dialog closes.
#pragma once

#include <ui/app.h>

namespace qvxlog {

class CQVXLogAnalyzerApp : public ui::App {
public:
    CQVXLogAnalyzerApp();
    bool InitInstance() override;
};

} // namespace qvxlog
