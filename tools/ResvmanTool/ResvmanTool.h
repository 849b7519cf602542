// CResvmanToolApp: the key tool's application object.  It shows the one
// dialog and ends the program when the dialog closes.
#pragma once

#include <ui/app.h>

namespace resvman {

class CResvmanToolApp : public ui::App {
public:
    CResvmanToolApp();
    bool InitInstance() override;
};

} // namespace resvman
