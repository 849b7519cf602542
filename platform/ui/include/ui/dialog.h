// Dialogs: a resource id, a caption, a table of controls with their terminal
// layout, and a message map routing the controls' notifications and commands
// to the dialog's member functions.
//
// A tool derives from Dialog, gives it its table, and lists its handlers in
// a static message map:
//
//     const ui::MessageMapEntry CMyDlg::kMessageMap[] = {
//         ui::OnControl(ui::BN_CLICKED, IDC_GO, &CMyDlg::OnBnClickedGo),
//         ui::OnNotify(ui::NM_DBLCLK, IDC_LIST, &CMyDlg::OnDblclkList),
//     };
//     std::span<const ui::MessageMapEntry> CMyDlg::GetMessageMap() const { return kMessageMap; }
//
// A derived control (a filtering edit) is a member of the tool's dialog,
// attached to its id in the dialog's constructor; the dialog makes plain
// controls for the other ids when it is created.
#pragma once

#include "ui/control.h"
#include "ui/edit.h"
#include "ui/menu.h"
#include "ui/messages.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ui {

// A point of a control in character cells from its top left corner: where
// the pointer rests.  The terminal has no pointer; it takes the focused
// row of a list view.
struct Point {
    int x = 0;
    int y = 0;
};

// One row of a dialog's control table.
struct ControlSpec {
    int id = IDC_STATIC;
    ControlKind kind = ControlKind::Static;
    std::string text;
    unsigned style = 0; // style::...
    Layout layout;
};

// A dialog resource.
struct DialogTemplate {
    int resourceId = 0;
    std::string caption;
    int height = 24; // terminal rows and columns the dialog needs
    int width = 80;
    std::vector<ControlSpec> controls;
};

class Dialog;
using CommandHandler = void (Dialog::*)();
using NotifyHandler = void (Dialog::*)(const Notify& notify, MsgLong* result);

struct MessageMapEntry {
    unsigned message = WM_COMMAND; // WM_COMMAND or WM_NOTIFY
    int code = 0;                  // notification code; 0 for a click or a menu command
    int id = 0;                    // control id or command id
    CommandHandler command = nullptr;
    NotifyHandler notify = nullptr;
};

template <class D> MessageMapEntry OnControl(int code, int id, void (D::*handler)()) {
    return {WM_COMMAND, code, id, static_cast<CommandHandler>(handler), nullptr};
}
template <class D> MessageMapEntry OnMenuCommand(int id, void (D::*handler)()) {
    return {WM_COMMAND, 0, id, static_cast<CommandHandler>(handler), nullptr};
}
template <class D> MessageMapEntry OnNotify(int code, int id, void (D::*handler)(const Notify&, MsgLong*)) {
    return {WM_NOTIFY, code, id, nullptr, static_cast<NotifyHandler>(handler)};
}

class Dialog {
public:
    explicit Dialog(DialogTemplate resource);
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;
    virtual ~Dialog();

    int GetResourceId() const { return resource_.resourceId; }
    const DialogTemplate& GetTemplate() const { return resource_; }
    std::string GetWindowText() const { return caption_; }
    void SetWindowText(const std::string& caption) { caption_ = caption; }

    // Runs the dialog through the installed services; answers the code
    // EndDialog was given.
    int DoModal();
    // Makes the controls and runs OnInitDialog (what DoModal's front end
    // does first; tests call it directly).  Once only.
    void Create();
    bool IsCreated() const { return created_; }
    void EndDialog(int result);
    bool HasEnded() const { return ended_; }
    int GetResult() const { return result_; }

    // Uses control (a member of the derived dialog) for the table's row of
    // that id.  Before Create only.
    void Attach(int id, Control& control);
    Control* GetDlgItem(int id) const;
    // The controls in table order.
    const std::vector<Control*>& Controls() const { return controls_; }

    void GotoDlgCtrl(Control* control);
    Control* GetFocus() const { return focus_; }
    PopupMenu& GetSystemMenu() { return systemMenu_; }

    // Handlers a tool overrides.
    virtual bool OnInitDialog();
    // The key road's second stop, after the control's: true swallows.
    virtual bool PreTranslateMessage(Msg& msg);
    // A command or a command notification: the message map, then the
    // application (Help).  True when someone handled it.
    virtual bool OnCommand(int id, int code);
    virtual bool OnNotify(const Notify& notify, MsgLong* result);
    // A system-menu command; SC_CLOSE ends the dialog as Cancel.
    virtual void OnSysCommand(unsigned id);
    // A colour request for a control, asked of the dialog first: true
    // answers it and keeps it from the control.
    virtual bool OnCtlColor(Control& control, CtlColor* color);
    // A context menu asked of a control that has none of its own.
    virtual void OnContextMenu(Control& control);
    // The tool tip for a point of a control, as the dialog's tool tips
    // would show it; empty for none.  The terminal shows it on the dialog's
    // bottom line for the focused row of a focused list view.
    virtual std::string GetToolTipAt(Control& control, Point point);
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // Closes the dialog as Cancel when the user's input is over (a script
    // or a terminal that ended, Ctrl+C): its own OnCancel, and ended even
    // when that keeps it open, so that the program always comes to its end.
    void CloseAsCancel();

    // What the user does, as the front ends report it.  Each answers false
    // when the control is missing, disabled or of the wrong kind.
    bool PressKey(int id, const KeyStroke& key); // focuses id, then the key road
    bool Click(int id);
    bool Pick(int id, const std::vector<int>& indexes);
    bool DoubleClick(int id, int index);
    bool ContextMenu(int id);
    // The colours a control is drawn with: the dialog first, then the
    // control; false when neither answered.
    bool GetControlColor(Control& control, CtlColor* color);

protected:
    virtual std::span<const MessageMapEntry> GetMessageMap() const { return {}; }

private:
    friend class Control;
    void Dispatch(Control& control, int code);
    void DispatchNotify(const Notify& notify);

    DialogTemplate resource_;
    std::string caption_;
    std::vector<std::unique_ptr<Control>> owned_;
    std::vector<std::pair<int, Control*>> attached_;
    std::vector<Control*> controls_;
    Control* focus_ = nullptr;
    PopupMenu systemMenu_;
    bool created_ = false;
    bool ended_ = false;
    int result_ = 0;
};

// A modal box of static texts and an OK button: the about box of a tool.
class AboutBox : public Dialog {
public:
    using Dialog::Dialog;
    // Its texts, in table order (static controls).
    std::vector<std::string> Texts() const;
};

} // namespace ui
