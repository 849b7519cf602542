// CfcportviewApp: the HBA viewer's application object.  It shows the one
// dialog and ends the program when the dialog closes.
#pragma once

#include <ui/app.h>

namespace fcportview {

class CfcportviewApp : public ui::App {
public:
    CfcportviewApp();
    bool InitInstance() override;
};

} // namespace fcportview
