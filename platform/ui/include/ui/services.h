// What a dialog asks of the world around it: message boxes, file dialogs,
// menus, modal dialogs and sleeping go through the installed Services (a
// front end, or a test's own); the clipboard is one text for the process.
#pragma once

#include "ui/messages.h"

#include <string>
#include <vector>

namespace ui {

class Dialog;
class Control;
class PopupMenu;

// What a file dialog is asked, and what it answers.
struct FileDialogRequest {
    bool open = true;         // an open dialog (else a save one)
    bool multiSelect = false; // several files may be chosen
    std::string filter;       // "name|pattern|...||"
    std::string defaultExtension;
    std::string initialName;
    std::vector<std::string> paths; // the answer: full paths
};

class Services {
public:
    virtual ~Services();
    // Shows a message box; answers the button (IDOK, IDCANCEL, IDYES, ...).
    virtual int MessageBox(const std::string& text, const std::string& caption, unsigned type) = 0;
    // Shows a file dialog; true with request->paths filled, false when cancelled.
    virtual bool FileDialog(FileDialogRequest* request) = 0;
    // Lets the user choose from a popup menu; answers the command or 0.
    virtual unsigned TrackPopupMenu(const PopupMenu& menu, Control* owner) = 0;
    // Runs a dialog modally (creates it, OnInitDialog, input until it ends);
    // answers its end code.
    virtual int RunModal(Dialog& dialog) = 0;
    virtual void Sleep(unsigned milliseconds) = 0;
};

// The installed services: the front end of the program, or a test's.  One
// for the process; Install answers the one it replaced.
Services* InstallServices(Services* services);
Services& GetServices();

// Convenience: through the installed services.  A caption left empty is the
// application's name.
int MessageBox(const std::string& text, const std::string& caption = {}, unsigned type = MB_OK);
void Sleep(unsigned milliseconds);

// A file dialog as a program makes one: an open or save dialog, with a
// default extension, an initial name and a filter; DoModal answers IDOK or
// IDCANCEL.
class FileDialog {
public:
    FileDialog(bool open, const std::string& defaultExtension, const std::string& initialName,
               bool multiSelect, const std::string& filter);
    int DoModal();
    const std::vector<std::string>& GetPathNames() const { return request_.paths; }
    std::string GetPathName() const {
        return request_.paths.empty() ? std::string() : request_.paths.front();
    }

private:
    FileDialogRequest request_;
};

// The process-wide clipboard: one text, or none.  Open fails while a test
// says it should (SetOpenFails) or while it is already open.
class Clipboard {
public:
    static bool Open();
    static void Close();
    static bool HasText();
    static std::string GetText();
    static void SetText(const std::string& text);
    static void Empty(); // no text at all
    static void SetOpenFails(bool fails);
};

} // namespace ui
